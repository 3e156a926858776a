// The "HTML plugin": the get operation for HTTP and HTTPS addresses, its
// decode-body operation and the per-thread cleanup of the HTTP state.
#pragma once

#include <cstdint>

#include "runtime/fetch_types.h"

struct BodyBuffer;
struct UrlParts;

// Fetches the address in `parts` over the calling thread's connection:
// reuses the kept-alive connection when it serves the same scheme, host and
// port, sends the request, lets the response handling act on the status,
// reads the body within the size limits, turns a HEAD probe of an HTML page
// into a download when asked, and retries failures with the next attempt
// number. `parts` names the final address on return.
FetchResult http_get(BodyBuffer** body, UrlParts& parts, const GetRequest& request);

// Per-thread cleanup of the HTTP plug-in, when a worker or segment thread
// ends or a kept worker waits for the next run. 0.
int http_thread_cleanup();

// The plug-in's decode-body operation: content decoding of the body, with
// the results that DecodeBodyFn names.
int http_decode_body(BodyBuffer** body, const char* content_encoding, int start);

// The plug-in's segment worker: fetches the byte ranges of a split download
// with http_get (see runtime/segment_worker.h). A thread of its own (not
// the dispatching one) drops its connection when no piece is left.
int http_segment_worker(SegmentJob* job);

// Frees the calling thread's ResponseState and forgets its kept-alive
// connection's host and scheme. 1.
int http_thread_state_free();

// Bodies of HTML pages are not refused by MaxDocSize as other documents
// are, but never grow beyond this bound (or MaxDocSize when that is larger).
constexpr int64_t HTTP_HTML_HARD_LIMIT = 64 * 1024 * 1024;
