#include "html/css_rewrite.h"

#include <optional>
#include <utility>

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

// The address as css_url_parse gives it: entities decoded, quotes removed,
// entities encoded again.
std::string clean_url(std::string_view raw, std::string_view charset = {})
{
    std::string url(raw);
    entities_decode(url, charset);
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

// Runs the link step for one address of a sheet, written as `written` in
// `host` (which the link replaces it in). A fragment alone ("url(#mask)")
// names a part of the document that uses the sheet, not of the sheet: there
// is nothing to fetch and the reference stays as written.
void sheet_link(const std::string& address, const std::string& written, LinkPageContext& ctx, std::string& host)
{
    if (address.empty() || address[0] == '#') return;
    link_step(address, written, ctx, nullptr, 0, host);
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

void rewrite_urls(std::string_view text, LinkPageContext& ctx, std::string& out)
{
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
            out.append(text.substr(p, import_at - p));
            const std::optional<std::pair<size_t, size_t>> string = import_string(text, import_at);
            if (!string) {
                out.append(text.substr(import_at, 7));
                p = import_at + 7;
                continue;
            }
            const auto [open, close] = *string;
            std::string quoted(text.substr(open, close + 1 - open));
            const std::string written(text.substr(open + 1, close - open - 1));
            const std::string address = trimmed(css_unescape(written, sheet_charset(ctx)));
            sheet_link(address, written.find('\\') == npos ? address : written, ctx, quoted);
            out.append(text.substr(import_at, open - import_at));
            out += quoted;
            p = close + 1;
            continue;
        }
        if (u == npos) {
            out.append(text.substr(p));
            return;
        }
        out.append(text.substr(p, u - p));
        const size_t r = u + 3;
        size_t k = r;
        while (k < n && ascii_is_blank(text[k])) ++k;
        if (k >= n || text[k] != '(') {
            out.append(text.substr(u, 3));
            p = r;
            continue;
        }

        CssRef ref = css_reference(text, r, &memo);
        std::string body(text.substr(r, ref.url_end - r));  // the reference without its ')'
        const std::string_view raw = text.substr(ref.url_begin, ref.url_end - ref.url_begin);
        if (raw.find('\\') != npos) {
            // A backslash starts an escape: the address is what the escapes
            // say, and the link replaces the text as written.
            const SheetAddress a = escaped_reference(raw, sheet_charset(ctx));
            sheet_link(a.address, a.written, ctx, body);
        } else {
            // References are characters of the page, read in its charset.
            std::string url = trimmed(clean_url(raw, raw.find('&') == npos ? std::string() : sheet_charset(ctx)));
            // The address is searched in the reference by its trimmed text;
            // when entity encoding changed it ("a&b" became "a&amp;b"), by
            // the text as written.
            std::string found = url;
            if (body.find(found) == std::string::npos) {
                std::string written = trimmed(raw);
                if (written.size() >= 2 && (written[0] == '"' || written[0] == '\'') && written.back() == written[0])
                    written = trimmed(std::string_view(written).substr(1, written.size() - 2));
                found = written;
            }
            sheet_link(url, found, ctx, body);
        }
        out.append(text.substr(u, 3));
        out += body;
        // A reference the text ends inside gains no ')'.
        if (ref.closed) out += ')';
        p = r + static_cast<size_t>(ref.length);
    }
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
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i++];
        if (c != '\\') {
            out.push_back(c);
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
            out.push_back(text[i++]);  // any other character stands for itself
            continue;
        }
        if (i < text.size() && css_white_space(text[i]))
            i += text.compare(i, 2, "\r\n") == 0 ? 2 : 1;
        std::string bytes = character_bytes(code, charset);
        if (bytes.empty()) bytes = character_bytes(0xFFFD, charset);  // as CSS reads 0, surrogates, out of range
        out += bytes;
    }
    return out;
}

void css_rewrite_urls(std::string_view text, LinkPageContext& ctx, std::string& out)
{
    rewrite_urls(text, ctx, out);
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
    rewrite_urls(text, ctx, out);
    if (cfg && cfg->info_source_page == 0) out += css_saved_comment(page_url);
    return out;
}
