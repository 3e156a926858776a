// The url() reference parser on the text that follows "url", and the
// reading of CSS escapes in a sheet's address.
#include "fuzz/fuzz_common.h"
#include "html/css_rewrite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = fuzz::text_of(data, size);
    (void)css_url_parse(text);
    (void)css_unescape(text, size > 0 && (data[0] & 1) ? "windows-1250" : "utf-8");
    return 0;
}
