#include "plugins/mms_plugin.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/store_settings.h"
#include "platform/files.h"
#include "plugins/mms_hooks.h"
#include "plugins/mms_http.h"
#include "plugins/mms_tcp.h"
#include "runtime/ascii.h"
#include "runtime/body_buffer.h"
#include "runtime/console.h"
#include "runtime/file_store.h"
#include "runtime/local_name.h"
#include "runtime/segments.h"
#include "runtime/strings.h"
#include "runtime/url.h"

namespace {

constexpr const char* kMmsFramed = "application/x-mms-framed";
constexpr int kSegmentAttempts = 10;

std::atomic<std::int64_t> g_span{kMmsFetchSpan};
// Numbers of continuation files: no two continuations share one.
std::atomic<int> g_continuations{0};

// Bytes already saved of each live broadcast, over all its continuations,
// by its address line.
std::mutex g_live_mutex;
std::map<std::string, std::int64_t> g_live_totals;

std::string address_line(const Address& a)
{
    url_format_line(a.scheme, a.host, a.port, a.path, a.query.value_or(""), "", "", capture_line);
    const char* line = captured_line();
    std::string out = line ? line : "";
    captured_line_free();
    return out;
}

std::string last_segment(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Counts `bytes` of the live broadcast `line` towards its limit: true when
// the broadcast may go on (the total stays below the limit, or there is
// none).
bool live_may_continue(const std::string& line, std::int64_t bytes)
{
    const Config* cfg = config_current();
    const std::int64_t limit = cfg ? cfg->max_stream_size : 100000000;
    std::lock_guard<std::mutex> guard(g_live_mutex);
    const std::int64_t total = g_live_totals[line] + bytes;
    if (limit != 0 && total >= limit) {
        g_live_totals.erase(line);
        return false;
    }
    g_live_totals[line] = total;
    return true;
}

void queue_continuation(const UrlParts& parts, const GetRequest& request, const std::string& line,
                        const FetchResult& result)
{
    const MmsHooks& hooks = mms_hooks();
    if (!hooks.queue_again) return;
    const std::string file = std::to_string(g_continuations.fetch_add(1) + 1) + "." + last_segment(parts.address.path);
    MmsContinuation job;
    job.address = parts.address;
    job.display_url = line.c_str();
    job.referer = parts.referer ? parts.referer->c_str() : nullptr;
    job.method = request.method;
    job.mode = request.job_mode;
    job.content_type = result.content_type.c_str();
    job.reply_file_name = file.c_str();
    hooks.queue_again(job);
}

// The attempts over HTTP. Sets *fall_back when the address is to be tried
// over TCP.
FetchResult http_attempts(BodyBuffer** body, const UrlParts& parts, const GetRequest& request,
                          const std::string& line, bool* fall_back)
{
    bool data = false;
    std::int64_t failed_bytes = 0;
    *fall_back = false;
    for (int attempt = 0; attempt < kMmsHttpAttempts; ++attempt) {
        FetchResult r = mmsh_get(body, parts, request, g_span.load());
        if (r.code == FETCH_OK) {
            if (r.stream_kind == MMSH_LIVE && live_may_continue(line, r.received + failed_bytes))
                queue_continuation(parts, request, line, r);
            return r;
        }
        if (r.code == FETCH_SIZE_LIMIT) return r;
        if (*body) data = true;
        if (r.code == FETCH_BAD_ANSWER)
            buffer_free(body);
        else
            failed_bytes += r.received;
    }
    if (data) return FetchResult{};
    *fall_back = true;
    return FetchResult{};
}

FileHandle open_local_file(const Address& a, const char* charset)
{
    const Config* cfg = config_current();
    const LocalNameSettings names = local_name_settings(cfg);
    const std::string text = local_name_of(a.path, a.query, a.post_data, std::nullopt, names);
    const LocalPlace p = local_name_place(a, text, charset, names, true);
    if (!p.created) return {};
    return open_for_write((p.dir + "/" + p.file).c_str(), charset);
}

FetchResult failed()
{
    FetchResult r;
    r.status = 500;
    r.code = FETCH_FAILED;
    return r;
}

// Writes media packets until the stream ends or breaks off; what arrived
// before a break is kept.
void rip(MmsSession& s, FetchResult& r)
{
    for (;;) {
        const int n = mms_write_stream_data(s);
        if (n <= 0) return;
        r.received += n;
        file_flush(s.output);
    }
}

FetchResult tcp_get(const UrlParts& parts, const GetRequest& request, const std::string& line)
{
    const bool head = request.method == kMethodHead;
    FileHandle file;
    if (!head) {
        file = open_local_file(parts.address, request.charset_in);
        if (!file) return failed();
    }
    struct Closer {
        FileHandle f;
        ~Closer() { if (f) file_close(f); }
    } closer{file};

    std::unique_ptr<MmsSession> s = mms_create(line.c_str(), file, 1, 1);
    if (!s || mms_connect(*s) < 0 || mms_handshake(*s) < 0) return failed();
    FetchResult r;
    r.status = 200;
    r.code = FETCH_OK;
    if (head) {
        r.content_type = kMmsFramed;
        mms_disconnect(*s);
        return r;
    }
    const int header = mms_get_stream_header(*s);
    if (header < 0 || mms_begin_rip(*s) < 0) {
        mms_disconnect(*s);
        return failed();
    }
    r.received = header;
    r.total_length = s->live ? -1 : s->total_length - 50;
    rip(*s, r);
    mms_disconnect(*s);
    url_format_line(ascii_lower_text(parts.address.scheme), parts.address.host, parts.address.port,
                    parts.address.path, parts.address.query.value_or(""), "",
                    request.charset_in ? request.charset_in : "", print_msg);
    return r;
}

}  // namespace

void mms_set_fetch_span(std::int64_t span) { g_span.store(span > 0 ? span : kMmsFetchSpan); }

void mms_live_totals_forget()
{
    std::lock_guard<std::mutex> guard(g_live_mutex);
    g_live_totals.clear();
}

FetchResult mms_get(BodyBuffer** body, UrlParts& parts, const GetRequest& request)
{
    const std::string line = address_line(parts.address);
    if (parts.address.scheme == "MMS") {
        bool fall_back = false;
        FetchResult r = http_attempts(body, parts, request, line, &fall_back);
        if (!fall_back) return r;
    }
    return tcp_get(parts, request, line);
}

namespace {

// The piece's address: its mirror when it has one, else the job's.
UrlParts piece_parts(const SegmentJob& job, const SourceUrl* source)
{
    UrlParts parts;
    parts.address = job.address;
    parts.referer = job.referer;
    if (!source) return parts;
    std::string url = source->url, host = job.address.host, path = job.address.path, query, fragment;
    int port = job.address.port;
    char scheme[kUrlSchemeSize] = {};
    ascii_upper_text(job.address.scheme).copy(scheme, sizeof scheme - 1);
    if (url_split(url, host, path, port, scheme, nullptr, query, fragment, nullptr) != 1) return parts;
    parts.address.scheme = scheme;
    parts.address.host = host;
    parts.address.path = path;
    parts.address.port = port;
    if (!query.empty()) parts.address.query = query;
    return parts;
}

bool gives_up(int code) { return fetch_code_is_final(code) || code == FETCH_SIZE_LIMIT; }

// Appends the piece's body; when its first block already occurs in the
// target after the target's start, the target is cut there first, so that
// the overlap is not repeated.
void join_piece(BodyBuffer** target, const PieceResult& piece)
{
    const BodyBuffer* b = piece.body;
    if (!b || b->length == 0) return;
    const auto length = static_cast<std::int64_t>(b->length);
    const std::int64_t n = piece.result.first_block_length;
    if (*target && n > 0 && length >= n) {
        const std::int64_t at =
            mem_find((*target)->data.data(), b->data.data(), static_cast<std::int64_t>((*target)->length), n);
        if (at > 0) {
            (*target)->length = static_cast<std::size_t>(at);
            (*target)->data[(*target)->length] = '\0';
        }
    }
    buffer_append(target, b->data.data(), length, length);
}

}  // namespace

int mms_segment_worker(SegmentJob* job)
{
    std::unique_ptr<SegmentPiece> piece = segment_piece_take(job);
    if (!piece) return -1;
    while (piece) {
        const SourceUrl* source = piece->source;
        UrlParts parts = piece_parts(*job, source);
        GetRequest request;
        request.method = job->method;
        request.url_filter = job->url_filter;
        request.seen_check = job->seen_check;
        request.job_mode = job->job_mode;
        request.range_start = piece->first;
        request.range_end = piece->last;
        request.expected = 206;
        request.charset_in = job->charset_in.c_str();
        BodyBuffer* body = nullptr;
        FetchResult result = mms_get(&body, parts, request);
        int attempts = 0;
        while (result.code < 0 && !gives_up(result.code) && ++attempts <= kSegmentAttempts) {
            if (source && source->next) {
                source = source->next;
                parts = piece_parts(*job, source);
            }
            // The partial body is kept: the next attempt continues it.
            result = mms_get(&body, parts, request);
        }
        const bool gave_up = result.code < 0;
        segment_result_post(&body, std::move(result), piece->index, job->owner_thread, parts.address, 0);
        if (gave_up) return -1;
        piece = segment_piece_take(job);
    }
    return 0;
}

FetchResult mms_merge_segments(FetchResult* out, BodyBuffer** target, std::uint32_t owner_thread)
{
    FetchResult merged = out ? *out : FetchResult{};
    std::vector<int> order;
    for (int i = -1; segment_result_of_index(i, owner_thread); --i) order.push_back(i);
    if (const PieceResult* first = segment_result_of_index(0, owner_thread)) merged = first->result;
    else merged.code = FETCH_FAILED;
    for (int i = 0; segment_result_of_index(i, owner_thread); ++i) order.push_back(i);
    bool appending = true;
    for (int index : order) {
        PieceResult* piece = segment_result_of_index(index, owner_thread);
        // As in every merge, a piece that failed ends the body: what follows
        // it would not continue its bytes.
        if (appending && index >= 0 && piece->result.code <= 0) {
            appending = false;
            merged.status = piece->result.status;
            merged.code = piece->result.code < 0 ? piece->result.code : FETCH_FAILED;
        }
        if (appending) join_piece(target, *piece);
        buffer_free(&piece->body);
    }
    merged.received = *target ? static_cast<std::int64_t>((*target)->length) : 0;
    if (out) *out = merged;
    return merged;
}

void mms_trim_partial_file(const char* name, const char* directory, const void* block, std::int64_t n)
{
    if (!name || !block || n <= 0 || n > (1 << 26)) return;
    const std::string real = directory ? local_name_real(directory, name, nullptr) : local_file_name(name, nullptr, 1);
    FileHandle f = file_open(real.c_str(), FileOpenMode::Update);
    if (!f) return;
    const auto w = static_cast<std::size_t>(n);
    std::vector<char> window(2 * w);
    std::int64_t start = 0;
    std::int64_t found = -1;
    std::size_t held = static_cast<std::size_t>(std::max<std::int64_t>(0, file_read(f, window.data(), 2 * w)));
    // Windows of 2n bytes moved on by n; the file's last, shorter window is
    // searched too.
    while (held >= 2 * w || (start > 0 && held > w)) {
        const std::int64_t at = mem_find(window.data(), block, static_cast<std::int64_t>(held), n);
        if (at > 0) found = start + at;
        if (held < 2 * w) break;
        std::copy(window.begin() + static_cast<std::ptrdiff_t>(w), window.end(), window.begin());
        const std::int64_t r = file_read(f, window.data() + w, w);
        if (r <= 0) break;
        held = w + static_cast<std::size_t>(r);
        start += n;
    }
    if (found > 0) file_truncate(f, found);
    file_close(f);
}
