// A scripted protocol plug-in: rows of the plug-in table whose get
// operation records each call and answers what the test scripted, so that
// the dispatcher, the workers and link admission can be tested without a
// server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/fetch_types.h"

namespace testsupport {

// One get the scripted plug-in received, as it saw it.
struct ScriptedCall {
    std::string scheme;
    std::string host;
    int port = 0;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> referer;
    const char* method = nullptr;      // shared method constant
    std::int64_t range_start = 0;
    std::int64_t body_before = 0;      // length of the body handed in (0: none)
    std::string charset_in;            // the request's server charset ("" when none)
    GetRequest request;                // as handed in; texts it points at may be gone after the call
};

// What a get answers: it may fill the body, change `parts` to the final
// address, and write into what the request points at.
using Script = std::function<FetchResult(BodyBuffer** body, UrlParts& parts, const GetRequest& request)>;

// A canned result: `status`, the result `code` and (when not null) the
// content type.
FetchResult answer(int status, int code = FETCH_OK, const char* type = "application/octet-stream");

// The get operation of scripted rows: records the call, hands back the
// reply charset, then runs the script (a zero result when there is none).
FetchResult scripted_get(BodyBuffer** body, UrlParts& parts, const GetRequest& request);

// A row "scripted web" serving HTTP (80) and HTTPS (443) through
// scripted_get, and the table holding only that row.
extern const ProtocolPlugin kScriptedWeb;
extern const ProtocolPlugin* const kScriptedWebTable[];

// What scripted_get answers and what it saw. There is one for the process,
// as plug-in operations are plain functions.
struct ScriptedPlugin {
    Script script;                    // unset: a zero result
    std::string reply_charset;        // written to the request's charset_out when not empty
    std::vector<ScriptedCall> calls;  // every get in order; read it while no worker fetches
    mutable std::mutex lock;          // guards `calls` while workers fetch

    // The number of gets so far; safe while workers fetch (scripts may ask).
    std::size_t call_count() const;
};
ScriptedPlugin& scripted_plugin();

// Installs `table` (rows whose get is scripted_get) for the scope's life and
// restores the table that was in use when it ends. The scripted plug-in
// starts and ends the scope with no script, no reply charset and no calls.
class ScriptedPluginScope {
public:
    explicit ScriptedPluginScope(const ProtocolPlugin* const* table = kScriptedWebTable);
    ~ScriptedPluginScope();
    ScriptedPluginScope(const ScriptedPluginScope&) = delete;
    ScriptedPluginScope& operator=(const ScriptedPluginScope&) = delete;

private:
    const ProtocolPlugin* const* previous_ = nullptr;
};

}  // namespace testsupport
