// Every use of the PDF library lives in this file.
#include "doclinks/pdf_links.h"

#include <poppler/Annot.h>
#include <poppler/Catalog.h>
#include <poppler/Error.h>
#include <poppler/GlobalParams.h>
#include <poppler/Link.h>
#include <poppler/Object.h>
#include <poppler/PDFDoc.h>
#include <poppler/Page.h>
#include <poppler/Stream.h>
#include <poppler/goo/GooString.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "doclinks/utf.h"

namespace {

void drop_library_error(ErrorCategory, Goffset, const char*) {}

// One link annotation found: its rectangle (each pair ordered) and where it
// leads.
struct PdfPageLink {
    double x_min = 0, y_min = 0, x_max = 0, y_max = 0;
    std::string destination;
};

// Walks the pages of one document and reports the destination of each link
// annotation at once; the links seen are kept with the page.
class PdfLinkCollector {
public:
    PdfLinkCollector(std::string document_name, LinkCallback callback, void* context)
        : document_name_(std::move(document_name)), callback_(callback), context_(context)
    {
    }

    void walk(PDFDoc& doc);

private:
    void drawLink(const AnnotLink& link, Catalog& catalog);
    std::string linkDestination(const AnnotLink& link, Catalog& catalog) const;
    std::string goToDestination(const LinkGoTo& go, Catalog& catalog) const;
    static std::string goToRemoteDestination(const LinkGoToR& go);

    std::string document_name_;
    LinkCallback callback_;
    void* context_;
    std::vector<PdfPageLink> links_;
};

void PdfLinkCollector::walk(PDFDoc& doc)
{
    Catalog* catalog = doc.getCatalog();
    if (!catalog || !catalog->isOk())
        return;
    const int pages = doc.getNumPages();
    for (int number = 1; number <= pages; ++number) {
        Page* page = doc.getPage(number);
        if (!page)
            continue;
        const std::unique_ptr<Links> links = page->getLinks();
        if (!links)
            continue;
        for (const AnnotLink* link : links->getLinks())
            if (link)
                drawLink(*link, *catalog);
    }
}

void PdfLinkCollector::drawLink(const AnnotLink& link, Catalog& catalog)
{
    PdfPageLink found;
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    link.getRect(&x1, &y1, &x2, &y2);
    found.x_min = std::min(x1, x2);
    found.x_max = std::max(x1, x2);
    found.y_min = std::min(y1, y2);
    found.y_max = std::max(y1, y2);
    found.destination = linkDestination(link, catalog);
    links_.push_back(found);
    if (callback_)
        callback_(context_, found.destination.c_str());
}

std::string PdfLinkCollector::goToDestination(const LinkGoTo& go, Catalog& catalog) const
{
    std::string text = basename_after_backslash(document_name_);
    std::unique_ptr<LinkDest> named;
    const LinkDest* dest = go.getDest();
    if (!dest && go.getNamedDest()) {
        named = catalog.findDest(go.getNamedDest());
        dest = named.get();
    }
    if (!dest)
        return "";
    const int page = dest->isPageRef() ? catalog.findPage(dest->getPageRef()) : dest->getPageNum();
    return text + "#" + std::to_string(page);
}

// A named destination in another file adds nothing: only that file knows
// its page. A page reference cannot be resolved here either, so it counts as
// the first page.
std::string PdfLinkCollector::goToRemoteDestination(const LinkGoToR& go)
{
    std::string text = go.getFileName() ? pdf_text_to_utf8(go.getFileName()->toStr()) : std::string();
    if (const LinkDest* dest = go.getDest())
        text += "#" + std::to_string(dest->isPageRef() ? 1 : dest->getPageNum());
    return text;
}

std::string PdfLinkCollector::linkDestination(const AnnotLink& link, Catalog& catalog) const
{
    const LinkAction* action = link.getAction();
    if (!action)
        return "";
    switch (action->getKind()) {
    case actionGoTo: return goToDestination(static_cast<const LinkGoTo&>(*action), catalog);
    case actionGoToR: return goToRemoteDestination(static_cast<const LinkGoToR&>(*action));
    case actionLaunch: {
        const GooString* file = static_cast<const LinkLaunch&>(*action).getFileName();
        return file ? pdf_text_to_utf8(file->toStr()) : std::string();
    }
    case actionURI: return static_cast<const LinkURI&>(*action).getURI();
    default: return "";
    }
}

std::optional<GooString> password(const char* text)
{
    if (!text)
        return std::nullopt;
    return GooString(text);
}

}  // namespace

void pdf_library_init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (!globalParams)
            globalParams = std::make_unique<GlobalParams>();
        globalParams->setErrQuiet(true);
        setErrorCallback(drop_library_error);
    });
}

std::string basename_after_backslash(std::string_view name)
{
    const size_t slash = name.rfind('\\');
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

int pdf_extract_links(const char* buf, std::size_t len, LinkCallback cb, void* context, const char* owner_password,
                      const char* user_password)
{
    if (!buf || len == 0)
        return 0;
    pdf_library_init();
    // The document owns its stream; the stream only borrows the bytes.
    auto stream = std::make_unique<MemStream>(buf, 0, static_cast<Goffset>(len), Object(objNull));
    PDFDoc doc(stream.release(), password(owner_password), password(user_password));
    if (!doc.isOk())
        return 0;
    PdfLinkCollector collector("", cb, context);
    collector.walk(doc);
    return 0;
}
