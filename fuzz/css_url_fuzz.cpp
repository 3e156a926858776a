// The url() reference parser on the text that follows "url".
#include "fuzz/fuzz_common.h"
#include "html/css_rewrite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)css_url_parse(fuzz::text_of(data, size));
    return 0;
}
