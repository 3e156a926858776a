// Start lists of many entries end to end: each entry is crawled to its end
// before the next is queued, whatever the number of workers, and the
// workers of a list serve its entries one after another (the group outlives
// the entries). Every address is asked for once and every copy equals the
// served bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/engine/run_harvel.h"
#include "tests/support/files.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kProgram = HARVEL_BINARY;
constexpr int kFiles = 40;

std::string name_of(int i) { return "f" + std::to_string(i) + (i % 4 == 0 ? ".txt" : ".bin"); }
std::string body_of(int i) { return std::string(3000 + i, static_cast<char>('a' + i % 26)); }

int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class StartList : public ::testing::TestWithParam<int> {};

TEST_P(StartList, EveryEntryIsCrawledOnce)
{
    if (!testsupport::NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
    const int workers = GetParam();
    testsupport::NginxServer nginx;
    for (int i = 0; i < kFiles; ++i)
        ASSERT_TRUE(nginx.write_file(name_of(i), body_of(i)));
    ASSERT_TRUE(nginx.start()) << nginx.error();
    testsupport::TempDir tmp{"harvel_list"};
    const fs::path out = tmp.path() / "out";
    const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/";
    std::string conf = "FileRoot " + out.string() + "/\nNumberOfThreads " + std::to_string(workers) +
                       "\nThreadOnlineChanges off\nAutoSave 0\n";
    // The list alternates between the page list and the file list, so that
    // both keep a group across their entries.
    for (int i = 0; i < kFiles; ++i)
        conf += std::string(i % 2 ? "GetFile " : "GetPage ") + base + name_of(i) + "\n";
    testsupport::write_file(tmp.path() / "harvel.conf", conf);

    harvel_test::Ended e = harvel_test::run(kProgram, {"-f", (tmp.path() / "harvel.conf").string()}, "", 60000);
    ASSERT_FALSE(e.timed_out);
    ASSERT_EQ(e.exit_code, 0) << e.output;

    const std::string log = nginx.access_log();
    const fs::path site = out / "HTTP" / ("127.0.0.1_" + std::to_string(nginx.port()));
    for (int i = 0; i < kFiles; ++i) {
        const std::string asked = "/" + name_of(i) + " HTTP";
        EXPECT_EQ(count_of(log, "\"GET " + asked), 1) << name_of(i) << "\n" << log;
        EXPECT_EQ(count_of(log, "\"HEAD " + asked), 0) << name_of(i) << "\n" << log;
        EXPECT_EQ(testsupport::read_file(site / name_of(i)), body_of(i)) << name_of(i);
    }
}

INSTANTIATE_TEST_SUITE_P(Workers, StartList, ::testing::Values(1, 2, 4, 8));

}  // namespace
