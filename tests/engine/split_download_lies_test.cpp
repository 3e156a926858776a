// Split downloads from servers that lie about their ranges, their totals or
// their versions, answer errors with bodies, cut answers or limit
// connections: the copy is byte-identical to one version of the file, or
// the failure is reported and at most a true prefix is kept; the run ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/engine/run_harvel.h"
#include "tests/support/files.h"
#include "tests/support/nginx.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kProgram = HARVEL_BINARY;
constexpr std::size_t kFileSize = 700000;

std::string file_bytes(std::uint32_t seed)
{
    return testsupport::pseudo_random_bytes(kFileSize, seed);
}

enum class Lie {
    None,               // every range answered as asked
    ErrorBodies,        // each later range is first answered 500 with a short body
    StartAlwaysZero,    // every 206 names and sends bytes 0-N whatever was asked
    ChangesOnce,        // a new version (ETag, Last-Modified, bytes) after the first request; If-Range honoured
    ChangesIgnoringIfRange,  // the same, but later ranges come as 206 of the new version
    ShrinksOnce,        // the file shrinks to half after the first request
    EmptyPartial,       // later ranges are answered 206 with no body
    TotalTwiceTheSize,  // Content-Range totals are twice the real size
    CutThenError,       // each later range is cut at half, then answered 500 once
    FarEndFails,        // ranges in the second half always answer 500
    ChangesAfterRefusals,  // the second half is refused until a new version is out
};

using testsupport::asked_range;

// The scripted liar. It counts requests per range start so that a range is
// failed a set number of times before it is answered.
class Liar {
public:
    Liar(Lie lie, std::string v1, std::string v2) : lie_(lie), v1_(std::move(v1)), v2_(std::move(v2)) {}

    testsupport::ScriptedReply answer(const std::string& request)
    {
        using testsupport::http_response;
        std::lock_guard<std::mutex> guard(m_);
        const int n = ++requests_;
        const bool later_version = ((lie_ == Lie::ChangesOnce || lie_ == Lie::ChangesIgnoringIfRange ||
                                     lie_ == Lie::ShrinksOnce) && n > 1) ||
                                   (lie_ == Lie::ChangesAfterRefusals && refusals_ >= 8);
        std::string data = later_version ? v2_ : v1_;
        if (lie_ == Lie::ShrinksOnce && later_version) data = v1_.substr(0, v1_.size() / 2);
        const std::string tag = later_version ? "\"v2\"" : "\"v1\"";
        const std::string modified = later_version ? "Tue, 02 Jan 2024 00:00:00 GMT" : "Mon, 01 Jan 2024 00:00:00 GMT";
        const bool head = request.rfind("HEAD", 0) == 0;
        std::vector<std::string> headers = {"Content-Type: application/octet-stream", "ETag: " + tag,
                                            "Last-Modified: " + modified, "Accept-Ranges: bytes"};
        const testsupport::AskedRange r = asked_range(request, data.size());
        const bool stale = request.find("If-Range:") != std::string::npos &&
                           request.find("If-Range: " + tag) == std::string::npos;
        if (!r.asked || (stale && lie_ != Lie::ChangesIgnoringIfRange))
            return {http_response(200, "OK", headers, head ? "" : data)};
        if (r.first >= data.size()) return {http_response(416, "Range Not Satisfiable", {}, "")};
        // A piece keeps its last byte while its start moves on with each resume.
        const int tries = ++tries_[r.last];
        const bool later = r.first > 0;
        if (lie_ == Lie::ErrorBodies && later && tries <= 2) return {http_response(500, "Oops", {}, "err")};
        if (lie_ == Lie::CutThenError && later && tries == 2) return {http_response(500, "Oops", {}, "err")};
        if (lie_ == Lie::FarEndFails && r.first >= data.size() / 2) return {http_response(500, "Oops", {}, "err")};
        if (lie_ == Lie::ChangesAfterRefusals && !later_version && r.first >= data.size() / 2) {
            ++refusals_;
            return {http_response(503, "Busy", {}, "busy")};
        }
        std::size_t first = r.first;
        if (lie_ == Lie::StartAlwaysZero) first = 0;
        const std::string bytes = data.substr(first, r.last - r.first + 1);
        std::size_t total = data.size();
        if (lie_ == Lie::TotalTwiceTheSize) total *= 2;
        headers.push_back("Content-Range: bytes " + std::to_string(first) + "-" +
                          std::to_string(first + bytes.size() - 1) + "/" + std::to_string(total));
        if (lie_ == Lie::EmptyPartial && later) return {http_response(206, "Partial Content", headers, "")};
        std::string reply = http_response(206, "Partial Content", headers, bytes);
        if (lie_ == Lie::CutThenError && later && tries == 1)
            return {reply.substr(0, reply.size() - bytes.size() / 2), testsupport::ScriptedReply::After::Close};
        return {reply};
    }

private:
    Lie lie_;
    std::string v1_;
    std::string v2_;
    std::mutex m_;
    int requests_ = 0;
    int refusals_ = 0;
    std::map<std::size_t, int> tries_;
};

enum class Outcome {
    Copy,         // byte-identical to the first version
    CopyOfLater,  // byte-identical to the version after the change
    Failure,      // reported; at most a true prefix of one version kept
};

struct LieCase {
    Lie lie;
    Outcome outcome;
    const char* name;
    int threshold = 50000000;  // RangeQueueThreshold: beyond it the far end comes range after range
};

class SplitDownloadLies : public ::testing::Test {
protected:
    harvel_test::Ended run(const std::string& url, int threshold = 50000000, int threads = 4,
                           const std::string& lines = "")
    {
        const fs::path conf = tmp_.path() / "harvel.conf";
        const std::string n = std::to_string(threads);
        testsupport::write_file(conf, "FileRoot " + out_.string() +
                                          "/\nNumberOfThreads 1\nThreadOnlineChanges off\nAutoSave 0\n"
                                          "MaxDocSize 100000000\nOneFileDownloadThreads " + n +
                                          "\nOneFileMinSize 100000\nOneFilePieceMinSize 100000\n"
                                          "OneFileMaxNrOfPieces " + n + "\nServerOverloadedTimeOut 1\n"
                                          "RangeQueueThreshold " + std::to_string(threshold) + "\n" + lines +
                                          "GetFile " + url + "\n");
        harvel_test::Ended e = harvel_test::run(kProgram, {"-f", conf.string()}, "", 120000);
        EXPECT_FALSE(e.timed_out) << e.output;
        return e;
    }
    fs::path copy_of(std::uint16_t port) const
    {
        return out_ / "HTTP" / ("127.0.0.1_" + std::to_string(port)) / "big.bin";
    }
    testsupport::TempDir tmp_{"harvel_split_lies"};
    fs::path out_ = tmp_.path() / "out";
    const std::string v1_ = file_bytes(2463534242u);
    const std::string v2_ = file_bytes(88675123u);
};

bool is_prefix(const std::string& part, const std::string& whole)
{
    return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

const LieCase kLieCases[] = {
    {Lie::ErrorBodies, Outcome::Copy, "ErrorBodies"},
    {Lie::StartAlwaysZero, Outcome::Failure, "StartAlwaysZero"},
    {Lie::ChangesOnce, Outcome::CopyOfLater, "ChangesOnce"},
    {Lie::ChangesIgnoringIfRange, Outcome::CopyOfLater, "ChangesIgnoringIfRange"},
    {Lie::ShrinksOnce, Outcome::CopyOfLater, "ShrinksOnce"},
    {Lie::EmptyPartial, Outcome::Failure, "EmptyPartial"},
    {Lie::TotalTwiceTheSize, Outcome::Failure, "TotalTwiceTheSize"},
    {Lie::CutThenError, Outcome::Copy, "CutThenError"},
    {Lie::FarEndFails, Outcome::Failure, "FarEndFails"},
    {Lie::ChangesAfterRefusals, Outcome::CopyOfLater, "ChangesAfterRefusals"},
    {Lie::ErrorBodies, Outcome::Copy, "ErrorBodiesInFarRanges", 250000},
    {Lie::CutThenError, Outcome::Copy, "CutThenErrorInFarRanges", 250000},
    {Lie::FarEndFails, Outcome::Failure, "FarEndFailsInFarRanges", 250000},
    {Lie::StartAlwaysZero, Outcome::Failure, "StartAlwaysZeroInFarRanges", 250000},
};

class SplitDownloadLieTable : public SplitDownloadLies, public ::testing::WithParamInterface<LieCase> {};

TEST_P(SplitDownloadLieTable, CopyIsWholeOrTheFailureIsReported)
{
    const LieCase& c = GetParam();
    Liar liar(c.lie, v1_, v2_);
    testsupport::ScriptedServer server;
    ASSERT_TRUE(server.ok());
    server.set_handler([&](const std::string& request, int) { return liar.answer(request); });
    const harvel_test::Ended e = run("http://127.0.0.1:" + std::to_string(server.port()) + "/big.bin", c.threshold);
    server.stop();
    const fs::path copy = copy_of(server.port());
    const std::string got = fs::exists(copy) ? testsupport::read_file(copy) : std::string();
    const std::string shrunk = v1_.substr(0, v1_.size() / 2);
    const std::string& later = c.lie == Lie::ShrinksOnce ? shrunk : v2_;
    switch (c.outcome) {
    case Outcome::Copy:
        EXPECT_EQ(got.size(), v1_.size()) << e.output;
        EXPECT_TRUE(got == v1_);
        EXPECT_EQ(e.output.find("ERROR"), std::string::npos) << e.output;
        break;
    case Outcome::CopyOfLater:
        EXPECT_EQ(got.size(), later.size()) << e.output;
        EXPECT_TRUE(got == later);
        break;
    case Outcome::Failure:
        EXPECT_TRUE(is_prefix(got, v1_) || is_prefix(got, later)) << got.size();
        EXPECT_LT(got.size(), v1_.size());
        EXPECT_NE(e.output.find("ERROR"), std::string::npos) << e.output;
        break;
    }
    // One address, one saved file however many attempts it took; a part
    // kept after a failure is no saved file.
    const int saved = harvel_test::files_saved(e.output);
    ASSERT_GE(saved, 0) << e.output;
    EXPECT_EQ(saved, c.outcome == Outcome::Failure ? 0 : 1) << e.output;
}

INSTANTIATE_TEST_SUITE_P(Lies, SplitDownloadLieTable, ::testing::ValuesIn(kLieCases),
                         [](const ::testing::TestParamInfo<LieCase>& info) { return std::string(info.param.name); });

// A server that ignores If-Range sends the rest of a partial copy (kept
// with the time of its version) from another version: the rest is not
// joined to the copy, and the file comes whole instead.
TEST_F(SplitDownloadLies, TheRestOfAnotherVersionIsNeverJoinedToAPartialCopy)
{
    const auto answer = [&](const std::string& request, int) {
        using testsupport::http_response;
        std::vector<std::string> headers = {"Content-Type: application/octet-stream", "ETag: \"v2\"",
                                            "Last-Modified: Tue, 02 Jan 2024 00:00:00 GMT"};
        const testsupport::AskedRange r = asked_range(request, v2_.size());
        if (!r.asked) return testsupport::ScriptedReply{http_response(200, "OK", headers, v2_)};
        const std::string bytes = v2_.substr(r.first, r.last - r.first + 1);
        headers.push_back("Content-Range: bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
                          std::to_string(v2_.size()));
        return testsupport::ScriptedReply{http_response(206, "Partial Content", headers, bytes)};
    };
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        testsupport::ScriptedServer server;
        ASSERT_TRUE(server.ok());
        server.set_handler(answer);
        fs::remove_all(out_);
        testsupport::write_file(copy_of(server.port()), v1_.substr(0, 300000));
        // The time a copy of the first version keeps: its Last-Modified.
        fs::last_write_time(copy_of(server.port()),
                            fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(1704067200)));
        const harvel_test::Ended e =
            run("http://127.0.0.1:" + std::to_string(server.port()) + "/big.bin", 50000000, threads, "FileResume on\n");
        server.stop();
        const std::string got = testsupport::read_file(copy_of(server.port()));
        EXPECT_TRUE(got == v2_) << got.size() << e.output;
        EXPECT_EQ(harvel_test::files_saved(e.output), 1) << e.output;
    }
}

// A local part resumed at four connections, where a piece past the first
// one is answered once with an error or cut short: the pieces joined up to
// it continue the part from the first byte asked, the retry asks from where
// they end, and the copy ends byte-identical, reported saved.
TEST_F(SplitDownloadLies, AResumedSplitBrokenAtALaterPieceEndsWhole)
{
    constexpr std::size_t kPart = 100000;
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut" : "500");
        std::atomic<bool> failed{false};
        std::atomic<std::size_t> retry_at{0};
        std::mutex m;
        std::vector<std::size_t> starts;
        const auto answer = [&](const std::string& request, int) {
            using testsupport::http_response;
            std::vector<std::string> headers = {"Content-Type: application/octet-stream", "ETag: \"v1\"",
                                                "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT", "Accept-Ranges: bytes"};
            const testsupport::AskedRange r = asked_range(request, v1_.size());
            if (!r.asked) return testsupport::ScriptedReply{http_response(200, "OK", headers, v1_)};
            {
                std::lock_guard<std::mutex> guard(m);
                starts.push_back(r.first);
            }
            const std::string bytes = v1_.substr(r.first, r.last - r.first + 1);
            headers.push_back("Content-Range: bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) +
                              "/" + std::to_string(v1_.size()));
            const std::string reply = http_response(206, "Partial Content", headers, bytes);
            // The piece after the one that continues the part, once.
            if (r.first > kPart && r.first < 3 * kPart && !failed.exchange(true)) {
                retry_at = r.first + (cut ? bytes.size() - bytes.size() / 2 : 0);
                if (!cut) return testsupport::ScriptedReply{http_response(500, "Oops", {}, "err")};
                return testsupport::ScriptedReply{reply.substr(0, reply.size() - bytes.size() / 2),
                                                  testsupport::ScriptedReply::After::Close};
            }
            return testsupport::ScriptedReply{reply};
        };
        testsupport::ScriptedServer server;
        ASSERT_TRUE(server.ok());
        server.set_handler(answer);
        fs::remove_all(out_);
        testsupport::write_file(copy_of(server.port()), v1_.substr(0, kPart));
        // The time a copy of this version keeps: its Last-Modified.
        fs::last_write_time(copy_of(server.port()),
                            fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(1704067200)));
        const harvel_test::Ended e =
            run("http://127.0.0.1:" + std::to_string(server.port()) + "/big.bin", 50000000, 4, "FileResume on\n");
        server.stop();
        EXPECT_TRUE(failed.load()) << "no piece past the first was asked";
        const std::string got = testsupport::read_file(copy_of(server.port()));
        EXPECT_EQ(got.size(), v1_.size()) << e.output;
        EXPECT_TRUE(got == v1_) << e.output;
        EXPECT_EQ(harvel_test::files_saved(e.output), 1) << e.output;
        EXPECT_EQ(e.output.find("ERROR"), std::string::npos) << e.output;
        // The part was continued, never asked again from its first byte.
        std::lock_guard<std::mutex> guard(m);
        EXPECT_EQ(std::count(starts.begin(), starts.end(), std::size_t{0}), 0) << e.output;
        EXPECT_EQ(std::count(starts.begin(), starts.end(), kPart), 1) << e.output;
        // The retry asks from where the bytes joined to the part end.
        EXPECT_EQ(std::count(starts.begin(), starts.end(), retry_at.load()), cut ? 1 : 2) << retry_at.load();
        EXPECT_EQ(server.requests().size() - starts.size(), 0u) << "no whole answer was asked for";
    }
}

// A server that refuses with 503 every connection beyond a limit: the copy
// goes on over the connections it takes (the first piece's among them: at
// as many connections as the limit it refuses none). One that refuses
// every request is given up, and the failure reported, within the pauses
// one connection would make.
TEST_F(SplitDownloadLies, BusyServerGivesAWholeCopyOrAReportedFailure)
{
    struct Case {
        const char* name;
        int threads;
        int limit;         // connections served at once; 0: every request refused
        bool refusals;     // whether the server may refuse some
    };
    const Case cases[] = {
        {"eight connections, two served", 8, 2, true},
        {"two connections, two served", 2, 2, false},
        {"every request refused", 4, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Liar liar(Lie::None, v1_, v2_);
        testsupport::ScriptedServer server;
        ASSERT_TRUE(server.ok());
        const std::string refusal = testsupport::http_response(503, "Busy", {"Retry-After: 1000"}, "busy");
        server.set_handler([&](const std::string& request, int) -> testsupport::ScriptedReply {
            if (c.limit == 0) return {refusal, testsupport::ScriptedReply::After::Close};
            return liar.answer(request);
        });
        server.set_connection_limit(c.limit, testsupport::http_response(503, "Busy", {"Retry-After: 1"}, "busy"));
        fs::remove_all(out_);
        const harvel_test::Ended e =
            run("http://127.0.0.1:" + std::to_string(server.port()) + "/big.bin", 50000000, c.threads);
        server.stop();
        const fs::path copy = copy_of(server.port());
        if (c.limit > 0) {
            ASSERT_TRUE(fs::exists(copy)) << e.output;
            EXPECT_TRUE(testsupport::read_file(copy) == v1_);
            EXPECT_EQ(harvel_test::files_saved(e.output), 1) << e.output;
        } else {
            EXPECT_FALSE(fs::exists(copy));
            EXPECT_NE(e.output.find("ERROR"), std::string::npos) << e.output;
            EXPECT_EQ(harvel_test::files_saved(e.output), 0) << e.output;
            // No more requests than one connection makes of the address.
            EXPECT_LE(server.requests().size(), 10u);
        }
        // Whether the eight threads ever overlap beyond two depends on how
        // fast the first ones finish, so only a refusal where none may come
        // is a fault.
        if (!c.refusals) {
            EXPECT_EQ(server.refused(), 0) << server.refused();
        }
    }
}

// nginx allowing three connections per client refuses the fourth with 500:
// the pieces pause, fewer connections go on, and the copy completes.
TEST_F(SplitDownloadLies, NginxLimitingConnectionsGivesAWholeCopy)
{
    if (!testsupport::NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
    testsupport::NginxServer nginx;
    nginx.limit_connections(3, 500, 1000000);
    ASSERT_TRUE(nginx.write_file("big.bin", v1_));
    ASSERT_TRUE(nginx.start()) << nginx.error();
    const harvel_test::Ended e = run("http://127.0.0.1:" + std::to_string(nginx.port()) + "/big.bin");
    const std::string got = testsupport::read_file(copy_of(nginx.port()));
    EXPECT_EQ(got.size(), v1_.size()) << e.output << nginx.access_log();
    EXPECT_TRUE(got == v1_);
    EXPECT_EQ(e.exit_code, 0);
    // The limit did refuse pieces: the copy came through in spite of it.
    const std::string log = nginx.access_log();
    EXPECT_NE(log.find("\" 500 "), std::string::npos) << log;
    nginx.stop();
}

}  // namespace
