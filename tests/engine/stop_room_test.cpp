// A stop keeps what came in no more room than its bytes: on a 12 MiB
// file system, a download stopped when 7 MiB of a 10 MiB file had come
// keeps those 7 MiB, over one connection and split over four and eight
// (keeping them by a copy would need 14 MiB); a continuation of a 4 MiB
// part stopped when 6 MiB more had come keeps all 10 MiB (adding the 6 MiB
// by a copy would need 16 MiB). The next run ends the file whole. A file
// larger than the disk keeps the true prefix that fitted, at one
// connection as at four.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/body_spill.h"
#include "tests/engine/run_harvel.h"
#include "tests/support/files.h"
#include "tests/support/range_site.h"
#include "tests/support/sized_file_system.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kProgram = HARVEL_BINARY;
const std::string kPartNote = "ulozena jen jeji cast";
constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::int64_t kRoom = 12 * kMiB;

struct Case {
    const char* name;
    int connections;     // OneFileDownloadThreads
    std::size_t file;    // the file's bytes
    std::size_t part;    // bytes of the file waiting on disk before the run (0: none)
    std::size_t stop_at; // the file's bytes that come before the stop (0: no stop, the disk fills)
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"FreshOneConnection", 0, 10 * kMiB, 0, 7 * kMiB},
    {"FreshFourConnections", 4, 10 * kMiB, 0, 7 * kMiB},
    {"FreshEightConnections", 8, 10 * kMiB, 0, 7 * kMiB},
    {"ContinuedOneConnection", 0, 11 * kMiB, 4 * kMiB, 10 * kMiB},
    {"ContinuedFourConnections", 4, 11 * kMiB, 4 * kMiB, 10 * kMiB},
    {"DiskFullOneConnection", 0, 16 * kMiB, 0, 0},
    {"DiskFullFourConnections", 4, 16 * kMiB, 0, 0},
};

class StopRoom : public ::testing::TestWithParam<Case> {
protected:
    fs::path config(const fs::path& out, const std::string& url) const
    {
        // The configuration and the state files lie outside the file
        // system, which holds only the copy and what waits for it.
        const fs::path conf = tmp_.path() / "harvel.conf";
        testsupport::write_file(conf, harvel_test::stoppable_run_config(out.string(), tmp_.path().string(), 1,
                                                                         GetParam().connections, true,
                                                                         "GetFile " + url));
        return conf;
    }

    testsupport::TempDir tmp_{"harvel_stop_room"};
};

TEST_P(StopRoom, AStoppedPartTakesNoMoreRoomThanItsBytes)
{
    const Case& k = GetParam();
    testsupport::SizedFileSystem disk(kRoom);
    if (!disk.mounted())
        GTEST_SKIP() << disk.error();
    const std::string file = testsupport::pseudo_random_bytes(k.file, 2654435769u);
    testsupport::RangeSite site;
    ASSERT_TRUE(site.ok());
    site.put("/big.bin", file, 1);
    const fs::path out = disk.path() / "out";
    const fs::path copy = out / "HTTP" / ("127.0.0.1_" + std::to_string(site.port())) / "big.bin";
    if (k.part > 0) {
        ASSERT_TRUE(testsupport::RangeSite::write_copy_of(copy, file.substr(0, k.part), 1));
    }
    const fs::path conf = config(out, site.origin() + "/big.bin");

    harvel_test::Ended first;
    if (k.stop_at > 0) {
        site.hold_at(k.stop_at);
        harvel_test::Child child = harvel_test::start(kProgram, {"-f", conf.string()}, tmp_.path().string());
        // The bytes before the hold (the pieces before it whole) wait on
        // disk, but for those a body holds in memory.
        ASSERT_TRUE(harvel_test::wait_for_spooled(child, out, k.stop_at - k.part - 2 * BODY_SPILL_SIZE))
            << child.output;
        EXPECT_GT(site.held(), 0) << child.output;
        long long took = 0;
        first = harvel_test::stop(child, SIGINT, took);
        ASSERT_FALSE(first.timed_out) << first.output;
        EXPECT_LT(took, 5000) << first.output;
    } else {
        first = harvel_test::run(kProgram, {"-f", conf.string()}, tmp_.path().string(), 60000);
        ASSERT_FALSE(first.timed_out) << first.output;
    }
    EXPECT_EQ(first.exit_code, 0) << first.output;
    EXPECT_EQ(harvel_test::files_saved(first.output), 0) << first.output;
    EXPECT_NE(first.output.find(kPartNote), std::string::npos) << first.output;
    EXPECT_TRUE(testsupport::spools_below(out).empty());
    const std::string kept = testsupport::read_file(copy);
    EXPECT_TRUE(kept == file.substr(0, kept.size())) << "the kept bytes are not the file's first " << kept.size();
    if (k.stop_at > 0) {
        EXPECT_EQ(kept.size(), k.stop_at) << first.output;
        EXPECT_EQ(first.output.find("Chyba pri ukladani"), std::string::npos) << first.output;
    } else {
        // Over one connection what fitted, less at most what waited in
        // memory; split, the pieces up to the first that did not fit.
        EXPECT_GT(kept.size(), k.connections == 0 ? static_cast<std::size_t>(kRoom) - 3 * kMiB : 0) << first.output;
        return;
    }

    site.hold_at(SIZE_MAX);
    const int whole_answers = site.answers(200);
    const harvel_test::Ended again = harvel_test::run(kProgram, {"-f", conf.string()}, tmp_.path().string(), 60000);
    ASSERT_FALSE(again.timed_out) << again.output;
    EXPECT_EQ(again.exit_code, 0) << again.output;
    EXPECT_TRUE(testsupport::read_file(copy) == file) << again.output;
    EXPECT_EQ(harvel_test::files_saved(again.output), 1) << again.output;
    EXPECT_TRUE(testsupport::spools_below(out).empty());
    // The part was continued, not fetched again.
    EXPECT_EQ(site.answers(200), whole_answers) << again.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, StopRoom, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
