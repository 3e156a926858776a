// Resolving a found reference against a hostile base.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_common.h"
#include "runtime/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const RefBackslashes backslashes = in.ConsumeBool() ? RefBackslashes::as_read : RefBackslashes::as_slashes;
    std::string base = in.ConsumeRandomLengthString(512);
    const std::string ref = in.ConsumeRemainingBytesAsString();
    std::string joined = url_join(ref, base, backslashes);
    (void)path_normalize(joined);
    return 0;
}
