// Pages written by hand, served by nginx and copied by the whole program:
// text holding bare '<' ("a < b", "a <= b", "a << b", "x<y and y<z"), <pre>,
// <textarea>, <title>, <script> (with a "<!--" section that writes a
// script), <style>, comments of every closing, declarations and stray
// brackets around tags. A page without links must be stored byte for byte
// (the closing comment after it); one with links may differ only in the
// values of its links, and those must open their copies.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "html/html_rewrite.h"
#include "tests/engine/run_harvel.h"
#include "tests/support/files.h"
#include "tests/support/mirror_links.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::NginxServer;
using testsupport::read_file;
using testsupport::write_file;
namespace links = testsupport::mirror_links;

namespace {

const std::string kProgram = HARVEL_BINARY;
const int kRunLimitMs = 60000;

// A link of a page: its value as the page writes it, as the copy must
// write it, and the page it opens.
struct HandLink {
    std::string value;
    std::string copied;
    std::string opens;
};

// A page as the server holds it, with its links.
struct HandPage {
    const char* path;
    std::string text;
    std::vector<HandLink> links;
};

const std::vector<HandPage> kPages = {
    {"text.html",
     "<!DOCTYPE html>\n<html><head><title>a < b & c<d</title></head><body>\n"
     "<p>a < b</p>\n<p>a <= b</p>\n<p>a << b</p>\n<p>x<y and y<z</p>\n"
     "<p>1 <2, 3< 4, <- and <3, <%= x %> and a < at the end <</p>\n</body></html>\n",
     {}},
    {"pre.html",
     "<html><body><pre>if (a<b) return;\nfor (i = 0; i<n; i++) x <<= 1;\nif (p->q<r) s();\n</pre></body></html>\n", {}},
    {"textarea.html",
     "<html><body><textarea name=t>a < b <= c\n<p>no tag</p> <img src=no.png> <!-- no comment</textarea>"
     "<xmp><b>as it is</b></xmp></body></html>\n",
     {}},
    {"script.html",
     "<html><head><script>if (a<b && c>d) { s = '<img src=\"no.png\">'; }</script>\n"
     "<script><!--\ndocument.write(\"<script src=no.js></script>\");\nif (x<y) z(); // -->\n</script>\n"
     "<SCRIPT type=\"text/javascript\">var t = \"</p>\" + '<a href=no>';</SCRIPT >\n"
     "</head><body><p>after</p></body></html>\n",
     {}},
    {"style.html",
     "<html><head><style>p > b { color: red } p:before { content: \"<\" } a<b {}</style>\n"
     "<style media=\"screen\">\n/* <p> */ i { x: 1 }\n</style></head><body><p>x</p></body></html>\n",
     {}},
    {"comments.html",
     "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">\n"
     "<?xml version=\"1.0\"?>\n<html><body><!-- a < b --><!-- x --!>y<!-->z<!---->w<!--->v\n"
     "</ x></>q<!-- a -->>x<p>>q<<b>r</b>>><br/ >\n<p title=\"t\" <b>one tag</p>\n</body></html>\n",
     {}},
    {"sub/links.html",
     "<html><head><title>x<y</title></head><body><p>a<b and c <= d</p>\n"
     "<a href=\"/text.html\">up</a> x<<y <img alt=\"a<b\" src=\"../pre.html\">\n"
     "<textarea><a href=\"/no.html\"></textarea><a href='/style.html' title=\"<\">s</a> <\n</body></html>\n",
     {{"\"/text.html\"", "\"../text.html\"", "text.html"},
      {"\"../pre.html\"", "\"../pre.html\"", "pre.html"},
      {"'/style.html'", "'../style.html'", "style.html"}}},
};

std::string index_text()
{
    std::string text = "<html><body>\n";
    for (const HandPage& page : kPages) text += std::string("<a href=\"") + page.path + "\">" + page.path + "</a>\n";
    return text + "</body></html>\n";
}

// The copy a page must have: its text with each link value replaced, then
// the comment naming its address.
std::string expected_copy(const HandPage& page, const std::string& origin)
{
    std::string text = page.text;
    for (const HandLink& link : page.links) {
        const size_t at = text.find(link.value);
        if (at != std::string::npos) text.replace(at, link.value.size(), link.copied);
    }
    return text + html_saved_page_comment((origin + "/" + page.path).c_str());
}

TEST(PageTextSite, PagesReachTheCopyByteForByteButForTheirLinks)
{
    if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
    testsupport::TempDir tmp{"harvel_page_text"};
    const fs::path dir = tmp.path();
    NginxServer server;
    ASSERT_TRUE(server.start()) << server.error();
    for (const HandPage& page : kPages) ASSERT_TRUE(server.write_file(page.path, page.text)) << page.path;
    ASSERT_TRUE(server.write_file("index.html", index_text()));
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

    const fs::path out = dir / "out";
    fs::create_directories(out);
    const fs::path conf = dir / "harvel.conf";
    write_file(conf, harvel_test::site_copy_config(out.string(), 2, origin + "/index.html"));
    const harvel_test::Ended e = harvel_test::run(kProgram, {"-f", conf.string()}, dir.string(), kRunLimitMs);
    const std::string log = server.access_log();
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;
    for (const testsupport::LoggedRequest& r : testsupport::logged_requests(log))
        EXPECT_TRUE(r.status == 200 || r.status == 206) << r.method << " " << r.path << "\n" << log;

    const fs::path root = out / "HTTP" / ("127.0.0.1_" + std::to_string(server.port()));
    for (const HandPage& page : kPages) {
        ASSERT_TRUE(fs::is_regular_file(root / page.path)) << page.path << "\n" << links::stored_files(root);
        EXPECT_EQ(read_file(root / page.path), expected_copy(page, origin)) << page.path;
    }
    // The text of the pages holds what looks like links and is none (in a
    // textarea, a script): the links are the ones listed, and each opens
    // the copy of its page.
    for (const HandPage& page : kPages) {
        for (const HandLink& link : page.links) {
            const std::optional<fs::path> opened =
                links::open_from_disk(root / page.path, link.copied.substr(1, link.copied.size() - 2));
            ASSERT_TRUE(opened && fs::is_regular_file(*opened)) << page.path << ": " << link.copied;
            EXPECT_TRUE(links::same_file(*opened, root / link.opens)) << page.path << ": " << link.copied;
        }
    }
}

}  // namespace
