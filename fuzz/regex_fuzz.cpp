// A hostile regular expression (configuration) against a hostile subject
// (an address): the text before the first NUL is the pattern.
#include "config/regex.h"

#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = fuzz::text_of(data, size);
    const size_t cut = text.find('\0');
    const std::string pattern = text.substr(0, cut);
    const std::string subject = cut == std::string::npos ? std::string() : text.substr(cut + 1);
    fuzz::quiet_console();
    Regex* re = regex_compile(pattern.c_str());
    if (re) {
        (void)regex_match(re, subject.c_str());
        regex_free(re);
    }
    return 0;
}
