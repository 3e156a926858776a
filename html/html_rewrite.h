// The HTML scanner and rewriter: turns one fetched page into the text saved
// for offline browsing. The page is read in two passes: pass 1 follows the
// embedded resources (src, background, data and style attributes, the
// candidates of srcset attributes of img and source elements, url()
// references of style elements), pass 2 the navigation (href attributes,
// meta refreshes, forms). Both passes honour base tags and take the page's
// charset from a meta Content-Type tag. Every address found goes through the
// link step (link_rewrite_link unless a test replaced it), which admits it
// and, with AdjustHTML on, replaces it by the link to its local copy. The
// page reaches its copy byte for byte but for the links' values: text (a
// '<' that opens no markup is text, as browsers read it), comments,
// declarations, the text of elements that hold no markup (script, style,
// textarea, title, ...) and tags without a link are copied as they stand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "html/link_rewrite.h"

// Selectors of html_rewrite.
constexpr int HTML_PASS_RESOURCES = 1;   // pass 1 alone, with the closing comment
constexpr int HTML_PASS_NAVIGATION = 2;  // pass 2 alone, with the closing comment
constexpr int HTML_BOTH_PASSES = 63;     // pass 1 without the comment, then pass 2 with it

// Rewrites one page.
//  - page, length: the page's bytes, NUL bytes included (left unchanged);
//    a page in UTF-16 or UTF-32 (by its charset or byte order mark) is
//    returned exactly as given, unscanned;
//  - address: the page's final address (its scheme, host and port count);
//  - path: the page's local path text (where relative links to local copies
//    start);
//  - page_url: the page's full address: the Referer of its links, the
//    address relative base tags are resolved against, and the address named
//    in the closing comment;
//  - mode: the run mode of the page's job (1 GetPage, 0 GetWeb, 2 GetFile),
//    handed to link admission and the URL filter;
//  - depth: the link depth given to links found here (page depth + 1);
//  - method: the page job's method (handed on to link admission);
//  - selector: HTML_BOTH_PASSES, HTML_PASS_RESOURCES or HTML_PASS_NAVIGATION;
//  - charset: the page's charset area (PAGE_CHARSET_SIZE bytes, in/out, may
//    be null): when it is empty, the first meta Content-Type charset that
//    fits fills it;
//  - pass_through: the page job's server_charset, handed to link admission;
//  - own_path: the path of the page's own final address with its query (the
//    first base for resolving links: "?page=2" in list.php?page=1 asks for
//    list.php?page=2, whatever the local name); null: `path`.
// Returns the rewritten page; nullopt for an unknown selector, or when the
// calling thread is asked to stop (before or while the page is scanned: a
// large page is not finished first).
std::optional<std::string> html_rewrite(char* page, int64_t length, const Address& address, const char* path,
                                        const char* page_url, int mode, int depth, const char* method, int selector,
                                        char* charset, const char* pass_through, const char* own_path = nullptr);

// One pass over the page (arguments as html_rewrite, plus): `base`, the base
// address shared by both passes (a base tag changes it); `pass` 1 or 2;
// `comment` 1 appends the closing comment (when InfoSourcePage is on). When
// the calling thread is asked to stop, the pass ends early: what it returns
// then is cut short (html_rewrite gives such a page up).
std::string html_rewrite_pass(char* page, int64_t length, const Address& address, std::string& base, const char* path,
                              const char* page_url, int mode, int depth, const char* method, int pass, int comment,
                              char* charset, const char* pass_through);

// The comment that ends a saved page: "<!--Ulozeno pomoci software Harvel
// v0.11 Brenvik. Ulozeno z adresy: " page_url "-->".
std::string html_saved_page_comment(const char* page_url);

// Fills a charset area (PAGE_CHARSET_SIZE bytes) from `name`: a name that
// fits (at most PAGE_CHARSET_SIZE - 1 bytes, no NUL) is copied and 1 is
// returned; any other leaves the area empty and gives 0. Callers fill the
// area of html_rewrite and css_rewrite from a FetchResult's charset this way.
int charset_area_set(char* area, std::string_view name);

// --- The link step -------------------------------------------------------

// The operation that the scanner, the forms and the style-sheet rewriter run
// for every address they find; link_rewrite_link by default.
using LinkStepFn = int (*)(std::string_view value, std::string_view found, LinkPageContext& ctx,
                           std::optional<std::string>* post, int base_flag, std::string& host_text,
                           std::optional<std::string>* link_out);

// Replaces the link step (tests record addresses this way); nullptr restores
// link_rewrite_link. Returns the step that was in use. Call it only while no
// page is being scanned.
LinkStepFn link_step_override(LinkStepFn fn);

// Runs the link step in use.
int link_step(std::string_view value, std::string_view found, LinkPageContext& ctx, std::optional<std::string>* post,
              int base_flag, std::string& host_text, std::optional<std::string>* link_out = nullptr);

// The address of a meta refresh's `content` value ("0; url=a b.txt"), as
// browsers take it: after the first "url" that opens a word and is followed
// by "=", up to the end of the content, with the quotes around it and the
// blanks around it removed. nullopt when there is none or it is empty.
std::optional<std::string_view> refresh_address(std::string_view content);

// Where the link step should start looking for `found` in a tag text (the
// text between '<' and '>'): the first occurrence that lies wholly inside an
// attribute value, so that an address that also spells the element's name
// or an attribute's name is replaced where it stands as a value; without
// one, the end of the element's name.
std::size_t tag_link_position(std::string_view tag, std::string_view found);

// --- Tag extents ---------------------------------------------------------

// Remembers the first "</" at or after a position, so that finding the ends
// of many tags stays linear in the length of the page.
struct TagEndMemo {
    std::size_t from = 0;
    std::size_t at = std::string_view::npos;  // npos: not searched yet, or none
    bool searched = false;
};

// Where a tag ends. `start` is just after its '<'. The tag ends at its first
// '>' outside a quoted attribute value (a quote counts only where it opens a
// value, right after "=" and blanks, so "don't" in a bare value does not);
// from the first "</" on, quotes no longer count. A '<' does not end a tag
// (<a href=x <b> is one tag, as browsers read it). Returns the position of
// that '>' and sets *closed to true, or text.size() and false when the text
// ends inside the tag.
std::size_t html_tag_end(std::string_view text, std::size_t start, bool* closed, TagEndMemo* memo);
