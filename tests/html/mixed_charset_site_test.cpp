// A site whose pages are written in three charsets (windows-1250,
// ISO-8859-1 and UTF-8) and link files whose names are raw bytes: Latin-1
// and windows-1250 bytes, UTF-8 in both normal forms, case twins, bytes no
// charset reads, and literal '%' signs. nginx serves the files by their
// bytes; the site is copied with GetWeb at one and at eight workers, with
// the pages met in either order, and once more into the same copy. Each
// server file must have exactly one local file holding its bytes, under the
// same name in every run, and every link of every copied page, escaped or
// written with raw bytes, must open the file that its address names.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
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
using testsupport::mirror_links::kSourceMark;

// A server file: its name as the server holds it (raw bytes) and the name
// its copy gets. Names of ASCII or UTF-8 keep their bytes; a name holding
// "%25" or an upper-case escape of a high byte as text has its '%' written
// "%25"; in any other name the bytes that are not UTF-8 become "%XX" and
// each '%' "%25".
struct ServerFile {
    std::string name;
    std::string local;
};

const std::vector<ServerFile> kFiles = {
    {"caf\xE9.html", "caf%E9.html"},                      // Latin-1 "café"
    {"caf\xE8.html", "caf%E8.html"},                      // Latin-1 "cafè"
    {"Caf\xE9.html", "Caf%E9.html"},                      // its case twin
    {"caf\xC3\xA9.html", "caf\xC3\xA9.html"},             // UTF-8 "café", NFC
    {"cafe\xCC\x81.html", "cafe\xCC\x81.html"},           // the same, NFD
    {"CAF\xC3\x89.html", "CAF\xC3\x89.html"},             // the NFC one's case twin
    {"caf\xC4\x8D.html", "caf\xC4\x8D.html"},             // UTF-8 "cafč"
    {"\x8A" "a.txt", "%8Aa.txt"},                         // windows-1250 "Ša"
    {"\xC5\xA0" "a.txt", "\xC5\xA0" "a.txt"},             // UTF-8 "Ša"
    {"nb\xA0sp.txt", "nb%A0sp.txt"},                      // Latin-1 no-break space
    {"nb\xC2\xA0sp.txt", "nb\xC2\xA0sp.txt"},             // the same in UTF-8
    {"q\xE9%41.txt", "q%E9%2541.txt"},                    // a high byte and a literal "%41"
    {"q\xE9" "A.txt", "q%E9A.txt"},                       // what "%41" decodes to
    {"bad\xFF\xFE.txt", "bad%FF%FE.txt"},                 // bytes no charset reads alike
    {"caf%E9.html", "caf%25E9.html"},                     // literal escapes
    {"caf%e9.html", "caf%e9.html"},
    {"x%25y.txt", "x%2525y.txt"},
    {"x%y.txt", "x%y.txt"},
    {"100%.txt", "100%.txt"},
    {"100%25.txt", "100%2525.txt"},
    {"\xE9.txt", "%E9.txt"},
    {"%E9.txt", "%25E9.txt"},
    {"README.txt", "README.txt"},
    {"readme.txt", "readme.txt"},
    {"\xE9t\xE9.txt", "%E9t%E9.txt"},                     // Latin-1 "été"
    {"\xC3\xA9t\xC3\xA9.txt", "\xC3\xA9t\xC3\xA9.txt"},   // UTF-8 "été"
    {"mix\xC3\xA9\xFF.txt", "mix\xC3\xA9%FF.txt"},        // UTF-8 and a stray byte
    {"a b\xE9.txt", "a b%E9.txt"},
    {"plain.txt", "plain.txt"},
    {"d\xE9r/in.txt", "d%E9r/in.txt"},                    // a directory level
    {"d\xC3\xA9r/in.txt", "d\xC3\xA9r/in.txt"},
};

// The pages, each linking every file; the index links them in one order,
// the reversed index in the other.
struct Page {
    const char* file;
    const char* head;
};
const Page kPages[] = {
    {"w1250.html", "<meta charset=\"windows-1250\">"},
    {"latin1.html", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">"},
    {"utf8.html", "<meta charset=\"utf-8\">"},
};

std::string content_of(size_t index)
{
    return "file " + std::to_string(index) + ": " + kFiles[index].name + "\n";
}

// Whether a copy holds the bytes of file `index`: a copy of a page (.html)
// gets the comment naming its address after them.
bool copy_of(const std::string& copy, size_t index)
{
    const std::string bytes = content_of(index);
    return copy == bytes || (copy.rfind(bytes, 0) == 0 && copy.compare(bytes.size(), 4, "<!--") == 0 &&
                             copy.find(kSourceMark, bytes.size()) != std::string::npos);
}

bool unreserved(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == '/';
}

// Every byte but the unreserved ones as an upper-case escape.
std::string escaped_link(const std::string& name)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// The bytes of the name written as they are, with only '%' and the blank
// escaped (a raw '%' would start an escape).
std::string raw_link(const std::string& name)
{
    std::string out;
    for (const char c : name) {
        if (c == '%')
            out += "%25";
        else if (c == ' ')
            out += "%20";
        else
            out.push_back(c);
    }
    return out;
}

bool has_high_byte(const std::string& s)
{
    for (const char c : s)
        if (static_cast<unsigned char>(c) >= 0x80)
            return true;
    return false;
}

std::string page_text(const Page& page)
{
    std::string text = std::string("<html><head>") + page.head + "<title>" + page.file + "</title></head><body>\n";
    for (size_t i = 0; i < kFiles.size(); ++i) {
        text += "<a href=\"" + escaped_link(kFiles[i].name) + "\">p" + std::to_string(i) + "</a>\n";
        if (has_high_byte(kFiles[i].name))
            text += "<a href=\"" + raw_link(kFiles[i].name) + "\">r" + std::to_string(i) + "</a>\n";
    }
    return text + "</body></html>\n";
}

std::string index_text(bool reversed)
{
    std::string text = "<html><head><title>index</title></head><body>\n";
    for (size_t i = 0; i < std::size(kPages); ++i) {
        const Page& page = kPages[reversed ? std::size(kPages) - 1 - i : i];
        text += std::string("<a href=\"") + page.file + "\">" + page.file + "</a>\n";
    }
    return text + "</body></html>\n";
}

struct SiteRun {
    int threads;
    bool reversed;  // the pages met in the other order
    bool browsable;
};

class MixedCharsetSite : public ::testing::TestWithParam<bool> {
protected:
    harvel_test::Ended run(const fs::path& out, const std::string& origin, const SiteRun& r)
    {
        const fs::path conf = dir / "harvel.conf";
        write_file(conf, "FileRoot " + out.string() + "/\n" + "NumberOfThreads " + std::to_string(r.threads) +
                             "\n"
                             "ThreadOnlineChanges off\n"
                             "AutoSave 0\n"
                             "ConnectionTimeout 10\n"
                             "AdjustHTML on\n"
                             "SaveLinksRelative on\n"
                             "GetWeb " +
                             origin + (r.reversed ? "/rindex.html" : "/index.html") + "\n" +
                             (r.browsable ? "MakeWebBrowsable on\n" : ""));
        return harvel_test::run(kProgram, {"-f", conf.string()}, dir.string(), kRunLimitMs);
    }

    // Checks one copy; gives its local file names (empty after a fault).
    std::vector<std::string> check_copy(const fs::path& root, const std::string& what)
    {
        SCOPED_TRACE(what);
        const std::map<std::string, std::string> files = files_below(root);
        std::string listing;
        for (const auto& [name, bytes] : files)
            listing += "  " + name + "\n";

        // One local file per server file, under its expected name, with its
        // own bytes; nothing else but the index and the three pages.
        for (size_t i = 0; i < kFiles.size(); ++i) {
            const auto found = files.find(kFiles[i].local);
            if (found == files.end()) {
                ADD_FAILURE() << kFiles[i].name << " is not stored as " << kFiles[i].local << "; stored:\n"
                              << listing;
                continue;
            }
            EXPECT_TRUE(copy_of(found->second, i)) << kFiles[i].local << " holds " << found->second;
        }
        EXPECT_EQ(files.size(), kFiles.size() + 1 + std::size(kPages)) << listing;

        // Every link of every page opens the copy of the file its address
        // names, escaped or written with raw bytes.
        for (const Page& page : kPages) {
            const fs::path saved = root / page.file;
            const std::string text = read_file(saved);
            for (size_t i = 0; i < kFiles.size(); ++i) {
                for (const char* kind : {"p", "r"}) {
                    if (kind[0] == 'r' && !has_high_byte(kFiles[i].name))
                        continue;
                    const std::string anchor = kind + std::to_string(i);
                    const std::optional<std::string> link = anchor_link(text, anchor);
                    if (!link) {
                        ADD_FAILURE() << page.file << " has no link " << anchor;
                        continue;
                    }
                    const std::optional<fs::path> opened = testsupport::mirror_links::open_from_disk(saved, *link);
                    const std::string got = opened && fs::is_regular_file(*opened) ? read_file(*opened) : "<none>";
                    EXPECT_TRUE(copy_of(got, i)) << got << ": " << page.file << " " << anchor << " (" << kFiles[i].name
                                                  << ") written as " << *link;
                }
            }
        }
        std::vector<std::string> names;
        for (const auto& [name, bytes] : files)
            names.push_back(name);
        return names;
    }

    testsupport::TempDir tmp{"harvel_charsets"};
    fs::path dir = tmp.path();
};

TEST_P(MixedCharsetSite, EveryAddressHasOneNameWhicheverPageLinksIt)
{
    if (!NginxServer::available())
        GTEST_SKIP() << "nginx is not installed";
    const bool browsable = GetParam();
    NginxServer server;
    ASSERT_TRUE(server.start()) << server.error();
    for (size_t i = 0; i < kFiles.size(); ++i)
        ASSERT_TRUE(server.write_file(kFiles[i].name, content_of(i))) << kFiles[i].name;
    for (const Page& page : kPages)
        ASSERT_TRUE(server.write_file(page.file, page_text(page)));
    ASSERT_TRUE(server.write_file("index.html", index_text(false)));
    ASSERT_TRUE(server.write_file("rindex.html", index_text(true)));
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    const std::string site = "127.0.0.1_" + std::to_string(server.port());

    const struct {
        const char* what;
        const char* out;
        SiteRun run;
    } runs[] = {
        {"one worker", "one", {1, false, browsable}},
        {"eight workers, the pages in the other order", "eight", {8, true, browsable}},
        {"eight workers again into the first copy", "one", {8, false, browsable}},
    };
    std::optional<std::vector<std::string>> first;
    for (const auto& r : runs) {
        const fs::path out = dir / r.out;
        fs::create_directories(out);
        const harvel_test::Ended e = run(out, origin, r.run);
        ASSERT_FALSE(e.timed_out) << r.what << "\n" << e.output;
        EXPECT_EQ(e.exit_code, 0) << r.what << "\n" << e.output;

        // The index has the name its start address gave it.
        const fs::path root = out / "HTTP" / site;
        if (r.run.reversed) {
            std::error_code ec;
            fs::rename(root / "rindex.html", root / "index.html", ec);
        }
        const std::vector<std::string> names = check_copy(root, r.what);
        if (!first)
            first = names;
        else
            EXPECT_EQ(names, *first) << r.what;
    }
    server.stop();
}

INSTANTIATE_TEST_SUITE_P(Modes, MixedCharsetSite, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Browsable" : "Plain");
                         });

}  // namespace
