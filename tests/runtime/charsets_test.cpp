#include "runtime/charsets.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "runtime/ascii.h"

namespace {

// ---------------------------------------------------------------------------
// Charset names

struct NameCase {
    const char* name;
    int codepage;
};

class CharsetCodepageTable : public ::testing::TestWithParam<NameCase> {};

TEST_P(CharsetCodepageTable, FirstMatchingRowWins)
{
    EXPECT_EQ(charset_codepage(GetParam().name), GetParam().codepage) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Names, CharsetCodepageTable,
                         ::testing::Values(NameCase{"UTF-8", 65001}, NameCase{"utf-8", 65001},
                                           NameCase{"Windows-1250", 1250}, NameCase{"windows-1252", 1252},
                                           NameCase{"ISO-8859-1", 1252}, NameCase{"us-ascii", 1252},
                                           NameCase{"ascii", 1252}, NameCase{"latin1", 28591},
                                           NameCase{"iso_8859-1", 28591}, NameCase{"iso8859-1", 28591},
                                           NameCase{"iso-8859-9", 1254}, NameCase{"ISO_8859-9", 1254},
                                           NameCase{"latin5", 1254}, NameCase{"iso-8859-8", 1255},
                                           NameCase{"visual", 1255}, NameCase{"euc-kr", 949},
                                           NameCase{"iso-2022-jp", 50220}, NameCase{"csISOLatin5", 28595},
                                           NameCase{"l5", 28599}, NameCase{"utf-16", 1200},
                                           NameCase{"unicode", 1200}, NameCase{"unicodeFFFE", 1201},
                                           NameCase{"_iso-2022-jp$SIO", 50222}, NameCase{"KOI8-R", 20866},
                                           NameCase{"x-unknown", 0}, NameCase{"", 0}, NameCase{"utf-8 ", 0}));

TEST(CharsetCodepage, NullNameIsUnknown)
{
    EXPECT_EQ(charset_codepage(static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(charset_codepage(std::string("WINDOWS-1251")), 1251);
}

// ---------------------------------------------------------------------------
// ASCII and UTF-8 tests

struct Utf8Case {
    std::string bytes;
    int valid;
};

class IsUtf8Table : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(IsUtf8Table, AcceptsOnlyStrictUtf8)
{
    EXPECT_EQ(is_utf8(GetParam().bytes), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, IsUtf8Table,
    ::testing::Values(Utf8Case{"", 1}, Utf8Case{"plain", 1}, Utf8Case{"\xE2\x82\xAC", 1},
                      Utf8Case{"\xC5\xA1\xC4\x8D", 1}, Utf8Case{"\xF0\x9F\x98\x80", 1},
                      Utf8Case{"\xF4\x8F\xBF\xBF", 1}, Utf8Case{"\xED\x9F\xBF", 1},
                      Utf8Case{"\xC0\x80", 0},          // overlong
                      Utf8Case{"\xC1\xBF", 0},          // overlong
                      Utf8Case{"\xE0\x9F\xBF", 0},      // overlong three-byte form
                      Utf8Case{"\xF0\x8F\xBF\xBF", 0},  // overlong four-byte form
                      Utf8Case{"\xED\xA0\x80", 0},      // surrogate
                      Utf8Case{"\xF4\x90\x80\x80", 0},  // above U+10FFFF
                      Utf8Case{"\xF5\x80\x80\x80", 0}, Utf8Case{"\x80", 0}, Utf8Case{"a\xE2\x82", 0},
                      Utf8Case{"a\xC5", 0}, Utf8Case{"\xE2\x28\xAC", 0}, Utf8Case{"\xFF", 0}));

// The sequence at each position of a text mixing ASCII, UTF-8 and bytes that
// begin no valid sequence.
TEST(Utf8SequenceLength, MeasuresTheSequenceAtEachPosition)
{
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE9\xED\xA0\x80\xE2\x82";
    const size_t expected[] = {1, 2, 0, 3, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(std::size(expected), text.size());
    for (size_t at = 0; at < text.size(); ++at)
        EXPECT_EQ(utf8_sequence_length(text, at), expected[at]) << at;
    EXPECT_EQ(utf8_sequence_length(text, text.size()), 0u);
}

TEST(IsAscii, LooksAtTheHighBitOnly)
{
    EXPECT_EQ(is_ascii("plain text\r\n"), 1);
    EXPECT_EQ(is_ascii(""), 1);
    EXPECT_EQ(is_ascii("caf\xC3\xA9"), 0);
    EXPECT_EQ(is_ascii(std::string_view("ab\x80", 2)), 1);
}

// ---------------------------------------------------------------------------
// Conversion

struct ConvertCase {
    std::string in;
    const char* from;
    const char* to;
    std::string out;
};

class ConvertCharsetTable : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(ConvertCharsetTable, Converts)
{
    const ConvertCase& c = GetParam();
    EXPECT_EQ(convert_charset(c.in, c.from, c.to), c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ConvertCharsetTable,
    ::testing::Values(
        // Windows-1252 and Windows-1250 to UTF-8 and back.
        ConvertCase{"\x80", "windows-1252", "utf-8", "\xE2\x82\xAC"},
        ConvertCase{"caf\xE9", "iso-8859-1", "UTF-8", "caf\xC3\xA9"},
        ConvertCase{"\xE2\x82\xAC", "utf-8", "windows-1252", "\x80"},
        ConvertCase{"\x9A\xE8\xF8\x9E", "windows-1250", "utf-8", "\xC5\xA1\xC4\x8D\xC5\x99\xC5\xBE"},
        ConvertCase{"\xC5\xA1\xC4\x8D\xC5\x99\xC5\xBE", "utf-8", "windows-1250", "\x9A\xE8\xF8\x9E"},
        // Valid UTF-8 is read as UTF-8 whatever the source charset says.
        ConvertCase{"\xC4\x8D", "windows-1252", "windows-1250", "\xE8"},
        // A character the target cannot hold becomes "?".
        ConvertCase{"\xC4\x8Dx", "utf-8", "windows-1252", "?x"},
        ConvertCase{"\xE8", "windows-1250", "us-ascii", "?"},
        // Bytes that are not valid in the source become U+FFFD.
        ConvertCase{"a\xC3(b", "utf-8", "utf-8", "a\xEF\xBF\xBD(b"},
        ConvertCase{"a\xC3(b", "utf-8", "windows-1252", "a?(b"},
        ConvertCase{"a\xE2\x82", "utf-8", "utf-8", "a\xEF\xBF\xBD"},
        // Other families.
        ConvertCase{"\xC1\xD2", "koi8-r", "utf-8", "\xD0\xB0\xD1\x80"},
        ConvertCase{"Ab", "utf-8", "utf-16", std::string("A\0b\0", 4)},
        ConvertCase{std::string("A\0b\0", 4), "utf-16", "utf-8", std::string("A\0b\0", 4)},
        ConvertCase{"", "windows-1250", "utf-8", ""},
        ConvertCase{"plain", nullptr, nullptr, "plain"}));

TEST(ConvertCharset, NamedSourceIsUsedForTextThatIsNotUtf8)
{
    // U+20AC in UTF-16LE: the byte 0xAC alone is not UTF-8.
    EXPECT_EQ(convert_charset(std::string("\xAC\x20", 2), "utf-16", "utf-8"), "\xE2\x82\xAC");
}

TEST(ConvertCharset, FailedConversionKeepsTheText)
{
    // DOS-720 has no converter on this platform.
    ASSERT_EQ(charset_codepage("DOS-720"), 720);
    EXPECT_EQ(convert_charset("x\x80y", "DOS-720", "utf-8"), "x\x80y");
    EXPECT_EQ(convert_charset("\xC4\x8D", "utf-8", "DOS-720"), "\xC4\x8D");
}

TEST(ConvertCharset, MissingOrUnknownCharsetsFallBackOnTheDefaults)
{
    struct Case {
        CharsetDefaults defaults;
        std::string in;
        const char* from;
        const char* to;
        std::string out;
    };
    const Case cases[] = {
        // Nothing set: UTF-8 on both sides.
        {{}, "\xE8", nullptr, "utf-8", "\xEF\xBF\xBD"},
        {{}, "\xC3\xA9", "utf-8", nullptr, "\xC3\xA9"},
        // The page code page reads text of a missing or unknown charset...
        {{1250, 65001}, "\xE8", nullptr, "utf-8", "\xC4\x8D"},
        {{1250, 65001}, "\xE8", "x-unknown", "utf-8", "\xC4\x8D"},
        {{1250, 65001}, "\xE8", "windows-1252", "utf-8", "\xC3\xA8"},
        // ...but never text that is valid UTF-8.
        {{1250, 65001}, "\xC4\x8D", nullptr, "windows-1250", "\xE8"},
        // The server code page is the target when none is named or known.
        {{65001, 1252}, "\xC3\xA9", "utf-8", nullptr, "\xE9"},
        {{65001, 1252}, "\xC3\xA9", "utf-8", "x-unknown", "\xE9"},
        {{65001, 1252}, "\xC3\xA9", "utf-8", "windows-1250", "\xE9"},
        // A code page below 1 counts as unset.
        {{0, -5}, "\xC3\xA9", nullptr, nullptr, "\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in + " " + (c.from ? c.from : "-") + " " + (c.to ? c.to : "-"));
        charset_set_defaults(c.defaults);
        EXPECT_EQ(charset_defaults().page_codepage, c.defaults.page_codepage);
        EXPECT_EQ(convert_charset(c.in, c.from, c.to), c.out);
    }
    charset_set_defaults({});
}

// An address is converted only when nothing in it is replaced: a byte the
// source does not read (U+FFFD) or a character the target cannot hold ("?")
// would name another file.
TEST(ConvertCharsetExact, NothingOrNothingReplaced)
{
    struct Case {
        std::string in;
        const char* from;
        const char* to;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"caf\xE9", "windows-1250", "utf-8", std::string("caf\xC3\xA9")},
        {"caf\xC3\xA9", "utf-8", "windows-1250", std::string("caf\xE9")},
        {"caf\xC3\xA9", "utf-8", "utf-8", std::string("caf\xC3\xA9")},
        {"plain", "utf-8", "windows-1252", std::string("plain")},
        {"caf\xE9", "utf-8", "utf-8", std::nullopt},           // not UTF-8: it would read U+FFFD
        {"\x81x", "windows-1250", "utf-8", std::nullopt},      // no character of windows-1250
        {"\xC4\x8C", "utf-8", "windows-1252", std::nullopt},  // not held by windows-1252
        {"caf\xE9\xC3", "utf-8", "utf-8", std::nullopt},        // cut at the end
        {"x\x80y", "DOS-720", "utf-8", std::string("x\x80y")},  // no converter: the text as it is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in + " " + c.from + " -> " + c.to);
        EXPECT_EQ(convert_charset_exact(c.in, c.from, c.to), c.out);
    }
}

TEST(ConvertCharset, Windows1252RoundTripsThroughUtf8)
{
    std::string all;
    for (int b = 0x20; b <= 0xFF; ++b)
        if (b != 0x81 && b != 0x8D && b != 0x8F && b != 0x90 && b != 0x9D) all.push_back(static_cast<char>(b));
    std::string utf8 = convert_charset(all, "windows-1252", "utf-8");
    EXPECT_EQ(is_utf8(utf8), 1);
    EXPECT_EQ(convert_charset(utf8, "utf-8", "windows-1252"), all);
}

// An address of raw bytes and characters comes out in one encoding: the
// charset's while it holds every character, else UTF-8 throughout.
TEST(AddressBytes, OneEncodingForTheWholeAddress)
{
    struct Piece {
        const char* raw;        // nullptr: a character
        std::uint32_t code;
    };
    struct Case {
        const char* charset;
        std::vector<Piece> pieces;
        std::string out;
        bool in_utf8;
    };
    const Case cases[] = {
        {"windows-1250", {{"a", 0}, {nullptr, 0x10C}}, "a\xC8", false},
        {"windows-1250", {{"a\xE8", 0}, {nullptr, 0x10C}, {nullptr, 0xF1}}, "a\xC4\x8D\xC4\x8C\xC3\xB1", true},
        {"windows-1250", {{nullptr, 0xF1}, {"\xFA", 0}}, "\xC3\xB1\xC3\xBA", true},
        {"shift_jis", {{"\x95\x5C", 0}, {nullptr, 0x30BD}}, "\x95\x5C\x83\x5C", false},
        {"shift_jis", {{"\x95\x5C", 0}, {nullptr, 0xE9}}, "\xE8\xA1\xA8\xC3\xA9", true},
        // A stateful charset holds no character alone: its raw bytes are read.
        {"iso-2022-jp", {{"\x1B$B$\"\x1B(B", 0}, {nullptr, 0x3042}}, "\xE3\x81\x82\xE3\x81\x82", true},
        {"windows-1250", {{"x", 0}, {nullptr, 0}, {nullptr, 0xD800}}, "x\xEF\xBF\xBD\xEF\xBF\xBD", true},
        {"utf-8", {{"\xE9", 0}, {nullptr, 0xF1}}, "\xE9\xC3\xB1", false},
        {"", {{"\xE9", 0}, {nullptr, 0x41}}, "\xE9" "A", false},
        {"x-unknown", {{"\xE9", 0}, {nullptr, 0xF1}}, "\xE9\xC3\xB1", false},
        {"utf-16", {{"ab", 0}, {nullptr, 0xE9}}, "ab\xC3\xA9", false},  // a text read as ASCII is none of it
    };
    for (const Case& c : cases) {
        AddressBytes address(c.charset);
        for (const Piece& p : c.pieces) {
            if (p.raw)
                address.raw(std::string_view(p.raw));
            else
                address.character(p.code);
        }
        EXPECT_EQ(address.in_utf8(), c.in_utf8) << c.charset << " " << c.out;
        EXPECT_EQ(address.take(), c.out) << c.charset;
    }
}

// The second byte of a two-byte character that reads as an ASCII byte is
// told from that ASCII character.
TEST(TrailBytePositions, TellsSecondBytesFromCharacters)
{
    struct Case {
        const char* charset;
        std::string text;
        std::vector<size_t> positions;
    };
    const Case cases[] = {
        {"shift_jis", "\x95\x5C\x83\x5C.txt", {1, 3}},
        {"x-sjis", "/\x95\x5C\x5C", {2}},             // the second backslash is one
        {"shift_jis", "a\\b\xE9", {}},
        {"shift_jis", "\xA1\x5C", {}},                // a one-byte katakana, then a backslash
        {"shift_jis", "\x81\x81\x5C", {}},            // the pair is 81 81
        {"shift_jis", "\x95", {}},
        {"big5", "\xA5\x5C", {1}},
        {"gbk", "\x81\x5C", {1}},
        {"euc-kr", "\xB0\x5C", {}},                   // no second byte is 0x5C there
        {"windows-1250", "\x95\x5C", {}},
        {"utf-8", "\xE3\x81\x5C", {}},
        {"", "\x95\x5C", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(trail_byte_positions(c.text, c.charset, '\\'), c.positions) << c.charset << " " << c.text;
}

TEST(Codepage, NamesAndConverters)
{
    EXPECT_STREQ(codepage_iconv_name(1250), "CP1250");
    EXPECT_STREQ(codepage_iconv_name(65001), "UTF-8");
    EXPECT_EQ(codepage_iconv_name(29001), nullptr);

    std::string out = "untouched";
    EXPECT_EQ(codepage_convert("x", 29001, 65001, out), 0);
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(codepage_convert("\xE8", 1250, 65001, out), 1);
    EXPECT_EQ(out, "\xC4\x8D");
    EXPECT_EQ(codepage_convert_checked("\xE8", 1250, 65001, out), ConversionResult::exact);
    EXPECT_EQ(codepage_convert_checked("\xE8", 65001, 1250, out), ConversionResult::replaced);
    EXPECT_EQ(out, "?");  // the lone byte read as U+FFFD, which windows-1250 cannot hold
    EXPECT_EQ(codepage_convert_checked("x", 29001, 65001, out), ConversionResult::unavailable);
    // A long text is converted whole, whatever its growth.
    std::string big(100000, '\x9A');
    ASSERT_EQ(codepage_convert(big, 1250, 65001, out), 1);
    EXPECT_EQ(out.size(), 200000u);
    ASSERT_EQ(codepage_convert(out, 65001, 1200, big), 1);
    EXPECT_EQ(big.size(), 200000u);
}

// ---------------------------------------------------------------------------
// MIME table

struct MimeCase {
    const char* type;
    const char* extension;  // nullptr: no row
};

class MimeToExtensionTable : public ::testing::TestWithParam<MimeCase> {};

TEST_P(MimeToExtensionTable, GivesTheFirstExtension)
{
    const char* ext = mime_type_to_extension(GetParam().type);
    if (GetParam().extension)
        EXPECT_STREQ(ext, GetParam().extension) << GetParam().type;
    else
        EXPECT_EQ(ext, nullptr) << GetParam().type;
}

INSTANTIATE_TEST_SUITE_P(Types, MimeToExtensionTable,
                         ::testing::Values(MimeCase{"image/jpeg", ".jpg"},
                                           MimeCase{"application/x-shockwave-flash", ".swf"},
                                           MimeCase{"application/x-troff-man", ".man"},
                                           MimeCase{"application/x-troff", ".t"}, MimeCase{"TEXT/HTML", ".html"},
                                           MimeCase{"text/html; charset=utf-8", ".html"},
                                           MimeCase{" \r\n\ttext/css", ".css"}, MimeCase{"text/html x", ".html"},
                                           MimeCase{"audio/x-ms-wax", ".html"}, MimeCase{"audio/x-ms-wma", ".html"},
                                           MimeCase{"video/x-ms-wma", ".wma"}, MimeCase{"x-conference/x-cooltalk", ".ice"},
                                           MimeCase{"text/htmlx", nullptr}, MimeCase{"text/htm", nullptr},
                                           MimeCase{"", nullptr}, MimeCase{"nothing/known", nullptr}));

class ExtensionToMimeTable : public ::testing::TestWithParam<MimeCase> {};

TEST_P(ExtensionToMimeTable, GivesTheTypeOfTheFirstListingRow)
{
    const char* type = extension_to_mime_type(GetParam().extension);
    if (GetParam().type)
        EXPECT_STREQ(type, GetParam().type) << GetParam().extension;
    else
        EXPECT_EQ(type, nullptr) << GetParam().extension;
}

INSTANTIATE_TEST_SUITE_P(Extensions, ExtensionToMimeTable,
                         ::testing::Values(MimeCase{"application/x-zip-compressed", ".ZIP"},
                                           MimeCase{"text/html", ".html"}, MimeCase{"text/html", ".HTM"},
                                           MimeCase{"text/html", ".htm"}, MimeCase{"image/jpeg", ".jpe"},
                                           MimeCase{"application/vnd.ms.wms-hdr.asfv1", ".mp3"},
                                           MimeCase{"application/ppt", ".ppt"}, MimeCase{"text/css", ".css"},
                                           MimeCase{"application/pdf", ".pdf"}, MimeCase{nullptr, ".nope"},
                                           MimeCase{nullptr, "html"}, MimeCase{nullptr, ""}));

TEST(MimeTypeHasExtension, LooksThroughTheMatchingRows)
{
    EXPECT_EQ(mime_type_has_extension("image/pjpeg", ".jpe"), 1);
    EXPECT_EQ(mime_type_has_extension("image/jpeg; q=1", ".JPEG"), 1);
    EXPECT_EQ(mime_type_has_extension("text/html", ".txt"), 0);
    EXPECT_EQ(mime_type_has_extension("text/html", ".htm"), 1);
    EXPECT_EQ(mime_type_has_extension("audio/x-ms-wax", ".html"), 1);
    EXPECT_EQ(mime_type_has_extension("application/octet-stream", ".dll"), 1);
    EXPECT_EQ(mime_type_has_extension("text/htmlx", ".html"), 0);
    EXPECT_EQ(mime_type_has_extension("", ".html"), 0);
}

}  // namespace
