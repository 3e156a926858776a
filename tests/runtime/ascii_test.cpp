#include "runtime/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// Only A-Z and a-z change case: digits, signs and the bytes of a UTF-8
// character stay as they are.
TEST(AsciiCase, OnlyLettersOfAsciiChange)
{
    EXPECT_EQ(ascii_lower_text("HTTP://Example.COM/Ab-9_@[`{"), "http://example.com/ab-9_@[`{");
    EXPECT_EQ(ascii_upper_text("https://ex.com/Ab-9_@[`{"), "HTTPS://EX.COM/AB-9_@[`{");
    const std::string utf8 = "\xC3\x89t\xC3\xA9";  // "Été"
    EXPECT_EQ(ascii_lower_text(utf8), "\xC3\x89t\xC3\xA9");
    EXPECT_EQ(ascii_upper_text(utf8), "\xC3\x89T\xC3\xA9");
    EXPECT_EQ(ascii_lower_text(std::string_view("A\0B", 3)), std::string("a\0b", 3));
}

TEST(AsciiCompare, WholePrefixSuffixAndSearchTable)
{
    struct Case {
        std::string_view text;
        std::string_view other;
        bool equal;
        bool begins;
        bool ends;
        std::size_t found;
    };
    constexpr std::size_t npos = std::string_view::npos;
    const Case cases[] = {
        {"Content-Type:", "content-type:", true, true, true, 0},
        {"Keep-Alive", "keep", false, true, false, 0},
        {"www.Example.com", ".EXAMPLE.COM", false, false, true, 3},
        {"text/HTML; charset=x", "html", false, false, false, 5},
        {"close", "closed", false, false, false, npos},
        {"", "", true, true, true, 0},
        {"abc", "", false, true, true, 0},
        {"\xC3\x89", "\xC3\xA9", false, false, false, npos},  // no folding beyond ASCII
        {" gzip", "gzip", false, false, true, 1},                // blanks are text here
        // A needle that opens with no letter: the first whole match counts.
        {"a</b></STYLE>", "</style", false, false, false, 5},
        {"</styl", "</style", false, false, false, npos},
        {"x<", "<", false, false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.other));
        EXPECT_EQ(ascii_equal_ci(c.text, c.other), c.equal);
        EXPECT_EQ(ascii_begins_with_ci(c.text, c.other), c.begins);
        EXPECT_EQ(ascii_ends_with_ci(c.text, c.other), c.ends);
        EXPECT_EQ(ascii_find_ci(c.text, c.other), c.found);
    }
}

TEST(AsciiFind, StartsAtTheGivenPosition)
{
    constexpr std::size_t npos = std::string_view::npos;
    EXPECT_EQ(ascii_find_ci("<a<b<", "<", 1), 2u);
    EXPECT_EQ(ascii_find_ci("<a<B", "<b", 1), 2u);
    EXPECT_EQ(ascii_find_ci("<a<b", "<", 4), npos);
    EXPECT_EQ(ascii_find_ci("<a<b", "<", 9), npos);
    EXPECT_EQ(ascii_find_ci("aXa", "xa", 1), 1u);
}

TEST(AsciiBlanks, SkipAndTrimTable)
{
    struct Case {
        std::string_view text;
        std::size_t first;
        std::string_view trimmed;
    };
    const Case cases[] = {
        {"  \t\r\nchunked \r\n", 5, "chunked"},
        {"close", 0, "close"},
        {" \t ", 3, ""},
        {"", 0, ""},
        {"\va b\f", 0, "\va b\f"},  // only blank, tab, CR and LF are blanks
        {" a  b ", 1, "a  b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(ascii_skip_blanks(c.text), c.first);
        EXPECT_EQ(ascii_trim_blanks(c.text), c.trimmed);
    }
    EXPECT_EQ(ascii_skip_blanks("a  b", 1), 3u);
    EXPECT_EQ(ascii_skip_blanks("ab", 5), 5u);  // a start beyond the text stays where it is
}

// C0 controls and DEL are controls; the blank, printable text and the bytes
// of a UTF-8 character are not.
TEST(AsciiControl, C0AndDelOnly)
{
    for (int c = 0; c < 256; ++c) {
        const bool expected = c < 0x20 || c == 0x7f;
        EXPECT_EQ(ascii_is_control(static_cast<char>(c)), expected) << c;
    }
}

TEST(AsciiSevenBit, HighBitAnywhereIsNotAscii)
{
    EXPECT_EQ(is_ascii("plain\r\n\x7f"), 1);
    EXPECT_EQ(is_ascii(""), 1);
    EXPECT_EQ(is_ascii("/caf\xC3\xA9"), 0);
    EXPECT_EQ(is_ascii(std::string_view("a\0\x80", 3)), 0);  // the view's length counts, not the NUL
}

TEST(AsciiHex, DigitValuesTable)
{
    const std::string_view digits = "0123456789abcdef";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        EXPECT_EQ(hex_value(digits[i]), static_cast<int>(i)) << digits[i];
        EXPECT_EQ(hex_value(ascii_upper(digits[i])), static_cast<int>(i)) << digits[i];
        EXPECT_EQ(hex_digit(static_cast<unsigned>(i)), digits[i]);
        EXPECT_EQ(hex_digit(static_cast<unsigned>(i) + 0x30u), digits[i]);  // only the low four bits count
    }
    for (char c : std::string_view("gG/:@`%\xC3 \0", 11)) EXPECT_EQ(hex_value(c), -1) << static_cast<int>(c);
}

}  // namespace
