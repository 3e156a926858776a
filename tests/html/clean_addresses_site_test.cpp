// A site with clean addresses, served by nginx the way site generators are
// (try_files $uri $uri.html): "/blog" is a page and "/blog/post1" one below
// it, "/blog/post2" a page with "/blog/post2/comments" below it, and a
// directory named like the DefaultPage of "/" ("/index.htm/about"). Copied
// from either end, at one and at four workers, every page must be in the
// copy and every link of every saved page must open the copy of the page it
// named; the statistics count only files that are there. A second run over
// the same copy, started from the other end, must keep every name.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/engine/run_harvel.h"
#include "tests/support/files.h"
#include "tests/support/mirror_links.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::NginxServer;
using testsupport::write_file;
using namespace testsupport::mirror_links;

namespace {

const std::string kProgram = HARVEL_BINARY;
const int kRunLimitMs = 60000;

// Every page answers at its address with no ".html"; "/" is home.html.
const char kCleanAddresses[] =
    "    index home.html;\n"
    "    location / { try_files $uri $uri.html $uri/ =404; }\n";

// A page of the site: its address, its file on the server and the pages it
// links (each by the text of its anchor, which is the linked address).
struct SitePage {
    const char* address;
    const char* file;
    std::vector<const char*> links;
};

const std::vector<SitePage> kPages = {
    {"/", "home.html", {"/blog", "/blog/post1", "/index.htm/about"}},
    {"/blog", "blog.html", {"/blog/post1", "/blog/post2", "/"}},
    {"/blog/post1", "blog/post1.html", {"/blog", "/blog/post2", "/"}},
    {"/blog/post2", "blog/post2.html", {"/blog/post2/comments", "/blog/post1", "/blog"}},
    {"/blog/post2/comments", "blog/post2/comments.html", {"/blog/post2", "/blog", "/"}},
    {"/index.htm/about", "index.htm/about.html", {"/", "/blog"}},
};

std::string page_text(const SitePage& p)
{
    std::string text = std::string("<html><body><h1>page ") + p.address + "</h1>\n";
    for (const char* link : p.links)
        text += std::string("<a href=\"") + link + "\">" + link + "</a>\n";
    return text + "</body></html>\n";
}

struct CleanRun {
    const char* start;
    int threads;
    bool browsable;  // MakeWebBrowsable
};

void PrintTo(const CleanRun& r, std::ostream* os)
{
    *os << "from " << r.start << ", " << r.threads << " workers" << (r.browsable ? ", MakeWebBrowsable" : "");
}

std::string clean_run_name(const ::testing::TestParamInfo<CleanRun>& info)
{
    return std::string(std::string(info.param.start) == "/" ? "FromTheTop" : "FromTheBottom") +
           (info.param.browsable ? "Browsable" : "") + std::to_string(info.param.threads) + "Workers";
}

// A copy of a site served by `server` into a fresh FileRoot.
class CleanCopy : public ::testing::Test {
protected:
    explicit CleanCopy(std::string server_config = "") : server(std::move(server_config)) {}

    // Starts the server; false (with the reason) when it cannot be.
    ::testing::AssertionResult start_server()
    {
        if (!server.start())
            return ::testing::AssertionFailure() << server.error();
        origin = "http://127.0.0.1:" + std::to_string(server.port());
        fs::create_directories(out);
        return ::testing::AssertionSuccess();
    }

    // The configuration of a run from `start`, its state files beside it.
    std::string config(const std::string& start, int threads, bool browsable)
    {
        const fs::path conf = tmp.path() / "harvel.conf";
        write_file(conf, "FileRoot " + out.string() + "/\nNumberOfThreads " + std::to_string(threads) +
                             "\nThreadOnlineChanges off\nAutoSave 0\nConnectionTimeout 10\nAdjustHTML on\n"
                             "SaveLinksRelative on\n" + (browsable ? "MakeWebBrowsable on\n" : "") +
                             "ForSaveUrlFileRun " + (tmp.path() / "state.url").string() + "\nSavedUrlFileRun " +
                             (tmp.path() / "state.crc").string() + "\nGetWeb " + origin + start + "\n");
        return conf.string();
    }

    harvel_test::Ended run(const std::string& start, int threads, bool browsable)
    {
        return harvel_test::run(kProgram, {"-f", config(start, threads, browsable)}, tmp.path().string(),
                                kRunLimitMs);
    }

    // The copy after a run with output `e`: every page of `pages` is in it,
    // no link of any saved file is broken, and (unless the run continued an
    // earlier one) every file counted saved stands in it.
    Mirror check_mirror(const harvel_test::Ended& e, const std::vector<std::string>& pages, bool whole_run = true)
    {
        EXPECT_FALSE(e.timed_out) << e.output;
        EXPECT_EQ(e.exit_code, 0) << e.output;
        const Mirror m = read_mirror(root());
        for (const std::string& page : pages)
            EXPECT_EQ(m.pages.count(origin + page), 1u) << page << " not saved; saved:\n" << describe(m) << e.output;
        const std::vector<std::string> faults = broken_links(m, origin);
        EXPECT_TRUE(faults.empty()) << joined(faults) << "saved:\n" << describe(m);
        if (whole_run) {
            EXPECT_EQ(harvel_test::files_saved(e.output), static_cast<int>(files_below(root()).size()))
                << stored_files(root()) << e.output;
        }
        return m;
    }

    // Whether the link `anchor` of the saved `page` opens (through the
    // pages of redirects) the copy of `target`.
    ::testing::AssertionResult opens(const Mirror& m, const std::string& page, const std::string& anchor,
                                     const std::string& target)
    {
        if (!m.pages.count(origin + page) || !m.pages.count(origin + target))
            return ::testing::AssertionFailure() << page << " or " << target << " not saved";
        const fs::path file = m.pages.at(origin + page);
        const std::optional<std::string> link = anchor_link(testsupport::read_file(file), anchor);
        if (!link)
            return ::testing::AssertionFailure() << page << " lost its link " << anchor;
        const std::optional<fs::path> opened = open_from_disk(file, *link);
        if (!opened || !fs::is_regular_file(*opened) ||
            !same_file(through_redirects(*opened), m.pages.at(origin + target)))
            return ::testing::AssertionFailure() << page << ": " << *link << " does not open the copy of " << target
                                                 << "\n" << describe(m);
        return ::testing::AssertionSuccess();
    }

    fs::path root() const { return out / "HTTP" / ("127.0.0.1_" + std::to_string(server.port())); }

    testsupport::TempDir tmp{"harvel_clean"};
    fs::path out = tmp.path() / "out";
    NginxServer server;
    std::string origin;
};

class CleanAddresses : public CleanCopy, public ::testing::WithParamInterface<CleanRun> {
protected:

    explicit CleanAddresses(const std::string& more_config = "") : CleanCopy(kCleanAddresses + more_config) {}

    void write_site(const std::string& padding = "")
    {
        for (const SitePage& page : kPages)
            ASSERT_TRUE(server.write_file(page.file, page_text(page) + padding)) << page.file;
    }

    // Every page is in the copy and each of its links opens its target's.
    void check_copy(const harvel_test::Ended& e, bool whole_run = true)
    {
        std::vector<std::string> addresses;
        for (const SitePage& p : kPages)
            addresses.push_back(p.address);
        const Mirror m = check_mirror(e, addresses, whole_run);
        for (const SitePage& p : kPages) {
            if (!m.pages.count(origin + p.address))
                continue;
            EXPECT_NE(testsupport::read_file(m.pages.at(origin + p.address))
                          .find(std::string("<h1>page ") + p.address + "</h1>"),
                      std::string::npos)
                << p.address;
            for (const char* target : p.links)
                EXPECT_TRUE(opens(m, p.address, target, target));
        }
    }
};

TEST_P(CleanAddresses, EveryPageIsCopiedAndOpensFromItsLinks)
{
    if (!NginxServer::available())
        GTEST_SKIP() << "nginx is not installed";
    const CleanRun p = GetParam();
    ASSERT_TRUE(start_server());
    write_site();

    check_copy(run(p.start, p.threads, p.browsable));
    const std::map<std::string, std::string> first = files_below(root());

    // An update run over the same copy, from the other end: the same names,
    // nothing moved, nothing added.
    const std::string other = std::string(p.start) == "/" ? "/blog/post2/comments" : "/";
    check_copy(run(other, p.threads, p.browsable));
    std::string names_before;
    std::string names_after;
    for (const auto& [name, bytes] : first)
        names_before += name + "\n";
    for (const auto& [name, bytes] : files_below(root()))
        names_after += name + "\n";
    EXPECT_EQ(names_after, names_before);
    server.stop();
}

INSTANTIATE_TEST_SUITE_P(Runs, CleanAddresses,
                         ::testing::Values(CleanRun{"/", 1, false}, CleanRun{"/", 4, false},
                                           CleanRun{"/blog/post2/comments", 1, false},
                                           CleanRun{"/blog/post2/comments", 4, false}, CleanRun{"/", 4, true},
                                           CleanRun{"/blog/post2/comments", 1, true}),
                         clean_run_name);

// A run stopped after the start page, whose links name "/blog" as the page
// and "/blog/post1" inside the directory moved aside, finished with --load
// at four workers: "/blog" comes slowly, so "/blog/post1" is stored first,
// and still every name goes as the links already written say.
class ResumedCleanAddresses : public CleanAddresses {
protected:
    ResumedCleanAddresses() : CleanAddresses("    location = /blog { limit_rate 4k; try_files $uri.html =404; }\n") {}
};

TEST_F(ResumedCleanAddresses, TheLinksWrittenBeforeTheStopOpenTheirCopies)
{
    if (!NginxServer::available())
        GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(start_server());
    write_site("<!-- " + std::string(12000, 'x') + " -->\n");

    harvel_test::Child first = harvel_test::start(kProgram, {"-f", config("/", 1, false)}, tmp.path().string());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(root() / "index.htm") && std::chrono::steady_clock::now() < deadline)
        harvel_test::pump(first, 20);
    kill(first.pid, SIGINT);
    const harvel_test::Ended stopped = harvel_test::finish(first);
    ASSERT_EQ(stopped.exit_code, 0) << stopped.output;
    ASSERT_FALSE(fs::exists(root() / "blog")) << "stopped too late to tell:\n" << stored_files(root());

    const std::string conf = config("/", 4, false);
    check_copy(harvel_test::run(kProgram, {"-f", conf, "--load"}, tmp.path().string(), kRunLimitMs), false);
    server.stop();
}

// ---------------------------------------------------------------------------
// A directory whose name reads like a file's ("v1.2"), linked without its
// closing slash: nginx moves "/v1.2" to "/v1.2/". The link, written before
// the answer is known, names a file; that file is the page of the redirect,
// which leads on to the directory's copy, whichever of the link and the
// directory's other addresses the run names first.

struct SlashlessRun {
    bool directory_first;  // the start page links "/v1.2/notes.html" before "/v1.2"
    int threads;
};

void PrintTo(const SlashlessRun& r, std::ostream* os)
{
    *os << (r.directory_first ? "directory first" : "link first") << ", " << r.threads << " workers";
}

class SlashlessDirectory : public CleanCopy, public ::testing::WithParamInterface<SlashlessRun> {};

TEST_P(SlashlessDirectory, TheLinkLeadsToTheDirectorysCopy)
{
    if (!NginxServer::available())
        GTEST_SKIP() << "nginx is not installed";
    const SlashlessRun p = GetParam();
    ASSERT_TRUE(start_server());
    const std::string to_dir = "<a href=\"/v1.2\">release</a>\n";
    const std::string to_notes = "<a href=\"/v1.2/notes.html\">notes</a>\n";
    ASSERT_TRUE(server.write_file("index.html", "<html><body>\n" +
                                                    (p.directory_first ? to_notes + to_dir : to_dir + to_notes) +
                                                    "</body></html>\n"));
    ASSERT_TRUE(server.write_file("v1.2/index.html", "<html><body><a href=\"notes.html\">notes</a></body></html>\n"));
    ASSERT_TRUE(server.write_file("v1.2/notes.html", "<html><body><a href=\"/\">home</a></body></html>\n"));

    // The directory's page is saved as the copy of the address asked for.
    const Mirror m = check_mirror(run("/", p.threads, false), {"/", "/v1.2", "/v1.2/notes.html"});
    server.stop();
    EXPECT_TRUE(opens(m, "/", "release", "/v1.2"));
    EXPECT_TRUE(opens(m, "/", "notes", "/v1.2/notes.html"));
    EXPECT_TRUE(opens(m, "/v1.2", "notes", "/v1.2/notes.html"));
}

INSTANTIATE_TEST_SUITE_P(Orders, SlashlessDirectory,
                         ::testing::Values(SlashlessRun{false, 1}, SlashlessRun{true, 1}, SlashlessRun{false, 4},
                                           SlashlessRun{true, 4}),
                         [](const ::testing::TestParamInfo<SlashlessRun>& info) {
                             return std::string(info.param.directory_first ? "DirectoryFirst" : "LinkFirst") +
                                    std::to_string(info.param.threads) + "Workers";
                         });

}  // namespace
