// The resumable splitter over hostile text, with the delimiter and boundary
// sets its callers use, in every quote mode.
#include "fuzz/fuzz_common.h"
#include "runtime/tokenizer.h"

namespace {
const char* const kAmp[] = {"&amp;", "&"};
const char* const kBlanks[] = {" ", "\t", "\r", "\n", ";"};
const char* const kTagBounds[] = {">", "</"};
const char* const kGreater[] = {">"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t control = data[0];
    std::string text = fuzz::text_of(data + 1, size - 1);
    const char* const* delimiters = control & 1 ? kAmp : kBlanks;
    const int count = control & 1 ? 2 : 5;
    const int quote_mode = (control >> 1) & 3;
    const bool bounds = control & 8;
    int sequence = 0;
    TokenizerState state;
    TokenResult r;
    char* start = text.data();
    for (int guard = 0; guard <= static_cast<int>(text.size()) + 1; ++guard) {
        tokenize(&r, start, delimiters, count, &sequence, quote_mode, bounds ? kTagBounds : nullptr, bounds ? 2 : 0,
                 (control >> 4) & 3, bounds ? kGreater : nullptr, bounds ? 1 : 0, &state);
        start = nullptr;
        if (r.status != 0) break;
        if (r.token < text.data() || r.token > text.data() + text.size()) __builtin_trap();
    }
    tokenize_first(&r, text.data(), delimiters, count, &sequence, quote_mode, nullptr, 0, 0, nullptr, 0);
    return 0;
}
