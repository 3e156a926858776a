// HTTP response handling: the response head parsed into the thread's
// ResponseState, the status dispatch (100, 503, 408, 401, 304, redirects,
// 416) and the redirect chain of a request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http/chunked.h"
#include "http/cookies.h"
#include "http/request.h"
#include "runtime/address.h"
#include "runtime/fetch_types.h"

struct BodyBuffer;

// The request being answered and the reply fields of its answer; one per
// thread, recreated for every get operation.
struct ResponseState {
    Address request;                               // what is asked; a redirect moves it to its target
    std::optional<std::string> content_file_name;  // Content-Disposition filename or Content-Location
    std::optional<std::string> www_authenticate;
    std::optional<std::string> request_referer;
    std::optional<std::string> connection_value;  // Connection or Proxy-Connection
    std::vector<Cookie> reply_cookies;             // the cookies this reply set
    int retry_after_ms = 0;                        // HTTP_RETRY_AFTER_PAUSE_MS when the reply had Retry-After
    int64_t retry_after_seconds = 0;               // its value when given in seconds
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    std::optional<std::string> status_text;        // after the version: code and reason
    std::optional<std::string> location;
    int64_t remaining = 0;                         // announced length, or bytes left of a chunk
    std::optional<std::string> content_range;
    int accept_ranges = 0;
    std::optional<std::string> transfer_encoding;
    std::optional<std::string> reply_content_encoding;
    std::optional<std::string> reply_content_type;
    std::optional<std::string> content_charset;
    std::optional<std::string> reply_version;      // "HTTP/1.0" or "HTTP/1.1"

    ChunkDecoder chunk;                            // the chunked body being decoded
};

// The pause after an answer that carried Retry-After, whatever it named.
constexpr int HTTP_RETRY_AFTER_PAUSE_MS = 1000;

// Largest response head accepted; a longer one is a bad answer.
constexpr size_t HTTP_MAX_HEAD_SIZE = 128 * 1024;
// Most answers handled for one request (100 answers, repetitions with
// credentials and redirects together); beyond it the answer is bad.
constexpr int HTTP_MAX_ANSWERS = 24;

// Creates the thread's zeroed ResponseState (remaining = MaxDocSize) when
// there is none; frees it; clears its reply fields.
void http_response_new();
void http_response_free();
void http_response_reset();
ResponseState& http_response();

// Applies one head line to the thread's ResponseState. 1, or 0 for a null
// value.
int http_header_apply(CookieJar* jar, const char* name, const char* value, int first_line);
// Splits a head (its first `length` bytes) into lines and applies them.
void http_parse_head(CookieJar* jar, const char* head, size_t length);

// Everything the response handler needs besides the answer itself.
struct ResponseContext {
    CookieJar* jar = nullptr;
    RequestBuffer* buffer = nullptr;
    size_t head_length = 0;         // in/out: offset of the head's last byte in the buffer
    RequestOptions request;         // in/out: how the request was asked; a redirect may change the method
    UrlFilterFn url_filter = nullptr;
    int job_mode = 1;               // the asking job's mode, for the URL filter
    SeenCheckFn seen_check = nullptr;
    int* upgrade_head = nullptr;
    const char* charset_in = nullptr;
    char* charset_out = nullptr;    // CHARSET_NAME_SIZE bytes, may be null
    int64_t received_base = 0;      // FetchResult::received before the first answer
    std::function<bool(const Address& target)> target_has_part;  // see GetRequest
};

struct ResponseOutcome {
    int64_t result = 0;  // body bytes after the head (1 for HEAD), or a code
    int no_reuse = 0;    // 1: the answer's body is not all in hand
    int64_t pause_ms = 0;  // an overloaded server: the pause before the request is asked again
};

// Handles the answer whose head is in the buffer, and the answers of the
// requests it repeats (after 100, 401 and redirects). The body bytes in hand
// follow the head in the buffer (decoded when the body is chunked).
ResponseOutcome http_read_response(ResponseContext& context);

// Reads until the buffer holds a complete head (ended by "\n\r\n" or
// "\n\n"), after removing leading blank characters. 1 with *head_length
// set; the failing read's result (<= 0); or -2 when the head grows beyond
// HTTP_MAX_HEAD_SIZE.
long http_read_head(RequestBuffer& buffer, size_t* head_length);

// Appends a hop for the current request to the thread's redirect chain.
void redirect_chain_add(const char* charset);

// The sleep after an overloaded server's answer, before the request is
// asked again (tests replace it; nullptr restores the real one).
using HttpSleepFn = void (*)(int64_t milliseconds);
void http_set_sleep_hook(HttpSleepFn sleep);
void http_overload_sleep(int64_t milliseconds);

// Whether the reply's body is framed in chunks: its last transfer coding is
// "chunked" (any case).
bool http_response_chunked(const ResponseState& response);

// The leading status number of a status text, 0 when there is none.
int http_status_number(const std::optional<std::string>& status_text);
