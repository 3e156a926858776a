// Small PDF documents for the tests: pages with link annotations, written
// with a correct cross-reference table.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct PdfSpec {
    // Per page, its link annotations: each the entries that follow /Rect in
    // the annotation's dictionary, such as "/A << /S /URI /URI (http://h/) >>"
    // or "/Dest [4 0 R /Fit]".
    std::vector<std::vector<std::string>> pages;
    // More entries of the catalog ("/URI << /Base (...) >>", "/Dests ...").
    std::string catalog_extra;
    // This many pages more, each pointing at the annotation array of the
    // first page (an object of its own then) rather than at one of its own.
    int pages_sharing_first_annots = 0;
};

// The object number of page `index` (from 0), for destinations by reference.
int pdf_page_object(int index);

std::string pdf_document(const PdfSpec& spec);

// A PDF text string in UTF-16BE with its byte-order mark, as a hex string.
std::string pdf_utf16_hex(const std::u16string& text);

}  // namespace testsupport
