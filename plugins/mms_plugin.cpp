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
#include "platform/thread.h"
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
std::atomic<int> g_live_pause_ms{kMmsLivePauseMs};
// Numbers of continuation files: no two continuations share one.
std::atomic<int> g_continuations{0};

// What one live broadcast has brought so far, over all its continuations.
struct LiveBroadcast {
    std::int64_t bytes = 0;
    int pieces = 0;
    std::size_t last_piece = 0;  // hash of the last piece's bytes
};

// The live broadcasts under way, by their address lines.
std::mutex g_live_mutex;
std::map<std::string, LiveBroadcast> g_live;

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

// What becomes of a piece of a live broadcast.
enum class LiveStep {
    GoOn,     // a copy, and the broadcast goes on
    Last,     // a copy, and the broadcast ends
    Nothing,  // a later piece that brought nothing new: no copy, the end
};

// Counts a piece of the live broadcast `line`. The broadcast ends when a
// piece brings no media or the very bytes of the piece before it (it is over,
// or the server only repeats itself), when its bytes reach the total allowed,
// or after its last allowed piece.
LiveStep live_step(const std::string& line, std::int64_t bytes, std::int64_t media, std::string_view piece)
{
    const Config* cfg = config_current();
    const std::int64_t limit = cfg ? cfg->max_stream_size : 100000000;
    const std::size_t hash = std::hash<std::string_view>{}(piece);
    std::lock_guard<std::mutex> guard(g_live_mutex);
    LiveBroadcast& b = g_live[line];
    const bool nothing_new = media <= 0 || (b.pieces > 0 && hash == b.last_piece);
    if (nothing_new) {
        const bool later = b.pieces > 0;
        g_live.erase(line);
        return later ? LiveStep::Nothing : LiveStep::Last;
    }
    b.bytes += bytes;
    b.last_piece = hash;
    ++b.pieces;
    if ((limit != 0 && b.bytes >= limit) || b.pieces >= kMmsLiveMaxPieces) {
        g_live.erase(line);
        return LiveStep::Last;
    }
    return LiveStep::GoOn;
}

bool live_under_way(const std::string& line)
{
    std::lock_guard<std::mutex> guard(g_live_mutex);
    return g_live.count(line) != 0;
}

void live_end(const std::string& line)
{
    std::lock_guard<std::mutex> guard(g_live_mutex);
    g_live.erase(line);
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
    // The next piece of a broadcast under way waits a moment, so that a
    // broadcast cannot drive requests back to back.
    if (live_under_way(line) && !platform_sleep_ms(g_live_pause_ms.load())) {
        live_end(line);
        return FetchResult{};
    }
    for (int attempt = 0; attempt < kMmsHttpAttempts; ++attempt) {
        std::int64_t media = 0;
        FetchResult r = mmsh_get(body, parts, request, g_span.load(), &media);
        if (r.code == FETCH_OK) {
            if (r.stream_kind != MMSH_LIVE) {
                live_end(line);
                return r;
            }
            const std::string_view piece = buffer_held(*body);
            switch (live_step(line, r.received + failed_bytes, media, piece)) {
            case LiveStep::GoOn:
                queue_continuation(parts, request, line, r);
                break;
            case LiveStep::Last:
                break;
            case LiveStep::Nothing:
                buffer_free(body);
                r.received = 0;
                break;
            }
            return r;
        }
        if (r.code == FETCH_SIZE_LIMIT) {
            live_end(line);
            return r;
        }
        if (*body) data = true;
        if (r.code == FETCH_BAD_ANSWER)
            buffer_free(body);
        else
            failed_bytes += r.received;
        if (platform_stop_requested()) break;
    }
    live_end(line);
    *fall_back = !data && !platform_stop_requested();
    return FetchResult{};
}

// The local copy of a stream fetched over TCP, opened with its first bytes.
class LocalCopy {
public:
    LocalCopy(const Address& a, const char* charset) : address_(a), charset_(charset ? charset : "") {}

    bool write(const void* data, std::size_t n)
    {
        if (!stream_) {
            const Config* cfg = config_current();
            const LocalNameSettings names = local_name_settings(cfg);
            const char* charset = charset_.empty() ? nullptr : charset_.c_str();
            const std::string text = local_name_settled(
                address_, local_name_of(address_.path, address_.query, address_.post_data, std::nullopt, names), names);
            const LocalPlace p = local_name_place(address_, text, charset, names, true);
            if (!p.created) return false;
            stream_ = std::make_unique<StoreStream>(p.file, p.dir, charset, store_options(cfg));
        }
        return stream_->write(data, static_cast<std::int64_t>(n));
    }
    // Puts the complete copy in place and counts it; false when nothing was
    // stored.
    bool finish()
    {
        if (!stream_ || !stream_->finish()) return false;
        if (mms_hooks().count_saved)
            mms_hooks().count_saved(stream_->shown(), static_cast<std::uint64_t>(stream_->written()));
        return true;
    }

private:
    Address address_;
    std::string charset_;
    std::unique_ptr<StoreStream> stream_;
};

FetchResult failed(int code = FETCH_FAILED)
{
    FetchResult r;
    r.status = 500;
    r.code = code;
    return r;
}

// Writes media packets until the stream ends or breaks off. True when the
// stream counts as whole: a prerecorded one must end with the server's end
// of stream; a live broadcast has no end of its own, and what arrived of it
// (at least one packet) is the copy.
bool rip(MmsSession& s, FetchResult& r)
{
    int packets = 0;
    for (;;) {
        const int n = mms_write_stream_data(s);
        if (n <= 0) break;
        r.received += n;
        ++packets;
    }
    return s.ended || (s.live && packets > 0);
}

FetchResult tcp_get(const UrlParts& parts, const GetRequest& request, const std::string& line)
{
    const bool head = request.method == kMethodHead;
    LocalCopy copy(parts.address, request.charset_in);
    MmsOutput output;
    if (!head) output = [&copy](const void* data, std::size_t n) { return copy.write(data, n); };

    std::unique_ptr<MmsSession> s = mms_create(line.c_str(), std::move(output), 1, 1);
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
    const bool whole = rip(*s, r);
    mms_disconnect(*s);
    // A stream cut short is no copy: the earlier one stays as it was.
    if (!whole) return failed(FETCH_BAD_ANSWER);
    if (!copy.finish()) return failed();
    url_format_line(ascii_lower_text(parts.address.scheme), parts.address.host, parts.address.port,
                    parts.address.path, parts.address.query.value_or(""), "",
                    request.charset_in ? request.charset_in : "", print_msg);
    return r;
}

}  // namespace

void mms_set_fetch_span(std::int64_t span) { g_span.store(span > 0 ? span : kMmsFetchSpan); }

void mms_set_live_pause(int ms) { g_live_pause_ms.store(ms >= 0 ? ms : kMmsLivePauseMs); }

void mms_live_totals_forget()
{
    std::lock_guard<std::mutex> guard(g_live_mutex);
    g_live.clear();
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
        if (at > 0) buffer_cut(*target, static_cast<std::size_t>(at));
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
