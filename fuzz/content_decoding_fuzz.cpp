// Compressed bodies: gzip and deflate, with a decoded-size bound.
#include "fuzz/fuzz_common.h"
#include "http/content_decoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const char* encoding = data[0] & 1 ? "gzip" : "deflate";
    const size_t start = (data[0] >> 1) & 7;
    const size_t limit = 1 << 20;
    std::string out;
    const int r = content_decode_bytes(data + 1, size - 1, encoding, start, limit, out);
    if (r >= 0 && out.size() > limit) __builtin_trap();
    return 0;
}
