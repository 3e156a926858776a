#include "html/css_rewrite.h"

#include "config/config.h"
#include "html/html_rewrite.h"
#include "runtime/ascii.h"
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
            if (end_quote != npos && (line_end == npos || end_quote < line_end)) close = text.find(')', end_quote + 1);
        }
        if (close == npos) close = text.find(')', ref.url_begin);
    }
    ref.closed = close != npos;
    if (!ref.closed) close = n;
    ref.url_end = close;
    ref.length = static_cast<int>(close + (ref.closed ? 1 : 0) - start);
    return ref;
}

// The address as css_url_parse gives it: entities decoded, quotes removed,
// entities encoded again.
std::string clean_url(std::string_view raw)
{
    std::string url(raw);
    entities_decode(url);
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

void rewrite_urls(std::string_view text, LinkPageContext& ctx, std::string& out)
{
    const size_t n = text.size();
    CssMemo memo;
    size_t p = 0;
    while (p < n) {
        // The next "url", case ignored.
        size_t u = npos;
        for (size_t i = p; i + 3 <= n; ++i) {
            if (ascii_lower(text[i]) == 'u' && ascii_lower(text[i + 1]) == 'r' && ascii_lower(text[i + 2]) == 'l') {
                u = i;
                break;
            }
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
        std::string url = trimmed(clean_url(text.substr(ref.url_begin, ref.url_end - ref.url_begin)));
        // A fragment alone ("url(#mask)") names a part of the document
        // that uses the sheet, not of the sheet: there is nothing to fetch
        // and the reference stays as written.
        if (!url.empty() && url[0] != '#') {
            // The address is searched in the reference by its trimmed text;
            // when entity encoding changed it ("a&b" became "a&amp;b"), by
            // the text as written.
            std::string found = url;
            if (body.find(found) == std::string::npos) {
                std::string raw = trimmed(text.substr(ref.url_begin, ref.url_end - ref.url_begin));
                if (raw.size() >= 2 && (raw[0] == '"' || raw[0] == '\'') && raw.back() == raw[0])
                    raw = trimmed(std::string_view(raw).substr(1, raw.size() - 2));
                found = raw;
            }
            link_step(url, found, ctx, nullptr, 0, body);
        }
        out.append(text.substr(u, 3));
        out += body;
        out += ')';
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
