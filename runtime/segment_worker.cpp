#include "runtime/segment_worker.h"

#include <cstring>
#include <optional>
#include <string>

#include "runtime/body_buffer.h"
#include "runtime/segments.h"
#include "runtime/strings.h"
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
// the piece all the same.
void accept_exact_whole_answer(FetchResult& r, const BodyBuffer* body, const SegmentPiece& piece, const char* method)
{
    const bool head = method && std::strcmp(method, "HEAD") == 0;
    if (r.status != 200 || r.code != 0 || head || !body || r.chunked || r.received == 0 ||
        r.total_length != 0)
        return;
    const auto length = buffer_total(body);
    if (length < r.received && length == piece_size(piece)) {
        r.status = 206;
        r.total_length = r.received;
        r.code = 1;
    }
}

bool worth_retry(const FetchResult& r, const BodyBuffer* body, const SegmentPiece& piece,
                 const SegmentWorkerRules& rules)
{
    if (r.code < 0) return rules.retry_final_codes || fetch_code_kind(r.code) == FetchCodeKind::Retry;
    if (!rules.http_answers) return false;
    if (piece.source && r.status >= 300) return true;
    if (r.code != 0) return false;
    if (!body) return r.status <= 400;
    return r.chunked || buffer_total(body) < piece_size(piece);
}

// Whether the next try of the owner's piece goes out in the older version:
// its sixth and later retries after a short or cut answer.
bool use_older_version(const FetchResult& r, bool owner_role, int retries, const SegmentWorkerRules& rules)
{
    return rules.older_version && owner_role && retries >= SEGMENT_WORKER_OLDER_VERSION_FROM &&
           (r.code == 0 || r.code == FETCH_RANGE_INCOMPLETE);
}

}  // namespace

int segment_worker_loop(SegmentJob* job, const SegmentWorkerRules& rules)
{
    std::unique_ptr<SegmentPiece> piece = segment_piece_take(job);
    if (!piece) return -1;
    const bool owner_role = piece->index == 0;
    int retries = 0;
    while (piece) {
        BodyBuffer* body = nullptr;
        UrlParts parts = piece_parts(*job, *piece);
        FetchResult r;
        bool older = false;
        for (;;) {
            GetRequest get;
            get.method = job->method;
            get.url_filter = job->url_filter;
            get.job_mode = job->job_mode;
            get.seen_check = job->seen_check;
            get.expected = 206;
            get.range_start = piece->first;
            get.range_end = piece->last;
            get.if_modified_since = job->if_modified_since ? job->if_modified_since->c_str() : nullptr;
            get.upgrade_head = job->upgrade_head;
            get.clear = 0;
            get.charset_in = job->charset_in.c_str();
            get.charset_out = job->charset_out;
            get.no_compression = job->no_compression;
            get.spool_body = job->spool_body;
            if (older) rules.older_version(true);
            r = rules.get(&body, parts, get);
            if (older) rules.older_version(false);
            if (rules.http_answers) accept_exact_whole_answer(r, body, *piece, job->method);
            if (!worth_retry(r, body, *piece, rules) || retries >= SEGMENT_WORKER_MAX_RETRIES) break;
            ++retries;
            older = use_older_version(r, owner_role, retries, rules);
            // What the body holds is continued by the next request.
            if (piece->source) parts = piece_parts(*job, *piece);
        }
        if (owner_role) job->address = parts.address;
        segment_result_post(&body, std::move(r), piece->index, job->owner_thread, parts.address, 0);
        if (retries >= SEGMENT_WORKER_MAX_RETRIES) break;
        piece = segment_piece_take(job);
    }
    return 0;
}
