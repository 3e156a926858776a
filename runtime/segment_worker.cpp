#include "runtime/segment_worker.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "platform/thread.h"
#include "runtime/body_buffer.h"
#include "runtime/segments.h"
#include "runtime/strings.h"
#include "runtime/threads.h"
#include "runtime/url.h"

namespace {

// The address of a piece: the job's, or the piece's next mirror split over
// it (the job's referer, POST data and method stay).
UrlParts piece_parts(const SegmentJob& job, SegmentPiece& piece)
{
    UrlParts parts;
    parts.address = job.address;
    parts.referer = job.referer;
    if (!piece.source) return parts;
    std::string url = piece.source->url;
    piece.source = piece.source->next;
    std::string host = job.address.host;
    std::string path = job.address.path;
    std::string query;
    std::string fragment;
    int port = job.address.port;
    char scheme[kUrlSchemeSize];
    copy_bounded(scheme, job.address.scheme.c_str());
    if (url_split(url, host, path, port, scheme, nullptr, query, fragment, nullptr) != 1) return parts;
    parts.address.scheme = scheme;
    parts.address.host = host;
    parts.address.path = path;
    parts.address.port = port;
    parts.address.query = query.empty() ? std::nullopt : std::optional<std::string>(query);
    return parts;
}

std::int64_t piece_size(const SegmentPiece& p) { return p.last - p.first + 1; }

// A server that ignores ranges but sent exactly the piece's bytes answered
// the piece all the same; that holds only for a piece that starts the file.
void accept_exact_whole_answer(FetchResult& r, const BodyBuffer* body, const SegmentPiece& piece, const char* method)
{
    const bool head = method && std::strcmp(method, "HEAD") == 0;
    if (r.status != 200 || r.code != 0 || head || !body || r.chunked || r.received == 0 ||
        r.total_length != 0 || piece.first != 0)
        return;
    const std::int64_t length = buffer_total(body);
    if (length < r.received && length == piece_size(piece)) {
        r.status = 206;
        r.total_length = r.received;
        r.code = 1;
    }
}

// Statuses by which a server says it cannot serve this request now.
bool load_refusal(int status)
{
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// A range that ends where the file ends, by the total the server named,
// holds all there is of the piece however far the piece was laid out: the
// first piece of a file smaller than that piece.
bool reaches_total(const FetchResult& r, const BodyBuffer* body, const SegmentPiece& piece)
{
    return r.status == 206 && r.total_length > 0 && piece.first + buffer_total(body) >= r.total_length;
}

bool worth_retry(const FetchResult& r, const BodyBuffer* body, const SegmentPiece& piece,
                 const SegmentWorkerRules& rules)
{
    // Bytes the disk refuses are refused again.
    if (r.write_failed) return false;
    if (r.code < 0) return rules.retry_final_codes || fetch_code_kind(r.code) == FetchCodeKind::Retry;
    if (!rules.http_answers) return false;
    if (piece.source && r.status >= 300) return true;
    if (load_refusal(r.status)) return true;
    // A shorter range than asked is continued by the next request.
    if (r.status == 206) return r.chunked || (buffer_total(body) < piece_size(piece) && !reaches_total(r, body, piece));
    if (r.code != 0) return false;
    if (!body) return r.status <= 400;
    return r.chunked || buffer_total(body) < piece_size(piece);
}

// A whole answer to the first piece of a split that continues earlier bytes
// (a part on disk or carried along) says the file is no longer their
// version. When the file is larger than that piece, its body is not read
// over this one connection: the copy starts again from the first byte, as
// a split of the file as it is now.
bool whole_answer_to_continuation(int status, const FetchResult& r, const SegmentPiece& piece)
{
    return piece.index == 0 && piece.first > 0 && status == 200 && r.length_known != 0 && r.chunked == 0 &&
           r.received > piece_size(piece);
}

// What the head of a piece's answer shows of its version, before its body
// is read (see other_version): its status and the validators it carries.
bool answer_of_other_version(int status, const FetchResult& r, const SegmentJob& job, const SegmentPiece& piece)
{
    if (piece.index != 0 && status == 200) return true;
    if (whole_answer_to_continuation(status, r, piece)) return true;
    return status == 206 && !fetch_same_version(r, job.version);
}

// Whether a piece's answer comes from another version of the file than the
// one the job holds bytes of (piece 0's, or that of the bytes piece 0
// continues): a whole answer (an If-Range the server no longer matches), a
// range beyond a shrunk end, another total or validator. Piece 0 asks what
// the file is now: a whole answer to it holds all of the file, and a range
// beyond the end says the bytes before are all there is.
bool other_version(const FetchResult& r, const SegmentJob& job, const SegmentPiece& piece)
{
    return (piece.index != 0 && r.code == FETCH_RANGE_NOT_SATISFIABLE) ||
           answer_of_other_version(r.status, r, job, piece);
}

// Whether a try brought bytes of another version than the job's, by what a
// server without validators states with each transfer (see
// FetchResult::stated_version): such bytes are never joined to the others.
bool other_stated_version(const FetchResult& r, const SegmentJob& job, const BodyBuffer* body, std::int64_t held)
{
    return !r.stated_version.empty() && buffer_total(body) > held && !fetch_same_version(r, job.version);
}

// Whether a try added bytes of the piece to its body: under the HTTP
// reading only a range answer's, or a whole answer's to a piece that starts
// the file, as the others are dropped before the next try.
bool try_brought_bytes(const FetchResult& r, const BodyBuffer* body, const SegmentPiece& piece, std::int64_t held,
                       const SegmentWorkerRules& rules)
{
    if (buffer_total(body) <= held) return false;
    return !rules.http_answers || r.status == 206 || (r.status == 200 && piece.first == 0);
}

// What the body holds before the next try is a true prefix of the piece:
// the bytes of an answer that was no range of it go.
void keep_true_prefix(BodyBuffer*& body, const FetchResult& r, const SegmentPiece& piece, std::int64_t held)
{
    if (r.status == 206) return;
    // A whole answer starts the file, not a piece further on.
    if (r.status == 200 && piece.first == 0) return;
    // Only an answer to the piece's first request can have left its own
    // bytes: the HTTP get keeps no other answer's bytes after a range.
    if (r.status == 200 || held == 0) buffer_free(&body);
}

// A piece whose last byte is 0 goes out as an open range ("bytes=0-"), so
// its answer may run on into the next pieces: only the piece's bytes stay.
void trim_to_piece(BodyBuffer*& body, const FetchResult& r, const SegmentPiece& piece)
{
    if (r.status == 206) buffer_keep_first(&body, static_cast<std::size_t>(piece_size(piece)));
}

// A length between half of `ms` and all of it, different from thread to
// thread and from call to call: threads refused at one moment do not all
// come back at the next.
std::int64_t spread(std::int64_t ms)
{
    if (ms < 2) return ms;
    std::uint64_t x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                      (std::uint64_t{platform_current_thread_id()} << 40);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    const std::int64_t half = ms / 2;
    return half + static_cast<std::int64_t>(x % static_cast<std::uint64_t>(ms - half + 1));
}

// The pause before the next try of a piece: growing with the tries and
// spread; after an answer that names a pause, that one within the rules'
// bound for it; drawn from the job's budget. False when the budget is used
// up, the thread is asked to stop meanwhile, or the job is settled (see
// segment_job_settled).
bool pause_before_retry(SegmentJob& job, const SegmentWorkerRules& rules, int retries, const FetchResult& r)
{
    if (rules.pause_cap_ms <= 0) return true;
    const std::int64_t base = std::max<std::int64_t>(1, rules.pause_cap_ms / 16);
    std::int64_t ms = spread(std::min(rules.pause_cap_ms, base << std::min(retries, 8)));
    if (r.retry_after_ms > 0) ms = std::min(std::max(ms, r.retry_after_ms), rules.named_pause_cap_ms);
    ms = segment_job_take_pause(&job, ms, rules.pause_budget_ms);
    if (ms <= 0) return false;
    const std::uint32_t self = platform_current_thread_id();
    const int group = thread_group_of(self);
    constexpr std::int64_t kSlice = 50;
    for (std::int64_t slept = 0; slept < ms; slept += kSlice) {
        if (thread_stop_requested(self, group) || segment_job_settled(&job)) return false;
        platform_sleep_ms(std::min(kSlice, ms - slept));
    }
    return !thread_stop_requested(self, group);
}

// Whether the next try of the owner's piece goes out in the older version:
// its sixth and later retries after a short or cut answer.
bool use_older_version(const FetchResult& r, bool owner_role, int retries, const SegmentWorkerRules& rules)
{
    return rules.older_version && owner_role && retries >= SEGMENT_WORKER_OLDER_VERSION_FROM &&
           (r.code == 0 || r.code == FETCH_RANGE_INCOMPLETE);
}

// How the tries of one piece ended.
enum class PieceEnd { Posted, SteppedBack, Changed, RangesIgnored, Whole, Abandoned };

// What became of an answer at its head.
enum class HeadVerdict { Read, TookWhole, FoundChange, Settled };

// Whether the answer whose head is in can still serve the job. A whole
// answer to a piece further on is the file as the server has it now: where
// the job keeps whole answers, the first one is taken as the download;
// otherwise it shows the file changed, as a range of another version does,
// and nothing more is read for the job. Once the file is known to have
// changed, or another thread took a whole answer, no answer is wanted; once
// the pieces can no longer be joined, only a whole answer the job keeps.
bool piece_answer_wanted(SegmentJob& job, const SegmentPiece& piece, int status, const FetchResult& head,
                         HeadVerdict& verdict)
{
    verdict = HeadVerdict::Settled;
    const bool whole = piece.index != 0 && status == 200;
    if (whole && job.keep_whole_answer) {
        if (!segment_job_take_whole(&job)) return false;
        verdict = HeadVerdict::TookWhole;
        return true;
    }
    if (segment_job_settled(&job)) return false;
    if (answer_of_other_version(status, head, job, piece)) {
        segment_job_mark_changed(&job);
        verdict = HeadVerdict::FoundChange;
        return false;
    }
    verdict = HeadVerdict::Read;
    return true;
}

// How the tries of a piece end once an answer came: by what its head
// showed, or because another thread settled the job meanwhile (and shut
// this transfer down); nothing while the piece goes on.
std::optional<PieceEnd> settled_end(SegmentJob* job, HeadVerdict verdict)
{
    switch (verdict) {
    case HeadVerdict::TookWhole:
        return PieceEnd::Whole;
    case HeadVerdict::FoundChange:
        return PieceEnd::Changed;
    case HeadVerdict::Settled:
        return PieceEnd::Abandoned;
    case HeadVerdict::Read:
        break;
    }
    if (segment_job_settled(job)) return PieceEnd::Abandoned;
    return std::nullopt;
}

// A thread counts among those whose transfers a change of the file or a
// whole answer abandons while it is inside the job's loop.
class FetchingScope {
public:
    explicit FetchingScope(SegmentJob* job) : job_(job) { segment_job_enter(job_); }
    ~FetchingScope() { segment_job_exit(job_); }
    FetchingScope(const FetchingScope&) = delete;
    FetchingScope& operator=(const FetchingScope&) = delete;

private:
    SegmentJob* job_;
};

GetRequest piece_request(const SegmentJob& job, const SegmentPiece& piece)
{
    GetRequest get;
    get.method = job.method;
    get.url_filter = job.url_filter;
    get.job_mode = job.job_mode;
    get.seen_check = job.seen_check;
    get.expected = 206;
    get.range_start = piece.first;
    get.range_end = piece.last;
    get.if_modified_since = job.if_modified_since ? job.if_modified_since->c_str() : nullptr;
    get.upgrade_head = job.upgrade_head;
    get.charset_in = job.charset_in.c_str();
    get.charset_out = job.charset_out;
    get.no_compression = job.no_compression;
    get.spool_body = job.spool_body;
    // Only piece 0 may leave the file to a part its redirect's target
    // holds: no other piece is laid out before its answer.
    if (piece.index == 0) get.target_has_part = job.target_has_part;
    if (piece.index == 0 && piece.first == job.held_end) {
        get.held_tail = job.held_tail;
        get.held_start = job.held_start;
    }
    // Every piece after the first bytes known must come from their version.
    if (!job.version.validator.empty()) get.if_range = job.version.validator.c_str();
    // Each try is one request: whether and when to ask again is this loop's
    // choice (a refused thread hands its piece over rather than wait).
    get.requests_left = 1;
    // A thread goes on over its connection: one it closed may still count
    // against a server's limit when it opens the next.
    get.follows_last = true;
    return get;
}

// A finished piece of a body stored as it came waits for the merge on disk,
// so that however many pieces a file has, only those being fetched hold
// bytes in memory. A piece whose bytes the spool cannot take fails, as a
// failed write of the file would; where no spool can be made at all, it is
// held.
void park_piece(BodyBuffer* body, FetchResult& r, const SegmentJob& job, const SegmentPiece& piece)
{
    if (!body || r.status != 206) return;
    const bool as_fetched = job.spool_body && r.content_encoding.empty() && job.spool_body(r.content_type) &&
                            !(piece.index == 0 && !body->spool && begins_as_html_page(buffer_held(body)));
    if (!body->spool && !as_fetched) return;
    if (!buffer_park(body) && body->write_failed) r.write_failed = true;
}

}  // namespace

int segment_worker_loop(SegmentJob* job, const SegmentWorkerRules& rules)
{
    FetchingScope fetching(job);
    bool active = false;
    std::unique_ptr<SegmentPiece> piece = segment_worker_take(job, active);
    if (!piece) return -1;
    const bool owner_role = piece->index == 0;
    int retries = 0;
    int range = piece->range;
    bool gave_up = false;  // a piece ran out of pauses: no further piece is taken
    while (piece) {
        // Each range of the far end allows the tries a thread of its own
        // would have.
        if (piece->range != range) {
            range = piece->range;
            retries = 0;
        }
        BodyBuffer* body = nullptr;
        UrlParts parts = piece_parts(*job, *piece);
        FetchResult r;
        bool older = false;
        PieceEnd end = PieceEnd::Posted;
        int made = 0;  // requests of every try of the piece
        int barren = 0;  // those of tries that brought no byte of it
        bool wanted_more = false;
        HeadVerdict verdict = HeadVerdict::Read;
        bool tried = false;
        if (rules.before_continuation && piece->index == 0 && piece->first > 0)
            rules.before_continuation(*job, *piece);
        for (;;) {
            // Nothing more is asked for a job that another answer settled.
            if (segment_job_settled(job)) {
                end = PieceEnd::Abandoned;
                break;
            }
            // A stop ends the tries: the piece keeps what its last answer
            // brought, which the join takes as far as it goes.
            if (tried && platform_stop_requested()) break;
            GetRequest get = piece_request(*job, *piece);
            // A piece's first answer starts a result of its own: nothing of
            // the answer to the thread's last piece (its Content-Encoding,
            // say) may be taken for this one's. Its later tries continue it.
            get.clear = made == 0 ? 1 : 0;
            if (rules.http_answers)
                get.answer_wanted = [&](int status, const FetchResult& head) {
                    return piece_answer_wanted(*job, *piece, status, head, verdict);
                };
            const std::int64_t held = buffer_total(body);
            if (older) rules.older_version(true);
            r = rules.get(&body, parts, get);
            tried = true;
            if (older) rules.older_version(false);
            made += r.requests_made;
            if (!try_brought_bytes(r, body, *piece, held, rules)) barren += r.requests_made;
            if (const std::optional<PieceEnd> settled = settled_end(job, verdict)) {
                end = *settled;
                break;
            }
            if (r.ranges_refused || (rules.piece_bytes_check && !rules.piece_bytes_check(*job, *piece, body, held))) {
                end = PieceEnd::RangesIgnored;
                break;
            }
            if (!rules.http_answers) {
                if (r.changed_version || other_stated_version(r, *job, body, held)) {
                    end = PieceEnd::Changed;
                    break;
                }
                // The first bytes of the file name the version every later
                // try must state, the owner's own retries of them too.
                if (owner_role && piece->index == 0 && buffer_total(body) > held && job->version.stated.empty())
                    job->version.stated = r.stated_version;
                // A server that takes fewer connections than the split has
                // goes on with those it took; the one connection left at
                // work waits for it to take one again.
                if (r.session_refused && segment_worker_step_back(job, piece, active)) {
                    end = PieceEnd::SteppedBack;
                    break;
                }
                if (!worth_retry(r, body, *piece, rules) || retries >= SEGMENT_WORKER_MAX_RETRIES) break;
                ++retries;
                if (r.session_refused && !pause_before_retry(*job, rules, retries, r)) {
                    gave_up = true;
                    break;
                }
                if (piece->source) parts = piece_parts(*job, *piece);
                continue;
            }
            accept_exact_whole_answer(r, body, *piece, job->method);
            trim_to_piece(body, r, *piece);
            if (other_version(r, *job, *piece)) {
                end = PieceEnd::Changed;
                break;
            }
            const bool retry = worth_retry(r, body, *piece, rules);
            if (retry) keep_true_prefix(body, r, *piece, held);
            wanted_more = retry;
            if (!retry || retries >= SEGMENT_WORKER_MAX_RETRIES) break;
            if (load_refusal(r.status) && segment_worker_step_back(job, piece, active)) {
                end = PieceEnd::SteppedBack;
                break;
            }
            ++retries;
            if (!pause_before_retry(*job, rules, retries, r)) {
                gave_up = true;
                break;
            }
            older = use_older_version(r, owner_role, retries, rules);
            // What the body holds is continued by the next request.
            if (piece->source) parts = piece_parts(*job, *piece);
        }
        if (end == PieceEnd::SteppedBack) {
            buffer_free(&body);
            return 0;
        }
        r.requests_made = made;
        r.requests_without_bytes = barren;
        if (end == PieceEnd::Whole) {
            // The answer, whole or cut short, stands for the file as one
            // request would have fetched it.
            segment_job_keep_whole(job, &body, std::move(r), parts.address);
            break;
        }
        // A piece still wanting bytes when its tries end failed, whatever
        // its last answer said.
        if (rules.http_answers && wanted_more && r.code >= 0)
            r.code = r.status == 206 && buffer_total(body) > 0 ? FETCH_RANGE_INCOMPLETE : FETCH_FAILED;
        if (end == PieceEnd::Changed || end == PieceEnd::Abandoned) {
            buffer_free(&body);
            if (end == PieceEnd::Changed) segment_job_mark_changed(job);
            if (r.code > 0 || r.code == FETCH_RANGE_NOT_SATISFIABLE) r.code = FETCH_FAILED;
        } else if (end == PieceEnd::RangesIgnored) {
            buffer_free(&body);
            segment_job_mark_ranges_ignored(job);
            r.code = FETCH_FAILED;
        }
        // Piece 0's answer names the version every later piece must match.
        if (owner_role && piece->index == 0 && r.status == 206 && r.code >= 0)
            job->version = FileVersion{r.validator, r.total_length, r.stated_version};
        if (owner_role) job->address = parts.address;
        park_piece(body, r, *job, *piece);
        // A piece that cannot be written fails the file: no other piece is
        // fetched for it.
        const bool unwritten = r.write_failed;
        if (unwritten) {
            if (r.code >= 0) r.code = FETCH_FAILED;
            segment_job_give_up(job);
        }
        const int index = piece->index;
        segment_result_post(&body, std::move(r), index, job->owner_thread, parts.address, 0);
        if (platform_current_thread_id() == job->owner_thread && job->between_pieces) job->between_pieces();
        if (retries >= SEGMENT_WORKER_MAX_RETRIES || gave_up || end != PieceEnd::Posted || unwritten ||
            platform_stop_requested())
            break;
        piece = segment_worker_take(job, active);
    }
    // Leaving early (retries or pauses used up, the file changed, its ranges
    // ignored): the thread no longer counts, so no other one hands a piece
    // over to it.
    segment_worker_leave(job, active);
    return 0;
}
