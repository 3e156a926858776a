#include "doclinks/link_glue.h"

#include <atomic>

#include "doclinks/pdf_links.h"
#include "doclinks/swf_scanner.h"
#include "runtime/ascii.h"

namespace {

std::atomic<DocLinkAdmitFn> g_admit{nullptr};

void admit(void* context, const char* url)
{
    const DocLinkAdmitFn fn = g_admit.load();
    if (fn && context && url)
        fn(*static_cast<const LinkScanContext*>(context), url);
}

// In-document jumps, scripts and mail addresses name nothing to copy.
bool pdf_link_ignored(std::string_view url)
{
    const std::string_view rest = url.substr(ascii_skip_blanks(url));
    return ascii_begins_with_ci(rest, "javascript:") || ascii_begins_with_ci(rest, "mailto:") ||
           ascii_begins_with_ci(rest, "#");
}

}  // namespace

void doclinks_install_admit(DocLinkAdmitFn fn) { g_admit.store(fn); }

int swf_link_callback(void* context, const char* url)
{
    admit(context, url);
    return 1;
}

int pdf_link_callback(void* context, const char* url)
{
    if (url && !pdf_link_ignored(url))
        admit(context, url);
    return 1;
}

int process_swf_file(const char* body, std::size_t length, const LinkScanContext& context)
{
    LinkScanContext copy = context;
    swf_extract_links(body, length, &copy, swf_link_callback);
    return 1;
}

int process_pdf_file(const char* body, std::size_t length, const LinkScanContext& context)
{
    LinkScanContext copy = context;
    pdf_extract_links(body, length, pdf_link_callback, &copy, nullptr, nullptr);
    return 1;
}
