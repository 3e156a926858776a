#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "runtime/codecs.h"

namespace {

// The 252 rows of HTML 4.01 hold each code once; the upper-case spellings
// browsers know follow them and repeat their codes. The names browsers read
// without ';' are the legacy list of the HTML standard: the Latin-1 set, the
// four markup characters and those spellings.
TEST(EntityTable, HoldsTheHtml4SetsWithUniqueCodesAndTheLegacyNames)
{
    const int kHtml4Rows = 252;
    int rows = 0;
    std::set<int> codes;
    std::set<std::string> references;
    std::set<std::string> legacy;
    for (const EntityRow* row = entity_table; row->reference; ++row) {
        const std::string reference = row->reference;
        const int code = std::atoi(row->code);
        EXPECT_EQ(reference.front(), '&') << reference;
        EXPECT_EQ(reference.back(), ';') << reference;
        EXPECT_NE(row->description, nullptr) << reference;
        EXPECT_TRUE(references.insert(reference).second) << "reference repeated: " << reference;
        if (rows < kHtml4Rows) {
            EXPECT_TRUE(codes.insert(code).second) << "code repeated: " << row->code;
        } else {
            EXPECT_TRUE(codes.count(code)) << reference << " spells no code of the rows before it";
            EXPECT_TRUE(row->without_semicolon) << reference;
        }
        const bool markup = reference == "&amp;" || reference == "&lt;" || reference == "&gt;" || reference == "&quot;";
        if (rows < kHtml4Rows) {
            EXPECT_EQ(row->without_semicolon, markup || (code >= 160 && code <= 255)) << reference;
        }
        if (row->without_semicolon) legacy.insert(reference);
        ++rows;
    }
    EXPECT_EQ(rows, kHtml4Rows + 6);
    EXPECT_EQ(legacy.size(), 106u);
    for (const char* upper : {"&AMP;", "&COPY;", "&GT;", "&LT;", "&QUOT;", "&REG;"})
        EXPECT_TRUE(legacy.count(upper)) << upper;
    EXPECT_STREQ(entity_table[0].reference, "&amp;");
    EXPECT_STREQ(entity_table[1].reference, "&gt;");
    EXPECT_STREQ(entity_table[2].reference, "&lt;");
    EXPECT_STREQ(entity_table[3].reference, "&quot;");
    EXPECT_STREQ(entity_table[0].description, "ampersand");
}

TEST(EntityTable, LookupsBothWays)
{
    EXPECT_EQ(entity_code("&amp;"), 38);
    EXPECT_EQ(entity_code("&eacute;"), 233);
    EXPECT_EQ(entity_code("&Eacute;"), 201);
    EXPECT_EQ(entity_code("&euro;"), 8364);
    EXPECT_EQ(entity_code("&AMP;"), 38);  // an upper-case spelling of the legacy list
    EXPECT_EQ(entity_code("&Amp;"), 0);   // names compare with case
    EXPECT_EQ(entity_code("&EACUTE;"), 0);
    EXPECT_EQ(entity_code("amp"), 0);     // the full reference is needed
    EXPECT_STREQ(entity_name(38), "&amp;");
    EXPECT_STREQ(entity_name(160), "&nbsp;");
    EXPECT_STREQ(entity_name(8364), "&euro;");
    EXPECT_EQ(entity_name(65), nullptr);
    EXPECT_EQ(entity_name(0), nullptr);
    EXPECT_EQ(entity_name(-22), nullptr);
}

TEST(EntitiesDecode, Table)
{
    struct Case {
        const char* in;
        std::string out;
    };
    const Case cases[] = {
        {"a&amp;b&lt;c", "a&b<c"},
        {"x &foo; y", "x &foo; y"},
        {"&#65;&#x42;", "AB"},
        {"&#X43;", "C"},
        {"&#zz;", "&#zz;"},
        {"&#;&#x;", "&#;&#x;"},
        // A reference is one character: its UTF-8 bytes when no charset is named.
        {"&euro;", "\xE2\x82\xAC"},
        {"&eacute;", "\xC3\xA9"},
        {"&alpha;", "\xCE\xB1"},
        {"&#x10C;elo", "\xC4\x8C" "elo"},
        {"&#268;", "\xC4\x8C"},
        {"&amp;lt;", "&lt;"},                 // the output is not decoded again
        {"a & b; c", "a & b; c"},
        {"tail &amp", "tail &amp"},           // no ';' after the '&'
        {"&a&amp;", "&a&"},                   // an unknown name: go on after its '&'
        {"x&forall;y", "x\xE2\x88\x80y"},
        {"x&#256;y", "x\xC4\x80y"},
        {"x&#x1000;y", "x\xE1\x80\x80y"},
        {"&#x1F600;", "\xF0\x9F\x98\x80"},
        {"&#1;", "\x01"},
        // No character: code 0, surrogates, beyond the last code point
        // stand for U+FFFD, as browsers read them.
        {"x&#0;y", "x\xEF\xBF\xBDy"},
        {"&#xD800;&#xDFFF;", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"&#x110000;", "\xEF\xBF\xBD"},
        {"&#1114112;", "\xEF\xBF\xBD"},
        {"&#99999999999999999999999;", "\xEF\xBF\xBD"},
        {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
        // 0x80 to 0x9F are the characters of windows-1252 there.
        {"&#128;.txt", "\xE2\x82\xAC.txt"},
        {"&#x9F;", "\xC5\xB8"},
        {"&#x81;", "\xC2\x81"},                // windows-1252 has none at 0x81
        // Only references closed by ';'.
        {"caf&#233.txt", "caf&#233.txt"},
        {"caf&eacute.txt", "caf&eacute.txt"},
        {"&#z&amp;", "&#z&"},
        {"&AMP;lt;", "&lt;"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string s = c.in;
        EXPECT_EQ(entities_decode(s), c.out) << c.in;
    }
}

// A reference gives the bytes its character has written raw in a text of
// the given charset: that charset's own bytes where it holds the character,
// else UTF-8.
TEST(EntitiesDecode, InTheCharsetOfThePage)
{
    struct Case {
        const char* charset;
        const char* in;
        std::string out;
    };
    const Case cases[] = {
        {"utf-8", "caf&eacute;.txt", "caf\xC3\xA9.txt"},
        {"UTF-8", "&#x10C;elo.png", "\xC4\x8C" "elo.png"},
        {"windows-1250", "caf&eacute;.txt", "caf\xE9.txt"},
        {"windows-1250", "&#x10C;elo.png", "\xC8" "elo.png"},
        {"windows-1250", "&euro;", "\x80"},
        {"iso-8859-1", "&eacute;", "\xE9"},
        {"iso-8859-1", "&#x10C;", "\xC4\x8C"},        // Latin-1 holds no "C with caron": UTF-8
        {"windows-1252", "&alpha;&amp;", "\xCE\xB1&"},
        {"shift_jis", "&#x3042;", "\x82\xA0"},         // hiragana "a"
        {"koi8-r", "&#x416;", "\xF6"},                 // Cyrillic "Zhe"
        {"iso-2022-jp", "&#x3042;", "\xE3\x81\x82"},  // no bytes of its own for one character alone
        {"x-unknown", "&eacute;", "\xC3\xA9"},
        {"", "&eacute;", "\xC3\xA9"},
        {"windows-1250", "&lt;&#65;", "<A"},
        {"windows-1250", "&#xD800;", "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        std::string s = c.in;
        EXPECT_EQ(entities_decode(s, c.charset), c.out) << c.charset << " " << c.in;
    }
}

// An attribute value is read as browsers read it: numeric references and
// the legacy names without ';' too, unless a name is followed by '=' (or
// by a letter or digit, when it is no name at all).
TEST(EntitiesDecode, AsAnAttributeValue)
{
    struct Case {
        const char* in;
        std::string out;
    };
    const Case cases[] = {
        {"caf&#233.txt", "caf\xC3\xA9.txt"},
        {"caf&#xe9.txt", "caf\xC3\xA9.txt"},
        {"&#65&#66;", "AB"},
        {"caf&eacute.txt", "caf\xC3\xA9.txt"},
        {"caf&eacute;.txt", "caf\xC3\xA9.txt"},
        {"&copy 2024", "\xC2\xA9 2024"},
        {"&COPY.txt", "\xC2\xA9.txt"},
        {"a&amp", "a&"},
        {"a&amp.b", "a&.b"},
        {"?a=1&copy=2", "?a=1&copy=2"},           // an '=' follows: a query's name
        {"&notb", "&notb"},                       // no name: "not" is followed by a letter
        {"&not;b", "\xC2\xAC" "b"},
        {"&notin.txt", "&notin.txt"},             // "notin" is known only with ';'
        {"&notin;", "\xE2\x88\x89"},
        {"&euro.txt", "&euro.txt"},               // not a legacy name
        {"&Eacute.txt", "\xC3\x89.txt"},
        {"&EACUTE.txt", "&EACUTE.txt"},
        {"&#128.txt", "\xE2\x82\xAC.txt"},
        {"&#0", "\xEF\xBF\xBD"},
        {"&#", "&#"},
        {"&#x", "&#x"},
        {"&#x;", "&#x;"},
        {"&#xg", "&#xg"},
        {"&", "&"},
        {"&;", "&;"},
        {"&amp;lt", "&lt"},                       // not read twice
    };
    for (const Case& c : cases) {
        std::string s = c.in;
        EXPECT_EQ(entities_decode(s, "", ReferenceRule::attribute), c.out) << c.in;
    }
}

// An address never mixes two encodings: when a character written as a
// reference has no byte in the page's charset, the whole address is UTF-8,
// the page's raw bytes read as characters of its charset.
TEST(EntitiesDecode, OneEncodingPerAddress)
{
    struct Case {
        const char* charset;
        const char* in;
        std::string out;
        bool in_utf8;
    };
    const Case cases[] = {
        {"windows-1250", "&#241;and&#250;.png", "\xC3\xB1" "and\xC3\xBA.png", true},  // no n with tilde there
        {"windows-1250", "&#250;.png", "\xFA.png", false},
        {"windows-1250", "\xE8" "&#241;.png", "\xC4\x8D\xC3\xB1.png", true},  // a raw c with caron too
        {"iso-8859-2", "&ntilde;\xFA.png", "\xC3\xB1\xC3\xBA.png", true},
        {"shift_jis", "\x95\x5C&#x3042;", "\x95\x5C\x82\xA0", false},
        {"shift_jis", "\x95\x5C&eacute;", "\xE8\xA1\xA8\xC3\xA9", true},
        {"utf-8", "\xE9&#241;", "\xE9\xC3\xB1", false},        // raw bytes of a UTF-8 page stay
        {"", "&#241;", "\xC3\xB1", false},
        {"x-unknown", "\xE9&#241;", "\xE9\xC3\xB1", false},
    };
    for (const Case& c : cases) {
        std::string s = c.in;
        bool in_utf8 = !c.in_utf8;
        EXPECT_EQ(entities_decode(s, c.charset, ReferenceRule::attribute, &in_utf8), c.out) << c.charset << " " << c.in;
        EXPECT_EQ(in_utf8, c.in_utf8) << c.charset << " " << c.in;
    }
}

TEST(EntitiesEncode, OnlyTheFourMarkupCharacters)
{
    std::string s = "a<b & \"c\"";
    EXPECT_EQ(entities_encode(s), "a&lt;b &amp; &quot;c&quot;");
    std::string high = "\xE9>\xA0'";
    EXPECT_EQ(entities_encode(high), "\xE9&gt;\xA0'");
}

TEST(PercentDecode, Table)
{
    struct Case {
        const char* in;
        const char* keep;
        int keep_plus;
        std::string out;
    };
    const Case cases[] = {
        {"a+b%20c", nullptr, 0, "a b c"},
        {"a+b%20c", nullptr, 1, "a+b c"},
        {"%2F", "/", 0, "%2F"},
        {"%2f%41", "/", 0, "%2fA"},
        {"%zz", nullptr, 0, "%zz"},
        {"%00", nullptr, 0, "%00"},
        {"ab%", nullptr, 0, "ab%"},
        {"%41%42", nullptr, 0, "AB"},
        {"%2541", nullptr, 0, "%41"},        // not decoded twice
        {"%4g", nullptr, 0, "\x04g"},         // one digit is enough
        {"  %41\r\n", nullptr, 0, "A"},       // trimmed first
        {"%e9", nullptr, 0, "\xE9"},
    };
    for (const Case& c : cases) {
        std::string s = c.in;
        EXPECT_EQ(percent_decode(s, c.keep, c.keep_plus), c.out) << c.in;
    }
}

TEST(PercentEncode, Table)
{
    struct Case {
        const char* in;
        const char* set;
        const char* out;
    };
    const Case cases[] = {
        {"a b~", nullptr, "a%20b%7e"},
        {"abc", nullptr, "abc"},
        {"a\tb", nullptr, "a%09b"},           // always two digits
        {"a\x01z", nullptr, "a%01z"},
        {"\xE9t\xC3\xA9", nullptr, "%e9t%c3%a9"},
        {"\"<>%\\^[]`+$, x", nullptr, "%22%3c%3e%25%5c%5e%5b%5d%60%2b%24%2c%20x"},
        {"{|}", nullptr, "%7b%7c%7d"},
        {"a/b c", "/", "a%2fb%20c"},          // a set of its own replaces the default
        {"a+b", "", "a%2bb"},                 // an empty set means the default
        {"  pad  ", nullptr, "pad"},
    };
    for (const Case& c : cases) {
        std::string s = c.in;
        EXPECT_EQ(percent_encode(s, c.set), c.out) << c.in;
    }
}

// decode_url_text gives a text back untouched when it has nothing to decode;
// the texts it so judges are those the full decoding leaves as they are.
TEST(UrlCodecs, ATextWithNothingToDecodeIsItsOwnDecoding)
{
    const struct {
        const char* text;
        bool itself;
    } cases[] = {
        {"", true},
        {"/s05/g03/p1001.html", true},
        {"/a+b/c;d=e/~f/\xC3\xA9", true},
        {"/a b/c", true},
        {" /a", false},
        {"/a\t", false},
        {"/a%20b", false},
        {"/a%zz", false},
        {"/a&amp;b", false},
        {"/a&b", false},
        {"/a\r\nb", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url_text_decodes_to_itself(c.text), c.itself) << c.text;
        std::string full = c.text;
        percent_decode(full, nullptr, 1);
        entities_decode(full);
        if (c.itself) {
            EXPECT_EQ(full, c.text);
        }
        std::string quick = c.text;
        EXPECT_EQ(decode_url_text(quick, 1), full) << c.text;
    }
}

TEST(UrlCodecs, Combinations)
{
    std::string link = "/a b.html?x=1&amp;y=\xE9";
    EXPECT_EQ(encode_for_url(link), "/a%20b.html?x=1&y=%e9");

    std::string text = "a%26amp%3Bb+c";
    EXPECT_EQ(decode_url_text(text, 0), "a&b c");
    std::string kept = "a+b";
    EXPECT_EQ(decode_url_text(kept, 1), "a+b");

    std::string form = "q=a b&&x=1+2";
    EXPECT_EQ(form_encode(form, 0), "q=a%20b&x=1%202");
    std::string plus = "x=1+2&&&";
    EXPECT_EQ(form_encode(plus, 1), "x=1%2b2");
}

}  // namespace
