// A transfer cut after 6,000,000 bytes is retried from that byte by
// itself; a stop in the retry keeps the bytes of both, a true prefix of the
// file, not only the 6,000,000 the cut left (HTTP and FTP, the next run
// with FileResume or resuming the saved state). The part they replace is
// no copy that PreserveFiles keeps. The next run asks for the rest from
// the end of what was kept and ends with the whole file.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <iterator>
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
constexpr std::size_t kCut = 6000000;
// The retry's bytes before the stop: as many as the program spills to
// disk at once, so that the spool tells when they are in.
constexpr std::size_t kRetried = BODY_SPILL_SIZE;
constexpr std::size_t kFileSize = 12 * 1024 * 1024 + 99;

enum class Peer { Http, Ftp };

struct Case {
    const char* name;
    Peer peer;
    bool load;             // the next run resumes the saved state (-l) with FileResume off
    bool preserve = false; // PreserveFiles on
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"HttpResume", Peer::Http, false},
    {"HttpLoad", Peer::Http, true},
    {"FtpResume", Peer::Ftp, false},
    {"FtpLoad", Peer::Ftp, true},
    {"HttpResumePreserveFiles", Peer::Http, false, true},
    {"FtpLoadPreserveFiles", Peer::Ftp, true, true},
};

class StopInRetry : public ::testing::TestWithParam<Case> {
protected:
    // Serves `file` at /pub/big.bin: the first transfer is cut after kCut
    // bytes, the retry held after kRetried more.
    void serve(const std::string& file)
    {
        if (GetParam().peer == Peer::Http) {
            site_ = std::make_unique<testsupport::RangeSite>();
            ASSERT_TRUE(site_->ok());
            site_->put("/pub/big.bin", file);
            site_->cut_next(kCut);
            site_->hold_at(kCut + kRetried);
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
                if (command.rfind("RETR", 0) != 0 || transfers_ >= 2)
                    return std::nullopt;
                testsupport::FtpStep step("150 here it comes\r\n");
                step.send_data = true;
                if (transfers_++ == 0) {
                    step.data = file.substr(0, kCut);
                    step.after_data = "426 Connection closed; transfer aborted\r\n";
                    return step;
                }
                // The session sends from its restart offset on, until the
                // client goes away (or the server stops).
                step.data = file.substr(0, kCut + kRetried);
                step.hold_data_ms = 24 * 3600 * 1000;
                return step;
            },
            files);
        url_ = "ftp://127.0.0.1:" + std::to_string(ftp_->port()) + "/pub/big.bin";
        copy_ = out_ / "FTP" / ("127.0.0.1_" + std::to_string(ftp_->port())) / "pub" / "big.bin";
    }

    // Lets the next run have the file whole.
    void serve_whole()
    {
        if (site_)
            site_->hold_at(SIZE_MAX);
    }

    bool asked_from(std::size_t at) const { return testsupport::asked_from(site_.get(), ftp_.get(), at); }

    fs::path config(bool resume) const
    {
        const fs::path conf = tmp_.path() / "harvel.conf";
        testsupport::write_file(conf, harvel_test::stoppable_run_config(out_.string(), tmp_.path().string(), 1, 0,
                                                                         resume, "GetFile " + url_) +
                                          (GetParam().preserve ? "PreserveFiles on\n" : ""));
        return conf;
    }

    testsupport::TempDir tmp_{"harvel_stop_retry"};
    fs::path out_ = tmp_.path() / "out";
    // Before the FTP server, whose sessions read it until it stops.
    std::atomic<int> transfers_{0};
    std::unique_ptr<testsupport::RangeSite> site_;
    std::unique_ptr<testsupport::ScriptedFtpServer> ftp_;
    std::string url_;
    fs::path copy_;
};

TEST_P(StopInRetry, TheRetrysBytesAreKeptAfterTheCutOnes)
{
    const Case& k = GetParam();
    const std::string file = testsupport::pseudo_random_bytes(kFileSize, 3141592653u);
    serve(file);
    harvel_test::Child child = harvel_test::start(kProgram, {"-f", config(!k.load).string()}, tmp_.path().string());
    // The retry's bytes join the cut ones in their spool.
    ASSERT_TRUE(harvel_test::wait_for_spool(child, out_, kCut + kRetried)) << child.output;
    long long took = 0;
    const harvel_test::Ended stopped = harvel_test::stop(child, SIGINT, took);
    ASSERT_FALSE(stopped.timed_out) << stopped.output;
    EXPECT_EQ(stopped.exit_code, 0) << stopped.output;
    EXPECT_LT(took, 3000) << stopped.output;
    EXPECT_TRUE(asked_from(kCut)) << stopped.output;
    EXPECT_EQ(harvel_test::files_saved(stopped.output), 0) << stopped.output;
    EXPECT_NE(stopped.output.find(kPartNote), std::string::npos) << stopped.output;
    EXPECT_TRUE(testsupport::spools_below(out_).empty());
    const std::string kept = testsupport::read_file(copy_);
    EXPECT_EQ(kept.size(), kCut + kRetried) << stopped.output;
    EXPECT_TRUE(kept == file.substr(0, kept.size())) << "the kept bytes are not the file's first " << kept.size();
    EXPECT_EQ(std::distance(fs::directory_iterator(copy_.parent_path()), fs::directory_iterator()), 1)
        << "the part is the one file of its directory";

    serve_whole();
    std::vector<std::string> args = {"-f", config(!k.load).string()};
    if (k.load)
        args.push_back("--load");
    const harvel_test::Ended again = harvel_test::run(kProgram, args, tmp_.path().string(), 60000);
    ASSERT_FALSE(again.timed_out) << again.output;
    EXPECT_EQ(again.exit_code, 0) << again.output;
    EXPECT_TRUE(testsupport::read_file(copy_) == file) << again.output;
    EXPECT_EQ(harvel_test::files_saved(again.output), 1) << again.output;
    EXPECT_TRUE(testsupport::spools_below(out_).empty());
    EXPECT_TRUE(asked_from(kCut + kRetried)) << again.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, StopInRetry, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
