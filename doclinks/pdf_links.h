// Candidate addresses inside PDF files: the targets of the link annotations
// of every page, in page order, each turned into a destination text (a URI,
// a file name of a go-to-remote or launch action, "#N" for a jump inside the
// document) and reported through a LinkCallback. Only the annotations are
// read; no page content is rendered.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "doclinks/link_glue.h"

// Makes the PDF library's global parameters with its diagnostics silenced.
// Runs once per process (later calls do nothing); start-up calls it before
// any worker runs, and pdf_extract_links makes sure of it.
void pdf_library_init();

// Bounds of the work one document may ask for: pages walked, and entries of
// the annotation arrays read (an array shared by several pages is read
// once; the walk ends before an array that would pass the bound).
constexpr int kPdfMaxPages = 10000;
constexpr int kPdfMaxAnnotationEntries = 10000;

// What one walk did.
struct PdfWalkCounts {
    int pages = 0;        // pages walked
    int entries = 0;      // entries of the annotation arrays read
    int annotations = 0;  // link annotations reported
};

// Reports the link targets of the PDF document in `buf` through `cb`. The
// passwords may be null. A document that cannot be opened reports nothing.
// What the walk did goes to `counts` when given. Always returns 0.
int pdf_extract_links(const char* buf, std::size_t len, LinkCallback cb, void* context, const char* owner_password,
                      const char* user_password, PdfWalkCounts* counts = nullptr);

// The text after the last backslash of `name`, or all of it when it has none.
std::string basename_after_backslash(std::string_view name);
