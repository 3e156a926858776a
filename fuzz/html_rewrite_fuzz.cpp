// The HTML scanner and rewriter over a hostile page, links admitted through
// the real pipeline (probes answered without the network) as a GetWeb or
// GetPage job would. The same page with every link refused, forms left
// alone and no closing comment must then come out exactly as it went in:
// only link values may change a page.
#include <cstdlib>

#include "fuzz/fuzz_common.h"
#include "runtime/address.h"
#include "html/html_rewrite.h"
#include "html/link_admit.h"

namespace {

int refuse_link(std::string_view, std::string_view, LinkPageContext&, std::optional<std::string>*, int, std::string&,
                std::optional<std::string>*)
{
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const int mode = data[0] & 1;  // 0 GetWeb, 1 GetPage
    const int selectors[] = {HTML_BOTH_PASSES, HTML_PASS_RESOURCES, HTML_PASS_NAVIGATION, HTML_BOTH_PASSES};
    const int selector = selectors[(data[0] >> 1) & 3];
    fuzz::ConfigScope scope;
    scope.cfg->form_generate_variants = (data[0] >> 3) & 1;
    scope.cfg->info_source_page = (data[0] >> 4) & 1;
    const Address address{"HTTP", "example.com", 80, "/dir/index.html", std::nullopt, std::nullopt};
    const std::string input = fuzz::text_of(data + 1, size - 1);
    std::string page = input;
    char charset[PAGE_CHARSET_SIZE] = {};
    (void)html_rewrite(page.data(), static_cast<int64_t>(page.size()), address, "/dir/index.html",
                       "http://example.com/dir/index.html", mode, 1, kMethodGet, selector, charset, nullptr);

    scope.cfg->info_source_page = 1;
    scope.cfg->parse_forms = 1;
    const LinkStepFn admitting = link_step_override(&refuse_link);
    page = input;
    charset[0] = '\0';
    const std::optional<std::string> kept =
        html_rewrite(page.data(), static_cast<int64_t>(page.size()), address, "/dir/index.html",
                     "http://example.com/dir/index.html", mode, 1, kMethodGet, selector, charset, nullptr);
    link_step_override(admitting);
    if (!kept || *kept != input) std::abort();
    return 0;
}
