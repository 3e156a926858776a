#include "html/page_text.h"

#include <cstring>

#include "runtime/ascii.h"

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// What may follow a tag's name: the whitespace of HTML (form feed
// included), '/' or '>'.
bool ends_tag_name(char c) { return ascii_is_blank(c) || c == '\f' || c == '/' || c == '>'; }

// Whether `page` holds, at `at`, `opening` ("<" or "</"), then `name` (any
// case), then a byte that ends a tag's name.
bool tag_at(std::string_view page, std::size_t at, std::string_view opening, std::string_view name)
{
    const std::size_t after = at + opening.size() + name.size();
    return after < page.size() && page.compare(at, opening.size(), opening) == 0 &&
           ascii_equal_ci(page.substr(at + opening.size(), name.size()), name) && ends_tag_name(page[after]);
}

// A script's text ends at its first "</script" outside an escaped "<!--"
// section that a "<script" within it opened again: document.write("<script
// ...></script>") inside "<!-- ... -->" does not end the element.
std::size_t script_text_end(std::string_view page, std::size_t from)
{
    enum class State { Data, Escaped, DoubleEscaped } state = State::Data;
    std::size_t i = from;
    while (i < page.size()) {
        i = state == State::Data ? page.find('<', i) : page.find_first_of("<-", i);
        if (i == npos) break;
        if (page[i] == '-') {
            if (page.compare(i, 3, "-->") == 0) {
                state = State::Data;
                i += 3;
            } else {
                ++i;
            }
        } else if (tag_at(page, i, "</", "script")) {
            if (state != State::DoubleEscaped) return i;
            state = State::Escaped;
            i += 8;
        } else if (state == State::Data && page.compare(i, 4, "<!--") == 0) {
            // Its own dashes may close the section at once ("<!-->").
            state = State::Escaped;
            i += 2;
        } else if (state == State::Escaped && tag_at(page, i, "<", "script")) {
            state = State::DoubleEscaped;
            i += 7;
        } else {
            ++i;
        }
    }
    return page.size();
}

}  // namespace

Markup markup_at(std::string_view page, std::size_t at)
{
    if (at + 1 >= page.size() || page[at] != '<') return Markup::Text;
    const char c = page[at + 1];
    if (ascii_letter(c)) return Markup::Tag;
    if (c == '/') return at + 2 < page.size() && ascii_letter(page[at + 2]) ? Markup::EndTag : Markup::Other;
    if (c == '!') return page.compare(at, 4, "<!--") == 0 ? Markup::Comment : Markup::Other;
    return c == '?' ? Markup::Other : Markup::Text;
}

std::size_t next_markup(std::string_view page, std::size_t from)
{
    while (from < page.size()) {
        const void* hit = std::memchr(page.data() + from, '<', page.size() - from);
        if (!hit) return npos;
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - page.data());
        if (markup_at(page, at) != Markup::Text) return at;
        from = at + 1;
    }
    return npos;
}

std::size_t comment_end(std::string_view page, std::size_t lt)
{
    // The dashes of "<!--" may close it ("<!-->"), though not as "--!>".
    for (std::size_t at = page.find("--", lt + 2); at != npos; at = page.find("--", at + 1)) {
        if (at + 2 < page.size() && page[at + 2] == '>') return at + 3;
        if (at >= lt + 4 && page.compare(at + 2, 2, "!>") == 0) return at + 4;
    }
    return npos;
}

std::size_t declaration_end(std::string_view page, std::size_t lt)
{
    const std::size_t gt = page.find('>', lt + 2);
    return gt == npos ? page.size() : gt + 1;
}

ElementContent element_content(std::string_view name)
{
    if (ascii_equal_ci(name, "script")) return ElementContent::Script;
    if (ascii_equal_ci(name, "plaintext")) return ElementContent::Rest;
    // noscript and noframes are left markup: what they hold is what a copy
    // opened without scripts or frames shows, and its links must open too.
    for (const std::string_view text : {"style", "textarea", "title", "xmp", "iframe", "noembed"})
        if (ascii_equal_ci(name, text)) return ElementContent::Text;
    return ElementContent::Markup;
}

std::string_view tag_name(std::string_view tag)
{
    std::size_t end = 0;
    while (end < tag.size() && !ends_tag_name(tag[end])) ++end;
    return tag.substr(0, end);
}

std::size_t element_text_end(std::string_view page, std::size_t from, std::string_view name, ElementContent content)
{
    switch (content) {
    case ElementContent::Markup:
        return from;
    case ElementContent::Rest:
        return page.size();
    case ElementContent::Script:
        return script_text_end(page, from);
    case ElementContent::Text:
        break;
    }
    for (std::size_t at = page.find("</", from); at != npos; at = page.find("</", at + 1))
        if (tag_at(page, at, "</", name)) return at;
    return page.size();
}
