// Style-sheet rewriting: every url() reference of a sheet is admitted (so
// the image, font or imported sheet is copied too) and, with AdjustHTML on,
// replaced by the link to its local copy; the sheet's "@charset" rule sets
// its charset; a comment naming the source address ends the sheet. The
// url() scanner is shared with the HTML rewriter (style elements and style
// attributes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "html/link_rewrite.h"

// One parsed url() reference.
struct CssUrl {
    int length = -1;                    // characters of `source`; -1 when the '(' stands after the ')'
    std::optional<std::string> url;     // the address inside the parentheses, quotes removed
    std::optional<std::string> source;  // the reference text through its ')' (to the end without one)
};

// Parses the text that follows the keyword "url". The reference starts at
// the text's start and ends at its own ')': for a quoted address (the first
// character after '(' and blanks is a quote) the first ')' after the closing
// quote, else the first ')' after '(' (the end of the text when there is
// none). Without '(' the address starts at the text's first character. The
// url has HTML entities decoded, every single and double quote removed and
// the entities encoded again.
CssUrl css_url_parse(std::string_view text);

// The text of a style sheet's string or url() with its escapes read as CSS
// reads them: a backslash and one to six hexadecimal digits (and one white
// space after them) stand for that character, a backslash and a line end
// for nothing, a backslash and any other character for that character. The
// characters and the text around them make one address in one encoding
// (AddressBytes of `charset`): a character is the bytes it has written raw
// in a sheet of `charset` while the charset has some for each, else the
// whole address is UTF-8. 0, a surrogate or a code beyond U+10FFFF stands
// for U+FFFD, as in CSS.
std::string css_unescape(std::string_view text, std::string_view charset);

// The sheet rewriter.
//  - sheet, length: the sheet's bytes (NUL bytes become blanks in place);
//  - address: the sheet's final address (its scheme, host and port count);
//  - path: the sheet's local path text (start of relative links);
//  - page_url: the sheet's address (Referer of its links, text of the
//    closing comment);
//  - mode: the sheet job's run mode, handed to link admission;
//  - depth: link depth of the links found (sheet depth + 1);
//  - method: the sheet job's method (handed on to link admission);
//  - charset: the sheet's charset area (PAGE_CHARSET_SIZE bytes, in/out, may
//    be null); an "@charset" rule that fits replaces its content;
//  - pass_through: the sheet job's server_charset;
//  - own_path: the path of the sheet's own final address with its query (the
//    base of its references); null: `path`.
// Returns the rewritten sheet, or nullopt when `depth` is greater than
// MaxHops: then nothing is rewritten or admitted and the caller keeps the
// sheet as fetched.
std::optional<std::string> css_rewrite(char* sheet, int64_t length, const Address& address, const char* path,
                                       const char* page_url, int mode, int depth, const char* method, char* charset,
                                       const char* pass_through, const char* own_path = nullptr);

// The comment that ends a rewritten sheet: "/*Ulozeno pomoci software Harvel
// v0.11 Brenvik. Ulozeno z adresy: " page_url "*/".
std::string css_saved_comment(const char* page_url);

// What a text handed to css_rewrite_urls is: a sheet's or a style
// element's own text, or the value of a style attribute, whose character
// references the page reads before CSS reads the text.
enum class CssSource { sheet, style_attribute };

// Copies `text` to `out`, running the link step for the address of every
// url() reference (case of "url" ignored) and of every "@import" of a
// string with the page context `ctx`, and replacing the address's text as
// written by the link when one was made (a reference the text ends in gets
// its ")"). A "url" not followed by '(' (after blanks) is copied like other
// text; an empty reference is left alone. The text is read as characters of
// the charset of `ctx` (a Shift_JIS 0x5C after a first byte is no
// backslash); an address written with CSS escapes is the text they stand
// for (css_unescape), and its link replaces the text as written.
void css_rewrite_urls(std::string_view text, LinkPageContext& ctx, std::string& out,
                      CssSource source = CssSource::sheet);
