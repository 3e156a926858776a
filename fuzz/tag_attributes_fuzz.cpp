// A hostile tag read once: every name asked of it gets what the per-name
// readers give (the reader that copies and rescans the tag is the reference).
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_common.h"
#include "html/link_rewrite.h"
#include "runtime/ascii.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    std::string asked = in.ConsumeRandomLengthString(16);
    const std::string tag = in.ConsumeRemainingBytesAsString();
    const TagAttributes read(tag);
    // Names in lower case, as the scanner asks them; the fuzzed one too.
    for (char& c : asked) c = ascii_lower(c);
    for (const std::string_view name : {std::string_view("src"), std::string_view("srcset"), std::string_view("href"),
                                        std::string_view("http-equiv"), std::string_view(asked)}) {
        const std::string n(name);
        if (n.find('\0') != std::string::npos) continue;
        const std::optional<std::string_view> value = read.value(name);
        const std::optional<std::string> reference = tag_get_attribute_value(tag.c_str(), n.c_str(), 0);
        if (value.has_value() != reference.has_value() || (value && *value != *reference)) std::abort();
        const std::string prefix = tag.substr(0, tag.find('\0'));
        if (read.value_position(name) != tag_attribute_value_position(prefix, n.c_str())) std::abort();
    }
    return 0;
}
