// The candidates of a hostile srcset value: each lies inside the value, in
// order and apart, and is an address as a browser reads one (no whitespace,
// not opened by a comma, not ended by one).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "html/srcset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    size_t after = 0;
    for (const SrcsetCandidate& c : srcset_candidates(value)) {
        if (c.size == 0 || c.begin < after || c.begin + c.size > value.size()) std::abort();
        const std::string_view address = value.substr(c.begin, c.size);
        if (address.front() == ',' || address.back() == ',') std::abort();
        if (address.find_first_of(" \t\n\r\f") != std::string_view::npos) std::abort();
        after = c.begin + c.size;
    }
    return 0;
}
