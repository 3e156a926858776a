// The program end to end: configurations that copy trees of file:// files,
// with one worker and with several, the statistics report, Ctrl+C and
// SIGTERM during a run, and the example configuration of the README.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/run_harvel.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kProgram = HARVEL_BINARY;
const char kSavedComment[] = "<!--Ulozeno pomoci software Harvel v0.11 Brenvik. Ulozeno z adresy: ";
const char kInterrupt[] = "Bylo stisteno CTRL+C, program bude ukoncen";

using testsupport::read_file;
using testsupport::write_file;

class MirrorRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = tmp.path();
        out = dir / "out";
        fs::create_directories(out);
    }

    // A configuration with the common settings and `lines`.
    fs::path config(const std::string& lines, int threads)
    {
        const fs::path conf = dir / "harvel.conf";
        // The state files of a Ctrl+C (and of "--load") stay in the test's
        // directory, not next to the program that every test shares.
        write_file(conf, "FileRoot " + out.string() + "/\nNumberOfThreads " + std::to_string(threads) +
                             "\nThreadOnlineChanges off\nAutoSave 0\nForSaveUrlFileRun " + (dir / "state.url").string() +
                             "\nSavedUrlFileRun " + (dir / "state.crc").string() + "\n" + lines);
        return conf;
    }

    // Where the copy of a local file lands: FILE, the (empty) host, its path.
    fs::path copy_of(const fs::path& original) const { return out / "FILE" / original.relative_path(); }

    testsupport::TempDir tmp{"harvel_run"};
    fs::path dir;
    fs::path out;
};

const std::string kBinary("\x89PNG\0\0\x01\x02 binary \0 end", 21);

void make_tree(const fs::path& site)
{
    write_file(site / "index.html",
               "<html><head><link rel=\"stylesheet\" href=\"style.css\"></head><body>\n"
               "<a href=\"a.html\">a</a> <a href=\"sub/b.html\">b</a> <img src=\"img.bin\">\n"
               "</body></html>\n");
    write_file(site / "a.html", "<html><body><a href=\"index.html\">home</a></body></html>\n");
    write_file(site / "sub" / "b.html", "<html><body><a href=\"../a.html\">a</a></body></html>\n");
    write_file(site / "style.css", "body { background: url(img2.bin); }\n");
    write_file(site / "img.bin", kBinary);
    write_file(site / "img2.bin", kBinary + "2");
}

class MirrorTree : public MirrorRun, public ::testing::WithParamInterface<int> {};

TEST_P(MirrorTree, CopiesEveryLinkedFileAndReportsIt)
{
    const fs::path site = dir / "site";
    make_tree(site);
    const fs::path conf = config("GetWeb file://" + (site / "index.html").string() + "\n", GetParam());
    harvel_test::Ended e = harvel_test::run(kProgram, {"-f", conf.string()});
    ASSERT_FALSE(e.timed_out);
    EXPECT_EQ(e.exit_code, 0) << e.output;

    const std::string index = read_file(copy_of(site / "index.html"));
    EXPECT_NE(index.find("<a href=\"sub/b.html\">"), std::string::npos) << index;
    EXPECT_NE(index.find(kSavedComment + std::string("file://") + (site / "index.html").string() + "-->"),
              std::string::npos);
    for (const char* page : {"a.html", "sub/b.html", "style.css"})
        EXPECT_TRUE(fs::exists(copy_of(site / page))) << page;
    EXPECT_EQ(read_file(copy_of(site / "img.bin")), kBinary);
    EXPECT_EQ(read_file(copy_of(site / "img2.bin")), kBinary + "2");

    for (const char* page : {"index.html", "a.html", "sub/b.html", "style.css", "img.bin", "img2.bin"})
        EXPECT_NE(e.output.find("file://" + (site / page).string() + " 200"), std::string::npos) << page;
    EXPECT_NE(e.output.find("Celkem ulozenych souboru:                6"), std::string::npos) << e.output;
}

INSTANTIATE_TEST_SUITE_P(Workers, MirrorTree, ::testing::Values(1, 4));

TEST_F(MirrorRun, AFileRunStoresPagesAsFetched)
{
    const fs::path site = dir / "site";
    make_tree(site);
    const fs::path conf = config("GetFile file://" + (site / "index.html").string() + "\n", 2);
    harvel_test::Ended e = harvel_test::run(kProgram, {"-f", conf.string()});
    EXPECT_EQ(e.exit_code, 0) << e.output;
    EXPECT_EQ(read_file(copy_of(site / "index.html")), read_file(site / "index.html"));
    EXPECT_FALSE(fs::exists(copy_of(site / "a.html")));
}

// An empty local file is copied as an empty file (as over FTP; over HTTP
// an empty answer that is not a page is not kept).
TEST_F(MirrorRun, AnEmptyLocalFileIsKeptEmpty)
{
    const fs::path site = dir / "site";
    write_file(site / "empty.bin", "");
    const fs::path conf = config("GetFile file://" + (site / "empty.bin").string() + "\n", 1);
    harvel_test::Ended e = harvel_test::run(kProgram, {"-f", conf.string()});
    EXPECT_EQ(e.exit_code, 0) << e.output;
    ASSERT_TRUE(fs::is_regular_file(copy_of(site / "empty.bin"))) << e.output;
    EXPECT_EQ(fs::file_size(copy_of(site / "empty.bin")), 0u);
}

TEST_F(MirrorRun, StartEntriesRunInTheirListOrderAndMissingFilesAreReported)
{
    const fs::path site = dir / "site";
    make_tree(site);
    const fs::path conf = config("GetFile file://" + (site / "img.bin").string() + "\nGetPage file://" +
                                     (site / "a.html").string() + "\nGetPage file://" +
                                     (site / "missing.html").string() + "\n",
                                 1);
    harvel_test::Ended e = harvel_test::run(kProgram, {"-f", conf.string()});
    EXPECT_EQ(e.exit_code, 0) << e.output;
    const size_t page = e.output.find("file://" + (site / "a.html").string() + "\r\n");
    const size_t file = e.output.find("file://" + (site / "img.bin").string() + "\r\n");
    ASSERT_NE(page, std::string::npos) << e.output;
    ASSERT_NE(file, std::string::npos) << e.output;
    EXPECT_LT(page, file);
    EXPECT_NE(e.output.find("file://" + (site / "missing.html").string() + " 404"), std::string::npos) << e.output;
    EXPECT_FALSE(fs::exists(copy_of(site / "missing.html")));
}

TEST_F(MirrorRun, TheStatisticsKeySelectsWhatTheReportLists)
{
    const fs::path site = dir / "site";
    make_tree(site);
    const std::string found = "file://" + (site / "a.html").string() + " 200";
    const std::string missing = "file://" + (site / "missing.html").string() + " 404";
    const struct {
        const char* line;
        bool lists_found;
        bool lists_missing;
    } cases[] = {
        {"", true, true},
        {"Statistics middle\n", true, false},
        {"Statistics low\n", false, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.line);
        const fs::path conf = config(std::string(k.line) + "GetPage file://" + (site / "a.html").string() +
                                         "\nGetPage file://" + (site / "missing.html").string() + "\n",
                                     1);
        harvel_test::Ended e = harvel_test::run(kProgram, {"-f", conf.string()});
        EXPECT_EQ(e.exit_code, 0) << e.output;
        EXPECT_EQ(e.output.find(found) != std::string::npos, k.lists_found) << e.output;
        EXPECT_EQ(e.output.find(missing) != std::string::npos, k.lists_missing) << e.output;
    }
}

TEST_F(MirrorRun, EveryAddressOfAUrlTemplateIsFetched)
{
    const fs::path site = dir / "site";
    for (const char* name : {"p1.bin", "p2.bin", "p3.bin"}) write_file(site / name, name);
    const fs::path conf = config("RegExp on\nGetPage file://" + (site / "p[1-3].bin").string() + "\n", 1);
    harvel_test::Ended e = harvel_test::run(kProgram, {"-f", conf.string()});
    EXPECT_EQ(e.exit_code, 0) << e.output;
    for (const char* name : {"p1.bin", "p2.bin", "p3.bin"})
        EXPECT_EQ(read_file(copy_of(site / name)), name) << e.output;
}

TEST_F(MirrorRun, LoadWithoutStateFilesRunsTheStartLists)
{
    const fs::path site = dir / "site";
    make_tree(site);
    const fs::path conf = config("GetPage file://" + (site / "a.html").string() + "\n", 1);
    harvel_test::Ended e = harvel_test::run(kProgram, {"-f", conf.string(), "--load"});
    ASSERT_FALSE(e.timed_out);
    EXPECT_EQ(e.exit_code, 0) << e.output;
    EXPECT_TRUE(fs::exists(copy_of(site / "a.html"))) << e.output;
}

// ---------------------------------------------------------------------------
// Ctrl+C and SIGTERM. The first start address is served by a peer on
// 127.0.0.1 that sends the start of the body and then holds the rest until
// the test releases it, so the run is held inside its fetch.

class HeldPeer {
public:
    HeldPeer()
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t len = sizeof a;
        if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listen_fd_, 4) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~HeldPeer()
    {
        release();
        done_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listen_fd_ >= 0)
            close(listen_fd_);
    }
    int port() const { return port_; }
    bool wait_for_request(int ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!requested_ && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return requested_;
    }
    void release() { released_ = true; }

private:
    void serve()
    {
        // Only the first connection is answered; it is held until released.
        while (!done_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0)
                continue;
            if (requested_) {
                close(fd);
                continue;
            }
            std::string request;
            char buffer[2048];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(n));
            }
            const std::string head =
                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 8\r\n"
                "Connection: close\r\n\r\nDATA";
            send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            requested_ = true;
            while (!released_ && !done_)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            send(fd, "MORE", 4, MSG_NOSIGNAL);
            close(fd);
        }
    }

    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> requested_{false};
    std::atomic<bool> released_{false};
    std::atomic<bool> done_{false};
};

struct StopCase {
    const char* name;
    int threads;
    int signal;
};

class MirrorStop : public MirrorRun, public ::testing::WithParamInterface<StopCase> {};

TEST_P(MirrorStop, StopsTheRunAndTakesNoFurtherStartAddress)
{
    const StopCase& c = GetParam();
    const fs::path site = dir / "site";
    make_tree(site);
    HeldPeer peer;
    ASSERT_NE(peer.port(), 0);
    const std::string slow = "http://127.0.0.1:" + std::to_string(peer.port()) + "/slow.bin";
    const fs::path conf = config("ConnectionTimeout 30\nGetPage " + slow + "\nGetPage file://" +
                                     (site / "a.html").string() + "\n",
                                 c.threads);

    harvel_test::Child child = harvel_test::start(kProgram, {"-f", conf.string()});
    ASSERT_TRUE(peer.wait_for_request(30000));
    kill(child.pid, c.signal);
    EXPECT_TRUE(harvel_test::wait_for_output(child, kInterrupt, 30000)) << child.output;

    // The peer holds its answer for good: the stop alone ends the run (the
    // one worker on the main thread too), long before ConnectionTimeout.
    harvel_test::Ended e = harvel_test::finish(child, 10000);
    peer.release();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;
    EXPECT_NE(e.output.find("Celkem ulozenych souboru:"), std::string::npos) << e.output;
    EXPECT_FALSE(fs::exists(copy_of(site / "a.html"))) << "no start address is taken after the stop";
    const fs::path slow_copy = out / "HTTP" / ("127.0.0.1_" + std::to_string(peer.port())) / "slow.bin";
    // The stopped download keeps at most the true prefix that came.
    if (fs::exists(slow_copy)) {
        const std::string kept = read_file(slow_copy);
        EXPECT_TRUE(!kept.empty() && std::string("DATAMORE").starts_with(kept) && kept.size() < 8) << kept;
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, MirrorStop,
                         ::testing::Values(StopCase{"InterruptWithSeveralWorkers", 3, SIGINT},
                                           StopCase{"TerminateWithSeveralWorkers", 2, SIGTERM},
                                           StopCase{"InterruptWithOneWorker", 1, SIGINT},
                                           StopCase{"TerminateWithOneWorker", 1, SIGTERM}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The README's first command, in a copy of the repository's layout.

TEST_F(MirrorRun, TheExampleConfigurationCopiesTheExampleSite)
{
    const fs::path repo = dir / "repo";
    fs::create_directories(repo / "build");
    fs::create_directories(repo / "out");
    fs::copy(fs::path(HARVEL_SOURCE_DIR) / "examples", repo / "examples", fs::copy_options::recursive);
    fs::copy_file(kProgram, repo / "build" / "harvel");

    harvel_test::Ended e = harvel_test::run((repo / "build" / "harvel").string(), {"-f", "../examples/harvel.conf"},
                                            repo.string());
    ASSERT_FALSE(e.timed_out);
    EXPECT_EQ(e.exit_code, 0) << e.output;
    const fs::path copy = repo / "out" / "mirror" / "FILE" / "__" / "examples" / "site";
    for (const char* page : {"index.html", "about.html", "docs/guide.html", "style.css"})
        EXPECT_TRUE(fs::exists(copy / page)) << page << "\n" << e.output;
    EXPECT_EQ(read_file(copy / "img" / "logo.png"), read_file(repo / "examples" / "site" / "img" / "logo.png"));
    EXPECT_NE(read_file(copy / "index.html").find("href=\"docs/guide.html\""), std::string::npos);
}

}  // namespace
