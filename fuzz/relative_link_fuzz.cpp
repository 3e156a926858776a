// Relative links from a saved page to a copy, and absolute file links.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_common.h"
#include "runtime/relative_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const int port = in.ConsumeIntegralInRange(0, 65535);
    const std::string page_path = in.ConsumeRandomLengthString(256);
    const std::string page_url = in.ConsumeRandomLengthString(256);
    const std::string host = in.ConsumeRandomLengthString(64);
    const std::string scheme = in.ConsumeRandomLengthString(8);
    const std::string link_path = in.ConsumeRemainingBytesAsString();
    (void)url_relative_link(page_path, link_path, page_url, host, scheme, port);
    size_t tail = 0;
    const std::string file = url_local_file_link(page_path, scheme, host, port, link_path, &tail);
    if (tail > file.size()) __builtin_trap();
    return 0;
}
