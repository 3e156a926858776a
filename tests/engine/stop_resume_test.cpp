// Stopping a crawl and resuming it: one worker ends at the first signal,
// signals close together lose nothing, a resumed run keeps the limits of the
// run it continues (each start entry its own depth) and starts the entries
// not yet handled, damaged or foreign state files and files that are not the
// two of one save are named and refused, and a kill during a save leaves a
// sound pair of files. The sites are scripted, small and slowed only where
// a stop must land in the middle of a run.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/lzw.h"
#include "tests/engine/run_harvel.h"
#include "tests/support/files.h"
#include "tests/support/ftp_server.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::ScriptedReply;
using testsupport::ScriptedServer;
using testsupport::write_file;

namespace {

const std::string kProgram = HARVEL_BINARY;
const int kRunLimitMs = 60000;
const std::string kInterrupt = "Bylo stisteno CTRL+C";

std::string asked_path(const std::string& request)
{
    const std::string line = request.substr(0, request.find("\r\n"));
    const size_t from = line.find(' ') + 1;
    return line.substr(from, line.find(' ', from) - from);
}

std::string html(const std::vector<std::string>& links)
{
    std::string body = "<html><body>\n";
    for (const std::string& l : links)
        body += "<a href=\"" + l + "\">" + l + "</a>\n";
    return body + "</body></html>\n";
}

// Every regular file below `root` with its content, by relative path.
std::map<std::string, std::string> tree_of(const fs::path& root)
{
    std::map<std::string, std::string> files;
    if (!fs::is_directory(root))
        return files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            files[fs::relative(e.path(), root).string()] = read_file(e.path());
    return files;
}

std::string names_of(const std::map<std::string, std::string>& tree)
{
    std::string s;
    for (const auto& [name, content] : tree)
        s += "  " + name + "\n";
    return s;
}

// A site served from a table of pages: each answer after `delay_ms`; a
// path whose `slow` entry is set is answered only after that many ms the
// first time it is asked (later asks are answered at once).
struct Site {
    std::map<std::string, std::string> pages;
    int delay_ms = 0;
    std::map<std::string, int> slow_first;

    void serve(ScriptedServer& server)
    {
        server.set_handler([this](const std::string& request, int) {
            const std::string path = asked_path(request);
            std::lock_guard<std::mutex> hold(mutex_);
            const auto it = pages.find(path);
            if (it == pages.end())
                return ScriptedReply(testsupport::http_response(404, "Not Found", {}, ""));
            const bool is_html = path.ends_with(".html") || path.ends_with("/");
            ScriptedReply r(testsupport::http_response(
                200, "OK", {is_html ? "Content-Type: text/html" : "Content-Type: application/octet-stream"},
                it->second));
            r.delay_before_ms = delay_ms;
            if (auto slow = slow_first.find(path); slow != slow_first.end()) {
                r.delay_before_ms = slow->second;
                slow_first.erase(slow);
            }
            return r;
        });
    }

private:
    std::mutex mutex_;
};

// Pages s0.html .. s{n-1}.html, each linking the next, served slowly enough
// that a stop lands between them.
void make_chain(Site& site, int n)
{
    site.delay_ms = 30;
    for (int i = 0; i < n; ++i)
        site.pages["/s" + std::to_string(i) + ".html"] = html({"s" + std::to_string(i + 1) + ".html"});
}

class StopResume : public ::testing::Test {
protected:
    // The configuration `name` with its own FileRoot and state files.
    fs::path config(const std::string& name, const std::string& lines, int threads = 1)
    {
        const fs::path conf = tmp.path() / (name + ".conf");
        write_file(conf, "FileRoot " + (tmp.path() / name).string() + "/\nNumberOfThreads " +
                             std::to_string(threads) +
                             "\nThreadOnlineChanges off\nAutoSave 0\nConnectionTimeout 30\n"
                             "ForSaveUrlFileRun " + items(name).string() + "\nSavedUrlFileRun " +
                             visited(name).string() + "\n" + lines);
        return conf;
    }
    fs::path items(const std::string& name) const { return tmp.path() / (name + ".url"); }
    fs::path visited(const std::string& name) const { return tmp.path() / (name + ".crc"); }
    fs::path site_root(const std::string& name, const ScriptedServer& server) const
    {
        return tmp.path() / name / "HTTP" / ("127.0.0.1_" + std::to_string(server.port()));
    }

    harvel_test::Ended run(const fs::path& conf, bool load = false)
    {
        std::vector<std::string> args = {"-f", conf.string()};
        if (load)
            args.push_back("--load");
        return harvel_test::run(kProgram, args, tmp.path().string(), kRunLimitMs);
    }

    // Starts the run, sends `signals` once the server has seen `requests`
    // requests (each signal `gap` after the one before) and waits for its
    // end. The time from the first signal to the end goes to `took`.
    harvel_test::Ended interrupt(const fs::path& conf, ScriptedServer& server, size_t requests,
                                 std::vector<int> signals = {SIGINT},
                                 std::chrono::microseconds gap = std::chrono::microseconds(0),
                                 std::chrono::milliseconds* took = nullptr, bool load = false)
    {
        std::vector<std::string> args = {"-f", conf.string()};
        if (load)
            args.push_back("--load");
        harvel_test::Child child = harvel_test::start(kProgram, args, tmp.path().string());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (server.requests().size() < requests && std::chrono::steady_clock::now() < deadline)
            harvel_test::pump(child, 2);
        const auto sent = std::chrono::steady_clock::now();
        for (size_t i = 0; i < signals.size(); ++i) {
            if (i > 0)
                std::this_thread::sleep_for(gap);
            kill(child.pid, signals[i]);
        }
        harvel_test::Ended e = harvel_test::finish(child, kRunLimitMs);
        if (took)
            *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        return e;
    }

    testsupport::TempDir tmp{"harvel_stop_resume"};
};

// The lines of a state file, and whether it was read to its end code.
struct StateText {
    std::vector<std::string> lines;
    bool complete = false;
};

StateText state_text(const fs::path& p)
{
    StateText t;
    LzwDecoder decoder(read_file(p));
    std::string line;
    while (decoder.read_line(line, 1 << 20))
        t.lines.push_back(line);
    t.complete = decoder.complete();
    return t;
}

bool holds_line(const StateText& t, const std::string& line)
{
    return std::find(t.lines.begin(), t.lines.end(), line) != t.lines.end();
}

// ---------------------------------------------------------------------------
// One worker (on the main thread) ends within about a second of the first
// SIGINT or SIGTERM, though the server sends a byte a second, and saves the
// job it was on.

class StopOneWorker : public StopResume, public ::testing::WithParamInterface<int> {};

TEST_P(StopOneWorker, EndsSoonAfterTheFirstSignalAndSavesTheJobInProgress)
{
    // Outlives the server, whose thread may still be building an answer from it.
    const std::string slow_body = std::string(60, 'x');
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    server.set_handler([&](const std::string& request, int) {
        const std::string path = asked_path(request);
        if (path == "/index.html")
            return ScriptedReply(testsupport::http_response(200, "OK", {"Content-Type: text/html"},
                                                            html({"slow.html", "other.html"})));
        // One byte a second.
        ScriptedReply r(testsupport::http_response(200, "OK", {"Content-Type: text/html"}, slow_body));
        for (size_t i = 1; i < r.bytes.size(); ++i)
            r.splits.push_back(i);
        r.delay_between_ms = 1000;
        return r;
    });
    const fs::path conf =
        config("one", "GetWeb http://127.0.0.1:" + std::to_string(server.port()) + "/index.html\n");

    std::chrono::milliseconds took{0};
    const harvel_test::Ended e = interrupt(conf, server, 2, {GetParam()}, {}, &took);
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;
    EXPECT_NE(e.output.find(kInterrupt), std::string::npos) << e.output;
    // A generous bound: the answer would take a minute.
    EXPECT_LT(took.count(), 5000) << e.output;
    const StateText saved = state_text(items("one"));
    EXPECT_TRUE(saved.complete);
    EXPECT_TRUE(holds_line(saved, "/slow.html")) << "the job in progress is saved";
    EXPECT_TRUE(holds_line(saved, "/other.html")) << "the queue is saved";
}

INSTANTIATE_TEST_SUITE_P(Signals, StopOneWorker, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGINT ? "Interrupt" : "Terminate");
                         });

// A stalled FTP data connection (the server announces the file and sends
// nothing) ends at the stop as well.
TEST_F(StopResume, OneWorkerOnAStalledFtpDataConnectionEndsAtTheStop)
{
    testsupport::ScriptedFtpServer server;
    ASSERT_TRUE(server.ok());
    const testsupport::ScriptedFtpServer::Handler plain =
        testsupport::ScriptedFtpServer::simple({{"/big.bin", std::string(100000, 'b')}});
    std::atomic<bool> retr{false};
    server.set_handler([&](const std::string& command) {
        if (command.rfind("RETR", 0) == 0) {
            retr = true;
            return testsupport::FtpStep("150 Opening data connection\r\n");
        }
        return plain(command);
    });
    const fs::path conf = config("ftp", "GetFile ftp://127.0.0.1:" + std::to_string(server.port()) + "/big.bin\n");

    harvel_test::Child child = harvel_test::start(kProgram, {"-f", conf.string()}, tmp.path().string());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!retr.load() && std::chrono::steady_clock::now() < deadline)
        harvel_test::pump(child, 5);
    ASSERT_TRUE(retr.load()) << child.output;
    harvel_test::pump(child, 200);
    const auto sent = std::chrono::steady_clock::now();
    kill(child.pid, SIGINT);
    const harvel_test::Ended e = harvel_test::finish(child, kRunLimitMs);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;
    EXPECT_LT(took, 5000) << e.output;
    EXPECT_TRUE(holds_line(state_text(items("ftp")), "/big.bin")) << "the stopped job is saved";
}

// ---------------------------------------------------------------------------
// Two SIGINTs 2 ms apart: the run saves once, and the resumed run copies
// every page.

TEST_F(StopResume, TwoInterruptsCloseTogetherLoseNoPage)
{
    constexpr int kPages = 10;
    Site site;
    site.delay_ms = 15;
    for (int i = 0; i < kPages; ++i)
        site.pages["/p" + std::to_string(i) + ".html"] =
            html({"p" + std::to_string(i + 1) + ".html", "p" + std::to_string(i + 2) + ".html"});
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    site.serve(server);
    const std::string start = "GetWeb http://127.0.0.1:" + std::to_string(server.port()) + "/p0.html\n";

    for (int trial = 0; trial < 20; ++trial) {
        const std::string name = "t" + std::to_string(trial);
        const fs::path conf = config(name, start, 1 + trial % 3);
        const size_t before = server.requests().size();
        const harvel_test::Ended first =
            interrupt(conf, server, before + 2 + trial % 4, {SIGINT, SIGINT}, std::chrono::microseconds(trial % 2 ? 2000 : 300));
        ASSERT_FALSE(first.timed_out) << first.output;
        const harvel_test::Ended resumed = run(conf, true);
        ASSERT_EQ(resumed.exit_code, 0) << resumed.output;
        const std::map<std::string, std::string> got = tree_of(site_root(name, server));
        for (int i = 0; i < kPages; ++i)
            EXPECT_TRUE(got.count("p" + std::to_string(i) + ".html"))
                << "trial " << trial << " lost p" << i << "\n" << names_of(got) << first.output << resumed.output;
    }
}

// ---------------------------------------------------------------------------
// A resumed run applies the limits of the run it continues.

struct LimitCase {
    const char* name;
    const char* setting;
    const char* start;
    std::map<std::string, std::string> pages;
};

LimitCase directories_case()
{
    // Directories above and below the start: NbofDirs counts from the start
    // page's own depth.
    LimitCase c{"NbofDirs", "NbofDirs 1\n", "/a/b/index.html", {}};
    const std::vector<std::string> dirs = {"/", "/a/", "/a/b/", "/a/b/c/", "/a/b/c/d/", "/a/b/c/d/e/", "/a/b/c/d/e/f/"};
    for (size_t i = 0; i < dirs.size(); ++i) {
        std::vector<std::string> links = {"x.html"};
        if (i > 0)
            links.push_back(dirs[i - 1] + "index.html");
        if (i + 1 < dirs.size())
            links.push_back(dirs[i + 1] + "index.html");
        c.pages[dirs[i] + "index.html"] = html(links);
        c.pages[dirs[i] + "x.html"] = html({"index.html"});
    }
    return c;
}

LimitCase hops_case()
{
    // A chain: MaxHops counts the links from the start page.
    LimitCase c{"MaxHops", "MaxHops 3\n", "/h0.html", {}};
    for (int i = 0; i < 12; ++i)
        c.pages["/h" + std::to_string(i) + ".html"] =
            html({"h" + std::to_string(i + 1) + ".html", "side" + std::to_string(i) + ".html"});
    for (int i = 0; i < 12; ++i)
        c.pages["/side" + std::to_string(i) + ".html"] = html({});
    return c;
}

class ResumeLimits : public StopResume, public ::testing::WithParamInterface<LimitCase (*)()> {};

TEST_P(ResumeLimits, AnInterruptedCopyResumedEqualsTheUninterruptedOne)
{
    const LimitCase c = GetParam()();
    Site site;
    site.pages = c.pages;
    site.delay_ms = 40;
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    site.serve(server);
    const std::string lines =
        std::string(c.setting) + "GetWeb http://127.0.0.1:" + std::to_string(server.port()) + c.start + "\n";

    const harvel_test::Ended whole = run(config("whole", lines));
    ASSERT_EQ(whole.exit_code, 0) << whole.output;
    const std::map<std::string, std::string> want = tree_of(site_root("whole", server));
    ASSERT_GT(want.size(), 2u);
    ASSERT_LT(want.size(), c.pages.size()) << "the limit holds back part of the site";

    const fs::path conf = config("resumed", lines);
    const harvel_test::Ended first = interrupt(conf, server, server.requests().size() + 2);
    ASSERT_EQ(first.exit_code, 0) << first.output;
    ASSERT_LT(tree_of(site_root("resumed", server)).size(), want.size()) << "stopped in the middle";
    const harvel_test::Ended resumed = run(conf, true);
    ASSERT_EQ(resumed.exit_code, 0) << resumed.output;
    const std::map<std::string, std::string> got = tree_of(site_root("resumed", server));
    EXPECT_EQ(names_of(got), names_of(want)) << resumed.output;
    EXPECT_TRUE(got == want);
}

INSTANTIATE_TEST_SUITE_P(Limits, ResumeLimits, ::testing::Values(&directories_case, &hops_case),
                         [](const ::testing::TestParamInfo<LimitCase (*)()>& info) {
                             return std::string(info.param().name);
                         });

// ---------------------------------------------------------------------------
// Two GetWeb entries at different directory depths, NbofDirs counting from
// each entry's own depth and MaxHops limiting the chains: a run stopped
// during either entry and resumed copies what an uninterrupted run copies.

std::map<std::string, std::string> two_depth_pages()
{
    std::map<std::string, std::string> pages;
    // The first entry, three levels deep: one level below it is followed,
    // two are not.
    pages["/d3/d10/d31/index.html"] = html({"a0.html", "sub/a1.html", "sub/deeper/a2.html", "../up.html"});
    pages["/d3/d10/d31/a0.html"] = html({"index.html"});
    pages["/d3/d10/d31/sub/a1.html"] = html({"../a0.html"});
    pages["/d3/d10/d31/sub/deeper/a2.html"] = html({});
    pages["/d3/d10/up.html"] = html({});
    // The second entry, one level deep: a chain that MaxHops cuts, each
    // page linking one level down (followed) and two down (not followed
    // from this entry's depth, though it would be from the first's).
    pages["/d2/index.html"] = html({"b0.html"});
    for (int i = 0; i < 6; ++i) {
        const std::string n = std::to_string(i);
        pages["/d2/b" + n + ".html"] =
            html({"b" + std::to_string(i + 1) + ".html", "d9/p" + n + ".html", "d9/d28/q" + n + ".html"});
        pages["/d2/d9/p" + n + ".html"] = html({"../b0.html"});
        pages["/d2/d9/d28/q" + n + ".html"] = html({});
    }
    return pages;
}

class TwoEntries : public StopResume, public ::testing::WithParamInterface<int> {};

TEST_P(TwoEntries, AStopDuringEitherEntryResumedEqualsTheUninterruptedCopy)
{
    const int stopped_entry = GetParam();
    Site site;
    site.pages = two_depth_pages();
    site.delay_ms = 40;
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    site.serve(server);
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    const std::string lines = "NbofDirs -1\nMaxHops 4\nGetWeb " + origin + "/d3/d10/d31/index.html\nGetWeb " + origin +
                              "/d2/index.html\n";

    const size_t before = server.requests().size();
    const harvel_test::Ended whole = run(config("whole", lines));
    ASSERT_EQ(whole.exit_code, 0) << whole.output;
    const std::map<std::string, std::string> want = tree_of(site_root("whole", server));
    ASSERT_FALSE(want.count("d3/d10/d31/sub/deeper/a2.html")) << names_of(want);
    ASSERT_FALSE(want.count("d2/d9/d28/q0.html")) << names_of(want);
    ASSERT_TRUE(want.count("d2/d9/p0.html")) << names_of(want);
    // Where the second entry begins among the uninterrupted run's requests.
    const std::vector<std::string> asked = server.requests();
    size_t second = before;
    while (second < asked.size() && asked_path(asked[second]) != "/d2/index.html")
        ++second;
    ASSERT_LT(second + 4, asked.size());
    // Stopped while the first page after the entry's own is fetched.
    const size_t stop_after = stopped_entry == 0 ? 2 : second - before + 2;

    const fs::path conf = config("resumed", lines);
    const harvel_test::Ended first = interrupt(conf, server, server.requests().size() + stop_after);
    ASSERT_EQ(first.exit_code, 0) << first.output;
    ASSERT_LT(tree_of(site_root("resumed", server)).size(), want.size()) << "stopped in the middle";
    const harvel_test::Ended resumed = run(conf, true);
    ASSERT_EQ(resumed.exit_code, 0) << resumed.output;
    const std::map<std::string, std::string> got = tree_of(site_root("resumed", server));
    EXPECT_EQ(names_of(got), names_of(want)) << first.output << resumed.output;
    for (const auto& [name, content] : want)
        EXPECT_TRUE(got.count(name) && got.at(name) == content) << "differs: " << name;
}

INSTANTIATE_TEST_SUITE_P(Stops, TwoEntries, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == 0 ? "DuringTheFirstEntry" : "DuringTheSecondEntry");
                         });

// ---------------------------------------------------------------------------
// GetFile entries not yet started when the stop came are fetched on resume.

TEST_F(StopResume, PendingGetFileEntriesAreFetchedOnResume)
{
    Site site;
    for (const char* f : {"/f1.bin", "/f2.bin", "/f3.bin"})
        site.pages[f] = std::string(5000, f[2]);
    // The first ask of the first file hangs until the stop.
    site.slow_first["/f1.bin"] = 30000;
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    site.serve(server);
    std::string lines;
    for (const char* f : {"/f1.bin", "/f2.bin", "/f3.bin"})
        lines += "GetFile http://127.0.0.1:" + std::to_string(server.port()) + f + "\n";
    const fs::path conf = config("files", lines);

    const harvel_test::Ended first = interrupt(conf, server, 1);
    ASSERT_FALSE(first.timed_out) << first.output;
    ASSERT_EQ(first.exit_code, 0) << first.output;
    const harvel_test::Ended resumed = run(conf, true);
    ASSERT_EQ(resumed.exit_code, 0) << resumed.output;
    const fs::path root = site_root("files", server);
    for (const char* f : {"f1.bin", "f2.bin", "f3.bin"})
        EXPECT_EQ(read_file(root / f), std::string(5000, f[1])) << f << "\n" << resumed.output;
}

// ---------------------------------------------------------------------------
// Damaged, cut, swapped or foreign state files, and files that are not the
// two of one save, are named and refused; the run then copies the site
// afresh.

enum class Damage {
    Empty,
    CutInHalf,
    Uncompressed,
    Random,
    OneByteChanged,
    Swapped,
    Foreign,
    ForeignVisitedFile,
    LoneVisitedFile,
    EarlierQueue,
};

struct DamageCase {
    const char* name;
    Damage damage;
    bool names_visited_file;  // the file the message must name
};

class StateFileRefusal : public StopResume, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(StateFileRefusal, TheFileIsNamedAndTheRunStartsAfresh)
{
    const DamageCase& c = GetParam();
    constexpr int kChain = 10;
    Site site;
    make_chain(site, kChain);
    site.pages["/other.html"] = html({"s5.html"});
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    site.serve(server);
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    const fs::path conf = config("damaged", "GetWeb " + origin + "/s0.html\n");

    // A sound pair first, from a stopped run.
    const harvel_test::Ended first = interrupt(conf, server, 3);
    ASSERT_EQ(first.exit_code, 0) << first.output;
    ASSERT_TRUE(fs::exists(items("damaged")) && fs::exists(visited("damaged")));
    const std::string items_bytes = read_file(items("damaged"));
    const std::string visited_bytes = read_file(visited("damaged"));
    if (c.damage == Damage::EarlierQueue) {
        // A later save, of the run resumed and stopped again, with the queue
        // of the earlier one.
        const harvel_test::Ended again =
            interrupt(conf, server, server.requests().size() + 2, {SIGINT}, {}, nullptr, true);
        ASSERT_EQ(again.exit_code, 0) << again.output;
        ASSERT_NE(read_file(items("damaged")), items_bytes) << again.output;
        write_file(items("damaged"), items_bytes);
    }
    fs::remove_all(tmp.path() / "damaged");

    switch (c.damage) {
    case Damage::Empty:
        write_file(items("damaged"), "");
        break;
    case Damage::CutInHalf:
        write_file(items("damaged"), items_bytes.substr(0, items_bytes.size() / 2));
        break;
    case Damage::Uncompressed:
        write_file(items("damaged"), "0\n/s1.html\n\n\n80\nHTTP\n\n127.0.0.1\nGET\n\n\n\n\n0\n0\n0\n0\n\r\n");
        break;
    case Damage::Random: {
        std::string noise;
        unsigned x = 12345;
        for (int i = 0; i < 4000; ++i) {
            x = x * 1103515245u + 12345u;
            noise.push_back(static_cast<char>(x >> 16));
        }
        write_file(items("damaged"), noise);
        break;
    }
    case Damage::OneByteChanged: {
        std::string changed = items_bytes;
        changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x04);
        write_file(items("damaged"), changed);
        break;
    }
    case Damage::Swapped:
        write_file(items("damaged"), visited_bytes);
        write_file(visited("damaged"), items_bytes);
        break;
    case Damage::Foreign:
    case Damage::ForeignVisitedFile: {
        // The state of a run of another start entry: both files, or its
        // visited file beside this run's queue.
        const fs::path other = config("other", "GetWeb " + origin + "/other.html\n");
        const harvel_test::Ended o = interrupt(other, server, server.requests().size() + 1);
        ASSERT_EQ(o.exit_code, 0) << o.output;
        ASSERT_TRUE(fs::exists(items("other")) && fs::exists(visited("other")));
        if (c.damage == Damage::Foreign)
            fs::copy_file(items("other"), items("damaged"), fs::copy_options::overwrite_existing);
        fs::copy_file(visited("other"), visited("damaged"), fs::copy_options::overwrite_existing);
        break;
    }
    case Damage::LoneVisitedFile:
        fs::remove(items("damaged"));
        break;
    case Damage::EarlierQueue:
        break;
    }

    const harvel_test::Ended resumed = run(conf, true);
    EXPECT_EQ(resumed.exit_code, 0) << resumed.output;
    const std::string named = (c.names_visited_file ? visited("damaged") : items("damaged")).string();
    EXPECT_NE(resumed.output.find("Soubor stavu " + named), std::string::npos) << resumed.output;
    EXPECT_NE(resumed.output.find("zacne od zacatku"), std::string::npos) << resumed.output;
    // Afresh: the whole site of this configuration, nothing of the other.
    const std::map<std::string, std::string> got = tree_of(site_root("damaged", server));
    for (int i = 0; i < kChain; ++i)
        EXPECT_TRUE(got.count("s" + std::to_string(i) + ".html")) << i << "\n" << names_of(got);
    EXPECT_FALSE(got.count("other.html")) << names_of(got);
}

INSTANTIATE_TEST_SUITE_P(Files, StateFileRefusal,
                         ::testing::Values(DamageCase{"Empty", Damage::Empty, false},
                                           DamageCase{"CutInHalf", Damage::CutInHalf, false},
                                           DamageCase{"Uncompressed", Damage::Uncompressed, false},
                                           DamageCase{"Random", Damage::Random, false},
                                           DamageCase{"OneByteChanged", Damage::OneByteChanged, false},
                                           DamageCase{"Swapped", Damage::Swapped, true},
                                           DamageCase{"Foreign", Damage::Foreign, false},
                                           DamageCase{"ForeignVisitedFile", Damage::ForeignVisitedFile, true},
                                           DamageCase{"LoneVisitedFile", Damage::LoneVisitedFile, true},
                                           DamageCase{"EarlierQueue", Damage::EarlierQueue, true}),
                         [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

// What a kill between the two renames of a save leaves: the new queue beside
// the visited file of the save before. The resumed run takes them and
// copies the whole site, fetching again at most the pages handled between
// the two saves.
TEST_F(StopResume, TheQueueBesideTheVisitedFileOfTheSaveBeforeResumesTheWholeSite)
{
    constexpr int kChain = 10;
    Site site;
    make_chain(site, kChain);
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    site.serve(server);
    const fs::path conf = config("renames", "GetWeb http://127.0.0.1:" + std::to_string(server.port()) + "/s0.html\n");

    const harvel_test::Ended first = interrupt(conf, server, 3);
    ASSERT_EQ(first.exit_code, 0) << first.output;
    const std::string earlier_visited = read_file(visited("renames"));
    const harvel_test::Ended again = interrupt(conf, server, server.requests().size() + 2, {SIGINT}, {}, nullptr, true);
    ASSERT_EQ(again.exit_code, 0) << again.output;
    ASSERT_NE(read_file(visited("renames")), earlier_visited) << again.output;
    write_file(visited("renames"), earlier_visited);

    const harvel_test::Ended resumed = run(conf, true);
    EXPECT_EQ(resumed.exit_code, 0) << resumed.output;
    EXPECT_EQ(resumed.output.find("Soubor stavu"), std::string::npos) << resumed.output;
    const std::map<std::string, std::string> got = tree_of(site_root("renames", server));
    for (int i = 0; i < kChain; ++i)
        EXPECT_TRUE(got.count("s" + std::to_string(i) + ".html")) << i << "\n" << names_of(got);
}

// ---------------------------------------------------------------------------
// A state saved by a run into one FileRoot and resumed under a
// configuration that differs only in its FileRoot is named and refused: the
// run copies the whole site into its own root, where taking the state would
// have skipped the pages saved into the other. Under the same root the state
// resumes as before.

TEST_F(StopResume, AStateOfAnotherFileRootIsRefusedAndTheSameRootResumes)
{
    constexpr int kChain = 10;
    Site site;
    make_chain(site, kChain);
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    site.serve(server);
    const fs::path conf = config("x", "GetWeb http://127.0.0.1:" + std::to_string(server.port()) + "/s0.html\n");
    std::string other_text = read_file(conf);
    const std::string x_line = "FileRoot " + (tmp.path() / "x").string() + "/\n";
    ASSERT_EQ(other_text.rfind(x_line, 0), 0u);
    other_text.replace(0, x_line.size(), "FileRoot " + (tmp.path() / "y").string() + "/\n");
    const fs::path other = tmp.path() / "y.conf";
    write_file(other, other_text);

    const harvel_test::Ended first = interrupt(conf, server, 3);
    ASSERT_EQ(first.exit_code, 0) << first.output;
    ASSERT_TRUE(fs::exists(items("x")) && fs::exists(visited("x")));
    const std::string items_bytes = read_file(items("x"));
    const std::string visited_bytes = read_file(visited("x"));
    ASSERT_FALSE(tree_of(site_root("x", server)).empty()) << first.output;

    const harvel_test::Ended into_other = run(other, true);
    EXPECT_EQ(into_other.exit_code, 0) << into_other.output;
    EXPECT_NE(into_other.output.find("Soubor stavu " + items("x").string() + " patri k jinemu adresari FileRoot (" +
                                     (tmp.path() / "x").string() + "/), nez ma tato konfigurace"),
              std::string::npos)
        << into_other.output;
    EXPECT_NE(into_other.output.find("zacne od zacatku"), std::string::npos) << into_other.output;
    const std::map<std::string, std::string> afresh = tree_of(site_root("y", server));
    for (int i = 0; i < kChain; ++i)
        EXPECT_TRUE(afresh.count("s" + std::to_string(i) + ".html")) << i << "\n" << names_of(afresh);

    write_file(items("x"), items_bytes);
    write_file(visited("x"), visited_bytes);
    const size_t asked_before = server.requests().size();
    const harvel_test::Ended resumed = run(conf, true);
    EXPECT_EQ(resumed.exit_code, 0) << resumed.output;
    EXPECT_EQ(resumed.output.find("Soubor stavu"), std::string::npos) << resumed.output;
    const std::map<std::string, std::string> got = tree_of(site_root("x", server));
    for (int i = 0; i < kChain; ++i)
        EXPECT_TRUE(got.count("s" + std::to_string(i) + ".html")) << i << "\n" << names_of(got);
    const std::vector<std::string> asked = server.requests();
    for (size_t i = asked_before; i < asked.size(); ++i)
        EXPECT_NE(asked_path(asked[i]), "/s0.html") << "the page handled before the stop is not asked again";
}

// ---------------------------------------------------------------------------
// A SIGKILL that lands in the save of a stop leaves a sound pair of state
// files: the earlier one or the new one, never a cut one.

TEST_F(StopResume, AKillDuringTheSaveLeavesTheStateFilesWhole)
{
    constexpr int kLinks = 3000;
    Site site;
    std::vector<std::string> links;
    for (int i = 0; i < kLinks; ++i) {
        links.push_back("l" + std::to_string(i) + ".html");
        site.pages["/l" + std::to_string(i) + ".html"] = html({});
    }
    site.pages["/index.html"] = html(links);
    site.delay_ms = 1000;
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    site.serve(server);
    const fs::path conf =
        config("killed", "GetWeb http://127.0.0.1:" + std::to_string(server.port()) + "/index.html\n", 2);

    // The earlier state: the index handled, its links queued.
    const harvel_test::Ended first = interrupt(conf, server, 2);
    ASSERT_EQ(first.exit_code, 0) << first.output;
    const StateText earlier = state_text(items("killed"));
    ASSERT_TRUE(earlier.complete);

    for (const int delay_us : {500, 1500, 3000, 6000}) {
        harvel_test::Child child = harvel_test::start(kProgram, {"-f", conf.string(), "--load"}, tmp.path().string());
        const size_t before = server.requests().size();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (server.requests().size() <= before && std::chrono::steady_clock::now() < deadline)
            harvel_test::pump(child, 2);
        kill(child.pid, SIGINT);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        kill(child.pid, SIGKILL);
        harvel_test::finish(child, kRunLimitMs);

        const StateText saved = state_text(items("killed"));
        EXPECT_TRUE(saved.complete) << "items file cut by a kill " << delay_us << " us after the stop";
        EXPECT_EQ(saved.lines.size() % 18, 0u);
        // The earlier jobs or the new save's, which holds them all but the
        // few its workers were on (those are saved as well).
        EXPECT_GE(saved.lines.size() + 3 * 18, earlier.lines.size()) << delay_us;
        if (fs::exists(visited("killed"))) {
            EXPECT_TRUE(state_text(visited("killed")).complete) << delay_us;
        }
    }
}

}  // namespace
