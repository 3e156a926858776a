#include "runtime/segments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// One posted piece of a merge case.
struct Posted {
    Posted(int i, std::string b, int s = 206, int c = 1, std::string e = "", bool w = true)
        : index(i), bytes(std::move(b)), status(s), code(c), encoding(std::move(e)), with_body(w)
    {
    }
    int index;
    std::string bytes;
    int status;
    int code;
    std::string encoding;
    bool with_body;  // false: no body at all
};

BodyBuffer* body_of(const std::string& bytes)
{
    BodyBuffer* b = nullptr;
    if (!bytes.empty()) buffer_append(&b, bytes.data(), static_cast<std::int64_t>(bytes.size()),
                                      static_cast<std::int64_t>(bytes.size()));
    return b;
}

FetchResult result_of(const Posted& p)
{
    FetchResult r;
    r.status = p.status;
    r.code = p.code;
    r.received = static_cast<std::int64_t>(p.bytes.size());
    r.content_encoding = p.encoding;
    r.content_type = "piece " + std::to_string(p.index);
    r.redirect_crcs.push_back(UrlIdentity(7u + static_cast<unsigned>(p.index + 1), "hop"));
    r.redirect_hops.push_back(RedirectHop{"http://h/" + std::to_string(p.index), std::nullopt, std::nullopt});
    return r;
}

Address address_of(int index)
{
    Address a;
    a.scheme = "HTTP";
    a.host = "h" + std::to_string(index);
    a.port = 80;
    a.path = "/f";
    return a;
}

// Posts each piece from a thread of its own, one after another in the
// listed order, as segment threads of one owner would.
void post_from_threads(const std::vector<Posted>& pieces, std::uint32_t owner)
{
    for (const Posted& p : pieces) {
        std::thread t([&] {
            BodyBuffer* body = p.with_body ? body_of(p.bytes) : nullptr;
            FetchResult r = result_of(p);
            segment_result_post(&body, std::move(r), p.index, owner, address_of(p.index), 0);
            EXPECT_EQ(body, nullptr) << "the body moves into the result";
            EXPECT_TRUE(r.redirect_crcs.empty());
            EXPECT_TRUE(r.redirect_hops.empty());
        });
        t.join();
    }
}

std::string text_of(const BodyBuffer* b) { return b ? std::string(b->data.data(), b->length) : std::string(); }

struct MergeCase {
    const char* name;
    std::vector<Posted> posted;
    std::string body;
    int code;
    int status;
    std::int64_t received;
    int no_decode = 0;
};

class MergeTable : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeTable, JoinsPiecesInIndexOrderAndFailsOnABrokenPiece)
{
    const MergeCase& c = GetParam();
    const std::uint32_t owner = 4242;
    post_from_threads(c.posted, owner);

    BodyBuffer* target = nullptr;
    FetchResult out;
    const FetchResult merged = merge_segments(&out, &target, owner);
    EXPECT_EQ(text_of(target), c.body);
    if (target) {
        EXPECT_EQ(target->data[target->length], '\0');
    }
    EXPECT_EQ(merged.code, c.code);
    EXPECT_EQ(merged.status, c.status);
    EXPECT_EQ(merged.received, c.received);
    EXPECT_EQ(merged.no_decode, c.no_decode);
    EXPECT_EQ(out.code, merged.code);
    EXPECT_EQ(out.received, merged.received);
    if (c.code > 0) {
        EXPECT_EQ(merged.content_type, "piece 0");
        EXPECT_EQ(merged.redirect_hops.size(), 1u) << "piece 0's redirect chain is the merged one";
    }
    buffer_free(&target);
    segment_result_remove_all(owner);
    EXPECT_EQ(segment_results_head(owner), nullptr);
}

// The same join made while the pieces come, a step after each post (the
// owner of a split download joins between its own pieces): whatever the
// order of posting, the body and record are those of the merge made once
// every piece is in.
TEST_P(MergeTable, AJoinMadeWhileThePiecesComeEqualsTheMerge)
{
    const MergeCase& c = GetParam();
    const std::uint32_t owner = 4243;
    BodyBuffer* target = nullptr;
    SegmentJoin join(owner);
    for (const Posted& p : c.posted) {
        post_from_threads({p}, owner);
        join.step(&target);
    }
    const FetchResult merged = join.finish(&target);
    EXPECT_EQ(text_of(target), c.body);
    EXPECT_EQ(merged.code, c.code);
    EXPECT_EQ(merged.status, c.status);
    EXPECT_EQ(merged.received, c.received);
    EXPECT_EQ(merged.no_decode, c.no_decode);
    buffer_free(&target);
    segment_result_remove_all(owner);
}

// Pieces held in memory and joined a few at a time: the joined block never
// grows past twice what it holds, however many growths came before a large
// batch (31 pieces fill the block exactly, so the batch's first piece makes
// it grow).
TEST(Segments, AJoinMadeStepByStepGrowsItsBlockByWhatItHolds)
{
    const std::uint32_t owner = 4244;
    constexpr int kAlone = 31, kBatch = 400;
    const std::size_t piece = 1000;
    BodyBuffer* target = nullptr;
    SegmentJoin join(owner);
    std::string want;
    for (int i = 0; i < kAlone; ++i) {
        want += std::string(piece, static_cast<char>('a' + i % 26));
        post_from_threads({Posted(i, want.substr(want.size() - piece))}, owner);
        join.step(&target);
    }
    std::vector<Posted> batch;
    for (int i = kAlone; i < kAlone + kBatch; ++i) {
        batch.emplace_back(i, std::string(piece, static_cast<char>('a' + i % 26)));
        want += batch.back().bytes;
    }
    post_from_threads(batch, owner);
    join.step(&target);
    const FetchResult merged = join.finish(&target);
    EXPECT_EQ(merged.code, 1);
    EXPECT_TRUE(text_of(target) == want);
    ASSERT_NE(target, nullptr);
    EXPECT_LE(target->data.size(), 2 * want.size() + 1);
    buffer_free(&target);
    segment_result_remove_all(owner);
}

const std::string A(100, 'a'), B(100, 'b'), C(100, 'c'), P(500, 'p');

INSTANTIATE_TEST_SUITE_P(
    Segments, MergeTable,
    ::testing::Values(
        MergeCase{"posted_2_0_1", {{2, C}, {0, A}, {1, B}}, A + B + C, 1, 206, 300},
        MergeCase{"earlier_body_first", {{1, B}, {-1, P, 200}, {0, A}}, P + A + B, 1, 206, 200},
        MergeCase{"missing_piece_fails", {{0, A}, {2, C}}, A, FETCH_FAILED, 206, 100},
        MergeCase{"missing_last_piece_is_not_seen", {{0, A}, {1, B}}, A + B, 1, 206, 200},
        MergeCase{"failing_piece_keeps_its_bytes", {{0, A}, {1, B.substr(0, 40), 206, FETCH_FAILED}, {2, C}},
                  A + B.substr(0, 40), FETCH_FAILED, 206, 140},
        MergeCase{"piece_answered_whole_adds_nothing", {{0, A}, {1, A + B + C, 200, 1}, {2, C}}, A, FETCH_FAILED,
                  200, 100},
        MergeCase{"error_page_inside_adds_nothing", {{0, A}, {1, "<html>gone</html>", 404, 1}, {2, C}}, A,
                  FETCH_FAILED, 404, 100},
        MergeCase{"range_not_satisfiable_fails", {{0, A}, {1, "", 416, FETCH_RANGE_NOT_SATISFIABLE, "", false}, {2, C}},
                  A, FETCH_RANGE_NOT_SATISFIABLE, 416, 100},
        MergeCase{"nothing_usable_fails", {{0, A}, {1, B.substr(0, 10), 206, 0}, {2, C}}, A + B.substr(0, 10),
                  FETCH_FAILED, 206, 110},
        MergeCase{"not_modified_does_not_stop", {{0, A}, {1, B, 206, FETCH_NOT_MODIFIED}, {2, C}}, A + B + C, 1, 206,
                  300},
        MergeCase{"mixed_encodings", {{0, A, 206, 1, "gzip"}, {1, B, 206, 1, ""}}, A + B, FETCH_FAILED, 206, 200,
                  NO_DECODE_MIXED_ENCODINGS},
        MergeCase{"same_encoding", {{0, A, 206, 1, "gzip"}, {1, B, 206, 1, "gzip"}}, A + B, 1, 206, 200},
        MergeCase{"no_results", {}, "", FETCH_FAILED, 0, 0}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

TEST(Segments, TwoOwnersKeepSeparateJobsAndResults)
{
    const std::uint32_t owners[] = {501, 502};
    std::vector<std::thread> threads;
    for (std::uint32_t owner : owners) {
        threads.emplace_back([owner] {
            SegmentJob job;
            job.owner_thread = owner;
            job.address = address_of(static_cast<int>(owner));
            ASSERT_NE(segment_job_new(std::move(job)), nullptr);
            for (int i = 0; i < 50; ++i) {
                const std::string bytes(10, static_cast<char>('a' + owner % 2));
                BodyBuffer* body = body_of(bytes);
                FetchResult r;
                r.status = 206;
                r.code = 1;
                segment_result_post(&body, std::move(r), 49 - i, owner, address_of(i), 0);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (std::uint32_t owner : owners) {
        ASSERT_NE(segment_job_find(owner), nullptr);
        EXPECT_EQ(segment_job_find(owner)->address.host, "h" + std::to_string(owner));
        BodyBuffer* target = nullptr;
        const FetchResult merged = merge_segments(nullptr, &target, owner);
        EXPECT_EQ(merged.code, 1);
        EXPECT_EQ(text_of(target), std::string(500, static_cast<char>('a' + owner % 2)));
        buffer_free(&target);
        segment_result_remove_all(owner);
        segment_job_remove(owner);
        EXPECT_EQ(segment_job_find(owner), nullptr);
    }
}

TEST(Segments, JobOfAnOwnerIsMadeOnceAndItsPiecesAreTakenOnceEach)
{
    const std::uint32_t owner = 777;
    SegmentJob first;
    first.owner_thread = owner;
    first.referer = "http://r/";
    SegmentJob* job = segment_job_new(std::move(first));
    SegmentJob second;
    second.owner_thread = owner;
    EXPECT_EQ(segment_job_new(std::move(second)), job);
    EXPECT_EQ(job->referer, std::optional<std::string>("http://r/"));

    constexpr int kPieces = 400;
    for (int i = 0; i < kPieces; ++i) {
        auto piece = std::make_unique<SegmentPiece>();
        piece->index = i;
        piece->first = i * 10;
        piece->last = i * 10 + 9;
        ASSERT_EQ(segment_piece_add(std::move(piece), owner), 0);
    }
    EXPECT_EQ(segment_piece_add(std::make_unique<SegmentPiece>(), 778), -1) << "no job of that owner";

    std::mutex taken_mutex;
    std::vector<int> taken;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (std::unique_ptr<SegmentPiece> p = segment_piece_take(job)) {
                std::lock_guard<std::mutex> lock(taken_mutex);
                taken.push_back(p->index);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(taken.size(), static_cast<size_t>(kPieces));
    EXPECT_EQ(std::set<int>(taken.begin(), taken.end()).size(), static_cast<size_t>(kPieces));
    EXPECT_EQ(segment_piece_take(job), nullptr);

    // Remaining pieces go with the job.
    auto piece = std::make_unique<SegmentPiece>();
    segment_piece_add(std::move(piece), owner);
    segment_job_remove(owner);
    EXPECT_EQ(segment_job_find(owner), nullptr);
    segment_job_remove(owner);  // nothing left: no effect
}

// The far end of a file is laid out one range at a time, when the list runs
// empty: its pieces cover each range once, numbered on from the part split
// at first, each with the range it belongs to; none is laid out once the
// job stopped taking pieces.
TEST(Segments, TheFarEndIsLaidOutRangeAfterRangeAsThePiecesRunOut)
{
    const std::uint32_t owner = 999;
    SegmentJob made;
    made.owner_thread = owner;
    SegmentJob* job = segment_job_new(std::move(made));
    job->far_end = SegmentFarEnd{{{1000, 1999}, {2000, 2999}, {3000, 3500}}, 0, 3, 100, 4, nullptr};
    SourceUrl* none = nullptr;
    segment_piece_add(segment_pieces_of({{100, 549}, {550, 999}}, 1, none), owner);

    bool active = false;
    std::vector<std::unique_ptr<SegmentPiece>> taken;
    for (int i = 0; i < 2; ++i) taken.push_back(segment_worker_take(job, active));
    EXPECT_EQ(segment_job_far_ranges_begun(job), 0u) << "nothing laid out while pieces are left";
    std::int64_t next_byte = 100;
    int next_index = 1;
    std::size_t ranges_begun = 0;
    while (std::unique_ptr<SegmentPiece> piece = segment_worker_take(job, active)) {
        if (piece->range == 3 && piece->first == 3000) segment_job_give_up(job);
        taken.push_back(std::move(piece));
        ranges_begun = std::max(ranges_begun, segment_job_far_ranges_begun(job));
    }
    for (const std::unique_ptr<SegmentPiece>& p : taken) {
        EXPECT_EQ(p->index, next_index++);
        EXPECT_EQ(p->first, next_byte);
        EXPECT_EQ(p->range, p->first < 1000 ? 0 : static_cast<int>(p->first / 1000));
        next_byte = p->last + 1;
    }
    EXPECT_EQ(taken.back()->first, 3000) << "no piece after the job stopped taking them";
    EXPECT_EQ(ranges_begun, 3u);
    EXPECT_FALSE(active);
    segment_job_remove(owner);
}

TEST(Segments, NthWalksTheQueueInPostingOrder)
{
    const std::uint32_t owner = 888;
    EXPECT_EQ(segment_result_nth(-1, owner), nullptr);
    post_from_threads({{-1, P, 200}, {0, A}}, owner);
    EXPECT_EQ(segment_results_head(owner)->index, -1);
    EXPECT_EQ(segment_result_nth(-1, owner)->index, 0);
    EXPECT_EQ(segment_result_nth(1, owner)->index, 0);
    EXPECT_EQ(segment_result_nth(99, owner)->index, 0) << "stops at the last result";
    EXPECT_EQ(segment_result_of_index(0, owner)->address.host, "h0");
    EXPECT_EQ(segment_result_of_index(5, owner), nullptr);
    // Bodies that no merge took are freed with their results.
    segment_result_remove_all(owner);
    EXPECT_EQ(segment_results_head(owner), nullptr);
}

}  // namespace
