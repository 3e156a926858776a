// The FTP plug-in against a real FTP server (pyftpdlib): files byte for
// byte, resumed files, configured accounts, and whole trees copied by the
// program through their listing pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "plugins/ftp_plugin.h"
#include "runtime/body_buffer.h"
#include "tests/engine/run_harvel.h"
#include "tests/support/files.h"
#include "tests/support/ftp_server.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::PyFtpServer;
using testsupport::read_file;
using testsupport::write_file;

const std::string kProgram = HARVEL_BINARY;

std::string random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

class FtpPyftpdlib : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!PyFtpServer::available()) GTEST_SKIP() << "python3-pyftpdlib is not installed";
        anonymous = tmp.path() / "anon";
        user = tmp.path() / "user";
        out = tmp.path() / "out";
        fs::create_directories(out);
        write_file(anonymous / "pub" / "data.bin", big);
        write_file(anonymous / "pub" / "a.txt", "hello\n");
        write_file(anonymous / "pub" / "sub" / "b c#d.txt", "sub file\n");
        write_file(anonymous / "pub" / "sub" / "deeper" / "c.txt", "deep\n");
        write_file(user / "private.txt", "for the account only\n");
        server = std::make_unique<PyFtpServer>(anonymous, user);
        ASSERT_TRUE(server->ok());
        config_set_defaults(&cfg, 1);
        cfg->connection_timeout = 10;
        cfg->max_doc_size = 10 * 1024 * 1024;
        request.method = kMethodGet;
    }
    void TearDown() override
    {
        if (!cfg) return;
        buffer_free(&body);
        ftp_thread_cleanup();
        config_of_thread() = config_main();
        config_free();
    }

    FetchResult get(const std::string& path)
    {
        parts.address = Address{"FTP", "127.0.0.1", server->port(), path, std::nullopt, std::nullopt};
        return ftp_get(&body, parts, request);
    }
    std::string body_text() const { return std::string(buffer_held(body)); }

    // Runs the program with the common settings and `lines`.
    harvel_test::Ended run(const std::string& lines)
    {
        const fs::path conf = tmp.path() / "harvel.conf";
        write_file(conf, "FileRoot " + out.string() + "/\nNumberOfThreads 2\nThreadOnlineChanges off\nAutoSave 0\n"
                         "ConnectionTimeout 10\n" + lines);
        return harvel_test::run(kProgram, {"-f", conf.string()});
    }
    fs::path copy_of(const std::string& path) const
    {
        return out / "FTP" / ("127.0.0.1_" + std::to_string(server->port())) / path;
    }
    std::string url(const std::string& path) const
    {
        return "ftp://127.0.0.1:" + std::to_string(server->port()) + path;
    }

    testsupport::TempDir tmp{"harvel_ftp"};
    fs::path anonymous, user, out;
    const std::string big = random_bytes(700000, 7);
    std::unique_ptr<PyFtpServer> server;
    Config* cfg = nullptr;
    BodyBuffer* body = nullptr;
    UrlParts parts;
    GetRequest request;
};

TEST_F(FtpPyftpdlib, AFileArrivesByteForByte)
{
    const FetchResult r = get("/pub/data.bin");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.code, FETCH_OK);
    EXPECT_EQ(r.total_length, static_cast<std::int64_t>(big.size()));
    EXPECT_EQ(r.received, static_cast<std::int64_t>(big.size()));
    EXPECT_TRUE(body_text() == big);
}

TEST_F(FtpPyftpdlib, APartialFileIsResumed)
{
    // From a restart offset, and after what a body already holds.
    request.range_start = 300000;
    FetchResult r = get("/pub/data.bin");
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.code, FETCH_OK);
    EXPECT_TRUE(body_text() == big.substr(300000));

    buffer_free(&body);
    request.range_start = 0;
    buffer_append(&body, big.data(), 123456, 123456);
    r = get("/pub/data.bin");
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.code, FETCH_OK);
    EXPECT_EQ(r.received, static_cast<std::int64_t>(big.size()) - 123456);
    EXPECT_TRUE(body_text() == big);
}

TEST_F(FtpPyftpdlib, ARangeIsReadExactly)
{
    request.range_start = 1000;
    request.range_end = 1999;
    const FetchResult r = get("/pub/data.bin");
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.code, FETCH_OK);
    EXPECT_TRUE(body_text() == big.substr(1000, 1000));
    // The session stays usable after the aborted transfer.
    buffer_free(&body);
    request.range_start = request.range_end = 0;
    EXPECT_EQ(get("/pub/a.txt").status, 200);
    EXPECT_EQ(body_text(), "hello\n");
}

TEST_F(FtpPyftpdlib, AConfiguredAccountIsUsedForItsServer)
{
    EXPECT_EQ(get("/private.txt").status, 404);
    ftp_thread_cleanup();
    buffer_free(&body);
    cfg->ftp_accounts->append(FtpAccount{"tester", "secret", "127.0.0.1:" + std::to_string(server->port())});
    const FetchResult r = get("/private.txt");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_text(), "for the account only\n");
}

TEST_F(FtpPyftpdlib, ADirectoryBecomesAPageOfItsEntries)
{
    const FetchResult r = get("/pub/sub");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(parts.address.path, "/pub/sub/");
    EXPECT_NE(body_text().find("<a href=\"b%20c%23d.txt\">b c#d.txt</a>"), std::string::npos) << body_text();
    EXPECT_NE(body_text().find("<a href=\"deeper\">deeper</a>"), std::string::npos) << body_text();
}

TEST_F(FtpPyftpdlib, GetWebCopiesADirectoryTree)
{
    const harvel_test::Ended e = run("GetWeb " + url("/pub/") + "\n");
    ASSERT_EQ(e.exit_code, 0) << e.output;
    EXPECT_TRUE(read_file(copy_of("pub/data.bin")) == big);
    EXPECT_EQ(read_file(copy_of("pub/a.txt")), "hello\n");
    EXPECT_EQ(read_file(copy_of("pub/sub/b c#d.txt")), "sub file\n");
    EXPECT_EQ(read_file(copy_of("pub/sub/deeper/c.txt")), "deep\n");
    EXPECT_TRUE(fs::exists(copy_of("pub/index.htm"))) << e.output;
}

namespace {

// The href values of a page, in order.
std::vector<std::string> hrefs_of(const std::string& page)
{
    std::vector<std::string> out;
    const std::string key = "href=\"";
    for (std::size_t at = page.find(key); at != std::string::npos; at = page.find(key, at + 1)) {
        const std::size_t from = at + key.size();
        out.push_back(page.substr(from, page.find('"', from) - from));
    }
    return out;
}

// A relative link as a browser reading the page from disk follows it.
fs::path link_target(const fs::path& page, std::string href)
{
    const std::size_t hash = href.find('#');
    if (hash != std::string::npos) href.erase(hash);
    std::string decoded;
    for (std::size_t i = 0; i < href.size(); ++i) {
        if (href[i] == '%' && i + 2 < href.size()) {
            decoded.push_back(static_cast<char>(std::stoi(href.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            decoded.push_back(href[i]);
        }
    }
    return page.parent_path() / decoded;
}

}  // namespace

TEST_F(FtpPyftpdlib, ACopiedTreeBrowsesFromDisk)
{
    const harvel_test::Ended e = run("AdjustHTML on\nGetWeb " + url("/pub/") + "\n");
    ASSERT_EQ(e.exit_code, 0) << e.output;
    std::size_t links = 0;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".htm") continue;
        for (const std::string& href : hrefs_of(read_file(entry.path()))) {
            ++links;
            const fs::path target = link_target(entry.path(), href);
            EXPECT_TRUE(fs::is_regular_file(target)) << entry.path() << ": " << href;
        }
    }
    EXPECT_GE(links, 5u) << e.output;
}

TEST_F(FtpPyftpdlib, AListingOutsideGetWebLinksItsEntriesWithoutCopyingThem)
{
    const harvel_test::Ended e = run("AdjustHTML on\nSaveLinksRelative off\nGetPage " + url("/pub/") + "\n");
    ASSERT_EQ(e.exit_code, 0) << e.output;
    const std::string page = read_file(copy_of("pub/index.htm"));
    const std::string site = "file://" + out.string() + "/FTP/127.0.0.1_" + std::to_string(server->port());
    const std::vector<std::string> links = hrefs_of(page);
    EXPECT_NE(std::find(links.begin(), links.end(), site + "/pub/a.txt"), links.end()) << page;
    EXPECT_FALSE(fs::exists(copy_of("pub/a.txt"))) << "nothing is queued outside GetWeb runs";
}

TEST_F(FtpPyftpdlib, TheProgramResumesAPartialCopyAndUsesConfiguredAccounts)
{
    write_file(copy_of("pub/data.bin"), big.substr(0, 250000));
    const harvel_test::Ended e = run("FileResume on\nFTPServer 127.0.0.1:" + std::to_string(server->port()) +
                                     "\nFTPUserName tester\nFTPPassword secret\n"
                                     "GetFile " + url("/private.txt") + "\n");
    ASSERT_EQ(e.exit_code, 0) << e.output;
    EXPECT_EQ(read_file(copy_of("private.txt")), "for the account only\n");

    const harvel_test::Ended resumed = run("FileResume on\nGetFile " + url("/pub/data.bin") + "\n");
    ASSERT_EQ(resumed.exit_code, 0) << resumed.output;
    EXPECT_TRUE(read_file(copy_of("pub/data.bin")) == big) << resumed.output;
}

// Every piece but the last ends with the client closing the data
// connection at the piece's end, which the server answers as an aborted
// transfer: the pieces whose bytes all came are complete all the same, and
// the split file is one file in the statistics.
TEST_F(FtpPyftpdlib, ASplitDownloadIsMergedByteForByte)
{
    const struct {
        int threads;
        int piece;
    } cases[] = {{3, 30000}, {4, 8192}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.piece);
        fs::remove_all(out);
        fs::create_directories(out);
        const harvel_test::Ended e =
            run("OneFileDownloadThreads " + std::to_string(c.threads) + "\nOneFileMinSize 100000\nOneFilePieceMinSize " +
                std::to_string(c.piece) + "\nGetFile " + url("/pub/data.bin") + "\n");
        ASSERT_EQ(e.exit_code, 0) << e.output;
        EXPECT_TRUE(read_file(copy_of("pub/data.bin")) == big) << e.output;
        EXPECT_NE(e.output.find("Celkem ulozenych souboru:                1"), std::string::npos) << e.output;
    }
}

// The segment threads' own fetch: a piece in the middle of the file is
// read exactly, and the aborted transfer that ends it completes it.
TEST_F(FtpPyftpdlib, APieceEndedByTheClientIsComplete)
{
    for (const std::int64_t first : {0LL, 123457LL, 699000LL}) {
        SCOPED_TRACE(first);
        buffer_free(&body);
        request.range_start = first;
        request.range_end = first + 99999;
        const FetchResult r = get("/pub/data.bin");
        const std::int64_t due = std::min<std::int64_t>(100000, static_cast<std::int64_t>(big.size()) - first);
        EXPECT_EQ(r.status, 206);
        EXPECT_EQ(r.code, FETCH_OK);
        EXPECT_EQ(r.received, due);
        EXPECT_TRUE(body_text() == big.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(due)));
    }
}

}  // namespace
