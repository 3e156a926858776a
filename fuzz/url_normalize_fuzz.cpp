// Path and query normalising, with a list of ignored parameters.
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "fuzz/fuzz_common.h"
#include "runtime/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    std::vector<std::string> ignored;
    const int n = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < n; ++i) ignored.push_back(in.ConsumeRandomLengthString(16));
    const bool both = in.ConsumeBool();
    std::string path = in.ConsumeRandomLengthString(1024);
    std::string query = in.ConsumeRemainingBytesAsString();
    (void)path_normalize(path);
    (void)query_normalize(query, kQuerySeparators, both ? 2 : 1, n ? &ignored : nullptr);
    return 0;
}
