// Continuing a part takes no more room on disk than a fresh copy: a 6 MB
// file into a 9 MB file system (a tmpfs, or ext2 on a loop device) fits
// fresh, and it fits as well when a part of it waits on disk and
// FileResume continues it, over one connection or split over four.
// (Adding the rest by copying it from where it waited needed the rest
// twice: 11 MB and more.) Joining a split's pieces takes no room twice
// either: a 7.5 MB file split into four pieces fits fresh.
#include <gtest/gtest.h>


#include <filesystem>
#include <ostream>
#include <string>

#include "tests/engine/run_harvel.h"
#include "tests/support/files.h"
#include "tests/support/range_site.h"
#include "tests/support/sized_file_system.h"

namespace fs = std::filesystem;

namespace {

const std::string kProgram = HARVEL_BINARY;
constexpr std::size_t kFileSize = 6 * 1024 * 1024 + 555;
constexpr std::int64_t kRoom = 9 * 1024 * 1024;

struct Case {
    const char* name;
    testsupport::SizedKind disk;
    int connections;   // OneFileDownloadThreads
    std::size_t part;  // bytes of the file waiting on disk (0: a fresh copy)
    const char* lines = "";  // more of the configuration
    std::size_t size = kFileSize;  // the file's bytes
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ResumeRoom : public ::testing::TestWithParam<Case> {};

TEST_P(ResumeRoom, ContinuingAPartFitsWhereAFreshCopyFits)
{
    const Case& k = GetParam();
    testsupport::SizedFileSystem disk(kRoom, k.disk);
    if (!disk.mounted())
        GTEST_SKIP() << disk.error();
    const std::string file = testsupport::pseudo_random_bytes(k.size, 88675123u);
    testsupport::RangeSite site;
    ASSERT_TRUE(site.ok());
    site.put("/big.bin", file, 1);
    const fs::path out = disk.path() / "out";
    const fs::path copy = out / "HTTP" / ("127.0.0.1_" + std::to_string(site.port())) / "big.bin";
    if (k.part > 0) {
        ASSERT_TRUE(testsupport::RangeSite::write_copy_of(copy, file.substr(0, k.part), 1));
    }

    // The configuration lies outside the file system, which holds only the
    // copy and what waits for it.
    const fs::path conf = disk.path().parent_path() / (disk.path().filename().string() + ".conf");
    testsupport::write_file(conf, "FileRoot " + out.string() +
                                      "/\nNumberOfThreads 1\nThreadOnlineChanges off\nAutoSave 0\n"
                                      "ConnectionTimeout 30\nMaxDocSize 100000000\nFileResume on\n"
                                      "OneFileDownloadThreads " + std::to_string(k.connections) +
                                      "\nOneFileMinSize 100000\nOneFilePieceMinSize 100000\n"
                                      "OneFileMaxNrOfPieces 16\n" + k.lines + "GetFile " + site.origin() +
                                      "/big.bin\n");
    const harvel_test::Ended e = harvel_test::run(kProgram, {"-f", conf.string()}, "", 60000);
    fs::remove(conf);
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;
    EXPECT_TRUE(testsupport::read_file(copy) == file) << e.output;
    EXPECT_EQ(harvel_test::files_saved(e.output), 1) << e.output;
    EXPECT_EQ(e.output.find("Chyba pri"), std::string::npos) << e.output;
    EXPECT_EQ(e.output.find("ulozena jen"), std::string::npos) << e.output;
    EXPECT_TRUE(testsupport::spools_below(out).empty());
    if (k.part > 0) {
        // The part was continued, not fetched again.
        EXPECT_EQ(site.answers(200), 0) << e.output;
    }
}

using testsupport::SizedKind;

INSTANTIATE_TEST_SUITE_P(
    Cases, ResumeRoom,
    ::testing::Values(Case{"FreshOneConnection", SizedKind::Tmpfs, 1, 0},
                      Case{"FreshFourConnections", SizedKind::Tmpfs, 4, 0},
                      Case{"PartOneConnection", SizedKind::Tmpfs, 1, 1024 * 1024},
                      Case{"PartFourConnections", SizedKind::Tmpfs, 4, 1024 * 1024},
                      Case{"LargerPartFourConnections", SizedKind::Tmpfs, 4, 2500 * 1024},
                      // The far end comes range after range.
                      Case{"PartFourConnectionsFarRanges", SizedKind::Tmpfs, 4, 1024 * 1024,
                           "RangeQueueThreshold 1500000\n"},
                      Case{"FreshFourConnectionsFarRanges", SizedKind::Tmpfs, 4, 0, "RangeQueueThreshold 1500000\n"},
                      Case{"Ext2FreshFourConnections", SizedKind::Ext2, 4, 0},
                      Case{"LargerFreshFourPieces", SizedKind::Tmpfs, 4, 0, "OneFileMaxNrOfPieces 4\n", 7680 * 1024},
                      Case{"Ext2PartOneConnection", SizedKind::Ext2, 1, 1024 * 1024},
                      Case{"Ext2PartFourConnections", SizedKind::Ext2, 4, 2500 * 1024}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
