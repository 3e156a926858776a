#include "html/link_rewrite.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "config/config.h"
#include "config/store_settings.h"
#include "runtime/ascii.h"
#include "runtime/charsets.h"
#include "runtime/codecs.h"
#include "runtime/file_store.h"
#include "runtime/local_name.h"
#include "runtime/relative_link.h"
#include "runtime/strings.h"
#include "runtime/url.h"

namespace {


// Offset of the first '>' of `tag` that stands outside single and double
// quotes (a quote of one kind inside quotes of the other does not count);
// the text's length when there is none.
size_t unquoted_tag_end(std::string_view tag)
{
    bool in_double = false;
    bool in_single = false;
    for (size_t i = 0; i < tag.size(); ++i) {
        char c = tag[i];
        if (c == '"' && !in_single)
            in_double = !in_double;
        else if (c == '\'' && !in_double)
            in_single = !in_single;
        else if (c == '>' && !in_double && !in_single)
            return i;
    }
    return tag.size();
}

// Where a value that starts at `at` (after "=" and blanks) begins and ends
// in `text`; `end_with_quote` is just after the closing quote when there is one.
struct ValueSpan {
    size_t begin = 0;
    size_t end = 0;
    size_t end_with_quote = 0;
};

ValueSpan value_span(std::string_view text, size_t at)
{
    ValueSpan v;
    if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
        char quote = text[at];
        size_t b = at + 1;
        while (b < text.size() && ascii_is_blank(text[b])) ++b;
        size_t e = text.find(quote, b);
        v.begin = b;
        if (e == std::string_view::npos) {
            v.end = v.end_with_quote = text.size();
        } else {
            v.end = e;
            v.end_with_quote = e + 1;
        }
        return v;
    }
    size_t e = at;
    while (e < text.size() && !ascii_is_blank(text[e]) && text[e] != '"' && text[e] != '\'') ++e;
    v.begin = at;
    v.end = v.end_with_quote = e;
    return v;
}

bool ends_name(char c) { return c == '\0' || c == '>' || c == '=' || ascii_is_blank(c); }

}  // namespace

// ---------------------------------------------------------------------------
// Tag helpers

namespace {

// Where `name` (lower case) first occurs in `text` outside single and double
// quotes, case ignored, at a place that `accept` takes; npos when it does
// not. The text ends at its first NUL byte.
template <typename Accept>
size_t find_unquoted(std::string_view text, std::string_view name, Accept accept)
{
    bool in_double = false;
    bool in_single = false;
    for (size_t p = 0; p < text.size() && text[p] != '\0'; ++p) {
        const char c = text[p];
        if (c == '"' && !in_single) {
            in_double = !in_double;
            continue;
        }
        if (c == '\'' && !in_double) {
            in_single = !in_single;
            continue;
        }
        if (in_double || in_single) continue;
        size_t i = 0;
        while (i < name.size() && p + i < text.size() && text[p + i] != '\0' && ascii_lower(text[p + i]) == name[i])
            ++i;
        if (i == name.size() && accept(p)) return p;
    }
    return std::string_view::npos;
}

size_t find_unquoted(std::string_view text, std::string_view name)
{
    return find_unquoted(text, name, [](size_t) { return true; });
}

}  // namespace

const char* tag_find_attribute(const char* tag, const char* name)
{
    if (!tag || !name) return nullptr;
    const size_t at = find_unquoted(tag, name);
    return at == std::string_view::npos ? nullptr : tag + at;
}

char* tag_find_attribute(char* tag, const char* name)
{
    return const_cast<char*>(tag_find_attribute(static_cast<const char*>(tag), name));
}

namespace {

// Where the value of the attribute whose name (`name_size` bytes) stands at
// `at` in `text` lies: nullopt when the name fails its boundary tests (a
// name at the very start passes them); an empty span (begin == end == npos)
// for a name without "=".
std::optional<ValueSpan> value_span_at(std::string_view text, size_t at, size_t name_size)
{
    const size_t after = at + name_size;
    if (at > 0) {
        char before = text[at - 1];
        if (!(ascii_is_blank(before) || before == '"' || before == ';')) return std::nullopt;
        if (!ends_name(after < text.size() ? text[after] : '\0')) return std::nullopt;
    }

    size_t p = after;
    while (p < text.size() && ascii_is_blank(text[p])) ++p;
    if (p >= text.size() || text[p] != '=') return ValueSpan{std::string::npos, std::string::npos, std::string::npos};
    ++p;
    while (p < text.size() && ascii_is_blank(text[p])) ++p;
    return value_span(text, p);
}

// Where the value of attribute `name` lies in `text`: at the first
// occurrence of the name that stands as a name, so that "src" in
// "data-src" or "srcset" before it does not hide it.
std::optional<ValueSpan> attribute_value_span(std::string_view text, std::string_view name)
{
    std::optional<ValueSpan> span;
    find_unquoted(text, name, [&](size_t at) {
        span = value_span_at(text, at, name.size());
        return span.has_value();
    });
    return span;
}

// A byte that ends a word of TagAttributes: no attribute name holds one.
bool word_separator(char c) { return ascii_is_blank(c) || c == '"' || c == '\'' || c == ';' || c == '=' || c == '>' || c == '\0'; }

}  // namespace

std::optional<std::string> tag_get_attribute_value(const char* tag, const char* name, int first_tag_only)
{
    if (!tag || !name) return std::nullopt;
    std::string text(tag);
    if (first_tag_only == 1) text.erase(unquoted_tag_end(text));

    std::optional<ValueSpan> v = attribute_value_span(text, name);
    if (!v) return std::nullopt;
    if (v->begin == std::string::npos) return std::string("yes");
    if (v->end <= v->begin) return std::nullopt;
    return text.substr(v->begin, v->end - v->begin);
}

std::optional<size_t> tag_attribute_value_position(const std::string& tag, const char* name)
{
    if (!name) return std::nullopt;
    std::optional<ValueSpan> v = attribute_value_span(tag, name);
    if (!v || v->begin == std::string::npos || v->end <= v->begin) return std::nullopt;
    return v->begin;
}

namespace {

// word_separator as a table: the words of every tag are read byte by byte.
const std::array<bool, 256> kWordSeparator = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[static_cast<size_t>(c)] = word_separator(static_cast<char>(c));
    return table;
}();

bool separates_words(char c) { return kWordSeparator[static_cast<unsigned char>(c)]; }

}  // namespace

void TagAttributes::read(std::string_view tag)
{
    // As a C string, the tag ends at its first NUL byte.
    const size_t n = std::min(tag.size(), tag.find('\0'));
    tag_ = tag.substr(0, n);
    words_.clear();
    initials_.fill(0);
    const char* const data = tag.data();
    size_t i = 0;
    while (i < n) {
        const char c = data[i];
        if (c == '"' || c == '\'') {
            // Inside quotes of one kind only the same quote counts.
            const void* close = std::memchr(data + i + 1, c, n - i - 1);
            if (!close) break;
            i = static_cast<size_t>(static_cast<const char*>(close) - data) + 1;
        } else if (separates_words(c)) {
            ++i;
        } else {
            const size_t begin = i;
            while (i < n && !separates_words(data[i])) ++i;
            words_.push_back({begin, i});
            const auto initial = static_cast<unsigned char>(ascii_lower(c));
            initials_[initial >> 6] |= std::uint64_t{1} << (initial & 63);
        }
    }
}

std::optional<size_t> TagAttributes::find(std::string_view name) const
{
    const auto stands = [&](size_t at) { return value_span_at(tag_, at, name.size()).has_value(); };
    // A name that a word cannot hold is searched for the slow way.
    if (name.empty() || std::any_of(name.begin(), name.end(), [](char c) { return separates_words(c); })) {
        const size_t at = find_unquoted(tag_, name, stands);
        if (at == std::string_view::npos) return std::nullopt;
        return at;
    }
    const size_t n = name.size();
    for (const Word& w : words_) {
        for (size_t at = w.begin; at + n <= w.end; ++at) {
            size_t i = 0;
            while (i < n && ascii_lower(tag_[at + i]) == name[i]) ++i;
            if (i == n && stands(at)) return at;
        }
    }
    return std::nullopt;
}

bool TagAttributes::may_stand(std::string_view name) const
{
    // A value is read only where an occurrence of the name opens a word
    // (inside a word it fails the boundary test), so a name that opens no
    // word has none. A name that no word can hold is left to find().
    if (name.empty() || separates_words(name[0])) return true;
    const auto initial = static_cast<unsigned char>(name[0]);
    return (initials_[initial >> 6] >> (initial & 63) & 1) != 0;
}

std::optional<std::string_view> TagAttributes::value(std::string_view name) const
{
    if (!may_stand(name)) return std::nullopt;
    const std::optional<size_t> at = find(name);
    if (!at) return std::nullopt;
    const std::optional<ValueSpan> v = value_span_at(tag_, *at, name.size());
    if (!v) return std::nullopt;
    if (v->begin == std::string::npos) return std::string_view("yes");
    if (v->end <= v->begin) return std::nullopt;
    return tag_.substr(v->begin, v->end - v->begin);
}

std::optional<size_t> TagAttributes::value_position(std::string_view name) const
{
    if (!may_stand(name)) return std::nullopt;
    const std::optional<size_t> at = find(name);
    if (!at) return std::nullopt;
    const std::optional<ValueSpan> v = value_span_at(tag_, *at, name.size());
    if (!v || v->begin == std::string::npos || v->end <= v->begin) return std::nullopt;
    return v->begin;
}

std::optional<std::string> tag_append_attribute(const char* tag, const char* attribute, int cut)
{
    if (!tag || !attribute) return std::nullopt;
    std::string_view t(tag);
    if (cut) t = t.substr(0, unquoted_tag_end(t));
    return string_concat(t, " ", attribute, ">");
}

int tag_remove_attribute(std::string& tag, const char* name, int first_tag_only)
{
    if (!name) return 0;
    std::string probe = tag;
    if (first_tag_only == 1) probe.erase(unquoted_tag_end(probe));

    const char* found = tag_find_attribute(probe.c_str(), name);
    if (!found) return 0;
    const size_t at = static_cast<size_t>(found - probe.c_str());
    const size_t after = at + std::strlen(name);
    if (at > 0 && !ascii_is_blank(probe[at - 1])) return 0;
    if (!ends_name(after < probe.size() ? probe[after] : '\0')) return 0;

    size_t p = after;
    while (p < tag.size() && ascii_is_blank(tag[p])) ++p;
    if (p >= tag.size() || tag[p] != '=') {
        tag.erase(at, after - at);
        return 1;
    }
    ++p;
    while (p < tag.size() && ascii_is_blank(tag[p])) ++p;
    ValueSpan v = value_span(tag, p);
    if (v.end <= v.begin) return 0;
    tag.erase(at, v.end_with_quote - at);
    return 1;
}

ElementText element_text_until(const char* pristine, const char* page, const char* tag, const char* end_text,
                               const char* attribute)
{
    ElementText out;
    if (!pristine || !page || !tag || !end_text || tag < page) return out;
    size_t start = static_cast<size_t>(tag - page);
    if (start > 0) --start;  // the tag's '<'
    const char* from = pristine + start;
    const char* end = stristr(from, end_text);
    if (!end) return out;
    out.text = std::string(from, static_cast<size_t>(end - from));
    out.length = static_cast<int>(out.text->size());
    if (attribute) out.attribute_value = tag_get_attribute_value(tag, attribute, 1);
    return out;
}

// ---------------------------------------------------------------------------
// The link pipeline

namespace {

// An address is followed only for a configured scheme; a '?' in front of
// a "://" means the address is a parameter of another one. A value that
// names any other scheme ("javascript:", "mailto:", "gopher://", "data:",
// whether its data are well formed or not) is no path on the page's server:
// it is left as written rather than joined to the page's directory.
bool supported_scheme(const Config* cfg, std::string_view value)
{
    size_t mark = value.find("://");
    std::string prefix;
    if (mark != std::string_view::npos) {
        prefix = value.substr(0, mark);
        if (prefix.find('?') != std::string::npos) return false;
    } else {
        prefix = url_scheme_name(value);
        if (prefix.empty()) return true;
    }
    const char* const* list = cfg && cfg->protocols ? cfg->protocols : kDefaultProtocols;
    return strlist_find_ci(list, prefix.c_str()) != nullptr;
}

}  // namespace

void link_value_read(std::string& value, const LinkPageContext& ctx)
{
    const bool references = value.find('&') != std::string::npos;
    const bool backslashes = value.find('\\') != std::string::npos;
    if (!references && !backslashes) return;
    const std::string charset = link_charset_of(config_current(), ctx.charset);
    bool in_utf8 = false;
    if (references) entities_decode(value, charset, ReferenceRule::attribute, &in_utf8);
    // A backslash that is a character stands for '/'; the second byte of a
    // character is no backslash. A value in UTF-8 has no second bytes.
    const std::vector<size_t> trails = in_utf8 ? std::vector<size_t>() : trail_byte_positions(value, charset, '\\');
    const size_t end = std::min(find_any_of(value, "?#"), value.size());
    std::string out;
    out.reserve(value.size() + 8);
    size_t next_trail = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        const bool trail = next_trail < trails.size() && trails[next_trail] == i;
        if (trail) ++next_trail;
        if (value[i] == '\\' && !trail)
            out += '/';
        else if (value[i] == '&' && i < end)
            out += "%26";
        else
            out += value[i];
    }
    value.swap(out);
}

namespace {

void strip_leading_space(std::string& s)
{
    size_t i = 0;
    while (i < s.size() && ascii_is_blank(s[i])) ++i;
    s.erase(0, i);
}

// The page side of the relative links of `ctx`.
const RelativeLinkPage& relative_from(LinkPageContext& ctx)
{
    const std::string_view path = ctx.path ? ctx.path : "";
    const std::string_view page_url = ctx.page_url ? ctx.page_url : "";
    if (!ctx.relative_from || ctx.relative_from->given_path != path || ctx.relative_from->page_url != page_url)
        ctx.relative_from.emplace(path, page_url);
    return *ctx.relative_from;
}

// The link that replaces an admitted address: relative to the page, or an
// absolute "file://" address of the copy; flat naming reduces it to a name.
std::string make_link(const Config* cfg, LinkPageContext& ctx, const std::string& local, const Address& target,
                      const char* charset)
{
    const bool relative = cfg->save_links_relative == 0;
    std::string link;
    // The link names the stored file by the rule that named it, from the
    // same text, so that no escape, charset or unsafe character sets the
    // two apart; the name is taken for the copy as the link is written.
    const size_t hash = local.find('#');
    std::string stored = local_name_settled(target, local.substr(0, hash), local_name_settings(cfg));
    if (hash != std::string::npos) stored.append(local, hash);
    if (relative) {
        link = local_name_link(url_relative_link(relative_from(ctx), stored, target));
    } else {
        size_t tail = 0;
        link = url_local_file_link(cfg->file_root ? cfg->file_root : "", target, stored, &tail);
        link.replace(tail, std::string::npos, local_name_link(std::string_view(link).substr(tail)));
    }

    if (cfg->create_directory_structure != 0) {
        // Flat naming: every copy of a site lies in the site's root
        // directory. The fragment is kept aside so that a '/' in it does not
        // decide the file name.
        std::string fragment;
        size_t hash = link.find('#');
        if (hash != std::string::npos) {
            fragment = link.substr(hash);
            link.erase(hash);
        }
        std::string host_dir = host_directory(target, 1, charset);
        std::string path = (!link.empty() && link[0] == '/') ? link : "/" + link;
        LocalPath lp = make_local_path(host_dir, path.data(), 1, charset);
        std::string name = lp.file.empty() ? std::string(cfg->default_page ? cfg->default_page : "") : lp.file;
        if (relative) {
            link = name;
        } else {
            link = lp.root;
            if (link.empty() || link.back() != '/') link.push_back('/');
            link += name;
        }
        link += fragment;
    }
    return link;
}

}  // namespace

LinkPageContext link_page_context(const Address& page, std::string* base, const char* path, const char* page_url,
                                  int mode, int depth, const char* method, char* charset, const char* pass_through)
{
    LinkPageContext ctx;
    ctx.page = page;
    ctx.base = base;
    ctx.path = path;
    ctx.page_url = page_url;
    ctx.mode = mode;
    ctx.depth = depth;
    ctx.method = method;
    ctx.charset = charset;
    ctx.pass_through = pass_through;
    return ctx;
}

int link_rewrite(std::string_view value, std::string_view found, LinkPageContext& ctx,
                 std::optional<std::string>* post, int base_flag, std::string& host_text)
{
    return link_rewrite_link(value, found, ctx, post, base_flag, host_text, nullptr);
}

int link_rewrite_link(std::string_view value_in, std::string_view found, LinkPageContext& ctx,
                      std::optional<std::string>* post, int base_flag, std::string& host_text,
                      std::optional<std::string>* link_out)
{
    if (link_out) link_out->reset();
    Config* cfg = config_current();
    if (!cfg) return 0;

    std::string value(value_in);
    string_trim(value);

    if (ctx.markup) link_value_read(value, ctx);
    if (!supported_scheme(cfg, value)) return 0;

    path_normalize(value);
    std::string empty_base;
    std::string absolute = url_join(value, ctx.base ? *ctx.base : empty_base,
                                    ctx.markup ? RefBackslashes::as_read : RefBackslashes::as_slashes);
    strip_leading_space(absolute);

    string_trim(absolute);
    Address target;
    int admitted = link_admit(ctx.page, ctx.mode, target, absolute, post, ctx.page_url, ctx.depth, ctx.method, ctx.force,
                              base_flag, ctx.charset, ctx.pass_through);

    if (admitted == 1 && base_flag == 0 && cfg->adjust_html == 1) {
        std::string link = make_link(cfg, ctx, absolute, target, ctx.charset);
        // The first occurrence is replaced where it stands: the host text is
        // a whole tag's rest, not worth building anew for every link. (Up to
        // here nothing has changed the host text, so `found` may lie in it.)
        const size_t at = found.empty() ? std::string::npos : host_text.find(found);
        if (at != std::string::npos) host_text.replace(at, found.size(), link);
        if (link_out) *link_out = std::move(link);
    }

    return admitted;
}
