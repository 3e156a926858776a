// A stop while a file comes from behind a redirect (GET /get/big answered
// 302 to /files/big.bin): the part is kept under the name of the address
// the bytes came from, where the next run looks, and the next run (with
// FileResume, or resuming the saved state) continues it from its end, of
// its version, and ends with the whole file there, counted saved, and
// nothing stored under the redirecting address but its redirect page. When
// the server's file changed meanwhile, the new version comes whole.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/engine/run_harvel.h"
#include "tests/support/files.h"
#include "tests/support/range_site.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kProgram = HARVEL_BINARY;
const std::string kPartNote = "ulozena jen jeji cast";
constexpr std::size_t kFileSize = 2 * 1024 * 1024 + 777;
// The first run's answers come in blocks of this size, one every kBlockMs:
// the file would take seconds over one connection and about one over four,
// so the stop lands in its middle.
constexpr std::size_t kBlock = 32 * 1024;
constexpr int kBlockMs = 60;

struct Case {
    const char* name;
    const char* command;  // GetFile or GetWeb
    int connections;      // OneFileDownloadThreads
    int workers;          // NumberOfThreads: 1 runs the worker on the main thread
    bool load;            // the next run resumes the saved state (-l) with FileResume off
    bool changed;         // the server's file is replaced (same size, new version) before the next run
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"GetFileResume", "GetFile", 0, 1, false, false},
    {"GetFileLoad", "GetFile", 0, 2, true, false},
    {"GetFileFourConnectionsResume", "GetFile", 4, 2, false, false},
    {"GetFileFourConnectionsLoad", "GetFile", 4, 1, true, false},
    {"GetWebResume", "GetWeb", 0, 1, false, false},
    {"GetWebLoad", "GetWeb", 0, 2, true, false},
    {"GetWebFourConnectionsResume", "GetWeb", 4, 2, false, false},
    {"GetWebFourConnectionsLoad", "GetWeb", 4, 1, true, false},
    {"GetFileResumeNewVersion", "GetFile", 0, 1, false, true},
    {"GetFileFourConnectionsResumeNewVersion", "GetFile", 4, 2, false, true},
    {"GetWebFourConnectionsResumeNewVersion", "GetWeb", 4, 1, false, true},
    {"GetFileFourConnectionsLoadNewVersion", "GetFile", 4, 2, true, true},
};

// The most bytes the next run may be sent beyond the rest of the file.
constexpr std::size_t kOverhead = 16 * 1024;

// Whether the copy at `path` is the redirect page that leads to
// /files/big.bin, not a copy of the file.
bool is_redirect_page(const fs::path& path)
{
    const std::string page = testsupport::read_file(path);
    return page.size() < 4096 && page.find("Refresh") != std::string::npos &&
           page.find("files/big.bin") != std::string::npos;
}

class StopBehindRedirect : public ::testing::TestWithParam<Case> {
protected:
    fs::path config(const std::string& origin, bool resume) const
    {
        const Case& k = GetParam();
        const fs::path conf = tmp_.path() / "harvel.conf";
        testsupport::write_file(conf, harvel_test::stoppable_run_config(out_.string(), tmp_.path().string(), k.workers,
                                                                         k.connections, resume,
                                                                         std::string(k.command) + " " + origin +
                                                                             "/get/big"));
        return conf;
    }

    testsupport::TempDir tmp_{"harvel_stop_redirect"};
    fs::path out_ = tmp_.path() / "out";
};

TEST_P(StopBehindRedirect, ThePartIsKeptWhereTheBytesCameFromAndTheNextRunEndsItWhole)
{
    const Case& k = GetParam();
    const std::string file = testsupport::pseudo_random_bytes(kFileSize, 1597334677u);
    testsupport::RangeSite site;
    ASSERT_TRUE(site.ok());
    site.put("/files/big.bin", file);
    site.redirect("/get/big", "/files/big.bin");
    site.set_pace(kBlock, kBlockMs);
    const fs::path site_dir = out_ / "HTTP" / ("127.0.0.1_" + std::to_string(site.port()));
    const fs::path copy = site_dir / "files" / "big.bin";

    harvel_test::Child child =
        harvel_test::start(kProgram, {"-f", config(site.origin(), !k.load).string()}, tmp_.path().string());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (site.requests_of("/files/big.bin").empty() && std::chrono::steady_clock::now() < deadline)
        harvel_test::pump(child, 5);
    ASSERT_FALSE(site.requests_of("/files/big.bin").empty()) << child.output;
    // A few blocks come meanwhile; the file takes seconds yet.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(8 * kBlockMs);
    while (std::chrono::steady_clock::now() < until)
        harvel_test::pump(child, 10);
    kill(child.pid, SIGINT);
    const harvel_test::Ended stopped = harvel_test::finish(child, 60000);
    ASSERT_FALSE(stopped.timed_out) << stopped.output;
    EXPECT_EQ(stopped.exit_code, 0) << stopped.output;
    EXPECT_EQ(harvel_test::files_saved(stopped.output), 0) << stopped.output;

    const std::string kept = testsupport::read_file(copy);
    EXPECT_GT(kept.size(), 0u) << stopped.output;
    EXPECT_LT(kept.size(), file.size()) << stopped.output;
    EXPECT_TRUE(kept == file.substr(0, kept.size())) << "the kept bytes are not the file's first " << kept.size();
    EXPECT_NE(stopped.output.find(kPartNote), std::string::npos) << stopped.output;
    EXPECT_NE(stopped.output.find("/files/big.bin"), std::string::npos) << stopped.output;
    EXPECT_FALSE(fs::exists(site_dir / "get" / "big")) << "no part under the redirecting address";

    site.set_pace(0, 0);
    const std::string now = k.changed ? testsupport::pseudo_random_bytes(kFileSize, 2246822519u) : file;
    if (k.changed)
        site.put("/files/big.bin", now, 2);
    const std::size_t requests_before = site.requests().size();
    const std::size_t sent_before = site.body_bytes();
    std::vector<std::string> args = {"-f", config(site.origin(), !k.load).string()};
    if (k.load)
        args.push_back("--load");
    const harvel_test::Ended again = harvel_test::run(kProgram, args, tmp_.path().string(), 60000);
    ASSERT_FALSE(again.timed_out) << again.output;
    EXPECT_EQ(again.exit_code, 0) << again.output;
    EXPECT_TRUE(testsupport::read_file(copy) == now) << again.output;
    EXPECT_EQ(again.output.find("Chyba pri"), std::string::npos) << again.output;
    EXPECT_EQ(again.output.find("nebylo ulozeno"), std::string::npos) << again.output;
    EXPECT_EQ(again.output.find(kPartNote), std::string::npos) << again.output;
    // The file where it lives and the redirect page, no copy besides.
    EXPECT_EQ(harvel_test::files_saved(again.output), 2) << again.output;
    EXPECT_TRUE(is_redirect_page(site_dir / "get" / "big"));
    EXPECT_TRUE(testsupport::spools_below(out_).empty());

    // The first request of the file continues the part from its end, of
    // the version the part came from.
    const std::vector<std::string> all = site.requests();
    const std::vector<std::string> next_run(all.begin() + static_cast<std::ptrdiff_t>(requests_before), all.end());
    const auto first = std::find_if(next_run.begin(), next_run.end(), [](const std::string& r) {
        return testsupport::request_path(r) == "/files/big.bin";
    });
    ASSERT_NE(first, next_run.end()) << again.output;
    const testsupport::AskedRange asked = testsupport::asked_range(*first, file.size());
    EXPECT_TRUE(asked.asked && asked.first == kept.size()) << *first;
    const std::string if_range = testsupport::header_of(*first, "If-Range").value_or("");
    EXPECT_TRUE(if_range == "\"v1\"" || if_range == testsupport::RangeSite::last_modified(1)) << *first;
    const long long received = harvel_test::received_bytes(again.output);
    if (k.changed) {
        // The new version comes once.
        EXPECT_TRUE(harvel_test::received_at_least(again.output, static_cast<long long>(now.size()))) << again.output;
        EXPECT_LT(received, static_cast<long long>(now.size() + now.size() / 8)) << again.output;
        return;
    }
    EXPECT_TRUE(harvel_test::received_at_least(again.output, static_cast<long long>(file.size() - kept.size())))
        << again.output;
    // No more comes than the rest of the file.
    const std::size_t sent = site.body_bytes() - sent_before;
    EXPECT_GE(sent, file.size() - kept.size()) << again.output;
    EXPECT_LE(sent, file.size() - kept.size() + kOverhead) << again.output;
    EXPECT_LT(received, static_cast<long long>(file.size() - kept.size() / 2)) << again.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, StopBehindRedirect, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A copy of the address that now redirects, continued with FileResume: its
// bytes cannot continue a file that has no copy where the rest comes from,
// so the file comes whole there (one more request), never "not saved".
TEST(ResumeBehindRedirect, ACopyOfTheRedirectingAddressLeadsToTheWholeFileWhereItNowLives)
{
    for (const int connections : {0, 4}) {
        SCOPED_TRACE(std::to_string(connections) + " connections");
        testsupport::TempDir tmp("harvel_resume_redirect");
        const fs::path out = tmp.path() / "out";
        const std::string file = testsupport::pseudo_random_bytes(kFileSize, 2654435761u);
        testsupport::RangeSite site;
        ASSERT_TRUE(site.ok());
        site.put("/files/big.bin", file);
        site.redirect("/get/big", "/files/big.bin");
        const fs::path site_dir = out / "HTTP" / ("127.0.0.1_" + std::to_string(site.port()));
        // Kept when the server still served the file at that address, of the
        // version the server has (RangeSite::last_modified(1)), which the
        // continuation names in its If-Range.
        const fs::path earlier = site_dir / "get" / "big";
        ASSERT_TRUE(testsupport::RangeSite::write_copy_of(earlier, file.substr(0, 700000), 1));

        const fs::path conf = tmp.path() / "harvel.conf";
        testsupport::write_file(conf, "FileRoot " + out.string() +
                                          "/\nNumberOfThreads 1\nThreadOnlineChanges off\nAutoSave 0\n"
                                          "ConnectionTimeout 30\nMaxDocSize 100000000\nFileResume on\n"
                                          "OneFileDownloadThreads " + std::to_string(connections) +
                                          "\nOneFileMinSize 100000\nOneFilePieceMinSize 100000\n"
                                          "GetFile " + site.origin() + "/get/big\n");
        const harvel_test::Ended e =
            harvel_test::run(kProgram, {"-f", conf.string()}, tmp.path().string(), 60000);
        ASSERT_FALSE(e.timed_out) << e.output;
        EXPECT_EQ(e.exit_code, 0) << e.output;
        EXPECT_TRUE(testsupport::read_file(site_dir / "files" / "big.bin") == file) << e.output;
        EXPECT_EQ(e.output.find("Chyba pri"), std::string::npos) << e.output;
        EXPECT_EQ(e.output.find("nebylo ulozeno"), std::string::npos) << e.output;
        // The earlier copy of the redirecting address gives way to its
        // redirect page; the file is saved once, where it lives.
        EXPECT_EQ(harvel_test::files_saved(e.output), 2) << e.output;
        EXPECT_TRUE(is_redirect_page(earlier));
    }
}

}  // namespace
