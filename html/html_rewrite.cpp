#include "html/html_rewrite.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "config/config.h"
#include "html/css_rewrite.h"
#include "html/forms.h"
#include "html/page_text.h"
#include "html/srcset.h"
#include "platform/thread.h"
#include "runtime/ascii.h"
#include "runtime/charsets.h"
#include "runtime/strings.h"
#include "runtime/url.h"

namespace {

constexpr const char* kSavedPagePrefix = "<!--Ulozeno pomoci software Harvel v0.11 Brenvik. Ulozeno z adresy: ";

std::atomic<LinkStepFn> g_link_step{&link_rewrite_link};

// The bytes at which the search for a tag's end stops to look: its end and
// the quotes.
const std::array<bool, 256> kTagStop = [] {
    std::array<bool, 256> table{};
    for (const char c : {'>', '"', '\''}) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

bool tag_stop_byte(char c) { return kTagStop[static_cast<unsigned char>(c)]; }

}  // namespace

std::optional<std::string_view> refresh_address(std::string_view content)
{
    for (size_t at = ascii_find_ci(content, "url"); at != std::string_view::npos;
         at = ascii_find_ci(content, "url", at + 1)) {
        if (at > 0 && !(ascii_is_blank(content[at - 1]) || content[at - 1] == ';' || content[at - 1] == ',' ||
                        content[at - 1] == '"' || content[at - 1] == '\''))
            continue;
        size_t p = ascii_skip_blanks(content, at + 3);
        if (p >= content.size() || content[p] != '=') continue;
        p = ascii_skip_blanks(content, p + 1);
        std::string_view address = content.substr(p);
        if (!address.empty() && (address[0] == '"' || address[0] == '\'')) {
            const size_t close = address.find(address[0], 1);
            address = address.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
        }
        address = ascii_trim_blanks(address);
        if (address.empty()) return std::nullopt;
        return address;
    }
    return std::nullopt;
}

namespace {

// The first byte at or after `i` (before `n`) at which the search for a
// tag's end stops, or `n`. Tags are most of a page's bytes and each is
// looked through in both passes, so the bytes are looked at sixteen at a
// time where the processor allows.
size_t next_tag_stop(const char* data, size_t i, size_t n)
{
#if defined(__SSE2__)
    const __m128i gt = _mm_set1_epi8('>');
    const __m128i dq = _mm_set1_epi8('"');
    const __m128i sq = _mm_set1_epi8('\'');
    while (i + 16 <= n) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i hits =
            _mm_or_si128(_mm_cmpeq_epi8(chunk, gt), _mm_or_si128(_mm_cmpeq_epi8(chunk, dq), _mm_cmpeq_epi8(chunk, sq)));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
        if (mask != 0) return i + static_cast<size_t>(std::countr_zero(mask));
        i += 16;
    }
#endif
    while (i < n && !tag_stop_byte(data[i])) ++i;
    return i;
}

// The attribute names each pass reads from every tag that spells them.
constexpr std::array<std::string_view, 5> kResourceNames = {"src", "background", "data", "style", "srcset"};
constexpr std::array<std::string_view, 1> kNavigationNames = {"href"};

// Which of `names` (lower case, each at least two letters long) `text`
// spells anywhere, case ignored: bit k for names[k]. Most tags spell none of
// the names a pass asks for, and this tells so without reading their
// attributes. The bytes after the text up to `readable_end` may be read
// (they are never counted).
template <size_t N>
unsigned spelled_names(std::string_view text, const char* readable_end, const std::array<std::string_view, N>& names)
{
    static_assert(N > 0 && N <= 8);
    constexpr unsigned all = (1u << N) - 1;
    unsigned found = 0;
    const char* const data = text.data();
    const size_t n = text.size();
    auto match_at = [&](size_t at) {
        for (size_t k = 0; k < N; ++k)
            if (!(found >> k & 1) && ascii_begins_with_ci(text.substr(at), names[k])) found |= 1u << k;
    };
    size_t i = 0;
#if defined(__SSE2__)
    // A letter's two cases differ only in the bit 0x20; the positions
    // holding a name's first two letters are found sixteen at a time.
    const __m128i case_bit = _mm_set1_epi8(0x20);
    __m128i firsts[N];  // std::array would drop the vector type's alignment attributes
    __m128i seconds[N];
    for (size_t k = 0; k < N; ++k) {
        firsts[k] = _mm_set1_epi8(names[k][0]);
        seconds[k] = _mm_set1_epi8(names[k][1]);
    }
    while (i < n && readable_end - (data + i) >= 17) {
        const __m128i one = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)), case_bit);
        const __m128i two = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1)), case_bit);
        __m128i hits = _mm_setzero_si128();
        for (size_t k = 0; k < N; ++k)
            hits = _mm_or_si128(hits, _mm_and_si128(_mm_cmpeq_epi8(one, firsts[k]), _mm_cmpeq_epi8(two, seconds[k])));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
        if (n - i < 16) mask &= (1u << (n - i)) - 1;
        while (mask != 0) {
            match_at(i + static_cast<size_t>(std::countr_zero(mask)));
            mask &= mask - 1;
        }
        if (found == all) return found;
        i += 16;
    }
#endif
    for (; i < n; ++i)
        for (size_t k = 0; k < N; ++k)
            if ((data[i] | 0x20) == names[k][0]) {
                match_at(i);
                break;
            }
    return found;
}

// The first byte `c` of text[from, to) (`to` at most the text's size), or
// `to`. Quoted values are short: rather than calling out for each, the
// bytes are looked at sixteen at a time where they stand, reading on
// within the text.
size_t find_byte_before(std::string_view text, size_t from, size_t to, char c)
{
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi8(c);
    while (from < to && from + 16 <= text.size()) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, wanted)));
        if (mask != 0) return std::min(to, from + static_cast<size_t>(std::countr_zero(mask)));
        from += 16;
    }
#endif
    while (from < to && text[from] != c) ++from;
    return std::min(from, to);
}

// A quote at `at` opens a value when the last byte before it that is no
// blank, from the tag's `start` on, is an "=".
bool opens_value(std::string_view text, size_t start, size_t at)
{
    while (at > start && ascii_is_blank(text[at - 1])) --at;
    return at > start && text[at - 1] == '=';
}

// From just after the first "</" at or after `start` on, quotes no longer
// hold a tag open: a closing quote is looked for up to there, and none opens
// after it. Returns that position (the text's size without a "</").
size_t quotes_stop(std::string_view text, size_t start, TagEndMemo* memo)
{
    size_t limit = std::string_view::npos;
    if (memo && memo->searched && memo->from <= start && (memo->at == std::string_view::npos || memo->at >= start)) {
        limit = memo->at;
    } else {
        limit = find_markup_ci(text, "</", start);
        if (memo) {
            memo->searched = true;
            memo->from = start;
            memo->at = limit;
        }
    }
    return limit == std::string_view::npos ? text.size() : std::min(text.size(), limit + 1);
}

// A hard stop must not wait for the whole of a large page: the scan looks
// at the calling thread's stop request once per this many pieces (tags and
// the text between them).
constexpr size_t kPiecesPerStopCheck = 256;


// Where the first byte of a text after blanks stands, and that byte in lower
// case (0 when none): most pieces are told apart by it before any name is
// compared, and names are compared from there.
struct Lead {
    size_t at = 0;
    char byte = '\0';
};

Lead lead_of(std::string_view text)
{
    const size_t at = ascii_skip_blanks(text);
    return {at, at < text.size() ? ascii_lower(text[at]) : '\0'};
}

// The lead of the first `size` bytes of a text whose lead is `lead`.
Lead lead_within(Lead lead, size_t size)
{
    return lead.at < size ? lead : Lead{size, '\0'};
}

// The rest of starts_with, once the lead byte matched.
bool rest_starts_with(std::string_view text, Lead lead, std::string_view prefix)
{
    return prefix.size() == 1 || ascii_begins_with_ci(text.substr(lead.at), prefix);
}

// Whether the byte after the lead matches the second byte of `name` (lower
// case, two bytes or more), case ignored.
inline bool second_matches(std::string_view text, Lead lead, std::string_view name)
{
    return lead.at + 1 < text.size() && ascii_lower(text[lead.at + 1]) == name[1];
}

// has_prefix_ci for a text whose lead is `lead` (`prefix` is lower case).
// Every piece is asked for several names, most of which its first two
// bytes already rule out ("span" is no "script"): that test stays inline in
// the callers.
inline bool starts_with(std::string_view text, Lead lead, std::string_view prefix)
{
    return lead.byte == prefix[0] && (prefix.size() == 1 || second_matches(text, lead, prefix)) &&
           rest_starts_with(text, lead, prefix);
}

// The rest of tag_name_is, once the lead byte matched.
bool rest_is_tag_name(std::string_view text, Lead lead, std::string_view name)
{
    if (!rest_starts_with(text, lead, name)) return false;
    const size_t after = lead.at + name.size();
    return after >= text.size() || ascii_is_blank(text[after]) || text[after] == '>' || text[after] == '/';
}

// The tag's name (after leading blanks) is exactly `name` (lower case): it is
// followed by the end, a blank, '>' or '/'.
inline bool tag_name_is(std::string_view text, Lead lead, std::string_view name)
{
    return lead.byte == name[0] && (name.size() == 1 || second_matches(text, lead, name)) &&
           rest_is_tag_name(text, lead, name);
}

bool skipped_href(std::string_view value)
{
    return has_prefix_ci(value, "javascript:") || has_prefix_ci(value, "mailto:") || has_prefix_ci(value, "#");
}

// Whether a <link> element brings a part of its page: a style sheet or an
// icon (or, without a "rel", whatever it names). The others (next, prev,
// canonical, alternate, ...) point at other pages, as an <a> element does.
bool link_embeds(const TagAttributes& tag)
{
    std::optional<std::string_view> rel = tag.value("rel");
    if (!rel) return true;
    const std::string words = ascii_lower_text(*rel);
    size_t at = 0;
    while (at < words.size()) {
        while (at < words.size() && ascii_is_blank(words[at])) ++at;
        size_t end = at;
        while (end < words.size() && !ascii_is_blank(words[end])) ++end;
        const std::string_view word = std::string_view(words).substr(at, end - at);
        if (word == "stylesheet" || (word.size() >= 4 && word.substr(word.size() - 4) == "icon")) return true;
        at = end;
    }
    return false;
}

// The schemes that make a base address absolute as it stands.
constexpr const char* kBasePrefixes[] = {
    "http://",  "http:\\\\",  "https://", "https:\\\\", "file://", "file:\\\\", "mms://",  "mms:\\\\",
    "mmst://",  "mmst:\\\\",  "mmsh://",  "mmsh:\\\\",  "mmsu://", "mmsu:\\\\", "ftp://",  "ftp:\\\\",
};

// The page's own address, against which a relative base is resolved: the
// page URL when it is an address, else one built from the page's parts.
std::string page_address(const LinkPageContext& ctx)
{
    if (ctx.page_url && std::strstr(ctx.page_url, "://")) return ctx.page_url;
    const char* path = ctx.path ? ctx.path : "/";
    return address_line(ctx.page, *path == '/' ? std::string(path) : "/" + std::string(path));
}

// A base tag's href, read as the link step reads a value (link_value_read),
// made absolute. An address keeps its text and gets a '/' after its host
// when it has none; anything else is resolved against the page's own
// address (a "//host" value takes the page's scheme).
std::string base_absolute(const std::string& value, const LinkPageContext& ctx)
{
    size_t begin = 0;
    while (begin < value.size() && ascii_is_blank(value[begin])) ++begin;
    std::string_view v(value);
    size_t host_start = std::string_view::npos;
    for (const char* prefix : kBasePrefixes) {
        if (has_prefix_ci(v, prefix)) {
            host_start = begin + std::strlen(prefix);
            break;
        }
    }
    if (host_start == std::string_view::npos) {
        size_t sep = value.find("://");
        if (sep != std::string::npos) host_start = sep + 3;
    }
    if (host_start != std::string_view::npos) {
        std::string out = value;
        if (out.find('/', host_start) == std::string::npos) out += '/';
        return out;
    }

    // A relative value, "/" or "sub/" or "//cdn/x", is resolved against the
    // page's own address; a scheme-relative one takes the page's scheme.
    std::string page = page_address(ctx);
    std::string result = url_join(value.substr(begin), page, RefBackslashes::as_read);
    if (result.compare(0, 2, "//") == 0) result = ascii_lower_text(ctx.page.scheme) + ":" + result;
    size_t sep = result.find("://");
    if (sep != std::string::npos && result.find('/', sep + 3) == std::string::npos) result += '/';
    return result;
}

// One pass over the page.
struct Scan {
    std::string_view page;  // the page as it came: only read
    std::string& sink;      // the pass's output: written through copy() and written()
    LinkPageContext& ctx;
    int pass;
    const Config* cfg;

    Scan(std::string_view pristine, std::string& text_out, LinkPageContext& context, int pass_number,
         const Config* config)
        : page(pristine), sink(text_out), ctx(context), pass(pass_number), cfg(config)
    {
    }
    TagEndMemo tag_memo{};
    FormSearchMemo form_memo{};
    size_t pieces = 0;

    // Page bytes that go out as they stand gather into one span of the page,
    // which is copied in one piece when anything else is written (or the
    // scan ends): most of a page is text and tags left as they were.
    size_t span_begin = 0;
    size_t span_end = 0;

    // Page bytes [from, to) go out unchanged.
    void copy(size_t from, size_t to)
    {
        if (from == to) return;
        if (from != span_end) {
            written();
            span_begin = from;
        }
        span_end = to;
    }

    // The output with every byte before written out: anything that is not
    // a span of the page is written here.
    std::string& written()
    {
        if (span_end > span_begin) sink.append(page.data() + span_begin, span_end - span_begin);
        span_begin = span_end;
        return sink;
    }

    // The tag being scanned, its attributes read once, and its text as the
    // link steps rewrite it: `current` holds that text from the first link
    // step on (`rewritten`), and `current_attributes` its attributes while
    // `current_read` says they are up to date. The records live as long as
    // the scan, so tags cost no allocation once they have grown.
    std::string_view tag;
    Lead lead;
    TagAttributes attributes_store;
    bool attributes_read = false;
    std::string current;
    bool rewritten = false;
    TagAttributes current_attributes;
    bool current_read = false;
    std::string link_scratch;  // the tag's rest that a link step rewrites

    // Emits "<" tag ">" (without the '>' when the page ends inside the tag)
    // and tells where the next piece starts: after the tag.
    size_t emit(std::string_view text, size_t end, bool closed)
    {
        // A tag left as it stands is copied with its brackets in one piece.
        if (text.data() > page.data() && text.data() + text.size() == page.data() + end && text.data()[-1] == '<') {
            copy(end - text.size() - 1, resume_after(end, closed));
            return resume_after(end, closed);
        }
        std::string& out = written();
        out += '<';
        out.append(text);
        if (closed) out += '>';
        return resume_after(end, closed);
    }

    // Where the piece after a tag that ends at `end` starts.
    size_t resume_after(size_t end, bool closed) const { return closed ? end + 1 : page.size(); }

    // Starts scanning a tag whose lead is `tag_lead`.
    void begin_tag(std::string_view text, Lead tag_lead)
    {
        tag = text;
        lead = tag_lead;
        attributes_read = false;
        rewritten = false;
    }

    // The tag's attributes, read on the first question (a closing tag is
    // asked none).
    const TagAttributes& attributes()
    {
        if (!attributes_read) {
            attributes_store.read(tag);
            attributes_read = true;
        }
        return attributes_store;
    }

    // Which of `names` the tag spells (spelled_names): an attribute name is
    // part of the tag's text, so a tag that does not spell it, in any case,
    // holds no such attribute and need not be read for it.
    template <size_t N>
    unsigned tag_spells(const std::array<std::string_view, N>& names) const
    {
        return spelled_names(tag, page.data() + page.size(), names);
    }

    // The tag's text as the link steps have left it so far.
    std::string_view current_text() const { return rewritten ? std::string_view(current) : tag; }

    // `current`, ready to be changed.
    std::string& current_for_change()
    {
        if (!rewritten) {
            current.assign(tag);
            rewritten = true;
        }
        current_read = false;
        return current;
    }

    // Where the value of attribute `name` begins in the current text: a link
    // is replaced there, never in a name ("a" in <a href="a">) or in another
    // attribute holding the same text (<a id="about" href="about">). Without
    // such a value, the first attribute value holding `value`.
    size_t value_start(std::string_view name, std::string_view value)
    {
        const TagAttributes* read = &attributes();
        if (rewritten) {
            if (!current_read) {
                current_attributes.read(current);
                current_read = true;
            }
            read = &current_attributes;
        }
        std::optional<size_t> at = read->value_position(name);
        return at ? *at : tag_link_position(current_text(), value);
    }

    // Runs one address through the link step into the current text from
    // `from` on.
    void link_step_at(std::string_view value, size_t from)
    {
        std::string& rest = link_scratch;
        rest.assign(current_text().substr(from));
        const std::size_t before = rest.size();
        link_step(value, value, ctx, nullptr, 0, rest);
        // An address left as it stands leaves the text as it stands.
        if (!rewritten && rest.size() == before && current_text().substr(from) == rest) return;
        current_for_change().replace(from, std::string::npos, rest);
    }

    // Reads the attribute and runs one address through the link step.
    void attribute_link(std::string_view name, bool href)
    {
        std::optional<std::string_view> value = attributes().value(name);
        if (!value || value->empty()) return;
        if (href && skipped_href(*value)) return;
        // A value read from the tag as it stands begins where it lies (the
        // "yes" of a name without "=" lies elsewhere).
        const std::less<const char*> before;
        const bool in_tag =
            !rewritten && !before(value->data(), tag.data()) && before(value->data(), tag.data() + tag.size());
        link_step_at(*value, in_tag ? static_cast<size_t>(value->data() - tag.data()) : value_start(name, *value));
    }

    // Each image candidate of a srcset is an image link, as a src is: its
    // address is rewritten where it stands, its descriptors and the commas
    // and blanks between candidates are kept.
    void srcset_attribute()
    {
        const std::optional<std::string_view> value = attributes().value("srcset");
        if (!value || value->empty()) return;
        const std::vector<SrcsetCandidate> candidates = srcset_candidates(*value);
        if (candidates.empty()) return;
        // The value's place in the text as the links before it left it; each
        // rewritten address moves the ones after it.
        const size_t start = value_start("srcset", *value);
        std::ptrdiff_t moved = 0;
        for (const SrcsetCandidate& c : candidates) {
            const size_t before = current_text().size();
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(start + c.begin) + moved;
            link_step_at(value->substr(c.begin, c.size), static_cast<size_t>(at));
            moved += static_cast<std::ptrdiff_t>(current_text().size()) - static_cast<std::ptrdiff_t>(before);
        }
    }

    void style_attribute()
    {
        std::optional<std::string_view> value = attributes().value("style");
        if (!value || value->empty()) return;
        std::string css;
        css.reserve(value->size() * 2 + 500);
        css_rewrite_urls(*value, ctx, css, CssSource::style_attribute);
        if (css != *value) {
            const size_t from = value_start("style", *value);
            std::string& text = current_for_change();
            text = string_replace_first(text, *value, css, static_cast<int64_t>(from), 0).text;
        }
    }

    void base_tag(size_t end, bool closed, size_t& p)
    {
        std::optional<std::string_view> href = attributes().value("href");
        if (!href || href->empty()) {
            p = emit(tag, end, closed);
            return;
        }
        // The base is an address of the page like any other: it is read
        // once, here.
        std::string value(*href);
        link_value_read(value, ctx);
        std::string absolute = base_absolute(value, ctx);
        std::string scratch(tag);
        const bool markup = std::exchange(ctx.markup, false);
        int admitted = link_step(absolute, absolute, ctx, nullptr, 1, scratch);
        ctx.markup = markup;
        *ctx.base = absolute;
        if (admitted == 1)
            p = resume_after(end, closed);
        else
            p = emit(tag, end, closed);
    }

    void meta_tag(size_t end, bool closed, size_t& p)
    {
        std::optional<std::string_view> equiv = attributes().value("http-equiv");
        if (equiv) {
            std::string kind = ascii_lower_text(*equiv);
            std::optional<std::string_view> content = attributes().value("content");
            if (pass == 2 && kind == "refresh") {
                if (content) {
                    std::optional<std::string_view> url = refresh_address(*content);
                    if (url && !url->empty()) link_step_at(*url, value_start("content", *url));
                }
            } else if (kind == "content-type") {
                if (content && ctx.charset && ctx.charset[0] == '\0') {
                    std::optional<std::string_view> cs = TagAttributes(*content).value("charset");
                    // A name that does not fit the area is no charset name: it is ignored.
                    if (cs) charset_area_set(ctx.charset, *cs);
                }
            }
        } else if (ctx.charset && ctx.charset[0] == '\0') {
            // The short form of the same declaration, <meta charset="...">.
            std::optional<std::string_view> cs = attributes().value("charset");
            if (cs) charset_area_set(ctx.charset, ascii_trim_blanks(*cs));
        }
        p = emit(current_text(), end, closed);
    }

    // What a piece leaves the scan to do: go on at the new position, stop
    // with the page all copied, or stop early (an unterminated comment or
    // style element: the page ends inside it).
    enum class Next { Go, Done, Cut };

    // Runs the scan; false when it ended early (unterminated comment or
    // style element, or the calling thread was asked to stop), so no closing
    // comment is due.
    bool run()
    {
        const bool whole = walk();
        written();
        return whole;
    }

    bool walk()
    {
        size_t p = 0;
        while (p < page.size()) {
            if (++pieces % kPiecesPerStopCheck == 0 && platform_stop_requested())
                return false;
            const Markup kind = markup_at(page, p);
            const Next next = kind == Markup::Text ? text_piece(p) : markup_piece(p, kind);
            if (next == Next::Cut)
                return false;
            if (next == Next::Done)
                break;
        }
        return true;
    }

    // Text up to the next '<' that opens markup: "a < b" and "x<=y" are text.
    Next text_piece(size_t& p)
    {
        const size_t q = next_markup(page, p);
        if (q == std::string_view::npos) {
            copy(p, page.size());
            return Next::Done;
        }
        copy(p, q);
        p = q;
        return Next::Go;
    }

    // The markup whose '<' stands at `p`: a comment, an end tag, another
    // "<!", "<?" or "</" form, a style element of the first pass, or a tag.
    Next markup_piece(size_t& p, Markup kind)
    {
        const size_t lt = p;
        if (kind == Markup::Comment) return comment(lt, p);
        if (kind == Markup::Other) {
            p = declaration_end(page, lt);
            copy(lt, p);
            return Next::Go;
        }
        if (kind == Markup::EndTag) {
            bool closed = false;
            const size_t end = html_tag_end(page, lt + 2, &closed, &tag_memo);
            p = resume_after(end, closed);
            copy(lt, p);
            return Next::Go;
        }
        const std::string_view rest = page.substr(lt + 1);
        const Lead first = lead_of(rest);
        if (pass == 1 && tag_name_is(rest, first, "style")) return style_element(lt, p);
        return tag_piece(lt, p, first);
    }

    // A comment is copied as it stands.
    Next comment(size_t lt, size_t& p)
    {
        const size_t end = comment_end(page, lt);
        if (end == std::string_view::npos) {
            copy(lt, page.size());
            return Next::Cut;
        }
        copy(lt, end);
        p = end;
        return Next::Go;
    }

    // The first pass rewrites a style element's url() references as a
    // sheet's; its end tag is then scanned as markup.
    Next style_element(size_t lt, size_t& p)
    {
        bool closed = false;
        const size_t end = html_tag_end(page, lt + 1, &closed, &tag_memo);
        const size_t close = closed ? element_text_end(page, end + 1, "style", ElementContent::Text) : page.size();
        if (close >= page.size()) {
            copy(lt, page.size());
            return Next::Cut;
        }
        css_rewrite_urls(page.substr(lt, close - lt), ctx, written());
        p = close;
        return Next::Go;
    }

    // One tag from its name to its '>' (or to the end of a page that ends
    // inside it); `first` is the lead of the page from the tag on. The text
    // of an element that holds no markup is copied as it stands up to its
    // end tag, which is then scanned as markup.
    Next tag_piece(size_t lt, size_t& p, Lead first)
    {
        const size_t n = page.size();
        bool closed = false;
        const size_t end = html_tag_end(page, lt + 1, &closed, &tag_memo);
        begin_tag(page.substr(lt + 1, end - lt - 1), lead_within(first, end - lt - 1));

        if (pass == 2 && ctx.mode != 1 && cfg && cfg->parse_forms == 0 && starts_with(tag, lead, "form")) {
            form_handle(page, lt, end, closed, ctx, written(), form_memo);
            p = resume_after(end, closed);
            return Next::Go;
        }
        if (starts_with(tag, lead, "base")) {
            base_tag(end, closed, p);
            return Next::Go;
        }
        if (starts_with(tag, lead, "meta")) {
            meta_tag(end, closed, p);
            return Next::Go;
        }

        tag_links();
        p = emit(current_text(), end, closed);
        if (p >= n) return Next::Done;
        const std::string_view name = tag_name(tag);
        const size_t text_end = element_text_end(page, p, name, element_content(name));
        copy(p, text_end);
        p = text_end;
        return Next::Go;
    }

    // The first pass takes what a tag embeds, the second what it points at.
    void tag_links()
    {
        if (pass == 1) {
            const unsigned spelled = tag_spells(kResourceNames);
            if (spelled & 1u) attribute_link(kResourceNames[0], false);
            if ((spelled & 16u) && (tag_name_is(tag, lead, "img") || tag_name_is(tag, lead, "source")))
                srcset_attribute();
            if (spelled & 2u) attribute_link(kResourceNames[1], false);
            if (spelled & 4u) attribute_link(kResourceNames[2], false);
            if (spelled & 8u) style_attribute();
        } else if (!(ctx.mode == 1 &&
                     (starts_with(tag, lead, "a") || (tag_name_is(tag, lead, "link") && !link_embeds(attributes()))))) {
            // A GetPage copies the page and what it embeds; the pages it
            // points at, by <a> or by <link>, are left as they are.
            if (tag_spells(kNavigationNames) & 1u) attribute_link(kNavigationNames[0], true);
        }
    }
};

}  // namespace

LinkStepFn link_step_override(LinkStepFn fn)
{
    return g_link_step.exchange(fn ? fn : &link_rewrite_link);
}

int link_step(std::string_view value, std::string_view found, LinkPageContext& ctx, std::optional<std::string>* post,
              int base_flag, std::string& host_text, std::optional<std::string>* link_out)
{
    return g_link_step.load()(value, found, ctx, post, base_flag, host_text, link_out);
}

int charset_area_set(char* area, std::string_view name)
{
    if (!area) return 0;
    if (name.size() >= PAGE_CHARSET_SIZE || name.find('\0') != std::string_view::npos) {
        area[0] = '\0';
        return 0;
    }
    std::memcpy(area, name.data(), name.size());
    area[name.size()] = '\0';
    return 1;
}

std::string html_saved_page_comment(const char* page_url)
{
    return string_concat(kSavedPagePrefix, page_url, "-->");
}

size_t tag_link_position(std::string_view tag, std::string_view found)
{
    const size_t n = tag.size();
    size_t name_end = tag.find_first_of(" \t\r\n/>");
    if (name_end == std::string_view::npos) name_end = n;
    if (found.empty()) return name_end;

    size_t i = name_end;
    while (i < n) {
        // An attribute name, then "=" and its value.
        while (i < n && (ascii_is_blank(tag[i]) || tag[i] == '/')) ++i;
        while (i < n && !ascii_is_blank(tag[i]) && tag[i] != '=') ++i;
        size_t k = i;
        while (k < n && ascii_is_blank(tag[k])) ++k;
        if (k >= n || tag[k] != '=') {
            i = k;
            continue;
        }
        ++k;
        while (k < n && ascii_is_blank(tag[k])) ++k;
        size_t begin = k;
        size_t end = k;
        size_t next = k;
        if (k < n && (tag[k] == '"' || tag[k] == '\'')) {
            begin = k + 1;
            const size_t close = tag.find(tag[k], begin);
            end = close == std::string_view::npos ? n : close;
            next = close == std::string_view::npos ? n : close + 1;
        } else {
            while (end < n && !ascii_is_blank(tag[end]) && tag[end] != '"' && tag[end] != '\'') ++end;
            next = end;
        }
        if (end - begin >= found.size()) {
            const size_t at = tag.substr(begin, end - begin).find(found);
            if (at != std::string_view::npos) return begin + at;
        }
        i = next > i ? next : i + 1;
    }
    return name_end;
}

size_t html_tag_end(std::string_view text, size_t start, bool* closed, TagEndMemo* memo)
{
    const size_t n = text.size();
    // Where quotes stop counting is sought only once one opens a value: most
    // tags hold none.
    size_t stop = std::string_view::npos;
    const char* const data = text.data();
    size_t i = start;
    while (i < n) {
        i = next_tag_stop(data, i, n);
        if (i >= n) break;
        const char c = data[i];
        if (c == '>') {
            if (closed) *closed = true;
            return i;
        }
        if (!opens_value(text, start, i)) {
            ++i;
            continue;
        }
        if (stop == std::string_view::npos) stop = quotes_stop(text, start, memo);
        if (i >= stop - 1) {
            ++i;
            continue;
        }
        const size_t close = i + 1 < stop ? find_byte_before(text, i + 1, stop, c) : stop;
        i = close < stop ? close + 1 : stop;
    }
    if (closed) *closed = false;
    return n;
}

std::string html_rewrite_pass(char* page, int64_t length, const Address& address, std::string& base, const char* path,
                              const char* page_url, int mode, int depth, const char* method, int pass, int comment,
                              char* charset, const char* pass_through)
{
    if (!page || length < 0) length = 0;
    // NUL bytes are page bytes like any other: the scan reads by length. The
    // page is only read, never written, so it is scanned where it lies.
    const std::string_view pristine(page ? page : "", static_cast<size_t>(length));
    const Config* cfg = config_current();
    const bool with_comment = comment == 1 && cfg && cfg->info_source_page == 0;

    std::string out;
    // Room for links that come out longer than they were and for the
    // closing comment, so that a large page is not moved while it is written.
    const size_t comment_size = with_comment ? html_saved_page_comment(page_url).size() : 0;
    out.reserve(static_cast<size_t>(length) + static_cast<size_t>(length) / 8 + comment_size + 1);
    if (cfg && depth > cfg->max_hops) {
        out.assign(pristine);
        if (with_comment) out += html_saved_page_comment(page_url);
        return out;
    }

    LinkPageContext ctx =
        link_page_context(address, &base, path, page_url, mode, depth, method, charset, pass_through);
    ctx.markup = true;

    Scan scan(pristine, out, ctx, pass, cfg);
    if (scan.run() && with_comment) out += html_saved_page_comment(page_url);
    return out;
}

std::optional<std::string> html_rewrite(char* page, int64_t length, const Address& address, const char* path,
                                        const char* page_url, int mode, int depth, const char* method, int selector,
                                        char* charset, const char* pass_through, const char* own_path)
{
    // A page of a thread that is asked to stop is given up, whole.
    if (platform_stop_requested())
        return std::nullopt;
    // A page of two or four bytes a character holds no ASCII markup to
    // scan: it is kept exactly as it came.
    if (page && length > 0) {
        const std::string_view bytes(page, static_cast<size_t>(length));
        if (text_is_wide_unicode(bytes, charset ? charset : ""))
            return std::string(bytes);
    }
    std::string base = own_path ? own_path : (path ? path : "");
    std::string out;
    switch (selector) {
    case HTML_BOTH_PASSES: {
        std::string first = html_rewrite_pass(page, length, address, base, path, page_url, mode, depth,
                                              method, 1, 0, charset, pass_through);
        if (platform_stop_requested())
            return std::nullopt;
        out = html_rewrite_pass(first.data(), static_cast<int64_t>(first.size()), address, base,
                                path, page_url, mode, depth, method, 2, 1, charset, pass_through);
        break;
    }
    case HTML_PASS_RESOURCES:
    case HTML_PASS_NAVIGATION:
        out = html_rewrite_pass(page, length, address, base, path, page_url, mode, depth, method, selector, 1,
                                charset, pass_through);
        break;
    default:
        return std::nullopt;
    }
    if (platform_stop_requested())
        return std::nullopt;
    return out;
}
