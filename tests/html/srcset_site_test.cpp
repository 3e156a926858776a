// Images offered by srcset, served by nginx: densities and widths, a
// <picture> source, a candidate from the server's root, names with a blank
// and with UTF-8 bytes, a data: candidate, a page one level down, and a
// windows-1250 page whose candidates are raw bytes of its charset. Each
// image must be asked for once, as a browser asks for it; in the copy each
// candidate must open the copy of its image, with its descriptors and the
// separators between candidates as the page wrote them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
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
namespace links = testsupport::mirror_links;

namespace {

const std::string kProgram = HARVEL_BINARY;
const int kRunLimitMs = 60000;

// One element with a srcset: the text around the value, the value, and the
// server file of each candidate in order ("" for one that names no file).
struct Srcset {
    const char* before;
    std::string value;
    std::vector<std::string> files;
    const char* after;
};

// A page, its charset declaration, its images, and the paths its images are
// also asked by (and may be missing): a path with 8-bit bytes of a legacy
// page is asked in UTF-8 as well, as the server may hold its name so.
struct SrcsetPage {
    const char* path;
    const char* head;
    std::vector<Srcset> images;
    std::vector<std::string> also_asked;
};

const std::vector<SrcsetPage> kPages = {
    {"index.html",
     "<meta charset=\"utf-8\">",
     {
         {"<img src=\"a.png\" srcset=\"", "a.png 1x, b.png 2x", {"a.png", "b.png"}, "\">"},
         {"<picture><source srcset=\"", "c.webp", {"c.webp"}, "\"><img src=\"a.png\"></picture>"},
         {"<img srcset=\"", "/srcset/d.png 2x", {"srcset/d.png"}, "\">"},
         {"<img sizes=\"50vw\" srcset='", "img/e%20one.png 480w,\n  img/\xC4\x8D" "e.png 800w", {"img/e one.png", "img/\xC4\x8D" "e.png"},
          "'>"},
         {"<IMG SRCSET=\"", "data:image/gif;base64,R0lGODlhAQABAAAAACw= 1x, f.png 2x", {"", "f.png"}, "\">"},
     }},
    {"sub/page.html",
     "<meta charset=\"utf-8\">",
     {
         {"<img srcset=\"", "../b.png 1x,/srcset/d.png 2x", {"b.png", "srcset/d.png"}, "\">"},
     }},
    {"legacy.html",
     "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1250\">",
     {
         {"<img srcset=\"", "\xC8" "ech.png 1x, caf\xE9.png 2x", {"\xC8" "ech.png", "caf\xE9.png"}, "\">"},
     },
     {"\xC4\x8C" "ech.png", "caf\xC3\xA9.png"}},
};

std::string page_text(const SrcsetPage& page)
{
    std::string text = std::string("<html><head>") + page.head + "</head><body>\n";
    for (const Srcset& image : page.images) text += image.before + image.value + image.after + "\n";
    if (std::string(page.path) == "index.html") text += "<a href=\"sub/page.html\">s</a> <a href=\"legacy.html\">l</a>\n";
    return text + "</body></html>\n";
}

std::string content_of(const std::string& name) { return "image " + name + "\n"; }

// The srcset values of a page's text, in order.
std::vector<std::string> srcset_values(const std::string& text)
{
    static const std::regex value(R"re(srcset\s*=\s*(?:"([^"]*)"|'([^']*)'))re", std::regex::icase);
    std::vector<std::string> out;
    for (std::sregex_iterator m(text.begin(), text.end(), value), end; m != end; ++m)
        out.push_back((*m)[1].matched ? (*m)[1].str() : (*m)[2].str());
    return out;
}

// A srcset value with each candidate's address replaced by "@": what must
// stay as the page wrote it.
std::string skeleton(const std::string& value)
{
    std::string out = value;
    size_t at = 0;
    for (const std::string& address : links::srcset_addresses(value)) {
        at = out.find(address, at);
        if (at == std::string::npos) return "<" + address + " not found in " + value + ">";
        out.replace(at, address.size(), "@");
        ++at;
    }
    return out;
}

class SrcsetSite : public ::testing::TestWithParam<bool> {};

TEST_P(SrcsetSite, EachCandidateIsFetchedOnceAndItsCopyOpensIt)
{
    if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
    const bool browsable = GetParam();
    testsupport::TempDir tmp{"harvel_srcset"};
    const fs::path dir = tmp.path();
    NginxServer server;
    ASSERT_TRUE(server.start()) << server.error();
    std::map<std::string, int> files;  // server file -> GETs answered
    for (const SrcsetPage& page : kPages) {
        ASSERT_TRUE(server.write_file(page.path, page_text(page))) << page.path;
        for (const Srcset& image : page.images)
            for (const std::string& file : image.files) {
                if (!file.empty() && files.emplace(file, 0).second) {
                    ASSERT_TRUE(server.write_file(file, content_of(file))) << file;
                }
            }
    }
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

    const fs::path out = dir / "out";
    fs::create_directories(out);
    const fs::path conf = dir / "harvel.conf";
    write_file(conf, harvel_test::site_copy_config(out.string(), 2, origin + "/index.html",
                                                   browsable ? "MakeWebBrowsable on\n" : ""));
    const harvel_test::Ended e = harvel_test::run(kProgram, {"-f", conf.string()}, dir.string(), kRunLimitMs);
    const std::string log = server.access_log();
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;

    // Every image once, by its bytes, and nothing the server does not have.
    std::set<std::string> also_asked;
    for (const SrcsetPage& page : kPages) also_asked.insert(page.also_asked.begin(), page.also_asked.end());
    for (const testsupport::LoggedRequest& r : testsupport::logged_requests(log)) {
        EXPECT_TRUE(r.status == 200 || r.status == 206 || (r.status == 404 && also_asked.count(r.path.substr(1))))
            << r.method << " " << r.path << "\n" << log;
        const auto file = files.find(r.path.substr(1));
        if (r.method == "GET" && file != files.end()) ++file->second;
    }
    for (const auto& [file, gets] : files) EXPECT_EQ(gets, 1) << file << "\n" << log;

    // Each candidate of the copy opens the copy of its image, and the
    // descriptors and separators are the page's.
    const fs::path root = out / "HTTP" / ("127.0.0.1_" + std::to_string(server.port()));
    for (const SrcsetPage& page : kPages) {
        const fs::path saved = root / page.path;
        ASSERT_TRUE(fs::is_regular_file(saved)) << page.path << "\n" << links::stored_files(root);
        const std::vector<std::string> values = srcset_values(read_file(saved));
        ASSERT_EQ(values.size(), page.images.size()) << read_file(saved);
        for (size_t i = 0; i < values.size(); ++i) {
            const Srcset& image = page.images[i];
            EXPECT_EQ(skeleton(values[i]), skeleton(image.value)) << page.path << ": " << values[i];
            const std::vector<std::string> candidates = links::srcset_addresses(values[i]);
            ASSERT_EQ(candidates.size(), image.files.size()) << page.path << ": " << values[i];
            for (size_t k = 0; k < candidates.size(); ++k) {
                if (image.files[k].empty()) {
                    EXPECT_EQ(candidates[k], links::srcset_addresses(image.value)[k]) << page.path;
                    continue;
                }
                const std::optional<fs::path> opened = links::open_from_disk(saved, candidates[k]);
                EXPECT_TRUE(opened && fs::is_regular_file(*opened) && read_file(*opened) == content_of(image.files[k]))
                    << page.path << ": " << candidates[k] << " for " << image.files[k] << "\n"
                    << links::stored_files(root);
            }
        }
    }
    const links::Mirror mirror = links::read_mirror(root);
    EXPECT_EQ(links::joined(links::broken_links(mirror, origin)), "") << links::describe(mirror);
}

INSTANTIATE_TEST_SUITE_P(Modes, SrcsetSite, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "Browsable" : "Plain");
});

}  // namespace
