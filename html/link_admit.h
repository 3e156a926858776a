// Link admission and local naming: every address that a link source finds
// (page links and resources, forms, style sheets, FTP listings, playlists,
// SWF and PDF documents) is filtered, optionally probed with HEAD to learn
// its final address and content type, named locally and queued as a job.
// The caller gets back the address's final form and the local path text to
// which it rewrites the link.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "runtime/address.h"

struct Config;

// Size of a page's charset area (a name of at most 99 bytes and the NUL):
// the charset argument of link_admit, of the HTML and style-sheet rewriters.
constexpr std::size_t PAGE_CHARSET_SIZE = 100;

// How far an admitted link gets past the tests (the `force` of link_admit).
// A link that only passes the filter still meets the duplicate tests, so
// pages that name each other (playlists) are not queued for ever.
enum LinkForce : int {
    LINK_FORCE_NONE = 0,
    LINK_FORCE_ALL = 1,     // past the URL filter and the duplicate tests
    LINK_FORCE_FILTER = 2,  // past the URL filter only
    // Named only: neither filtered nor queued. The link to the address's
    // local copy is made all the same (a kept FTP listing outside GetWeb
    // runs points at the copies without fetching them).
    LINK_NAME_ONLY = 3,
};

// The charset a link of a page is read in: the page's charset (`charset`,
// a PAGE_CHARSET_SIZE area, may be null), or DefaultPageEncoding of `cfg`
// when it names none. Its raw bytes and its character references alike.
std::string link_charset_of(const Config* cfg, const char* charset);

// Admits one absolute address. Returns 1 when admitted, 0 when refused.
//  - page: the page the link was found on (its scheme, host and port count):
//    relative parts of `url` come from it, and the URL filter sees it as the
//    referrer;
//  - mode: the page job's mode (1 GetPage, 0 GetWeb, 2 GetFile): the URL
//    filter's, the probe's and the new job's;
//  - link: out: the link's final address (scheme in capitals). A refused or
//    base address leaves it holding the page's scheme and host and the port
//    the split gave;
//  - url: in: the absolute address; out: the local path text of its copy,
//    relative to the site's mirror directory (the caller places it under
//    FileRoot, the scheme and the host directory). A refused or base address
//    leaves it cut at its first '?' or '#'.
//  - post: POST data of the address (forms), may be null; out: the final one.
//  - page_url: the page the link was found on (Referer of the probe and the
//    new job); null: ForceReferer is the probe's referer.
//  - depth: link depth of the new job.
//  - method: not used (the method is chosen here; the force rule reads the
//    run's default method, the configuration's `method`).
//  - force: LINK_FORCE_ALL queues the job even when the URL filter refuses
//    it, with its force flag set (no duplicate tests); LINK_FORCE_FILTER
//    only passes the URL filter, the job is an ordinary one.
//  - base: 1 for a page's base address: only the URL filter is asked.
//  - charset: the page's charset (PAGE_CHARSET_SIZE area) or null; the link's
//    charset, DefaultPageEncoding when null or empty.
//  - pass_through: the page job's server_charset, stored unchanged as the new
//    job's page_charset; may be null.
// Reads the calling thread's Config.
int link_admit(const Address& page, int mode, Address& link, std::string& url, std::optional<std::string>* post,
               const char* page_url, int depth, const char* method, int force, int base, const char* charset,
               const char* pass_through);
