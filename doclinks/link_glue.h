// Links inside Flash and PDF documents: the worker hands a fetched document
// here, an extractor reads it in memory and every address it finds is handed
// to the link pipeline that the engine installs, so such links are admitted
// and queued like links of a page. The document itself is stored unchanged.
#pragma once

#include <cstddef>
#include <string_view>

// How an extractor reports one candidate address. `url` is valid only during
// the call; the result is ignored.
using LinkCallback = int (*)(void* context, const char* url);

// The page context of one document whose links are extracted. Texts are
// borrowed and outlive the extraction.
struct LinkScanContext {
    const char* scheme = nullptr;    // the document's final scheme
    const char* host = nullptr;      // and host
    int port = 0;                    // and port
    const char* path = nullptr;      // base against which relative links are resolved
    const char* page_url = nullptr;  // display address: the referrer of the links found
    int depth = 0;                   // link depth of the links found
    const char* method = nullptr;    // the document job's method constant
    int mode = 0;                    // the document job's mode (GetPage, GetWeb, GetFile)
};

// The link pipeline the engine installs: cleans, tests, resolves and admits
// one candidate found in a document. Until one is installed candidates are
// dropped.
using DocLinkAdmitFn = void (*)(const LinkScanContext& context, std::string_view candidate);
void doclinks_install_admit(DocLinkAdmitFn admit);

// Extract the links of a Flash or PDF body and admit them. Both always
// return 1: a document that cannot be read just yields no links.
int process_swf_file(const char* body, std::size_t length, const LinkScanContext& context);
int process_pdf_file(const char* body, std::size_t length, const LinkScanContext& context);

// The callbacks the extractors report through; `context` is a
// LinkScanContext. Candidates of PDF documents beginning with "javascript:",
// "mailto:" or "#" (after blanks) are ignored. Both return 1.
int swf_link_callback(void* context, const char* url);
int pdf_link_callback(void* context, const char* url);
