#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "runtime/body_buffer.h"
#include "runtime/console.h"

namespace {

std::string content(const BodyBuffer* b)
{
    return std::string(b->data.data(), b->length);
}

void expect_sound(const BodyBuffer* b)
{
    ASSERT_NE(b, nullptr);
    ASSERT_GT(b->data.size(), b->length);
    EXPECT_EQ(b->data[b->length], '\0');
}

TEST(BodyBuffer, NothingToAppend)
{
    BodyBuffer* body = nullptr;
    EXPECT_EQ(buffer_append(&body, "abc", 0, 16), 0);
    EXPECT_EQ(buffer_append(&body, "abc", -5, 16), 0);
    EXPECT_EQ(body, nullptr);
}

TEST(BodyBuffer, GrowsGeometricallyAndKeepsTheNul)
{
    BodyBuffer* body = nullptr;
    std::vector<char> read(1024);
    std::string expected;
    std::vector<size_t> capacities;
    for (int i = 0; i < 8; ++i) {
        std::memset(read.data(), 'a' + i, read.size());
        ASSERT_EQ(buffer_append(&body, read.data(), 1024, 1024), 1);
        expected.append(read.data(), read.size());
        expect_sound(body);
        capacities.push_back(body->data.size());
    }
    // 1025, then + 1025 * 2, + 1025 * 4, ... whenever the bytes no longer fit.
    const std::vector<size_t> wanted = {1025, 3075, 3075, 7175, 7175, 7175, 7175, 15375};
    EXPECT_EQ(capacities, wanted);
    EXPECT_EQ(content(body), expected);
    EXPECT_EQ(body->complete, 0);
    buffer_free(&body);
    EXPECT_EQ(body, nullptr);
}

TEST(BodyBuffer, SmallReadsIntoALargeReadArea)
{
    BodyBuffer* body = nullptr;
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        const std::string piece = std::to_string(i) + ",";
        ASSERT_EQ(buffer_append(&body, piece.data(), static_cast<int64_t>(piece.size()), 7), 1);
        expected += piece;
        expect_sound(body);
    }
    EXPECT_EQ(content(body), expected);
    EXPECT_STREQ(body->data.data(), expected.c_str());
    buffer_free(&body);
}

TEST(BodyBuffer, InitEmpty)
{
    BodyBuffer* body = nullptr;
    EXPECT_EQ(buffer_init_empty(&body), 1);
    expect_sound(body);
    EXPECT_EQ(body->length, 0u);
    EXPECT_EQ(body->complete, 1);

    // Appending to it stays within its own block.
    ASSERT_EQ(buffer_append(&body, "hello world", 11, 11), 1);
    expect_sound(body);
    EXPECT_EQ(content(body), "hello world");
    EXPECT_EQ(body->complete, 1);

    BodyBuffer* before = body;
    EXPECT_EQ(buffer_init_empty(&body), 0);
    EXPECT_EQ(body, before);
    EXPECT_EQ(content(body), "hello world");
    buffer_free(&body);
}

TEST(BodyBuffer, ABufferFilledOnAnotherThreadIsContinuedSafely)
{
    BodyBuffer* body = nullptr;
    std::thread other([&] {
        std::vector<char> big(100000, 'x');
        buffer_append(&body, big.data(), static_cast<int64_t>(big.size()), static_cast<int64_t>(big.size()));
    });
    other.join();
    // This thread never filled a buffer before; its appends must still
    // respect the buffer's real size.
    std::string expected(100000, 'x');
    for (int i = 0; i < 50; ++i) {
        std::vector<char> piece(4096, static_cast<char>('a' + i % 26));
        ASSERT_EQ(buffer_append(&body, piece.data(), 4096, 4096), 1);
        expected.append(piece.data(), piece.size());
        expect_sound(body);
    }
    EXPECT_EQ(content(body), expected);
    buffer_free(&body);
}

TEST(BodyBuffer, ReplaceKeepsCompleteAndTheNul)
{
    BodyBuffer* body = nullptr;
    buffer_append(&body, "compressed bytes", 16, 64);
    body->complete = 1;
    const std::string decoded = "a much longer decoded text than the compressed bytes were";
    buffer_replace(&body, decoded.data(), decoded.size());
    expect_sound(body);
    EXPECT_EQ(content(body), decoded);
    EXPECT_EQ(body->complete, 1);
    ASSERT_EQ(buffer_append(&body, "!", 1, 1), 1);
    EXPECT_EQ(content(body), decoded + "!");
    expect_sound(body);

    buffer_replace(&body, nullptr, 0);
    expect_sound(body);
    EXPECT_EQ(body->length, 0u);
    buffer_free(&body);

    BodyBuffer* fresh = nullptr;
    buffer_replace(&fresh, "x", 1);
    EXPECT_EQ(content(fresh), "x");
    buffer_free(&fresh);
}

// A cut keeps the first bytes with the NUL after them, leaves a buffer no
// longer than the cut as it is, and lets appends go on after the cut.
TEST(BodyBuffer, ACutKeepsTheFirstBytes)
{
    BodyBuffer* body = nullptr;
    buffer_append(&body, "0123456789", 10, 64);
    buffer_cut(body, 20);
    buffer_cut(body, 10);
    EXPECT_EQ(content(body), "0123456789");
    buffer_cut(body, 4);
    expect_sound(body);
    EXPECT_EQ(content(body), "0123");
    ASSERT_EQ(buffer_append(&body, "ab", 2, 2), 1);
    EXPECT_EQ(content(body), "0123ab");
    expect_sound(body);
    buffer_cut(body, 0);
    EXPECT_EQ(body->length, 0u);
    expect_sound(body);
    buffer_free(&body);
    buffer_cut(nullptr, 0);
}

TEST(BodyBuffer, FreeLeavesNullHandlesAlone)
{
    buffer_free(nullptr);
    BodyBuffer* body = nullptr;
    buffer_free(&body);
    EXPECT_EQ(body, nullptr);
}

TEST(BodyBuffer, ReserveSizesTheBlockOnceAndKeepsTheBytes)
{
    struct Case {
        std::string held;     // bytes appended before the reserve
        size_t total;         // what is reserved
        size_t capacity;      // the block's size afterwards
    };
    const std::vector<Case> cases = {
        {"", 1000, 1001},          // a new buffer gets exactly the total and the NUL
        {"abc", 100, 101},         // a held body moves into the larger block
        {"abcdef", 3, 7},          // a block already large enough is left alone
        {std::string(50, 'x'), 50, 51},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held.size());
        BodyBuffer* body = nullptr;
        if (!c.held.empty()) {
            ASSERT_EQ(buffer_append(&body, c.held.data(), static_cast<int64_t>(c.held.size()),
                                    static_cast<int64_t>(c.held.size())), 1);
        }
        const int growths = body ? body->growths : 1;
        buffer_reserve(&body, c.total);
        expect_sound(body);
        EXPECT_EQ(body->data.size(), c.capacity);
        EXPECT_EQ(content(body), c.held);
        EXPECT_EQ(body->growths, growths);
        EXPECT_EQ(body->complete, 0);
        EXPECT_EQ(buffer_room(body), c.capacity - c.held.size() - 1);
        buffer_free(&body);
    }
}

TEST(BodyBuffer, BytesWrittenIntoTheRoomAreCommitted)
{
    BodyBuffer* body = nullptr;
    EXPECT_EQ(buffer_room(body), 0u);
    buffer_reserve(&body, 10);
    std::memcpy(body->data.data() + body->length, "hello", 5);
    buffer_commit(body, 5);
    expect_sound(body);
    std::memcpy(body->data.data() + body->length, "world", 5);
    buffer_commit(body, 5);
    expect_sound(body);
    EXPECT_EQ(content(body), "helloworld");
    EXPECT_EQ(buffer_room(body), 0u);
    // Appending past a reserved block grows it by the usual policy.
    ASSERT_EQ(buffer_append(&body, "!", 1, 1), 1);
    EXPECT_EQ(content(body), "helloworld!");
    expect_sound(body);
    buffer_free(&body);
}

// Room for a reader grows with what is held (16 MiB at least), takes the
// whole cap once past half of it, and is never short of what is wanted.
TEST(BodyBuffer, RoomGrowsWithWhatIsHeld)
{
    constexpr size_t MiB = size_t{1} << 20;
    struct Case {
        const char* name;
        size_t held;
        size_t want;
        size_t cap;
        size_t capacity;  // the block's size afterwards, the NUL's byte included
    } cases[] = {
        {"new buffer, large cap", 0, 100, SIZE_MAX / 2, 16 * MiB + 1},
        {"new buffer, small cap", 0, 100, 500, 501},
        {"cap below the want", 0, 100, 10, 101},
        {"held bytes doubled", 20 * MiB, 16384, SIZE_MAX / 2, 40 * MiB + 1},
        {"past half the cap, the whole cap", 20 * MiB, 16384, 70 * MiB, 70 * MiB + 1},
        {"held bytes up to the cap", 3 * MiB, 16384, 4 * MiB, 4 * MiB + 1},
        {"room enough already", 10, 0, 100, 11},
    };
    for (const Case& c : cases) {
        BodyBuffer* body = nullptr;
        if (c.held > 0) {
            const std::string bytes(c.held, 'h');
            ASSERT_EQ(buffer_append(&body, bytes.data(), static_cast<int64_t>(c.held), static_cast<int64_t>(c.held)), 1);
        }
        buffer_make_room(&body, c.want, c.cap);
        ASSERT_NE(body, nullptr) << c.name;
        expect_sound(body);
        EXPECT_EQ(body->length, c.held) << c.name;
        EXPECT_EQ(body->data.size(), c.capacity) << c.name;
        EXPECT_GE(buffer_room(body), c.want) << c.name;
        buffer_free(&body);
    }
}

TEST(BodyBufferDeathTest, CommitBeyondTheRoomEndsWithCode10)
{
    EXPECT_EXIT(
        {
            console_set_output(2, false);
            BodyBuffer* body = nullptr;
            buffer_reserve(&body, 4);
            buffer_commit(body, 5);
        },
        testing::ExitedWithCode(10), "Tak toto je silne podezrele\n");
}

TEST(BodyBufferDeathTest, AppendLongerThanDeclaredEndsWithCode10)
{
    EXPECT_EXIT(
        {
            console_set_output(2, false);
            BodyBuffer* body = nullptr;
            buffer_append(&body, "abcdef", 6, 5);
        },
        testing::ExitedWithCode(10), "Tak toto je silne podezrele\n");
}

TEST(BodyBufferDeathTest, UnrepresentableSizeIsFatal)
{
    EXPECT_EXIT(
        {
            console_set_output(2, false);
            BodyBuffer* body = nullptr;
            buffer_append(&body, "a", 1, std::numeric_limits<int64_t>::max());
        },
        testing::ExitedWithCode(2), "Dosla pamet");
}

}  // namespace
