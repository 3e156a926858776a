// Splitting a found address (with user parts recorded as credentials).
#include "fuzz/fuzz_common.h"
#include "config/address_credentials.h"
#include "config/config.h"
#include "runtime/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ConfigScope scope;
    std::string url = fuzz::text_of(data, size);
    std::string host = "example.com";
    std::string path = "/dir/page.html";
    int port = 80;
    char scheme[kUrlSchemeSize] = "HTTP";
    std::string connection, query, fragment;
    std::optional<AddressCredentials> credentials;
    (void)url_split(url, host, path, port, scheme, &connection, query, fragment, &credentials);
    config_keep_address_credentials(config_current(), credentials);
    if (scheme[kUrlSchemeSize - 1] != '\0') __builtin_trap();
    return 0;
}
