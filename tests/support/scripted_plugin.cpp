#include "tests/support/scripted_plugin.h"

#include <cstdio>

#include "engine/fetch.h"
#include "runtime/body_buffer.h"

namespace testsupport {

namespace {

void reset(ScriptedPlugin& plugin)
{
    plugin.script = nullptr;
    plugin.reply_charset.clear();
    std::lock_guard<std::mutex> hold(plugin.lock);
    plugin.calls.clear();
}

}  // namespace

FetchResult answer(int status, int code, const char* type)
{
    FetchResult r;
    r.status = status;
    r.code = code;
    if (type)
        r.content_type = type;
    return r;
}

std::size_t ScriptedPlugin::call_count() const
{
    std::lock_guard<std::mutex> hold(lock);
    return calls.size();
}

ScriptedPlugin& scripted_plugin()
{
    static ScriptedPlugin plugin;
    return plugin;
}

FetchResult scripted_get(BodyBuffer** body, UrlParts& parts, const GetRequest& request)
{
    ScriptedPlugin& plugin = scripted_plugin();
    ScriptedCall call;
    call.scheme = parts.address.scheme;
    call.host = parts.address.host;
    call.port = parts.address.port;
    call.path = parts.address.path;
    call.query = parts.address.query;
    call.referer = parts.referer;
    call.method = request.method;
    call.range_start = request.range_start;
    call.body_before = body && *body ? static_cast<std::int64_t>((*body)->length) : 0;
    call.charset_in = request.charset_in ? request.charset_in : "";
    call.request = request;
    {
        std::lock_guard<std::mutex> hold(plugin.lock);
        plugin.calls.push_back(std::move(call));
    }
    if (request.charset_out && !plugin.reply_charset.empty())
        std::snprintf(request.charset_out, CHARSET_NAME_SIZE, "%s", plugin.reply_charset.c_str());
    // The script runs unlocked: it may count the calls, and workers fetch
    // side by side.
    return plugin.script ? plugin.script(body, parts, request) : FetchResult{};
}

const ProtocolPlugin kScriptedWeb = {"scripted web", {"HTTP", "HTTPS"}, {80, 443}, scripted_get,
                                     nullptr,        nullptr,           nullptr,    nullptr,
                                     nullptr};
const ProtocolPlugin* const kScriptedWebTable[] = {&kScriptedWeb, nullptr};

ScriptedPluginScope::ScriptedPluginScope(const ProtocolPlugin* const* table)
    : previous_(plugin_table_override(table))
{
    reset(scripted_plugin());
}

ScriptedPluginScope::~ScriptedPluginScope()
{
    plugin_table_override(previous_);
    reset(scripted_plugin());
}

}  // namespace testsupport
