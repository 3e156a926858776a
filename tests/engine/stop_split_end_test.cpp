// A stop at the end of an FTP split download at four and eight
// connections: every piece's bytes came, and the program asks the server
// once more whether the file is still of the version its pieces came from,
// which the server leaves unanswered until the stop lands. The bytes that
// came are kept (the server could not confirm their version, so as a part,
// not counted saved), and the next run, continuing the part with FileResume
// or the saved state, finds the copy whole once the server confirms the
// version, without fetching its bytes again; a file replaced meanwhile comes
// whole in the part's place.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/piece_layout.h"
#include "tests/engine/run_harvel.h"
#include "tests/support/files.h"
#include "tests/support/ftp_server.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kProgram = HARVEL_BINARY;
const std::string kPartNote = "ulozena jen jeji cast";
const std::string kInterrupt = "Bylo stisteno CTRL+C";
constexpr std::size_t kFileSize = 3 * 1024 * 1024 + 333;
constexpr long kFirstPiece = 200000;

struct Case {
    const char* name;
    int connections;  // OneFileDownloadThreads
    int workers;      // NumberOfThreads: 1 runs the worker on the main thread
    int signal;
    bool load;        // the next run resumes the saved state (-l) with FileResume off
    bool replaced;    // a new version of the file stands before the next run
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"FourResume", 4, 1, SIGINT, false, false},
    {"FourLoad", 4, 2, SIGTERM, true, false},
    {"EightResume", 8, 2, SIGTERM, false, false},
    {"EightLoad", 8, 1, SIGINT, true, false},
    {"FourResumeReplaced", 4, 2, SIGINT, false, true},
    {"EightLoadReplaced", 8, 1, SIGTERM, true, true},
};

// The transfers of a split of the file as stoppable_run_config lays it out:
// the first piece and those after it.
std::size_t transfers_of_split()
{
    PieceLayoutInput in;
    in.piece0_last = kFirstPiece - 1;
    in.total = kFileSize;
    in.piece_min_size = 100000;
    in.max_pieces = 4;
    return 1 + piece_layout(in).pieces.size();
}

class StopSplitEnd : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ftp_.ok());
        files_->put("/pub/big.bin", file_, "20240101000000");
        const std::size_t split = transfers_of_split();
        ftp_.script_changing(
            [this, split](const std::string& command) -> std::optional<testsupport::FtpStep> {
                if (command.rfind("RETR", 0) == 0) ++transfers_;
                // The question after the last piece's transfer is left
                // unanswered, while held is raised.
                if (command.rfind("MDTM", 0) != 0 || transfers_.load() < split || !hold_.load())
                    return std::nullopt;
                held_ = true;
                return testsupport::FtpStep("");
            },
            files_);
        url_ = "ftp://127.0.0.1:" + std::to_string(ftp_.port()) + "/pub/big.bin";
        copy_ = out_ / "FTP" / ("127.0.0.1_" + std::to_string(ftp_.port())) / "pub" / "big.bin";
    }

    fs::path config(bool resume) const
    {
        const Case& k = GetParam();
        const fs::path conf = tmp_.path() / "harvel.conf";
        testsupport::write_file(conf, harvel_test::stoppable_run_config(out_.string(), tmp_.path().string(), k.workers,
                                                                         k.connections, resume, "GetFile " + url_,
                                                                         kFirstPiece));
        return conf;
    }

    // Waits (at most 30 s) until the server holds its answer.
    bool wait_for_hold(harvel_test::Child& child)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!held_.load()) {
            if (std::chrono::steady_clock::now() > deadline || !harvel_test::pump(child, 5)) return false;
        }
        return true;
    }

    testsupport::TempDir tmp_{"harvel_stop_split_end"};
    fs::path out_ = tmp_.path() / "out";
    const std::string file_ = testsupport::pseudo_random_bytes(kFileSize, 1442695040u);
    // Before the FTP server, whose sessions read them until it stops.
    std::atomic<std::size_t> transfers_{0};
    std::atomic<bool> hold_{true};
    std::atomic<bool> held_{false};
    std::shared_ptr<testsupport::ScriptedFtpFiles> files_ = std::make_shared<testsupport::ScriptedFtpFiles>();
    testsupport::ScriptedFtpServer ftp_;
    std::string url_;
    fs::path copy_;
};

TEST_P(StopSplitEnd, TheBytesThatCameAreKeptAndTheNextRunConfirmsThem)
{
    const Case& k = GetParam();
    harvel_test::Child child = harvel_test::start(kProgram, {"-f", config(!k.load).string()}, tmp_.path().string());
    ASSERT_TRUE(wait_for_hold(child)) << child.output;
    const std::size_t transfers = transfers_.load();
    EXPECT_EQ(transfers, transfers_of_split());
    long long took = 0;
    const harvel_test::Ended stopped = harvel_test::stop(child, k.signal, took);
    ASSERT_FALSE(stopped.timed_out) << stopped.output;
    EXPECT_EQ(stopped.exit_code, 0) << stopped.output;
    EXPECT_LT(took, 3000) << stopped.output;
    EXPECT_EQ(harvel_test::count_of(stopped.output, kInterrupt), 1u) << stopped.output;
    EXPECT_EQ(stopped.output.find("Connection error"), std::string::npos) << stopped.output;
    EXPECT_TRUE(testsupport::spools_below(out_).empty());
    ASSERT_TRUE(fs::exists(copy_)) << stopped.output;
    EXPECT_TRUE(testsupport::read_file(copy_) == file_) << "the copy is not the file's bytes";
    EXPECT_EQ(harvel_test::files_saved(stopped.output), 0) << stopped.output;
    EXPECT_NE(stopped.output.find(kPartNote), std::string::npos) << stopped.output;

    hold_ = false;
    const std::string newer = testsupport::pseudo_random_bytes(kFileSize, 2654435761u);
    if (k.replaced) files_->put("/pub/big.bin", newer, "20240202000000");
    std::vector<std::string> args = {"-f", config(!k.load).string()};
    if (k.load) args.push_back("--load");
    const harvel_test::Ended again = harvel_test::run(kProgram, args, tmp_.path().string(), 60000);
    ASSERT_FALSE(again.timed_out) << again.output;
    EXPECT_EQ(again.exit_code, 0) << again.output;
    EXPECT_EQ(again.output.find(kPartNote), std::string::npos) << again.output;
    EXPECT_TRUE(testsupport::spools_below(out_).empty());
    if (k.replaced) {
        // The part is of another version than the server's file now: the
        // new one comes whole in its place.
        EXPECT_TRUE(testsupport::read_file(copy_) == newer) << again.output;
        EXPECT_EQ(harvel_test::files_saved(again.output), 1) << again.output;
        return;
    }
    EXPECT_TRUE(testsupport::read_file(copy_) == file_) << again.output;
    EXPECT_EQ(again.output.find("ERROR"), std::string::npos) << again.output;
    // The server confirmed the version, and the file's bytes were not
    // fetched again.
    EXPECT_EQ(transfers_.load(), transfers) << again.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, StopSplitEnd, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
