#include "plugins/playlist.h"

#include <algorithm>
#include <cstddef>

#include "runtime/ascii.h"
#include "runtime/codecs.h"
#include "runtime/console.h"
#include "runtime/url.h"

namespace {

// A UTF-8 byte order mark, which editors put in front of ASX files.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// Where the text begins: after a byte order mark and blanks.
size_t text_start(std::string_view body)
{
    const size_t from = body.substr(0, kByteOrderMark.size()) == kByteOrderMark ? kByteOrderMark.size() : 0;
    return ascii_skip_blanks(body, from);
}

// Calls `each` with every line of `text` (CR and LF end a line) until it
// returns false.
template <class Each>
void for_each_line(std::string_view text, Each&& each)
{
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find_first_of("\r\n", at), text.size());
        if (end > at && !each(text.substr(at, end - at)))
            return;
        at = end + 1;
    }
}

// ---------------------------------------------------------------------------
// The XML form

// One tag as far as a playlist needs it: its name and its first attribute.
struct Tag {
    bool closing = false;
    std::string name;
    std::string attribute;
    std::optional<std::string> value;
};

// Reads the tag whose '<' stands just before `at`. Returns true when the tag
// is complete; `at` is left on the byte after the '>' or on the byte that
// abandoned the tag.
class TagReader {
public:
    TagReader(std::string_view text, size_t& at) : s_(text), at_(at) {}

    bool read(Tag& tag)
    {
        if (peek() == '/') {
            tag.closing = true;
            ++at_;
        }
        if (!is_letter(peek()))
            return false;
        tag.name = letters();
        const char c = peek();
        if (c == '>')
            return take();
        if (c == '/')
            return tag_end();
        if (!ascii_is_blank(c))
            return false;
        return attributes(tag);
    }

private:
    char peek() const { return at_ < s_.size() ? s_[at_] : '\0'; }
    bool take()
    {
        ++at_;
        return true;
    }
    std::string letters()
    {
        const size_t from = at_;
        while (is_letter(peek()))
            ++at_;
        return std::string(s_.substr(from, at_ - from));
    }
    void skip_blanks() { at_ = ascii_skip_blanks(s_, at_); }

    // After "/": only ">" completes the tag.
    bool tag_end()
    {
        ++at_;
        return peek() == '>' && take();
    }

    // Keeps the first attribute; the others are read only to find the end.
    void keep(Tag& tag, std::string name, std::optional<std::string> value)
    {
        if (tag.attribute.empty()) {
            tag.attribute = std::move(name);
            tag.value = std::move(value);
        }
    }

    bool attributes(Tag& tag)
    {
        for (;;) {
            skip_blanks();
            const char c = peek();
            if (c == '>')
                return take();
            if (c == '/')
                return tag_end();
            if (!is_letter(c))
                return false;
            std::string name = letters();
            skip_blanks();
            const char after = peek();
            if (after == '>' || after == '/')
                keep(tag, std::move(name), std::nullopt);
            if (after == '>')
                return take();
            if (after == '/')
                return tag_end();
            if (after != '=')
                return false;
            ++at_;
            std::optional<std::string> value;
            const int next = attribute_value(value);
            if (next < 0)
                return false;
            keep(tag, std::move(name), std::move(value));
            if (next == '>')
                return take();
            if (next == '/')
                return tag_end();
        }
    }

    // Reads a value after "=". Returns what follows it: ' ' (more
    // attributes), '/' or '>' (left unread), or -1 when the tag is abandoned.
    int attribute_value(std::optional<std::string>& value)
    {
        if (peek() == '"') {
            const size_t close = s_.find('"', at_ + 1);
            if (close == std::string_view::npos)
                return -1;
            value = std::string(s_.substr(at_ + 1, close - at_ - 1));
            at_ = close + 1;
            return ' ';
        }
        if (peek() == '/')
            return -1;
        const bool after_blanks = ascii_is_blank(peek());
        skip_blanks();
        if (after_blanks && peek() == '"')
            return -1;
        const size_t from = at_;
        for (; at_ < s_.size(); ++at_) {
            const char c = s_[at_];
            if (c == '"' || c == '=')
                return -1;
            if (ascii_is_blank(c) || c == '/' || c == '>') {
                value = std::string(s_.substr(from, at_ - from));
                return ascii_is_blank(c) ? ' ' : c;
            }
        }
        return -1;
    }

    std::string_view s_;
    size_t& at_;
};

void xml_links(std::string_view text, std::vector<PlaylistLink>& out)
{
    size_t at = 0;
    while ((at = text.find('<', at)) != std::string_view::npos) {
        ++at;
        Tag tag;
        if (!TagReader(text, at).read(tag) || tag.closing || !ascii_equal_ci(tag.attribute, "href") || !tag.value ||
            tag.value->empty())
            continue;
        if (ascii_equal_ci(tag.name, "ref"))
            out.push_back({playlist_stream_address(*tag.value), *tag.value, true});
        else if (ascii_equal_ci(tag.name, "entryref"))
            out.push_back({*tag.value, *tag.value, false});
    }
}

// ---------------------------------------------------------------------------
// The "[Reference]" form: the first "Ref<digits>=" entry of the section.

void reference_links(std::string_view text, std::vector<PlaylistLink>& out)
{
    bool in_reference = false;
    for_each_line(text, [&](std::string_view line) {
        if (line.front() == '[') {
            in_reference = ascii_equal_ci(ascii_trim_blanks(line), "[reference]");
            return true;
        }
        if (!in_reference || !ascii_begins_with_ci(line, "ref"))
            return true;
        size_t at = 3;
        while (at < line.size() && is_digit(line[at]))
            ++at;
        if (at >= line.size() || line[at] != '=')
            return true;
        const std::string value(line.substr(at + 1));
        out.push_back({playlist_stream_address(value), value, true});
        return false;
    });
}

// ---------------------------------------------------------------------------
// The line form

constexpr std::string_view kStreamSchemes[] = {"http://", "mms://", "mmsu://", "mmst://"};

bool is_stream_line(std::string_view line)
{
    for (std::string_view scheme : kStreamSchemes)
        if (ascii_begins_with_ci(line, scheme))
            return true;
    return false;
}

// The value of an "ASF <address>" line; empty when the line is none.
std::string_view asf_value(std::string_view line)
{
    if (line.size() < 4 || !ascii_begins_with_ci(line, "asf") || !is_space_or_tab(line[3]))
        return {};
    size_t at = 4;
    while (at < line.size() && is_space_or_tab(line[at]))
        ++at;
    return line.substr(at);
}

std::string_view without_leading_spaces(std::string_view line)
{
    size_t at = 0;
    while (at < line.size() && is_space_or_tab(line[at]))
        ++at;
    return line.substr(at);
}

void line_links(std::string_view text, std::vector<PlaylistLink>& out)
{
    for_each_line(text, [&](std::string_view raw) {
        const std::string_view line = without_leading_spaces(raw);
        std::string_view value = asf_value(line);
        if (value.empty() && is_stream_line(line))
            value = line;
        if (!value.empty())
            out.push_back({playlist_stream_address(value), std::string(value), true});
        return true;
    });
}

std::string escaped(std::string_view text)
{
    std::string s(text);
    return entities_encode(s);
}

}  // namespace

std::string playlist_stream_address(std::string_view value)
{
    const size_t at = ascii_skip_blanks(value);
    if (!ascii_begins_with_ci(value.substr(at), "http://"))
        return std::string(value);
    return std::string(value.substr(0, at)) + "mms://" + std::string(value.substr(at + 7));
}

std::vector<PlaylistLink> playlist_links(std::string_view body)
{
    std::vector<PlaylistLink> out;
    const std::string_view text = body.substr(text_start(body));
    if (text.empty())
        return out;
    if (text.front() == '<')
        xml_links(text, out);
    else if (text.front() == '[')
        reference_links(text, out);
    else
        line_links(text, out);
    return out;
}

bool playlist_body_looks_like(std::string_view body)
{
    if (body.find('\0') != std::string_view::npos)
        return false;
    const std::string_view text = body.substr(text_start(body));
    if (text.empty())
        return false;
    if (text.front() == '<')
        return ascii_find_ci(text, "<asx") != std::string_view::npos ||
               ascii_find_ci(text, "<ref") != std::string_view::npos ||
               ascii_find_ci(text, "<entryref") != std::string_view::npos;
    if (text.front() == '[')
        return ascii_find_ci(text, "[reference]") != std::string_view::npos;
    const std::string_view first = without_leading_spaces(text.substr(0, text.find_first_of("\r\n")));
    return !asf_value(first).empty() || is_stream_line(first);
}

std::optional<std::string> playlist_to_html(std::string_view body, const PlaylistPage& page,
                                            const PlaylistLinkStep& step)
{
    if (body.empty())
        return std::nullopt;
    std::vector<PlaylistLink> links = playlist_links(body);
    if (links.empty()) {
        // Nothing usable: the address itself stands for a stream.
        const std::string own = address_display_line(page.address);
        links.push_back({playlist_stream_address(own), page.page_url, true});
    }
    std::string out = "<html>\n  <body>\n";
    for (const PlaylistLink& link : links) {
        const std::optional<std::string> local = step ? step(link) : std::nullopt;
        out += "\t<a href=\"" + escaped(local ? *local : link.target) + "\">" + escaped(link.text) + "</a><br>\n";
    }
    out += "  </body>\n</html>\n";
    if (page.source_comment)
        out += std::string("<!--Ulozeno pomoci software ") + CONSOLE_BANNER + "Ulozeno z adresy: " +
               escaped(page.page_url) + "-->";
    return out;
}
