// An FTP copy carries the version it was taken from: its time is the
// server's MDTM, and a part (or a whole copy) is continued only while SIZE
// and MDTM still show that version; a newer file comes again from its first
// byte, over one connection or split, resumed by FileResume or by the saved
// state (--load).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine/run_harvel.h"
#include "tests/plugins/ftp_program_runs.h"
#include "tests/support/files.h"
#include "tests/support/ftp_server.h"
#include "tests/support/ftp_servers.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FtpStep;
using testsupport::ScriptedFtpFiles;
using testsupport::ScriptedFtpServer;

constexpr std::size_t kSize = 300000;
constexpr std::size_t kStalledAt = 50000;  // bytes of a transfer before it stalls
constexpr const char* kOldTime = "20240105081500";
constexpr const char* kNewTime = "20250311174502";
// kOldTime in seconds since 1970.
constexpr std::int64_t kOldSeconds = 1704442500;

std::int64_t modified_seconds(const fs::path& p)
{
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : -1;
}

enum class Earlier { StoppedPart, WholeCopy };
enum class Resume { FileResume, Load };
// ShrunkSameTime and GrownSameTime: a shorter or longer file with the same
// MDTM second (an upload that keeps times): a copy of another length than
// the file is of no version of it, unless the file still begins with it
// (AppendedSameTime: bytes added to its end), which continuing it gives.
enum class Change { SameSizeNewer, Grown, ShrunkSameTime, GrownSameTime, AppendedSameTime, None };

struct VersionCase {
    const char* name;
    Earlier earlier;
    Resume resume;
    int connections;
    Change change;
    // The second run's first transfer after a REST is refused once with a
    // 425 (no data connection): the try that checks the copy's last bytes
    // fails, and the next one checks them all the same.
    bool first_check_refused = false;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class FtpVersions : public ::testing::TestWithParam<VersionCase> {
protected:
    fs::path conf(const VersionCase& c) const
    {
        return get_file_conf(tmp_.path(), peer_.port(), "/a.bin",
                             "ConnectionTimeout 10\nMaxDocSize 100000000\nOneFileDownloadThreads " +
                                 std::to_string(c.connections) +
                                 "\nOneFileMinSize 100000\nOneFilePieceMinSize 100000\nOneFileMaxNrOfPieces 4\n"
                                 "FileResume " + (c.resume == Resume::FileResume ? "on" : "off") +
                                 "\nForSaveUrlFileRun " + (tmp_.path() / "state.url").string() +
                                 "\nSavedUrlFileRun " + (tmp_.path() / "state.crc").string() + "\n");
    }

    // The first run: it copies the file whole, or is stopped once its
    // transfers stall (over one connection the first after kStalledAt
    // bytes; split, those of the pieces past the first after kStalledAt
    // bytes of theirs), keeping a part, whose length it gives back.
    std::size_t first_run(const VersionCase& c)
    {
        auto stalled = std::make_shared<std::atomic<bool>>(false);
        const std::string v1 = old_;
        const bool stop = c.earlier == Earlier::StoppedPart;
        const bool split = c.connections > 1;
        peer_.script_changing(
            [stalled, stop, split, v1](const std::string& command) -> std::optional<FtpStep> {
                // Each control connection is served on a thread of its own.
                static thread_local std::size_t restart = 0;
                if (command.rfind("REST ", 0) == 0) restart = std::stoul(command.substr(5));
                if (!stop || command != "RETR /a.bin") return std::nullopt;
                const std::size_t from = std::exchange(restart, 0);
                if (split ? from == 0 : stalled->load()) return std::nullopt;
                stalled->store(true);
                FtpStep s("150 here it comes\r\n");
                s.send_data = true;
                // Sent from the REST offset on.
                s.data = v1.substr(0, from + kStalledAt);
                s.hold_data_ms = 60000;
                s.after_data = "426 aborted\r\n";
                return s;
            },
            files_);
        if (!stop) {
            const harvel_test::Ended e = harvel_test::run(HARVEL_BINARY, {"-f", conf(c).string()}, tmp_.path().string());
            EXPECT_FALSE(e.timed_out) << e.output;
            EXPECT_TRUE(testsupport::read_file(copy()) == old_) << e.output;
            return old_.size();
        }
        harvel_test::Child child = harvel_test::start(HARVEL_BINARY, {"-f", conf(c).string()}, tmp_.path().string());
        for (int i = 0; i < 400 && !*stalled; ++i) harvel_test::pump(child, 25);
        EXPECT_TRUE(stalled->load()) << child.output;
        harvel_test::pump(child, 300);
        kill(child.pid, SIGINT);
        const harvel_test::Ended e = harvel_test::finish(child, 30000);
        EXPECT_FALSE(e.timed_out) << e.output;
        const std::string part = fs::exists(copy()) ? testsupport::read_file(copy()) : std::string();
        EXPECT_GT(part.size(), 0u) << e.output;
        EXPECT_LT(part.size(), old_.size()) << e.output;
        EXPECT_TRUE(part == old_.substr(0, part.size())) << e.output;
        return part.size();
    }

    fs::path copy() const { return scripted_copy(tmp_.path(), peer_.port(), "a.bin"); }

    testsupport::TempDir tmp_{"harvel_ftp_versions"};
    std::shared_ptr<ScriptedFtpFiles> files_ = std::make_shared<ScriptedFtpFiles>();
    ScriptedFtpServer peer_;
    std::string old_ = testsupport::pseudo_random_bytes(kSize, 1013u);
};

TEST_P(FtpVersions, ACopyIsContinuedOnlyFromTheVersionItWasTakenFrom)
{
    const VersionCase& c = GetParam();
    ASSERT_TRUE(peer_.ok());
    files_->put("/a.bin", old_, kOldTime);
    const std::size_t held = first_run(c);
    if (HasFailure()) return;
    // The copy (whole or a part) carries the server's time of its version.
    EXPECT_EQ(modified_seconds(copy()), kOldSeconds);

    std::string now = old_;
    if (c.change == Change::SameSizeNewer) now = testsupport::pseudo_random_bytes(kSize, 7919u);
    if (c.change == Change::Grown) now = testsupport::pseudo_random_bytes(kSize + 200000, 7919u);
    if (c.change == Change::ShrunkSameTime) now = testsupport::pseudo_random_bytes(kSize - 100000, 7919u);
    if (c.change == Change::GrownSameTime) now = testsupport::pseudo_random_bytes(kSize + 200000, 7919u);
    if (c.change == Change::AppendedSameTime) now = old_ + testsupport::pseudo_random_bytes(200000, 7919u);
    const bool same_time = c.change == Change::None || c.change == Change::ShrunkSameTime ||
                           c.change == Change::GrownSameTime || c.change == Change::AppendedSameTime;
    files_->put("/a.bin", now, same_time ? kOldTime : kNewTime);
    auto refused = std::make_shared<std::atomic<bool>>(!c.first_check_refused);
    peer_.script_changing(
        [refused](const std::string& command) -> std::optional<FtpStep> {
            static thread_local bool restarted = false;
            if (command.rfind("REST ", 0) == 0) restarted = command != "REST 0";
            if (command.rfind("RETR", 0) != 0 || !std::exchange(restarted, false) || refused->exchange(true))
                return std::nullopt;
            return FtpStep("425 Can't open data connection\r\n");
        },
        files_);
    const std::size_t commands_before = peer_.commands().size();

    std::vector<std::string> args = {"-f", conf(c).string()};
    if (c.resume == Resume::Load) args.push_back("--load");
    const harvel_test::Ended e = harvel_test::run(HARVEL_BINARY, args, tmp_.path().string(), 60000);
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;
    const std::string stored = testsupport::read_file(copy());
    EXPECT_EQ(stored.size(), now.size()) << e.output;
    EXPECT_TRUE(stored == now) << "differs from byte " << first_difference(stored, now) << "\n" << e.output;

    const std::vector<std::string> all = peer_.commands();
    const std::vector<std::string> second(all.begin() + static_cast<std::ptrdiff_t>(commands_before), all.end());
    const std::string rest_of_part = "REST " + std::to_string(held);
    const bool continued = std::find(second.begin(), second.end(), rest_of_part) != second.end();
    if (c.change == Change::AppendedSameTime) {
        EXPECT_EQ(harvel_test::files_saved(e.output), 1) << e.output;
    } else if (c.change != Change::None) {
        // Nothing of the earlier version was continued (a whole copy's end
        // may be where a piece of the new split starts; its bytes tell).
        if (c.earlier == Earlier::StoppedPart) {
            EXPECT_FALSE(continued) << e.output;
        }
        EXPECT_EQ(harvel_test::files_saved(e.output), 1) << e.output;
    } else if (c.earlier == Earlier::StoppedPart) {
        EXPECT_TRUE(continued) << e.output;
        EXPECT_EQ(harvel_test::files_saved(e.output), 1) << e.output;
    } else {
        // The whole copy of the same version stays as it is.
        EXPECT_EQ(count_verb(second, "RETR "), 0u) << e.output;
    }
}

const VersionCase kVersionCases[] = {
    {"PartFileResumeOneConnectionSameSizeNewer", Earlier::StoppedPart, Resume::FileResume, 1, Change::SameSizeNewer},
    {"PartFileResumeFourConnectionsSameSizeNewer", Earlier::StoppedPart, Resume::FileResume, 4, Change::SameSizeNewer},
    {"PartLoadOneConnectionSameSizeNewer", Earlier::StoppedPart, Resume::Load, 1, Change::SameSizeNewer},
    {"PartLoadFourConnectionsSameSizeNewer", Earlier::StoppedPart, Resume::Load, 4, Change::SameSizeNewer},
    {"PartLoadFourConnectionsGrown", Earlier::StoppedPart, Resume::Load, 4, Change::Grown},
    {"WholeOneConnectionSameSizeNewer", Earlier::WholeCopy, Resume::FileResume, 1, Change::SameSizeNewer},
    {"WholeFourConnectionsSameSizeNewer", Earlier::WholeCopy, Resume::FileResume, 4, Change::SameSizeNewer},
    {"WholeOneConnectionGrown", Earlier::WholeCopy, Resume::FileResume, 1, Change::Grown},
    {"WholeFourConnectionsGrown", Earlier::WholeCopy, Resume::FileResume, 4, Change::Grown},
    {"WholeOneConnectionShrunkSameTime", Earlier::WholeCopy, Resume::FileResume, 1, Change::ShrunkSameTime},
    {"WholeFourConnectionsShrunkSameTime", Earlier::WholeCopy, Resume::FileResume, 4, Change::ShrunkSameTime},
    {"WholeOneConnectionGrownSameTime", Earlier::WholeCopy, Resume::FileResume, 1, Change::GrownSameTime},
    {"WholeFourConnectionsGrownSameTime", Earlier::WholeCopy, Resume::FileResume, 4, Change::GrownSameTime},
    {"PartFileResumeOneConnectionGrownSameTime", Earlier::StoppedPart, Resume::FileResume, 1, Change::GrownSameTime},
    {"PartLoadFourConnectionsGrownSameTime", Earlier::StoppedPart, Resume::Load, 4, Change::GrownSameTime},
    {"WholeOneConnectionAppendedSameTime", Earlier::WholeCopy, Resume::FileResume, 1, Change::AppendedSameTime},
    {"WholeFourConnectionsAppendedSameTime", Earlier::WholeCopy, Resume::FileResume, 4, Change::AppendedSameTime},
    {"WholeOneConnectionGrownSameTimeCheckRefused", Earlier::WholeCopy, Resume::FileResume, 1, Change::GrownSameTime,
     true},
    {"WholeFourConnectionsGrownSameTimeCheckRefused", Earlier::WholeCopy, Resume::FileResume, 4,
     Change::GrownSameTime, true},
    {"PartLoadFourConnectionsGrownSameTimeCheckRefused", Earlier::StoppedPart, Resume::Load, 4, Change::GrownSameTime,
     true},
    {"PartOneConnectionUnchanged", Earlier::StoppedPart, Resume::FileResume, 1, Change::None},
    {"PartLoadFourConnectionsUnchanged", Earlier::StoppedPart, Resume::Load, 4, Change::None},
    {"WholeFourConnectionsUnchanged", Earlier::WholeCopy, Resume::FileResume, 4, Change::None},
};

INSTANTIATE_TEST_SUITE_P(Cases, FtpVersions, ::testing::ValuesIn(kVersionCases),
                         [](const ::testing::TestParamInfo<VersionCase>& i) { return std::string(i.param.name); });

struct DaemonCase {
    const char* name;
    testsupport::LimitedFtpd daemon;
    int connections;
    bool grown;      // the newer file is longer; else of the same size
    bool same_time;  // the newer file keeps the earlier one's time (an upload that keeps times)
};

void PrintTo(const DaemonCase& c, std::ostream* os) { *os << c.name; }

class FtpVersionsDaemons : public ::testing::TestWithParam<DaemonCase> {};

// A finished copy, then a newer file on a real server (its time a day
// later, or the same second for an upload that keeps times, then of
// another length): the copy took the server's time, and the next run with
// FileResume fetches the newer file whole.
TEST_P(FtpVersionsDaemons, ANewerFileReplacesAFinishedCopy)
{
    const DaemonCase& c = GetParam();
    const std::unique_ptr<testsupport::FtpDaemon> server = testsupport::limited_ftpd(c.daemon);
    if (!server) GTEST_SKIP() << testsupport::limited_ftpd_name(c.daemon) << " cannot run here";
    testsupport::TempDir tmp{"harvel_ftp_versions_daemon"};
    const fs::path served = server->root() / "pub" / "a.bin";
    // Beyond a mebibyte: the copy goes to disk as it comes, and is renamed
    // into place whole.
    constexpr std::size_t kSpooledSize = 1300000;
    const std::string v1 = testsupport::pseudo_random_bytes(kSpooledSize, 3u);
    const std::string v2 = testsupport::pseudo_random_bytes(c.grown ? kSpooledSize + 150000 : kSpooledSize, 5u);
    testsupport::write_file(served, v1);
    const auto then = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(served, then);
    ASSERT_TRUE(server->start()) << server->error() << server->log();
    const fs::path conf =
        get_file_conf(tmp.path(), server->port(), "/pub/a.bin",
                      "ConnectionTimeout 10\nMaxDocSize 100000000\nFileResume on\nOneFileDownloadThreads " +
                          std::to_string(c.connections) +
                          "\nOneFileMinSize 100000\nOneFilePieceMinSize 100000\nOneFileMaxNrOfPieces 4\n" +
                          testsupport::limited_ftpd_settings(c.daemon, server->port()));
    const fs::path copy = scripted_copy(tmp.path(), server->port(), "pub/a.bin");

    const harvel_test::Ended first = harvel_test::run(HARVEL_BINARY, {"-f", conf.string()}, tmp.path().string());
    ASSERT_FALSE(first.timed_out) << first.output;
    ASSERT_TRUE(fs::exists(copy) && testsupport::read_file(copy) == v1) << first.output;
    EXPECT_EQ(modified_seconds(copy), modified_seconds(served)) << first.output;

    testsupport::write_file(served, v2);
    fs::last_write_time(served, c.same_time ? then : then + std::chrono::hours(24));
    const harvel_test::Ended again = harvel_test::run(HARVEL_BINARY, {"-f", conf.string()}, tmp.path().string());
    server->stop();
    ASSERT_FALSE(again.timed_out) << again.output;
    EXPECT_EQ(again.exit_code, 0) << again.output;
    const std::string stored = testsupport::read_file(copy);
    EXPECT_EQ(stored.size(), v2.size()) << again.output;
    EXPECT_TRUE(stored == v2) << "differs from byte " << first_difference(stored, v2) << "\n" << again.output;
    EXPECT_EQ(harvel_test::files_saved(again.output), 1) << again.output;
}

const DaemonCase kDaemonCases[] = {
    {"VsftpdOneConnectionSameSize", testsupport::LimitedFtpd::Vsftpd, 1, false, false},
    {"VsftpdFourConnectionsGrown", testsupport::LimitedFtpd::Vsftpd, 4, true, false},
    {"ProftpdOneConnectionGrown", testsupport::LimitedFtpd::Proftpd, 1, true, false},
    {"ProftpdFourConnectionsSameSize", testsupport::LimitedFtpd::Proftpd, 4, false, false},
    {"VsftpdOneConnectionGrownSameTime", testsupport::LimitedFtpd::Vsftpd, 1, true, true},
    {"ProftpdFourConnectionsGrownSameTime", testsupport::LimitedFtpd::Proftpd, 4, true, true},
    {"PureFtpdOneConnectionGrownSameTime", testsupport::LimitedFtpd::PureFtpd, 1, true, true},
    {"PureFtpdFourConnectionsGrownSameTime", testsupport::LimitedFtpd::PureFtpd, 4, true, true},
};

INSTANTIATE_TEST_SUITE_P(Daemons, FtpVersionsDaemons, ::testing::ValuesIn(kDaemonCases),
                         [](const ::testing::TestParamInfo<DaemonCase>& i) { return std::string(i.param.name); });

}  // namespace
