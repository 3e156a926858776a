// One form of a hostile page, with selection-list variants on: the
// generated scripts and the form's opening tag.
#include "fuzz/fuzz_common.h"
#include "runtime/address.h"
#include "html/forms.h"
#include "html/html_rewrite.h"
#include "html/link_admit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ConfigScope scope;
    scope.cfg->form_generate_variants = 0;  // on
    scope.cfg->form_variants_number = 64;
    const std::string page = "<form " + fuzz::text_of(data, size);
    bool closed = false;
    TagEndMemo tag_memo;
    const size_t end = html_tag_end(page, 1, &closed, &tag_memo);
    std::string base = "/dir/page.html";
    char charset[PAGE_CHARSET_SIZE] = {};
    LinkPageContext ctx = link_page_context(Address{"HTTP", "h", 80, "/dir/page.html", std::nullopt, std::nullopt}, &base, "/dir/page.html", "http://h/dir/page.html",
                                            0 /* GetWeb */, 1, kMethodGet, charset, nullptr);
    std::string out;
    FormSearchMemo memo;
    form_handle(page, 0, end, closed, ctx, out, memo);
    return 0;
}
