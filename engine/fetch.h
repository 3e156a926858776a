// The protocol plug-in table and the fetch dispatcher.
//
// Every fetch goes through fetch_url: it finds the plug-in of the address's
// scheme, calls its get operation and hands back one FetchResult together
// with the body in the caller's BodyBuffer handle. This header also holds the
// record every get and merge operation returns, the plug-in record and the
// thread hooks that give each crawl worker and segment thread its own flat
// copy of the configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/visited.h"  // UrlIdentity

struct BodyBuffer;   // runtime/body_buffer.h
struct Config;       // engine/config.h
struct SourceUrl;    // engine/config.h
struct SegmentJob;   // segmented downloads
struct UrlParts;     // engine/queue.h
struct Event;        // platform event (the run's wake-up event)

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
    std::optional<std::string> response_file_name;  // a bare, safe file name (see fetch_safe_file_name)
    int stream_kind = 0;
    int first_block_length = 0;
    std::string response_charset;
    std::string content_encoding;
    TrimPartialFn trim_partial_op = nullptr;
    std::vector<RedirectHop> redirect_hops;
    int hop_reported = 0;
    int no_decode = 0;
};

// Method text of a request: one of the shared constants "GET", "POST",
// "HEAD" (compared by identity).
using MethodText = const char*;

// The URL filter (engine/url_filter.h) as a callback: 1 follow, 0 skip; it
// may replace *method by another shared method constant.
using UrlFilterFn = int (*)(const char** method, const char* referrer_host, const char* host,
                            const char* path, const char* referrer_scheme, const char* scheme,
                            int referrer_port, int port, const char* post_data,
                            const char* query);

// The seen check of redirects and probes as a callback: the CRC-32 identity
// when the address counts as new, 0 when it is known. `content_type_out`
// (may be null) receives the stored content type in a redirect check
// (mode 2); mode 0 is a plain check.
using SeenCheckFn = std::uint32_t (*)(const char* scheme, const char* host, int port,
                                      const char* path, const char* query,
                                      const char* post_data, const char* method,
                                      std::optional<std::string>* content_type_out, int mode);

// Everything a get operation needs besides the body and the address.
struct GetRequest {
    const char* method = nullptr;        // shared method constant
    UrlFilterFn url_filter = nullptr;    // may be null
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
};

// Plug-in operations.
// get: fetches the address in `parts` (scheme, host, path, port, referer,
// query, post_data) into *body; on return `parts` names the final address
// after redirects.
using PluginGetFn = FetchResult (*)(BodyBuffer** body, UrlParts& parts, const GetRequest& request);
using SegmentWorkerFn = int (*)(SegmentJob* job);
using MergeFn = FetchResult (*)(FetchResult* out, BodyBuffer** target, std::uint32_t owner_thread);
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

// Lookups over the plug-in table (read-only, no lock). Case is ignored.
const ProtocolPlugin* plugin_find(const char* scheme);
int plugin_default_port(const char* scheme);  // 0 when no plug-in lists the scheme

// The null-terminated table in use.
const ProtocolPlugin* const* plugin_table();
// Replaces the table (tests); null restores the built-in one. Returns the
// table that was in use. Call it only while no other thread fetches.
const ProtocolPlugin* const* plugin_table_override(const ProtocolPlugin* const* table);

// Thread hooks given to the thread manager.
struct WorkerArg {
    Config* config = nullptr;  // the record each new thread copies
    int group_id = 0;
};
// Start hook of a crawl worker: private Config copy (freed with the thread's
// data), then the worker adopts the smallest pending affinity tag. Returns 0.
int worker_thread_init(void* worker_arg);
// Start hook of a segment thread: the same without the affinity tag.
int segment_thread_init(void* worker_arg);
// Exit hook of workers and segment threads: each plug-in's thread_cleanup,
// in table order. Returns 0.
int plugins_thread_cleanup(void* unused = nullptr);

// Everything of one fetch besides the body and the address (in `parts`).
struct FetchRequest {
    const char* display_url = nullptr;       // used for range jobs of a split download
    const char* referer = nullptr;
    const char* method = nullptr;            // shared method constant
    UrlFilterFn url_filter = nullptr;
    SeenCheckFn seen_check = nullptr;
    SourceUrl* sources = nullptr;            // mirror ring of a GetFile entry
    std::int64_t first = 0;                  // resume offset, or first byte of a range job
    std::int64_t last = 0;                   // end byte of a range job, or 0
    int affinity_tag = 0;                    // not used
    const char* if_modified_since = nullptr;
    int upgrade_head = 0;
    Event* wake_event = nullptr;             // the run's wake-up event; null from link admission
    const FetchResult* previous = nullptr;   // previous attempt's result (initial result, no_decode)
    const char* charset_in = nullptr;
    char* charset_out = nullptr;             // CHARSET_NAME_SIZE bytes, may be null
};

// Fetches the address in `parts` with the plug-in of its scheme. `parts`
// receives the final address after redirects, *body the body (its length is
// what counts: bodies may hold NUL bytes).
FetchResult fetch_url(BodyBuffer** body, UrlParts& parts, const FetchRequest& request);

// Reduces a file name that an answer proposed (Content-Disposition,
// Content-Location) to a bare last path segment that is safe as a local file
// name; nullopt when nothing usable remains.
std::optional<std::string> fetch_safe_file_name(const std::string& proposed);
