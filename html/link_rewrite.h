// Link rewriting in pages: the one link pipeline that every link source runs
// for each address it finds (clean, test, resolve, admit, and with
// AdjustHTML on replace the address by the link to its local copy), and the
// small operations on tag text that the scanner and the forms use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "html/link_admit.h"
#include "runtime/relative_link.h"

// The page context of the calling scan. The pipeline never changes scheme,
// host and port (link admission works on copies that are dropped after each
// address); `base` may be rewritten by url_join (a backslash scheme prefix
// turned into slashes). Borrowed texts must outlive the call.
struct LinkPageContext {
    Address page;                        // the page's address (scheme in any case; scheme, host and port count)
    std::string* base = nullptr;         // base address or path for resolving; required
    const char* path = nullptr;          // the page's path (or local path text of a sheet): where relative links start
    const char* page_url = nullptr;      // the page's address: Referer and relative-link origin; may be null
    int mode = 1;                        // the page job's mode (1 GetPage, 0 GetWeb, 2 GetFile)
    int depth = 0;                       // link depth the admitted jobs receive
    const char* method = nullptr;        // the page job's method (handed on, not used)
    int force = 0;                       // LinkForce of the links admitted (playlist EntryRef: LINK_FORCE_FILTER)
    char* charset = nullptr;             // page charset area (PAGE_CHARSET_SIZE) or null
    const char* pass_through = nullptr;  // the page job's server_charset or null
    bool markup = false;                 // values are page or sheet text: character references decoded once
    // What the relative links from this page share, made on the first
    // link (and made again should the page's path or address change).
    std::optional<RelativeLinkPage> relative_from;
};

// A value of page text as the link step reads it (LinkPageContext::markup):
// its character references read as an attribute value's, in the page's
// charset (entities_decode), and its backslashes as characters of that
// charset: one that is a character stands for '/', the 0x5C that is the
// second byte of a character (Shift_JIS "表") stays that byte (url_join then
// takes it as read, RefBackslashes::as_read). An '&' that the references
// leave in the path is written "%26", so that neither the request nor the
// name reads a reference in it again.
void link_value_read(std::string& value, const LinkPageContext& ctx);

// The context of a page or sheet whose links are rewritten; `force` stays 0.
LinkPageContext link_page_context(const Address& page, std::string* base, const char* path, const char* page_url,
                                  int mode, int depth, const char* method, char* charset, const char* pass_through);

// Runs the pipeline for one address.
//  - value: the address text as found (trimmed here);
//  - found: the text searched for in `host_text` when the value is replaced
//    (usually the value untouched);
//  - post: POST data of a form address, or null;
//  - base_flag: 1 only for base tags (link admission then only filters);
//  - host_text: the text in which the first occurrence of `found` is
//    replaced by the link when the address is admitted and AdjustHTML is on.
// Returns 1 when admitted, 0 when refused or skipped (a "://" address of an
// unsupported scheme, a "data:" address with data); `host_text` is changed
// only when a link was made.
int link_rewrite(std::string_view value, std::string_view found, LinkPageContext& ctx,
                 std::optional<std::string>* post, int base_flag, std::string& host_text);

// Like link_rewrite, and hands out the link that was made (nullopt when none
// was made, that is, not admitted or AdjustHTML off).
int link_rewrite_link(std::string_view value, std::string_view found, LinkPageContext& ctx,
                      std::optional<std::string>* post, int base_flag, std::string& host_text,
                      std::optional<std::string>* link_out);

// The position in `tag` of the first occurrence of `name` (lower case),
// compared without regard to case, that does not stand inside single or
// double quotes; null when none. A quote of one kind inside quotes of the
// other kind does not count. No word-boundary test.
const char* tag_find_attribute(const char* tag, const char* name);
char* tag_find_attribute(char* tag, const char* name);

// The value of attribute `name` in `tag` (with `first_tag_only` 1 only the
// text up to the tag's first unquoted '>' is searched). The value is read at
// the first occurrence of the name that passes the boundary tests (a blank,
// '"' or ';' before it, or the text's start; the end, '>', '=' or a blank
// after it), so "src" inside "data-src" or "srcset" does not hide a "src"
// after it. A name without "=" gives
// "yes"; quoted values run to the closing quote (or the end); bare values to
// the first blank, quote, CR, LF or tab. Absent or empty: nullopt. Entities
// are not decoded.
std::optional<std::string> tag_get_attribute_value(const char* tag, const char* name, int first_tag_only);

// Where the value that tag_get_attribute_value(tag, name, 0) reads begins in
// `tag`; nullopt when it reads none (an absent attribute, a name without
// "=", an empty value).
std::optional<std::size_t> tag_attribute_value_position(const std::string& tag, const char* name);

// The attribute names of one tag, read once: the words of its unquoted text,
// so that each attribute asked of the tag is found without copying the tag
// or scanning it again from its start. A word is a run of bytes outside
// quotes that holds no blank, quote, ';', '=' or '>'; an attribute name
// always lies within one. The tag text is borrowed: it must outlive the
// reads. `read` reuses the record's storage, so one record serves a whole
// page.
class TagAttributes {
public:
    TagAttributes() = default;
    explicit TagAttributes(std::string_view tag) { read(tag); }

    // Reads the words of `tag` (up to its first NUL byte).
    void read(std::string_view tag);

    // What tag_get_attribute_value(tag, name, 0) gives, as a view into the
    // tag ("yes" for a name without "=").
    std::optional<std::string_view> value(std::string_view name) const;

    // What tag_attribute_value_position(tag, name) gives.
    std::optional<std::size_t> value_position(std::string_view name) const;

private:
    struct Word {
        std::size_t begin;
        std::size_t end;
    };
    std::optional<std::size_t> find(std::string_view name) const;
    bool may_stand(std::string_view name) const;

    std::string_view tag_;
    std::vector<Word> words_;
    // The first bytes of the words, lower case, as a set of 256 bits: most
    // names asked of a tag open none of its words, which one bit tells.
    std::array<std::uint64_t, 4> initials_{};
};

// The text of `tag` up to its first unquoted '>' (the whole text when `cut`
// is 0), a blank, `attribute` and ">". nullopt when either is null.
std::optional<std::string> tag_append_attribute(const char* tag, const char* attribute, int cut);

// Removes attribute `name` (with its value) from `tag` in place. 0 when it is
// not found or has an empty value, non-zero when something was removed.
int tag_remove_attribute(std::string& tag, const char* name, int first_tag_only);

// An element's text as element_text_until finds it.
struct ElementText {
    int length = -1;                               // -1 when the end text does not occur
    std::optional<std::string> attribute_value;    // the requested attribute of the tag
    std::optional<std::string> text;               // from the tag's '<' up to the end text
};

// For the tag piece `tag` (a pointer into the working page `page`, whose
// untouched copy is `pristine`, both of the same length): the text of
// `pristine` from the tag's '<' up to, not including, the first occurrence
// of `end_text` (lower case, found without regard to case) after it, and the
// value of `attribute` (when given) read from `tag` with first_tag_only 1.
ElementText element_text_until(const char* pristine, const char* page, const char* tag, const char* end_text,
                               const char* attribute);
