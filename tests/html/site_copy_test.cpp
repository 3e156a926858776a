// The whole program against real servers on 127.0.0.1: a small site served
// by nginx (over HTTP and HTTPS) copied with GetWeb and GetPage, a redirect
// chain, compressed and chunked replies. Every run is a child process with a
// configuration made for it, killed when it outlasts its bound; the saved
// pages are then read back and each of their links is followed on disk the
// way a browser would follow it from a file: address.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "runtime/ascii.h"
#include "runtime/charsets.h"
#include "runtime/strings.h"
#include "tests/engine/run_harvel.h"
#include "tests/support/doc_servers.h"
#include "tests/support/files.h"
#include "tests/support/mirror_links.h"
#include "tests/support/nginx.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::NginxServer;
using testsupport::ScriptedReply;
using testsupport::ScriptedServer;

namespace {

const std::string kProgram = HARVEL_BINARY;
const fs::path kSite = fs::path(HARVEL_SOURCE_DIR) / "tests" / "html" / "fixtures" / "site";
const char kReportLine[] = "Celkem ulozenych souboru:";
const int kRunLimitMs = 60000;

using namespace testsupport::mirror_links;
using testsupport::read_file;
using testsupport::write_file;

std::string replace_all(std::string s, const std::string& from, const std::string& to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Binary bytes that no text handling leaves alone: NULs, CR LF, high bytes.
std::string binary_bytes(size_t n, unsigned seed)
{
    std::string s;
    s.reserve(n);
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s += static_cast<char>((i % 61 == 0) ? 0 : (i % 67 == 0) ? '\r' : (i % 71 == 0) ? '\n' : (x >> 16) & 0xff);
    }
    return s;
}

// The images of the fixture site, made at run time (path under the root).
const std::vector<std::string> kImages = {"img/logo.png", "img/bg.png", "img/s.png", "img/a b.png", "sub/deep/p.png"};

std::string image_of(size_t index)
{
    return binary_bytes(200 + 37 * index, static_cast<unsigned>(index + 1));
}

// Puts the fixture site under the document root of `server`, with its
// "@ORIGIN@" placeholders standing for `origin`, and the images beside it.
void install_site(NginxServer& server, const std::string& origin)
{
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(kSite)) {
        if (!e.is_regular_file())
            continue;
        const std::string relative = fs::relative(e.path(), kSite).string();
        ASSERT_TRUE(server.write_file(relative, replace_all(read_file(e.path()), "@ORIGIN@", origin))) << relative;
    }
    for (size_t i = 0; i < kImages.size(); ++i)
        ASSERT_TRUE(server.write_file(kImages[i], image_of(i)));
}

// The link of an <a> element of a saved page, found by its text.
std::string anchor_link(const fs::path& page, const std::string& anchor_text)
{
    const std::regex r("href=\"([^\"]*)\"[^>]*>" + anchor_text + "<");
    const std::string text = read_file(page);
    std::smatch m;
    return std::regex_search(text, m, r) ? m[1].str() : std::string("<no such anchor: ") + anchor_text + ">";
}

// The text from the first "<script" to the end of its element.
std::string script_of(const std::string& page)
{
    const size_t from = page.find("<script");
    const size_t to = page.find("</script>", from);
    if (from == std::string::npos || to == std::string::npos)
        return "";
    return page.substr(from, to + 9 - from);
}

class SiteCopy : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = tmp.path();
        out = dir / "out";
        fs::create_directories(out);
    }

    // Runs the program with the common settings and `lines`.
    harvel_test::Ended run(const std::string& lines, int threads)
    {
        const fs::path conf = dir / "harvel.conf";
        write_file(conf, "FileRoot " + out.string() + "/\n" + "NumberOfThreads " + std::to_string(threads) +
                             "\n"
                             "ThreadOnlineChanges off\n"
                             "AutoSave 0\n"
                             "ConnectionTimeout 10\n"
                             "AdjustHTML on\n"
                             "SaveLinksRelative on\n" +
                             lines);
        return harvel_test::run(kProgram, {"-f", conf.string()}, dir.string(), kRunLimitMs);
    }

    fs::path mirror_root(const std::string& scheme, uint16_t port) const
    {
        return out / scheme / ("127.0.0.1_" + std::to_string(port));
    }

    // Makes a self-signed certificate and its key for 127.0.0.1.
    bool make_certificate(std::string& cert, std::string& key)
    {
        cert = (dir / "cert.pem").string();
        key = (dir / "key.pem").string();
        harvel_test::Ended e = harvel_test::run(
            "/usr/bin/openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                 "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1"},
            "", 30000);
        return e.exit_code == 0 && fs::exists(cert) && fs::exists(key);
    }

    testsupport::TempDir tmp{"harvel_site"};
    fs::path dir;
    fs::path out;
};

// ---------------------------------------------------------------------------
// The fixture site through nginx.

const char kSiteLocations[] = "    location = /old.html { return 301 /sub/b.html; }\n";

struct SiteRun {
    int threads;
    bool browsable;  // MakeWebBrowsable
    bool tls;
};

void PrintTo(const SiteRun& r, std::ostream* os)
{
    *os << r.threads << " workers" << (r.browsable ? ", MakeWebBrowsable" : "") << (r.tls ? ", HTTPS" : "");
}

std::string run_name(const ::testing::TestParamInfo<SiteRun>& info)
{
    return std::string(info.param.tls ? "Https" : "Http") + (info.param.browsable ? "Browsable" : "Plain") +
           std::to_string(info.param.threads) + "Workers";
}

class WholeSite : public SiteCopy, public ::testing::WithParamInterface<SiteRun> {};

TEST_P(WholeSite, EverySavedLinkOpensItsCopyOnDisk)
{
    if (!NginxServer::available())
        GTEST_SKIP() << "nginx is not installed";
    const SiteRun p = GetParam();
    NginxServer server(kSiteLocations);
    if (p.tls) {
        std::string cert, key;
        ASSERT_TRUE(make_certificate(cert, key)) << "openssl could not make a certificate";
        server.use_tls(cert, key);
    }
    ASSERT_TRUE(server.start()) << server.error();
    const std::string scheme = p.tls ? "https" : "http";
    const std::string origin = scheme + "://127.0.0.1:" + std::to_string(server.port());
    install_site(server, origin);

    harvel_test::Ended e = run("GetWeb " + origin + "/\n" + (p.browsable ? "MakeWebBrowsable on\n" : ""), p.threads);
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;
    EXPECT_NE(e.output.find(kReportLine), std::string::npos) << e.output;

    const Mirror m = read_mirror(mirror_root(p.tls ? "HTTPS" : "HTTP", server.port()));
    for (const char* path : {"/", "/index.html", "/a.html", "/q.html?x=1&y=2", "/style.css", "/sub/",
                             "/sub/b.html", "/sub/deep/c.html", "/base/page.html"}) {
        ASSERT_EQ(m.pages.count(origin + path), 1u) << path << " not saved; saved:\n" << describe(m) << e.output;
    }
    ASSERT_EQ(m.redirects.count(origin + "/old.html"), 1u) << describe(m);
    EXPECT_TRUE(same_file(through_redirects(m.redirects.at(origin + "/old.html")), m.pages.at(origin + "/sub/b.html")));

    // The images, byte for byte, where their addresses put them.
    for (size_t i = 0; i < kImages.size(); ++i)
        EXPECT_EQ(read_file(m.root / kImages[i]), image_of(i)) << kImages[i];

    const std::vector<std::string> faults = broken_links(m, origin);
    EXPECT_TRUE(faults.empty()) << joined(faults) << "saved:\n" << describe(m);

    // Each link of the start page opens the copy of what it named online.
    const fs::path start = m.pages.at(origin + "/");
    const std::vector<std::pair<std::string, std::string>> anchors = {
        {"relative", "/sub/b.html"},          {"root-relative with a fragment", "/sub/deep/c.html"},
        {"absolute", "/a.html"},              {"with a query", "/q.html?x=1&y=2"},
        {"moved", "/sub/b.html"},             {"with a base", "/base/page.html"},
        {"a folder", "/sub/"},
    };
    for (const auto& [text, target] : anchors) {
        const std::string link = anchor_link(start, text);
        std::optional<fs::path> opened = open_from_disk(start, link);
        ASSERT_TRUE(opened.has_value()) << text << ": " << link;
        EXPECT_TRUE(same_file(through_redirects(*opened), m.pages.at(origin + target)))
            << text << ": " << link << " opens " << opened->string();
    }
    // A probed redirect is linked straight to where it ends.
    if (p.browsable) {
        std::optional<fs::path> moved = open_from_disk(start, anchor_link(start, "moved"));
        ASSERT_TRUE(moved.has_value());
        EXPECT_TRUE(same_file(*moved, m.pages.at(origin + "/sub/b.html")));
    }
    // The page with a base: its links follow the base, not its own folder.
    const fs::path based = m.pages.at(origin + "/base/page.html");
    std::optional<fs::path> b = open_from_disk(based, anchor_link(based, "b"));
    ASSERT_TRUE(b.has_value());
    EXPECT_TRUE(same_file(*b, m.pages.at(origin + "/sub/b.html")));

    // Inline script is text, not markup: it comes out as it went in.
    const std::string script = script_of(read_file(kSite / "index.html"));
    ASSERT_NE(script.find("for(i=0;i<n;i++)"), std::string::npos);
    EXPECT_NE(read_file(start).find(script), std::string::npos) << read_file(start);
}

INSTANTIATE_TEST_SUITE_P(Runs, WholeSite,
                         ::testing::Values(SiteRun{1, false, false}, SiteRun{4, false, false},
                                           SiteRun{1, true, false}, SiteRun{4, true, false},
                                           SiteRun{4, false, true}, SiteRun{1, true, true}),
                         run_name);

TEST_F(SiteCopy, OnePageComesWithItsResourcesButNotWithThePagesItLinks)
{
    if (!NginxServer::available())
        GTEST_SKIP() << "nginx is not installed";
    NginxServer server(kSiteLocations);
    ASSERT_TRUE(server.start()) << server.error();
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    install_site(server, origin);

    harvel_test::Ended e = run("GetPage " + origin + "/index.html\n", 2);
    const std::string requests = server.access_log();
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;
    EXPECT_NE(e.output.find(kReportLine), std::string::npos) << e.output;

    const Mirror m = read_mirror(mirror_root("HTTP", server.port()));
    ASSERT_EQ(m.pages.count(origin + "/index.html"), 1u) << describe(m);
    EXPECT_EQ(m.pages.count(origin + "/style.css"), 1u) << describe(m);
    // The images of the page, of its style attribute and of its style sheet.
    for (const char* image : {"img/logo.png", "img/s.png", "img/bg.png"}) {
        const auto at = std::find(kImages.begin(), kImages.end(), image);
        EXPECT_EQ(read_file(m.root / image), image_of(static_cast<size_t>(at - kImages.begin()))) << image;
    }
    // Nothing that is only reached through <a href> was fetched.
    for (const char* request : {"GET /a.html ", "GET /q.html?", "GET /old.html ", "GET /sub/ ", "GET /sub/b.html ",
                                "GET /sub/deep/c.html ", "GET /base/page.html "})
        EXPECT_EQ(requests.find(request), std::string::npos) << request << "\n" << requests;
    EXPECT_EQ(m.pages.size(), 2u) << describe(m);

    // The resources open from disk; the page links stay as they were.
    const fs::path page = m.pages.at(origin + "/index.html");
    const std::string text = read_file(page);
    for (const char* link : {"style.css", "img/logo.png"}) {
        EXPECT_NE(text.find(std::string("\"") + link + "\""), std::string::npos) << link;
        EXPECT_TRUE(fs::is_regular_file(page.parent_path() / link)) << link;
    }
    EXPECT_NE(text.find("url('img/s.png')"), std::string::npos);
    EXPECT_EQ(anchor_link(page, "relative"), "sub/b.html");
    EXPECT_EQ(anchor_link(page, "absolute"), origin + "/a.html");
    std::vector<std::string> faults;
    const std::string sheet = read_file(m.pages.at(origin + "/style.css"));
    for (const std::string& link : links_in(sheet.substr(0, sheet.rfind(kSourceMark)))) {
        std::optional<fs::path> target = open_from_disk(m.pages.at(origin + "/style.css"), link);
        if (!target || !fs::is_regular_file(*target))
            faults.push_back("style.css: " + link);
    }
    EXPECT_TRUE(faults.empty()) << joined(faults);
}

// ---------------------------------------------------------------------------
// A redirect chain: /a answers 302 to /b, /b 301 to the absolute address of
// /c.html, which is the page.

ScriptedReply chain_reply(const std::string& request, const std::string& origin)
{
    const std::string line = request.substr(0, request.find("\r\n"));
    const bool head = starts_with(line, "HEAD ");
    const size_t from = line.find(' ') + 1;
    const std::string path = line.substr(from, line.find(' ', from) - from);

    int status = 200;
    std::string reason = "OK";
    std::vector<std::string> headers = {"Content-Type: text/html"};
    std::string body;
    if (path == "/start.html") {
        body = "<html><body><a href=\"a\">chain</a> <a href=\"c.html\">end</a></body></html>\n";
    } else if (path == "/a") {
        status = 302;
        reason = "Found";
        headers.push_back("Location: /b");
        body = "<html><body>moved to b</body></html>\n";
    } else if (path == "/b") {
        status = 301;
        reason = "Moved Permanently";
        headers.push_back("Location: " + origin + "/c.html");
        body = "<html><body>moved to c</body></html>\n";
    } else if (path == "/c.html") {
        body = "<html><body><p>The end of the chain</p><a href=\"start.html\">again</a></body></html>\n";
    } else {
        status = 404;
        reason = "Not Found";
        body = "<html><body>no</body></html>\n";
    }
    if (head) {
        headers.push_back("Content-Length: " + std::to_string(body.size()));
        body.clear();
    }
    return ScriptedReply(testsupport::http_response(status, reason, headers, body));
}

struct ChainRun {
    const char* start;  // the path of the start address
    bool browsable;
};

void PrintTo(const ChainRun& r, std::ostream* os)
{
    *os << "start " << r.start << (r.browsable ? ", MakeWebBrowsable" : "");
}

std::string chain_name(const ::testing::TestParamInfo<ChainRun>& info)
{
    return std::string(std::string(info.param.start) == "/a" ? "FromTheFirstHop" : "FromALinkingPage") +
           (info.param.browsable ? "Browsable" : "Plain");
}

class RedirectChain : public SiteCopy, public ::testing::WithParamInterface<ChainRun> {};

TEST_P(RedirectChain, EveryHopGetsARedirectPageLeadingToTheNext)
{
    const ChainRun p = GetParam();
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    server.set_handler([origin](const std::string& request, int) { return chain_reply(request, origin); });

    harvel_test::Ended e = run("GetWeb " + origin + p.start + "\n" + (p.browsable ? "MakeWebBrowsable on\n" : ""), 2);
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;

    // The page at the end of the chain is saved once, whichever address
    // its closing comment names.
    const Mirror m = read_mirror(mirror_root("HTTP", server.port()));
    std::vector<fs::path> ends;
    for (const auto& [address, file] : m.pages)
        if (read_file(file).find("The end of the chain") != std::string::npos)
            ends.push_back(file);
    ASSERT_EQ(ends.size(), 1u) << describe(m) << e.output;
    const fs::path end = ends.front();
    for (const char* hop : {"/a", "/b"}) {
        ASSERT_EQ(m.redirects.count(origin + hop), 1u) << hop << " has no redirect page; saved:\n" << describe(m);
        EXPECT_TRUE(same_file(through_redirects(m.redirects.at(origin + hop)), end)) << hop;
    }
    // Every refresh target (and every other saved link) exists on disk.
    const std::vector<std::string> faults = broken_links(m, origin);
    EXPECT_TRUE(faults.empty()) << joined(faults) << "saved:\n" << describe(m);
    if (std::string(p.start) == "/start.html") {
        const fs::path start = m.pages.at(origin + "/start.html");
        std::optional<fs::path> chain = open_from_disk(start, anchor_link(start, "chain"));
        ASSERT_TRUE(chain.has_value());
        EXPECT_TRUE(same_file(through_redirects(*chain), end));
    }
}

INSTANTIATE_TEST_SUITE_P(Starts, RedirectChain,
                         ::testing::Values(ChainRun{"/start.html", false}, ChainRun{"/start.html", true},
                                           ChainRun{"/a", false}),
                         chain_name);

// ---------------------------------------------------------------------------
// Compressed and chunked replies.

TEST_F(SiteCopy, CompressedRepliesAreStoredDecoded)
{
    if (!NginxServer::available())
        GTEST_SKIP() << "nginx is not installed";
    // text/html is always among the compressed types.
    NginxServer server("    gzip on;\n    gzip_types text/css;\n    gzip_min_length 0;\n");
    ASSERT_TRUE(server.start()) << server.error();
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    std::string sheet;
    for (int i = 0; i < 800; ++i)
        sheet += ".c" + std::to_string(i) + " { color: #" + std::to_string(100000 + i * 7) + "; }\n";
    std::string page = "<html><head><link rel=\"stylesheet\" href=\"big.css\"></head><body>\n";
    for (int i = 0; i < 800; ++i)
        page += "<p>line " + std::to_string(i) + " of the page</p>\n";
    page += "</body></html>\n";
    ASSERT_TRUE(server.write_file("gz/page.html", page));
    ASSERT_TRUE(server.write_file("gz/big.css", sheet));

    harvel_test::Ended e = run("GetWeb " + origin + "/gz/page.html\n", 2);
    const std::string requests = server.access_log();
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;

    // nginx sent far fewer bytes than the files hold: the replies were compressed.
    const std::regex sent("\"GET /gz/(page\\.html|big\\.css) HTTP/1\\.1\" 200 (\\d+)");
    int compressed = 0;
    for (std::sregex_iterator it(requests.begin(), requests.end(), sent), end; it != end; ++it) {
        const size_t original = (*it)[1].str() == "big.css" ? sheet.size() : page.size();
        EXPECT_LT(std::stoul((*it)[2].str()), original / 2) << requests;
        ++compressed;
    }
    EXPECT_EQ(compressed, 2) << requests;

    const fs::path root = mirror_root("HTTP", server.port());
    const std::string saved_page = read_file(root / "gz" / "page.html");
    const std::string saved_sheet = read_file(root / "gz" / "big.css");
    EXPECT_TRUE(starts_with(saved_page, page)) << saved_page.substr(0, 200);
    EXPECT_TRUE(starts_with(saved_sheet, sheet)) << saved_sheet.substr(0, 200);
    EXPECT_NE(saved_page.find(kSourceMark), std::string::npos);
    EXPECT_NE(saved_sheet.find(kSourceMark), std::string::npos);
}

TEST_F(SiteCopy, ChunkedRepliesAreStoredWhole)
{
    std::string page = "<html><body>\n";
    for (int i = 0; i < 600; ++i)
        page += "<p>paragraph " + std::to_string(i) + "</p>\n";
    page += "<img src=\"data.bin\"></body></html>\n";
    const std::string data = binary_bytes(70001, 7);

    // Chunks of odd sizes, sent in pieces that cut through chunk heads.
    auto chunks_of = [](const std::string& s, const std::vector<size_t>& sizes) {
        std::vector<std::string> out;
        size_t at = 0;
        for (size_t i = 0; at < s.size(); ++i) {
            const size_t n = std::min(sizes[i % sizes.size()], s.size() - at);
            out.push_back(s.substr(at, n));
            at += n;
        }
        return out;
    };
    auto chunked = [](const std::string& type, const std::vector<std::string>& chunks) {
        ScriptedReply r(testsupport::http_response(200, "OK", {"Content-Type: " + type, "Transfer-Encoding: chunked"},
                                                   testsupport::chunked_body(chunks)));
        for (size_t cut = 97; cut < r.bytes.size(); cut += 1531)
            r.splits.push_back(cut);
        return r;
    };
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    const ScriptedReply page_reply = chunked("text/html", chunks_of(page, {1, 700, 3, 4096}));
    const ScriptedReply data_reply = chunked("application/octet-stream", chunks_of(data, {4096, 1, 8191, 10}));
    server.set_handler([page_reply, data_reply](const std::string& request, int) {
        if (starts_with(request, "GET /page.html "))
            return page_reply;
        if (starts_with(request, "GET /data.bin "))
            return data_reply;
        return ScriptedReply(testsupport::http_response(404, "Not Found", {}, ""));
    });
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

    harvel_test::Ended e = run("GetWeb " + origin + "/page.html\n", 1);
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;

    const fs::path root = mirror_root("HTTP", server.port());
    EXPECT_EQ(read_file(root / "data.bin"), data);
    const std::string saved_page = read_file(root / "page.html");
    EXPECT_TRUE(starts_with(saved_page, page)) << saved_page.substr(0, 200);
    EXPECT_EQ(saved_page.find("\r\n"), std::string::npos) << "chunk framing left in the page";
}

// ---------------------------------------------------------------------------
// Pagination: links of a page whose address has a query are resolved
// against the page's own address, whatever its local name.

// Pages list.php?page=1..3, each linking to the next by its query alone.
ScriptedReply pagination_reply(const std::string& request)
{
    const std::string line = request.substr(0, request.find("\r\n"));
    const bool head = starts_with(line, "HEAD ");
    for (int n = 1; n <= 3; ++n) {
        if (line.find(" /list.php?page=" + std::to_string(n) + " ") == std::string::npos)
            continue;
        const std::string next = n < 3 ? "<a href=\"?page=" + std::to_string(n + 1) + "\">next</a>" : "";
        const std::string body = "<html><body>Page " + std::to_string(n) + " " + next + "</body></html>";
        if (head)
            return ScriptedReply(testsupport::http_response(
                200, "OK", {"Content-Type: text/html", "Content-Length: " + std::to_string(body.size())}, ""));
        return ScriptedReply(testsupport::http_response(200, "OK", {"Content-Type: text/html"}, body));
    }
    return ScriptedReply(testsupport::http_response(404, "Not Found", {}, ""));
}

class Pagination : public SiteCopy, public ::testing::WithParamInterface<bool> {};

TEST_P(Pagination, QueryLinksAskForThePagesOwnAddress)
{
    const bool browsable = GetParam();
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    server.set_handler([](const std::string& request, int) { return pagination_reply(request); });
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

    harvel_test::Ended e =
        run("GetWeb " + origin + "/list.php?page=1\n" + (browsable ? "MakeWebBrowsable on\n" : ""), 1);
    const std::vector<std::string> requests = server.requests();
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;

    std::string asked;
    for (const std::string& r : requests) {
        const std::string line = r.substr(0, r.find("\r\n"));
        asked += "  " + line + "\n";
        EXPECT_NE(line.find(" /list.php?page="), std::string::npos) << "a request for a local name: " << line;
    }
    const Mirror m = read_mirror(mirror_root("HTTP", server.port()));
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(m.pages.count(origin + "/list.php?page=" + std::to_string(n)), 1u)
            << "page " << n << " not saved; asked:\n" << asked << "saved:\n" << describe(m);
    const std::vector<std::string> faults = broken_links(m, origin);
    EXPECT_TRUE(faults.empty()) << joined(faults) << "saved:\n" << describe(m);
}

INSTANTIATE_TEST_SUITE_P(Modes, Pagination, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Browsable" : "Plain");
                         });

// ---------------------------------------------------------------------------
// A reply's file name: the link of the saved page and the stored copy name
// the same file, whether the run asks the server for names or not.

// index.html links to "get" (and to "get?id=7"), which the server answers
// with a file name of its own (Content-Disposition).
ScriptedReply named_reply(const std::string& request)
{
    const std::string line = request.substr(0, request.find("\r\n"));
    const bool head = starts_with(line, "HEAD ");
    const std::string page = "<html><body><a href=\"get\">plain</a> <a href=\"get?id=7\">query</a></body></html>";
    if (line.find(" /index.html ") != std::string::npos)
        return ScriptedReply(testsupport::http_response(200, "OK", {"Content-Type: text/html"}, head ? "" : page));
    if (line.find(" /get") != std::string::npos) {
        const std::string body = line.find("id=7") != std::string::npos ? "data seven" : "data plain";
        std::vector<std::string> headers = {"Content-Type: application/octet-stream",
                                            "Content-Disposition: attachment; filename=\"report.bin\""};
        if (head)
            headers.push_back("Content-Length: " + std::to_string(body.size()));
        return ScriptedReply(testsupport::http_response(200, "OK", headers, head ? "" : body));
    }
    return ScriptedReply(testsupport::http_response(404, "Not Found", {}, ""));
}

class ReplyFileName : public SiteCopy, public ::testing::WithParamInterface<bool> {};

TEST_P(ReplyFileName, TheLinkOpensTheStoredCopy)
{
    const bool browsable = GetParam();
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    server.set_handler([](const std::string& request, int) { return named_reply(request); });
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

    harvel_test::Ended e = run("GetWeb " + origin + "/index.html\n" + (browsable ? "MakeWebBrowsable on\n" : ""), 1);
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;

    const Mirror m = read_mirror(mirror_root("HTTP", server.port()));
    ASSERT_EQ(m.pages.count(origin + "/index.html"), 1u) << describe(m);
    const fs::path page = m.pages.at(origin + "/index.html");
    for (const auto& [anchor, body] : {std::pair{"plain", "data plain"}, std::pair{"query", "data seven"}}) {
        SCOPED_TRACE(anchor);
        const std::string link = anchor_link(page, anchor);
        const std::optional<fs::path> target = open_from_disk(page, link);
        ASSERT_TRUE(target) << link;
        EXPECT_EQ(read_file(*target), body) << link << "\nstored:\n" << stored_files(m.root);
    }
    const std::vector<std::string> faults = broken_links(m, origin);
    EXPECT_TRUE(faults.empty()) << joined(faults) << "saved:\n" << describe(m);
}

INSTANTIATE_TEST_SUITE_P(Modes, ReplyFileName, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Browsable" : "Plain");
                         });

// ---------------------------------------------------------------------------
// A level too long for the file system once its 8-bit bytes are written as
// escapes: a page in windows-1250 links to a name of 142 bytes that takes
// 402 bytes on disk. The store shortens it, and the page's link names the
// shortened copy.

// "dlouhy-", 130 times "ž" in windows-1250 and ".html".
const std::string kLatin2Name = "dlouhy-" + std::string(130, '\x9e') + ".html";

ScriptedReply latin2_reply(const std::string& request)
{
    const std::string line = request.substr(0, request.find("\r\n"));
    const std::vector<std::string> headers = {"Content-Type: text/html; charset=windows-1250"};
    if (line.find(" /index.html ") != std::string::npos)
        return ScriptedReply(testsupport::http_response(
            200, "OK", headers, "<html><body><a href=\"" + kLatin2Name + "\">long</a></body></html>"));
    if (line.find(" /dlouhy-") != std::string::npos)
        return ScriptedReply(testsupport::http_response(200, "OK", headers, "<html><body>far</body></html>"));
    return ScriptedReply(testsupport::http_response(404, "Not Found", {}, ""));
}

TEST_F(SiteCopy, ALevelTooLongOnDiskIsShortenedAndItsLinkFollows)
{
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    server.set_handler([](const std::string& request, int) { return latin2_reply(request); });
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

    harvel_test::Ended e = run("GetWeb " + origin + "/index.html\n", 1);
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;

    const fs::path root = mirror_root("HTTP", server.port());
    const fs::path page = root / "index.html";
    // A browser reads the link in the page's charset; escapes read alike in any.
    const std::string link = convert_charset(anchor_link(page, "long"), "windows-1250", "UTF-8");
    const std::optional<fs::path> target = open_from_disk(page, link);
    ASSERT_TRUE(target) << link;
    EXPECT_LE(target->filename().string().size(), 255u);
    EXPECT_TRUE(starts_with(read_file(*target), "<html><body>far</body></html>"))
        << link << "\nstored:\n" << stored_files(root) << e.output;
}

// ---------------------------------------------------------------------------
// Links to copies stored under another name than their address gives:
// every page's link to such an address opens the copy, whichever request
// found the name and whichever page links the address first.

// A link of a saved page and what the copy it opens holds (a page's own
// title, or a file's whole bytes).
struct LinkCase {
    const char* page;    // the saved page, under the mirror root
    const char* anchor;  // the text of its <a> element
    std::string holds;
};

// Follows each link on disk (through redirect pages) and reads the copy it
// opens; `charset`: that of the pages, in which a browser reads their links.
void expect_links_open(const fs::path& root, const std::vector<LinkCase>& cases, const std::string& charset = "")
{
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(std::string(c.page) + ": " + c.anchor);
        std::string link = anchor_link(root / c.page, c.anchor);
        if (!charset.empty())
            link = convert_charset(link, charset.c_str(), "UTF-8");
        const std::optional<fs::path> target = open_from_disk(root / c.page, link);
        ASSERT_TRUE(target) << link;
        const std::string copy = read_file(through_redirects(*target));
        EXPECT_NE(copy.find(c.holds), std::string::npos) << link << " opens " << target->string() << "\nstored:\n"
                                                          << stored_files(root);
    }
}

std::string titled_page(const std::string& title, const std::string& body)
{
    return "<html><head><title>" + title + "</title></head><body>" + body + "</body></html>";
}

// Apache with MultiViews answers "/about" from about.html, "/data" from
// data.json, "/logo" from logo.png, naming the file in Content-Location.
const std::string kLogoBytes = binary_bytes(300, 7);
const std::vector<std::pair<std::string, std::string>> kNegotiatedFiles = {
    {"index.html", titled_page("home", "<a href=\"/about\">about</a> <a href=\"/about.html\">about.html</a> "
                                       "<a href=\"/docs/\">docs/</a> <a href=\"/docs\">docs</a> "
                                       "<a href=\"/docs/intro\">intro</a> <a href=\"/docs/intro/\">intro/</a> "
                                       "<a href=\"/contact\">contact</a> <a href=\"/data\">data</a> "
                                       "<a href=\"/logo\">logo</a>")},
    {"docs/intro.html",
     titled_page("intro", "<a href=\"../docs/\">docs</a> <a href=\"setup\">setup</a> <a href=\"/data\">data</a>")},
    {"docs/index.html", titled_page("docs", "<a href=\"intro\">intro</a> <a href=\"../about\">about</a>")},
    {"docs/setup.html", titled_page("setup", "")},
    {"about.html", titled_page("about", "")},
    {"contact.html", titled_page("contact", "")},
    {"data.json", "{\"data\": [1, 2, 3]}\n"},
    {"logo.png", kLogoBytes},
};

class NegotiatedSite : public SiteCopy, public ::testing::WithParamInterface<int> {};

TEST_P(NegotiatedSite, EveryLinkOpensTheCopyWhicheverPageLinksItFirst)
{
    using testsupport::DocServer;
    using testsupport::DocServerKind;
    if (!DocServer::negotiation_available(DocServerKind::Apache))
        GTEST_SKIP() << "apache2 with mod_negotiation is not installed";
    DocServer server(DocServerKind::Apache);
    server.negotiate_extensions();
    for (const auto& [path, content] : kNegotiatedFiles)
        ASSERT_TRUE(server.write_file(path, content)) << path;
    ASSERT_TRUE(server.start()) << server.error();
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

    harvel_test::Ended e = run("GetWeb " + origin + "\nDefaultPage index.html\nMakeWebBrowsable on\n", GetParam());
    const std::string asked = server.access_log();
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;

    SCOPED_TRACE("asked:\n" + asked);
    expect_links_open(mirror_root("HTTP", server.port()),
                      {
                          {"index.html", "about", "<title>about</title>"},
                          {"index.html", "about.html", "<title>about</title>"},
                          {"index.html", "docs/", "<title>docs</title>"},
                          {"index.html", "docs", "<title>docs</title>"},
                          {"index.html", "intro", "<title>intro</title>"},
                          {"index.html", "contact", "<title>contact</title>"},
                          {"index.html", "data", "{\"data\": [1, 2, 3]}"},
                          {"index.html", "logo", kLogoBytes},
                          {"docs/intro.html", "docs", "<title>docs</title>"},
                          {"docs/intro.html", "setup", "<title>setup</title>"},
                          {"docs/intro.html", "data", "{\"data\": [1, 2, 3]}"},
                          {"docs/index.html", "intro", "<title>intro</title>"},
                          {"docs/index.html", "about", "<title>about</title>"},
                      });
}

INSTANTIATE_TEST_SUITE_P(Workers, NegotiatedSite, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "Workers";
                         });

// A small web application: it refuses HEAD under /nohead/ (405, as many
// do), and holds the pages its windows-1250 page links by raw bytes
// ("strana-\xE8", "clanek-\xE8.html") only under their UTF-8 names, which
// the second request of such a link finds. The page's charset is named
// only by the HTTP header.
ScriptedReply application_reply(const std::string& request)
{
    const std::string line = ascii_lower_text(request.substr(0, request.find("\r\n")));
    const bool head = starts_with(line, "head ");
    const auto page = [head](const std::string& type, const std::string& body) {
        return ScriptedReply(testsupport::http_response(
            200, "OK", {"Content-Type: " + type, "Content-Length: " + std::to_string(body.size())},
            head ? "" : body));
    };
    const auto asks = [&line](const std::string& path) { return line.find(" " + path + " ") != std::string::npos; };
    if (head && line.find(" /nohead/") != std::string::npos)
        return ScriptedReply(testsupport::http_response(405, "Method Not Allowed", {"Allow: GET"}, ""));
    if (asks("/index.html"))
        return page("text/html", titled_page("home", "<a href=\"/nohead/page\">nohead</a> "
                                                     "<a href=\"/cs/index.html\">cs</a>"));
    if (asks("/nohead/page"))
        return page("text/html", titled_page("nohead page", "<a href=\"/cs/index.html\">cs</a>"));
    if (asks("/cs/index.html"))
        return page("text/html; charset=windows-1250",
                    titled_page("cs index", "<a href=\"strana-\xE8\">strana</a> <a href=\"clanek-\xE8.html\">clanek</a> "
                                            "<a href=\"/nohead/page\">nohead</a>"));
    if (asks("/cs/strana-%c4%8d"))
        return page("text/html; charset=utf-8", titled_page("strana page", ""));
    if (asks("/cs/clanek-%c4%8d.html"))
        return page("text/html; charset=utf-8", titled_page("clanek page", ""));
    return ScriptedReply(testsupport::http_response(404, "Not Found", {"Content-Type: text/html"}, "no such page"));
}

struct ApplicationRun {
    bool browsable;
    int threads;
};

void PrintTo(const ApplicationRun& r, std::ostream* os)
{
    *os << r.threads << " workers" << (r.browsable ? ", MakeWebBrowsable" : "");
}

class Application : public SiteCopy, public ::testing::WithParamInterface<ApplicationRun> {};

TEST_P(Application, LinksOpenPagesFoundByGetOrInTheServersCharset)
{
    const ApplicationRun p = GetParam();
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    server.set_handler([](const std::string& request, int) { return application_reply(request); });
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

    harvel_test::Ended e = run("GetWeb " + origin + "/index.html\nMakeWebBrowsable " +
                                   (p.browsable ? "on" : "off") + "\n",
                               p.threads);
    std::string asked;
    for (const std::string& r : server.requests())
        asked += "  " + r.substr(0, r.find("\r\n")) + "\n";
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;

    SCOPED_TRACE("asked:\n" + asked);
    const fs::path root = mirror_root("HTTP", server.port());
    expect_links_open(root, {
                                {"index.html", "nohead", "<title>nohead page</title>"},
                                {"index.html", "cs", "<title>cs index</title>"},
                            });
    expect_links_open(root,
                      {
                          {"cs/index.html", "strana", "<title>strana page</title>"},
                          {"cs/index.html", "clanek", "<title>clanek page</title>"},
                          {"cs/index.html", "nohead", "<title>nohead page</title>"},
                      },
                      "windows-1250");
}

INSTANTIATE_TEST_SUITE_P(Runs, Application,
                         ::testing::Values(ApplicationRun{true, 1}, ApplicationRun{true, 4},
                                           ApplicationRun{false, 1}, ApplicationRun{false, 4}),
                         [](const ::testing::TestParamInfo<ApplicationRun>& info) {
                             return std::string(info.param.browsable ? "Browsable" : "Plain") +
                                    std::to_string(info.param.threads) + "Workers";
                         });

// An application that gives "/about" (as text/html) and "/about.html"
// pages of their own. With MakeWebBrowsable on, "/about" would be named
// "about.html" for its type, the own name of the other address: each must
// keep its own copy, and each link, whichever of the two a page names
// first, opens the copy of its own address.
ScriptedReply typed_names_reply(const std::string& request)
{
    const std::string line = request.substr(0, request.find("\r\n"));
    const bool head = starts_with(line, "HEAD ");
    const auto asks = [&line](const std::string& path) { return line.find(" " + path + " ") != std::string::npos; };
    const auto page = [head](const std::string& body) {
        return ScriptedReply(testsupport::http_response(
            200, "OK", {"Content-Type: text/html", "Content-Length: " + std::to_string(body.size())},
            head ? "" : body));
    };
    if (asks("/index.html"))
        return page(titled_page("home", "<a href=\"/about\">about</a> <a href=\"/about.html\">about.html</a> "
                                        "<a href=\"/other.html\">other</a>"));
    if (asks("/other.html"))
        return page(titled_page("other", "<a href=\"/about.html\">about.html</a> <a href=\"/about\">about</a>"));
    if (asks("/about"))
        return page(titled_page("about page", "<a href=\"/about.html\">about.html</a>"));
    if (asks("/about.html"))
        return page(titled_page("about.html page", "<a href=\"/about\">about</a>"));
    return ScriptedReply(testsupport::http_response(404, "Not Found", {"Content-Type: text/html"}, "no such page"));
}

class TypedNames : public SiteCopy, public ::testing::WithParamInterface<int> {};

TEST_P(TypedNames, AnAddressNamedForItsTypeNeverTakesAnotherAddresssCopy)
{
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    server.set_handler([](const std::string& request, int) { return typed_names_reply(request); });
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

    harvel_test::Ended e = run("GetWeb " + origin + "/index.html\nMakeWebBrowsable on\n", GetParam());
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;

    expect_links_open(mirror_root("HTTP", server.port()),
                      {
                          {"index.html", "about", "<title>about page</title>"},
                          {"index.html", "about.html", "<title>about.html page</title>"},
                          {"index.html", "other", "<title>other</title>"},
                          {"other.html", "about.html", "<title>about.html page</title>"},
                          {"other.html", "about", "<title>about page</title>"},
                      });
}

INSTANTIATE_TEST_SUITE_P(Workers, TypedNames, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "Workers";
                         });

// OnlyAfterCreationTime against an application that answers 304 to any
// If-Modified-Since: a request carries one only where a copy of its very
// address is on disk. In a first run nothing is; in a second, a redirect's
// target is asked without the time of the copy of the address that
// redirected to it.
ScriptedReply conditional_reply(const std::string& request, int run)
{
    const std::string line = request.substr(0, request.find("\r\n"));
    const bool head = starts_with(line, "HEAD ");
    const auto asks = [&line](const std::string& path) { return line.find(" " + path + " ") != std::string::npos; };
    const auto moved = [](const std::string& to) {
        return ScriptedReply(testsupport::http_response(302, "Found", {"Location: " + to, "Content-Type: text/html"},
                                                        "moved"));
    };
    const auto text = [head](const std::string& body) {
        return ScriptedReply(testsupport::http_response(
            200, "OK", {"Content-Type: text/plain", "Content-Length: " + std::to_string(body.size())},
            head ? "" : body));
    };
    if (asks("/index.html"))
        return ScriptedReply(testsupport::http_response(
            200, "OK", {"Content-Type: text/html"},
            head ? "" : titled_page("home", "<a href=\"/ims/go\">go</a> <a href=\"/ims/file.txt\">file</a> "
                                            "<a href=\"/ims/moved\">moved</a>")));
    if (asks("/ims/moved") && run == 2)
        return moved("/ims/fresh");
    if (testsupport::header_of(request, "If-Modified-Since"))
        return ScriptedReply(testsupport::http_response(304, "Not Modified", {}, ""));
    if (asks("/ims/go"))
        return moved("/ims/target");
    if (asks("/ims/target"))
        return text("the target");
    if (asks("/ims/file.txt"))
        return text("the file");
    if (asks("/ims/moved"))
        return text("not moved yet");
    if (asks("/ims/fresh"))
        return text("moved here");
    return ScriptedReply(testsupport::http_response(404, "Not Found", {}, ""));
}

class ConditionalRequests : public SiteCopy, public ::testing::WithParamInterface<bool> {};

TEST_P(ConditionalRequests, OnlyACopyOfTheAskedAddressGivesItsTime)
{
    const bool browsable = GetParam();
    std::atomic<int> run_number{1};
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    server.set_handler([&](const std::string& request, int) { return conditional_reply(request, run_number.load()); });
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    const std::string lines = "GetWeb " + origin + "/index.html\nOnlyAfterCreationTime on\nMakeWebBrowsable " +
                              (browsable ? "on" : "off") + "\n";
    const fs::path root = mirror_root("HTTP", server.port());

    // The requests of one run that carried a time, and all it asked.
    const auto conditional = [&server](size_t from, std::string& asked) {
        std::vector<std::string> paths;
        const std::vector<std::string> requests = server.requests();
        for (size_t i = from; i < requests.size(); ++i) {
            const std::string line = requests[i].substr(0, requests[i].find("\r\n"));
            asked += "  " + line + "\n";
            if (testsupport::header_of(requests[i], "If-Modified-Since"))
                paths.push_back(line);
        }
        return paths;
    };

    harvel_test::Ended first = run(lines, 1);
    ASSERT_FALSE(first.timed_out) << first.output;
    EXPECT_EQ(first.exit_code, 0) << first.output;
    std::string asked;
    EXPECT_EQ(conditional(0, asked), std::vector<std::string>{}) << "asked:\n" << asked;
    {
        SCOPED_TRACE("first run; asked:\n" + asked);
        expect_links_open(root, {{"index.html", "go", "the target"},
                                 {"index.html", "file", "the file"},
                                 {"index.html", "moved", "not moved yet"}});
    }

    const size_t before = server.requests().size();
    run_number = 2;
    harvel_test::Ended second = run(lines, 1);
    ASSERT_FALSE(second.timed_out) << second.output;
    EXPECT_EQ(second.exit_code, 0) << second.output;
    asked.clear();
    const std::vector<std::string> with_time = conditional(before, asked);
    server.stop();
    SCOPED_TRACE("second run; asked:\n" + asked);
    EXPECT_NE(std::find(with_time.begin(), with_time.end(), "GET /ims/file.txt HTTP/1.1"), with_time.end());
    for (const std::string& line : with_time)
        EXPECT_EQ(line.find("/ims/fresh"), std::string::npos) << line;
    expect_links_open(root, {{"index.html", "file", "the file"}, {"index.html", "moved", "moved here"}});
}

INSTANTIATE_TEST_SUITE_P(Modes, ConditionalRequests, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Browsable" : "Plain");
                         });

}  // namespace
