// A hostile response head parsed into the thread's reply fields (cookies and
// challenges included), then read the way the status dispatch reads it.
#include "fuzz/fuzz_common.h"
#include "http/cookies.h"
#include "http/response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ConfigScope scope;
    cookie_jar_new();
    http_response_new();
    ResponseState& r = http_response();
    r.request.host = "example.com";
    r.request.path = "/dir/page.html";
    r.request.port = 80;
    const std::string head = fuzz::text_of(data, size);
    http_parse_head(cookie_jar(), head.c_str(), head.size());
    (void)http_status_number(r.status_text);
    (void)http_response_chunked(r);
    (void)cookie_header_value(cookie_jar(), r);
    http_response_free();
    cookie_jar_free();
    return 0;
}
