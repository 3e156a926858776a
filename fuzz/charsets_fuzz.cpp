// Code-page conversion of hostile bytes between hostile charset names, and
// the content-type tables.
#include <fuzzer/FuzzedDataProvider.h>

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
    (void)mime_type_to_extension(text);
    (void)extension_to_mime_type(text);
    (void)mime_type_has_extension(from, to);
    return 0;
}
