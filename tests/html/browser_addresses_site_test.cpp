// A UTF-8 page served by nginx that names its files the ways a page may
// write an address other than raw bytes: character references, CSS escapes
// (in a style sheet file, a <style> element and a style attribute), an
// "@import" string, a refresh whose address holds a blank, and a link to a
// name that is not UTF-8. Each file must be asked for once, as a browser
// asks for it, with no 404 and no error line, and each link of the copy must
// open the copy of the file it names. Pages of UTF-8, windows-1250,
// ISO-8859-2 and Shift_JIS name their files in further forms browsers read
// (references without ';', style attributes read as HTML first, names whose
// second bytes are 0x5C, a base written with references).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/charsets.h"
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

// A server file (its name as raw bytes) and where the page names it.
struct NamedFile {
    std::string name;
    const char* saved_in;  // the saved file whose links must open its copy
    const char* how;
};

const std::vector<NamedFile> kFiles = {
    {"caf\xC3\xA9.txt", "index.html", "caf&eacute;.txt"},
    {"\xC4\x8C" "elo.png", "index.html", "&#x10C;elo.png"},
    {"\xE2\x82\xAC" "uro.txt", "index.html", "&euro;uro.txt"},
    {"sm\xC3\xAD" "ch.png", "index.html", "<style> url(sm\\ed ch.png)"},
    {"K\xC3\xB6nig.png", "index.html", "style=\"url('K\\F6 nig.png')\""},
    {"a b.txt", "index.html", "refresh url=a b.txt"},
    {"caf\xE9.txt", "index.html", "caf%E9.txt (Latin-1 bytes)"},
    {"na\xEFve.txt", "index.html", "na\\xEFve.txt (a raw Latin-1 byte)"},
    {"caf\xC3\xA9-css.txt", "style.css", "url(\"caf\\e9 -css.txt\")"},
    {"import.css", "style.css", "@import \"imp\\6f rt.css\""},
};

const char kIndex[] =
    "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
    "<meta http-equiv=\"refresh\" content=\"30; url=a b.txt\">\n"
    "<link rel=\"stylesheet\" href=\"style.css\">\n"
    "<style>p{background:url(sm\\ed ch.png)}</style>\n"
    "</head><body>\n"
    "<a href=\"caf&eacute;.txt\">ref</a>\n"
    "<img src=\"&#x10C;elo.png\">\n"
    "<a href=\"&euro;uro.txt\">euro</a>\n"
    "<div style=\"background:url('K\\F6 nig.png')\">k</div>\n"
    "<a href=\"caf%E9.txt\">latin1</a>\n"
    "<a href=\"na\xEFve.txt\">raw</a>\n"
    "</body></html>\n";

const char kSheet[] =
    "@import \"imp\\6f rt.css\";\n"
    "body{background:url(\"caf\\e9 -css.txt\")}\n";

std::string content_of(const std::string& name) { return "the file " + name + "\n"; }

// The contents of the files that the links of a saved file open.
std::set<std::string> opened_by(const fs::path& saved)
{
    std::set<std::string> opened;
    for (const std::string& link : links::links_in(read_file(saved))) {
        const std::optional<fs::path> target = links::open_from_disk(saved, link);
        if (target && fs::is_regular_file(*target)) opened.insert(read_file(*target));
    }
    return opened;
}

class BrowserAddresses : public ::testing::TestWithParam<bool> {};

TEST_P(BrowserAddresses, EachFileIsAskedOnceAsABrowserAsksAndItsLinkOpensTheCopy)
{
    if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
    const bool browsable = GetParam();
    testsupport::TempDir tmp{"harvel_browser_addresses"};
    const fs::path dir = tmp.path();
    NginxServer server;
    ASSERT_TRUE(server.start()) << server.error();
    for (const NamedFile& f : kFiles) ASSERT_TRUE(server.write_file(f.name, content_of(f.name))) << f.how;
    ASSERT_TRUE(server.write_file("index.html", kIndex));
    ASSERT_TRUE(server.write_file("style.css", kSheet));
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

    // One GET for each file, by the bytes a browser asks for, and nothing
    // that the server does not have.
    std::map<std::string, int> gets;
    for (const testsupport::LoggedRequest& r : testsupport::logged_requests(log)) {
        EXPECT_TRUE(r.status == 200 || r.status == 206) << r.method << " " << r.path << "\n" << log;
        if (r.method == "GET") ++gets[r.path];
    }
    for (const NamedFile& f : kFiles) EXPECT_EQ(gets["/" + f.name], 1) << f.how << "\n" << log;
    EXPECT_EQ(gets.size(), kFiles.size() + 2) << log;  // the files, the page and its sheet
    EXPECT_EQ(e.output.find(" 404"), std::string::npos) << e.output;
    EXPECT_EQ(e.output.find("ERROR"), std::string::npos) << e.output;

    // Each file has its copy, and the saved file that names it opens it.
    const fs::path root = out / "HTTP" / ("127.0.0.1_" + std::to_string(server.port()));
    const std::map<std::string, std::string> files = links::files_below(root);
    std::string listing;
    for (const auto& [name, bytes] : files) listing += "  " + name + "\n";
    for (const NamedFile& f : kFiles) {
        // A sheet's copy ends with the comment naming its address.
        const std::set<std::string> opened = opened_by(root / f.saved_in);
        const bool found = std::any_of(opened.begin(), opened.end(), [&](const std::string& bytes) {
            return bytes.rfind(content_of(f.name), 0) == 0;
        });
        EXPECT_TRUE(found)
            << f.how << ": no link of " << f.saved_in << " opens its copy\n"
            << read_file(root / f.saved_in) << "\nstored:\n" << listing;
    }
    const links::Mirror mirror = links::read_mirror(root);
    EXPECT_EQ(links::joined(links::broken_links(mirror, origin)), "") << links::describe(mirror);
}

// In a page of a legacy charset a reference is written as that charset
// writes its character, as the character written raw would be: "&#x10C;" in
// a windows-1250 page is the byte C8 (a character windows-1250 cannot hold
// stays UTF-8), and the link opens the copy of that file. The page names
// its charset in either form a meta tag has for it.
class BrowserAddressesLegacyPage : public ::testing::TestWithParam<const char*> {};

TEST_P(BrowserAddressesLegacyPage, AReferenceIsTheBytesOfThePagesCharset)
{
    if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
    testsupport::TempDir tmp{"harvel_legacy_references"};
    const fs::path dir = tmp.path();
    NginxServer server;
    ASSERT_TRUE(server.start()) << server.error();
    const struct {
        const char* anchor;
        const char* href;
        std::string name;
    } links_of_page[] = {
        {"cech", "&#x10C;ech.txt", "\xC8" "ech.txt"},
        {"cafe", "caf&eacute;.txt", "caf\xE9.txt"},
        {"alpha", "&alpha;.txt", "\xCE\xB1.txt"},  // no alpha in windows-1250: UTF-8
    };
    std::string page = std::string("<html><head>") + GetParam() + "</head><body>\n";
    for (const auto& l : links_of_page) {
        ASSERT_TRUE(server.write_file(l.name, content_of(l.name)));
        page += std::string("<a href=\"") + l.href + "\">" + l.anchor + "</a>\n";
    }
    ASSERT_TRUE(server.write_file("index.html", page + "</body></html>\n"));
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

    const fs::path out = dir / "out";
    fs::create_directories(out);
    const fs::path conf = dir / "harvel.conf";
    write_file(conf, harvel_test::site_copy_config(out.string(), 1, origin + "/index.html"));
    const harvel_test::Ended e = harvel_test::run(kProgram, {"-f", conf.string()}, dir.string(), kRunLimitMs);
    const std::string log = server.access_log();
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;

    std::map<std::string, int> answered;
    for (const testsupport::LoggedRequest& r : testsupport::logged_requests(log))
        if (r.method == "GET" && (r.status == 200 || r.status == 206)) ++answered[r.path];
    const fs::path saved = out / "HTTP" / ("127.0.0.1_" + std::to_string(server.port())) / "index.html";
    const std::string text = read_file(saved);
    for (const auto& l : links_of_page) {
        EXPECT_EQ(answered["/" + l.name], 1) << l.href << "\n" << log;
        const std::optional<std::string> link = links::anchor_link(text, l.anchor);
        ASSERT_TRUE(link) << text;
        const std::optional<fs::path> opened = links::open_from_disk(saved, *link);
        EXPECT_TRUE(opened && fs::is_regular_file(*opened) && read_file(*opened) == content_of(l.name))
            << l.href << " written as " << *link;
    }
}

// One page of each charset, each in its directory, naming its files in the
// forms browsers read: references without ';' (numeric, and the legacy
// names), &#128; to &#159; as windows-1252 characters, a character its
// charset cannot hold (then the whole address is UTF-8), style attributes
// read as HTML and then as CSS, a <style> element and a sheet, raw Shift_JIS
// names whose second bytes are 0x5C, and a <base href> written with
// references (a page of its own). Each file is answered once by its bytes,
// and a link of the saved file that names it opens its copy.
struct CharsetPage {
    const char* dir;
    const char* charset;
    const char* head;
};

const CharsetPage kCharsetPages[] = {
    {"utf8", "utf-8", "<meta charset=\"utf-8\">"},
    {"w1250", "windows-1250", "<meta charset=\"windows-1250\">"},
    {"latin2", "iso-8859-2", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-2\">"},
    {"sjis", "shift_jis", "<meta charset=\"shift_jis\">"},
};

struct FormOfName {
    const char* dir;
    std::string markup;  // in the page, as its charset writes it
    std::string name;    // the server file, by its bytes
    const char* saved_in = "index.html";
};

const std::vector<FormOfName> kForms = {
    {"utf8", "<a href=\"n1caf&#233.txt\">n1</a>", "n1caf\xC3\xA9.txt"},
    {"utf8", "<a href=\"n2caf&#xE9.txt\">n2</a>", "n2caf\xC3\xA9.txt"},
    {"utf8", "<a href=\"n3caf&eacute.txt\">n3</a>", "n3caf\xC3\xA9.txt"},
    {"utf8", "<a href=\"n4&copy.txt\">n4</a>", "n4\xC2\xA9.txt"},
    {"utf8", "<a href=\"n5&#128;.txt\">n5</a>", "n5\xE2\x82\xAC.txt"},
    {"utf8", "<a href=\"n6&#x99;.txt\">n6</a>", "n6\xE2\x84\xA2.txt"},
    {"utf8", "<a href=\"n7x&notb.txt\">n7</a>", "n7x&notb.txt"},  // no name: stays text
    {"utf8", "<span style=\"background:url(&quot;s1caf\\e9 .txt&quot;)\">s1</span>", "s1caf\xC3\xA9.txt"},
    {"utf8", "<span style=\"background:url(&#39;s2&eacute;.txt&#39;)\">s2</span>", "s2\xC3\xA9.txt"},
    {"w1250", "<a href=\"n1caf&#233.txt\">n1</a>", "n1caf\xE9.txt"},
    {"w1250", "<a href=\"n3caf&eacute.txt\">n3</a>", "n3caf\xE9.txt"},
    {"w1250", "<a href=\"n5&#128;.txt\">n5</a>", "n5\x80.txt"},
    {"w1250", "<a href=\"n8&#241;and&#250;.png\">n8</a>", "n8\xC3\xB1" "and\xC3\xBA.png"},  // no n with tilde
    {"w1250", "<a href=\"n9&#250;.png\">n9</a>", "n9\xFA.png"},
    {"w1250", "<a href=\"n10\xE8&#241;.txt\">n10</a>", "n10\xC4\x8D\xC3\xB1.txt"},
    {"w1250", "<span style=\"background:url(&quot;s1\\10C elo.txt&quot;)\">s1</span>", "s1\xC8" "elo.txt"},
    {"latin2", "<a href=\"n1caf&#233.txt\">n1</a>", "n1caf\xE9.txt"},
    {"latin2", "<a href=\"n5&#128;.txt\">n5</a>", "n5\xE2\x82\xAC.txt"},  // no euro sign
    {"latin2", "<style>p{background:url(\"e1\\f1 and\\fa .png\")}</style>", "e1\xC3\xB1" "and\xC3\xBA.png"},
    {"latin2", "<style>q{background:url(e2\\fa .png)}</style>", "e2\xFA.png"},
    {"latin2", "<link rel=\"stylesheet\" href=\"sheet.css\">", "c1\xC3\xB1" "and\xC3\xBA.png", "sheet.css"},
    {"latin2", "<span style=\"background:url(&quot;s1\\10C elo.txt&quot;)\">s1</span>", "s1\xC8" "elo.txt"},
    {"sjis", "<a href=\"\x95\x5C\x83\x5C.txt\">r1</a>", "\x95\x5C\x83\x5C.txt"},
    {"sjis", "<style>p{background:url(e\x95\x5C\x83\x5C.txt)}</style>", "e\x95\x5C\x83\x5C.txt"},
    {"sjis", "<p style=\"background:url('a\x95\x5C\x83\x5C.txt')\">a</p>", "a\x95\x5C\x83\x5C.txt"},
    {"sjis", "<p style=\"background:url(&quot;q\x95\x5C.txt&quot;)\">q</p>", "q\x95\x5C.txt"},
    {"sjis", "<a href=\"n1caf&#233.txt\">n1</a>", "n1caf\xC3\xA9.txt"},  // no e with acute
    {"sjis", "<a href=\"n2&#x3042;.txt\">n2</a>", "n2\x82\xA0.txt"},
    {"sjis", "<a href=\"n3\x95\x5C&eacute.txt\">n3</a>", "n3\xE8\xA1\xA8\xC3\xA9.txt"},
};

const char kLatin2Sheet[] = "@charset \"iso-8859-2\";\nbody{background:url(\"c1\\f1 and\\fa .png\")}\n";

class BrowserReferences : public ::testing::TestWithParam<bool> {};

TEST_P(BrowserReferences, EachFormAsksWhatABrowserAsksInEveryCharset)
{
    if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
    testsupport::TempDir tmp{"harvel_browser_references"};
    const fs::path dir = tmp.path();
    NginxServer server;
    ASSERT_TRUE(server.start()) << server.error();
    std::string index = "<html><body>\n";
    for (const CharsetPage& p : kCharsetPages) {
        std::string page = std::string("<html><head>") + p.head + "</head><body>\n";
        for (const FormOfName& f : kForms) {
            if (std::string(f.dir) != p.dir) continue;
            page += f.markup + "\n";
            ASSERT_TRUE(server.write_file(std::string(p.dir) + "/" + f.name, content_of(f.name))) << f.markup;
        }
        ASSERT_TRUE(server.write_file(std::string(p.dir) + "/index.html", page + "</body></html>\n"));
        // A base written with references, on a page of its own.
        ASSERT_TRUE(server.write_file(std::string(p.dir) + "/base.html",
                                      std::string("<html><head>") + p.head + "<base href=\"&#x2F;" + p.dir +
                                          "&#47;n5sub&#47;\"></head><body><a href=\"in.txt\">in</a></body></html>\n"));
        ASSERT_TRUE(server.write_file(std::string(p.dir) + "/n5sub/in.txt", content_of(std::string(p.dir) + "in")));
        index += std::string("<a href=\"") + p.dir + "/index.html\">x</a><a href=\"" + p.dir + "/base.html\">b</a>\n";
    }
    ASSERT_TRUE(server.write_file("latin2/sheet.css", kLatin2Sheet));
    ASSERT_TRUE(server.write_file("index.html", index + "</body></html>\n"));
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

    const fs::path out = dir / "out";
    fs::create_directories(out);
    const fs::path conf = dir / "harvel.conf";
    write_file(conf, harvel_test::site_copy_config(out.string(), 2, origin + "/index.html",
                                                   GetParam() ? "MakeWebBrowsable on\n" : ""));
    const harvel_test::Ended e = harvel_test::run(kProgram, {"-f", conf.string()}, dir.string(), kRunLimitMs);
    const std::string log = server.access_log();
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;

    // Each name is answered once by its bytes. What else is asked and not
    // there is only the UTF-8 reading of a legacy page's raw bytes, which a
    // server of UTF-8 names would have.
    std::map<std::string, int> answered;
    std::set<std::string> missing;
    for (const testsupport::LoggedRequest& r : testsupport::logged_requests(log)) {
        if (r.method == "GET" && (r.status == 200 || r.status == 206)) ++answered[r.path];
        if (r.status == 404) missing.insert(r.path);
    }
    std::set<std::string> utf8_readings;
    for (const FormOfName& f : kForms)
        for (const CharsetPage& p : kCharsetPages)
            if (std::string(f.dir) == p.dir)
                utf8_readings.insert("/" + std::string(p.dir) + "/" + convert_charset(f.name, p.charset, "utf-8"));
    for (const std::string& path : missing) EXPECT_TRUE(utf8_readings.count(path)) << path << " asked\n" << log;

    const fs::path root = out / "HTTP" / ("127.0.0.1_" + std::to_string(server.port()));
    std::string listing;
    for (const auto& [name, bytes] : links::files_below(root)) listing += "  " + name + "\n";
    for (const FormOfName& f : kForms) {
        EXPECT_EQ(answered["/" + std::string(f.dir) + "/" + f.name], 1) << f.markup << "\n" << log;
        const fs::path saved = root / f.dir / f.saved_in;
        const std::set<std::string> opened = opened_by(saved);
        const bool found = std::any_of(opened.begin(), opened.end(), [&](const std::string& bytes) {
            return bytes.rfind(content_of(f.name), 0) == 0;
        });
        EXPECT_TRUE(found) << f.dir << ": " << f.markup << ": no link of " << f.saved_in << " opens its copy\n"
                           << read_file(saved) << "\nstored:\n" << listing;
    }
    for (const CharsetPage& p : kCharsetPages) {
        EXPECT_EQ(answered["/" + std::string(p.dir) + "/n5sub/in.txt"], 1) << p.dir << " base\n" << log;
        EXPECT_TRUE(opened_by(root / p.dir / "base.html").count(content_of(std::string(p.dir) + "in")))
            << p.dir << " base: " << read_file(root / p.dir / "base.html") << "\nstored:\n" << listing;
    }
    const links::Mirror mirror = links::read_mirror(root);
    EXPECT_EQ(links::joined(links::broken_links(mirror, origin)), "") << links::describe(mirror);
}

INSTANTIATE_TEST_SUITE_P(Declarations, BrowserAddressesLegacyPage,
                         ::testing::Values("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1250\">",
                                           "<meta charset=\"windows-1250\">"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0 ? "HttpEquiv" : "CharsetAttribute");
                         });

INSTANTIATE_TEST_SUITE_P(Modes, BrowserReferences, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Browsable" : "Plain");
                         });

INSTANTIATE_TEST_SUITE_P(Modes, BrowserAddresses, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Browsable" : "Plain");
                         });

}  // namespace
