// A site with clean addresses, served by nginx the way site generators are
// (try_files $uri $uri.html): "/blog" is a page and "/blog/post1" one below
// it, "/blog/post2" a page with "/blog/post2/comments" below it, and a
// directory named like the DefaultPage of "/" ("/index.htm/about"). Copied
// from either end, at one and at four workers, every page must be in the
// copy and every link of every saved page must open the copy of the page it
// named; the statistics count only files that are there. A second run over
// the same copy, started from the other end, must keep every name.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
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

// The number the report gives for the files saved.
long files_saved(const std::string& output)
{
    static const std::regex saved("Celkem ulozenych souboru: *([0-9]+)");
    std::smatch m;
    return std::regex_search(output, m, saved) ? std::stol(m[1].str()) : -1;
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

class CleanAddresses : public ::testing::TestWithParam<CleanRun> {
protected:
    harvel_test::Ended run(const std::string& start, const CleanRun& p)
    {
        const fs::path conf = tmp.path() / "harvel.conf";
        write_file(conf, "FileRoot " + out.string() + "/\nNumberOfThreads " + std::to_string(p.threads) +
                             "\nThreadOnlineChanges off\nAutoSave 0\nConnectionTimeout 10\nAdjustHTML on\n"
                             "SaveLinksRelative on\n" + (p.browsable ? "MakeWebBrowsable on\n" : "") +
                             "GetWeb " + origin + start + "\n");
        return harvel_test::run(kProgram, {"-f", conf.string()}, tmp.path().string(), kRunLimitMs);
    }

    // Checks the copy of the site after a run with output `e`: every page
    // is there and every link of it opens its target's copy.
    void check_copy(const harvel_test::Ended& e)
    {
        ASSERT_FALSE(e.timed_out) << e.output;
        EXPECT_EQ(e.exit_code, 0) << e.output;
        const Mirror m = read_mirror(root());
        for (const SitePage& p : kPages)
            ASSERT_EQ(m.pages.count(origin + p.address), 1u) << p.address << " not saved; saved:\n"
                                                             << describe(m) << e.output;
        const std::vector<std::string> faults = broken_links(m, origin);
        EXPECT_TRUE(faults.empty()) << joined(faults) << "saved:\n" << describe(m);
        for (const SitePage& p : kPages) {
            const fs::path page = m.pages.at(origin + p.address);
            EXPECT_NE(testsupport::read_file(page).find(std::string("<h1>page ") + p.address + "</h1>"),
                      std::string::npos)
                << page;
            const std::string text = testsupport::read_file(page);
            for (const char* target : p.links) {
                const std::optional<std::string> link = anchor_link(text, target);
                ASSERT_TRUE(link) << p.address << " lost its link to " << target;
                const std::optional<fs::path> opened = open_from_disk(page, *link);
                EXPECT_TRUE(opened && same_file(*opened, m.pages.at(origin + target)))
                    << p.address << ": " << *link << " should open the copy of " << target << "\n"
                    << describe(m);
            }
        }
        // A file counted saved is one that stands in the copy.
        EXPECT_EQ(files_saved(e.output), static_cast<long>(files_below(root()).size()))
            << stored_files(root()) << e.output;
    }

    fs::path root() const { return out / "HTTP" / ("127.0.0.1_" + std::to_string(server.port())); }

    testsupport::TempDir tmp{"harvel_clean"};
    fs::path out = tmp.path() / "out";
    NginxServer server{kCleanAddresses};
    std::string origin;
};

TEST_P(CleanAddresses, EveryPageIsCopiedAndOpensFromItsLinks)
{
    if (!NginxServer::available())
        GTEST_SKIP() << "nginx is not installed";
    const CleanRun p = GetParam();
    ASSERT_TRUE(server.start()) << server.error();
    origin = "http://127.0.0.1:" + std::to_string(server.port());
    for (const SitePage& page : kPages)
        ASSERT_TRUE(server.write_file(page.file, page_text(page))) << page.file;
    fs::create_directories(out);

    check_copy(run(p.start, p));
    const std::map<std::string, std::string> first = files_below(root());

    // An update run over the same copy, from the other end: the same names,
    // nothing moved, nothing added.
    const std::string other = std::string(p.start) == "/" ? "/blog/post2/comments" : "/";
    check_copy(run(other, p));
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

}  // namespace
