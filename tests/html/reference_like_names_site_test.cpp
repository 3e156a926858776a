// Server files whose names hold an '&' followed by what reads as a character
// reference ("x&lt;y.txt") beside the files that reference stands for
// ("x<y.txt"), served by nginx and linked from one page with escapes. Each
// server file must get a copy of its own holding its bytes, and each link of
// the copied page must open the copy of the file it names: a name's "&lt;"
// is three letters of the server's name, not a second spelling of '<'.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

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

// A server file and a link to it as the page writes it.
struct LinkedFile {
    const char* name;
    const char* href;
};

const LinkedFile kFiles[] = {
    {"x&lt;y.txt", "x%26lt;y.txt"},
    {"x<y.txt", "x%3Cy.txt"},
    {"a&amp;b.txt", "a%26amp;b.txt"},
    {"a&b.txt", "a%26b.txt"},
    {"caf&eacute;.txt", "caf&amp;eacute;.txt"},  // the page's reference read once
    {"caf\xE9.txt", "caf%E9.txt"},
};

std::string content_of(size_t index)
{
    return "file " + std::to_string(index) + "\n";
}

std::string index_text()
{
    std::string text = "<html><body>\n";
    for (size_t i = 0; i < std::size(kFiles); ++i)
        text += std::string("<a href=\"") + kFiles[i].href + "\">f" + std::to_string(i) + "</a>\n";
    return text + "</body></html>\n";
}

TEST(ReferenceLikeNames, EachServerFileGetsItsOwnCopyAndLink)
{
    if (!NginxServer::available())
        GTEST_SKIP() << "nginx is not installed";
    testsupport::TempDir tmp{"harvel_refnames"};
    const fs::path dir = tmp.path();
    NginxServer server;
    ASSERT_TRUE(server.start()) << server.error();
    for (size_t i = 0; i < std::size(kFiles); ++i)
        ASSERT_TRUE(server.write_file(kFiles[i].name, content_of(i))) << kFiles[i].name;
    ASSERT_TRUE(server.write_file("index.html", index_text()));
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

    const fs::path out = dir / "out";
    fs::create_directories(out);
    const fs::path conf = dir / "harvel.conf";
    write_file(conf, harvel_test::site_copy_config(out.string(), 2, origin + "/index.html"));
    const harvel_test::Ended e = harvel_test::run(kProgram, {"-f", conf.string()}, dir.string(), kRunLimitMs);
    const fs::path root = out / "HTTP" / ("127.0.0.1_" + std::to_string(server.port()));
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;

    const std::map<std::string, std::string> files = files_below(root);
    std::string listing;
    for (const auto& [name, bytes] : files)
        listing += "  " + name + ": " + bytes;
    EXPECT_EQ(files.size(), std::size(kFiles) + 1) << listing;

    const fs::path saved = root / "index.html";
    const std::string page = read_file(saved);
    for (size_t i = 0; i < std::size(kFiles); ++i) {
        SCOPED_TRACE(kFiles[i].name);
        const std::optional<std::string> link = anchor_link(page, "f" + std::to_string(i));
        ASSERT_TRUE(link) << page;
        const std::optional<fs::path> opened = testsupport::mirror_links::open_from_disk(saved, *link);
        const std::string got = opened && fs::is_regular_file(*opened) ? read_file(*opened) : "<none>";
        EXPECT_EQ(got, content_of(i)) << "written as " << *link << "\n" << listing;
    }
}

}  // namespace
