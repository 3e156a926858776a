// The LZW decoder of the state files over hostile bytes: any file, read line
// by line with a small and a large bound and decoded exactly; and the
// coder's round trip of the input as text.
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

    // A file taken exactly is the encoder's form of what it gave.
    if (const std::optional<std::string> text = lzw_decode_exact(bytes))
        if (lzw_encode(*text) != bytes) __builtin_trap();

    const std::string file = lzw_encode(bytes);
    if (lzw_decode_exact(file) != bytes) __builtin_trap();
    LzwDecoder back(file);
    std::string text, line;
    bool first = true;
    while (back.read_line(line, bytes.size() + 1)) {
        if (!first) text.push_back('\n');
        text += line;
        first = false;
    }
    // The lines of the input: split at LF, a final empty piece is no line,
    // and every CR is dropped (a piece of CRs alone is an empty line).
    std::string want;
    size_t start = 0;
    bool first_piece = true;
    while (start < bytes.size()) {
        size_t lf = bytes.find('\n', start);
        if (lf == std::string::npos) lf = bytes.size();
        if (!first_piece) want.push_back('\n');
        for (size_t i = start; i < lf; ++i)
            if (bytes[i] != '\r') want.push_back(bytes[i]);
        first_piece = false;
        start = lf + 1;
    }
    if (text != want || back.corrupt()) __builtin_trap();
    return 0;
}
