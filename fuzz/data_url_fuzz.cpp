// "data:" addresses as found in pages.
#include "fuzz/fuzz_common.h"
#include "html/data_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = fuzz::text_of(data, size);
    DataUrl url = data_url_parse(text.c_str());
    data_url_free(url);
    if (url.data || url.media_type || url.charset) __builtin_trap();
    return 0;
}
