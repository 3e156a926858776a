// PDF documents as fetched: the collector reads link annotations only and
// reports NUL-terminated texts.
#include <cstring>

#include "doclinks/pdf_links.h"
#include "fuzz/fuzz_common.h"

namespace {

int check_link(void*, const char* url)
{
    volatile size_t n = std::strlen(url);
    (void)n;
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::quiet_console();
    if (pdf_extract_links(reinterpret_cast<const char*>(data), size, check_link, nullptr, nullptr, nullptr) != 0)
        __builtin_trap();
    return 0;
}
