// The segment threads of a split FTP download: each takes byte ranges off
// the job one by one, fetches them with REST and posts what it got for the
// merge.
#include <memory>
#include <string>

#include "plugins/ftp_plugin.h"
#include "runtime/body_buffer.h"
#include "runtime/url.h"

namespace {

// The address of a piece: its mirror when it has one, with what the mirror
// does not say taken from the job.
UrlParts piece_parts(const SegmentJob& job, const SourceUrl* source)
{
    UrlParts parts;
    parts.address = job.address;
    parts.referer = job.referer;
    if (!source) return parts;
    std::string url = source->url;
    std::string host = job.address.host;
    std::string path = job.address.path;
    int port = job.address.port;
    char scheme[kUrlSchemeSize] = {};
    job.address.scheme.copy(scheme, kUrlSchemeSize - 1);
    std::string query;
    std::string fragment;
    if (url_split(url, host, path, port, scheme, nullptr, query, fragment, nullptr) != 1) return parts;
    parts.address.scheme = scheme;
    parts.address.host = host;
    parts.address.path = path;
    parts.address.port = port;
    if (!query.empty()) parts.address.query = query;
    return parts;
}

GetRequest piece_request(const SegmentJob& job, const SegmentPiece& piece)
{
    GetRequest r;
    r.method = job.method;
    r.url_filter = job.url_filter;
    r.seen_check = job.seen_check;
    r.job_mode = job.job_mode;
    r.expected = 206;
    r.range_start = piece.first;
    r.range_end = piece.last;
    r.charset_in = job.charset_in.c_str();
    return r;
}

// Most attempts one piece gets after its first.
constexpr int kPieceRetries = 10;

// Fetches one piece (trying its mirrors in turn) and posts what came of it.
// false when the piece gave up.
bool fetch_piece(SegmentJob& job, const SegmentPiece& piece)
{
    const SourceUrl* source = piece.source;
    UrlParts parts = piece_parts(job, source);
    const GetRequest request = piece_request(job, piece);
    BodyBuffer* body = nullptr;
    FetchResult result = ftp_get(&body, parts, request);
    for (int retries = 0; result.code < 0 && fetch_code_kind(result.code) == FetchCodeKind::Retry; ++retries) {
        if (retries == kPieceRetries) break;
        if (source && source->next) {
            source = source->next;
            parts = piece_parts(job, source);
        }
        buffer_free(&body);
        result = ftp_get(&body, parts, request);
    }
    const bool gave_up = result.code < 0;
    segment_result_post(&body, std::move(result), piece.index, job.owner_thread, parts.address, 0);
    return !gave_up;
}

}  // namespace

int ftp_segment_worker(SegmentJob* job)
{
    std::unique_ptr<SegmentPiece> piece = segment_piece_take(job);
    if (!piece) return -1;
    while (piece) {
        if (!fetch_piece(*job, *piece)) return -1;
        piece = segment_piece_take(job);
    }
    return 0;
}

