// The LZW coder of the state files: the exact file form, round trips, the
// line reader, and damaged input.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "runtime/lzw.h"

namespace {

std::string compress(const std::vector<std::string>& pieces)
{
    LzwEncoder enc;
    for (const std::string& p : pieces)
        enc.encode_string(p);
    enc.finish();
    return enc.take_output();
}

std::string compress(const std::string& text) { return compress(std::vector<std::string>{text}); }

// The lines of a file, read with a generous bound.
std::vector<std::string> lines_of(const std::string& file, size_t max = 1 << 20)
{
    LzwDecoder dec(file);
    std::vector<std::string> lines;
    std::string line;
    while (dec.read_line(line, max))
        lines.push_back(line);
    return lines;
}

// Every byte of the stream, lines joined again with LF (for texts that end
// with LF and hold no CR).
std::string expand(const std::string& file)
{
    std::string text;
    for (const std::string& line : lines_of(file))
        text += line + "\n";
    return text;
}

TEST(Lzw, AbcAndLineFeedGiveTheKnownCodesAndFile)
{
    LzwEncoder enc;
    enc.encode_string("abc\n");
    enc.finish();
    const std::basic_string<uint16_t> want = {225, 226, 227, 138, 4095, 0};
    EXPECT_EQ(enc.codes(), want);
    const unsigned char golden[] = {0x0e, 0, 0, 0, 0x10, 0, 0, 0, 0xe2, 0, 0, 0, 0x0e, 0, 0, 0, 0x30, 0, 0, 0,
                                    0x8a, 0, 0, 0, 0xff, 0, 0, 0, 0xf0, 0, 0, 0, 0x00, 0, 0, 0};
    EXPECT_EQ(enc.take_output(), std::string(reinterpret_cast<const char*>(golden), sizeof golden));
}

TEST(Lzw, AStreamWithNothingEncodedHoldsTheEndCodeOnly)
{
    LzwEncoder enc;
    enc.finish();
    const std::basic_string<uint16_t> want = {4095, 0};
    EXPECT_EQ(enc.codes(), want);
    const std::string file = enc.take_output();
    EXPECT_EQ(file.size(), 12u);
    LzwDecoder dec(file);
    EXPECT_TRUE(dec.at_end());
    std::string line = "x";
    EXPECT_FALSE(dec.read_line(line, 100));
    EXPECT_EQ(line, "");
}

TEST(Lzw, RoundTrips)
{
    std::mt19937 rng(12345);
    std::string random_bytes;
    for (int i = 0; i < 200000; ++i)
        random_bytes.push_back(static_cast<char>(rng() % 256));
    std::string long_text;
    for (int i = 0; long_text.size() < 300000; ++i)
        long_text += "HTTP\nexample.org\n/dir/page" + std::to_string(i * 7919 % 1000) + ".html\ntext/html\n";
    const std::string runs[] = {std::string(100000, 'a'), "aaaa", "a", "\x80\x7f\xff", long_text};

    // Raw round trip through the byte stream: LF and CR counted back in.
    for (const std::string& text : runs)
        EXPECT_EQ(expand(compress(text + "\n")), text + "\n") << text.substr(0, 20);

    // Random bytes hold CR and LF: compare with what the reader promises.
    std::vector<std::string> want;
    std::string cur;
    for (char c : random_bytes) {
        if (c == '\n') {
            want.push_back(cur);
            cur.clear();
        } else if (c != '\r') {
            cur.push_back(c);
        }
    }
    want.push_back(cur);
    EXPECT_EQ(lines_of(compress(random_bytes)), want);
}

TEST(Lzw, TheStreamRunsOnAcrossPieces)
{
    EXPECT_EQ(compress(std::vector<std::string>{"ab", "", "c\n"}), compress("abc\n"));
}

TEST(Lzw, LinesEndAtLineFeedAndLoseTheirCarriageReturns)
{
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"A\n\r\nB\n", {"A", "", "B"}},
        {" \r\n", {" "}},
        {"a b\nc\r\n", {"a b", "c"}},
        {"\n\n", {"", ""}},
        {"x\ry\n", {"xy"}},
        {"no end", {"no end"}},
        {"B\n\r", {"B", ""}},
        {"\x80\n", {"\x80"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lines_of(compress(c.text)), c.lines) << c.text;
}

TEST(Lzw, ALineLongerThanTheBoundIsCutAndTheNextLinesStayInStep)
{
    const std::string long_line(10000, 'q');
    const std::string file = compress("first\n" + long_line + "\nsecond\nthird\n");
    const std::vector<std::string> want = {"first", std::string(4000, 'q'), "second", "third"};
    EXPECT_EQ(lines_of(file, 4000), want);
}

TEST(Lzw, ATableFullOfCodesKeepsCoding)
{
    std::mt19937 rng(7);
    std::string text;
    for (int i = 0; i < 100000; ++i)
        text.push_back(static_cast<char>('a' + rng() % 20));
    text += "\n";
    LzwEncoder enc;
    enc.encode_string(text);
    enc.finish();
    int highest = 0;
    for (uint16_t c : enc.codes())
        if (c != LZW_END_CODE)
            highest = std::max<int>(highest, c);
    EXPECT_EQ(highest, LZW_LAST_CODE);
    EXPECT_EQ(expand(enc.take_output()), text);
}

// A file made of the given 12-bit codes.
std::string file_of_codes(const std::vector<int>& codes)
{
    std::string bits;
    for (int c : codes)
        for (int b = 11; b >= 0; --b)
            bits.push_back(((c >> b) & 1) ? '1' : '0');
    std::string out;
    for (size_t i = 0; i + 8 <= bits.size(); i += 8) {
        out.push_back(static_cast<char>(std::stoi(bits.substr(i, 8), nullptr, 2)));
        out.append(3, '\0');
    }
    return out;
}

TEST(Lzw, DamagedFilesEndTheStreamWithoutHarm)
{
    const std::string good = compress(std::string(5000, 'a') + "\nline two\n");
    // Truncated at every length: a prefix of the lines, nothing more.
    for (size_t n = 0; n < good.size(); n += 3) {
        const std::vector<std::string> lines = lines_of(good.substr(0, n));
        EXPECT_LE(lines.size(), 2u);
    }
    // Every byte flipped in turn.
    for (size_t i = 0; i < good.size(); ++i) {
        std::string bad = good;
        bad[i] = static_cast<char>(bad[i] ^ 0x5a);
        (void)lines_of(bad, 100);
    }
    // High bytes of a word are ignored.
    std::string noisy = good;
    for (size_t i = 0; i < noisy.size(); i += 4)
        noisy[i + 1] = noisy[i + 3] = '\xff';
    EXPECT_EQ(lines_of(noisy), lines_of(good));
}

TEST(Lzw, ACodeChainThatLoopsStopsDecoding)
{
    // Codes 256 to 299 are defined. 301 and 302 are read before they exist:
    // each defines the next free code with the code read before it as its
    // prefix, so 301 is defined with itself as its prefix, and reading 301
    // then expands a chain without end.
    std::vector<int> codes(45, 'a' ^ 0x80);
    codes.insert(codes.end(), {301, 302, 301, 'b' ^ 0x80, 4095, 0});
    LzwDecoder dec(file_of_codes(codes));
    std::string line;
    while (dec.read_line(line, 1 << 20)) {
    }
    EXPECT_TRUE(dec.at_end());
    EXPECT_TRUE(dec.corrupt());
    EXPECT_EQ(line.find('b'), std::string::npos);

    // A first code that names a string the table cannot know yet.
    LzwDecoder first(file_of_codes({700, 4095, 0}));
    EXPECT_FALSE(first.read_line(line, 100));
    EXPECT_TRUE(first.corrupt());
}

TEST(Lzw, KwKwKCodesDecode)
{
    for (int n = 1; n < 40; ++n) {
        const std::string text = std::string(static_cast<size_t>(n), 'a') + "\n";
        EXPECT_EQ(expand(compress(text)), text) << n;
    }
}

// The exact decode takes a file only when it is what the encoder writes for
// its text: the text comes back byte for byte (CRs too), and a file that is
// cut, longer, noisy in a word's unused bytes or in the end code's closing
// bits, or coded otherwise than the encoder codes it, is not taken, though
// the line reader reads each of them.
TEST(Lzw, TheExactDecodeTakesOnlyWhatTheEncoderWrites)
{
    const std::string text = "A\r\nB\n\nC \x80\n";
    const std::string good = compress(text);
    EXPECT_EQ(lzw_decode_exact(good), text);
    EXPECT_EQ(lzw_decode_exact(compress("")), std::string());

    const int a = 'a' ^ 0x80;
    const int b = 'b' ^ 0x80;
    ASSERT_EQ(lzw_decode_exact(file_of_codes({a, b, 256, 4095, 0})), std::string("abab"));
    std::string closing = good;
    closing[closing.size() - 4] = static_cast<char>(closing[closing.size() - 4] ^ 0x01);
    std::string high = good;
    high[1] = '\x01';
    struct Case {
        const char* name;
        std::string file;
    };
    const Case cases[] = {
        {"cut by a word", good.substr(0, good.size() - 4)},
        {"a word more", good + std::string(4, '\0')},
        {"a byte more", good + std::string(1, '\0')},
        {"closing bits changed", closing},
        {"a word's unused byte set", high},
        {"the same text coded otherwise", file_of_codes({a, b, a, b, 4095, 0})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lzw_decode_exact(c.file), std::nullopt) << c.name;
    EXPECT_EQ(lines_of(file_of_codes({a, b, a, b, 4095, 0})), std::vector<std::string>{"abab"});
}

}  // namespace
