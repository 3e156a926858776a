#include <gtest/gtest.h>

#include <cstddef>
#include <numeric>
#include <vector>

#include "platform/memory.h"

namespace {

TEST(Memory, PrefaultLeavesEveryByteAsItWas)
{
    // Unaligned starts and ends, a range within one page and an empty one.
    struct Case {
        std::size_t offset;
        std::size_t size;
    };
    const std::vector<Case> cases = {{0, 1 << 20}, {1, (1 << 20) - 2}, {4095, 4097}, {100, 200}, {10, 0}};
    std::vector<unsigned char> block(1 << 20);
    std::iota(block.begin(), block.end(), 0);
    const std::vector<unsigned char> before = block;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        memory_prefault(block.data() + c.offset, c.size);
        EXPECT_EQ(block, before);
    }
    memory_prefault(nullptr, 4096);
}

TEST(Memory, APrefaultedBlockIsWritten)
{
    std::vector<char> block;
    block.reserve(std::size_t{8} << 20);
    memory_prefault(block.data(), block.capacity());
    block.assign(block.capacity(), 'x');
    EXPECT_EQ(block.front(), 'x');
    EXPECT_EQ(block.back(), 'x');
}

}  // namespace
