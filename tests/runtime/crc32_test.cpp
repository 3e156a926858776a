#include <gtest/gtest.h>

#include <string>

#include "runtime/crc32.h"

namespace {

TEST(Crc32, KnownValues)
{
    EXPECT_EQ(crc32_string("123456789"), 0xCBF43926U);
    EXPECT_EQ(crc32_string("a"), 0xE8B7BE43U);
    EXPECT_EQ(crc32_string("The quick brown fox jumps over the lazy dog"), 0x414FA339U);
    EXPECT_EQ(crc32_string(""), 0U);
    EXPECT_EQ(crc32_string(static_cast<const char*>(nullptr)), 0U);
}

// Eight bytes are folded in at a time: every length up to three blocks and
// a tail, at every start, gives the CRC of the plain one-byte definition.
TEST(Crc32, EveryLengthAndStartMatchesTheBitwiseDefinition)
{
    auto bitwise = [](const std::string& s) {
        uint32_t crc = 0xFFFFFFFFU;
        for (unsigned char byte : s) {
            crc ^= byte;
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 1U) ? (0xEDB88320U ^ (crc >> 1)) : (crc >> 1);
        }
        return crc ^ 0xFFFFFFFFU;
    };
    const std::string text = "http://127.0.0.1:8080/s05/g03/h2/p1001.html?\xC3\xA9\xFF\x80\x7F~";
    for (std::size_t start = 0; start < 8; ++start)
        for (std::size_t len = 0; start + len <= text.size() && len <= 40; ++len) {
            const std::string piece = text.substr(start, len);
            EXPECT_EQ(crc32_string(piece), bitwise(piece)) << "start " << start << " length " << len;
        }
}

TEST(Crc32, StopsAtTheFirstNul)
{
    const std::string with_nul("123456789\0tail", 14);
    EXPECT_EQ(crc32_string(with_nul), 0xCBF43926U);
    EXPECT_EQ(crc32_string(std::string("\xE9\xFF")), crc32_string("\xE9\xFF"));
}

// The byte form counts every byte, NULs too, and a text fed in pieces gets
// the CRC of the whole, wherever it is cut.
TEST(Crc32, BytesCountNulsAndPiecesContinueTheWhole)
{
    EXPECT_EQ(crc32_bytes("123456789"), 0xCBF43926U);
    EXPECT_EQ(crc32_bytes(""), 0U);
    const std::string with_nul("123456789\0tail", 14);
    EXPECT_NE(crc32_bytes(with_nul), crc32_bytes("123456789"));
    for (std::size_t cut = 0; cut <= with_nul.size(); ++cut) {
        const std::string_view all(with_nul);
        EXPECT_EQ(crc32_bytes(all.substr(cut), crc32_bytes(all.substr(0, cut))), crc32_bytes(all)) << cut;
    }
}

}  // namespace
