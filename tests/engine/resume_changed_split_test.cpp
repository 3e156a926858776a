// FileResume with a part of an older version on disk, split downloads on:
// the server answers the continuation with the whole file (its If-Range no
// longer matches). The copy is then fetched again from the first byte at
// the configured number of connections, not over the one connection that
// got the whole answer, and ends as the new version, counted saved.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "tests/engine/run_harvel.h"
#include "tests/support/files.h"
#include "tests/support/range_site.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kProgram = HARVEL_BINARY;
constexpr std::size_t kFileSize = 2 * 1024 * 1024 + 333;

struct Case {
    const char* name;
    int connections;  // OneFileDownloadThreads
    std::size_t part;  // bytes of the older version on disk
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ResumeChangedSplit : public ::testing::TestWithParam<Case> {
protected:
    testsupport::TempDir tmp_{"harvel_resume_changed"};
    fs::path out_ = tmp_.path() / "out";
};

TEST_P(ResumeChangedSplit, AWholeAnswerToTheContinuationGoesOnAsASplit)
{
    const Case& k = GetParam();
    const std::string v1 = testsupport::pseudo_random_bytes(kFileSize, 362436069u);
    const std::string v2 = testsupport::pseudo_random_bytes(kFileSize, 521288629u);
    testsupport::RangeSite site;
    ASSERT_TRUE(site.ok());
    site.put("/big.bin", v2, 2);
    const fs::path copy = out_ / "HTTP" / ("127.0.0.1_" + std::to_string(site.port())) / "big.bin";
    testsupport::write_file(copy, v1.substr(0, k.part));

    const fs::path conf = tmp_.path() / "harvel.conf";
    testsupport::write_file(conf, "FileRoot " + out_.string() +
                                      "/\nNumberOfThreads 1\nThreadOnlineChanges off\nAutoSave 0\n"
                                      "ConnectionTimeout 30\nMaxDocSize 100000000\nFileResume on\n"
                                      "OneFileDownloadThreads " + std::to_string(k.connections) +
                                      "\nOneFileMinSize 100000\nOneFilePieceMinSize 100000\n"
                                      "OneFileMaxNrOfPieces 8\nGetFile " + site.origin() + "/big.bin\n");
    const harvel_test::Ended e = harvel_test::run(kProgram, {"-f", conf.string()}, tmp_.path().string(), 60000);
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;
    EXPECT_TRUE(testsupport::read_file(copy) == v2) << e.output;
    EXPECT_EQ(harvel_test::files_saved(e.output), 1) << e.output;
    EXPECT_EQ(e.output.find("ulozena jen"), std::string::npos) << e.output;
    // The continuation was asked, then the file in as many pieces from its
    // first byte as connections are configured. How many connections those
    // pieces shared depends on how the threads overlap; the whole answer's
    // own connection was given up, so the pieces came over another.
    EXPECT_EQ(site.answers(200), 1) << e.output;
    EXPECT_GE(site.answers(206), k.connections) << e.output;
    EXPECT_GE(site.connections(), 2) << e.output;
    // The whole answer was left unread: the file came about once.
    const long long received = harvel_test::received_bytes(e.output);
    EXPECT_GE(received, static_cast<long long>(v2.size()) - 1024) << e.output;
    EXPECT_LT(received, static_cast<long long>(v2.size() * 3 / 2)) << e.output;
    EXPECT_TRUE(testsupport::spools_below(out_).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ResumeChangedSplit,
                         ::testing::Values(Case{"FourConnectionsSmallPart", 4, 300000},
                                           Case{"FourConnectionsLargePart", 4, 1500000},
                                           Case{"EightConnections", 8, 700000}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
