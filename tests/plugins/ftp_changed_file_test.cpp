// A file that a real FTP server replaces while the program fetches it in
// pieces over several connections: FTP has no conditional range, so each
// piece asks the file's version (MDTM, SIZE) and the last one asks again.
// Whatever the moment of the replacement, the copy is one version whole
// (the old or the new), counted saved; never the old version's bytes up to
// some offset and the new one's after it, and never nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>

#include "tests/engine/run_harvel.h"
#include "tests/support/files.h"
#include "tests/support/ftp_servers.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct ReplaceCase {
    const char* name;
    int threads;
    std::size_t new_size;  // the replacement's length (the old one is kOldSize)
};

constexpr std::size_t kOldSize = 4 * 1024 * 1024 + 321;

void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

class FtpChangedFile : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(FtpChangedFile, AFileReplacedDuringASplitDownloadIsStoredInOneVersion)
{
    if (!testsupport::ProftpdServer::available()) GTEST_SKIP() << "proftpd cannot run here";
    const ReplaceCase& c = GetParam();
    testsupport::TempDir tmp{"harvel_ftp_changed"};
    // Slowed down so that the pieces take about two seconds: the
    // replacement lands while they come, and the pieces that start after it
    // find the new version.
    testsupport::ProftpdServer server;
    server.limit_retr_rate(500);
    const fs::path pub = server.root() / "pub";
    fs::create_directories(pub);
    const std::string old_bytes = testsupport::pseudo_random_bytes(kOldSize, 4711u);
    const std::string new_bytes = testsupport::pseudo_random_bytes(c.new_size, 1174u);
    testsupport::write_file(pub / "big.bin", old_bytes);
    // The old version is a day old: the new one's MDTM time differs from it
    // even when the replacement has the same length.
    fs::last_write_time(pub / "big.bin", fs::file_time_type::clock::now() - std::chrono::hours(24));
    ASSERT_TRUE(server.start()) << server.error() << server.log();

    const fs::path out = tmp.path() / "out";
    const fs::path conf = tmp.path() / "harvel.conf";
    testsupport::write_file(conf, "FileRoot " + out.string() + "/\nNumberOfThreads 1\nAutoSave 0\n"
                                  "ThreadOnlineChanges off\nConnectionTimeout 10\nMaxDocSize 100000000\n"
                                  "OneFileDownloadThreads " + std::to_string(c.threads) +
                                      "\nOneFileMinSize 100000\nOneFilePieceMinSize 100000\nOneFileMaxNrOfPieces 40\n"
                                      "GetFile ftp://127.0.0.1:" + std::to_string(server.port()) + "/pub/big.bin\n");
    harvel_test::Child child = harvel_test::start(HARVEL_BINARY, {"-f", conf.string()}, tmp.path().string());
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        const auto left = std::chrono::milliseconds(500) - (std::chrono::steady_clock::now() - started);
        if (left <= std::chrono::milliseconds(0)) break;
        harvel_test::pump(child, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
    }
    // Written under another name and renamed over the old one, as an
    // upload that replaces a file is.
    testsupport::write_file(pub / ".big.bin.part", new_bytes);
    fs::rename(pub / ".big.bin.part", pub / "big.bin");
    const harvel_test::Ended e = harvel_test::finish(child, 120000);
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;

    const fs::path copy = out / "FTP" / ("127.0.0.1_" + std::to_string(server.port())) / "pub" / "big.bin";
    ASSERT_TRUE(fs::exists(copy)) << e.output;
    const std::string stored = testsupport::read_file(copy);
    const bool old_whole = stored == old_bytes;
    const bool new_whole = stored == new_bytes;
    EXPECT_TRUE(old_whole || new_whole)
        << stored.size() << " bytes stored, neither version whole: old up to byte "
        << std::mismatch(stored.begin(), stored.end(), old_bytes.begin(), old_bytes.end()).first - stored.begin()
        << ", new up to byte "
        << std::mismatch(stored.begin(), stored.end(), new_bytes.begin(), new_bytes.end()).first - stored.begin()
        << "\n"
        << e.output;
    EXPECT_EQ(harvel_test::files_saved(e.output), 1) << e.output;
}

const ReplaceCase kReplaceCases[] = {
    {"FourConnectionsSameLength", 4, kOldSize},
    {"FourConnectionsAnotherLength", 4, kOldSize + 54321},
    {"TwoConnectionsSameLength", 2, kOldSize},
};

INSTANTIATE_TEST_SUITE_P(Replacements, FtpChangedFile, ::testing::ValuesIn(kReplaceCases),
                         [](const ::testing::TestParamInfo<ReplaceCase>& i) { return std::string(i.param.name); });

}  // namespace
