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
#include <set>
#include <utility>
#include <vector>

#include "doclinks/utf.h"

namespace {

void drop_library_error(ErrorCategory, Goffset, const char*) {}

// A key for an indirect object: number and generation.
using ObjectKey = std::pair<int, int>;

// Walks the pages of one document and reports the destination of each link
// annotation at once. A document decides how much work its annotations ask
// for (one array shared by every page, or arrays of thousands of entries),
// so an array shared with an earlier page is not read again, and the walk
// stops at bounds of its own on pages and on annotation entries.
class PdfLinkCollector {
public:
    PdfLinkCollector(std::string document_name, LinkCallback callback, void* context)
        : document_name_(std::move(document_name)), callback_(callback), context_(context)
    {
    }

    void walk(PDFDoc& doc);
    const PdfWalkCounts& counts() const { return counts_; }

private:
    // Whether the page's annotations are to be read: false when its array
    // was read on an earlier page, or would take the walk beyond its bound
    // (which then ends the walk).
    bool admit_annotations(XRef& xref, Page& page);
    void drawLink(const AnnotLink& link, Catalog& catalog);
    std::string linkDestination(const AnnotLink& link, Catalog& catalog) const;
    std::string goToDestination(const LinkGoTo& go, Catalog& catalog) const;
    static std::string goToRemoteDestination(const LinkGoToR& go);

    std::string document_name_;
    LinkCallback callback_;
    void* context_;
    PdfWalkCounts counts_;
    bool full_ = false;
    std::set<ObjectKey> seen_arrays_;
};

bool PdfLinkCollector::admit_annotations(XRef& xref, Page& page)
{
    const Object page_object = xref.fetch(page.getRef());
    if (!page_object.isDict())
        return false;
    const Object& annots_ref = page_object.dictLookupNF("Annots");
    if (annots_ref.isRef() && !seen_arrays_.insert({annots_ref.getRefNum(), annots_ref.getRefGen()}).second)
        return false;
    const Object annots = annots_ref.fetch(&xref);
    if (!annots.isArray())
        return false;
    const int entries = annots.arrayGetLength();
    if (entries > kPdfMaxAnnotationEntries - counts_.entries) {
        full_ = true;
        return false;
    }
    counts_.entries += entries;
    return true;
}

void PdfLinkCollector::walk(PDFDoc& doc)
{
    Catalog* catalog = doc.getCatalog();
    XRef* xref = doc.getXRef();
    if (!catalog || !catalog->isOk() || !xref)
        return;
    const int pages = std::min(doc.getNumPages(), kPdfMaxPages);
    for (int number = 1; number <= pages && !full_; ++number) {
        Page* page = doc.getPage(number);
        if (!page)
            continue;
        ++counts_.pages;
        if (!admit_annotations(*xref, *page))
            continue;
        const std::unique_ptr<Links> links = page->getLinks();
        if (!links)
            continue;
        for (const AnnotLink* link : links->getLinks()) {
            if (link) {
                ++counts_.annotations;
                drawLink(*link, *catalog);
            }
        }
    }
}

void PdfLinkCollector::drawLink(const AnnotLink& link, Catalog& catalog)
{
    const std::string destination = linkDestination(link, catalog);
    if (callback_)
        callback_(context_, destination.c_str());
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
                      const char* user_password, PdfWalkCounts* counts)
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
    if (counts)
        *counts = collector.counts();
    return 0;
}
