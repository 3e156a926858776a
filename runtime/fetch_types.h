// What a fetch is asked and what it answers: the result record every get,
// merge and the dispatcher produce, the request records, and the protocol
// plug-in record with its operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "runtime/address.h"  // UrlIdentity, UrlParts

struct BodyBuffer;   // runtime/body_buffer.h
struct SegmentJob;   // segmented downloads
struct Event;        // platform event (the run's wake-up event)

// Most requests one address is asked in a run: the attempts of its jobs, the
// transport's own retries and a link's HEAD probe all draw on this one
// budget, so a server that keeps failing costs a bounded number of requests
// (and a silent one a bounded number of time-outs).
constexpr int FETCH_REQUESTS_PER_ADDRESS = 10;

// `requests_left` of a fetch that no budget bounds (the transport's own
// max_attempts still does).
constexpr int FETCH_REQUESTS_UNBOUNDED = std::numeric_limits<int>::max();

// One mirror address of a GetFile entry. The nodes of one entry form a ring:
// the last node's `next` leads back to the first, so a walker that steps once
// per retry cycles through the mirrors. Nodes live as long as the main
// configuration and never move.
struct SourceUrl {
    std::string url;
    SourceUrl* next = nullptr;
};

// Size of the fixed charset-name areas (a name holds at most 999 bytes and a
// NUL). `charset_out` of a get operation points at an area of this size.
constexpr std::size_t CHARSET_NAME_SIZE = 1000;

// Result codes (`FetchResult::code`). Any value above 0 is success.
enum FetchCode : int {
    FETCH_OK = 1,
    FETCH_NOTHING = 0,                   // nothing usable: the caller retries
    FETCH_FAILED = -1,                   // no connection, attempts used up, failed split
    FETCH_BAD_ANSWER = -2,               // bad answer, or a stream cut short
    FETCH_SIZE_LIMIT = -3,               // outside MinDocSize..MaxDocSize: neither kept nor retried
    FETCH_NO_PLUGIN = -100,              // no plug-in for the scheme
    FETCH_REDIRECT_SEEN = -201,          // a redirect target is already known (final)
    FETCH_REDIRECT_REFUSED = -202,       // a redirect target was refused by the URL filter (final)
    FETCH_RANGE_INCOMPLETE = -206,       // a byte range arrived incomplete (retried by segment workers)
    FETCH_NOT_MODIFIED = -304,           // final
    FETCH_RANGE_NOT_SATISFIABLE = -416,  // final
};

// What a fetch's code says about asking the same address again. This is the
// one reading of the codes: the transport, the worker and link admission all
// decide retries and reuse through it.
enum class FetchCodeKind {
    Success,    // above 0: the answer is there
    Final,      // settled without a body to keep: not modified, a redirect target
                // already known or refused, no plug-in, a range the resource
                // cannot satisfy; asking again would give the same answer
    SizeLimit,  // outside MinDocSize..MaxDocSize: neither kept nor retried
    Retry,      // nothing usable yet (0, failures, bad or cut answers,
                // incomplete ranges): another attempt may succeed
};

// Takes 64 bits: the transport reads byte counts as codes before it clamps them.
constexpr FetchCodeKind fetch_code_kind(std::int64_t code)
{
    if (code > 0) return FetchCodeKind::Success;
    switch (code) {
    case FETCH_REDIRECT_SEEN:
    case FETCH_REDIRECT_REFUSED:
    case FETCH_RANGE_NOT_SATISFIABLE:
    case FETCH_NOT_MODIFIED:
    case FETCH_NO_PLUGIN:
        return FetchCodeKind::Final;
    case FETCH_SIZE_LIMIT:
        return FetchCodeKind::SizeLimit;
    default:
        return FetchCodeKind::Retry;
    }
}

// A code that ends a fetch for good without success: no retry, and a HEAD
// probe is not turned into a download.
constexpr bool fetch_code_is_final(std::int64_t code) { return fetch_code_kind(code) == FetchCodeKind::Final; }

// A code after which the address is not fetched again by an unforced job
// (success, a final answer, or a size outside the limits).
constexpr bool fetch_code_is_settled(std::int64_t code) { return fetch_code_kind(code) != FetchCodeKind::Retry; }

// `FetchResult::no_decode` when the pieces of a split download disagreed in
// their Content-Encoding: the body stays encoded and a retry is fetched whole.
constexpr int NO_DECODE_MIXED_ENCODINGS = 100;

// One hop of a redirect chain, recorded by the HTTP response handling in
// chain order and consumed by the redirect pages.
struct RedirectHop {
    std::string url;                     // "scheme://host[:port]path[?query]"
    std::optional<std::string> post;     // POST data of the hop's request
    std::optional<std::string> charset;  // charset handed in with the request
};

// Cuts an existing partial local file at the last occurrence of `block`
// (used before a 206 body is appended).
using TrimPartialFn = void (*)(const char* file_name, const char* directory,
                               const void* block, std::int64_t block_length);

// What every get, merge and the dispatcher produce. A default-constructed
// record is the "zero-filled" result.
struct FetchResult {
    int status = 0;                        // HTTP-like status (200, 206, 304, 404 ...)
    std::string content_type;
    std::vector<UrlIdentity> redirect_crcs;  // identities of the redirect chain; empty: no redirect
    int code = 0;                          // FetchCode
    std::int64_t received = 0;             // bytes received, a resumed part included
    std::int64_t total_length = 0;         // announced total length, 0 when none
    int chunked = 0;
    int length_known = 0;
    std::optional<std::string> response_file_name;  // a bare, safe file name (see local_name_reply_file)
    int stream_kind = 0;
    int first_block_length = 0;
    std::string response_charset;
    std::string content_encoding;
    TrimPartialFn trim_partial_op = nullptr;
    std::vector<RedirectHop> redirect_hops;
    int hop_reported = 0;
    int no_decode = 0;
    // The body is a page the plug-in made itself (an FTP listing), its links
    // already rewritten: it is stored as it is and never scanned again, or
    // its local links would be taken for addresses of the server.
    bool made_page = false;
    // Requests the fetch made of the address it was asked for: one per
    // attempt, retries and a probe's upgrade to a download included (a
    // connection that could not be opened counts as one).
    int requests_made = 0;
    // Of those, the requests that brought no byte of the file (refused,
    // failed, or cut before the bytes they asked for): so far only the tries
    // of a split's pieces are told apart, the rest count as bringing bytes.
    int requests_without_bytes = 0;
    // The bytes a 206 answer's Content-Range names (-1: none), so a piece is
    // joined only where it was asked for.
    std::int64_t range_first = -1;
    std::int64_t range_last = -1;
    // The answer's ETag, else its Last-Modified: what tells one version of
    // the file from another. Empty when the server sent neither.
    std::string validator;
    // The answer's Last-Modified as it came ("" when none): the version a
    // stored copy keeps as its time, and a later resume asks for.
    std::string last_modified;
    // What the answer's Retry-After asked for in milliseconds, 0 when none.
    std::int64_t retry_after_ms = 0;
    // The bytes could not all be written where the body waits (a full disk,
    // a file-size limit): the body holds a true prefix at most, and asking
    // again would meet the same refusal.
    bool write_failed = false;
    // The bytes before this attempt (a part carried along, or the local
    // copy it resumed) belong to another version of the file than the
    // answers: none of them can be continued, the next attempt starts at the
    // first byte.
    bool changed_version = false;
    // The body is what a split download joined: the bytes before the split
    // and its pieces in order, up to the first piece that did not come
    // (whose status the record then carries). It holds the file's bytes
    // from the first byte asked for on, whatever `status` says.
    bool joined_pieces = false;
    // The bytes are the whole file by their count, but the server could not
    // be asked whether they all come from one version (a stop came first):
    // they are no whole copy, only a part that a later run confirms.
    bool version_unconfirmed = false;
    // The server would not start the transfer past the file's first byte
    // (it refused an FTP restart offset): a piece of the file cannot be had
    // from it, only the whole file.
    bool ranges_refused = false;
    // What a server without validators states of the file's version (FTP:
    // its MDTM time and SIZE), compared with what it stated for the other
    // pieces. Empty when it stated neither.
    std::string stated_version;
    // The server would not take this connection (it refused the login, as
    // servers do beyond their number of connections from one address): a
    // connection it does take may fetch the same bytes.
    bool session_refused = false;
    // The fetch ended at a redirect whose target holds a local part of the
    // file (see GetRequest::target_has_part): the code is
    // FETCH_REDIRECT_SEEN, the final address names the target, and the rest
    // of the file is left to a job of the target's own.
    bool part_at_target = false;
};

// Whether the body continues from the first byte asked for (a range answer,
// or a split's joined pieces) rather than holding the resource from its
// first byte (a whole answer) or something else (an error page).
inline bool fetch_body_continues(const FetchResult& r) { return r.status == 206 || r.joined_pieces; }

// The version of a file that the bytes a fetch continues came from: the
// validator (ETag, else Last-Modified) and the total then named. A request
// for the rest carries the validator as If-Range, and an answer of another
// validator or total cannot be joined to those bytes.
struct FileVersion {
    std::string validator;   // "" when none is known
    std::int64_t total = 0;  // 0 when none is known
    std::string stated;      // FetchResult::stated_version; "" when none is known
};

// Whether an answer may come from `version`: neither its validator (as
// ETag or Last-Modified) nor its total says otherwise. What is not known on
// either side is no difference.
inline bool fetch_same_version(const FetchResult& r, const FileVersion& version)
{
    if (version.total != 0 && r.total_length != 0 && r.total_length != version.total) return false;
    if (!version.stated.empty() && !r.stated_version.empty() && r.stated_version != version.stated) return false;
    return version.validator.empty() || r.validator.empty() || r.validator == version.validator ||
           r.last_modified == version.validator;
}

// Method text of a request: one of the shared constants "GET", "POST",
// "HEAD" (compared by identity).
using MethodText = const char*;

// The URL filter as a callback (the configuration provides it): 1 follow
// `target`, found on the page `referrer` by a job of mode `job_mode`
// (1 GetPage, 0 GetWeb, 2 GetFile); 0 skip. It may replace *method by
// another shared method constant.
using UrlFilterFn = int (*)(const char** method, const Address& referrer, const Address& target, int job_mode);

// The seen check of redirects and probes as a callback: the CRC-32 identity
// when the address counts as new, 0 when it is known. `content_type_out`
// (may be null) receives the stored content type in a redirect check
// (mode 2); mode 0 is a plain check.
using SeenCheckFn = std::uint32_t (*)(const Address& address, const char* method,
                                      std::optional<std::string>* content_type_out, int mode);

// Whether a body of this content type may be spilled to a spool file as it
// arrives (see GetRequest::spool_body).
using SpoolBodyFn = bool (*)(const std::string& content_type);

// Most of the file's first bytes a request carries (GetRequest::file_start).
constexpr std::int64_t FETCH_FILE_START_BYTES = 64 * 1024;

// Everything a get operation needs besides the body and the address.
struct GetRequest {
    const char* method = nullptr;        // shared method constant
    UrlFilterFn url_filter = nullptr;    // may be null
    int job_mode = 1;                    // the asking job's mode, for the URL filter (1 GetPage)
    int link_depth = 0;                  // the asking job's link depth: addresses its answer lists get one more
    SeenCheckFn seen_check = nullptr;    // may be null
    int attempt = 0;
    int expected = 200;                  // 200, or 206 for a byte-range request
    std::int64_t range_start = 0;
    std::int64_t range_end = 0;          // 0: open-ended
    const char* if_modified_since = nullptr;
    int upgrade_head = 0;                // non-zero: a HEAD probe finding an HTML page becomes a download
    int clear = 1;                       // 1: start from a zeroed result
    const char* charset_in = nullptr;    // the job's server charset
    char* charset_out = nullptr;         // CHARSET_NAME_SIZE bytes receiving the answer's charset (may be null)
    int no_compression = 0;              // 1: ask for an uncompressed answer
    // Requests the fetch may still make of its address, retries included;
    // the result's `requests_made` says how many it made.
    int requests_left = FETCH_REQUESTS_UNBOUNDED;
    // The validator of the version a byte range must come from (If-Range);
    // null or empty asks without it.
    const char* if_range = nullptr;
    // Whether a body of this content type may be spilled to a spool file as
    // it arrives (it is stored as it came, never read as a whole); null:
    // every body is held whole.
    SpoolBodyFn spool_body = nullptr;
    // The request follows the thread's last one to the same server (a piece
    // of a split download after another): a connection kept alive to that
    // server serves it, whatever the referer.
    bool follows_last = false;
    // A GET asked only for the head of its answer, in place of a HEAD the
    // server refused: the answer stands as a HEAD's would (its status, type
    // and final address after redirects), its body is never read and the
    // connection goes with it.
    bool head_only = false;
    // Asked once the head of the final answer is in, before any byte of its
    // body is read, with the answer's status and its facts so far (total,
    // validator): false when the answer is no longer wanted (a piece of a
    // split download that another answer settled). Its body is then left
    // unread, the connection closed and the fetch fails without a retry.
    // Empty: every answer is read.
    std::function<bool(int status, const FetchResult& head)> answer_wanted;
    // Asked of a redirect's target that the URL filter and the seen check
    // let through: true when a local part of the file waits there, which
    // a job asking the target itself continues from its end. The redirect
    // is then not followed (see FetchResult::part_at_target). Empty: every
    // redirect is followed.
    std::function<bool(const Address& target)> target_has_part;
    // The bytes just before range_start as the local copy continued holds
    // them (its last ones); empty when the fetch continues no local copy. A
    // plug-in whose versions cannot tell a shorter file replaced within the
    // same second asks them again and compares.
    std::string_view held_tail;
    // With held_tail: the local copy's first bytes (some or all of them). A
    // server that takes REST and sends from byte 0 all the same answers
    // the question for the last bytes with these.
    std::string_view held_start;
    // The file's first bytes (at most FETCH_FILE_START_BYTES) as the bytes
    // held before the first one asked show them: the local copy continued,
    // or those carried along. Empty when none are held. A plug-in whose
    // server may send from the file's first byte in place of the asked
    // offset tells such bytes by them.
    std::string file_start;
};

// Plug-in operations.
// get: fetches the address in `parts` (scheme, host, path, port, referer,
// query, post_data) into *body; on return `parts` names the final address
// after redirects.
using PluginGetFn = FetchResult (*)(BodyBuffer** body, UrlParts& parts, const GetRequest& request);
using SegmentWorkerFn = int (*)(SegmentJob* job);
using MergeFn = FetchResult (*)(FetchResult* out, BodyBuffer** target, std::uint32_t owner_thread);
// decode_body: undoes the body's content encoding in place. Returns a fetch
// code: above 0 decoded, 0 left as it came (not encoded in a way the plug-in
// reads, or not valid data), FETCH_BAD_ANSWER when the encoded stream was cut
// short, FETCH_SIZE_LIMIT when the decoded body would pass MaxDocSize.
using DecodeBodyFn = int (*)(BodyBuffer** body, const char* content_encoding, int start);
using ThreadCleanupFn = int (*)();

constexpr int PLUGIN_MAX_SCHEMES = 10;

struct ProtocolPlugin {
    const char* name;
    const char* schemes[PLUGIN_MAX_SCHEMES];  // upper case; the list ends at the first null
    int ports[PLUGIN_MAX_SCHEMES];            // default port of the scheme at the same index
    PluginGetFn get;                          // never null
    SegmentWorkerFn segment_worker;
    TrimPartialFn trim_partial;
    MergeFn merge;
    DecodeBodyFn decode_body;
    ThreadCleanupFn thread_cleanup;
};

// Everything of one fetch besides the body and the address (in `parts`).
struct FetchRequest {
    const char* referer = nullptr;
    const char* method = nullptr;            // shared method constant
    UrlFilterFn url_filter = nullptr;
    int job_mode = 1;                        // the asking job's mode, for the URL filter (1 GetPage)
    int link_depth = 0;                      // the asking job's link depth
    SeenCheckFn seen_check = nullptr;
    SourceUrl* sources = nullptr;            // mirror ring of a GetFile entry
    std::int64_t first = 0;                  // resume offset: the first byte asked for
    std::int64_t last = 0;                   // last byte asked for, 0: to the end (or FilePart's)
    int affinity_tag = 0;                    // not used
    const char* if_modified_since = nullptr;
    int upgrade_head = 0;
    const FetchResult* previous = nullptr;   // previous attempt's result (initial result, no_decode)
    // The version of the bytes the fetch continues (a carried part, the
    // local copy from `first`): asked for with If-Range, and checked.
    FileVersion version;
    const char* charset_in = nullptr;
    char* charset_out = nullptr;             // CHARSET_NAME_SIZE bytes, may be null
    int requests_left = FETCH_REQUESTS_UNBOUNDED;  // handed to the plug-in's get
    // Handed to the request for the file's first bytes (see GetRequest).
    std::function<bool(const Address& target)> target_has_part;
    // The local copy's last bytes before `first`, when the fetch continues
    // that copy (see GetRequest::held_tail).
    std::string held_tail;
    // A GET asked for the head of its answer only (see GetRequest); never
    // split.
    bool head_only = false;
    // Handed to the request as GetRequest::file_start.
    std::string file_start;
};

