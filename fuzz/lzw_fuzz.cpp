// The LZW decoder of the state files over hostile bytes: any file, read line
// by line with a small and a large bound; and the coder's round trip of the
// input as text.
#include "fuzz/fuzz_common.h"
#include "runtime/lzw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes = fuzz::text_of(data, size);
    for (const size_t max : {size_t{7}, size_t{1} << 16}) {
        LzwDecoder dec(bytes);
        std::string line;
        while (dec.read_line(line, max)) {
            if (line.size() > max) __builtin_trap();
        }
    }

    LzwEncoder enc;
    enc.encode_string(bytes);
    enc.finish();
    const std::string file = enc.take_output();
    LzwDecoder back(file);
    std::string text, line;
    bool first = true;
    while (back.read_line(line, bytes.size() + 1)) {
        if (!first) text.push_back('\n');
        text += line;
        first = false;
    }
    std::string want;
    for (const char c : bytes)
        if (c != '\r') want.push_back(c);
    // A final LF ends the last line and leaves no line after it.
    if (!want.empty() && want.back() == '\n') want.pop_back();
    if (text != want || back.corrupt()) __builtin_trap();
    return 0;
}
