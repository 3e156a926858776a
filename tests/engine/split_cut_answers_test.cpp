// A split download from a server that cuts its range answers short: each
// cut answer ends 100 bytes before the end its Content-Length names, and
// the connection closes. Where the server cuts now and then, the copy is
// whole; where it cuts every answer, no retry can bring a piece's last
// bytes, and the run gives up within the time of its attempts, keeping a
// true prefix of the file reported as a part.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/engine/run_harvel.h"
#include "tests/support/files.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kProgram = HARVEL_BINARY;
const std::string kPartNote = "ulozena jen jeji cast";
constexpr std::size_t kFileSize = 3 * 1024 * 1024;
constexpr std::size_t kCut = 100;

struct Case {
    const char* name;
    int every;        // each every-th range answer is cut short
    int connections;  // OneFileDownloadThreads
    bool whole;       // the copy comes whole
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"EveryAnswerFourConnections", 1, 4, false},
    {"EveryAnswerEightConnections", 1, 8, false},
    {"EveryThirdAnswer", 3, 4, true},
    {"EverySeventhAnswer", 7, 8, true},
};

class SplitCutAnswers : public ::testing::TestWithParam<Case> {
protected:
    // Range answers of `file` with their full Content-Length, each every-th
    // one ending kCut bytes short (none at all of a shorter range) before
    // the connection closes; other requests get the whole file.
    testsupport::ScriptedReply answer(const std::string& request, const std::string& file)
    {
        using testsupport::http_response;
        std::vector<std::string> headers = {"Content-Type: application/octet-stream", "ETag: \"v1\"",
                                            "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT", "Accept-Ranges: bytes"};
        const testsupport::AskedRange r = testsupport::asked_range(request, file.size());
        if (!r.asked) return {http_response(200, "OK", headers, file)};
        const std::string bytes = file.substr(r.first, r.last - r.first + 1);
        headers.push_back("Content-Range: bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
                          std::to_string(file.size()));
        const std::string reply = http_response(206, "Partial Content", headers, bytes);
        if (++ranges_ % GetParam().every != 0) return {reply};
        ++cut_;
        const std::size_t kept = reply.size() - std::min(kCut, bytes.size());
        return {reply.substr(0, kept), testsupport::ScriptedReply::After::Close};
    }

    std::string config(std::uint16_t port) const
    {
        const fs::path conf = tmp_.path() / "harvel.conf";
        testsupport::write_file(conf, "FileRoot " + out_.string() +
                                          "/\nNumberOfThreads 1\nThreadOnlineChanges off\nAutoSave 0\n"
                                          "MaxDocSize 100000000\nOneFileDownloadThreads " +
                                          std::to_string(GetParam().connections) +
                                          "\nOneFileMaxNrOfPieces 16\nGetFile http://127.0.0.1:" +
                                          std::to_string(port) + "/big.bin\n");
        return conf.string();
    }

    testsupport::TempDir tmp_{"harvel_split_cut"};
    fs::path out_ = tmp_.path() / "out";
    std::atomic<int> ranges_{0};
    std::atomic<int> cut_{0};
};

TEST_P(SplitCutAnswers, TheCopyIsWholeOrATruePrefixWithinTheAttemptsTime)
{
    const Case& c = GetParam();
    const std::string file = testsupport::pseudo_random_bytes(kFileSize, 521288629u);
    testsupport::ScriptedServer server;
    ASSERT_TRUE(server.ok());
    server.set_handler([&](const std::string& request, int) { return answer(request, file); });
    const auto began = std::chrono::steady_clock::now();
    const harvel_test::Ended e = harvel_test::run(kProgram, {"-f", config(server.port())}, tmp_.path().string(), 120000);
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;
    EXPECT_GT(cut_.load(), 0) << "no answer was cut";
    // A generous bound: the attempts' pauses and requests, not a benchmark.
    EXPECT_LT(took.count(), 40) << e.output;

    const fs::path copy = out_ / "HTTP" / ("127.0.0.1_" + std::to_string(server.port())) / "big.bin";
    const std::string got = fs::exists(copy) ? testsupport::read_file(copy) : std::string();
    if (c.whole) {
        EXPECT_EQ(got.size(), file.size()) << e.output;
        EXPECT_TRUE(got == file);
        EXPECT_EQ(harvel_test::files_saved(e.output), 1) << e.output;
        EXPECT_EQ(e.output.find(kPartNote), std::string::npos) << e.output;
        return;
    }
    // The first piece's bytes but its last ones came at least.
    EXPECT_GT(got.size(), 0u) << e.output;
    EXPECT_LT(got.size(), file.size()) << e.output;
    EXPECT_TRUE(got == file.substr(0, got.size())) << "the kept bytes are not the file's first " << got.size();
    EXPECT_NE(e.output.find(kPartNote), std::string::npos) << e.output;
    EXPECT_EQ(harvel_test::files_saved(e.output), 0) << e.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitCutAnswers, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
