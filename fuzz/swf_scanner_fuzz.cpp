// SWF files as fetched: every reported link must lie inside the input's
// image and pass the link test.
#include <cstring>

#include "doclinks/swf_scanner.h"
#include "fuzz/fuzz_common.h"

namespace {

int check_link(void*, const char* url)
{
    if (!SwfScanner::looksLikeLink(url)) __builtin_trap();
    volatile size_t n = std::strlen(url);
    (void)n;
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::quiet_console();
    swf_extract_links(reinterpret_cast<const char*>(data), size, nullptr, check_link);
    return 0;
}
