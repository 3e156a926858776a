// The chunked transfer decoding, fed in pieces of hostile sizes.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_common.h"
#include "http/response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const int64_t limit = in.ConsumeIntegralInRange<int64_t>(0, 1 << 20);
    ChunkDecoder decoder;
    std::string out;
    while (in.remaining_bytes() > 0) {
        const std::string piece = in.ConsumeRandomLengthString(64);
        if (piece.empty()) break;
        const int r = chunk_feed(decoder, piece.data(), piece.size(), out, limit);
        if (r != 0) break;
        if (static_cast<int64_t>(out.size()) > limit) __builtin_trap();
    }
    return 0;
}
