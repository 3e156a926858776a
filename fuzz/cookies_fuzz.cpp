// Hostile Set-Cookie values stored, then the Cookie header asked for; and
// the expiry date reader.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_common.h"
#include "http/cookies.h"
#include "http/response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    fuzz::ConfigScope scope;
    cookie_jar_new();
    CookieJar* jar = cookie_jar();
    ResponseState r;
    r.request.host = in.ConsumeRandomLengthString(32);
    r.request.path = in.ConsumeRandomLengthString(64);
    const time_t now = in.ConsumeIntegral<int32_t>();
    const int values = in.ConsumeIntegralInRange(1, 4);
    for (int i = 0; i < values; ++i) {
        const std::string value = in.ConsumeRandomLengthString(256);
        cookie_store(jar, r, value.c_str());
        (void)cookie_expired_at(value.c_str(), now);
    }
    const std::string path = in.ConsumeRemainingBytesAsString();
    (void)cookie_header_value_for(jar, r.request.host.c_str(), path.c_str(), (size & 1) != 0, 4096, now);
    (void)cookie_date_parse(path.c_str());
    (void)month_index(path.c_str());
    (void)cookie_domain_matches(path, r.request.host);
    cookie_jar_free();
    return 0;
}
