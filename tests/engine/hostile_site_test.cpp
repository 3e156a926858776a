// The whole program against hostile pages and servers, and against a disk
// that refuses a copy: a web page that names local files, a local tree with
// links and symbolic links out of it, schemes no plug-in reads, a <link> to
// the next page in a GetPage run, ranges answered 206, a page address of a
// hundred kilobytes, and stores that fail. Each run is a child process with
// a configuration of its own, against the scripted server of the tests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/fetch_types.h"
#include "tests/engine/run_harvel.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/mirror_links.h"
#include "tests/support/mms_server.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::ScriptedReply;
using testsupport::ScriptedServer;
using testsupport::write_file;
using testsupport::mirror_links::joined;

namespace {

const std::string kProgram = HARVEL_BINARY;
const int kRunLimitMs = 60000;

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The request line's path ("/a?b") of a recorded request.
std::string asked_path(const std::string& request)
{
    const std::string line = request.substr(0, request.find("\r\n"));
    const size_t from = line.find(' ') + 1;
    return line.substr(from, line.find(' ', from) - from);
}

ScriptedReply page(const std::string& type, const std::string& body, const std::vector<std::string>& more = {})
{
    std::vector<std::string> headers = {"Content-Type: " + type};
    headers.insert(headers.end(), more.begin(), more.end());
    return ScriptedReply(testsupport::http_response(200, "OK", headers, body));
}

ScriptedReply redirect(const std::string& location)
{
    return ScriptedReply(testsupport::http_response(302, "Found", {"Location: " + location, "Content-Type: text/html"},
                                                    "<html><body>moved</body></html>"));
}

ScriptedReply not_found() { return ScriptedReply(testsupport::http_response(404, "Not Found", {}, "")); }

// The request paths a server was asked, in order.
std::vector<std::string> asked_paths(const ScriptedServer& server)
{
    std::vector<std::string> paths;
    for (const std::string& r : server.requests())
        paths.push_back(asked_path(r));
    return paths;
}

// Every regular file below `dir`, by its path relative to it.
std::vector<std::string> files_below(const fs::path& dir)
{
    std::vector<std::string> out;
    if (!fs::is_directory(dir))
        return out;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            out.push_back(fs::relative(e.path(), dir).string());
    return out;
}

class HostileSite : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = tmp.path();
        out = dir / "out";
        fs::create_directories(out);
    }

    // The configuration with the common settings and `lines`.
    fs::path config(const std::string& lines, int threads = 1)
    {
        const fs::path conf = dir / "harvel.conf";
        write_file(conf, "FileRoot " + out.string() + "/\nNumberOfThreads " + std::to_string(threads) +
                             "\nThreadOnlineChanges off\nAutoSave 0\nConnectionTimeout 10\nAdjustHTML on\n"
                             "SaveLinksRelative on\n" +
                             lines);
        return conf;
    }

    harvel_test::Ended run(const std::string& lines, int threads = 1)
    {
        return harvel_test::run(kProgram, {"-f", config(lines, threads).string()}, dir.string(), kRunLimitMs);
    }

    // Serves `reply_of(path)` for every GET or HEAD; HEAD answers lose their body.
    void serve(ScriptedServer& server, std::function<ScriptedReply(const std::string& path)> reply_of)
    {
        server.set_handler([reply_of](const std::string& request, int) {
            ScriptedReply r = reply_of(asked_path(request));
            if (starts_with(request, "HEAD ")) {
                const size_t end = r.bytes.find("\r\n\r\n");
                if (end != std::string::npos)
                    r.bytes.erase(end + 4);
            }
            return r;
        });
    }

    std::string origin(const ScriptedServer& server) const
    {
        return "http://127.0.0.1:" + std::to_string(server.port());
    }
    fs::path site_root(const ScriptedServer& server) const
    {
        return out / "HTTP" / ("127.0.0.1_" + std::to_string(server.port()));
    }

    testsupport::TempDir tmp{"harvel_hostile"};
    fs::path dir;
    fs::path out;
};

// ---------------------------------------------------------------------------
// A page from the network names local files by link, refresh and redirect.

class WebPageNamesLocalFiles : public HostileSite, public ::testing::WithParamInterface<const char*> {};

TEST_P(WebPageNamesLocalFiles, NoneIsRead)
{
    const fs::path secrets = dir / "secrets";
    for (const char* name : {"img.txt", "a.txt", "refresh.txt", "redirect.txt", "style.txt"})
        write_file(secrets / name, std::string("SECRET ") + name);
    const std::string local = "file://" + secrets.string() + "/";
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    serve(server, [local](const std::string& path) {
        if (path == "/index.html")
            return page("text/html", "<html><head><meta http-equiv=\"refresh\" content=\"30; url=" + local +
                                         "refresh.txt\"></head><body style=\"background: url(" + local +
                                         "style.txt)\"><img src=\"" + local + "img.txt\"><a href=\"" + local +
                                         "a.txt\">a</a><img src=\"/moved.png\"><a href=\"/moved.html\">m</a>"
                                         "</body></html>");
        if (path == "/moved.png" || path == "/moved.html")
            return redirect(local + "redirect.txt");
        return not_found();
    });

    harvel_test::Ended e = run(std::string(GetParam()) + " " + origin(server) + "/index.html\n");
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;
    EXPECT_FALSE(fs::exists(out / "FILE")) << joined(files_below(out / "FILE"));
    for (const std::string& file : files_below(out))
        EXPECT_EQ(read_file(out / file).find("SECRET"), std::string::npos) << file;
    EXPECT_TRUE(fs::exists(site_root(server) / "index.html")) << joined(files_below(out));
}

INSTANTIATE_TEST_SUITE_P(Modes, WebPageNamesLocalFiles, ::testing::Values("GetPage", "GetWeb"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// ---------------------------------------------------------------------------
// A local tree whose links and symbolic links lead out of it.

TEST_F(HostileSite, ALocalCopyStaysInTheTreeOfItsStartPage)
{
    const fs::path site = dir / "top" / "site";
    write_file(dir / "top" / "up.txt", "one level up");
    write_file(dir / "outside" / "far.txt", "far away");
    write_file(dir / "outside" / "linked.txt", "behind a link");
    write_file(site / "in.txt", "inside");
    fs::create_symlink(site / "in.txt", site / "alias.txt");
    fs::create_symlink(dir / "outside" / "linked.txt", site / "leak.txt");
    fs::create_symlink(dir / "outside", site / "door");
    // Enough "../" to climb from the site to the root, and more.
    std::string to_root = "../../";
    for (const fs::path& level : site.relative_path())
        to_root += level.empty() ? "" : "../";
    write_file(site / "index.html",
               "<html><body><a href=\"in.txt\">in</a> <a href=\"alias.txt\">alias</a> <a href=\"../up.txt\">up</a>"
               " <a href=\"" + to_root + (dir / "outside" / "far.txt").relative_path().string() +
                   "\">far</a> <a href=\"file://" + (dir / "outside" / "far.txt").string() +
                   "\">far again</a> <a href=\"/etc\">etc</a> <a href=\"leak.txt\">leak</a>"
                   " <img src=\"door/far.txt\"></body></html>\n");
    auto copy_of = [&](const fs::path& original) { return out / "FILE" / original.relative_path(); };

    const struct {
        const char* lines;
        bool up_copied;
    } cases[] = {
        {"", false},
        // NbofDirs "+1" lets a copy climb one level, as on a server.
        {"NbofDirs +1\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        fs::remove_all(out);
        fs::create_directories(out);
        harvel_test::Ended e = run(std::string(c.lines) + "GetWeb file://" + (site / "index.html").string() + "\n");
        ASSERT_FALSE(e.timed_out) << e.output;
        EXPECT_EQ(e.exit_code, 0) << e.output;
        EXPECT_EQ(read_file(copy_of(site / "in.txt")), "inside") << joined(files_below(out));
        EXPECT_EQ(read_file(copy_of(site / "alias.txt")), "inside") << joined(files_below(out));
        EXPECT_EQ(fs::exists(copy_of(dir / "top" / "up.txt")), c.up_copied) << joined(files_below(out));
        for (const fs::path& never : {dir / "outside" / "far.txt", site / "leak.txt", site / "door" / "far.txt"})
            EXPECT_FALSE(fs::exists(copy_of(never))) << never << "\n" << joined(files_below(out));
        EXPECT_FALSE(fs::exists(out / "FILE" / "etc")) << joined(files_below(out));
        for (const std::string& file : files_below(out))
            EXPECT_EQ(read_file(out / file).find("behind a link"), std::string::npos) << file;
    }
}

// ---------------------------------------------------------------------------
// Links and redirects with schemes that no plug-in reads.

TEST_F(HostileSite, SchemesWithoutAPlugInAreNeverAskedOfTheServer)
{
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    serve(server, [](const std::string& path) {
        if (path == "/index.html")
            return page("text/html",
                        "<html><body><img src=\"javascript:alert(1)\"><img src=\"data:x\">"
                        "<a href=\"gopher://g.example/1x\">g</a><img src=\"about:blank\"><a href=\"r1\">r1</a>"
                        "<a href=\"r2\">r2</a><a href=\"r3\">r3</a><a href=\"ok.html\">ok</a></body></html>");
        if (path == "/r1")
            return redirect("gopher://g.example/1x");
        if (path == "/r2")
            return redirect("javascript:void(0)");
        if (path == "/r3")
            return redirect("data:x");
        if (path == "/ok.html")
            return page("text/html", "<html><body>ok</body></html>");
        return not_found();
    });

    harvel_test::Ended e = run("GetWeb " + origin(server) + "/index.html\n");
    const std::vector<std::string> requests = server.requests();
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;
    std::vector<std::string> paths;
    for (const std::string& r : requests)
        paths.push_back(asked_path(r));
    for (const std::string& p : paths)
        for (const char* scheme : {"javascript", "gopher", "data:", "about:"})
            EXPECT_EQ(p.find(scheme), std::string::npos) << joined(paths);
    for (const char* hop : {"/r1", "/r2", "/r3", "/ok.html"})
        EXPECT_NE(std::find(paths.begin(), paths.end(), hop), paths.end()) << hop << "\n" << joined(paths);
    const std::string saved = read_file(site_root(server) / "index.html");
    for (const char* kept : {"javascript:alert(1)", "\"data:x\"", "gopher://g.example/1x", "about:blank"})
        EXPECT_NE(saved.find(kept), std::string::npos) << kept << "\n" << saved;
}

// ---------------------------------------------------------------------------
// GetPage: a page and what it embeds; <link> to other pages left alone.

TEST_F(HostileSite, GetPageTakesStyleSheetsAndIconsButNotTheNextPage)
{
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    serve(server, [](const std::string& path) {
        if (path == "/doc/index.html")
            return page("text/html",
                        "<html><head><link rel=\"stylesheet\" href=\"s.css\"><link rel=\"shortcut icon\" "
                        "href=\"fav.ico\"><link rel=\"next\" href=\"p2.html\"><link rel=\"prev\" href=\"p0.html\">"
                        "<link rel=\"canonical\" href=\"/doc/canon.html\"><link rel=\"alternate\" "
                        "href=\"feed.xml\"></head><body>text</body></html>");
        if (path == "/doc/s.css")
            return page("text/css", "svg { mask: url(#mask); } p { background: url(bg.png); }\n");
        if (path == "/doc/fav.ico" || path == "/doc/bg.png")
            return page("image/png", "PNG bytes");
        if (path == "/doc/p2.html" || path == "/doc/p0.html" || path == "/doc/canon.html")
            return page("text/html", "<html><body><link rel=\"next\" href=\"p3.html\"></body></html>");
        return not_found();
    });

    harvel_test::Ended e = run("GetPage " + origin(server) + "/doc/index.html\n", 2);
    const std::vector<std::string> paths = asked_paths(server);
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;
    for (const char* wanted : {"/doc/s.css", "/doc/fav.ico", "/doc/bg.png"})
        EXPECT_NE(std::find(paths.begin(), paths.end(), wanted), paths.end()) << wanted << "\n" << joined(paths);
    for (const char* other : {"/doc/p2.html", "/doc/p0.html", "/doc/canon.html", "/doc/feed.xml", "/doc/s.css#mask"})
        EXPECT_EQ(std::find(paths.begin(), paths.end(), other), paths.end()) << other << "\n" << joined(paths);

    const fs::path root = site_root(server) / "doc";
    const std::string saved = read_file(root / "index.html");
    for (const char* kept : {"href=\"p2.html\"", "href=\"p0.html\"", "href=\"/doc/canon.html\"", "href=\"feed.xml\""})
        EXPECT_NE(saved.find(kept), std::string::npos) << kept << "\n" << saved;
    const std::string sheet = read_file(root / "s.css");
    EXPECT_NE(sheet.find("url(#mask)"), std::string::npos) << sheet;
    EXPECT_NE(sheet.find("url(bg.png)"), std::string::npos) << sheet;
}

// ---------------------------------------------------------------------------
// Statistics middle: a whole page answered 206 to the open range is listed.

TEST_F(HostileSite, StatisticsMiddleListsAWholePageAnswered206)
{
    const std::string body = "<html><body>whole</body></html>";
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    serve(server, [body](const std::string& path) {
        if (path != "/page.html")
            return not_found();
        const std::string range = "Content-Range: bytes 0-" + std::to_string(body.size() - 1) + "/" +
                                  std::to_string(body.size());
        return ScriptedReply(testsupport::http_response(206, "Partial Content", {"Content-Type: text/html", range},
                                                        body));
    });

    harvel_test::Ended e = run("Statistics middle\nGetPage " + origin(server) + "/page.html\n");
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;
    EXPECT_TRUE(starts_with(read_file(site_root(server) / "page.html"), body));
    EXPECT_NE(e.output.find(origin(server) + "/page.html 206"), std::string::npos) << e.output;
}

// ---------------------------------------------------------------------------
// A page address of a hundred kilobytes: the copy is whole, the output short.

TEST_F(HostileSite, AHugeAddressIsShownCut)
{
    const std::string query = "q=" + std::string(100000, 'x');
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    serve(server, [query](const std::string& path) {
        if (path == "/list.php?" + query) {
            std::string links;
            for (int i = 0; i < 20; ++i)
                links += "<img src=\"i" + std::to_string(i) + ".png\">";
            return page("text/html", "<html><body>" + links + "</body></html>");
        }
        if (starts_with(path, "/i"))
            return page("image/png", "PNG");
        return not_found();
    });

    harvel_test::Ended e = run("GetWeb " + origin(server) + "/list.php?" + query + "\n");
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output.substr(0, 2000);
    EXPECT_EQ(e.exit_code, 0) << e.output.substr(0, 2000);
    // Twenty-one entries each naming the page would print over two megabytes.
    EXPECT_LT(e.output.size(), 300000u);
    EXPECT_NE(e.output.find("...(zkraceno)"), std::string::npos);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(read_file(site_root(server) / ("i" + std::to_string(i) + ".png")), "PNG") << i;
    // The saved page still names its whole address.
    bool whole = false;
    for (const std::string& file : files_below(site_root(server)))
        whole = whole || read_file(site_root(server) / file).find(query + "-->") != std::string::npos;
    EXPECT_TRUE(whole) << joined(files_below(site_root(server)));
}

// ---------------------------------------------------------------------------
// A copy that cannot be stored: no file under its name, and the report says so.

struct StoreFault {
    const char* name;
    const char* lines;     // configuration lines
    bool directory;        // directories hold the copy's names
    int file_size_blocks;  // a file-size limit for the run (0: none)
    const char* note;      // what the statistics say of big.html
    const char* message;   // what the console says when it happens
};

void PrintTo(const StoreFault& f, std::ostream* os) { *os << f.name; }

class FailedStore : public HostileSite, public ::testing::WithParamInterface<StoreFault> {};

TEST_P(FailedStore, LeavesNoFileAndIsReportedNotSaved)
{
    const StoreFault f = GetParam();
    // A page of 200000 bytes, which its closing comment makes longer.
    const std::string big = "<html><body>" + std::string(200000 - 27, 'b') + "</body></html>\n";
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    serve(server, [big](const std::string& path) {
        if (path == "/index.html")
            return page("text/html", "<html><body><a href=\"big.html\">big</a></body></html>");
        // Chunked: no length tells the size before the body has come.
        if (path == "/big.html")
            return ScriptedReply(testsupport::http_response(
                200, "OK", {"Content-Type: text/html", "Transfer-Encoding: chunked"},
                testsupport::chunked_body({big.substr(0, 70000), big.substr(70000)})));
        return not_found();
    });
    if (f.directory)
        testsupport::block_copy_names(site_root(server), "big.html");

    const fs::path conf = config(std::string(f.lines) + "GetWeb " + origin(server) + "/index.html\n");
    harvel_test::Ended e;
    if (f.file_size_blocks > 0) {
        // A disk that fills up: writes past the limit fail (the signal that
        // would end the program is ignored, as a full disk sends none).
        const std::string script = "trap '' XFSZ; ulimit -f " + std::to_string(f.file_size_blocks) + " && exec \"$0\" -f \"$1\"";
        e = harvel_test::run("/bin/sh", {"-c", script, kProgram, conf.string()}, dir.string(), kRunLimitMs);
    } else {
        e = harvel_test::run(kProgram, {"-f", conf.string()}, dir.string(), kRunLimitMs);
    }
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;

    EXPECT_TRUE(fs::exists(site_root(server) / "index.html"));
    EXPECT_FALSE(fs::is_regular_file(site_root(server) / "big.html"));
    for (const std::string& file : files_below(site_root(server)))
        EXPECT_TRUE(file == "index.html" || file.ends_with("big.html/in the way"))
            << joined(files_below(site_root(server)));
    const std::string line = origin(server) + "/big.html 200 " + origin(server) + "/index.html";
    const size_t at = e.output.find(line);
    ASSERT_NE(at, std::string::npos) << e.output;
    EXPECT_EQ(e.output.substr(at + line.size(), e.output.find('\n', at) - at - line.size()),
              std::string(" ") + f.note + "\r")
        << e.output;
    EXPECT_NE(e.output.find(f.message), std::string::npos) << e.output;
    EXPECT_NE(e.output.find("Celkem ulozenych souboru:                1"), std::string::npos) << e.output;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedStore,
    ::testing::Values(StoreFault{"DirectoryInTheWay", "", true, 0, "nebylo ulozeno (chyba pri ukladani)",
                                 "Chyba pri ukladani souboru"},
                      StoreFault{"DiskFull", "", false, 100, "nebylo ulozeno (chyba pri ukladani)",
                                 "Chyba pri ukladani souboru"},
                      StoreFault{"OverMaxDocSize", "MaxDocSize 200010\n", false, 0, " - too big file",
                                 "vic nez MaxDocSize, a nebude ulozen"}),
    [](const ::testing::TestParamInfo<StoreFault>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The lines that name a file saved, not saved or given up (a part kept) show
// its address with the port the server listens on (never a port-less
// address of another server), and so does its line in the statistics.

struct PortLine {
    const char* name;
    bool directory_in_the_way;  // directories hold the copy's names
    bool cut;                   // the first answer ends after 10000 bytes, every later one at once
    bool gone;                  // with `cut`: every later request is answered 404
    const char* note;           // after " - " on the address's line; none when empty
};

void PrintTo(const PortLine& c, std::ostream* os) { *os << c.name; }

class AddressLines : public HostileSite, public ::testing::WithParamInterface<PortLine> {};

// The answer to a GET of the file: from the byte its Range asks for (206),
// or whole (200); cut short and closed when `cut`.
std::string file_answer(const std::string& request, const std::string& file, bool cut)
{
    const size_t range = request.find("\r\nRange: bytes=");
    const size_t from = range == std::string::npos ? 0 : std::stoul(request.substr(range + 15));
    std::string reply =
        range == std::string::npos
            ? testsupport::http_response(200, "OK", {"Content-Type: application/octet-stream"}, file)
            : testsupport::http_response(206, "Partial Content",
                                         {"Content-Type: application/octet-stream",
                                          "Content-Range: bytes " + std::to_string(from) + "-" +
                                              std::to_string(file.size() - 1) + "/" + std::to_string(file.size())},
                                         file.substr(from));
    if (cut)
        reply.resize(reply.size() - (file.size() - from) + (from == 0 ? 10000 : 0));
    return reply;
}

TEST_P(AddressLines, NameTheAddressWithItsPort)
{
    const PortLine c = GetParam();
    std::string file;
    for (int i = 0; i < 200000; ++i)
        file.push_back(static_cast<char>('a' + i % 23));
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    server.set_handler([&](const std::string& request, int) {
        if (asked_path(request) != "/big.bin" ||
            (c.gone && request.find("\r\nRange: bytes=") != std::string::npos &&
             request.find("\r\nRange: bytes=0-") == std::string::npos))
            return not_found();
        return ScriptedReply(file_answer(request, file, c.cut), ScriptedReply::After::Close);
    });
    if (c.directory_in_the_way)
        testsupport::block_copy_names(site_root(server), "big.bin");

    harvel_test::Ended e = run("OneFileDownloadThreads 1\nGetFile " + origin(server) + "/big.bin\n");
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;
    const std::string line = origin(server) + "/big.bin" + (*c.note ? std::string(" - ") + c.note : "") + "\r\n";
    EXPECT_NE(e.output.find(line), std::string::npos) << line << "\n" << e.output;
    EXPECT_EQ(e.output.find("http://127.0.0.1/"), std::string::npos) << e.output;
    // One line for the job, and one entry in the statistics, which says what the line says.
    const std::string stats_line = origin(server) + "/big.bin " + (c.gone ? "404" : "20");
    const size_t listed = e.output.find(stats_line);
    ASSERT_NE(listed, std::string::npos) << e.output;
    EXPECT_EQ(e.output.find(origin(server) + "/big.bin - "), e.output.rfind(origin(server) + "/big.bin - "))
        << e.output;
    if (*c.note) {
        EXPECT_NE(e.output.substr(listed, e.output.find('\n', listed) - listed).find(c.note), std::string::npos)
            << e.output;
    }
    if (c.cut) {
        const std::string kept = read_file(site_root(server) / "big.bin");
        EXPECT_GT(kept.size(), 0u);
        EXPECT_EQ(kept, file.substr(0, kept.size())) << "a true prefix";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, AddressLines,
    ::testing::Values(PortLine{"Saved", false, false, false, ""},
                      PortLine{"NotSaved", true, false, false, "nebylo ulozeno (chyba pri ukladani)"},
                      PortLine{"GivenUpWithAPartKept", false, true, false,
                               "ERROR - stranka nebyla stazena cela, ulozena jen jeji cast"},
                      // The file is gone when the rest is asked: the part stays, reported as one.
                      PortLine{"GoneWithAPartKept", false, true, true,
                               "ERROR - stranka nebyla stazena cela, ulozena jen jeji cast"}),
    [](const ::testing::TestParamInfo<PortLine>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A server that keeps failing costs a bounded number of requests per address.

struct ServerFault {
    const char* name;
    std::function<ScriptedReply()> reply;
};

const ServerFault kServerFaults[] = {
    {"Reset", [] { return ScriptedReply("", ScriptedReply::After::Reset); }},
    {"Garbage", [] { return ScriptedReply("\x01\x02 no answer at all\r\n\r\n", ScriptedReply::After::Close); }},
    {"Silence", [] { return ScriptedReply("", ScriptedReply::After::Keep); }},
    {"FoundWithoutLocation",
     [] {
         return ScriptedReply(
             testsupport::http_response(302, "Found", {"Content-Type: text/html"}, "<html>moved</html>"));
     }},
    {"BadChunk",
     [] {
         return ScriptedReply(testsupport::http_response(
             200, "OK", {"Content-Type: text/html", "Transfer-Encoding: chunked"}, "zz\r\n<html>\r\n0\r\n\r\n"));
     }},
};

// A fault, and whether links are probed before they are queued
// (MakeWebBrowsable on): the probe's requests count too.
using FailingCase = std::tuple<ServerFault, bool>;

void PrintTo(const ServerFault& f, std::ostream* os) { *os << f.name; }

class FailingServer : public HostileSite, public ::testing::WithParamInterface<FailingCase> {};

// Both roads an address takes into a run: a start address, and a link found
// on a page.
TEST_P(FailingServer, AsksEachAddressAtMostTheBudgetOfRequests)
{
    const auto& [fault, browsable] = GetParam();
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    serve(server, [&fault](const std::string& path) {
        if (path == "/index.html")
            return page("text/html", "<html><body><a href=\"linked\">l</a></body></html>");
        if (path == "/start.html" || path == "/linked")
            return fault.reply();
        return not_found();
    });

    const auto began = std::chrono::steady_clock::now();
    harvel_test::Ended e = run(std::string(browsable ? "MakeWebBrowsable on\n" : "") + "ConnectionTimeout 1\nGetWeb " +
                               origin(server) + "/start.html\nGetWeb " + origin(server) + "/index.html\n");
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    const std::vector<std::string> paths = asked_paths(server);
    server.stop();
    ASSERT_FALSE(e.timed_out) << joined(paths);
    EXPECT_EQ(e.exit_code, 0) << e.output;
    for (const char* failing : {"/start.html", "/linked"}) {
        const auto asked = std::count(paths.begin(), paths.end(), failing);
        EXPECT_GE(asked, 2) << failing << "\n" << joined(paths);
        EXPECT_LE(asked, FETCH_REQUESTS_PER_ADDRESS) << failing << "\n" << joined(paths);
    }
    // A silent server holds each address for one time-out per request.
    EXPECT_LE(seconds, 2 * FETCH_REQUESTS_PER_ADDRESS + 10) << joined(paths);
}

INSTANTIATE_TEST_SUITE_P(Faults, FailingServer, ::testing::Combine(::testing::ValuesIn(kServerFaults), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<FailingCase>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Probed" : "");
                         });

// ---------------------------------------------------------------------------
// Playlists from the network: their EntryRefs keep to the site and to
// MaxHops, and a playlist with a Content-Length is converted like any other.

TEST_F(HostileSite, PlaylistEntryRefsKeepToTheSite)
{
    write_file(dir / "secret.txt", "SECRET of this machine");
    ScriptedServer other;
    ASSERT_TRUE(other.ok());
    serve(other, [](const std::string&) { return page("video/x-ms-asf", "<asx></asx>"); });
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    const std::string secret = "file://" + (dir / "secret.txt").string();
    const std::string elsewhere = origin(other) + "/list.asx";
    serve(server, [&](const std::string& path) {
        if (path == "/a.asx")
            return page("video/x-ms-asf", "<ASX version=\"3.0\">\r\n  <EntryRef href=\"" + secret +
                                              "\"/>\r\n  <EntryRef href=\"" + elsewhere +
                                              "\"/>\r\n  <EntryRef href=\"b.asx\"/>\r\n</ASX>\r\n");
        if (path == "/b.asx")
            return page("video/x-ms-asf", "<asx><entryref href=\"/a.asx\"/></asx>");
        return not_found();
    });

    harvel_test::Ended e = run("GetWeb " + origin(server) + "/a.asx\n");
    const std::vector<std::string> paths = asked_paths(server);
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;
    EXPECT_EQ(other.requests().size(), 0u);
    EXPECT_FALSE(fs::exists(out / "FILE")) << joined(files_below(out));
    for (const std::string& file : files_below(out))
        EXPECT_EQ(read_file(out / file).find("SECRET"), std::string::npos) << file;
    // Served with a length, both playlists became pages of links; the one
    // on the site was fetched once.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/b.asx"), 1) << joined(paths);
    for (const char* list : {"a.asx", "b.asx"})
        EXPECT_EQ(read_file(site_root(server) / list).rfind("<html>\n  <body>\n", 0), 0u) << list;
}

TEST_F(HostileSite, PlaylistChainEndsAtMaxHops)
{
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    // Every playlist names a new one, with a longer query.
    serve(server, [](const std::string& path) {
        const std::string next = path.substr(1) + "x";
        return page("video/x-ms-asf", "<asx><entryref href=\"" + next + "\"/></asx>");
    });
    harvel_test::Ended e = run("MaxHops 4\nGetWeb " + origin(server) + "/chain.asx?n=0\n");
    const std::size_t asked = server.requests().size();
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;
    EXPECT_GE(asked, 4u);
    EXPECT_LE(asked, 6u);
}

// ---------------------------------------------------------------------------
// What the network says reaches the console through the display rule.

TEST_F(HostileSite, NetworkTextReachesTheConsoleAsVisibleEscapes)
{
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    serve(server, [](const std::string& path) {
        if (path == "/index.html")
            return page("text/html", "<html><body><a href=\"/x\x1b]0;owned\x07\x1b[2J\">x</a></body></html>");
        return page("text/plain", "x");
    });
    harvel_test::Ended e = run("GetWeb " + origin(server) + "/index.html\n");
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;
    for (const char c : e.output)
        EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\r' || c == '\t')
            << static_cast<int>(c) << "\n" << e.output;
    EXPECT_NE(e.output.find("\\x1b]0;owned\\x07"), std::string::npos) << e.output;
}

// The line of a failed connection names the address cut, however long.
TEST_F(HostileSite, SocketErrorLineShowsTheAddressCut)
{
    const testsupport::RefusingPort refusing;
    const int closed = refusing.port();
    ASSERT_NE(closed, 0);
    harvel_test::Ended e =
        run("GetFile http://127.0.0.1:" + std::to_string(closed) + "/" + std::string(500000, 'p') + "\n");
    ASSERT_FALSE(e.timed_out) << e.output.substr(0, 2000);
    EXPECT_NE(e.output.find("...(zkraceno)"), std::string::npos) << e.output.substr(0, 2000);
    // Each line naming the address would be half a megabyte.
    std::size_t longest = 0;
    for (std::size_t at = 0; at < e.output.size();) {
        const std::size_t end = std::min(e.output.find('\n', at), e.output.size());
        longest = std::max(longest, end - at);
        at = end + 1;
    }
    EXPECT_LT(longest, 5000u);
}

// ---------------------------------------------------------------------------
// MMS streams from the network.

// A live broadcast (MakeWebBrowsable off) is kept in pieces of at most
// MaxDocSize, each in a numbered file of its own and counted once; the
// broadcast ends with the first piece that brings nothing new.
TEST_F(HostileSite, LiveBroadcastPiecesEachGetAFileOfTheirOwn)
{
    constexpr std::uint32_t kPacket = 1000;
    testsupport::MmshScript script;
    script.header = testsupport::asf_header(kPacket, {{1, false, 0}}, true, 0);
    script.features = "\"broadcast\"";
    script.end_chunk = true;
    auto pieces = std::make_shared<std::atomic<int>>(0);
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    server.set_handler([script, pieces](const std::string& request, int connection) {
        testsupport::MmshScript s = script;
        if (request.find("xPlayStrm=1") != std::string::npos) {
            const int n = pieces->fetch_add(1);
            // Three pieces of new packets, then the broadcast is over.
            if (n < 3)
                s.media.assign(30, std::string(kPacket, static_cast<char>('a' + n)));
        }
        return testsupport::mmsh_handler(s)(request, connection);
    });
    harvel_test::Ended e = run("MaxDocSize 10000\nGetFile mms://127.0.0.1:" + std::to_string(server.port()) +
                               "/radio/live\n");
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;
    const fs::path site = out / "MMS" / ("127.0.0.1_" + std::to_string(server.port())) / "radio";
    std::vector<std::string> names = files_below(site);
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names, (std::vector<std::string>{"1.live", "2.live", "live"})) << joined(files_below(out));
    std::vector<std::string> bodies;
    for (const std::string& name : names) {
        bodies.push_back(read_file(site / name));
        EXPECT_EQ(bodies.back().size(), 10000u) << name;
        EXPECT_EQ(bodies.back().substr(0, script.header.size()), script.header) << name;
    }
    EXPECT_NE(bodies[0], bodies[1]);
    EXPECT_NE(bodies[1], bodies[2]);
    EXPECT_EQ(harvel_test::files_saved(e.output), 3) << e.output;
    EXPECT_EQ(pieces->load(), 4);
}

// An mms:// address whose servers are down leaves no file, and an earlier
// copy as it was.
TEST_F(HostileSite, UnreachableStreamLeavesTheEarlierCopy)
{
    const testsupport::RefusingPort refusing;
    const int closed = refusing.port();
    ASSERT_NE(closed, 0);
    const fs::path copy = out / "MMS" / ("127.0.0.1_" + std::to_string(closed)) / "clip.asf";
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier);
        if (earlier)
            write_file(copy, "good copy");
        harvel_test::Ended e = run("GetFile mms://127.0.0.1:" + std::to_string(closed) + "/clip.asf\n");
        ASSERT_FALSE(e.timed_out) << e.output;
        EXPECT_EQ(files_below(out), earlier ? std::vector<std::string>{fs::relative(copy, out).string()}
                                            : std::vector<std::string>{})
            << e.output;
        if (earlier) {
            EXPECT_EQ(read_file(copy), "good copy");
        }
        EXPECT_EQ(harvel_test::files_saved(e.output), 0) << e.output;
    }
}

}  // namespace

namespace {

// A port nobody listens on: bound for a moment to learn a free one.
int refused_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        if (fd >= 0)
            close(fd);
        return 0;
    }
    close(fd);
    return ntohs(a.sin_port);
}

// A refused connection is a failed request like any other: the address's
// budget bounds the connects (each shows one error line).
TEST_F(HostileSite, ARefusedPortSpendsTheAddressBudgetOfRequests)
{
    const int port = refused_port();
    ASSERT_NE(port, 0);
    harvel_test::Ended e = run("GetPage http://127.0.0.1:" + std::to_string(port) + "/x.html\n");
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;
    size_t refused = 0;
    for (size_t at = e.output.find("Connection refused"); at != std::string::npos;
         at = e.output.find("Connection refused", at + 1))
        ++refused;
    EXPECT_GE(refused, 1u) << e.output;
    EXPECT_LE(refused, size_t{FETCH_REQUESTS_PER_ADDRESS}) << e.output;
    EXPECT_NE(e.output.find("ERROR - stranka nebyla stazena"), std::string::npos) << e.output;
}

}  // namespace
