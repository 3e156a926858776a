#include "html/redirect_pages.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "runtime/console.h"
#include "runtime/crc32.h"
#include "runtime/file_store.h"
#include "tests/support/files.h"
#include "tests/support/mirror_links.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::read_file;

// The refresh address of a redirect page, with the HTML escapes undone.
std::string refresh_target(const std::string& page)
{
    const std::string mark = "content=\"0; url=";
    size_t at = page.find(mark);
    if (at == std::string::npos) return "";
    at += mark.size();
    std::string link = page.substr(at, page.find('"', at) - at);
    std::string out;
    for (size_t i = 0; i < link.size(); ++i) {
        if (link.compare(i, 5, "&amp;") == 0) {
            out += '&';
            i += 4;
        } else if (link.compare(i, 6, "&quot;") == 0) {
            out += '"';
            i += 5;
        } else {
            out += link[i];
        }
    }
    return out;
}

RedirectHop hop(const std::string& url, const char* charset = nullptr, const char* post = nullptr)
{
    RedirectHop h;
    h.url = url;
    if (charset) h.charset = std::string(charset);
    if (post) h.post = std::string(post);
    return h;
}

class RedirectPagesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        base_ = mirror_.dir().string();
        root_ = mirror_.root();
        cfg_ = mirror_.cfg;
        log_fd_ = ::open((base_ + "/console.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        console_set_output(log_fd_, false);
        result_.status = 200;
        result_.content_type = "text/html";
        result_.code = 1;
    }
    void TearDown() override
    {
        console_set_output(1, false);
        ::close(log_fd_);
        host_dirs_free();
    }

    fs::path site(const std::string& rest) const { return fs::path(root_) / "HTTP" / rest; }

    // Follows the refresh of the page stored at `page`; the target must exist.
    fs::path follow(const fs::path& page)
    {
        // As a browser reads it: the escapes of the link decoded.
        std::string target = testsupport::mirror_links::percent_decode(refresh_target(read_file(page)));
        EXPECT_FALSE(target.empty()) << page;
        return (page.parent_path() / target).lexically_normal();
    }

    testsupport::TempMirror mirror_{"redirect_pages_test", "root"};
    std::string base_;
    std::string root_;
    int log_fd_ = -1;
    Config* cfg_ = nullptr;
    FetchResult result_;
};

TEST_F(RedirectPagesTest, ChainOfThreeAddressesReachesTheFinalCopy)
{
    std::vector<RedirectHop> hops = {hop("http://example.com/first", "iso-8859-2"), hop("http://example.com/second/")};
    redirect_stubs_write(hops, Address{"HTTP", "example.com", 80, "/final.html", std::nullopt, std::nullopt}, result_,
                         nullptr);
    EXPECT_TRUE(hops.empty());

    // The final copy, as the crawl worker would store it.
    std::ofstream(site("example.com/final.html")) << "final";

    const fs::path first = site("example.com/first");
    const fs::path second = site("example.com/second/index.htm");
    ASSERT_TRUE(fs::exists(first));
    ASSERT_TRUE(fs::exists(second));
    EXPECT_EQ(follow(first), second.lexically_normal());
    EXPECT_EQ(follow(second), site("example.com/final.html").lexically_normal());

    EXPECT_NE(read_file(first).find("charset=iso-8859-2\""), std::string::npos);
    EXPECT_NE(read_file(second).find("charset=UTF-8\""), std::string::npos);
    EXPECT_NE(read_file(first).find("<!--Tento soubor byl automaticky generovan softwarem Harvel v0.11 Brenvik. "
                                   "Ulozeno z adresy: http://example.com/first-->"),
              std::string::npos);
}

// "sub" answered with a redirect to "sub/": the directory's copy lies inside
// the directory, so the page of "sub" stands aside ("~1.sub", where a link
// written before the redirect was known names it) and leads into the
// directory, and a hop before it leads straight to the directory's copy.
TEST_F(RedirectPagesTest, ADirectoryWithoutItsSlashHasItsPageAside)
{
    for (const char* end : {"/d/sub/", "/d/sub/index.htm"}) {
        std::vector<RedirectHop> hops = {hop("http://example.com/old"), hop("http://example.com/d/sub")};
        const StoredPages stored = redirect_stubs_write(
            hops, Address{"HTTP", "example.com", 80, end, std::nullopt, std::nullopt}, result_, nullptr);
        EXPECT_FALSE(fs::is_regular_file(site("example.com/d/sub"))) << end;
        ASSERT_EQ(stored.files.size(), 2u) << end;
        EXPECT_EQ(follow(site("example.com/old")), site("example.com/d/sub/index.htm").lexically_normal()) << end;
        EXPECT_EQ(follow(site("example.com/d/~1.sub")), site("example.com/d/sub/index.htm").lexically_normal()) << end;
        fs::remove(site("example.com/old"));
        fs::remove(site("example.com/d/~1.sub"));
    }
}

TEST_F(RedirectPagesTest, ExactPageWithoutComment)
{
    cfg_->info_source_page = 1;
    std::vector<RedirectHop> hops = {hop("http://example.com/a/old.html", "utf-8")};
    redirect_stubs_write(hops, Address{"HTTP", "example.com", 80, "/b/new.html", std::nullopt, std::nullopt}, result_,
                         nullptr);
    EXPECT_EQ(read_file(site("example.com/a/old.html")),
              "<html>\r\n  <head>\r\n    <meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\r\n"
              "    <meta http-equiv=\"Refresh\" content=\"0; url=../b/new.html\">\r\n  </head>\r\n</html>\r\n");
}

TEST_F(RedirectPagesTest, RefusedFinalAddressIsLinkedAbsolutely)
{
    result_.code = FETCH_REDIRECT_REFUSED;
    std::vector<RedirectHop> hops = {hop("http://example.com/one"), hop("http://example.com/two")};
    redirect_stubs_write(hops, Address{"HTTP", "other.example", 8080, "/x", "y=1&z=2", std::nullopt}, result_, nullptr);
    EXPECT_EQ(refresh_target(read_file(site("example.com/two"))), "http://other.example:8080/x?y=1&z=2");
    EXPECT_NE(read_file(site("example.com/two")).find("url=http://other.example:8080/x?y=1&amp;z=2\""),
              std::string::npos);
    EXPECT_EQ(follow(site("example.com/one")), site("example.com/two").lexically_normal());
}

TEST_F(RedirectPagesTest, LinksAreMadeSafeAndEscaped)
{
    cfg_->adjust_html = 0;
    std::vector<RedirectHop> hops = {hop("http://wiki.example/go"), hop("http://wiki.example/wiki/Special:Random")};
    redirect_stubs_write(hops, Address{"HTTP", "wiki.example", 80, "/wiki/Page", "b=2&a=1", std::nullopt}, result_,
                         nullptr);

    // The colon of a name is no scheme: the link and the file agree on its
    // escape.
    const fs::path go = site("wiki.example/go");
    const fs::path special = site("wiki.example/wiki/Special%3ARandom");
    ASSERT_TRUE(fs::exists(special));
    EXPECT_NE(read_file(go).find("url=wiki/Special%253ARandom\""), std::string::npos) << read_file(go);
    EXPECT_EQ(follow(go), special.lexically_normal());

    // A query of the final address: '?' mapped, '&' escaped in the link.
    EXPECT_NE(read_file(special).find("url=Page_a=1%26amp;b=2\""), std::string::npos) << read_file(special);
}

TEST_F(RedirectPagesTest, QueriesAndPostDataNameTheHopsByCrc)
{
    std::vector<RedirectHop> hops = {hop("http://example.com/s.php?b=2&a=1", nullptr, "p=1")};
    redirect_stubs_write(hops, Address{"HTTP", "example.com", 80, "/t.php", "q=1", std::nullopt}, result_, nullptr);
    const std::string q = std::to_string(static_cast<int32_t>(crc32_string("a=1&amp;b=2")));
    const std::string p = std::to_string(static_cast<int32_t>(crc32_string("p=1")));
    const fs::path page = site("example.com/" + q + p + "s.php");
    ASSERT_TRUE(fs::exists(page)) << page;
    const std::string target = std::to_string(static_cast<int32_t>(crc32_string("q=1"))) + "t.php";
    EXPECT_EQ(refresh_target(read_file(page)), target);
}

TEST_F(RedirectPagesTest, WithoutCrcNamesQuerySlashesAreNamedAsTheWorkerNamesThem)
{
    // With AdjustHTML off a query stays in the name; a "/" in it must not
    // become a directory level here when the stored copy keeps it in its
    // last segment as an escape.
    cfg_->adjust_html = 0;
    std::vector<RedirectHop> hops = {hop("http://example.com/s.php?u=/a/b")};
    redirect_stubs_write(hops, Address{"HTTP", "example.com", 80, "/t.php", "x=/y", std::nullopt}, result_, nullptr);
    const fs::path page = site("example.com/s.php_u=%2Fa%2Fb");
    ASSERT_TRUE(fs::exists(page)) << page;
    EXPECT_EQ(refresh_target(read_file(page)), "t.php_x=%252Fy");
    EXPECT_FALSE(fs::exists(site("example.com/s.php_u=")));
}

TEST_F(RedirectPagesTest, BrowsableNamesGetTheHtmlExtension)
{
    cfg_->make_web_browsable = 0;
    result_.content_type = "image/png";
    std::vector<RedirectHop> hops = {hop("http://example.com/start.php"), hop("http://example.com/dir/")};
    redirect_stubs_write(hops, Address{"HTTP", "example.com", 80, "/img/logo", std::nullopt, std::nullopt}, result_,
                         nullptr);
    const fs::path dir_page = site("example.com/dir/index.htm");
    ASSERT_TRUE(fs::exists(dir_page));
    EXPECT_EQ(refresh_target(read_file(dir_page)), "../img/logo.png");
    const fs::path start = site("example.com/start.php.html");
    ASSERT_TRUE(fs::exists(start));
    EXPECT_EQ(follow(start), dir_page.lexically_normal());
}

TEST_F(RedirectPagesTest, TooLargePagesAreNotWritten)
{
    cfg_->max_doc_size = 50;
    std::vector<RedirectHop> hops = {hop("http://example.com/a"), hop("http://example.com/b")};
    redirect_stubs_write(hops, Address{"HTTP", "example.com", 80, "/c", std::nullopt, std::nullopt}, result_, nullptr);
    EXPECT_TRUE(hops.empty());
    EXPECT_FALSE(fs::exists(site("example.com/a")));
    EXPECT_FALSE(fs::exists(site("example.com/b")));
}

TEST_F(RedirectPagesTest, EmptyChainWritesNothing)
{
    std::vector<RedirectHop> hops;
    redirect_stubs_write(hops, Address{"HTTP", "example.com", 80, "/c", std::nullopt, std::nullopt}, result_, nullptr);
    EXPECT_FALSE(fs::exists(site("")));
}

TEST_F(RedirectPagesTest, PageTextEscapesCharsetAndLink)
{
    cfg_->info_source_page = 1;
    EXPECT_EQ(redirect_page_text("x\"><b", "a&b\"c<d>", "u"),
              "<html>\r\n  <head>\r\n    <meta http-equiv=\"Content-Type\" content=\"text/html; "
              "charset=x&quot;&gt;&lt;b\">\r\n"
              "    <meta http-equiv=\"Refresh\" content=\"0; url=a&amp;b&quot;c&lt;d&gt;\">\r\n  </head>\r\n"
              "</html>\r\n");
}

}  // namespace
