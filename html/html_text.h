// Small ASCII text helpers shared by the page, sheet, form and redirect-page
// code: case-blind searches and comparisons on views (so they never read past
// the piece of page they are given) and the address line of a page.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace html_text {

// A blank, tab, CR or LF.
inline bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// ASCII lower case; other bytes stay as they are.
inline char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string lower_text(std::string_view s)
{
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

// First occurrence of `needle` (lower case) in `text` at or after `from`,
// ignoring ASCII case; npos when none.
inline std::size_t find_ci(std::string_view text, std::string_view needle, std::size_t from)
{
    if (needle.empty()) return from <= text.size() ? from : std::string_view::npos;
    if (text.size() < needle.size()) return std::string_view::npos;
    const std::size_t last = text.size() - needle.size();
    const char first = needle[0];
    for (std::size_t i = from; i <= last; ++i) {
        if (lower(text[i]) != first) continue;
        std::size_t k = 1;
        while (k < needle.size() && lower(text[i + k]) == needle[k]) ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

// The text after leading blanks, tabs, CR and LF begins with `prefix`
// (lower case) without regard to case.
inline bool begins_with_ci(std::string_view text, std::string_view prefix)
{
    std::size_t i = 0;
    while (i < text.size() && is_blank(text[i])) ++i;
    if (text.size() - i < prefix.size()) return false;
    for (std::size_t k = 0; k < prefix.size(); ++k)
        if (lower(text[i + k]) != prefix[k]) return false;
    return true;
}

inline bool equals_ci(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Ports that an address line leaves out (0 stands for the scheme's own).
inline bool is_default_port(int port)
{
    return port == 0 || port == 21 || port == 80 || port == 443;
}

// The address line: lower-case scheme, "://", host, ":" and the port unless
// it is a default one, then `rest` (a path, or a local path text).
inline std::string address_line(std::string_view scheme, std::string_view host, int port, std::string_view rest)
{
    std::string line = lower_text(scheme) + "://" + std::string(host);
    if (!is_default_port(port)) line += ":" + std::to_string(port);
    line += rest;
    return line;
}

}  // namespace html_text
