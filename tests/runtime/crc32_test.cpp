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

TEST(Crc32, StopsAtTheFirstNul)
{
    const std::string with_nul("123456789\0tail", 14);
    EXPECT_EQ(crc32_string(with_nul), 0xCBF43926U);
    EXPECT_EQ(crc32_string(std::string("\xE9\xFF")), crc32_string("\xE9\xFF"));
}

}  // namespace
