// The url() reference parser on the text that follows "url", and the
// reading of CSS escapes in a sheet's address.
#include "fuzz/fuzz_common.h"
#include "html/css_rewrite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = fuzz::text_of(data, size);
    (void)css_url_parse(text);
    static const char* const kCharsets[] = {"utf-8", "windows-1250", "iso-8859-2", "shift_jis"};
    (void)css_unescape(text, kCharsets[size > 0 ? data[0] & 3 : 0]);
    return 0;
}
