// Copies of a small tree served by Apache and by lighttpd, whose directory
// listings link names that need escapes (`?`, `<`, `>`, `:`, `&`, `;`,
// blanks, a Latin-1 byte), whose pages link a directory without its slash
// and a Czech name escaped in windows-1250: every link of the copy opens the
// stored file, the statistics count the files on disk, and an update run
// asks again for pages, conditionally for other files, and fetches the file
// that changed. Names whose bytes the page's charset cannot read keep a
// file each.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/engine/run_harvel.h"
#include "tests/support/doc_servers.h"
#include "tests/support/files.h"
#include "tests/support/mirror_links.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace testsupport::mirror_links;
using testsupport::DocServer;
using testsupport::DocServerKind;
using testsupport::read_file;
using testsupport::write_file;

namespace {

const std::string kProgram = HARVEL_BINARY;
const int kRunLimitMs = 60000;

// The files of the listed directory: the name on the server (bytes as they
// are) and the name its copy has.
struct ListedFile {
    std::string served;
    std::string stored;
};

const std::vector<ListedFile> kListed = {
    {"q?x.txt", "q%3Fx.txt"},     {"lt<gt>.txt", "lt%3Cgt%3E.txt"}, {"col:on.txt", "col%3Aon.txt"},
    {"amp&er.txt", "amp&er.txt"}, {"semi;colon.txt", "semi;colon.txt"}, {"two blanks .txt", "two blanks .txt"},
    {"a&lt;b.txt", "a&lt;b.txt"},
};

// windows-1250 bytes of "žluťA": 0x9E 'l' 'u' 0x9D 'A'.
const std::string kCzechServed = "\x9e" "lu\x9d" "A.txt";
// Bytes that are not UTF-8 are named by their escapes, whatever charset the
// page or the listing is in.
const std::string kCzechStored = "%9Elu%9DA.txt";
// The same name in ISO-8859-2 bytes: 0xBE 'l' 'u' 0xBB 'A'.
const std::string kCzechL2Served = "\xbe" "lu\xbb" "A.txt";
const std::string kCzechL2Stored = "%BElu%BBA.txt";
const std::string kLatinServed = "caf\xe9.txt";
const std::string kLatinStored = "caf%E9.txt";

std::string content_of(const std::string& name) { return "content of " + name + "\n"; }

void install_tree(DocServer& s)
{
    ASSERT_TRUE(s.write_file("small/index.html",
                             "<html><body>\n"
                             "<a href=\"sub\">a folder without its slash</a>\n"
                             "<a href=\"noindex/\">listed</a>\n"
                             "<a href=\"cz.html\">czech</a>\n"
                             "<a href=\"l2/header.l2html\">header</a> <a href=\"both/both.l2html\">both</a>\n"
                             "</body></html>\n"));
    ASSERT_TRUE(s.write_file("small/sub/index.html", "<html><body><a href=\"../index.html\">up</a></body></html>\n"));
    ASSERT_TRUE(s.write_file("small/cz.html",
                             "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1250\">"
                             "</head><body>\n<a href=\"%9Elu%9DA.txt\">\x9elu\x9d" "A</a>\n</body></html>\n"));
    ASSERT_TRUE(s.write_file("small/" + kCzechServed, content_of("czech")));
    // The charset in the header, and in the header and a meta tag that
    // disagree: the header's holds.
    ASSERT_TRUE(s.write_file("small/l2/header.l2html", "<html><body><a href=\"%BElu%BBA.txt\">x</a></body></html>\n"));
    ASSERT_TRUE(s.write_file("small/l2/" + kCzechL2Served, content_of("header")));
    ASSERT_TRUE(s.write_file("small/both/both.l2html",
                             "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1250\">"
                             "</head><body><a href=\"%BElu%BBA.txt\">x</a></body></html>\n"));
    ASSERT_TRUE(s.write_file("small/both/" + kCzechL2Served, content_of("both")));
    for (const ListedFile& f : kListed)
        ASSERT_TRUE(s.write_file("small/noindex/" + f.served, content_of(f.stored)));
    ASSERT_TRUE(s.write_file("small/noindex/" + kLatinServed, content_of("latin")));
    ASSERT_TRUE(s.write_file("small/noindex/nested/inner.txt", content_of("inner")));
}

// Every regular file below `root`.
size_t files_below(const fs::path& root)
{
    size_t n = 0;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            ++n;
    return n;
}

// The number the report gives after `label`; -1 when it gives none.
long long reported(const std::string& output, const std::string& label)
{
    const std::regex r(label + "\\s*(\\d+)");
    std::smatch m;
    return std::regex_search(output, m, r) ? std::stoll(m[1].str()) : -1;
}

// The requests of the access log for `path` (as the request line names it)
// with their statuses.
std::vector<std::string> statuses_of(const std::string& log, const std::string& path)
{
    std::vector<std::string> out;
    const std::string prefix = "GET " + path + " HTTP/";
    size_t at = 0;
    while ((at = log.find(prefix, at)) != std::string::npos) {
        const size_t eol = log.find('\n', at);
        const std::string line = log.substr(at, eol - at);
        out.push_back(line.substr(line.rfind(' ') + 1));
        at = eol == std::string::npos ? log.size() : eol;
    }
    return out;
}

void set_mtime(const fs::path& file, std::time_t when)
{
    utimbuf t{when, when};
    ASSERT_EQ(utime(file.c_str(), &t), 0) << file;
}

struct ListingRun {
    DocServerKind server;
    bool browsable;  // MakeWebBrowsable: links are probed
};

std::string listing_run_name(const ::testing::TestParamInfo<ListingRun>& info)
{
    return std::string(info.param.server == DocServerKind::Apache ? "Apache" : "Lighttpd") +
           (info.param.browsable ? "Browsable" : "Plain");
}

class ListingCopy : public ::testing::TestWithParam<ListingRun> {
protected:
    void SetUp() override
    {
        if (!DocServer::available(GetParam().server))
            GTEST_SKIP() << "the server is not installed";
        out = tmp.path() / "out";
        fs::create_directories(out);
        ASSERT_TRUE(server.start()) << server.error();
        origin = "http://127.0.0.1:" + std::to_string(server.port());
        install_tree(server);
        // Every file of the tree is older than any copy made of it.
        const std::time_t past = std::time(nullptr) - 3600;
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(server.root()))
            if (e.is_regular_file())
                set_mtime(e.path(), past);
    }

    harvel_test::Ended run(const std::string& lines, const std::string& start = "/small/")
    {
        const fs::path conf = tmp.path() / "harvel.conf";
        write_file(conf, "FileRoot " + out.string() + "/\n"
                         "NumberOfThreads 2\n"
                         "ThreadOnlineChanges off\n"
                         "AutoSave 0\n"
                         "ConnectionTimeout 10\n"
                         "AdjustHTML on\n"
                         "SaveLinksRelative on\n"
                         "DefaultPage index.html\n"
                         "GetWeb " + origin + start + "\n" +
                         (GetParam().browsable ? "MakeWebBrowsable on\n" : "") + lines);
        return harvel_test::run(kProgram, {"-f", conf.string()}, tmp.path().string(), kRunLimitMs);
    }

    fs::path site() const { return out / "HTTP" / ("127.0.0.1_" + std::to_string(server.port())); }

    testsupport::TempDir tmp{"harvel_listing"};
    DocServer server{GetParam().server};
    fs::path out;
    std::string origin;
};

TEST_P(ListingCopy, EveryLinkOpensAStoredFileAndTheCountIsWhatIsOnDisk)
{
    harvel_test::Ended e = run("");
    const std::string log = server.access_log();
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;

    const Mirror m = read_mirror(site());
    const std::vector<std::string> faults = broken_links(m, origin);
    EXPECT_TRUE(faults.empty()) << joined(faults) << "saved:\n" << describe(m) << e.output;
    EXPECT_EQ(reported(e.output, "Celkem ulozenych souboru:"), static_cast<long long>(files_below(out)))
        << stored_files(out) << e.output;
    EXPECT_EQ(e.output.find("Chyba pri"), std::string::npos) << e.output;

    // The directory linked without its slash: its page inside it, nothing
    // written in its place, and the link names that page.
    EXPECT_TRUE(fs::is_directory(site() / "small" / "sub"));
    EXPECT_TRUE(fs::is_regular_file(site() / "small" / "sub" / "index.html")) << describe(m);
    const fs::path start = site() / "small" / "index.html";
    std::string text = read_file(start);
    EXPECT_NE(text.find("href=\"sub/index.html\""), std::string::npos) << text;

    // Each listed name, stored under its safe name with what was served.
    const fs::path listed = site() / "small" / "noindex";
    for (const ListedFile& f : kListed)
        EXPECT_EQ(read_file(listed / f.stored), content_of(f.stored)) << f.served << "\n" << describe(m);
    EXPECT_EQ(read_file(listed / "nested" / "inner.txt"), content_of("inner"));
    // The Czech name escaped in windows-1250, stored by its bytes.
    EXPECT_EQ(read_file(site() / "small" / kCzechStored), content_of("czech")) << describe(m);
    EXPECT_EQ(read_file(site() / "small" / "l2" / kCzechL2Stored), content_of("header")) << describe(m);
    EXPECT_EQ(read_file(site() / "small" / "both" / kCzechL2Stored), content_of("both")) << describe(m);
    if (GetParam().server == DocServerKind::Apache) {
        // The listing says ISO-8859-1: the name is stored by its bytes all the same.
        EXPECT_EQ(read_file(listed / kLatinStored), content_of("latin")) << describe(m);
        // Sort orders are asked of the listing's own address.
        EXPECT_EQ(log.find("index.html?C="), std::string::npos) << log;
        EXPECT_FALSE(statuses_of(log, "/small/noindex/?C=N;O=D").empty()) << log;
    }
}

// Server names whose bytes the linking page's charset cannot read: a UTF-8
// page linking Latin-1 names (one of them answered as ISO-8859-2) and a name
// holding such an escape as text, and a listing of names with bytes that
// neither windows-1252 (Apache's ISO-8859-1 listing) nor UTF-8 (lighttpd's)
// defines. Each link is known by the text it shows: the name on the server
// and what that file holds.
struct OddName {
    std::string shown;
    std::string served;  // below "odd/", bytes as they are
    std::string marker;  // what the file holds
};

const std::vector<OddName> kOddNames = {
    {"E9", "caf\xe9.html", "<html><body>page E9</body></html>\n"},
    {"E8", "caf\xe8.html", "<html><body>page E8</body></html>\n"},
    {"literal", "caf%E9.html", "<html><body>page literal</body></html>\n"},
    {"L2", "caf\xe9.l2html", "<html><body>page L2</body></html>\n"},
    {"x\x81.txt", "list/x\x81.txt", content_of("x81")},
    {"x\x8d.txt", "list/x\x8d.txt", content_of("x8d")},
    {"x%81.txt", "list/x%81.txt", content_of("x%81")},
};

void install_odd_names(DocServer& s)
{
    ASSERT_TRUE(s.write_file("odd/index.html",
                             "<html><head><meta charset=\"utf-8\"></head><body>\n"
                             "<a href=\"caf%E9.html\">E9</a>\n<a href=\"caf%E8.html\">E8</a>\n"
                             "<a href=\"caf%25E9.html\">literal</a>\n<a href=\"caf%E9.l2html\">L2</a>\n<a href=\"list/\">list</a>\n"
                             "</body></html>\n"));
    for (const OddName& n : kOddNames)
        ASSERT_TRUE(s.write_file("odd/" + n.served, n.marker));
}

// Each anchor `<a href="...">shown</a>` of a saved page whose text is one
// of `names`: the file its link opens must hold that name's bytes. Returns
// the faults; `found` counts the anchors checked.
std::vector<std::string> wrong_files(const fs::path& page, const std::vector<OddName>& names, size_t& found)
{
    std::vector<std::string> faults;
    const std::string text = read_file(page);
    const std::regex anchor("<a href=\"([^\"]*)\">([^<]*)</a>");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), anchor); it != std::sregex_iterator(); ++it) {
        const std::string link = (*it)[1].str();
        const std::string shown = html_unescape((*it)[2].str());
        for (const OddName& n : names) {
            if (n.shown != shown)
                continue;
            ++found;
            const std::optional<fs::path> file = open_from_disk(page, link);
            if (!file || !fs::is_regular_file(*file))
                faults.push_back(page.string() + ": " + link + " opens no file");
            else if (read_file(*file).find(n.marker.substr(0, n.marker.find("</body>"))) == std::string::npos)
                faults.push_back(page.string() + ": " + link + " opens " + file->string() + ", not " + n.served);
        }
    }
    return faults;
}

TEST_P(ListingCopy, NamesTheCharsetCannotReadKeepAFileEach)
{
    install_odd_names(server);
    harvel_test::Ended e = run("", "/odd/");
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;

    const fs::path odd = site() / "odd";
    const Mirror m = read_mirror(site());
    // Every server file has a copy of its own with its bytes.
    for (const OddName& n : kOddNames) {
        const std::string bytes = n.marker.substr(0, n.marker.find("</body>"));
        size_t copies = 0;
        for (const fs::directory_entry& f : fs::recursive_directory_iterator(odd))
            if (f.is_regular_file() && read_file(f.path()).find(bytes) != std::string::npos)
                ++copies;
        EXPECT_EQ(copies, 1u) << n.served << "\n" << stored_files(odd);
    }
    // Each link of the page and of the listing opens the file it names.
    size_t found = 0;
    std::vector<std::string> faults = wrong_files(odd / "index.html", kOddNames, found);
    const std::vector<std::string> listed = wrong_files(odd / "list" / "index.html", kOddNames, found);
    faults.insert(faults.end(), listed.begin(), listed.end());
    EXPECT_TRUE(faults.empty()) << joined(faults) << stored_files(odd);
    EXPECT_GE(found, kOddNames.size()) << read_file(odd / "list" / "index.html");
    const std::vector<std::string> broken = broken_links(m, origin);
    EXPECT_TRUE(broken.empty()) << joined(broken) << "saved:\n" << describe(m);
}

class ListingUpdate : public ListingCopy {};

TEST_P(ListingUpdate, AnUpdateRunFetchesTheChangedFileAndLeavesTheOthers)
{
    harvel_test::Ended first = run("");
    ASSERT_FALSE(first.timed_out) << first.output;
    ASSERT_EQ(first.exit_code, 0) << first.output;
    const fs::path listed = site() / "small" / "noindex";
    const fs::path unchanged = listed / "nested" / "inner.txt";
    ASSERT_EQ(read_file(unchanged), content_of("inner"));
    struct stat before{};
    ASSERT_EQ(stat(unchanged.c_str(), &before), 0);

    // One file changes on the server after the copy was made.
    const fs::path changed = fs::path(server.root()) / "small" / "noindex" / "semi;colon.txt";
    write_file(changed, "changed on the server\n");
    set_mtime(changed, std::time(nullptr) + 120);

    harvel_test::Ended second = run("OnlyAfterCreationTime on\n");
    // lighttpd writes its log out when it ends.
    server.stop();
    const std::string log = server.access_log();
    ASSERT_FALSE(second.timed_out) << second.output;
    EXPECT_EQ(second.exit_code, 0) << second.output;

    EXPECT_EQ(read_file(listed / "semi;colon.txt"), "changed on the server\n") << log << second.output;
    // Each address was asked once by each run. Pages are asked without a
    // condition, and their links read again; so is the changed file.
    const auto whole = [](const std::string& status) { return status == "200" || status == "206"; };
    for (const char* page : {"/small/", "/small/noindex/", "/small/noindex/semi;colon.txt"}) {
        const std::vector<std::string> s = statuses_of(log, page);
        ASSERT_EQ(s.size(), 2u) << page << "\n" << log;
        EXPECT_TRUE(whole(s[1])) << page << "\n" << log;
    }
    // Unchanged files are asked conditionally and left as they were.
    for (const char* file : {"/small/noindex/nested/inner.txt", "/small/noindex/caf%e9.txt"}) {
        const std::vector<std::string> s = statuses_of(log, file);
        ASSERT_EQ(s.size(), 2u) << file << "\n" << log;
        EXPECT_EQ(s[1], "304") << file << "\n" << log;
    }
    EXPECT_EQ(read_file(unchanged), content_of("inner"));
    struct stat after{};
    ASSERT_EQ(stat(unchanged.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
    EXPECT_EQ(read_file(site() / "small" / kCzechStored), content_of("czech"));
    // Nothing lost: the copy still opens everywhere.
    const Mirror m = read_mirror(site());
    const std::vector<std::string> faults = broken_links(m, origin);
    EXPECT_TRUE(faults.empty()) << joined(faults) << "saved:\n" << describe(m);
}

INSTANTIATE_TEST_SUITE_P(Servers, ListingCopy,
                         ::testing::Values(ListingRun{DocServerKind::Apache, false},
                                           ListingRun{DocServerKind::Apache, true},
                                           ListingRun{DocServerKind::Lighttpd, false},
                                           ListingRun{DocServerKind::Lighttpd, true}),
                         listing_run_name);
INSTANTIATE_TEST_SUITE_P(Servers, ListingUpdate,
                         ::testing::Values(ListingRun{DocServerKind::Apache, false},
                                           ListingRun{DocServerKind::Lighttpd, false}),
                         listing_run_name);

}  // namespace
