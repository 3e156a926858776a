#include "engine/fetch.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>

#include "config/config.h"
#include "config/url_identity.h"
#include "engine/queue.h"
#include "engine/statistics.h"
#include "engine/visited.h"
#include "engine/worker.h"
#include "http/http_get.h"
#include "html/link_rewrite.h"
#include "http/request.h"
#include "http/transport_hooks.h"
#include "platform/thread.h"
#include "plugins/file_plugin.h"
#include "plugins/ftp_plugin.h"
#include "plugins/ftp_session.h"
#include "plugins/mms_hooks.h"
#include "plugins/mms_plugin.h"
#include "runtime/ascii.h"
#include "runtime/body_buffer.h"
#include "runtime/file_store.h"
#include "runtime/local_name.h"
#include "runtime/piece_layout.h"
#include "runtime/segments.h"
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
    http_segment_worker,
    nullptr,
    merge_segments,
    http_decode_body,
    http_thread_cleanup,
};

const ProtocolPlugin kFilePlugin = {
    "FILE plugin",
    {"FILE"},
    {0},
    file_get,
    file_segment_worker,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

const ProtocolPlugin kFtpPlugin = {
    "FTP plugin",
    {"FTP"},
    {21},
    ftp_get,
    ftp_segment_worker,
    nullptr,
    merge_segments,
    nullptr,
    ftp_thread_end,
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

// The table, in lookup order.
const ProtocolPlugin* const kBuiltinTable[] = {
    &kHtmlPlugin,
    &kFilePlugin,
    &kMmsPlugin,
    &kFtpPlugin,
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

// The same cut for a spooled body: the kept bytes go to a new spool; a
// body whose cut cannot be made is dropped.
void cut_spooled(BodyBuffer** body, std::int64_t start, std::int64_t end)
{
    if (!buffer_spill(*body)) {
        buffer_free(body);
        return;
    }
    const std::int64_t length = buffer_total(*body);
    if (start < 0 || end < start || length <= end - start + 1 || start >= length) return;
    buffer_keep_range(body, start, end - start + 1);
}

// The server ignored the asked range and sent more: keep bytes S..E.
void cut_to_range(BodyBuffer** body, std::int64_t start, std::int64_t end)
{
    if ((*body)->spool) {
        cut_spooled(body, start, end);
        return;
    }
    buffer_cut(*body, range_cut((*body)->data.data(), (*body)->length, start, end));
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

// The byte window of a fetch: FilePart shifted by the resume offset, ended
// at the request's last byte when it names one. E is inclusive.
struct Window {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool asked = false;
};

Window window_of(const Config* cfg, const FetchRequest& request)
{
    Window w;
    w.start = (cfg ? cfg->file_part_start : 0) + request.first;
    w.end = (cfg ? cfg->file_part_end : 0) + request.first;
    if (request.last != 0) w.end = request.last;
    w.asked = w.start >= 0 && w.end > 0 && w.start < w.end;
    return w;
}

GetRequest get_request_of(const FetchRequest& request)
{
    GetRequest get;
    get.method = request.method;
    get.url_filter = request.url_filter;
    get.job_mode = request.job_mode;
    get.link_depth = request.link_depth;
    get.seen_check = request.seen_check;
    get.attempt = 0;
    get.if_modified_since = request.if_modified_since;
    get.upgrade_head = request.upgrade_head;
    get.clear = 1;
    get.charset_in = request.charset_in;
    get.charset_out = request.charset_out;
    get.no_compression =
        request.previous && request.previous->no_decode == NO_DECODE_MIXED_ENCODINGS ? 1 : 0;
    get.requests_left = request.requests_left;
    // A body stored as it came may go to a spool as it arrives.
    get.spool_body = worker_stores_as_fetched;
    get.target_has_part = request.target_has_part;
    get.head_only = request.head_only;
    get.file_start = request.file_start;
    return get;
}

// Undoes the body's content encoding and marks it complete.
void decode_fetched(const ProtocolPlugin* plugin, BodyBuffer** body, FetchResult& result)
{
    if (!body || !*body) return;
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

FetchResult one_request(const ProtocolPlugin* plugin, BodyBuffer** body, UrlParts& parts, const FetchRequest& request,
                        const Window& win)
{
    GetRequest get = get_request_of(request);
    get.expected = 206;
    // A negative FilePart start asks for no window: start at the resume offset.
    get.range_start = win.asked ? win.start : (win.start >= 0 ? win.start : request.first);
    get.range_end = win.asked ? win.end : 0;
    // The rest of bytes known before comes from their version, or whole.
    const bool continues = (body && *body) || request.first > 0;
    if (continues && !request.version.validator.empty()) get.if_range = request.version.validator.c_str();
    if (!(body && *body) && get.range_start == request.first) {
        get.held_tail = request.held_tail;
        get.held_start = request.file_start;
    }
    FetchResult result = plugin->get(body, parts, get);
    if (continues && result.status == 206 && !fetch_same_version(result, request.version)) {
        // A server that ignored the If-Range: the answer cannot continue them.
        buffer_free(body);
        result.code = FETCH_FAILED;
        result.changed_version = true;
    }
    decode_fetched(plugin, body, result);
    return result;
}

const TransportHooks kEngineTransportHooks = {
    stats_add_sent,
    stats_add_received,
    report_redirect_hop,
    record_upgraded_probe,
};

// An entry of an FTP listing goes through the link pipeline like a link on
// a page: the listing's directory is its base, and the new jobs lie one
// level deeper than the listing, so that MaxHops bounds a server that lists
// ever new directories. Outside GetWeb runs the entry is only linked to its
// local copy, not queued.
int ftp_listing_link(std::string& text, const Address& page, const std::string& page_url, int job_mode, int depth)
{
    std::string base = page.path;
    LinkPageContext ctx = link_page_context(page, &base, page.path.c_str(), page_url.c_str(), job_mode, depth, nullptr,
                                            nullptr, nullptr);
    if (job_mode != 0) ctx.force = LINK_NAME_ONLY;
    const std::string value = text;
    return link_rewrite(value, value, ctx, nullptr, 0, text);
}

// A copy that a plug-in stored itself.
void count_plugin_saved(const std::string& file, std::uint64_t bytes)
{
    stats_add_saved_bytes(bytes);
    stats_count_saved_file(file);
}

const FtpHooks kEngineFtpHooks = {
    stats_add_sent,
    stats_add_received,
    ftp_listing_link,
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
    count_plugin_saved,
};

}  // namespace

void fetch_install_transport_hooks()
{
    transport_hooks_install(&kEngineTransportHooks);
    ftp_hooks_install(&kEngineFtpHooks);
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

bool plugin_continues_by_offset(const char* scheme)
{
    // Only the HTTP and FTP joins lay pieces one after the other, byte for
    // byte; a stream's pieces overlap and are cut where they meet.
    const ProtocolPlugin* p = find(scheme, nullptr);
    return p && p->merge == merge_segments && !p->trim_partial;
}

int worker_thread_init(void* worker_arg)
{
    install_config_copy(worker_arg);
    thread_state().affinity_tag = affinity_tag_pop();
    return 0;
}

int worker_thread_renew(void* worker_arg)
{
    const WorkerArg* worker = static_cast<const WorkerArg*>(worker_arg);
    Config* mine = config_of_thread();
    if (worker && worker->config && mine && mine != worker->config)
        *mine = *worker->config;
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

namespace {

SegmentJob segment_job_of(const UrlParts& parts, const FetchRequest& request, std::uint32_t owner)
{
    SegmentJob job;
    job.owner_thread = owner;
    job.address = parts.address;
    if (request.referer) job.referer = request.referer;
    job.method = request.method;
    if (request.if_modified_since) job.if_modified_since = request.if_modified_since;
    job.upgrade_head = request.upgrade_head;
    job.charset_in = request.charset_in ? request.charset_in : "";
    job.charset_out = request.charset_out;
    job.no_compression = get_request_of(request).no_compression;
    job.spool_body = worker_stores_as_fetched;
    job.url_filter = request.url_filter;
    job.seen_check = request.seen_check;
    job.job_mode = request.job_mode;
    job.target_has_part = request.target_has_part;
    return job;
}

void add_piece(const ByteRange& range, std::uint32_t owner)
{
    SourceUrl* source = nullptr;
    segment_piece_add(segment_pieces_of({range}, 0, source), owner);
}

struct SegmentRun {
    SegmentWorkerFn worker;
    SegmentJob* job;
};

int segment_thread_main(void* arg)
{
    const SegmentRun* run = static_cast<const SegmentRun*>(arg);
    return run->worker(run->job);
}

// How often the owner looks at the other threads' pieces while it waits
// for their last ones.
constexpr std::int64_t kOwnerPollMs = 2;

// Fetches the job's pieces with a group of segment threads and waits for
// them. This thread is one of the connections: it goes on over the one
// that fetched the first piece instead of holding it open and idle while
// the others open theirs, which a server that limits connections would
// count against the copy. `meanwhile` (may be empty) runs between its
// pieces and while it waits for the others' last ones.
void run_segment_group(SegmentWorkerFn worker, SegmentJob* job, Config* cfg, std::uint32_t owner,
                       const std::function<void()>& meanwhile = {})
{
    const std::string name = "GETFILE_THREAD_" + std::to_string(owner);
    const int group = thread_group_open(name.c_str());
    thread_group_set_max(cfg->one_file_threads - 1, group);
    SegmentRun run{worker, job};
    WorkerArg arg{cfg, group};
    const auto start_threads = [&] {
        thread_group_start(segment_thread_main, &run, nullptr, segment_thread_init, &arg, plugins_thread_cleanup,
                           nullptr, group);
    };
    std::size_t ranges_begun = segment_job_far_ranges_begun(job);
    job->between_pieces = [&] {
        if (meanwhile) meanwhile();
        // Each range of the far end begins with every thread, as a split of
        // its own would: those that ended before it (handing their piece
        // over to a busy server's other connections, or out of tries) are
        // replaced.
        const std::size_t begun = segment_job_far_ranges_begun(job);
        if (begun == ranges_begun) return;
        ranges_begun = begun;
        start_threads();
    };
    start_threads();
    worker(job);
    while (thread_group_count(group) > 0) {
        job->between_pieces();
        platform_sleep_ms(kOwnerPollMs);
    }
    thread_group_wait(group);
    thread_group_destroy(group);
    job->between_pieces = nullptr;
}

// The length of a resource that answered a range without naming its total:
// what a HEAD request reports, 0 when nothing.
std::int64_t probe_total(const ProtocolPlugin& plugin, UrlParts parts, const FetchRequest& request)
{
    GetRequest head = get_request_of(request);
    head.method = kMethodHead;
    head.expected = 206;
    head.upgrade_head = 0;
    BodyBuffer* scratch = nullptr;
    const FetchResult probe = plugin.get(&scratch, parts, head);
    buffer_free(&scratch);
    return probe.received;
}

// The file in one request from its first byte, in place of the caller's
// body. Its bytes are the file's from the first byte however few came: a
// transfer cut short is no continuation of the bytes the caller asked
// after.
FetchResult fetch_whole(const ProtocolPlugin& plugin, BodyBuffer** body, UrlParts& parts, const FetchRequest& request)
{
    buffer_free(body);
    GetRequest whole = get_request_of(request);
    whole.expected = 200;
    FetchResult result = plugin.get(body, parts, whole);
    if (result.status == 206)
        result.status = 200;
    return result;
}

// Takes the body of a result out of the owner's queue.
BodyBuffer* take_body(PieceResult* r) { return r ? std::exchange(r->body, nullptr) : nullptr; }

// What the first piece settled without a split: its answer becomes the
// caller's body, or (a failure) the caller keeps its earlier body.
void settle_without_split(BodyBuffer** body, PieceResult* piece0, bool failed, std::uint32_t owner)
{
    if (failed) {
        if (PieceResult* earlier = segment_result_of_index(-1, owner)) *body = take_body(earlier);
        return;
    }
    buffer_free(body);
    *body = take_body(piece0);
}

// A first piece that failed after bytes of its range came (a transfer cut
// short, or stopped) brought the file's bytes from where the split began, as
// any piece's are: they are joined after the bytes before the split, so that
// a retry, or the part a stop keeps, goes on after them. False where no such
// bytes came, or where the plug-in's pieces do not lie one after the other.
bool join_failed_first_piece(const ProtocolPlugin& plugin, BodyBuffer** body, const PieceResult* piece0,
                             FetchResult& result, std::uint32_t owner)
{
    if (plugin.merge != merge_segments || !piece0 || piece0->result.status != 206 || buffer_total(piece0->body) <= 0)
        return false;
    BodyBuffer* joined = nullptr;
    result = SegmentJoin(owner).finish(&joined);
    buffer_free(body);
    *body = joined;
    result.joined_pieces = true;
    return true;
}

// A whole answer that a piece further on took as the download (see
// SegmentJob::keep_whole_answer) stands for the file as one request would
// have fetched it, in place of what the pieces joined. False when there is
// none.
bool settle_whole_answer(SegmentJob* job, BodyBuffer** body, UrlParts& parts, FetchResult& result)
{
    std::unique_ptr<PieceResult> whole = segment_job_whole(job);
    if (!whole) return false;
    const int requests = result.requests_made + whole->result.requests_made;
    const int without_bytes = result.requests_without_bytes + whole->result.requests_without_bytes;
    buffer_free(body);
    *body = std::exchange(whole->body, nullptr);
    result = std::move(whole->result);
    result.requests_made = requests;
    result.requests_without_bytes = without_bytes;
    parts.address = whole->address;
    return true;
}

// A server that tells the version only when asked may have replaced the
// file after a piece asked and before its transfer began: asked once more
// once the pieces are in, it tells whether they make one version. A
// question a stop left unanswered leaves their bytes a part, which the run
// that continues it confirms; without a stop, no answer counts as a change.
void check_version_after_pieces(SegmentJob* job, FetchResult& result)
{
    const VersionCheck check = job->version_holds(*job);
    if (check == VersionCheck::Holds) return;
    if (check == VersionCheck::Untold && platform_stop_requested()) {
        result.code = FETCH_FAILED;
        result.version_unconfirmed = true;
        return;
    }
    segment_job_mark_changed(job);
}

// Lays out and fetches the rest of a file whose first piece answered 206,
// then merges. The far end beyond RangeQueueThreshold is laid out range
// after range as the threads come to it (see SegmentFarEnd); the pieces are
// joined in order as they come, so that the body is the file from its first
// byte or the failure holds a true prefix of it. Returns the merged result.
FetchResult split_rest(const ProtocolPlugin& plugin, BodyBuffer** body, const FetchRequest& request, const Window& win,
                       const ByteRange& p0, std::int64_t earlier_length, FetchResult result, SegmentJob* job,
                       Config* cfg, std::uint32_t owner)
{
    PieceLayoutInput in;
    in.piece0_last = p0.last;
    in.total = result.total_length;
    in.window_asked = win.asked;
    in.window_end = win.end;
    in.piece_min_size = cfg->one_file_piece_min_size;
    in.max_pieces = cfg->one_file_max_pieces;
    // Only the joins of the HTTP and FTP merge can go on after a first part.
    in.far_threshold = plugin.merge == merge_segments ? cfg->range_queue_threshold : 0;
    const PieceLayout layout = piece_layout(in);

    SourceUrl* source = request.sources;
    segment_piece_add(segment_pieces_of(layout.pieces, 1, source), owner);
    job->far_end = SegmentFarEnd{layout.far_ranges, 0, 1 + static_cast<int>(layout.pieces.size()),
                                 cfg->one_file_piece_min_size, cfg->one_file_max_pieces, source};

    BodyBuffer* merged = nullptr;
    const bool laid_out = !layout.pieces.empty() || !layout.far_ranges.empty();
    if (plugin.merge == merge_segments) {
        // The pieces are joined while the others are fetched; a piece that
        // breaks the merge ends the taking of pieces, which could add
        // nothing.
        SegmentJoin join(owner);
        if (laid_out)
            run_segment_group(plugin.segment_worker, job, cfg, owner, [&] {
                if (!join.step(&merged)) segment_job_give_up(job);
            });
        result = join.finish(&merged);
    } else {
        if (laid_out) run_segment_group(plugin.segment_worker, job, cfg, owner);
        result = plugin.merge(&result, &merged, owner);
    }
    result.trim_partial_op = plugin.trim_partial;
    result.joined_pieces = true;
    const PieceResult* piece0 = segment_result_of_index(0, owner);
    const int first_requests = piece0 ? piece0->result.requests_made : result.requests_made;
    // A piece that never came leaves the body short of the file.
    const std::int64_t end = layout.far_ranges.empty() ? layout.end : layout.far_ranges.back().last + 1;
    if (result.code > 0 && laid_out && buffer_total(merged) != earlier_length + end - p0.first)
        result.code = FETCH_FAILED;
    if (result.code > 0 && laid_out && job->version_holds) check_version_after_pieces(job, result);
    // Bytes of two versions make no file, and no prefix a retry could
    // continue either: the next attempt starts the copy again.
    if (segment_job_changed(job)) {
        buffer_free(&merged);
        result.code = FETCH_FAILED;
        result.changed_version = true;
        // A change of the file is no fault of the copy: the requests of the
        // pieces that found it do not shorten the next attempt's budget.
        result.requests_made = first_requests;
    }
    buffer_free(body);
    *body = merged;
    return result;
}

// A file fetched as byte ranges by a group of segment threads: the first
// piece on this thread, then, when it answered 206, the rest in pieces and
// the far end range after range. An earlier partial body of the caller is
// kept in front of the pieces.
FetchResult split_download(const ProtocolPlugin& plugin, BodyBuffer** body, UrlParts& parts,
                           const FetchRequest& request, const Window& win, FetchResult result)
{
    Config* cfg = config_current();
    const std::uint32_t owner = platform_current_thread_id();

    std::int64_t earlier_length = 0;
    if (*body && (!request.previous || request.previous->status < 300)) {
        earlier_length = buffer_total(*body);
        FetchResult earlier = result;
        segment_result_post(body, std::move(earlier), -1, owner, parts.address, 0);
    }
    buffer_free(body);  // an error page of an earlier attempt is no part of the file

    SegmentJob* job = segment_job_new(segment_job_of(parts, request, owner));
    // The earlier body, or the local copy resumed, is of a version seen
    // before: what continues it must be of that version too.
    if (earlier_length > 0 || request.first > 0) job->version = request.version;
    if (earlier_length == 0 && request.first > 0) {
        job->held_tail = request.held_tail;
        job->held_start = request.file_start;
        job->held_end = request.first;
    }
    // The copy starts again once when the file changes under a split; a
    // second change takes the new version's whole answer as it comes, so
    // that a server whose validators keep changing still yields the file.
    job->keep_whole_answer = request.previous && request.previous->changed_version;
    const ByteRange p0 = first_piece_range(win.asked, win.start + earlier_length, win.end,
                                           request.first + earlier_length, cfg->one_file_min_size);
    add_piece(p0, owner);
    const int worker_result = plugin.segment_worker(job);
    PieceResult* piece0 = segment_result_of_index(0, owner);
    if (worker_result == 0 && piece0) {
        result = piece0->result;
        parts.address = piece0->address;
    } else {
        result.code = FETCH_FAILED;
    }

    const bool failed = !piece0 || worker_result != 0 || result.code < 0;
    if (segment_job_changed(job)) {
        // The earlier body belongs to another version: nothing is kept, the
        // next attempt starts the copy again.
        result.code = FETCH_FAILED;
        result.changed_version = true;
    } else if (failed && join_failed_first_piece(plugin, body, piece0, result, owner)) {
        // Nothing more is asked: the failure is the file's, as a later
        // piece's would be.
    } else if (failed || result.status != 206) {
        settle_without_split(body, piece0, failed, owner);
        // A failed first piece leaves the bytes before the split alone.
        result.joined_pieces = failed;
    } else {
        if (result.total_length == 0) result.total_length = probe_total(plugin, parts, request);
        if (result.total_length == 0 && !win.asked) {
            // No length anywhere: the file comes over one connection to the
            // end of its data, after the bytes held before the split.
            const int requests = result.requests_made;
            settle_without_split(body, piece0, true, owner);
            result = one_request(&plugin, body, parts, request, win);
            result.requests_made += requests;
        } else {
            result = split_rest(plugin, body, request, win, p0, earlier_length, std::move(result), job, cfg, owner);
        }
    }
    // A server that sent a piece from elsewhere in the file than asked (one
    // that takes a restart offset and ignores it) gives the file whole over
    // one connection; a window asked of it is cut out afterwards. After a
    // stop nothing more is asked: the pieces joined before that one are
    // kept.
    if (!settle_whole_answer(job, body, parts, result) && segment_job_ranges_ignored(job) &&
        !platform_stop_requested())
        result = fetch_whole(plugin, body, parts, request);

    // Pieces encoded in different ways join into no usable bytes: the retry
    // asks the file whole and uncompressed.
    if (result.no_decode == NO_DECODE_MIXED_ENCODINGS) buffer_free(body);
    decode_fetched(&plugin, body, result);
    segment_result_remove_all(owner);
    segment_job_remove(owner);
    return result;
}

}  // namespace

FetchResult fetch_url(BodyBuffer** body, UrlParts& parts, const FetchRequest& request)
{
    FetchResult result = request.previous ? *request.previous : FetchResult{};
    const ProtocolPlugin* plugin = plugin_find(parts.address.scheme.c_str());
    if (!plugin || !plugin->get) {
        result.code = FETCH_NO_PLUGIN;
        result.requests_made = 0;
        return result;
    }

    Config* cfg = config_current();
    const Window win = window_of(cfg, request);
    const bool split = cfg && cfg->one_file_threads >= 2 && plugin->segment_worker && plugin->merge &&
                       request.method != kMethodHead && !request.head_only && body;
    result = split ? split_download(*plugin, body, parts, request, win, std::move(result))
                   : one_request(plugin, body, parts, request, win);

    if (result.response_file_name)
        result.response_file_name = local_name_reply_file(*result.response_file_name);

    if (win.asked && !fetch_body_continues(result) && body && *body) cut_to_range(body, win.start, win.end);
    return result;
}
