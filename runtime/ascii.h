// ASCII character rules shared by every module: case folding, case-blind
// comparison, blanks, control characters and hexadecimal digits. Bytes
// outside A-Z are never changed, so UTF-8 and other multi-byte texts pass
// through untouched.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

// A blank, tab, CR or LF: what separates words of a tag or a header.
inline bool ascii_is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The position of the first byte at or after `from` that is no blank; the
// text's size when only blanks are left.
inline std::size_t ascii_skip_blanks(std::string_view s, std::size_t from = 0)
{
    while (from < s.size() && ascii_is_blank(s[from])) ++from;
    return from;
}

// `s` without its leading and trailing blanks.
inline std::string_view ascii_trim_blanks(std::string_view s)
{
    s.remove_prefix(ascii_skip_blanks(s));
    while (!s.empty() && ascii_is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// A C0 control character (NUL to US) or DEL.
inline bool ascii_is_control(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

// 1 when none of the bytes has its high bit set (plain 7-bit text), else 0.
inline int is_ascii(std::string_view s)
{
    for (char c : s)
        if (static_cast<unsigned char>(c) & 0x80) return 0;
    return 1;
}

inline char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline char ascii_upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string ascii_lower_text(std::string_view s)
{
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

inline std::string ascii_upper_text(std::string_view s)
{
    std::string out(s);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

inline bool ascii_equal_ci(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Whether `text` begins with `prefix`, case ignored on both sides.
inline bool ascii_begins_with_ci(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && ascii_equal_ci(text.substr(0, prefix.size()), prefix);
}

// Whether `text` ends with `suffix`, case ignored on both sides.
inline bool ascii_ends_with_ci(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && ascii_equal_ci(text.substr(text.size() - suffix.size()), suffix);
}

// First occurrence of `needle` in `text` at or after `from`, case ignored on
// both sides; npos when there is none.
inline std::size_t ascii_find_ci(std::string_view text, std::string_view needle, std::size_t from = 0)
{
    if (needle.empty()) return from <= text.size() ? from : std::string_view::npos;
    if (text.size() < needle.size()) return std::string_view::npos;
    const char first = ascii_lower(needle[0]);
    // A needle that opens with no letter ("</style", "<form") has one
    // spelling of its first byte, which memchr finds fast.
    const bool letter = first >= 'a' && first <= 'z';
    const std::size_t last = text.size() - needle.size();
    for (std::size_t i = from; i <= last; ++i) {
        if (!letter) {
            const void* hit = std::memchr(text.data() + i, first, last - i + 1);
            if (!hit) return std::string_view::npos;
            i = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        } else if (ascii_lower(text[i]) != first) {
            continue;
        }
        std::size_t k = 1;
        while (k < needle.size() && ascii_lower(text[i + k]) == ascii_lower(needle[k])) ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

// The lower-case hexadecimal digit of the low four bits of `v`.
inline char hex_digit(unsigned v)
{
    return "0123456789abcdef"[v & 0xFu];
}

// The value of one hexadecimal digit (either case); -1 for any other byte.
inline int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
