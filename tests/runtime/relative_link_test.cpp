#include "runtime/relative_link.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runtime/address.h"

namespace {

struct LinkCase {
    const char* page_path;
    const char* link_path;
    const char* page_url;
    const char* link_host;
    const char* link_scheme;
    int link_port;
    const char* expected;
};

class RelativeLinkTable : public ::testing::TestWithParam<LinkCase> {};

TEST_P(RelativeLinkTable, PointsAtTheLocalCopy)
{
    const LinkCase& c = GetParam();
    EXPECT_EQ(url_relative_link(c.page_path, c.link_path, c.page_url, c.link_host, c.link_scheme, c.link_port),
              c.expected)
        << c.page_path << " -> " << c.link_path;
}

INSTANTIATE_TEST_SUITE_P(
    SameSite, RelativeLinkTable,
    ::testing::Values(
        LinkCase{"/a/b/page.html", "/a/c/x.png", "http://h1/a/b/page.html", "h1", "HTTP", 0, "../c/x.png"},
        LinkCase{"/page.html", "/img/x.png", "http://h1/page.html", "h1", "HTTP", 0, "img/x.png"},
        LinkCase{"/a/b/page.html", "/a/b/y.html", "http://h1/a/b/page.html", "h1", "HTTP", 0, "y.html"},
        LinkCase{"/a/b/c/page.html", "/x.html", "http://h1/a/b/c/page.html", "h1", "HTTP", 0, "../../../x.html"},
        LinkCase{"/a//b/page.html", "/a/x.html", "http://h1/", "h1", "HTTP", 0, "../x.html"},
        LinkCase{" /a/b/page.html\r\n", "\t/a/c/x.png ", "http://h1/a/b/page.html", "h1", "HTTP", 0,
                 "../c/x.png"},
        // Full addresses give their paths.
        LinkCase{"http://h1/a/b/page.html", "http://h1/a/c/x.png", "http://h1/a/b/page.html", "h1", "HTTP", 0,
                 "../c/x.png"},
        LinkCase{"/a/b/page.html", "//h1/a/c/x.png", "http://h1/a/b/page.html", "h1", "HTTP", 0, "../c/x.png"},
        LinkCase{"/a/page.html", "http://h1", "http://h1/a/page.html", "h1", "HTTP", 0, "../"},
        // A page address without a path: the link as given.
        LinkCase{"http://h1", "/x/y.html", "http://h1", "h1", "HTTP", 0, "/x/y.html"},
        // Default ports count as 0 on both sides.
        LinkCase{"/a/page.html", "/a/x.html", "http://h1:80/a/page.html", "h1", "HTTP", 80, "x.html"},
        LinkCase{"/a/page.html", "/a/x.html", "http://h1:8080/a/page.html", "h1", "HTTP", 8080, "x.html"},
        // Nothing known about the page's site: treated as the same site.
        LinkCase{"/a/page.html", "/a/x.html", "", "h2", "", 0, "x.html"}));

INSTANTIATE_TEST_SUITE_P(
    OtherSite, RelativeLinkTable,
    ::testing::Values(
        LinkCase{"/a/page.html", "/x/y.html", "http://h1/a/page.html", "h2", "HTTP", 0, "../../h2/x/y.html"},
        LinkCase{"/a/page.html", "/x/y.html", "http://h1/a/page.html", "h2", "HTTPS", 0,
                 "../../../HTTPS/h2/x/y.html"},
        LinkCase{"/a/page.html", "/x/y.html", "http://h1/a/page.html", "h2", "HTTP", 8080,
                 "../../h2_8080/x/y.html"},
        LinkCase{"/a/page.html", "/a/y.html", "http://h1/a/page.html", "h1", "HTTPS", 0,
                 "../../../HTTPS/h1/a/y.html"},
        // Hosts are compared whole: h1 is not h10, nor h10 h1.
        LinkCase{"/a/page.html", "/a/y.html", "http://h10/a/page.html", "h1", "HTTP", 0, "../../h1/a/y.html"},
        LinkCase{"/a/page.html", "/a/y.html", "http://h1/a/page.html", "h10", "HTTP", 0, "../../h10/a/y.html"},
        // A page on another port than the link's default port.
        LinkCase{"/a/page.html", "/a/y.html", "http://h1:8080/a/page.html", "h1", "HTTP", 0,
                 "../../h1/a/y.html"},
        // Only the host known, or only the scheme.
        LinkCase{"/a/page.html", "/x/y.html", "http://h1/a/page.html", "h2", "", 0, "../../h2/x/y.html"},
        LinkCase{"/page.html", "/x/y.html", "http://h1/page.html", "", "FTP", 0, "../FTP/x/y.html"}));

// A target given as an address carries its real port: the scheme's default
// one names the same site as a page written without a port.
TEST(RelativeLink, TargetAddressCountsItsDefaultPortAsNone)
{
    struct Case {
        Address target;
        const char* page_url;
        const char* expected;
    };
    const Case cases[] = {
        {{"HTTP", "h1", 80, "/a/x.html", std::nullopt, std::nullopt}, "http://h1/a/page.html", "x.html"},
        {{"HTTPS", "h1", 443, "/a/x.html", std::nullopt, std::nullopt}, "https://h1/a/page.html", "x.html"},
        {{"HTTPS", "h1", 443, "/a/x.html", std::nullopt, std::nullopt}, "http://h1/a/page.html",
         "../../../HTTPS/h1/a/x.html"},
        {{"HTTP", "h1", 8080, "/a/x.html", std::nullopt, std::nullopt}, "http://h1:8080/a/page.html", "x.html"},
        {{"HTTP", "h1", 8080, "/a/x.html", std::nullopt, std::nullopt}, "http://h1/a/page.html",
         "../../h1_8080/a/x.html"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(url_relative_link("/a/page.html", "/a/x.html", c.page_url, c.target), c.expected)
            << c.page_url << " -> " << c.target.scheme << ":" << c.target.port;
}

TEST(RelativeLink, LeavesThePageAddressAlone)
{
    const std::string page_url = "http://user:pw@h1:8080/a/page.html";
    std::string copy = page_url;
    url_relative_link("/a/page.html", "/a/x.html", copy, "h1", "HTTP", 8080);
    EXPECT_EQ(copy, page_url);
}

TEST(LocalFileLink, IsFileSchemeFollowedByTheAbsolutePath)
{
    size_t tail = 0;
    EXPECT_EQ(url_local_file_link("/home/u/mirror/", "HTTP", "h", 8080, "/a/x.html", &tail),
              "file:///home/u/mirror/HTTP/h_8080/a/x.html");
    EXPECT_EQ(tail, std::string("file:///home/u/mirror/").size());
    EXPECT_EQ(url_local_file_link("/m/", "HTTPS", "h", 443, "/x", nullptr), "file:///m/HTTPS/h/x");
    EXPECT_EQ(url_local_file_link("C:/m/", "FTP", "h", 21, "/x", nullptr), "file:///C:/m/FTP/h/x");
    EXPECT_EQ(url_local_file_link("/m", "HTTP", "h", 80, "/x", nullptr), "file:///m/HTTP/h/x");
}

}  // namespace
