// The text of a redirect page from a hostile Location, charset and address.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_common.h"
#include "html/redirect_pages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    fuzz::ConfigScope scope;
    scope.cfg->info_source_page = in.ConsumeBool() ? 0 : 1;
    const std::string charset = in.ConsumeRandomLengthString(128);
    const std::string link = in.ConsumeRandomLengthString(1024);
    const std::string hop = in.ConsumeRemainingBytesAsString();
    (void)redirect_page_text(charset, link, hop);
    return 0;
}
