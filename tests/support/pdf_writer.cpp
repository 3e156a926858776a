#include "tests/support/pdf_writer.h"

#include <cstdio>

namespace testsupport {

int pdf_page_object(int index) { return 3 + index; }

std::string pdf_document(const PdfSpec& spec)
{
    // Objects: 1 catalog, 2 page tree, then the pages, then the annotations,
    // then the first page's shared annotation array when there is one.
    const size_t page_count = spec.pages.size() + static_cast<size_t>(spec.pages_sharing_first_annots);
    std::vector<std::string> objects;
    objects.push_back("<< /Type /Catalog /Pages 2 0 R " + spec.catalog_extra + " >>");
    std::string kids;
    for (size_t i = 0; i < page_count; ++i)
        kids += std::to_string(pdf_page_object(static_cast<int>(i))) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(page_count) + " >>");
    int next_annot = pdf_page_object(static_cast<int>(page_count));
    const bool shared = spec.pages_sharing_first_annots > 0 && !spec.pages.empty();
    size_t annot_count = 0;
    for (const std::vector<std::string>& links : spec.pages)
        annot_count += links.size();
    const std::string shared_ref = std::to_string(next_annot + static_cast<int>(annot_count)) + " 0 R";
    std::vector<std::string> annots;
    std::string first_refs;
    for (size_t p = 0; p < spec.pages.size(); ++p) {
        std::string refs;
        for (const std::string& link : spec.pages[p]) {
            refs += std::to_string(next_annot++) + " 0 R ";
            annots.push_back("<< /Type /Annot /Subtype /Link /Rect [10 10 200 40] /Border [0 0 0] " + link + " >>");
        }
        if (p == 0)
            first_refs = refs;
        const std::string array = p == 0 && shared ? shared_ref : "[" + refs + "]";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots " + array + " >>");
    }
    for (int i = 0; i < spec.pages_sharing_first_annots; ++i)
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots " + shared_ref + " >>");
    objects.insert(objects.end(), annots.begin(), annots.end());
    if (shared)
        objects.push_back("[" + first_refs + "]");

    std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        char entry[32];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        out += entry;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

std::string pdf_utf16_hex(const std::u16string& text)
{
    std::string out = "<FEFF";
    for (char16_t c : text) {
        char unit[8];
        std::snprintf(unit, sizeof unit, "%04X", static_cast<unsigned>(c));
        out += unit;
    }
    return out + ">";
}

}  // namespace testsupport
