// The byte ranges of split downloads against scripted servers that lie:
// a range answer keeps only the asked bytes after what the body held, a
// piece is joined only from piece 0's version, and a thread whose piece is
// refused for the server's load hands it over to the others.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "runtime/file_store.h"
#include "runtime/segments.h"
#include "tests/http/http_fixture.h"
#include "tests/support/files.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

using testsupport::http_response;
using testsupport::ScriptedServer;

namespace {

class SplitDownloadTest : public HttpTest {};

BodyBuffer* body_of(const std::string& bytes)
{
    BodyBuffer* b = nullptr;
    buffer_append(&b, bytes.data(), static_cast<int64_t>(bytes.size()), static_cast<int64_t>(bytes.size()));
    return b;
}

std::string range_header(int first, int last, int total)
{
    return "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
           std::to_string(total);
}

struct RangeAnswerCase {
    const char* name;
    std::string reply;     // the answer to "bytes=4-9" of a body holding "abcd"
    std::string body;      // what the body holds afterwards
    bool failed;           // the answer is no part of the file
};

TEST_F(SplitDownloadTest, RangeAnswerKeepsOnlyTheAskedBytesAfterThePrefix)
{
    const RangeAnswerCase cases[] = {
        {"exact", http_response(206, "Partial Content", {range_header(4, 9, 20)}, "efghij"), "abcdefghij", false},
        {"shorter range", http_response(206, "Partial Content", {range_header(4, 6, 20)}, "efg"), "abcdefg", false},
        {"longer range", http_response(206, "Partial Content", {range_header(4, 11, 20)}, "efghijkl"), "abcdefghij",
         false},
        {"start ignored", http_response(206, "Partial Content", {range_header(0, 5, 20)}, "abcdef"), "abcd", true},
        {"no Content-Range", http_response(206, "Partial Content", {}, "efghij"), "abcd", true},
        {"error body", http_response(500, "Oops", {}, "err"), "abcd", false},
        {"not found body", http_response(404, "Not Found", {}, "gone"), "abcd", false},
        {"empty 206", http_response(206, "Partial Content", {range_header(4, 9, 20)}, ""), "abcd", false},
    };
    for (const RangeAnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.set_handler([&](const std::string&, int) { return testsupport::ScriptedReply(c.reply); });
        GetRequest req = get_request();
        req.expected = 206;
        req.range_start = 0;
        req.range_end = 9;
        cfg->max_attempts = 1;
        Fetched f = run_get(make_parts("HTTP", server.port(), "/f"), req, body_of("abcd"));
        EXPECT_EQ(f.body, c.body);
        if (c.failed) {
            EXPECT_LT(f.result.code, 0);
        }
        ASSERT_FALSE(server.requests().empty());
        EXPECT_NE(server.requests()[0].find("Range: bytes=4-9"), std::string::npos);
        server.stop();
    }
}

TEST_F(SplitDownloadTest, EmptyPartialAnswerMakesNoBody)
{
    ScriptedServer server;
    server.add_reply(http_response(206, "Partial Content", {range_header(0, 9, 20)}, ""));
    GetRequest req = get_request();
    req.expected = 206;
    req.range_end = 9;
    Fetched f = run_get(make_parts("HTTP", server.port(), "/f"), req);
    EXPECT_FALSE(f.has_body) << f.body;
}

TEST_F(SplitDownloadTest, RangeAsksWithIfRangeAndReportsTheValidator)
{
    ScriptedServer server;
    server.add_reply(http_response(206, "Partial Content", {range_header(10, 19, 20), "ETag: \"v7\""}, "0123456789"));
    GetRequest req = get_request();
    req.expected = 206;
    req.range_start = 10;
    req.range_end = 19;
    req.if_range = "\"v7\"";
    Fetched f = run_get(make_parts("HTTP", server.port(), "/f"), req);
    EXPECT_EQ(f.body, "0123456789");
    EXPECT_EQ(f.result.validator, "\"v7\"");
    EXPECT_EQ(f.result.range_first, 10);
    EXPECT_EQ(f.result.range_last, 19);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(server.requests()[0].find("If-Range: \"v7\"\r\n"), std::string::npos) << server.requests()[0];
}

TEST_F(SplitDownloadTest, WeakTagGivesWayToLastModifiedAsValidator)
{
    ScriptedServer server;
    server.add_reply(http_response(206, "Partial Content",
                                   {range_header(0, 3, 20), "ETag: W/\"w1\"", "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT"},
                                   "abcd"));
    GetRequest req = get_request();
    req.expected = 206;
    req.range_end = 3;
    Fetched f = run_get(make_parts("HTTP", server.port(), "/f"), req);
    EXPECT_EQ(f.result.validator, "Mon, 01 Jan 2024 00:00:00 GMT");
}

TEST_F(SplitDownloadTest, RetryAfterSecondsReachTheResult)
{
    ScriptedServer server;
    server.add_reply(http_response(429, "Too Many Requests", {"Retry-After: 3"}, "later"));
    GetRequest req = get_request();
    req.expected = 206;
    req.range_end = 3;
    Fetched f = run_get(make_parts("HTTP", server.port(), "/f"), req);
    EXPECT_EQ(f.result.retry_after_ms, 3000);
}

// The pieces of a 40-byte file fetched by the calling thread as the owner:
// piece 0 alone (it names the version), then pieces 1..3.
class PieceRun {
public:
    explicit PieceRun(uint16_t port) : owner_(platform_current_thread_id())
    {
        SegmentJob job;
        job.owner_thread = owner_;
        job.address = make_parts("HTTP", port, "/big.bin").address;
        job.method = kMethodGet;
        job_ = segment_job_new(std::move(job));
    }
    ~PieceRun()
    {
        segment_result_remove_all(owner_);
        segment_job_remove(owner_);
    }
    // Pieces from..to of ten bytes each, queued for the job's threads.
    void add_pieces(int from, int to)
    {
        for (int i = from; i <= to; ++i) {
            auto piece = std::make_unique<SegmentPiece>();
            piece->index = i;
            piece->first = i * 10;
            piece->last = i * 10 + 9;
            segment_piece_add(std::move(piece), owner_);
        }
    }
    void run(int from, int to)
    {
        add_pieces(from, to);
        http_segment_worker(job_);
    }
    // Pieces from..to fetched by this thread and one more at once.
    void run_two_threads(int from, int to)
    {
        add_pieces(from, to);
        std::thread other([this] { http_segment_worker(job_); });
        http_segment_worker(job_);
        other.join();
    }
    // The merged bytes and result.
    std::string merged(FetchResult& out)
    {
        BodyBuffer* target = nullptr;
        out = merge_segments(nullptr, &target, owner_);
        std::string s = buffer_bytes_at(target, 0, static_cast<std::size_t>(buffer_total(target)));
        buffer_free(&target);
        return s;
    }
    SegmentJob* job() { return job_; }

private:
    std::uint32_t owner_;
    SegmentJob* job_ = nullptr;
};

const std::string kFile = "0123456789abcdefghijABCDEFGHIJklmnopqrst";

testsupport::ScriptedReply piece_answer(const std::string& request, const std::string& etag, int total = 40)
{
    const size_t at = request.find("Range: bytes=");
    const int first = at == std::string::npos ? 0 : std::stoi(request.substr(at + 13));
    const int last = std::min(first + 9 - first % 10, total - 1);
    if (first >= total) return {http_response(416, "Range Not Satisfiable", {}, "")};
    return {http_response(206, "Partial Content", {range_header(first, last, total), "ETag: " + etag},
                          kFile.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1)))};
}

TEST_F(SplitDownloadTest, PiecesOfAnotherVersionAreNeverJoined)
{
    struct Case {
        const char* name;
        std::string later_etag;
        int later_total;
        bool whole;  // the merge is the file
    };
    const Case cases[] = {
        {"same version", "\"v1\"", 40, true},
        {"validator changed", "\"v2\"", 40, false},
        {"total changed", "\"v1\"", 80, false},
        {"file shrank", "\"v1\"", 15, false},
    };
    cfg->server_overloaded_timeout_ms = 16;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        int n = 0;
        server.set_handler([&](const std::string& request, int) {
            return ++n == 1 ? piece_answer(request, "\"v1\"") : piece_answer(request, c.later_etag, c.later_total);
        });
        PieceRun run(server.port());
        run.run(0, 0);
        EXPECT_EQ(run.job()->version.validator, "\"v1\"");
        EXPECT_EQ(run.job()->version.total, 40);
        run.run(1, 3);
        FetchResult merged;
        const std::string bytes = run.merged(merged);
        if (c.whole) {
            EXPECT_EQ(bytes, kFile);
            EXPECT_GT(merged.code, 0);
        } else {
            EXPECT_LT(merged.code, 0);
            EXPECT_TRUE(segment_job_changed(run.job()));
            EXPECT_EQ(kFile.compare(0, bytes.size(), bytes), 0) << bytes;
        }
        for (size_t i = 1; i < server.requests().size(); ++i)
            EXPECT_NE(server.requests()[i].find("If-Range: \"v1\""), std::string::npos) << i;
        net_close();
        server.stop();
    }
}

// The file changes while two threads fetch its pieces: one of them waits in
// the middle of piece 1 for bytes that do not come, the other asks for
// piece 2 and is answered with the whole new version (If-Range no longer
// matches). The stalled transfer ends at once, no piece is asked after the
// whole answer, and neither thread is left asked to stop. A job that starts
// again after a change takes that answer as the download; any other job
// reads nothing of it and counts the file changed.
TEST_F(SplitDownloadTest, AWholeAnswerToALaterPieceEndsTheOtherTransfersAtOnce)
{
    const std::string v2 = "the new version of the file, whole in one answer";
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "changed");
        ScriptedServer server;
        server.set_handler([&](const std::string& request, int) {
            const testsupport::AskedRange asked = testsupport::asked_range(request, kFile.size());
            if (asked.first == 10) {
                // Two bytes, then nothing for longer than the test may take.
                testsupport::ScriptedReply stall = piece_answer(request, "\"v1\"");
                stall.splits = {stall.bytes.size() - 8};
                stall.delay_between_ms = 60000;
                return stall;
            }
            if (asked.first == 0) return piece_answer(request, "\"v1\"");
            testsupport::ScriptedReply whole(http_response(200, "OK", {"ETag: \"v2\""}, v2));
            whole.delay_before_ms = 300;  // piece 1 is under way by then
            return whole;
        });
        PieceRun run(server.port());
        run.run(0, 0);
        run.job()->keep_whole_answer = keep;
        const auto start = std::chrono::steady_clock::now();
        run.run_two_threads(1, 3);
        // A stalled receive would end only at the 8-second time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_FALSE(platform_stop_requested());

        std::unique_ptr<PieceResult> whole = segment_job_whole(run.job());
        EXPECT_EQ(segment_job_changed(run.job()), !keep);
        if (keep) {
            ASSERT_NE(whole, nullptr);
            EXPECT_EQ(buffer_bytes_at(whole->body, 0, static_cast<std::size_t>(buffer_total(whole->body))), v2);
            EXPECT_EQ(whole->result.status, 200);
            EXPECT_GT(whole->result.code, 0);
        } else {
            EXPECT_EQ(whole, nullptr);
            FetchResult merged;
            run.merged(merged);
            EXPECT_LT(merged.code, 0);
        }
        // Piece 0, the stalled piece 1 and piece 2: piece 3 is never asked.
        EXPECT_EQ(server.requests().size(), 3u);
        net_close();
        server.stop();
    }
}

TEST_F(SplitDownloadTest, RefusedPieceIsRetriedAfterAPauseWithoutItsErrorBody)
{
    cfg->server_overloaded_timeout_ms = 16;
    ScriptedServer server;
    int n = 0;
    server.set_handler([&](const std::string& request, int) {
        ++n;
        if (n == 2 || n == 3) return testsupport::ScriptedReply(http_response(429, "Too Many", {"Retry-After: 0"}, "slow down"));
        return piece_answer(request, "\"v1\"");
    });
    PieceRun run(server.port());
    run.run(0, 3);
    FetchResult merged;
    EXPECT_EQ(run.merged(merged), kFile);
    EXPECT_GT(merged.code, 0);
    // The two refusals brought no byte of the file.
    EXPECT_EQ(merged.requests_made, 6);
    EXPECT_EQ(merged.requests_without_bytes, 2);
    net_close();
}

// Finished pieces of a body stored as it came wait for the merge on disk:
// each holds its bytes in a spool of its own, with no block of memory and
// no open file, however many pieces there are; the merge joins them whole.
// A spool that refuses bytes fails the piece as a write failure.
TEST_F(SplitDownloadTest, FinishedPiecesWaitOnDisk)
{
    testsupport::TempDir root("harvel_parked");
    file_store_set_root(root.slashed());
    ScriptedServer server;
    server.set_handler([&](const std::string& request, int) { return piece_answer(request, "\"v1\""); });
    {
        PieceRun run(server.port());
        run.job()->spool_body = [](const std::string&) { return true; };
        run.run(0, 3);
        for (int i = 0; i <= 3; ++i) {
            const PieceResult* r = segment_result_of_index(i, platform_current_thread_id());
            ASSERT_NE(r, nullptr);
            ASSERT_NE(r->body, nullptr);
            ASSERT_NE(r->body->spool, nullptr) << i;
            EXPECT_EQ(r->body->spool->size(), 10);
            EXPECT_EQ(r->body->length, 0u);
            EXPECT_LE(r->body->data.size(), 1u);
        }
        FetchResult merged;
        EXPECT_EQ(run.merged(merged), kFile);
        EXPECT_GT(merged.code, 0);
    }
    // The root is gone: no spool can be made, and the pieces are held.
    file_store_set_root((root.path() / "missing").string() + "/");
    {
        PieceRun run(server.port());
        run.job()->spool_body = [](const std::string&) { return true; };
        run.run(0, 1);
        const PieceResult* r = segment_result_of_index(1, platform_current_thread_id());
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->body->spool, nullptr);
        EXPECT_FALSE(r->result.write_failed);
        EXPECT_GT(r->result.code, 0);
    }
    file_store_set_root("");
    net_close();
    server.stop();
}

// A server that refuses every request, naming a long pause: the pieces
// pause no longer than the get would after such an answer, and all the
// pauses together no longer than one connection would make; then the piece
// is given up and the worker takes no further one.
TEST_F(SplitDownloadTest, RefusingServerIsGivenUpWithinTheGetsPauses)
{
    cfg->server_overloaded_timeout_ms = 16;
    ScriptedServer server;
    server.set_handler([](const std::string&, int) {
        return testsupport::ScriptedReply(http_response(503, "Busy", {"Retry-After: 1000"}, "busy"));
    });
    PieceRun run(server.port());
    run.run(0, 3);
    FetchResult merged;
    EXPECT_EQ(run.merged(merged), "");
    EXPECT_LT(merged.code, 0);
    EXPECT_LE(run.job()->paused_ms, (cfg->max_attempts - 1) * cfg->server_overloaded_timeout_ms);
    EXPECT_GT(run.job()->paused_ms, 0);
    EXPECT_LE(server.requests().size(), static_cast<size_t>(cfg->max_attempts));
    for (const std::string& request : server.requests())
        EXPECT_NE(request.find("Range: bytes=0-9"), std::string::npos) << "no piece after the refused one";
    net_close();
}

// The owner gives the job up (a piece before broke the join) while a
// thread pauses between the tries of a piece the server keeps refusing: the
// thread wakes, asks nothing more and posts the piece as failed, instead of
// sleeping through the rest of the pauses for bytes that cannot be joined.
TEST_F(SplitDownloadTest, AThreadPausingForAPieceEndsWhenTheJobIsGivenUp)
{
    cfg->server_overloaded_timeout_ms = 2000;  // pauses of a second each, nine in all
    ScriptedServer server;
    server.set_handler([](const std::string&, int) {
        return testsupport::ScriptedReply(http_response(503, "Busy", {"Retry-After: 1"}, "busy"));
    });
    PieceRun run(server.port());
    SegmentJob* job = run.job();
    std::thread owner([&] {
        // Once the piece was refused twice, its thread pauses again.
        if (server.wait_for_requests(2, 20000)) segment_job_give_up(job);
    });
    const auto start = std::chrono::steady_clock::now();
    run.run(1, 1);
    const auto took = std::chrono::steady_clock::now() - start;
    owner.join();
    EXPECT_LT(took, std::chrono::seconds(5)) << "the pauses went on after the job was given up";
    EXPECT_LE(server.requests().size(), 3u);
    const PieceResult* piece = segment_result_of_index(1, platform_current_thread_id());
    ASSERT_NE(piece, nullptr);
    EXPECT_LT(piece->result.code, 0);
    net_close();
    server.stop();
}

TEST_F(SplitDownloadTest, LastThreadNeverStepsBackAndOthersTakeTheHandedPiece)
{
    SegmentJob job;
    job.owner_thread = platform_current_thread_id() + 7;
    SegmentJob* listed = segment_job_new(std::move(job));
    for (int i = 0; i < 2; ++i) {
        auto piece = std::make_unique<SegmentPiece>();
        piece->index = i;
        segment_piece_add(std::move(piece), listed->owner_thread);
    }
    bool a = false;
    bool b = false;
    std::unique_ptr<SegmentPiece> pa = segment_worker_take(listed, a);
    std::unique_ptr<SegmentPiece> pb = segment_worker_take(listed, b);
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(listed->active_workers, 2);
    EXPECT_TRUE(segment_worker_step_back(listed, pa, a));
    EXPECT_FALSE(a);
    EXPECT_EQ(pa, nullptr);
    EXPECT_FALSE(segment_worker_step_back(listed, pb, b)) << "the last active thread keeps its piece";
    ASSERT_NE(pb, nullptr);
    std::unique_ptr<SegmentPiece> again = segment_worker_take(listed, b);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->index, 0);
    EXPECT_EQ(segment_worker_take(listed, b), nullptr);
    EXPECT_EQ(listed->active_workers, 0);
    segment_job_remove(listed->owner_thread);
}

}  // namespace
