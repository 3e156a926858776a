// Whole trees copied by the program from real FTP daemons (vsftpd,
// pure-ftpd, pyftpdlib, proftpd, inetutils ftpd and the twisted server,
// which takes the option of "NLST -A" for a name and lists nothing): the copy is the
// server's tree byte for byte, every link of the listing pages opens a file
// of the copy, and what the servers answer differently (no machine
// listings, 550 for a missing file, names that carry their directory, error
// text in place of a listing) comes out the same.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "runtime/file_store.h"
#include "runtime/local_name.h"
#include "tests/engine/run_harvel.h"
#include "tests/support/files.h"
#include "tests/support/ftp_server.h"
#include "tests/support/ftp_servers.h"
#include "tests/support/mirror_links.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::read_file;
using testsupport::write_file;

const std::string kProgram = HARVEL_BINARY;

enum class Daemon { Vsftpd, PureFtpd, Pyftpdlib, Proftpd, InetutilsFtpd, Twisted };

std::string daemon_name(const ::testing::TestParamInfo<Daemon>& info)
{
    switch (info.param) {
    case Daemon::Vsftpd: return "vsftpd";
    case Daemon::PureFtpd: return "pureftpd";
    case Daemon::Pyftpdlib: return "pyftpdlib";
    case Daemon::Proftpd: return "proftpd";
    case Daemon::InetutilsFtpd: return "inetutils";
    case Daemon::Twisted: return "twisted";
    }
    return "unknown";
}

std::string random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// One of the daemons serving a tree the test fills first.
class AnyFtpServer {
public:
    AnyFtpServer(Daemon d, const fs::path& scratch) : scratch_(scratch)
    {
        switch (d) {
        case Daemon::Vsftpd: daemon_ = std::make_unique<testsupport::VsftpdServer>(); break;
        case Daemon::PureFtpd: daemon_ = std::make_unique<testsupport::PureFtpdServer>(); break;
        case Daemon::Proftpd: daemon_ = std::make_unique<testsupport::ProftpdServer>(); break;
        case Daemon::InetutilsFtpd: daemon_ = std::make_unique<testsupport::InetutilsFtpd>(); break;
        case Daemon::Twisted: daemon_ = std::make_unique<testsupport::TwistedFtpd>(); break;
        case Daemon::Pyftpdlib: break;
        }
        account_ = d == Daemon::PureFtpd;
        fs::create_directories(scratch_ / "py");
    }

    static bool available(Daemon d)
    {
        switch (d) {
        case Daemon::Vsftpd: return testsupport::VsftpdServer::available();
        case Daemon::PureFtpd: return testsupport::PureFtpdServer::available();
        case Daemon::Pyftpdlib: return testsupport::PyFtpServer::available();
        case Daemon::Proftpd: return testsupport::ProftpdServer::available();
        case Daemon::InetutilsFtpd: return testsupport::InetutilsFtpd::available();
        case Daemon::Twisted: return testsupport::TwistedFtpd::available();
        }
        return false;
    }

    fs::path root() const { return daemon_ ? daemon_->root() : scratch_ / "py"; }

    // Starts the daemon; "" when it runs, else why not (and what it logged).
    std::string start()
    {
        if (daemon_) return daemon_->start() ? "" : daemon_->error() + "\n" + daemon_->log();
        fs::create_directories(scratch_ / "py-user");
        py_ = std::make_unique<testsupport::PyFtpServer>(root(), scratch_ / "py-user");
        return py_->ok() ? "" : "pyftpdlib did not start";
    }

    std::uint16_t port() const
    {
        if (daemon_) return daemon_->port();
        return py_ ? py_->port() : 0;
    }

    // The configuration lines that log the program in.
    std::string login_lines() const
    {
        if (!account_) return "";
        using Pure = testsupport::PureFtpdServer;
        return "FTPServer 127.0.0.1:" + std::to_string(port()) + "\nFTPUserName " + Pure::user() +
               "\nFTPPassword " + Pure::password() + "\n";
    }

private:
    fs::path scratch_;
    std::unique_ptr<testsupport::FtpDaemon> daemon_;
    bool account_ = false;
    std::unique_ptr<testsupport::PyFtpServer> py_;
};

class FtpRealServers : public ::testing::TestWithParam<Daemon> {
protected:
    void SetUp() override
    {
        if (!AnyFtpServer::available(GetParam())) GTEST_SKIP() << "this FTP server cannot run here";
        server = std::make_unique<AnyFtpServer>(GetParam(), tmp.path());
        out = tmp.path() / "out";
        fs::create_directories(out);
    }

    void start() { ASSERT_EQ(server->start(), ""); }

    harvel_test::Ended run(const std::string& lines)
    {
        const fs::path conf = tmp.path() / "harvel.conf";
        write_file(conf, "FileRoot " + out.string() + "/\nNumberOfThreads 2\nThreadOnlineChanges off\nAutoSave 0\n"
                         "ConnectionTimeout 10\nMaxDocSize 10000000\n" +
                             server->login_lines() + lines);
        return harvel_test::run(kProgram, {"-f", conf.string()}, "", 240000);
    }
    fs::path site() const { return out / "FTP" / ("127.0.0.1_" + std::to_string(server->port())); }
    std::string url(const std::string& path) const
    {
        return "ftp://127.0.0.1:" + std::to_string(server->port()) + path;
    }

    testsupport::TempDir tmp{"harvel_ftp_real"};
    std::unique_ptr<AnyFtpServer> server;
    fs::path out;
};

// The name a server's file or directory has in the copy: the local-name
// rule of every copy, applied to each level of the name as the server
// gives it; a file's or a directory's own name moves aside from its
// directory's listing page (DefaultPage "index.htm").
std::string local_name_of(const fs::path& relative)
{
    std::string out;
    for (const fs::path& level : relative) {
        std::string escaped;
        for (char c : level.string()) escaped += c == '%' ? std::string("%25") : std::string(1, c);
        out += (out.empty() ? "" : "/") + local_level_name(local_name_listed_file(escaped, "index.htm"));
    }
    return out;
}

// Whether the file at `path` is a listing page the program made.
bool is_listing_page(const fs::path& path)
{
    return read_file(path).rfind("<html>\r\n  <head>\r\n    <meta author=\"Generated by ", 0) == 0;
}

// The files of a tree with their bytes, by path relative to `root`; the
// directories (also the empty ones) as "<path>/". With `server`, the paths
// are those the copy gives them; otherwise listing pages are left out.
std::map<std::string, std::string> tree_of(const fs::path& root, bool server = false)
{
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const fs::path relative = fs::relative(e.path(), root);
        const std::string rel = server ? local_name_of(relative) : relative.string();
        if (e.is_directory())
            files[rel + "/"] = "";
        else if (server || !is_listing_page(e.path()))
            files[rel] = read_file(e.path());
    }
    return files;
}

// Every link of the listing pages below `root` that opens no file there.
// With `index_of_directory`, a link may open a directory that holds its
// page (as a browser shows it).
std::vector<std::string> dead_listing_links(const fs::path& root, bool index_of_directory = false)
{
    std::vector<std::string> faults;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file() || !is_listing_page(e.path())) continue;
        const std::string page = read_file(e.path());
        for (const std::string& link : testsupport::mirror_links::links_in(page)) {
            const std::optional<fs::path> target = testsupport::mirror_links::open_from_disk(e.path(), link);
            const std::string where = fs::relative(e.path(), root).string() + ": " + link;
            if (!target)
                faults.push_back(where + " does not stay on disk");
            else if (target->string().rfind(root.string() + "/", 0) != 0)
                faults.push_back(where + " leaves the copy");
            else if (!fs::is_regular_file(*target) &&
                     !(index_of_directory && fs::is_regular_file(*target / "index.htm")))
                faults.push_back(where + " opens nothing");
        }
    }
    return faults;
}

// The twisted server's NLST takes a directory's last name for a pattern
// when it holds a character a pattern escapes (a blank, a dot, '-'), and
// lists that name alone in place of the directory: such a tree cannot be
// listed from it.
constexpr const char* kTwistedPatternNames =
    "the twisted server lists a directory named with a blank or a dot as that name alone";

// The links of the listing page at `page`.
std::set<std::string> links_of(const fs::path& page)
{
    const std::vector<std::string> links = testsupport::mirror_links::links_in(read_file(page));
    return {links.begin(), links.end()};
}

TEST_P(FtpRealServers, ATreeWithAwkwardNamesIsCopiedByteForByte)
{
    if (GetParam() == Daemon::Twisted) GTEST_SKIP() << kTwistedPatternNames;
    const fs::path pub = server->root() / "pub";
    const std::vector<std::string> names = {
        "top.txt",      "a:b.txt",       "quo\"te.txt",   "lt<gt>.txt", "quest?ion.txt",
        "hash#tag.txt", "per%cent.txt",  "with blank.txt", "\xc3\xbcn\xc3\xaf \xc4\x87\xc3\xb6" "d\xc3\xa9.txt",
        "nested/deeper/leaf.txt", "sub dir/x y.txt"};
    for (std::size_t i = 0; i < names.size(); ++i) write_file(pub / names[i], "file " + std::to_string(i) + "\n");
    write_file(pub / "big.bin", random_bytes(3 * 1024 * 1024, 11));
    // An empty file is copied as one.
    write_file(pub / "nothing.bin", "");
    fs::create_directories(pub / "empty");
    ASSERT_NO_FATAL_FAILURE(start());

    // Links to the copies, and links left as listed (which a listing page
    // writes by the names of the copies all the same).
    for (const bool adjust : {true, false}) {
        SCOPED_TRACE(adjust ? "AdjustHTML on" : "AdjustHTML off");
        fs::remove_all(out);
        const harvel_test::Ended e = run(std::string("AdjustHTML ") + (adjust ? "on" : "off") + "\nGetWeb " +
                                         url("/pub/") + "\n");
        ASSERT_EQ(e.exit_code, 0) << e.output;
        const fs::path copy = site() / "pub";
        const std::map<std::string, std::string> want = tree_of(pub, true);
        const std::map<std::string, std::string> got = tree_of(copy);
        EXPECT_EQ(got.size(), want.size()) << testsupport::mirror_links::stored_files(copy) << e.output;
        for (const auto& [name, bytes] : want) {
            const auto it = got.find(name);
            if (it == got.end()) {
                ADD_FAILURE() << "not copied: " << name;
                continue;
            }
            EXPECT_TRUE(it->second == bytes) << name;
        }
        EXPECT_EQ(testsupport::mirror_links::joined(dead_listing_links(site(), !adjust)), "")
            << testsupport::mirror_links::stored_files(site());
    }
}

// The copies of `name` anywhere below `root`.
int copies_of(const fs::path& root, const std::string& name)
{
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root))
        n += e.is_regular_file() && e.path().filename() == name;
    return n;
}

// A missing file is no directory, whatever SIZE answers for it: nothing is
// stored for it or for a missing directory, and both are reported missing.
TEST_P(FtpRealServers, MissingPathsAre404WithNothingStored)
{
    write_file(server->root() / "pub" / "top.txt", "top\n");
    ASSERT_NO_FATAL_FAILURE(start());
    const harvel_test::Ended e =
        run("AdjustHTML on\nGetPage " + url("/pub/nonexistent.txt") + "\nGetPage " + url("/pub/nodir/") + "\n");
    ASSERT_EQ(e.exit_code, 0) << e.output;
    EXPECT_NE(e.output.find("/pub/nonexistent.txt 404"), std::string::npos) << e.output;
    EXPECT_NE(e.output.find("/pub/nodir/ 404"), std::string::npos) << e.output;
    EXPECT_FALSE(fs::exists(site() / "pub")) << testsupport::mirror_links::stored_files(site());
}

// The link to a listing page's entry, as the page writes it, whose
// decoded text is `name`; "" when the page has none.
std::string link_named(const fs::path& page, const std::string& name)
{
    for (const std::string& link : links_of(page))
        if (testsupport::mirror_links::percent_decode(link) == name) return link;
    return "";
}

// What a link of the listing page `page` opens on disk: a regular file, or
// nothing.
std::optional<fs::path> opened(const fs::path& page, const std::string& link)
{
    const std::optional<fs::path> target = testsupport::mirror_links::open_from_disk(page, link);
    if (!target || !fs::is_regular_file(*target)) return std::nullopt;
    return target;
}

// A directory holding a file of the DefaultPage's name: its copy is its
// listing page, which the parent's link to the directory opens and which
// links every entry; the server's file keeps its bytes under a name of its
// own, and so does a file of that other name. The same directory reached
// as a start address with its closing slash is copied whole (pure-ftpd
// enters "/pub/a/" and then lists its root for NLST -A).
TEST_P(FtpRealServers, ADirectoryHoldingItsOwnIndexHtmIsReachedWhole)
{
    const fs::path pub = server->root() / "pub";
    write_file(pub / "top.txt", "top\n");
    write_file(pub / "a" / "index.htm", "the server's own index\n");
    write_file(pub / "a" / "1.index.htm", "a file of the moved name\n");
    write_file(pub / "a" / "other.txt", "other\n");
    write_file(pub / "a" / "deeper" / "leaf.txt", "leaf\n");
    ASSERT_NO_FATAL_FAILURE(start());
    for (const std::string start_path : {"/pub/", "/pub/a/"}) {
        SCOPED_TRACE(start_path);
        fs::remove_all(out);
        const harvel_test::Ended e = run("AdjustHTML on\nGetWeb " + url(start_path) + "\n");
        ASSERT_EQ(e.exit_code, 0) << e.output;
        const std::string files = testsupport::mirror_links::stored_files(site()) + e.output;
        fs::path dir_page = site() / "pub" / "a" / "index.htm";
        if (start_path == "/pub/") {
            // The parent's link to the directory opens its listing page.
            const fs::path parent = site() / "pub" / "index.htm";
            ASSERT_TRUE(is_listing_page(parent)) << files;
            const std::optional<fs::path> to_dir = opened(parent, link_named(parent, "a/index.htm"));
            ASSERT_TRUE(to_dir) << files;
            dir_page = *to_dir;
        }
        ASSERT_TRUE(is_listing_page(dir_page)) << files;
        // From the listing page, every entry with its own bytes.
        const std::map<std::string, std::string> entries = {{"1.index.htm", "the server's own index\n"},
                                                            {"2.index.htm", "a file of the moved name\n"},
                                                            {"other.txt", "other\n"}};
        for (const auto& [name, bytes] : entries) {
            const std::optional<fs::path> file = opened(dir_page, link_named(dir_page, name));
            ASSERT_TRUE(file) << name << "\n" << files;
            EXPECT_EQ(read_file(*file), bytes) << name;
        }
        const std::optional<fs::path> deeper = opened(dir_page, link_named(dir_page, "deeper/index.htm"));
        ASSERT_TRUE(deeper && is_listing_page(*deeper)) << files;
        const std::optional<fs::path> leaf = opened(*deeper, link_named(*deeper, "leaf.txt"));
        ASSERT_TRUE(leaf) << files;
        EXPECT_EQ(read_file(*leaf), "leaf\n");
        EXPECT_EQ(links_of(dir_page).size(), 4u) << read_file(dir_page);
        EXPECT_EQ(tree_of(site() / "pub" / "a"), tree_of(pub / "a", true)) << files;
        EXPECT_EQ(testsupport::mirror_links::joined(dead_listing_links(site())), "") << files;
    }
}

// A tree copied from the server's root: its listing too is the one every
// server lists, whatever it makes of the option (the twisted server lists
// nothing for "NLST -A").
TEST_P(FtpRealServers, ATreeFromTheRootIsCopied)
{
    for (const char* name : {"one.txt", "two.bin", "pub/three.txt", "pub/deeper/four.txt"})
        write_file(server->root() / name, std::string("bytes of ") + name + "\n");
    ASSERT_NO_FATAL_FAILURE(start());
    const harvel_test::Ended e = run("AdjustHTML on\nGetWeb " + url("/") + "\n");
    ASSERT_EQ(e.exit_code, 0) << e.output;
    EXPECT_EQ(tree_of(site()), tree_of(server->root(), true)) << e.output;
    EXPECT_EQ(testsupport::mirror_links::joined(dead_listing_links(site())), "")
        << testsupport::mirror_links::stored_files(site());
}

// Links left as listed (AdjustHTML off) name the copies all the same: the
// server's index.htm is linked, and stored, by its moved name.
TEST_P(FtpRealServers, AServerIndexHtmKeepsItsBytesWithLinksAsListed)
{
    write_file(server->root() / "pub" / "index.htm", "the server's own index\n");
    write_file(server->root() / "pub" / "a.txt", "a\n");
    ASSERT_NO_FATAL_FAILURE(start());
    const harvel_test::Ended e = run("AdjustHTML off\nGetWeb " + url("/pub/") + "\n");
    ASSERT_EQ(e.exit_code, 0) << e.output;
    EXPECT_EQ(read_file(site() / "pub" / "1.index.htm"), "the server's own index\n") << e.output;
    ASSERT_TRUE(is_listing_page(site() / "pub" / "index.htm")) << testsupport::mirror_links::stored_files(site());
    EXPECT_EQ(links_of(site() / "pub" / "index.htm"), (std::set<std::string>{"a.txt", "1.index.htm"}));
    EXPECT_EQ(testsupport::mirror_links::joined(dead_listing_links(site())), "");
}

// What some servers answer in their own way: a backslash in a name, a
// directory nobody may read, a subdirectory holding a file of the
// DefaultPage's name, directories with blanks and addresses the server
// does not have (which some send their ls's complaints for over the data
// connection). The run ends by itself; every file the server gives is the
// copy's byte for byte, every listing link opens a file, and what it does
// not give is reported missing with nothing stored.
TEST_P(FtpRealServers, WhatTheServerCannotGiveIsMissingAndTheRestIsCopied)
{
    if (GetParam() == Daemon::Twisted) GTEST_SKIP() << kTwistedPatternNames;
    const fs::path pub = server->root() / "pub";
    write_file(pub / "f.txt", "f\n");
    // pure-ftpd lists and sizes a file whose name holds a backslash, but
    // gives none ("553 Prohibited file name").
    const bool backslash_refused = GetParam() == Daemon::PureFtpd;
    write_file(pub / "back\\slash.txt", "back\n");
    write_file(pub / "locked" / "secret.txt", "secret\n");
    write_file(pub / "idx" / "index.htm", "the server's own index\n");
    write_file(pub / "idx" / "other.txt", "other\n");
    write_file(pub / "dir with blanks" / "x y.txt", "x y\n");
    write_file(pub / "\xc3\xbcn\xc3\xaf dir" / "u.txt", "u\n");
    ASSERT_NO_FATAL_FAILURE(start());
    // The daemons run as an account of their own, which may not enter what
    // only root may; pyftpdlib runs as the test itself, root, and reads it.
    const bool locked_readable = GetParam() == Daemon::Pyftpdlib;
    fs::permissions(pub / "locked", fs::perms::owner_all, fs::perm_options::replace);
    const harvel_test::Ended e = run("AdjustHTML on\nGetWeb " + url("/pub/") + "\nGetPage " + url("/pub/nonexist.txt") +
                                     "\nGetPage " + url("/pub/nodir/") + "\n");
    ASSERT_EQ(e.exit_code, 0) << e.output;
    std::map<std::string, std::string> want = tree_of(pub, true);
    if (!locked_readable) {
        want.erase("locked/");
        want.erase("locked/secret.txt");
    }
    if (backslash_refused) {
        want.erase(local_name_of("back\\slash.txt"));
        EXPECT_NE(read_file(site() / "pub" / "index.htm").find("    back\\slash.txt<br>"), std::string::npos)
            << read_file(site() / "pub" / "index.htm");
    }
    EXPECT_EQ(tree_of(site() / "pub"), want) << e.output;
    EXPECT_EQ(testsupport::mirror_links::joined(dead_listing_links(site())), "")
        << testsupport::mirror_links::stored_files(site());
    // The subdirectory's listing reaches the server's page and its sibling.
    EXPECT_EQ(links_of(site() / "pub" / "idx" / "index.htm"), (std::set<std::string>{"1.index.htm", "other.txt"}));
    EXPECT_NE(e.output.find("/pub/nonexist.txt 404"), std::string::npos) << e.output;
    EXPECT_NE(e.output.find("/pub/nodir/ 404"), std::string::npos) << e.output;
    if (!locked_readable) {
        EXPECT_NE(e.output.find("/pub/locked/ 404"), std::string::npos) << e.output;
        EXPECT_EQ(e.output.find("locked/ 200"), std::string::npos) << e.output;
    }
}

// Names that differ only in a character a file name cannot hold, beside
// the one with '_' in its place, and a directory named like the
// DefaultPage: every server file is a copy of its own with its bytes, and
// every one is reached from the listing pages.
TEST_P(FtpRealServers, NamesThatDifferInAnUnsafeCharacterAndADirectoryNamedIndexHtm)
{
    if (GetParam() == Daemon::Twisted) GTEST_SKIP() << kTwistedPatternNames;
    const fs::path pub = server->root() / "pub";
    std::vector<std::string> names = {"a:b.txt", "a_b.txt", "a*b.txt", "a|b.txt", "a?b.txt", "a\"b.txt",
                                      "dd/other.txt", "dd/index.htm/inner.txt", "dd/index.htm/index.htm"};
    // pure-ftpd lists a file whose name holds a backslash, but gives none:
    // it is neither copied nor reached.
    names.push_back("a\\b.txt");
    std::set<std::string> contents;
    for (std::size_t i = 0; i < names.size(); ++i) {
        write_file(pub / names[i], "file " + std::to_string(i) + "\n");
        if (GetParam() != Daemon::PureFtpd || names[i] != "a\\b.txt") contents.insert("file " + std::to_string(i) + "\n");
    }
    ASSERT_NO_FATAL_FAILURE(start());
    const harvel_test::Ended e = run("AdjustHTML on\nGetWeb " + url("/pub/") + "\n");
    ASSERT_EQ(e.exit_code, 0) << e.output;
    const std::string files = testsupport::mirror_links::stored_files(site()) + e.output;
    std::map<std::string, std::string> want = tree_of(pub, true);
    if (GetParam() == Daemon::PureFtpd) want.erase(local_name_of("a\\b.txt"));
    EXPECT_EQ(tree_of(site() / "pub"), want) << files;
    std::set<std::string> reached;
    for (const auto& [path, bytes] : testsupport::mirror_links::reached_from(site() / "pub" / "index.htm", site()))
        if (!is_listing_page(site() / path)) reached.insert(bytes);
    EXPECT_EQ(reached, contents) << files;
    EXPECT_EQ(testsupport::mirror_links::joined(dead_listing_links(site())), "") << files;
}

// Names some servers cannot give back as they list them (inetutils ftpd
// lists a byte that is not printable as '?', pyftpdlib lists a Latin-1 name
// that it then cannot open): every link of a listing page opens a file of
// the copy, an entry the server does not give is shown without a link, and
// what it gives is copied and linked.
TEST_P(FtpRealServers, EntriesTheServerCannotGiveAreShownWithoutALink)
{
    const fs::path pub = server->root() / "pub";
    write_file(pub / "ok.txt", "ok\n");
    write_file(pub / "caf\xe9.txt", "latin\n");
    write_file(pub / "tab\there.txt", "tab\n");
    write_file(pub / "\xc3\xbc.txt", "utf8\n");
    ASSERT_NO_FATAL_FAILURE(start());
    const harvel_test::Ended e = run("AdjustHTML on\nGetWeb " + url("/pub/") + "\n");
    ASSERT_EQ(e.exit_code, 0) << e.output;
    const fs::path page = site() / "pub" / "index.htm";
    const std::string files = testsupport::mirror_links::stored_files(site()) + read_file(page) + e.output;
    EXPECT_EQ(testsupport::mirror_links::joined(dead_listing_links(site())), "") << files;
    std::set<std::string> reached;
    for (const auto& [path, bytes] : testsupport::mirror_links::reached_from(page, site())) reached.insert(bytes);
    // The twisted server reads a command's name as Latin-1: it does not
    // give the UTF-8 name it lists.
    std::vector<const char*> given = {"ok\n"};
    if (GetParam() != Daemon::Twisted) given.push_back("utf8\n");
    for (const char* bytes : given) EXPECT_EQ(reached.count(bytes), 1u) << bytes << files;
    // Whatever was copied is linked.
    for (const auto& [path, bytes] : testsupport::mirror_links::files_below(site() / "pub")) {
        if (is_listing_page(site() / "pub" / path)) continue;
        EXPECT_EQ(reached.count(bytes), 1u) << path << "\n" << files;
    }
}

// A directory that holds itself through a link is copied a bounded number
// of times, and the pages still lead to files only.
TEST_P(FtpRealServers, ALinkToItsOwnDirectoryEnds)
{
    write_file(server->root() / "pub" / "f.txt", "f\n");
    fs::create_directory_symlink(".", server->root() / "pub" / "self");
    ASSERT_NO_FATAL_FAILURE(start());
    const harvel_test::Ended e = run("AdjustHTML on\nGetWeb " + url("/pub/") + "\n");
    ASSERT_EQ(e.exit_code, 0) << e.output;
    EXPECT_EQ(read_file(site() / "pub" / "f.txt"), "f\n") << e.output;
    EXPECT_LE(copies_of(site(), "f.txt"), 3) << testsupport::mirror_links::stored_files(site());
    EXPECT_EQ(testsupport::mirror_links::joined(dead_listing_links(site())), "");
}

// Listing entries lie one level below their listing, so MaxHops ends a
// tree that goes ever deeper.
TEST_P(FtpRealServers, MaxHopsBoundsTheDepthOfListings)
{
    write_file(server->root() / "pub" / "d1" / "d2" / "d3" / "d4" / "leaf.txt", "leaf\n");
    write_file(server->root() / "pub" / "d1" / "one.txt", "one\n");
    ASSERT_NO_FATAL_FAILURE(start());
    // The start address has depth 1, its entries 2, and so on.
    const harvel_test::Ended e = run("AdjustHTML on\nMaxHops 3\nGetWeb " + url("/pub/") + "\n");
    ASSERT_EQ(e.exit_code, 0) << e.output;
    EXPECT_EQ(read_file(site() / "pub" / "d1" / "one.txt"), "one\n") << e.output;
    EXPECT_TRUE(fs::exists(site() / "pub" / "d1" / "d2" / "index.htm")) << e.output;
    EXPECT_FALSE(fs::exists(site() / "pub" / "d1" / "d2" / "d3")) << testsupport::mirror_links::stored_files(site());
}

// Blanks at either end of a name belong to it: such files are copied under
// their own names and linked to.
TEST_P(FtpRealServers, NamesWithBlanksAtTheirEndsAreCopied)
{
    const fs::path pub = server->root() / "pub";
    write_file(pub / " lead.txt", "lead\n");
    write_file(pub / "trail.txt ", "trail\n");
    write_file(pub / " both ", "both\n");
    ASSERT_NO_FATAL_FAILURE(start());
    const harvel_test::Ended e = run("AdjustHTML on\nGetWeb " + url("/pub/") + "\n");
    ASSERT_EQ(e.exit_code, 0) << e.output;
    for (const std::string name : {" lead.txt", "trail.txt ", " both "})
        EXPECT_EQ(read_file(site() / "pub" / local_name_of(name)), read_file(pub / name))
            << "[" << name << "]\n" << testsupport::mirror_links::stored_files(site()) << e.output;
    EXPECT_EQ(testsupport::mirror_links::joined(dead_listing_links(site())), "");
}

// A file fetched in pieces: each piece but the last ends with the client
// closing the data connection at its end, which each daemon answers its own
// way (pure-ftpd with nothing but its opening line); the merged copy is the
// server's file and one file in the statistics.
TEST_P(FtpRealServers, ASplitDownloadIsTheServersFile)
{
    const std::string big = random_bytes(3 * 1024 * 1024 + 17, 23);
    write_file(server->root() / "pub" / "big.bin", big);
    ASSERT_NO_FATAL_FAILURE(start());
    const harvel_test::Ended e = run("OneFileDownloadThreads 4\nOneFileMinSize 100000\nOneFilePieceMinSize 100000\n"
                                     "GetFile " + url("/pub/big.bin") + "\n");
    ASSERT_EQ(e.exit_code, 0) << e.output;
    EXPECT_TRUE(read_file(site() / "pub" / "big.bin") == big) << e.output;
    EXPECT_NE(e.output.find("Celkem ulozenych souboru:                1"), std::string::npos) << e.output;
}

INSTANTIATE_TEST_SUITE_P(Daemons, FtpRealServers,
                         ::testing::Values(Daemon::Vsftpd, Daemon::PureFtpd, Daemon::Pyftpdlib, Daemon::Proftpd,
                                           Daemon::InetutilsFtpd, Daemon::Twisted),
                         daemon_name);

}  // namespace
