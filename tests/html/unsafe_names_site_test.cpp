// Server files whose names differ only in a character a file name cannot
// hold (':', '?', '*', '|', '"', '<', '\', a Shift_JIS second byte 0x5C)
// beside the file with '_' in its place and the one whose name holds such
// an escape as text, served by nginx and linked from one page: each server
// file gets a copy of its own holding its bytes, and each link of the
// copied page opens the copy of the file it names.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/engine/run_harvel.h"
#include "tests/support/files.h"
#include "tests/support/mirror_links.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::NginxServer;
using testsupport::read_file;
using testsupport::write_file;
using testsupport::mirror_links::anchor_link;
using testsupport::mirror_links::files_below;

namespace {

const std::string kProgram = HARVEL_BINARY;
const int kRunLimitMs = 60000;

// A server file's name and every way the page writes a link to it.
struct NameAndLinks {
    const char* name;
    std::vector<const char*> hrefs;
};

const NameAndLinks kFiles[] = {
    {"a_b.txt", {"a_b.txt", "a%5Fb.txt"}},
    {"a:b.txt", {"./a:b.txt", "a%3Ab.txt", "a%3ab.txt"}},
    {"a?b.txt", {"a%3Fb.txt"}},
    {"a*b.txt", {"a*b.txt", "a%2Ab.txt"}},
    {"a|b.txt", {"a|b.txt", "a%7Cb.txt"}},
    {"a\"b.txt", {"a%22b.txt"}},
    {"a<b.txt", {"a%3Cb.txt"}},
    {"a\\b.txt", {"a%5Cb.txt"}},
    {"a%3Ab.txt", {"a%253Ab.txt"}},  // the escape as text
    {"\x95\x5C.txt", {"%95%5C.txt"}},  // Shift_JIS, second byte '\'
    {"\x95_.txt", {"%95_.txt"}},       // Shift_JIS, second byte '_'
};

std::string content_of(size_t index) { return "file " + std::to_string(index) + "\n"; }

std::string anchor_of(size_t file, size_t href) { return "f" + std::to_string(file) + "l" + std::to_string(href); }

std::string index_text()
{
    std::string text = "<html><head><meta charset=\"utf-8\"></head><body>\n";
    for (size_t i = 0; i < std::size(kFiles); ++i)
        for (size_t j = 0; j < kFiles[i].hrefs.size(); ++j)
            text += std::string("<a href=\"") + kFiles[i].hrefs[j] + "\">" + anchor_of(i, j) + "</a>\n";
    return text + "</body></html>\n";
}

TEST(UnsafeNames, EachServerFileGetsItsOwnCopyAndEveryLinkOpensIt)
{
    if (!NginxServer::available())
        GTEST_SKIP() << "nginx is not installed";
    testsupport::TempDir tmp{"harvel_unsafe_names"};
    const fs::path dir = tmp.path();
    NginxServer server;
    ASSERT_TRUE(server.start()) << server.error();
    for (size_t i = 0; i < std::size(kFiles); ++i)
        ASSERT_TRUE(server.write_file(kFiles[i].name, content_of(i))) << kFiles[i].name;
    ASSERT_TRUE(server.write_file("index.html", index_text()));
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

    for (const bool browsable : {false, true}) {
        SCOPED_TRACE(browsable ? "MakeWebBrowsable on" : "MakeWebBrowsable off");
        const fs::path out = dir / "out";
        fs::remove_all(out);
        fs::create_directories(out);
        const fs::path conf = dir / "harvel.conf";
        write_file(conf, harvel_test::site_copy_config(out.string(), 2, origin + "/index.html",
                                                       std::string("MakeWebBrowsable ") + (browsable ? "on" : "off") +
                                                           "\n"));
        const harvel_test::Ended e = harvel_test::run(kProgram, {"-f", conf.string()}, dir.string(), kRunLimitMs);
        ASSERT_FALSE(e.timed_out) << e.output;
        EXPECT_EQ(e.exit_code, 0) << e.output;
        EXPECT_EQ(e.output.find("Chyba pri"), std::string::npos) << e.output;

        const fs::path root = out / "HTTP" / ("127.0.0.1_" + std::to_string(server.port()));
        const std::map<std::string, std::string> files = files_below(root);
        std::string listing;
        std::set<std::string> contents;
        for (const auto& [name, bytes] : files) {
            listing += "  " + name + ": " + bytes;
            contents.insert(bytes);
        }
        EXPECT_EQ(files.size(), std::size(kFiles) + 1) << listing;
        for (size_t i = 0; i < std::size(kFiles); ++i)
            EXPECT_EQ(contents.count(content_of(i)), 1u) << kFiles[i].name << " has no copy\n" << listing;

        const fs::path saved = root / "index.html";
        const std::string page = read_file(saved);
        for (size_t i = 0; i < std::size(kFiles); ++i) {
            for (size_t j = 0; j < kFiles[i].hrefs.size(); ++j) {
                SCOPED_TRACE(kFiles[i].hrefs[j]);
                const std::optional<std::string> link = anchor_link(page, anchor_of(i, j));
                ASSERT_TRUE(link) << page;
                const std::optional<fs::path> opened = testsupport::mirror_links::open_from_disk(saved, *link);
                const std::string got = opened && fs::is_regular_file(*opened) ? read_file(*opened) : "<none>";
                EXPECT_EQ(got, content_of(i)) << "written as " << *link << "\n" << listing;
            }
        }
    }
    server.stop();
}

}  // namespace
