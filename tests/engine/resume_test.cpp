// Resuming a crawl: a copy of a site that nginx serves slowly is stopped
// with SIGINT in its middle, "--load" finishes it, and the mirror equals one
// made without a stop.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/run_harvel.h"
#include "tests/support/files.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kProgram = HARVEL_BINARY;
constexpr int kPages = 40;

// Each page links to the next three, the start page and one image of its
// own; the padding makes each answer take a while under the rate limit.
std::string page_of(int i)
{
    std::string page = "<html><head><title>p" + std::to_string(i) + "</title></head><body>\n";
    for (int next = i + 1; next <= i + 3 && next < kPages; ++next)
        page += "<a href=\"p" + std::to_string(next) + ".html\">next " + std::to_string(next) + "</a>\n";
    page += "<a href=\"/index.html\">start</a>\n<img src=\"img/i" + std::to_string(i) + ".gif\">\n";
    page += "<!-- " + std::string(100000, 'x') + " -->\n</body></html>\n";
    return page;
}

// Every file below `root` with its content, by relative path.
std::map<std::string, std::string> tree_of(const fs::path& root)
{
    std::map<std::string, std::string> files;
    if (!fs::exists(root))
        return files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file())
            continue;
        std::ifstream in(e.path(), std::ios::binary);
        files[fs::relative(e.path(), root).string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
}

size_t lines_in(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

size_t files_below(const fs::path& root)
{
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        n += it->is_regular_file() ? 1 : 0;
    return n;
}

TEST(Resume, AnInterruptedCrawlFinishedWithLoadEqualsAnUninterruptedCopy)
{
    if (!testsupport::NginxServer::available())
        GTEST_SKIP() << "nginx is not installed";
    testsupport::NginxServer server("    limit_rate 500k;\n");
    ASSERT_TRUE(server.start()) << server.error();
    ASSERT_TRUE(server.write_file("index.html", page_of(0)));
    for (int i = 0; i < kPages; ++i) {
        ASSERT_TRUE(server.write_file("p" + std::to_string(i) + ".html", page_of(i)));
        ASSERT_TRUE(server.write_file("img/i" + std::to_string(i) + ".gif", "GIF89a" + std::string(3000, char(i))));
    }
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

    const testsupport::TempDir tmp("harvel_resume");
    auto config = [&](const std::string& name) {
        const fs::path conf = tmp.path() / (name + ".conf");
        testsupport::write_file(conf, "FileRoot " + (tmp.path() / name).string() +
                                          "/\nNumberOfThreads 3\nThreadOnlineChanges off\nAutoSave 0\n"
                                          "ConnectionTimeout 10\nAdjustHTML on\nSaveLinksRelative on\n"
                                          "ForSaveUrlFileRun " + (tmp.path() / (name + ".url")).string() +
                                          "\nSavedUrlFileRun " + (tmp.path() / (name + ".crc")).string() +
                                          "\nGetWeb " + origin + "/index.html\n");
        return conf.string();
    };
    const std::string resumed_conf = config("resumed");
    const std::string whole_conf = config("whole");
    const fs::path resumed_root = tmp.path() / "resumed";

    harvel_test::Child first = harvel_test::start(kProgram, {"-f", resumed_conf}, tmp.path().string());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (files_below(resumed_root) < 12 && std::chrono::steady_clock::now() < deadline)
        harvel_test::pump(first, 20);
    kill(first.pid, SIGINT);
    const harvel_test::Ended stopped = harvel_test::finish(first);
    EXPECT_EQ(stopped.exit_code, 0) << stopped.output;
    EXPECT_NE(stopped.output.find("CTRL+C"), std::string::npos) << stopped.output;
    ASSERT_TRUE(fs::exists(tmp.path() / "resumed.url"));
    ASSERT_TRUE(fs::exists(tmp.path() / "resumed.crc"));
    // Stopped in the middle, not at the end.
    const size_t stored_before = tree_of(resumed_root).size();
    ASSERT_LT(stored_before, size_t{2 * kPages});

    const size_t requests_before = lines_in(server.access_log());
    const harvel_test::Ended resumed = harvel_test::run(kProgram, {"-f", resumed_conf, "--load"}, tmp.path().string());
    EXPECT_EQ(resumed.exit_code, 0) << resumed.output;
    // The resumed run fetched what was left, not the whole site again: the
    // files not stored yet, the start page, and at most the three jobs that
    // were in flight at the stop once more.
    EXPECT_LE(lines_in(server.access_log()) - requests_before, size_t{2 * kPages} + 1 - stored_before + 3);
    const harvel_test::Ended whole = harvel_test::run(kProgram, {"-f", whole_conf}, tmp.path().string());
    EXPECT_EQ(whole.exit_code, 0) << whole.output;

    const std::map<std::string, std::string> want = tree_of(tmp.path() / "whole");
    EXPECT_EQ(want.size(), size_t{2 * kPages});  // p0.html is the start page's twin, linked from nowhere
    const std::map<std::string, std::string> got = tree_of(resumed_root);
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [path, content] : want) {
        const auto it = got.find(path);
        if (it == got.end()) {
            ADD_FAILURE() << "missing after the resume: " << path;
            continue;
        }
        EXPECT_TRUE(it->second == content) << "differs: " << path;
    }
}

}  // namespace

namespace {

// With one worker the crawl runs on the main thread, which Ctrl+C does not
// stop: the state saved then must hold the job in progress too, or a run
// killed afterwards and resumed never fetches it.
TEST(Resume, TheJobInProgressOfASingleWorkerIsSavedAtCtrlC)
{
    if (!testsupport::NginxServer::available())
        GTEST_SKIP() << "nginx is not installed";
    testsupport::NginxServer server("    limit_rate 100k;\n");
    ASSERT_TRUE(server.start()) << server.error();
    const std::vector<std::string> files = {"a.bin", "b.bin", "c.bin"};
    std::string index = "<html><body>\n";
    for (const std::string& f : files) {
        index += "<a href=\"" + f + "\">" + f + "</a>\n";
        ASSERT_TRUE(server.write_file(f, std::string(200000, f[0])));
    }
    ASSERT_TRUE(server.write_file("index.html", index + "</body></html>\n"));

    const testsupport::TempDir tmp("harvel_resume_one");
    const fs::path conf = tmp.path() / "one.conf";
    const fs::path crc = tmp.path() / "one.crc";
    testsupport::write_file(conf, "FileRoot " + (tmp.path() / "out").string() +
                                      "/\nNumberOfThreads 1\nThreadOnlineChanges off\nAutoSave 0\n"
                                      "ConnectionTimeout 10\nForSaveUrlFileRun " + (tmp.path() / "one.url").string() +
                                      "\nSavedUrlFileRun " + crc.string() + "\nGetWeb http://127.0.0.1:" +
                                      std::to_string(server.port()) + "/index.html\n");
    const fs::path site = tmp.path() / "out" / "HTTP" / ("127.0.0.1_" + std::to_string(server.port()));

    harvel_test::Child first = harvel_test::start(kProgram, {"-f", conf.string()}, tmp.path().string());
    auto wait_for = [&](const fs::path& p) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(p) && std::chrono::steady_clock::now() < deadline)
            harvel_test::pump(first, 20);
        return fs::exists(p);
    };
    // The start page is stored: the worker is on to a.bin, which takes
    // seconds under the rate limit.
    ASSERT_TRUE(wait_for(site / "index.html"));
    harvel_test::pump(first, 300);
    kill(first.pid, SIGINT);
    ASSERT_TRUE(wait_for(crc));
    harvel_test::pump(first, 300);
    // Killed before the worker ends the job it went on with.
    kill(first.pid, SIGKILL);
    harvel_test::finish(first);
    // The stop kept at most a true prefix of the file it was on.
    if (fs::exists(site / "a.bin")) {
        const std::string kept = testsupport::read_file(site / "a.bin");
        ASSERT_LT(kept.size(), 200000u);
        ASSERT_EQ(kept, std::string(kept.size(), 'a'));
    }

    const harvel_test::Ended resumed = harvel_test::run(kProgram, {"-f", conf.string(), "--load"}, tmp.path().string());
    EXPECT_EQ(resumed.exit_code, 0) << resumed.output;
    for (const std::string& f : files)
        EXPECT_TRUE(testsupport::read_file(site / f) == std::string(200000, f[0])) << f << resumed.output;
}

}  // namespace
