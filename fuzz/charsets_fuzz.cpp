// Code-page conversion of hostile bytes between hostile charset names, and
// the content-type tables.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>

#include "fuzz/fuzz_common.h"
#include "runtime/ascii.h"
#include "runtime/charsets.h"

namespace {
const char* const kNames[] = {"utf-8", "windows-1250", "iso-8859-2", "cp852", "koi8-r", "windows-1252",
                              "us-ascii", "shift_jis", "utf-16", ""};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const bool free_names = in.ConsumeBool();
    std::string from = free_names ? in.ConsumeRandomLengthString(32) : in.PickValueInArray(kNames);
    std::string to = free_names ? in.ConsumeRandomLengthString(32) : in.PickValueInArray(kNames);
    const std::string text = in.ConsumeRemainingBytesAsString();
    (void)is_ascii(text);
    (void)is_utf8(text);
    (void)charset_codepage(std::string_view(from));
    (void)convert_charset(text, from.c_str(), to.c_str());
    (void)trail_byte_positions(text, from, '\\');
    // An address of the text's bytes, with an '&' and the three bytes after
    // it standing for a character: one that comes out in UTF-8 is UTF-8
    // throughout.
    AddressBytes address(from);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&' && i + 3 < text.size()) {
            const auto byte = [&](size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[k])); };
            address.character(byte(i + 1) << 16 | byte(i + 2) << 8 | byte(i + 3));
            i += 3;
        } else {
            address.raw(text[i]);
        }
    }
    const bool in_utf8 = address.in_utf8();
    const std::string bytes = address.take();
    if (in_utf8 && !is_utf8(bytes)) __builtin_trap();
    (void)mime_type_to_extension(text);
    (void)extension_to_mime_type(text);
    (void)mime_type_has_extension(from, to);
    return 0;
}
