// The link pipeline for one found address: clean, resolve against the base,
// admit (probes answered without the network) and replace the address in
// its tag text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>

#include "fuzz/fuzz_common.h"
#include "runtime/address.h"
#include "html/link_admit.h"
#include "html/link_rewrite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const int mode = in.ConsumeBool() ? 1 : 0;
    const int base_flag = in.ConsumeBool() ? 1 : 0;
    const bool with_post = in.ConsumeBool();
    const bool markup = in.ConsumeBool();
    const char* const page_charset = in.PickValueInArray({"", "utf-8", "windows-1250", "shift_jis"});
    fuzz::ConfigScope scope;
    scope.cfg->save_links_relative = in.ConsumeBool() ? 1 : 0;
    std::string base = in.ConsumeRandomLengthString(256);
    const std::string value = in.ConsumeRandomLengthString(512);
    std::optional<std::string> post;
    if (with_post) post = in.ConsumeRandomLengthString(128);
    std::string host_text = in.ConsumeRemainingBytesAsString();
    if (base.empty()) base = "/dir/page.html";
    char charset[PAGE_CHARSET_SIZE] = {};
    std::snprintf(charset, sizeof charset, "%s", page_charset);
    LinkPageContext ctx = link_page_context(Address{"HTTP", "h", 80, "/dir/page.html", std::nullopt, std::nullopt}, &base, "/dir/page.html", "http://h/dir/page.html", mode,
                                            2, kMethodGet, charset, nullptr);
    ctx.markup = markup;
    std::optional<std::string> link;
    (void)link_rewrite_link(value, value, ctx, &post, base_flag, host_text, &link);
    return 0;
}
