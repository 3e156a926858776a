#include "html/css_rewrite.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "config/config.h"
#include "html/html_rewrite.h"
#include "runtime/ascii.h"
#include "runtime/charsets.h"
#include "runtime/codecs.h"
#include "runtime/strings.h"

namespace {


constexpr const char* kSavedSheetPrefix = "/*Ulozeno pomoci software Harvel v0.11 Brenvik. Ulozeno z adresy: ";
constexpr size_t npos = std::string_view::npos;

// One remembered forward search, valid while later searches start at or
// after the position it started from and before what it found.
struct SearchMemo {
    size_t from = 0;
    size_t at = npos;
    bool searched = false;

    template <class Find>
    size_t find(size_t start, Find f)
    {
        if (searched && from <= start && (at == npos || at >= start)) return at;
        searched = true;
        from = start;
        at = f(start);
        return at;
    }
};

// Searches of one scan of a sheet: the next single quote, double quote and
// line end.
struct CssMemo {
    SearchMemo single_quote;
    SearchMemo double_quote;
    SearchMemo line_end;
};

// A reference found in `text` starting at `start` (just after "url").
struct CssRef {
    int length = -1;     // characters from `start` through the ')' (or to the end)
    size_t url_begin = 0;
    size_t url_end = 0;  // the address is text[url_begin, url_end)
    bool closed = false; // the reference has its ')'
};

// Whether the byte at `at` is escaped: an odd run of backslashes stands
// right before it.
bool escaped_at(std::string_view text, size_t at)
{
    size_t run = 0;
    while (at > run && text[at - run - 1] == '\\') ++run;
    return run % 2 == 1;
}

// The first `c` at or after `from` that no backslash escapes; npos when none.
// `found` is where a plain search from `from` met the first `c`.
size_t unescaped_from(std::string_view text, char c, size_t found)
{
    while (found != npos && escaped_at(text, found)) found = text.find(c, found + 1);
    return found;
}

CssRef css_reference(std::string_view text, size_t start, CssMemo* memo)
{
    CssRef ref;
    const size_t n = text.size();
    size_t open = text.find('(', start);
    size_t first_close = text.find(')', start);
    if (open != npos && first_close != npos && open > first_close) return ref;

    size_t close = npos;
    if (open == npos) {
        ref.url_begin = start;
        close = first_close;
    } else {
        ref.url_begin = open + 1;
        size_t k = ref.url_begin;
        while (k < n && ascii_is_blank(text[k])) ++k;
        close = npos;
        if (k < n && (text[k] == '"' || text[k] == '\'')) {
            // A quoted address: its ')' is the first one after the closing
            // quote, which must come before the line ends.
            const char q = text[k];
            auto find_quote = [&](size_t from) { return text.find(q, from); };
            auto find_line_end = [&](size_t from) { return text.find_first_of("\r\n", from); };
            size_t end_quote = memo ? (q == '"' ? memo->double_quote : memo->single_quote).find(k + 1, find_quote)
                                    : find_quote(k + 1);
            size_t line_end = memo ? memo->line_end.find(k + 1, find_line_end) : find_line_end(k + 1);
            end_quote = unescaped_from(text, q, end_quote);
            if (end_quote != npos && (line_end == npos || end_quote < line_end)) close = text.find(')', end_quote + 1);
        }
        if (close == npos) close = unescaped_from(text, ')', text.find(')', ref.url_begin));
    }
    ref.closed = close != npos;
    if (!ref.closed) close = n;
    ref.url_end = close;
    ref.length = static_cast<int>(close + (ref.closed ? 1 : 0) - start);
    return ref;
}

// The address as css_url_parse gives it: entities decoded (unless the text's
// references were read already), quotes removed, entities encoded again.
std::string clean_url(std::string_view raw, std::string_view charset = {}, bool references_read = false)
{
    std::string url(raw);
    if (!references_read) entities_decode(url, charset);
    std::string bare;
    bare.reserve(url.size());
    for (char c : url)
        if (c != '"' && c != '\'') bare += c;
    entities_encode(bare);
    return bare;
}

std::string trimmed(std::string_view s)
{
    std::string t(s);
    string_trim(t);
    return t;
}

// White space as CSS reads it after a hexadecimal escape.
bool css_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The address text a reference holds between its quotes (or parentheses)
// and what it names: the text as written (searched for when the link
// replaces it) and the address read from it.
struct SheetAddress {
    std::string written;
    std::string address;
};

// The address of a url() reference whose text (between its parentheses)
// holds a backslash: the quotes around it go, and its escapes are read.
SheetAddress escaped_reference(std::string_view raw, std::string_view charset)
{
    std::string text = trimmed(raw);
    if (!text.empty() && (text[0] == '"' || text[0] == '\'')) {
        const size_t close = unescaped_from(text, text[0], text.find(text[0], 1));
        text = text.substr(1, close == npos ? npos : close - 1);
    }
    SheetAddress a;
    a.address = trimmed(css_unescape(text, charset));
    a.written = std::move(text);
    return a;
}

// What a page's link steps read a sheet's addresses in: its charset.
std::string sheet_charset(const LinkPageContext& ctx) { return link_charset_of(config_current(), ctx.charset); }

// A text of CSS as CSS reads it, and where each part of what it reads
// stands in the text as written. Most texts read as they are written; where
// they do not, the link of an address replaces the text as written.
class CssReading {
public:
    // A sheet's or a style element's text, read as characters of `charset`:
    // the second byte of a two-byte character (the 0x5C of Shift_JIS "表")
    // is no backslash, and reads as the escape of that byte.
    static CssReading sheet(std::string_view written, std::string_view charset)
    {
        CssReading r(written, false);
        r.read(charset);
        return r;
    }

    // A style attribute's value: the page reads its character references
    // first, as it reads any attribute value; what CSS then reads is the
    // text they stand for (characters beyond ASCII as CSS escapes of them).
    static CssReading style_attribute(std::string_view written, std::string_view charset)
    {
        CssReading r(written, true);
        r.read(charset);
        return r;
    }

    std::string_view text() const { return expansions_.empty() ? written_ : std::string_view(read_); }
    std::string_view written() const { return written_; }
    // Whether the page's character references are read in text() already.
    bool references_read() const { return references_; }

    // Where the text read from `at` on begins as written: a place inside an
    // expansion takes the whole of it.
    size_t written_begin(size_t at) const { return written_at(at, false); }
    // Where the text read up to `at` ends as written: a place inside an
    // expansion takes the whole of it.
    size_t written_end(size_t at) const { return written_at(at, true); }

private:
    CssReading(std::string_view written, bool references) : written_(written), references_(references) {}

    // Written text read as other text.
    struct Expansion {
        size_t read_begin;
        size_t read_end;
        size_t written_begin;
        size_t written_end;
    };

    void read(std::string_view charset)
    {
        const std::vector<size_t> trails = trail_byte_positions(written_, charset, '\\');
        if (trails.empty() && (!references_ || written_.find('&') == npos)) return;
        size_t next_trail = 0;
        size_t i = 0;
        while (i < written_.size()) {
            if (next_trail < trails.size() && trails[next_trail] == i) {
                expand(i, 1, "\\5c ");
                ++next_trail;
                ++i;
                continue;
            }
            if (references_ && written_[i] == '&') {
                if (const std::optional<CharacterReference> ref =
                        character_reference_at(written_, i, ReferenceRule::attribute)) {
                    expand(i, ref->length, css_character(ref->code));
                    i += ref->length;
                    continue;
                }
            }
            read_.push_back(written_[i++]);
        }
        // Nothing read otherwise: the text is read as written.
        if (expansions_.empty()) read_.clear();
    }

    // A character as CSS reads it: ASCII as itself (a reference to a quote
    // or a backslash is one), any other as its escape.
    static std::string css_character(std::uint32_t code)
    {
        if (code < 0x80) return std::string(1, static_cast<char>(code));
        std::string escape = "\\";
        bool digits = false;
        for (int shift = 20; shift >= 0; shift -= 4) {
            const auto digit = static_cast<unsigned>(code >> shift) & 15u;
            if (digit == 0 && !digits) continue;
            digits = true;
            escape.push_back(hex_digit(digit));
        }
        return escape + " ";
    }

    void expand(size_t at, size_t length, std::string_view as)
    {
        expansions_.push_back({read_.size(), read_.size() + as.size(), at, at + length});
        read_.append(as);
    }

    size_t written_at(size_t at, bool end) const
    {
        // The last expansion that begins before `at` (at it, for a begin).
        auto after = std::upper_bound(expansions_.begin(), expansions_.end(), at,
                                      [end](size_t place, const Expansion& e) {
                                          return end ? place <= e.read_begin : place < e.read_begin;
                                      });
        if (after == expansions_.begin()) return at;
        const Expansion& e = *(after - 1);
        if (at < e.read_end) return end ? e.written_end : e.written_begin;
        return e.written_end + (at - e.read_end);
    }

    std::string_view written_;
    bool references_ = false;
    std::string read_;
    std::vector<Expansion> expansions_;
};

// Writes a text of CSS as written, with the links in place of the addresses
// they replace.
class SheetWriter {
public:
    SheetWriter(const CssReading& reading, std::string& out) : reading_(reading), out_(out) {}

    // The text as written up to where the text read at `at` stands.
    void through(size_t at)
    {
        const size_t w = reading_.written_begin(at);
        if (w > done_) out_.append(reading_.written().substr(done_, w - done_));
        done_ = std::max(done_, w);
    }

    // The text read in [begin, end) is written as `with`.
    void replace(size_t begin, size_t end, std::string_view with)
    {
        through(begin);
        out_.append(with);
        done_ = std::max(done_, reading_.written_end(end));
    }

private:
    const CssReading& reading_;
    std::string& out_;
    size_t done_ = 0;  // where the text as written is written up to
};

// Runs the link step for one address of a sheet, written as `found` in
// `host` (read text from `host_begin` on), which the link replaces. A
// fragment alone ("url(#mask)") names a part of the document that uses the
// sheet, not of the sheet: there is nothing to fetch and the reference
// stays as written.
void sheet_link(const std::string& address, std::string_view found, size_t host_begin, std::string_view host,
                LinkPageContext& ctx, SheetWriter& writer)
{
    if (address.empty() || address[0] == '#') return;
    const size_t at = found.empty() ? npos : host.find(found);
    std::string scratch(host);
    std::optional<std::string> link;
    link_step(address, found, ctx, nullptr, 0, scratch, &link);
    if (link && at != npos) writer.replace(host_begin + at, host_begin + at + found.size(), *link);
}

// An address that CSS escapes stand for, handed to the link step, which
// reads the character references of a page's text: its own characters
// written so, it reads no reference in them.
std::string escaped_address(std::string text)
{
    return entities_encode(text);
}

// Where an "@import" at `at` is followed by a string: the string's quotes
// (open, close), or nullopt when a url() or nothing of the kind follows, or
// the string does not end on its line.
std::optional<std::pair<size_t, size_t>> import_string(std::string_view text, size_t at)
{
    const size_t open = ascii_skip_blanks(text, at + 7);
    if (open >= text.size() || (text[open] != '"' && text[open] != '\'')) return std::nullopt;
    const size_t close = unescaped_from(text, text[open], text.find(text[open], open + 1));
    if (close == npos || text.find_first_of("\r\n", open) < close) return std::nullopt;
    return std::make_pair(open, close);
}

// The next "@import" at or after `from`, case ignored; npos when none.
size_t next_import(std::string_view text, size_t from)
{
    return find_markup_ci(text, "@import", from);
}

// The link step for the string of an "@import" whose quotes stand at
// `open` and `close`.
void import_link(std::string_view text, size_t open, size_t close, const std::string& charset, LinkPageContext& ctx,
                 SheetWriter& writer)
{
    const std::string_view written = text.substr(open + 1, close - open - 1);
    const std::string address = trimmed(css_unescape(written, charset));
    const std::string as_written = trimmed(written);
    const std::string_view found = written.find('\\') == npos ? std::string_view(as_written) : written;
    sheet_link(escaped_address(address), found, open, text.substr(open, close + 1 - open), ctx, writer);
}

// The link step for the address of a url() reference, whose text between
// its parentheses is `raw` and which runs from `r` on as `body`.
void url_link(std::string_view raw, std::string_view body, size_t r, const CssReading& reading,
              const std::string& charset, LinkPageContext& ctx, SheetWriter& writer)
{
    if (raw.find('\\') != npos) {
        // A backslash starts an escape: the address is what the escapes
        // say, and the link replaces the text as written.
        const SheetAddress a = escaped_reference(raw, charset);
        sheet_link(escaped_address(a.address), a.written, r, body, ctx, writer);
        return;
    }
    // References are characters of the page, read in its charset.
    const std::string url = trimmed(
        clean_url(raw, raw.find('&') == npos ? std::string() : charset, reading.references_read()));
    // The address is searched in the reference by its trimmed text; when
    // entity encoding changed it ("a&b" became "a&amp;b"), by the text as
    // written.
    std::string found = url;
    if (body.find(found) == std::string_view::npos) {
        std::string written = trimmed(raw);
        if (written.size() >= 2 && (written[0] == '"' || written[0] == '\'') && written.back() == written[0])
            written = trimmed(std::string_view(written).substr(1, written.size() - 2));
        found = written;
    }
    sheet_link(url, found, r, body, ctx, writer);
}

void rewrite_urls(const CssReading& reading, LinkPageContext& ctx, std::string& out)
{
    const std::string_view text = reading.text();
    const std::string charset = sheet_charset(ctx);
    SheetWriter writer(reading, out);
    const size_t n = text.size();
    CssMemo memo;
    size_t import_at = next_import(text, 0);
    size_t p = 0;
    while (p < n) {
        if (import_at != npos && import_at < p) import_at = next_import(text, p);
        // The next "url", case ignored.
        size_t u = npos;
        const size_t search_end = import_at == npos ? n : import_at;
        for (size_t i = p; i + 3 <= n && i < search_end; ++i) {
            if (ascii_lower(text[i]) == 'u' && ascii_lower(text[i + 1]) == 'r' && ascii_lower(text[i + 2]) == 'l') {
                u = i;
                break;
            }
        }
        if (u == npos && import_at != npos) {
            // An "@import" of a string names a sheet as url() does.
            const std::optional<std::pair<size_t, size_t>> string = import_string(text, import_at);
            if (!string) {
                p = import_at + 7;
                continue;
            }
            import_link(text, string->first, string->second, charset, ctx, writer);
            p = string->second + 1;
            continue;
        }
        if (u == npos) break;
        const size_t r = u + 3;
        size_t k = r;
        while (k < n && ascii_is_blank(text[k])) ++k;
        if (k >= n || text[k] != '(') {
            p = r;
            continue;
        }

        const CssRef ref = css_reference(text, r, &memo);
        const std::string_view body = text.substr(r, ref.url_end - r);  // the reference without its ')'
        url_link(text.substr(ref.url_begin, ref.url_end - ref.url_begin), body, r, reading, charset, ctx, writer);
        // A reference the text ends inside gains no ')': the rest is copied as it stands.
        p = r + static_cast<size_t>(ref.length);
    }
    writer.through(n);
}

}  // namespace

CssUrl css_url_parse(std::string_view text)
{
    CssUrl result;
    CssRef ref = css_reference(text, 0, nullptr);
    if (ref.length < 0) return result;
    result.length = ref.length;
    result.url = clean_url(text.substr(ref.url_begin, ref.url_end - ref.url_begin));
    result.source = std::string(text.substr(0, static_cast<size_t>(ref.length)));
    return result;
}

std::string css_unescape(std::string_view text, std::string_view charset)
{
    AddressBytes out(charset);
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i++];
        if (c != '\\') {
            out.raw(c);
            continue;
        }
        if (i >= text.size()) break;  // a backslash at the end stands for nothing
        if (text[i] == '\n' || text[i] == '\f' || text[i] == '\r') {
            // An escaped line end continues the string on the next line.
            i += text.compare(i, 2, "\r\n") == 0 ? 2 : 1;
            continue;
        }
        uint32_t code = 0;
        size_t digits = 0;
        while (digits < 6 && i < text.size() && hex_value(text[i]) >= 0) {
            code = code * 16 + static_cast<uint32_t>(hex_value(text[i]));
            ++i;
            ++digits;
        }
        if (digits == 0) {
            out.raw(text[i++]);  // any other character stands for itself
            continue;
        }
        if (i < text.size() && css_white_space(text[i]))
            i += text.compare(i, 2, "\r\n") == 0 ? 2 : 1;
        out.character(code);  // 0, surrogates and codes out of range read as U+FFFD, as in CSS
    }
    return out.take();
}

void css_rewrite_urls(std::string_view text, LinkPageContext& ctx, std::string& out, CssSource source)
{
    const std::string charset = sheet_charset(ctx);
    rewrite_urls(source == CssSource::style_attribute ? CssReading::style_attribute(text, charset)
                                                      : CssReading::sheet(text, charset),
                 ctx, out);
}

std::string css_saved_comment(const char* page_url)
{
    return string_concat(kSavedSheetPrefix, page_url, "*/");
}

std::optional<std::string> css_rewrite(char* sheet, int64_t length, const Address& address, const char* path,
                                       const char* page_url, int mode, int depth, const char* method, char* charset,
                                       const char* pass_through, const char* own_path)
{
    if (!sheet || length < 0) length = 0;
    for (int64_t i = 0; i < length; ++i)
        if (sheet[i] == '\0') sheet[i] = ' ';

    const Config* cfg = config_current();
    if (cfg && depth > cfg->max_hops) return std::nullopt;

    const std::string text(sheet ? sheet : "", static_cast<size_t>(length));

    // The sheet's charset from its first "@charset" rule.
    const char* at = stristr(text.c_str(), "@charset");
    if (at) {
        size_t begin = static_cast<size_t>(at - text.c_str());
        size_t end = text.find_first_of(";\r\n", begin);
        std::string rule = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (rule.size() > 8) {
            rule[8] = '=';
            std::optional<std::string> value = tag_get_attribute_value(rule.c_str(), "@charset", 0);
            // A name that does not fit the charset area leaves it as it was.
            if (value && !value->empty() && value->size() < PAGE_CHARSET_SIZE && charset)
                charset_area_set(charset, *value);
        }
    }

    std::string base = own_path ? own_path : (path ? path : "");
    LinkPageContext ctx =
        link_page_context(address, &base, path, page_url, mode, depth, method, charset, pass_through);
    ctx.markup = true;

    std::string out;
    out.reserve(text.size() + 1);
    css_rewrite_urls(text, ctx, out, CssSource::sheet);
    if (cfg && cfg->info_source_page == 0) out += css_saved_comment(page_url);
    return out;
}
