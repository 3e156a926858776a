// A hostile style sheet through the sheet rewriter (its url() references
// admitted through the real pipeline, probes answered without the network).
#include "fuzz/fuzz_common.h"
#include "runtime/address.h"
#include "html/css_rewrite.h"
#include "html/link_admit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ConfigScope scope;
    std::string sheet = fuzz::text_of(data, size);
    char charset[PAGE_CHARSET_SIZE] = {};
    (void)css_rewrite(sheet.data(), static_cast<int64_t>(sheet.size()),
                      Address{"HTTP", "example.com", 80, "/css/site.css", std::nullopt, std::nullopt}, "/css/site.css",
                      "http://example.com/css/site.css", 0, 1, kMethodGet, charset, nullptr);
    return 0;
}
