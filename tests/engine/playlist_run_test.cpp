// Playlists through the whole program against nginx: playlists served
// without a length under a playlist's content type become pages of links,
// the playlists they name are fetched once each even when they name each
// other, and a media file served the same way is stored as it came.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "tests/engine/run_harvel.h"
#include "tests/support/files.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::NginxServer;

namespace {

const std::string kProgram = HARVEL_BINARY;

// Server-side includes take the length off the answers, as a live
// playlist or a streaming server sends them.
const char kPlaylistLocations[] =
    "    location ~ \\.(asx|wmv)$ {\n"
    "      types { video/x-ms-asf asx; video/x-ms-wmv wmv; }\n"
    "      ssi on;\n"
    "      ssi_types video/x-ms-asf video/x-ms-wmv;\n"
    "    }\n";

// An ASF header object's GUID, then bytes that no text handling leaves
// alone.
std::string media_bytes()
{
    std::string s("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);
    for (int i = 0; i < 3000; ++i)
        s += static_cast<char>((i * 131 + 7) % 256);
    return s;
}

int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

TEST(PlaylistRun, PlaylistsNamingEachOtherAreFetchedOnceAndBecomePagesOfLinks)
{
    if (!NginxServer::available())
        GTEST_SKIP() << "nginx is not installed";
    NginxServer server(kPlaylistLocations);
    ASSERT_TRUE(server.start()) << server.error();
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    ASSERT_TRUE(server.write_file("lists/a.asx", "<ASX version=\"3.0\">\r\n"
                                                 "  <Entry><Ref href=\"" + origin + "/live/s1\"/></Entry>\r\n"
                                                 "  <EntryRef href=\"b.asx\"/>\r\n"
                                                 "  <EntryRef href=\"/media/clip.wmv\"/>\r\n"
                                                 "</ASX>\r\n"));
    ASSERT_TRUE(server.write_file("lists/b.asx", "<asx><entryref href=\"/lists/a.asx\"/>"
                                                 "<entry><ref href=\"" + origin + "/live/s2\"/></entry></asx>"));
    const std::string media = media_bytes();
    ASSERT_TRUE(server.write_file("media/clip.wmv", media));

    testsupport::TempDir tmp("harvel_playlist");
    const fs::path out = tmp.path() / "out";
    fs::create_directories(out);
    const fs::path conf = tmp.path() / "harvel.conf";
    testsupport::write_file(conf, harvel_test::site_copy_config(out.string(), 2, origin + "/lists/a.asx"));
    const harvel_test::Ended e = harvel_test::run(kProgram, {"-f", conf.string()}, tmp.path().string(), 60000);
    const std::string requests = server.access_log();
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output << requests;
    EXPECT_EQ(e.exit_code, 0) << e.output;

    for (const char* path : {"/lists/a.asx", "/lists/b.asx", "/media/clip.wmv"})
        EXPECT_EQ(count_of(requests, std::string("\"GET ") + path + " "), 1) << path << "\n" << requests;

    const fs::path root = out / "HTTP" / ("127.0.0.1_" + std::to_string(server.port()));
    const std::string a = testsupport::read_file(root / "lists" / "a.asx");
    const std::string b = testsupport::read_file(root / "lists" / "b.asx");
    for (const std::string* page : {&a, &b}) {
        EXPECT_EQ(page->rfind("<html>\n  <body>\n", 0), 0u) << *page;
        EXPECT_NE(page->find("  </body>\n</html>\n"), std::string::npos) << *page;
    }
    // The other playlist is linked to its local copy, the stream by the
    // address it has as a stream.
    EXPECT_NE(a.find("\t<a href=\"b.asx\">b.asx</a><br>\n"), std::string::npos) << a;
    EXPECT_NE(a.find(">" + origin + "/live/s1</a><br>\n"), std::string::npos) << a;
    EXPECT_NE(b.find(">/lists/a.asx</a><br>\n"), std::string::npos) << b;
    EXPECT_TRUE(std::regex_search(a, std::regex("href=\"[^\"]*clip\\.wmv\">/media/clip\\.wmv<"))) << a;

    // The media file came without a length under a playlist's type, and is
    // kept byte for byte.
    EXPECT_EQ(testsupport::read_file(root / "media" / "clip.wmv"), media);
}

}  // namespace
