// A hostile authentication challenge answered with configured credentials.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_common.h"
#include "http/auth.h"
#include "http/cookies.h"
#include "http/response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    fuzz::ConfigScope scope;
    cookie_jar_new();
    const std::string realm = in.ConsumeRandomLengthString(32);
    const std::string user = in.ConsumeRandomLengthString(32);
    const std::string password = in.ConsumeRandomLengthString(32);
    scope.cfg->auth_credentials_head->append(Credential{user, password, realm});
    ResponseState r;
    r.request.host = "h";
    r.request.port = 80;
    r.request.path = in.ConsumeRandomLengthString(64);
    r.www_authenticate = in.ConsumeRemainingBytesAsString();
    (void)basic_challenge_realm(r.www_authenticate->c_str());
    (void)auth_store_basic(cookie_jar(), r);
    (void)auth_basic_header(cookie_jar(), r);
    cookie_jar_free();
    return 0;
}
