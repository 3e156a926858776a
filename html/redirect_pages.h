// Redirect pages: after a redirected fetch, every address of the chain that
// answered with a redirect gets a small page, stored under that address's
// local name, whose meta refresh sends the browser on to the local copy of
// the next address of the chain. A saved page linking to any address of the
// chain thus reaches the final copy offline.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/fetch_types.h"

// Writes one page per hop, from the hop nearest to the final address back to
// the first, and empties `hops`.
//  - hops: the chain in order, the first request first (empty: nothing);
//  - end: the address the chain ended at (an empty query is none; its POST
//    data plays no part);
//  - result: the fetch's outcome (its status, content type and code);
//  - charset: the charset of local file names (handed to the file store).
//  Returns the pages stored, for the caller's statistics.
struct StoredPages {
    std::vector<std::string> files;  // the place of each page stored (directory "/" name)
    std::uint64_t bytes = 0;
};
StoredPages redirect_stubs_write(std::vector<RedirectHop>& hops, const Address& end, const FetchResult& result,
                                 const char* charset);

// The text of one redirect page: the page template filled with `charset`
// and `link` (both HTML-escaped), followed, when InfoSourcePage is on, by
// the comment naming `hop_url`.
std::string redirect_page_text(std::string_view charset, std::string_view link, std::string_view hop_url);
