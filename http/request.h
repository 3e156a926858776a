// The HTTP request builder: the complete text of one request (request line,
// headers in their fixed order, and the body of a form post) from the
// request fields held in the thread's ResponseState.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/address.h"

struct CookieJar;

// The text of the request being sent, and the bytes of its answer read so
// far (the response head, then the body bytes that came with it).
struct RequestBuffer {
    std::string request;
    std::vector<char> data;  // always holds a NUL after `length` bytes
    size_t length = 0;

    RequestBuffer() : data(5121, '\0') {}
    size_t capacity() const { return data.size() - 1; }
    // Forgets the answer bytes (the buffer keeps its size).
    void clear_answer()
    {
        std::fill(data.begin(), data.end(), '\0');
        length = 0;
    }
    // Makes room for at least `more` further bytes after `length`.
    void reserve_more(size_t more)
    {
        if (data.size() < length + more + 1)
            data.resize(((length + more) / 5120 + 1) * 5120 + 1, '\0');
    }
};

// The web address named in the User-Agent text.
extern const char kAgentAddress[];
// "Mozilla/4.0 compatible Brenvik/0.11 2018 (" address ")".
std::string http_agent_text();

// Makes sure the cookie jar exists, then makes `address` the request of the
// thread's ResponseState, with the referer when one is given. 1.
int http_request_setup(const Address& address, const char* referer);

// How one request is asked, besides the address in the ResponseState.
struct RequestOptions {
    const char* method = nullptr;  // shared method constant; null asks with GET
    int expected = 200;            // 206 asks for bytes range_start..range_end
    int64_t range_start = 0;
    int64_t range_end = 0;         // 0: to the end
    const char* if_modified_since = nullptr;
    int no_compression = 0;        // 1: no Accept-Encoding offer
    const char* if_range = nullptr;  // validator sent as If-Range with a range; null or empty: none
};

// Writes the request for the thread's ResponseState into `buffer.request`.
// 1 when written; 0 when the previous answer's challenge has no matching
// credential (nothing is written).
int http_build_request(CookieJar* jar, RequestBuffer& buffer, const RequestOptions& options);

// The request path as sent: decoded and encoded again, with encoded
// reserved characters ("%26", "%3D", "%3F", "%23", "%2F", "%25") left as
// they were, so the server is asked for the resource the address names.
std::string request_path_text(const std::string& path);
// A query or form body as sent: decoded, split at "&" (empty fields
// dropped), each field encoded again, joined with "&"; encoded reserved
// characters stay encoded.
std::string request_form_text(const std::string& text);
// A header value with every CR and LF removed.
std::string header_value_text(const std::string& value);
