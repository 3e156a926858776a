// Two stops in a row against an FTP server that will not restart a
// transfer: one refuses REST (502), the other answers 350 and sends from
// byte 0 all the same. The first stop keeps a true prefix; the next run,
// which the server makes start at byte 0 again, keeps a true prefix after
// its stop too (a longer one of its own where its bytes are known to be
// the file's first, else the earlier one), never its bytes appended to the
// earlier part; the run after it ends with the whole file. At one, two,
// four and eight connections, with FileResume and resuming the saved
// state.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/engine/run_harvel.h"
#include "tests/support/files.h"
#include "tests/support/ftp_server.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kProgram = HARVEL_BINARY;
const std::string kPartNote = "ulozena jen jeji cast";
constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kFileSize = 4 * kMiB + 123;
// Larger than any held transfer, so that a split's first piece is stopped.
constexpr long kFirstPiece = 3 * kMiB + 500000;

enum class Server { RefusesRest, IgnoresRest };

struct Case {
    const char* name;
    Server server;
    int connections;    // OneFileDownloadThreads
    bool load;          // the next runs resume the saved state (-l) with FileResume off
    std::size_t first;  // bytes of the first stopped run
    std::size_t second; // bytes of the second, which the server starts at byte 0
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"RefusedOneResume", Server::RefusesRest, 0, false, 1 * kMiB, 3 * kMiB + 4000},
    {"RefusedOneLoad", Server::RefusesRest, 0, true, 1 * kMiB, 3 * kMiB + 4000},
    {"RefusedTwoResume", Server::RefusesRest, 2, false, 1 * kMiB, 3 * kMiB + 4000},
    {"RefusedFourLoad", Server::RefusesRest, 4, true, 1 * kMiB, 3 * kMiB + 4000},
    {"RefusedEightResume", Server::RefusesRest, 8, false, 1 * kMiB, 3 * kMiB + 4000},
    {"RefusedOneShorterRestart", Server::RefusesRest, 0, false, 3 * kMiB, 1 * kMiB},
    {"RefusedFourShorterRestart", Server::RefusesRest, 4, true, 3 * kMiB, 1 * kMiB},
    {"IgnoredOneResume", Server::IgnoresRest, 0, false, 1 * kMiB, 3 * kMiB + 4000},
    {"IgnoredOneLoad", Server::IgnoresRest, 0, true, 1 * kMiB, 3 * kMiB + 4000},
    {"IgnoredTwoLoad", Server::IgnoresRest, 2, true, 1 * kMiB, 3 * kMiB + 4000},
    {"IgnoredFourResume", Server::IgnoresRest, 4, false, 1 * kMiB, 3 * kMiB + 4000},
    {"IgnoredEightLoad", Server::IgnoresRest, 8, true, 1 * kMiB, 3 * kMiB + 4000},
};

class StopWithoutRestart : public ::testing::TestWithParam<Case> {
protected:
    // Serves `file` at /pub/big.bin; every transfer sends from byte 0, and
    // while `hold_` is set only that many bytes, then holds the rest back.
    void serve(const std::string& file)
    {
        ftp_ = std::make_unique<testsupport::ScriptedFtpServer>();
        ASSERT_TRUE(ftp_->ok());
        auto files = std::make_shared<testsupport::ScriptedFtpFiles>();
        files->put("/pub/big.bin", file, "20240101000000");
        const bool refuses = GetParam().server == Server::RefusesRest;
        ftp_->script_changing(
            [this, file, refuses](const std::string& command) -> std::optional<testsupport::FtpStep> {
                if (command.rfind("REST ", 0) == 0)
                    return testsupport::FtpStep(refuses ? "502 REST not implemented\r\n" : "350 Restarting\r\n");
                const std::size_t hold = hold_;
                if (command.rfind("RETR", 0) != 0 || hold == 0)
                    return std::nullopt;
                testsupport::FtpStep step("150 here it comes\r\n");
                step.send_data = true;
                step.data = file.substr(0, hold);
                // Until the client goes away (or the server stops), as it
                // does once it has the file's first bytes it asked for.
                step.hold_data_ms = 24 * 3600 * 1000;
                step.after_data = "426 Connection closed; transfer aborted\r\n";
                ++holds_;
                return step;
            },
            files);
        url_ = "ftp://127.0.0.1:" + std::to_string(ftp_->port()) + "/pub/big.bin";
        copy_ = out_ / "FTP" / ("127.0.0.1_" + std::to_string(ftp_->port())) / "pub" / "big.bin";
    }

    std::vector<std::string> args(bool first_run) const
    {
        const Case& k = GetParam();
        const fs::path conf = tmp_.path() / "harvel.conf";
        testsupport::write_file(conf, harvel_test::stoppable_run_config(out_.string(), tmp_.path().string(), 1,
                                                                         k.connections, !k.load, "GetFile " + url_,
                                                                         kFirstPiece));
        std::vector<std::string> a = {"-f", conf.string()};
        if (k.load && !first_run)
            a.push_back("--load");
        return a;
    }

    // A run whose transfers stop after `bytes`, stopped once they came:
    // the true prefix it kept.
    std::string stopped_run(std::size_t bytes, bool first_run)
    {
        hold_ = bytes;
        const int holds = holds_;
        harvel_test::Child child = harvel_test::start(kProgram, args(first_run), tmp_.path().string());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (holds_ == holds && std::chrono::steady_clock::now() < deadline && harvel_test::pump(child, 10)) {
        }
        EXPECT_NE(holds_, holds) << child.output;
        // The held bytes wait on disk, but for those a body holds in
        // memory (a split asks the file's first bytes on their own first).
        EXPECT_TRUE(harvel_test::wait_for_spooled(child, out_, bytes > 2 * kMiB ? bytes - 2 * kMiB : 1, 1500))
            << child.output;
        long long took = 0;
        const harvel_test::Ended stopped = harvel_test::stop(child, SIGINT, took);
        EXPECT_FALSE(stopped.timed_out) << stopped.output;
        EXPECT_EQ(stopped.exit_code, 0) << stopped.output;
        EXPECT_LT(took, 3000) << stopped.output;
        EXPECT_EQ(harvel_test::files_saved(stopped.output), 0) << stopped.output;
        EXPECT_NE(stopped.output.find(kPartNote), std::string::npos) << stopped.output;
        EXPECT_TRUE(testsupport::spools_below(out_).empty());
        last_output_ = stopped.output;
        return testsupport::read_file(copy_);
    }

    testsupport::TempDir tmp_{"harvel_stop_restart"};
    fs::path out_ = tmp_.path() / "out";
    // Before the server, whose sessions read them until it stops.
    std::atomic<std::size_t> hold_{0};
    std::atomic<int> holds_{0};
    std::unique_ptr<testsupport::ScriptedFtpServer> ftp_;
    std::string url_;
    fs::path copy_;
    std::string last_output_;
};

TEST_P(StopWithoutRestart, TwoStopsKeepATruePrefixAndTheNextRunEndsWhole)
{
    const Case& k = GetParam();
    const std::string file = testsupport::pseudo_random_bytes(kFileSize, 2718281828u);
    serve(file);

    const std::string first = stopped_run(k.first, true);
    EXPECT_EQ(first.size(), k.first) << last_output_;
    EXPECT_TRUE(first == file.substr(0, first.size())) << "the kept bytes are not the file's first " << first.size();

    // The server makes the continuation start at byte 0. Bytes known to be
    // the file's first that reach further than the part replace it: those
    // sent after a refused REST, or, where a split told the server's by
    // the file's first bytes, those of the file asked whole. Bytes that
    // may be either stay out of it.
    const std::string second = stopped_run(k.second, false);
    const bool told = k.server == Server::RefusesRest || k.connections > 0;
    const std::size_t expected = told ? std::max(k.first, k.second) : k.first;
    EXPECT_EQ(second.size(), expected) << last_output_;
    EXPECT_TRUE(second == file.substr(0, second.size())) << "the kept bytes are not the file's first " << second.size();

    hold_ = 0;
    const harvel_test::Ended again = harvel_test::run(kProgram, args(false), tmp_.path().string(), 60000);
    ASSERT_FALSE(again.timed_out) << again.output;
    EXPECT_EQ(again.exit_code, 0) << again.output;
    EXPECT_TRUE(testsupport::read_file(copy_) == file) << again.output;
    EXPECT_EQ(harvel_test::files_saved(again.output), 1) << again.output;
    EXPECT_EQ(again.output.find(kPartNote), std::string::npos) << again.output;
    EXPECT_TRUE(testsupport::spools_below(out_).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, StopWithoutRestart, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
