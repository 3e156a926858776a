#include "engine/fetch.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "config/config.h"
#include "config/url_identity.h"
#include "engine/queue.h"
#include "engine/statistics.h"
#include "engine/visited.h"
#include "http/http_get.h"
#include "http/request.h"
#include "http/transport_hooks.h"
#include "platform/thread.h"
#include "plugins/file_plugin.h"
#include "plugins/mms_hooks.h"
#include "plugins/mms_plugin.h"
#include "runtime/ascii.h"
#include "runtime/body_buffer.h"
#include "runtime/local_name.h"
#include "runtime/locks.h"
#include "runtime/strings.h"
#include "runtime/thread_state.h"
#include "runtime/threads.h"

namespace {

const ProtocolPlugin kHtmlPlugin = {
    "HTML plugin",
    {"HTTP", "HTTPS"},
    {80, 443},
    http_get,
    nullptr,  // segment worker and merge: come with segmented downloads
    nullptr,
    nullptr,
    http_decode_body,
    nullptr,
};

const ProtocolPlugin kFilePlugin = {
    "FILE plugin",
    {"FILE"},
    {0},
    file_get,
    nullptr,  // segment worker: comes with segmented downloads
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

const ProtocolPlugin kMmsPlugin = {
    "MMS plugin",
    {"MMS", "MMST", "MMSU", "MMSH"},
    {1755, 1755, 1755, 1755},
    mms_get,
    mms_segment_worker,
    mms_trim_partial_file,
    mms_merge_segments,
    nullptr,
    nullptr,
};

// The table, in lookup order. Plug-ins that are not built yet have no row,
// so their schemes answer FETCH_NO_PLUGIN: the "FTP plugin" (FTP 21)
// follows the MMS plugin.
const ProtocolPlugin* const kBuiltinTable[] = {
    &kHtmlPlugin,
    &kFilePlugin,
    &kMmsPlugin,
    nullptr,
};

std::atomic<const ProtocolPlugin* const*> active_table{kBuiltinTable};

// The plug-in and the index of the first scheme name equal to `scheme`.
const ProtocolPlugin* find(const char* scheme, int* index)
{
    if (!scheme) return nullptr;
    for (const ProtocolPlugin* const* row = plugin_table(); *row; ++row) {
        const ProtocolPlugin* p = *row;
        for (int i = 0; i < PLUGIN_MAX_SCHEMES && p->schemes[i]; ++i) {
            if (ascii_equal_ci(p->schemes[i], scheme)) {
                if (index) *index = i;
                return p;
            }
        }
    }
    return nullptr;
}

void free_config_copy(void* config) { std::unique_ptr<Config> owned(static_cast<Config*>(config)); }

// Gives the calling thread its own flat copy of the configuration that `arg`
// names; the copy is freed with the thread's data.
void install_config_copy(void* arg)
{
    const WorkerArg* worker = static_cast<const WorkerArg*>(arg);
    if (!worker || !worker->config) return;
    std::unique_ptr<Config> copy = config_copy(*worker->config);
    Config* raw = copy.release();
    config_of_thread() = raw;
    if (thread_data_add(raw, nullptr, free_config_copy, platform_current_thread_id(), worker->group_id))
        return;
    // A thread the manager does not know keeps its copy until it ends.
    thread_local std::unique_ptr<Config> unmanaged_copy;
    unmanaged_copy.reset(raw);
}

// The server ignored the asked range and sent more: keep bytes S..E.
void cut_to_range(BodyBuffer* body, std::int64_t start, std::int64_t end)
{
    const std::size_t wanted = static_cast<std::size_t>(end - start + 1);
    if (body->length <= wanted) return;
    const std::size_t from = static_cast<std::size_t>(start);
    // An answer shorter than the range's start holds none of the range.
    if (from >= body->length) return;
    const std::size_t n = std::min(wanted, body->length - from);
    std::memmove(body->data.data(), body->data.data() + from, n);
    body->length = n;
    body->data[n] = '\0';
}

void report_redirect_hop(int status, const Address& address, const char* referer)
{
    stats_report(status, address, referer, STATS_STATE_PLAIN, nullptr);
}

// The probe's outcome stands for the address until its download completes
// the record.
void record_upgraded_probe(std::uint32_t crc, const Address& address, const char* charset, const FetchResult& probe)
{
    auto record = std::make_shared<VisitRecord>();
    record->state = -1;
    record->address = address;
    if (charset)
        record->charset = charset;
    record->code = probe.code;
    record->status = probe.status;
    record->error = probe.status >= 300 ? 1 : 0;
    if (probe.status < 300 && !probe.content_type.empty())
        record->content_type = probe.content_type;
    LockGuard guard(lock_visited, unlock_visited);
    visited_add({address_identity_for_crc(crc, address)}, record, VISIT_DOWNLOADED);
}

const TransportHooks kEngineTransportHooks = {
    stats_add_sent,
    stats_add_received,
    report_redirect_hop,
    record_upgraded_probe,
};

// A live broadcast's next piece: the same address again, forced, under its
// numbered file name.
void queue_mms_continuation(const MmsContinuation& job)
{
    QueueAddArgs q;
    q.address = job.address;
    q.display_url = job.display_url;
    q.referer = job.referer;
    q.mode = job.mode;
    q.depth = 0;
    q.attempt = 1;
    q.fetch_flag = 1;
    q.method = job.method;
    q.force = 1;
    q.reply_file_name = job.reply_file_name;
    q.content_type = job.content_type;
    queue_add(q);
}

const MmsHooks kEngineMmsHooks = {
    stats_add_sent,
    stats_add_received,
    http_agent_text,
    queue_mms_continuation,
};

}  // namespace

void fetch_install_transport_hooks()
{
    transport_hooks_install(&kEngineTransportHooks);
    mms_hooks_install(&kEngineMmsHooks);
}

const ProtocolPlugin* const* plugin_table() { return active_table.load(); }

const ProtocolPlugin* const* plugin_table_override(const ProtocolPlugin* const* table)
{
    return active_table.exchange(table ? table : kBuiltinTable);
}

const ProtocolPlugin* plugin_find(const char* scheme) { return find(scheme, nullptr); }

int plugin_default_port(const char* scheme)
{
    int index = 0;
    const ProtocolPlugin* p = find(scheme, &index);
    return p ? p->ports[index] : 0;
}

int worker_thread_init(void* worker_arg)
{
    install_config_copy(worker_arg);
    thread_state().affinity_tag = affinity_tag_pop();
    return 0;
}

int segment_thread_init(void* worker_arg)
{
    install_config_copy(worker_arg);
    return 0;
}

int plugins_thread_cleanup(void*)
{
    for (const ProtocolPlugin* const* row = plugin_table(); *row; ++row)
        if ((*row)->thread_cleanup) (*row)->thread_cleanup();
    return 0;
}

FetchResult fetch_url(BodyBuffer** body, UrlParts& parts, const FetchRequest& request)
{
    FetchResult result = request.previous ? *request.previous : FetchResult{};
    const ProtocolPlugin* plugin = plugin_find(parts.address.scheme.c_str());
    if (!plugin || !plugin->get) {
        result.code = FETCH_NO_PLUGIN;
        result.requests_made = 0;
        return result;
    }

    const Config* cfg = config_current();
    const std::int64_t part_start = cfg ? cfg->file_part_start : 0;
    const std::int64_t part_end = cfg ? cfg->file_part_end : 0;
    const std::int64_t range_start = part_start + request.first;
    std::int64_t range_end = part_end + request.first;
    if (request.last != 0) range_end = request.last;
    const bool range_asked = range_start >= 0 && range_end > 0 && range_start < range_end;

    // Files of OneFileDownloadThreads 2 or more are to be split into byte
    // ranges fetched by segment threads; until segmented downloads exist,
    // every file takes the one-request road below.

    GetRequest get;
    get.method = request.method;
    get.url_filter = request.url_filter;
    get.job_mode = request.job_mode;
    get.seen_check = request.seen_check;
    get.attempt = 0;
    get.expected = 206;
    // A negative FilePart start asks for no window: start at the resume offset.
    get.range_start = range_asked ? range_start : (range_start >= 0 ? range_start : request.first);
    get.range_end = range_asked ? range_end : 0;
    get.if_modified_since = request.if_modified_since;
    get.upgrade_head = request.upgrade_head;
    get.clear = 1;
    get.charset_in = request.charset_in;
    get.charset_out = request.charset_out;
    get.no_compression =
        request.previous && request.previous->no_decode == NO_DECODE_MIXED_ENCODINGS ? 1 : 0;
    get.requests_left = request.requests_left;

    result = plugin->get(body, parts, get);
    if (body && *body) {
        const int decoded = plugin->decode_body && !result.content_encoding.empty()
                                ? plugin->decode_body(body, result.content_encoding.c_str(), 0)
                                : 0;
        if (decoded == FETCH_SIZE_LIMIT) {
            // A small compressed body that would inflate past MaxDocSize is
            // refused like any oversized body, not kept compressed.
            result.code = FETCH_SIZE_LIMIT;
            buffer_free(body);
        } else if (decoded == FETCH_BAD_ANSWER) {
            // A compressed stream cut short is no page. Its bytes cannot be
            // continued by a range (ranges are asked uncompressed), so the
            // address is asked again from its start.
            result.code = FETCH_BAD_ANSWER;
            buffer_free(body);
        }
        if (*body) (*body)->complete = 1;
    }

    if (result.response_file_name)
        result.response_file_name = local_name_reply_file(*result.response_file_name);

    if (range_asked && result.status != 206 && body && *body) cut_to_range(*body, range_start, range_end);
    return result;
}
