// A stop while only the first piece of a split download is coming in,
// before any other piece is asked for, over HTTP and FTP at two, four and
// eight connections: the bytes that came are kept as the file's prefix,
// reported as a part and not counted saved, and the next run (FileResume,
// or resuming the saved state) continues after them to the whole file,
// counted saved; so does a run after a second stop, in the first piece of
// the run that continued the part. The server holds the first answer of a
// stopped run after exactly as many bytes as the program spills to disk at
// once, so the stop lands when those bytes, and no more, are in.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/body_spill.h"
#include "tests/engine/run_harvel.h"
#include "tests/support/asked_offsets.h"
#include "tests/support/files.h"
#include "tests/support/ftp_server.h"
#include "tests/support/range_site.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kProgram = HARVEL_BINARY;
const std::string kPartNote = "ulozena jen jeji cast";
const std::string kInterrupt = "Bylo stisteno CTRL+C";

// The first piece is larger than what is held before the stop, and the
// file larger than the first piece, so that it is split after it.
constexpr std::size_t kHeld = BODY_SPILL_SIZE;
constexpr long kFirstPiece = 2000000;
constexpr std::size_t kFileSize = 3 * 1024 * 1024 + 333;

enum class Peer { Http, Ftp };

struct Case {
    const char* name;
    Peer peer;
    int connections;  // OneFileDownloadThreads
    int workers;      // NumberOfThreads: 1 runs the worker on the main thread
    int signal;
    bool load;        // the next run resumes the saved state (-l) with FileResume off
    int stops = 1;    // runs stopped in their first piece before the one that ends the file
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"HttpTwoResume", Peer::Http, 2, 1, SIGTERM, false},
    {"HttpTwoLoad", Peer::Http, 2, 2, SIGINT, true},
    {"HttpFourResume", Peer::Http, 4, 2, SIGTERM, false},
    {"HttpFourLoad", Peer::Http, 4, 1, SIGTERM, true},
    {"HttpEightResume", Peer::Http, 8, 1, SIGINT, false},
    {"HttpEightLoad", Peer::Http, 8, 2, SIGTERM, true},
    {"FtpTwoResume", Peer::Ftp, 2, 2, SIGTERM, false},
    {"FtpTwoLoad", Peer::Ftp, 2, 1, SIGINT, true},
    {"FtpFourResume", Peer::Ftp, 4, 1, SIGTERM, false},
    {"FtpFourLoad", Peer::Ftp, 4, 2, SIGTERM, true},
    {"FtpEightResume", Peer::Ftp, 8, 2, SIGINT, false},
    {"FtpEightLoad", Peer::Ftp, 8, 1, SIGTERM, true},
    {"HttpFourResumeTwice", Peer::Http, 4, 1, SIGTERM, false, 2},
    {"HttpEightLoadTwice", Peer::Http, 8, 2, SIGINT, true, 2},
    {"FtpFourResumeTwice", Peer::Ftp, 4, 2, SIGTERM, false, 2},
    {"FtpTwoLoadTwice", Peer::Ftp, 2, 1, SIGTERM, true, 2},
};

class StopFirstPiece : public ::testing::TestWithParam<Case> {
protected:
    // Serves `file` at /pub/big.bin.
    void serve(const std::string& file)
    {
        if (GetParam().peer == Peer::Http) {
            site_ = std::make_unique<testsupport::RangeSite>();
            ASSERT_TRUE(site_->ok());
            site_->put("/pub/big.bin", file);
            url_ = site_->origin() + "/pub/big.bin";
            copy_ = out_ / "HTTP" / ("127.0.0.1_" + std::to_string(site_->port())) / "pub" / "big.bin";
            return;
        }
        ftp_ = std::make_unique<testsupport::ScriptedFtpServer>();
        ASSERT_TRUE(ftp_->ok());
        auto files = std::make_shared<testsupport::ScriptedFtpFiles>();
        files->put("/pub/big.bin", file, "20240101000000");
        ftp_->script_changing(
            [this, file](const std::string& command) -> std::optional<testsupport::FtpStep> {
                if (command.rfind("REST ", 0) == 0)
                    ftp_restart_ = std::stoll(command.substr(5));
                if (command.rfind("RETR", 0) != 0)
                    return std::nullopt;
                // A transfer from elsewhere (the file's first bytes asked on
                // their own) is not the one held.
                const long long at = ftp_restart_.exchange(0);
                if (at != ftp_hold_at_ || !ftp_hold_.exchange(false))
                    return std::nullopt;
                testsupport::FtpStep step("150 here it comes\r\n");
                step.send_data = true;
                // The session sends from its restart offset on.
                step.data = file.substr(0, at + kHeld);
                // Until the client goes away (or the server stops).
                step.hold_data_ms = 24 * 3600 * 1000;
                return step;
            },
            files);
        url_ = "ftp://127.0.0.1:" + std::to_string(ftp_->port()) + "/pub/big.bin";
        copy_ = out_ / "FTP" / ("127.0.0.1_" + std::to_string(ftp_->port())) / "pub" / "big.bin";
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

    // The next transfer, which starts at byte `at`, is held after kHeld
    // bytes.
    void hold_next(std::size_t at)
    {
        if (site_) {
            site_->hold_next(kHeld);
            return;
        }
        ftp_hold_at_ = static_cast<long long>(at);
        ftp_hold_ = true;
    }

    // The requests (HTTP) or transfer commands (FTP) the server read.
    std::vector<std::string> transfers() const
    {
        if (site_)
            return site_->requests_of("/pub/big.bin");
        std::vector<std::string> retr;
        for (const std::string& c : ftp_->commands())
            if (c.rfind("RETR", 0) == 0)
                retr.push_back(c);
        return retr;
    }

    bool asked_from(std::size_t at) const { return testsupport::asked_from(site_.get(), ftp_.get(), at); }

    testsupport::TempDir tmp_{"harvel_stop_first_piece"};
    fs::path out_ = tmp_.path() / "out";
    // Before the FTP server, whose sessions read them until it stops.
    std::atomic<bool> ftp_hold_{false};
    std::atomic<long long> ftp_hold_at_{0};
    std::atomic<long long> ftp_restart_{0};
    std::unique_ptr<testsupport::RangeSite> site_;
    std::unique_ptr<testsupport::ScriptedFtpServer> ftp_;
    std::string url_;
    fs::path copy_;
};

TEST_P(StopFirstPiece, TheBytesOfTheFirstPieceAreKeptAndTheNextRunEndsTheFileWhole)
{
    const Case& k = GetParam();
    const std::string file = testsupport::pseudo_random_bytes(kFileSize, 362436069u);
    serve(file);
    std::vector<std::string> args = {"-f", config(!k.load).string()};

    for (int stop = 1; stop <= k.stops; ++stop) {
        SCOPED_TRACE("stop " + std::to_string(stop));
        const std::size_t asked = transfers().size();
        hold_next((stop - 1) * kHeld);
        harvel_test::Child child = harvel_test::start(kProgram, args, tmp_.path().string());
        // The held bytes wait on disk in a spool.
        ASSERT_TRUE(harvel_test::wait_for_spool(child, out_, kHeld)) << child.output;
        // Only the first piece was asked for: the split had not begun. (An
        // FTP part continued asks the file's first bytes on their own too,
        // and its own last bytes again, which tell the version it is of.)
        const std::size_t held = transfers().size();
        EXPECT_EQ(held, asked + (ftp_ && stop > 1 ? 3 : 1));
        long long took = 0;
        const harvel_test::Ended stopped = harvel_test::stop(child, k.signal, took);
        ASSERT_FALSE(stopped.timed_out) << stopped.output;
        EXPECT_EQ(stopped.exit_code, 0) << stopped.output;
        EXPECT_LT(took, 3000) << stopped.output;
        EXPECT_EQ(transfers().size(), held) << "nothing is asked for after the stop";
        EXPECT_NE(stopped.output.find(kInterrupt), stopped.output.npos) << stopped.output;
        EXPECT_EQ(stopped.output.find(kInterrupt), stopped.output.rfind(kInterrupt)) << stopped.output;
        EXPECT_EQ(harvel_test::files_saved(stopped.output), 0) << stopped.output;
        EXPECT_NE(stopped.output.find(kPartNote), std::string::npos) << stopped.output;
        EXPECT_TRUE(testsupport::spools_below(out_).empty());
        const std::string kept = testsupport::read_file(copy_);
        EXPECT_EQ(kept.size(), stop * kHeld) << stopped.output;
        EXPECT_TRUE(kept == file.substr(0, kept.size())) << "the kept bytes are not the file's first " << kept.size();
        if (k.load)
            args = {"-f", config(false).string(), "--load"};
    }

    const harvel_test::Ended again = harvel_test::run(kProgram, args, tmp_.path().string(), 60000);
    ASSERT_FALSE(again.timed_out) << again.output;
    EXPECT_EQ(again.exit_code, 0) << again.output;
    EXPECT_TRUE(testsupport::read_file(copy_) == file) << again.output;
    EXPECT_EQ(harvel_test::files_saved(again.output), 1) << again.output;
    EXPECT_EQ(again.output.find(kPartNote), std::string::npos) << again.output;
    EXPECT_TRUE(testsupport::spools_below(out_).empty());
    // The part was continued, not fetched again from the first byte: the
    // run received the rest of the file, and less than a kept part more.
    EXPECT_TRUE(asked_from(k.stops * kHeld)) << again.output;
    const std::size_t rest = file.size() - k.stops * kHeld;
    EXPECT_TRUE(harvel_test::received_at_least(again.output, static_cast<long long>(rest))) << again.output;
    EXPECT_LT(harvel_test::received_bytes(again.output), static_cast<long long>(rest + kHeld)) << again.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, StopFirstPiece, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
