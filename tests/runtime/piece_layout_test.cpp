#include "runtime/piece_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct LayoutCase {
    const char* name;
    PieceLayoutInput in;
    std::vector<ByteRange> pieces;
    std::vector<ByteRange> far_ranges;
    std::int64_t end;
};

class PieceLayoutTable : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PieceLayoutTable, CoversEveryByteOnceInOrder)
{
    const LayoutCase& c = GetParam();
    const PieceLayout got = piece_layout(c.in);
    EXPECT_EQ(got.pieces, c.pieces);
    EXPECT_EQ(got.far_ranges, c.far_ranges);
    EXPECT_EQ(got.end, c.end);
    // Whatever the numbers, the pieces and jobs follow the first piece with
    // neither a gap nor an overlap.
    std::int64_t next = c.in.piece0_last + 1;
    for (const ByteRange& r : got.pieces) {
        EXPECT_EQ(r.first, next);
        EXPECT_GE(r.last, r.first);
        next = r.last + 1;
    }
    for (const ByteRange& r : got.far_ranges) {
        EXPECT_EQ(r.first, next);
        EXPECT_GE(r.last, r.first);
        next = r.last + 1;
    }
}

PieceLayoutInput input(std::int64_t L, std::int64_t T, std::int64_t pmin, int max, std::int64_t threshold = 50000000,
                       bool window = false, std::int64_t E = 0)
{
    return {L, T, window, E, pmin, max, threshold};
}

INSTANTIATE_TEST_SUITE_P(
    Split, PieceLayoutTable,
    ::testing::Values(
        LayoutCase{"four_pieces_of_a_megabyte",
                   input(99999, 1000000, 20480, 4),
                   {{100000, 324999}, {325000, 549999}, {550000, 774999}, {775000, 999999}},
                   {},
                   1000000},
        LayoutCase{"first_piece_ended_on_the_last_byte", input(99999, 100000, 20480, 4), {}, {}, 100000},
        LayoutCase{"file_shorter_than_the_first_piece", input(99999, 5000, 20480, 4), {}, {}, 100000},
        LayoutCase{"unknown_length_starts_nothing", input(99999, 0, 20480, 4), {}, {}, 100000},
        LayoutCase{"window_ends_the_file_at_its_last_byte",
                   input(99999, 1000000, 20480, 4, 50000000, true, 149999),
                   {{100000, 116665}, {116666, 133331}, {133332, 149999}},
                   {},
                   150000},
        LayoutCase{"window_ending_with_the_first_piece", input(99999, 1000000, 20480, 4, 50000000, true, 99999), {},
                   {}, 100000},
        LayoutCase{"no_piece_count_is_still_one", input(0, 1000, 20480, 0), {{1, 999}}, {}, 1000},
        LayoutCase{"never_a_piece_without_bytes", input(0, 3, 1, 8), {{1, 1}, {2, 2}}, {}, 3},
        LayoutCase{"far_end_as_far_ranges",
                   input(99999, 120000000, 20480, 1),
                   {{100000, 50099998}},
                   {{50099999, 85049998}, {85049999, 119999999}},
                   50099999},
        LayoutCase{"exactly_the_threshold_is_split", input(0, 100, 10, 1, 100), {{1, 99}}, {}, 100},
        LayoutCase{"one_byte_beyond_the_threshold", input(0, 101, 10, 1, 100), {{1, 99}}, {{100, 100}}, 100},
        LayoutCase{"threshold_after_a_window",
                   input(9, 1000000, 10, 2, 100, true, 349),
                   {{10, 58}, {59, 108}},
                   {{109, 188}, {189, 268}, {269, 349}},
                   109},
        LayoutCase{"no_threshold_no_far_ranges", input(0, 1000, 100, 2, 0), {{1, 499}, {500, 999}}, {}, 1000}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// A server names whatever total it likes: the split stays a bounded number
// of pieces and range jobs, which still cover every byte once and in order.
TEST(PieceLayout, AnyTotalGivesABoundedSplit)
{
    struct Case {
        const char* name;
        PieceLayoutInput in;
    } cases[] = {
        {"largest total, range jobs", input(99999, INT64_MAX, 20480, 4)},
        {"largest total, no threshold", input(99999, INT64_MAX, 20480, 1000000000, 0)},
        {"many pieces asked", input(0, 1000000000, 1, 1000000000, 0)},
        {"tiny threshold", input(0, 1000000000, 1, 2, 1)},
        {"largest threshold", input(99999, INT64_MAX, 20480, 4, INT64_MAX)},
        {"largest window", input(99999, INT64_MAX, 20480, 4, 50000000, true, INT64_MAX)},
    };
    for (const Case& c : cases) {
        const PieceLayout got = piece_layout(c.in);
        EXPECT_LE(static_cast<std::int64_t>(got.pieces.size()), kMostPieces) << c.name;
        EXPECT_LE(static_cast<std::int64_t>(got.far_ranges.size()), kMostFarRanges) << c.name;
        std::int64_t next = c.in.piece0_last + 1;
        for (const auto* list : {&got.pieces, &got.far_ranges}) {
            for (const ByteRange& r : *list) {
                ASSERT_EQ(r.first, next) << c.name;
                ASSERT_GE(r.last, r.first) << c.name;
                next = r.last + 1;
            }
        }
        EXPECT_EQ(next, c.in.total) << c.name;
    }
}

TEST(PieceLayout, FirstPieceStaysInsideTheWindow)
{
    struct Case {
        bool window;
        std::int64_t S, E, first, min;
        ByteRange want;
    } cases[] = {
        {false, 0, 0, 0, 100000, {0, 99999}},
        {false, 0, 0, 5000, 100000, {5000, 104999}},
        {true, 100, 200, 0, 100000, {100, 200}},
        {true, 100, 500000, 0, 100000, {100, 100099}},
        {false, 0, 0, 7, 0, {7, 7}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(first_piece_range(c.window, c.S, c.E, c.first, c.min), c.want) << c.S << ".." << c.E;
}

TEST(PieceLayout, RangeCutKeepsOnlyBytesThatExist)
{
    struct Case {
        std::string body;
        std::int64_t S, E;
        std::string want;
    } cases[] = {
        {"0123456789", 2, 4, "234"},
        {"012", 0, 5, "012"},                        // never grows
        {"0123456789", 0, 9, "0123456789"},          // exactly the window
        {"01234567890123456789", 15, 30, "56789"},   // the window runs past the end
        {"01234567890123456789", 25, 26, "01234567890123456789"},  // nothing of the window
        {"0123456789", 5, 3, "0123456789"},          // no window
    };
    for (Case& c : cases) {
        std::string data = c.body;
        const std::size_t n = range_cut(data.data(), data.size(), c.S, c.E);
        EXPECT_EQ(data.substr(0, n), c.want) << c.body << " " << c.S << ".." << c.E;
    }
}

}  // namespace
