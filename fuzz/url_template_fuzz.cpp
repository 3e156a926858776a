// A hostile URL template (GetPage/GetWeb value) expanded without a callback.
#include "config/url_template.h"

#include "fuzz/fuzz_common.h"

namespace {
std::time_t fixed_clock()
{
    return 1700000000;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ConfigScope scope;
    url_template_set_clock(fixed_clock);
    // Inputs that multiply run to the bound; a lower one keeps each run short
    // while still proving that the bound ends them.
    url_template_set_work_bound(1000);
    const std::string text = fuzz::text_of(data, size);
    (void)expand_date_macros(text);
    (void)for_each_pattern_url(text.c_str(), nullptr, nullptr, 0);
    return 0;
}
