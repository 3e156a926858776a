// The FTP plug-in against a scripted server: exact reply sequences,
// passive addresses, ranges, time-outs and hostile replies.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "platform/thread.h"
#include "plugins/ftp_plugin.h"
#include "plugins/ftp_session.h"
#include "runtime/body_buffer.h"
#include "tests/engine/run_harvel.h"
#include "tests/plugins/ftp_fetch_fixture.h"
#include "tests/plugins/ftp_program_runs.h"
#include "tests/support/files.h"
#include "tests/support/ftp_server.h"
#include "tests/support/raw_peer.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::FtpStep;
using testsupport::ScriptedFtpServer;

// Bytes 0..n-1 of a file whose byte i is i % 251.
std::string file_bytes(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

class FtpScripted : public FtpFetchTest {
protected:
    FetchResult get(const std::string& path, std::uint16_t port = 0) { return fetch(path, port); }

    // Commands after the login (USER, PASS, TYPE).
    std::vector<std::string> after_login() const
    {
        std::vector<std::string> all = server.commands();
        std::vector<std::string> out;
        for (const std::string& c : all)
            if (c.rfind("USER", 0) != 0 && c.rfind("PASS", 0) != 0 && c != "TYPE I") out.push_back(c);
        return out;
    }
};

TEST_F(FtpScripted, AMultiLineGreetingThenAFileByteForByte)
{
    server.set_greeting("220-Welcome\r\n220-second line\r\nbanner text\r\n220 ready\r\n");
    const std::string bytes = file_bytes(5000);
    server.script(nullptr, {{"/dir/f.bin", bytes}});
    const FetchResult r = get("/dir/f.bin");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.code, FETCH_OK);
    EXPECT_EQ(r.total_length, 5000);
    EXPECT_EQ(r.received, 5000);
    EXPECT_EQ(body_text(), bytes);
    // MDTM gives the copy its time.
    const std::vector<std::string> expected = {"USER anonymous", "PASS harvel@example.invalid", "TYPE I",
                                               "SIZE /dir/f.bin", "MDTM /dir/f.bin", "PASV", "RETR /dir/f.bin"};
    EXPECT_EQ(server.commands(), expected);
}

TEST_F(FtpScripted, AQuotedSizeRefusedWith550IsAskedAgainUnquoted)
{
    server.script(nullptr, {{"/a b.txt", "spaced"}});
    const FetchResult r = get("/a%20b.txt");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_text(), "spaced");
    const std::vector<std::string> expected = {"SIZE \"/a b.txt\"", "SIZE /a b.txt", "MDTM /a b.txt", "PASV",
                                               "RETR /a b.txt"};
    EXPECT_EQ(after_login(), expected);
}

TEST_F(FtpScripted, PassiveRepliesDecideTheDataAddress)
{
    struct Case {
        const char* name;
        std::function<std::string(ScriptedFtpServer&)> pasv;
        std::function<std::string(ScriptedFtpServer&)> epsv;
        int status;
        int code;
        bool fetched;
    } cases[] = {
        {"pasv", [](ScriptedFtpServer& s) { return s.pasv_reply(); }, nullptr, 200, FETCH_OK, true},
        {"epsv after a refused pasv", [](ScriptedFtpServer&) { return std::string("425 no pasv\r\n"); },
         [](ScriptedFtpServer& s) { return s.epsv_reply(); }, 200, FETCH_OK, true},
        {"pasv refused for good", [](ScriptedFtpServer&) { return std::string("502 no\r\n"); }, nullptr, 500,
         FETCH_FAILED, false},
        {"pasv numbers out of range", [](ScriptedFtpServer&) { return std::string("227 (127,0,0,1,256,1)\r\n"); },
         nullptr, 0, 0, false},
        {"pasv without parentheses", [](ScriptedFtpServer&) { return std::string("227 127,0,0,1,4,1\r\n"); },
         nullptr, 500, FETCH_FAILED, false},
        {"epsv port 0", [](ScriptedFtpServer&) { return std::string("425 no\r\n"); },
         [](ScriptedFtpServer&) { return std::string("229 (|||0|)\r\n"); }, 500, FETCH_FAILED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFtpServer local;
        ScriptedFtpServer::Handler plain = ScriptedFtpServer::simple({{"/f", "data"}});
        local.set_handler([&](const std::string& command) {
            if (command == "PASV") return FtpStep(c.pasv(local));
            if (command == "EPSV") return c.epsv ? FtpStep(c.epsv(local)) : FtpStep("500 no\r\n");
            return plain(command);
        });
        buffer_free(&body);
        const FetchResult r = get("/f", local.port());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(body_text(), c.fetched ? "data" : "");
        const std::vector<std::string> commands = local.commands();
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "RETR /f"), c.fetched ? 1 : 0);
        ftp_thread_cleanup();
        local.stop();
    }
}

// A server that honours REST: RETR sends the file from the restart offset
// and ends with `completion`.
std::function<std::optional<FtpStep>(const std::string&)> restarting(const std::string& file,
                                                                    const std::string& completion,
                                                                    const std::string& rest_reply = "350 ok\r\n")
{
    auto offset = std::make_shared<std::size_t>(0);
    return [=](const std::string& command) -> std::optional<FtpStep> {
        if (command.rfind("REST ", 0) == 0) {
            *offset = std::stoul(command.substr(5));
            return FtpStep(rest_reply);
        }
        if (command.rfind("RETR ", 0) == 0) {
            FtpStep s("150 go\r\n");
            s.send_data = true;
            s.data = file.substr(std::min(*offset, file.size()));
            s.after_data = completion;
            return s;
        }
        return std::nullopt;
    };
}

TEST_F(FtpScripted, ARangeIsReadExactlyAndA426AtItsEndCompletesIt)
{
    const std::string file = file_bytes(300000);
    server.script(restarting(file, "426 transfer aborted\r\n"), {{"/big", file}});
    request.range_start = 100;
    request.range_end = 199;
    const FetchResult r = get("/big");
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.code, FETCH_OK);
    EXPECT_EQ(r.received, 100);
    EXPECT_EQ(body_text(), file.substr(100, 100));
    const std::vector<std::string> expected = {"SIZE /big", "MDTM /big", "PASV", "REST 100", "RETR /big"};
    EXPECT_EQ(after_login(), expected);
}

TEST_F(FtpScripted, A426BeforeTheRangeEndsFailsThePiece)
{
    const std::string file = file_bytes(150);
    server.script(restarting(file, "426 aborted\r\n"), {{"/f", file_bytes(1000)}});
    request.range_start = 100;
    request.range_end = 199;
    const FetchResult r = get("/f");
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.code, FETCH_FAILED);
}

// A restart the server does not confirm is never taken for one: an answer
// that is no refusal (200) fails the fetch before any transfer; a refusal
// (502: the server does not restart transfers) makes the transfer one of
// the whole file, in place of the bytes the fetch would have continued.
TEST_F(FtpScripted, ARestartThatIsNotConfirmedIsNeverTakenForOne)
{
    const std::string file = file_bytes(1000);
    const struct {
        const char* reply;
        bool whole;
    } cases[] = {{"502 no restart\r\n", true}, {"200 whatever\r\n", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        ScriptedFtpServer local;
        const std::string reply = c.reply;
        local.script(
            [&file, reply](const std::string& command) -> std::optional<FtpStep> {
                if (command.rfind("REST ", 0) == 0) return FtpStep(reply);
                if (command.rfind("RETR ", 0) != 0) return std::nullopt;
                FtpStep s("150 go\r\n");
                s.send_data = true;
                s.data = file;
                s.after_data = "226 ok\r\n";
                return s;
            },
            {{"/f", file}});
        buffer_free(&body);
        request.range_start = 10;
        const FetchResult r = get("/f", local.port());
        const std::vector<std::string> commands = local.commands();
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "RETR /f"), c.whole ? 1 : 0);
        if (c.whole) {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.code, FETCH_OK);
            EXPECT_TRUE(body_text() == file);
        } else {
            EXPECT_EQ(r.status, 500);
            EXPECT_EQ(r.code, FETCH_FAILED);
            EXPECT_EQ(body, nullptr);
        }
        ftp_thread_cleanup();
        local.stop();
    }
}

TEST_F(FtpScripted, APartialBodyIsContinuedAfterItsLastByte)
{
    const std::string file = file_bytes(4000);
    server.script(restarting(file, "226 done\r\n"), {{"/f", file}});
    buffer_append(&body, file.data(), 1500, 1500);
    const FetchResult r = get("/f");
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.code, FETCH_OK);
    EXPECT_EQ(r.received, 2500);
    EXPECT_EQ(body_text(), file);
    const std::vector<std::string> commands = server.commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "REST 1500"), 1);
}

TEST_F(FtpScripted, SizesOfTwoGibibytesAndMoreStaySixtyFourBit)
{
    server.script(
        [](const std::string& command) -> std::optional<FtpStep> {
            if (command == "SIZE /huge") return FtpStep("213 5000000000\r\n");
            return std::nullopt;
        },
        {});
    request.method = kMethodHead;
    FetchResult r = get("/huge");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.code, FETCH_OK);
    EXPECT_EQ(r.total_length, 5000000000LL);
    // A GET of a file beyond MaxDocSize is refused before any transfer.
    request.method = kMethodGet;
    r = get("/huge");
    EXPECT_EQ(r.code, FETCH_SIZE_LIMIT);
    EXPECT_EQ(body, nullptr);
    const std::vector<std::string> commands = server.commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "PASV"), 0);
}

TEST_F(FtpScripted, ABodyBeyondMaxDocSizeIsDroppedWhileRead)
{
    cfg->max_doc_size = 10000;
    const std::string file = file_bytes(50000);
    server.script(
        [&](const std::string& command) -> std::optional<FtpStep> {
            // A length the server does not tell: only MaxDocSize bounds the read.
            if (command == "SIZE /f") return FtpStep("213 unknown\r\n");
            return std::nullopt;
        },
        {{"/f", file}, {"/next", "next"}});
    const FetchResult r = get("/f");
    EXPECT_EQ(r.code, FETCH_SIZE_LIMIT);
    EXPECT_EQ(body, nullptr);
    // The reply to the broken transfer was read: the next fetch is answered right.
    buffer_free(&body);
    EXPECT_EQ(get("/next").status, 200);
    EXPECT_EQ(body_text(), "next");
}

// A file the server does not give is missing, whether it has none of that
// name or refuses the name; any other refusal is a failure.
TEST_F(FtpScripted, FilesTheServerDoesNotGiveAre404)
{
    struct Case {
        const char* retr_reply;
        int status;
        int code;
    } cases[] = {
        {"550 No such file.\r\n", 404, FETCH_OK},
        {"450 Not available.\r\n", 404, FETCH_OK},
        {"553 Prohibited file name: /gone\r\n", 404, FETCH_OK},
        {"530 Not logged in.\r\n", 500, FETCH_FAILED},
    };
    for (const Case& c : cases) {
        server.script(
            [&](const std::string& command) -> std::optional<FtpStep> {
                if (command == "SIZE /gone") return FtpStep("213 4\r\n");
                if (command == "RETR /gone") return FtpStep(c.retr_reply);
                return std::nullopt;
            },
            {});
        const FetchResult r = get("/gone");
        EXPECT_EQ(r.status, c.status) << c.retr_reply;
        EXPECT_EQ(r.code, c.code) << c.retr_reply;
        EXPECT_EQ(body, nullptr);
    }
}

TEST_F(FtpScripted, ASessionIsReusedOnlyForTheSameHostAndPort)
{
    server.script(nullptr, {{"/a", "A"}, {"/b", "B"}});
    EXPECT_EQ(get("/a").status, 200);
    buffer_free(&body);
    EXPECT_EQ(get("/b").status, 200);
    EXPECT_EQ(server.connections(), 1);
    std::vector<std::string> commands = server.commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "USER anonymous"), 1);

    ScriptedFtpServer other;
    other.set_handler(ScriptedFtpServer::simple({{"/c", "C"}}));
    buffer_free(&body);
    EXPECT_EQ(get("/c", other.port()).status, 200);
    EXPECT_EQ(body_text(), "C");
    commands = server.commands();
    EXPECT_EQ(commands.back(), "QUIT");
    EXPECT_EQ(other.connections(), 1);
    ftp_thread_cleanup();
    other.stop();
}

TEST_F(FtpScripted, AfterAReplyTimeOutTheNextFetchReconnects)
{
    cfg->connection_timeout = 1;
    server.script(
        [](const std::string& command) -> std::optional<FtpStep> {
            if (command == "SIZE /slow") {
                FtpStep late("213 4\r\n");
                late.delay_ms = 1500;
                return late;
            }
            return std::nullopt;
        },
        {{"/fast", "fast"}});
    const auto started = std::chrono::steady_clock::now();
    FetchResult r = get("/slow");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.code, FETCH_FAILED);
    // The late "213" must not be read as the answer to the next SIZE.
    buffer_free(&body);
    r = get("/fast");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.total_length, 4);
    EXPECT_EQ(body_text(), "fast");
    EXPECT_EQ(server.connections(), 2);
}

TEST_F(FtpScripted, HostileRepliesAreBounded)
{
    cfg->connection_timeout = 1;
    struct Case {
        const char* name;
        std::string greeting;
    } cases[] = {
        {"endless multi-line greeting", "220-" + std::string(30000000, 'x') + "\r\n"},
        {"over-long greeting line", "220 " + std::string(100000, 'y') + "\r\n"},
        {"greeting that is no reply", "hello\r\n"},
    };
    server.script(nullptr, {{"/f", "ok"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_greeting(c.greeting);
        const auto started = std::chrono::steady_clock::now();
        const FetchResult r = get("/f");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
        if (c.name == std::string("over-long greeting line")) {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(body_text(), "ok");
        } else {
            EXPECT_EQ(r.status, 500);
            EXPECT_EQ(r.code, FETCH_FAILED);
        }
        buffer_free(&body);
        ftp_thread_cleanup();
    }
}

TEST_F(FtpScripted, PathsThatCouldCarryACommandAreRefusedBeforeConnecting)
{
    server.script(nullptr, {});
    for (const char* path : {"/a%0d%0aDELE%20b", "/a%0Ab", "/a%00b"}) {
        const FetchResult r = get(path);
        EXPECT_EQ(r.status, 500) << path;
        EXPECT_EQ(r.code, FETCH_FAILED) << path;
    }
    const std::string too_long = "/" + std::string(1100, 'a');
    const FetchResult r = get(too_long);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.code, FETCH_FAILED);
    for (const std::string& c : server.commands()) EXPECT_EQ(c.find("DELE"), std::string::npos) << c;
    EXPECT_EQ(server.commands().size(), 3u) << "only the login of the over-long path";
}

// A listing the server refuses with the option, or gives empty with it (the
// twisted server takes "-A" for a name it does not have), is asked once more
// without it: in the directory, and with its path where the server wants a
// name ("NLST requires an argument").
TEST_F(FtpScripted, AListingOptionRefusedOrListingNothingIsAskedOnceMoreWithoutIt)
{
    FtpStep nothing("150 Here comes the directory listing.\r\n");
    nothing.send_data = true;
    nothing.after_data = "226 Transfer Complete.\r\n";
    const FtpStep refused("550 No such file or directory.\r\n");
    const FtpStep wants_name("500 Syntax error: NLST requires an argument.\r\n");
    struct Case {
        const char* name;
        std::optional<FtpStep> optioned;        // the answer to "NLST -A" (none: the listing)
        std::optional<FtpStep> plain;           // the answer to "NLST" (none: the listing)
        const char* listing;
        std::vector<std::string> asked;         // the listings asked, in order
        const char* link;                       // a link of the page ("": it has none)
    } cases[] = {
        {"OptionRefused", refused, std::nullopt, "a.txt\r\nb#c\r\n", {"NLST -A", "NLST"},
         "<a href=\"b%23c\">b#c</a>"},
        {"NothingWithTheOption", nothing, std::nullopt, "a.txt\r\nb#c\r\n", {"NLST -A", "NLST"},
         "<a href=\"b%23c\">b#c</a>"},
        {"NothingWithTheOptionAndANameWanted", nothing, wants_name, "a.txt\r\n",
         {"NLST -A", "NLST", "NLST /pub/"}, "<a href=\"a.txt\">a.txt</a>"},
        {"AnEmptyDirectory", std::nullopt, std::nullopt, "", {"NLST -A", "NLST"}, ""},
    };
    for (const Case& c : cases) {
        ScriptedFtpServer peer;
        ASSERT_TRUE(peer.ok());
        const std::optional<FtpStep> optioned = c.optioned;
        const std::optional<FtpStep> plain = c.plain;
        peer.script(
            [optioned, plain](const std::string& command) -> std::optional<FtpStep> {
                if (command == "NLST -A") return optioned;
                if (command == "NLST") return plain;
                return std::nullopt;
            },
            {}, {{"/pub/", c.listing}});
        cfg->ftp_save_dir_index = 0;  // FTPSaveDirIndex on
        request.job_mode = 1;
        buffer_free(&body);
        const FetchResult r = get("/pub/", peer.port());
        ftp_thread_cleanup();
        EXPECT_EQ(r.status, 200) << c.name;
        EXPECT_EQ(r.code, FETCH_OK) << c.name;
        // Listed from inside the directory, which is left again at the end.
        std::vector<std::string> expected = {"USER anonymous", "PASS harvel@example.invalid", "TYPE I", "PWD",
                                             "CWD /pub"};
        for (const std::string& listing : c.asked) expected.insert(expected.end(), {"PASV", listing});
        expected.push_back("CWD /");
        EXPECT_EQ(peer.commands(), expected) << c.name;
        const std::string page = body_text();
        EXPECT_NE(page.find(*c.link ? c.link : "<body>\r\n  </body>"), std::string::npos) << c.name << "\n" << page;
        peer.stop();
    }
}

TEST_F(FtpScripted, ASizeOf55xMakesTheAddressADirectoryWhenTheServerEntersIt)
{
    server.script(nullptr, {}, {{"/pub", "x\r\n"}});
    cfg->ftp_save_dir_index = 0;  // FTPSaveDirIndex on
    const FetchResult r = get("/pub");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(parts.address.path, "/pub/");
    EXPECT_NE(body_text().find("<a href=\"x\">x</a>"), std::string::npos);
    const std::vector<std::string> expected = {"SIZE /pub", "PWD", "CWD /pub", "PASV", "NLST -A", "CWD /"};
    EXPECT_EQ(after_login(), expected);
}

TEST_F(FtpScripted, AHeadOfADirectoryLogsInAndAsksNothingMore)
{
    server.script(nullptr, {});
    request.method = kMethodHead;
    const FetchResult r = get("/pub/");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(after_login().empty());
}

}  // namespace

namespace {

std::vector<std::string> g_linked;

int record_link(std::string& text, const Address&, const std::string&, int, int)
{
    g_linked.push_back(text);
    return 1;
}

const FtpHooks kRecordingHooks = {nullptr, nullptr, record_link};

}  // namespace

// Entries that are linked need to know the directories among them, which a
// name listing does not tell: a machine listing is asked for once more, and
// a server without one leaves the names as listed.
TEST_F(FtpScripted, LinkedEntriesLearnTheirDirectoriesFromAMachineListing)
{
    struct Case {
        bool machine_listing;
        std::vector<std::string> linked;
    } cases[] = {
        {true, {"a.txt", "sub/"}},
        {false, {"a.txt", "sub"}},
    };
    ftp_hooks_install(&kRecordingHooks);
    cfg->ftp_save_dir_index = 0;  // FTPSaveDirIndex on
    for (const Case& c : cases) {
        g_linked.clear();
        buffer_free(&body);
        server.script(
            [&](const std::string& command) -> std::optional<FtpStep> {
                if (command.rfind("MLSD", 0) != 0 || !c.machine_listing) return std::nullopt;
                FtpStep s("150 Here it comes.\r\n");
                s.send_data = true;
                s.data = "type=cdir; .\r\ntype=file;size=3; a.txt\r\ntype=dir; sub\r\n";
                s.after_data = "226 Done.\r\n";
                return s;
            },
            {}, {{"/pub/", "a.txt\r\nsub\r\n"}});
        const FetchResult r = get("/pub/");
        EXPECT_EQ(r.status, 200) << c.machine_listing;
        EXPECT_EQ(r.code, FETCH_OK);
        EXPECT_EQ(g_linked, c.linked);
        const std::vector<std::string> commands = after_login();
        ASSERT_FALSE(commands.empty());
        EXPECT_NE(std::find(commands.begin(), commands.end(), "MLSD"), commands.end());
        EXPECT_NE(body_text().find("<a href=\"a.txt\">"), std::string::npos) << body_text();
    }
    ftp_hooks_install(nullptr);
}

// ---------------------------------------------------------------------------
// Transfers whose length is not the one due: a file is complete only with
// the length SIZE told, and a piece only with its own bytes.

namespace {

struct LengthCase {
    const char* name;
    std::size_t size;          // the file's length, as SIZE tells it
    std::size_t held;          // bytes the body holds before the fetch
    std::int64_t range_start;  // the asked piece (0, 0: the whole file)
    std::int64_t range_end;
    bool rest_honoured;        // false: REST is taken, the data start at byte 0 all the same
    std::size_t sent;          // bytes the server sends from where it starts
    std::string completion;    // the reply once the data connection is closed
    int status;
    int code;
    std::size_t kept_from;     // the body afterwards: these bytes of the file
    std::size_t kept_to;
};

}  // namespace

TEST_F(FtpScripted, ATransferIsCompleteOnlyWithTheLengthDue)
{
    const LengthCase cases[] = {
        {"226 after fewer bytes than SIZE", 1000, 0, 0, 0, true, 600, "226 done\r\n", 206, FETCH_FAILED, 0, 600},
        {"226 short after a resumed part", 1000, 300, 0, 0, true, 200, "226 done\r\n", 206, FETCH_FAILED, 0, 500},
        {"REST taken but the whole file sent", 1024, 400, 0, 0, false, 1024, "226 done\r\n", 200, FETCH_OK, 0, 1024},
        {"REST taken, more than SIZE sent", 1024, 400, 0, 0, false, 1200, "226 done\r\n", 206, FETCH_FAILED, 0, 400},
        {"more bytes than SIZE", 1000, 0, 0, 0, true, 1200, "226 done\r\n", 500, FETCH_FAILED, 0, 0},
        {"piece cut short with 226", 1000, 0, 100, 399, true, 100, "226 done\r\n", 206, FETCH_FAILED, 100, 200},
        {"piece whole, then 226", 1000, 0, 100, 399, true, 900, "226 done\r\n", 206, FETCH_OK, 100, 400},
        {"piece whole, then 426", 1000, 0, 100, 399, true, 900, "426 aborted\r\n", 206, FETCH_OK, 100, 400},
        {"piece whole, then 451", 1000, 0, 100, 399, true, 900, "451 Error during write\r\n", 206, FETCH_OK, 100,
         400},
        {"piece whole, then only 150", 1000, 0, 100, 399, true, 900, "150 Accepted data connection\r\n", 206,
         FETCH_OK, 100, 400},
        {"piece whole, then silence", 1000, 0, 100, 399, true, 900, "", 206, FETCH_OK, 100, 400},
        {"last piece clipped to SIZE", 1000, 0, 900, 1999, true, 100, "226 done\r\n", 206, FETCH_OK, 900, 1000},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = file_bytes(c.size);
        const std::string served = file + std::string(1000, 'x');  // what a server sending too much sends on
        auto offset = std::make_shared<std::size_t>(0);
        server.script(
            [&, offset](const std::string& command) -> std::optional<FtpStep> {
                if (command.rfind("REST ", 0) == 0) {
                    if (c.rest_honoured) *offset = std::stoul(command.substr(5));
                    return FtpStep("350 restarting\r\n");
                }
                if (command != "RETR /f") return std::nullopt;
                FtpStep s("150 go\r\n");
                s.send_data = true;
                s.data = served.substr(*offset, c.sent);
                s.after_data = c.completion;
                *offset = 0;
                return s;
            },
            {{"/f", file}, {"/next", "next"}});
        buffer_free(&body);
        if (c.held > 0) buffer_append(&body, file.data(), static_cast<std::int64_t>(c.held), 4096);
        request.range_start = c.range_start;
        request.range_end = c.range_end;
        const FetchResult r = get("/f");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.total_length, static_cast<std::int64_t>(c.size));
        EXPECT_TRUE(body_text() == file.substr(c.kept_from, c.kept_to - c.kept_from))
            << "body of " << body_text().size() << " bytes";
        // Whatever the completion said, the connection answers the next fetch.
        buffer_free(&body);
        request.range_start = request.range_end = 0;
        EXPECT_EQ(get("/next").status, 200);
        EXPECT_EQ(body_text(), "next");
        ftp_thread_cleanup();
    }
}

namespace {

// A listener on 127.0.0.2 that hands its first caller `text`.
class Decoy {
public:
    Decoy(std::uint16_t port, std::string text) : text_(std::move(text))
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 4) == 0;
        if (ok_) thread_ = std::thread([this] { serve(); });
    }
    ~Decoy()
    {
        // Wakes a listener nobody called.
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    bool ok() const { return ok_; }
    bool called() const { return called_; }

private:
    void serve()
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 3000) != 1) return;
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        called_ = true;
        (void)!send(c, text_.data(), text_.size(), MSG_NOSIGNAL);
        close(c);
    }

    std::string text_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> called_{false};
    std::thread thread_;
};

}  // namespace

// A PASV reply naming another host is not followed there: the data come
// from the control connection's peer, on the port the reply gives.
TEST_F(FtpScripted, APassiveReplyNamingAnotherHostKeepsToTheControlPeer)
{
    std::unique_ptr<Decoy> decoy;
    server.script(
        [&](const std::string& command) -> std::optional<FtpStep> {
            if (command != "PASV") return std::nullopt;
            const std::string real = server.pasv_reply();
            const std::string numbers = real.substr(real.find("127,0,0,1,") + 10);
            const int p1 = std::stoi(numbers);
            const int p2 = std::stoi(numbers.substr(numbers.find(',') + 1));
            decoy = std::make_unique<Decoy>(static_cast<std::uint16_t>(p1 * 256 + p2), "what another service says");
            return FtpStep("227 Entering Passive Mode (127,0,0,2," + std::to_string(p1) + "," + std::to_string(p2) +
                           ")\r\n");
        },
        {{"/f", "the file"}});
    const FetchResult r = get("/f");
    ASSERT_TRUE(decoy && decoy->ok()) << "127.0.0.2 cannot be listened on here";
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.code, FETCH_OK);
    EXPECT_EQ(body_text(), "the file");
    decoy.reset();
}

namespace {

struct StoppableFetch {
    BodyBuffer** body;
    UrlParts* parts;
    const GetRequest* request;
    FetchResult result;
    std::atomic<bool> done{false};
};

int stoppable_fetch(void* arg)
{
    auto* f = static_cast<StoppableFetch*>(arg);
    f->result = ftp_get(f->body, *f->parts, *f->request);
    ftp_thread_cleanup();
    f->done = true;
    return 0;
}

}  // namespace

// A stop while the data stall ends the fetch at once; the bytes that came
// stay with the body, and the next fetch continues after them with REST.
TEST_F(FtpScripted, AStopDuringATransferKeepsWhatArrivedForTheNextFetch)
{
    cfg->connection_timeout = 60;
    const std::string file = file_bytes(50000);
    auto offset = std::make_shared<std::size_t>(0);
    std::atomic<bool> stalled{false};
    server.script(
        [&, offset](const std::string& command) -> std::optional<FtpStep> {
            if (command.rfind("REST ", 0) == 0) {
                *offset = std::stoul(command.substr(5));
                return FtpStep("350 restarting\r\n");
            }
            if (command != "RETR /f") return std::nullopt;
            FtpStep s("150 go\r\n");
            s.send_data = true;
            s.after_data = "226 done\r\n";
            if (*offset == 0) {
                s.data = file.substr(0, 20000);
                s.hold_data_ms = 60000;
                stalled = true;
            } else {
                s.data = file.substr(*offset);
            }
            return s;
        },
        {{"/f", file}});
    parts.address = Address{"FTP", "127.0.0.1", server.port(), "/f", std::nullopt, std::nullopt};
    StoppableFetch f{&body, &parts, &request, {}};
    ThreadHandle thread = platform_thread_create(stoppable_fetch, &f);
    ASSERT_TRUE(thread);
    platform_thread_resume(thread);
    for (int i = 0; i < 200 && !stalled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(stalled.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    platform_thread_request_stop(thread);
    ASSERT_TRUE(platform_thread_wait(thread, 20000)) << "the stop did not end the fetch";
    EXPECT_EQ(f.result.code, FETCH_FAILED);
    EXPECT_EQ(f.result.status, 206);
    EXPECT_TRUE(body_text() == file.substr(0, 20000)) << body_text().size();

    // The session of the stopped thread is gone; this one starts its own.
    const FetchResult r = get("/f");
    EXPECT_EQ(r.code, FETCH_OK);
    EXPECT_EQ(r.status, 206);
    EXPECT_TRUE(body_text() == file) << body_text().size();
    const std::vector<std::string> commands = server.commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "REST 20000"), commands.end());
}

// ---------------------------------------------------------------------------
// The program against hostile servers: a copy is never a wrong file stored
// as a success, the retries end, and one address is one file in the
// statistics whatever the retries.

namespace {

struct ProgramCase {
    const char* name;
    bool rest_honoured;
    std::size_t sent_per_retr;  // bytes a RETR sends before it stalls (all: it ends)
    bool stalls;
    bool stored_whole;          // the copy is the file byte for byte
};

}  // namespace

TEST_F(FtpScripted, TheProgramStoresNoWrongCopyAndItsRetriesEnd)
{
    const ProgramCase cases[] = {
        {"REST taken, the file sent from byte 0 each time", false, 600, false, true},
        {"the data stall at once", true, 0, true, false},
        {"each transfer ends short with 226", true, 300, false, true},
    };
    for (const ProgramCase& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir tmp{"harvel_ftp_program"};
        const std::string file = file_bytes(1024);
        auto retrs = std::make_shared<int>(0);
        auto offset = std::make_shared<std::size_t>(0);
        ScriptedFtpServer peer;
        ScriptedFtpServer::Handler plain = ScriptedFtpServer::simple({{"/f.bin", file}});
        peer.set_handler([&, retrs, offset](const std::string& command) {
            if (command.rfind("REST ", 0) == 0) {
                if (c.rest_honoured) *offset = std::stoul(command.substr(5));
                return FtpStep("350 restarting\r\n");
            }
            if (command != "RETR /f.bin") return plain(command);
            ++*retrs;
            FtpStep s("150 go\r\n");
            s.send_data = true;
            const std::size_t from = std::exchange(*offset, 0);
            // A server that does not honour REST sends the whole file.
            s.data = file.substr(from, c.rest_honoured ? c.sent_per_retr : file.size());
            s.hold_data_ms = c.stalls ? 5000 : 0;
            s.after_data = "226 done\r\n";
            return s;
        });
        const std::filesystem::path conf =
            get_file_conf(tmp.path(), peer.port(), "/f.bin", "ConnectionTimeout 1\nFileResume on\n");
        const harvel_test::Ended e = harvel_test::run(HARVEL_BINARY, {"-f", conf.string()});
        peer.stop();
        ASSERT_FALSE(e.timed_out) << e.output;
        EXPECT_EQ(e.exit_code, 0) << e.output;
        const std::filesystem::path copy = scripted_copy(tmp.path(), peer.port(), "f.bin");
        const std::string stored = std::filesystem::exists(copy) ? testsupport::read_file(copy) : std::string();
        EXPECT_LE(stored.size(), file.size()) << "never more than SIZE";
        if (c.stored_whole) {
            EXPECT_TRUE(stored == file) << e.output;
        }
        EXPECT_TRUE(stored == file.substr(0, stored.size())) << "only the file's own bytes";
        EXPECT_LE(*retrs, 12) << e.output;
        EXPECT_NE(e.output.find("Celkem prijatych souboru:                1"), std::string::npos) << e.output;
    }
}

// Ctrl+C in the middle of a file: what arrived is kept as the local copy,
// and the next run asks for the rest with REST instead of from byte 0.
TEST_F(FtpScripted, AnInterruptedCopyIsContinuedByTheNextRun)
{
    for (const int threads : {1, 2}) {
        SCOPED_TRACE(threads);
        testsupport::TempDir tmp{"harvel_ftp_interrupted"};
        const std::string file = file_bytes(50000);
        auto offset = std::make_shared<std::size_t>(0);
        std::atomic<bool> stalled{false};
        ScriptedFtpServer peer;
        ScriptedFtpServer::Handler plain = ScriptedFtpServer::simple({{"/f.bin", file}});
        peer.set_handler([&, offset](const std::string& command) {
            if (command.rfind("REST ", 0) == 0) {
                *offset = std::stoul(command.substr(5));
                return FtpStep("350 restarting\r\n");
            }
            if (command != "RETR /f.bin") return plain(command);
            FtpStep s("150 go\r\n");
            s.send_data = true;
            s.after_data = "226 done\r\n";
            const std::size_t from = std::exchange(*offset, 0);
            if (from == 0) {
                s.data = file.substr(0, 20000);
                s.hold_data_ms = 60000;
                stalled = true;
            } else {
                s.data = file.substr(from);
            }
            return s;
        });
        const std::filesystem::path out = tmp.path() / "out";
        const std::filesystem::path conf = tmp.path() / "harvel.conf";
        testsupport::write_file(conf, "FileRoot " + out.string() + "/\nNumberOfThreads " + std::to_string(threads) +
                                          "\nAutoSave 0\nThreadOnlineChanges off\nConnectionTimeout 60\n"
                                          "FileResume on\nGetFile ftp://127.0.0.1:" + std::to_string(peer.port()) +
                                          "/f.bin\n");
        const std::filesystem::path copy = out / "FTP" / ("127.0.0.1_" + std::to_string(peer.port())) / "f.bin";

        harvel_test::Child child = harvel_test::start(HARVEL_BINARY, {"-f", conf.string()}, tmp.path().string());
        for (int i = 0; i < 600 && !stalled; ++i) harvel_test::pump(child, 50);
        ASSERT_TRUE(stalled.load()) << child.output;
        harvel_test::pump(child, 300);
        kill(child.pid, SIGINT);
        const harvel_test::Ended stopped = harvel_test::finish(child, 60000);
        ASSERT_FALSE(stopped.timed_out) << stopped.output;
        EXPECT_EQ(stopped.exit_code, 0) << stopped.output;
        ASSERT_TRUE(std::filesystem::exists(copy)) << stopped.output;
        EXPECT_TRUE(testsupport::read_file(copy) == file.substr(0, 20000)) << stopped.output;

        const harvel_test::Ended resumed = harvel_test::run(HARVEL_BINARY, {"-f", conf.string()}, tmp.path().string());
        ASSERT_FALSE(resumed.timed_out) << resumed.output;
        EXPECT_EQ(resumed.exit_code, 0) << resumed.output;
        EXPECT_TRUE(testsupport::read_file(copy) == file) << resumed.output;
        const std::vector<std::string> commands = peer.commands();
        EXPECT_NE(std::find(commands.begin(), commands.end(), "REST 20000"), commands.end());
        peer.stop();
    }
}

// A file fetched in pieces over four connections from a server that takes
// REST but sends from byte 0 all the same: the pieces are found to be the
// file's start and the file is fetched whole over one connection, also when
// a partial copy is resumed (its first piece then starts past byte 0, and
// the file's first bytes are asked to tell), and when the pieces are large
// enough to go to disk as they arrive (their first bytes are read back to
// tell). A server that honours REST is still asked in pieces, unless the
// file's bytes where the pieces start repeat its first ones: it is then
// fetched whole as well; a piece broken off after some of its bytes went to
// disk is continued after all of them.
TEST_F(FtpScripted, ASplitCopyFromAServerThatIgnoresRestIsTheFile)
{
    struct Case {
        const char* name;
        bool honoured;
        std::size_t partial;  // bytes of an earlier copy that the run resumes
        bool zeros;           // a file of zero bytes: every piece looks like its start
        std::size_t size = 700000;
        std::size_t cut = 0;  // the first transfer of a piece past byte 0 ends after this many bytes
    };
    const Case cases[] = {
        {"REST honoured", true, 0, false},
        {"REST ignored", false, 0, false},
        {"REST honoured, a partial copy resumed", true, 300000, false},
        {"REST ignored, a partial copy resumed", false, 300000, false},
        {"REST honoured, a file of zeros", true, 0, true},
        {"REST honoured, pieces that go to disk", true, 0, false, 5000000},
        {"REST ignored, pieces that go to disk", false, 0, false, 5000000},
        {"REST honoured, a piece broken off after a part went to disk", true, 0, false, 5000000, 1100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool honoured = c.honoured;
        testsupport::TempDir tmp{"harvel_ftp_split"};
        const std::string file =
            c.zeros ? std::string(c.size, '\0') : testsupport::pseudo_random_bytes(c.size, 88675123u);
        auto cut_made = std::make_shared<std::atomic<bool>>(false);
        ScriptedFtpServer peer;
        peer.script(
            [honoured, &c, &file, cut_made](const std::string& command) -> std::optional<FtpStep> {
                // Each control connection is served on a thread of its own.
                static thread_local std::size_t restart = 0;
                if (command.rfind("REST ", 0) == 0) restart = std::stoul(command.substr(5));
                if (c.cut > 0 && command == "RETR /big.bin" && restart > 0 && !cut_made->exchange(true)) {
                    FtpStep broken("150 go\r\n");
                    broken.send_data = true;
                    broken.data = file.substr(0, restart + c.cut);  // sent from the REST offset on
                    broken.after_data = "426 Connection closed; transfer aborted.\r\n";
                    return broken;
                }
                if (honoured || command.rfind("REST ", 0) != 0) return std::nullopt;
                return FtpStep("350 Restarting at " + command.substr(5) + "\r\n");
            },
            {{"/big.bin", file}});
        const std::filesystem::path conf =
            get_file_conf(tmp.path(), peer.port(), "/big.bin",
                          "ConnectionTimeout 5\nOneFileDownloadThreads 4\nOneFileMinSize 100000\n"
                          "OneFilePieceMinSize 100000\nOneFileMaxNrOfPieces 4\nMaxDocSize 10000000\nFileResume on\n");
        const std::filesystem::path copy = scripted_copy(tmp.path(), peer.port(), "big.bin");
        if (c.partial > 0) testsupport::write_file(copy, file.substr(0, c.partial));
        const harvel_test::Ended e = harvel_test::run(HARVEL_BINARY, {"-f", conf.string()});
        peer.stop();
        ASSERT_FALSE(e.timed_out) << e.output;
        EXPECT_EQ(e.exit_code, 0) << e.output;
        ASSERT_TRUE(std::filesystem::exists(copy)) << e.output;
        const std::string stored = testsupport::read_file(copy);
        EXPECT_EQ(stored.size(), file.size());
        EXPECT_TRUE(stored == file) << "differs from byte " << first_difference(stored, file);
        EXPECT_EQ(harvel_test::files_saved(e.output), 1) << e.output;
        const std::vector<std::string> commands = peer.commands();
        auto count = [&](const char* verb) {
            return std::count_if(commands.begin(), commands.end(),
                                 [verb](const std::string& c) { return c.rfind(verb, 0) == 0; });
        };
        // A file of zeros ends the split as soon as its first piece past byte 0
        // is in, so how many others had asked by then depends on timing.
        EXPECT_GE(count("REST "), honoured && c.partial == 0 && !c.zeros ? 3 : 1)
            << "the pieces past byte 0 were asked with REST";
        // Transfers from byte 0: the first piece, or the file's first bytes
        // when it starts further on, then the whole file when the pieces
        // turned out to be the file's start again. A copy resumed is first
        // asked for its last bytes again, with REST: a server that ignores
        // it sends the file's first ones instead, which tells no other
        // version, and the split goes on as from a copy it continues.
        EXPECT_EQ(count("RETR ") - count("REST "), honoured && !c.zeros ? 1 : 2);
    }
}


// A server that refuses REST (502 and the like) gives no piece past the
// file's first byte: the split ends as with a server that ignores REST and
// the file comes whole over one connection, after a few REST and PASV
// commands at most; a run that resumes a partial copy, split or not, gets
// the file whole the same way.
TEST_F(FtpScripted, AServerThatRefusesRestGivesTheWholeFileAfterFewCommands)
{
    struct Case {
        const char* name;
        const char* refusal;
        int threads;
        std::size_t partial;  // bytes of an earlier copy that the run resumes
    };
    const Case cases[] = {
        {"502 at four connections", "502 Command not implemented.\r\n", 4, 0},
        {"550 at two connections", "550 Restart not permitted.\r\n", 2, 0},
        {"502 at four connections, a partial copy resumed", "502 REST not implemented\r\n", 4, 300000},
        {"502 at one connection, a partial copy resumed", "502 REST not implemented\r\n", 0, 300000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir tmp{"harvel_ftp_rest_refused"};
        const std::string file = testsupport::pseudo_random_bytes(700000, 5150u);
        ScriptedFtpServer peer;
        const std::string refusal = c.refusal;
        peer.script(
            [refusal](const std::string& command) -> std::optional<FtpStep> {
                if (command.rfind("REST ", 0) == 0) return FtpStep(refusal);
                return std::nullopt;
            },
            {{"/big.bin", file}});
        const std::filesystem::path conf =
            get_file_conf(tmp.path(), peer.port(), "/big.bin",
                          "ConnectionTimeout 5\nOneFileDownloadThreads " + std::to_string(c.threads) +
                              "\nOneFileMinSize 100000\nOneFilePieceMinSize 100000\nOneFileMaxNrOfPieces 4\n"
                              "MaxDocSize 10000000\nFileResume on\n");
        const std::filesystem::path copy = scripted_copy(tmp.path(), peer.port(), "big.bin");
        if (c.partial > 0) testsupport::write_file(copy, file.substr(0, c.partial));
        const auto started = std::chrono::steady_clock::now();
        const harvel_test::Ended e = harvel_test::run(HARVEL_BINARY, {"-f", conf.string()});
        const auto took = std::chrono::steady_clock::now() - started;
        peer.stop();
        ASSERT_FALSE(e.timed_out) << e.output;
        EXPECT_EQ(e.exit_code, 0) << e.output;
        ASSERT_TRUE(std::filesystem::exists(copy)) << e.output;
        const std::string stored = testsupport::read_file(copy);
        EXPECT_EQ(stored.size(), file.size());
        EXPECT_TRUE(stored == file) << e.output;
        EXPECT_EQ(harvel_test::files_saved(e.output), 1) << e.output;
        const std::vector<std::string> commands = peer.commands();
        // Each connection is refused once at most; then one transfer of the
        // whole file.
        EXPECT_LE(count_verb(commands, "REST "), 4u);
        EXPECT_LE(count_verb(commands, "PASV"), 7u);
        EXPECT_LT(took, std::chrono::seconds(20));
    }
}

// A PASV reply that leads to another service of the host (which sends some
// text and closes), and a server that then says no data connection reached
// it (425): the text is not the file's. Nothing is kept, and no REST asks
// for the file after bytes it never sent; a range whose length the text
// fills is not taken either once the refusal is in.
TEST_F(FtpScripted, BytesFromADataConnectionTheServerDisownsAreNotKept)
{
    const std::string text = "SSH-2.0-OpenSSH_9.2p1 Debian-2 elsewhere on this host\r\n";
    testsupport::RawPeer elsewhere([&](int fd, int) { testsupport::raw_write(fd, text); });
    ASSERT_TRUE(elsewhere.ok());
    const std::string pasv = "227 Entering Passive Mode (127,0,0,1," + std::to_string(elsewhere.port() / 256) + "," +
                             std::to_string(elsewhere.port() % 256) + ")\r\n";
    const std::string file = file_bytes(1000);
    const auto disowning = [&](const std::string& command) -> std::optional<FtpStep> {
        if (command == "PASV") return FtpStep(pasv);
        if (command.rfind("RETR ", 0) == 0) {
            FtpStep s("150 Opening BINARY mode data connection.\r\n425 Can't open data connection.\r\n");
            return s;
        }
        return std::nullopt;
    };

    // The plug-in itself: a whole file, and a range the text fills.
    server.script(disowning, {{"/f.bin", file}});
    for (const std::int64_t range_end : {0, 29}) {
        SCOPED_TRACE(range_end);
        buffer_free(&body);
        request.range_end = range_end;
        const FetchResult r = get("/f.bin");
        EXPECT_LT(r.code, 0);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(body, nullptr);
        EXPECT_EQ(r.received, 0);
    }
    request.range_end = 0;

    // The program, at one connection and split: no copy, and no REST at all
    // (the file's first byte is where every attempt starts).
    for (const int threads : {0, 4}) {
        SCOPED_TRACE(threads);
        testsupport::TempDir tmp{"harvel_ftp_disowned"};
        ScriptedFtpServer peer;
        peer.script(disowning, {{"/f.bin", file_bytes(300000)}});
        const std::filesystem::path conf =
            get_file_conf(tmp.path(), peer.port(), "/f.bin",
                          "ConnectionTimeout 2\nFileResume on\nOneFileMinSize 100000\nOneFilePieceMinSize 100000\n"
                          "OneFileDownloadThreads " + std::to_string(threads) + "\n");
        const harvel_test::Ended e = harvel_test::run(HARVEL_BINARY, {"-f", conf.string()});
        peer.stop();
        ASSERT_FALSE(e.timed_out) << e.output;
        EXPECT_EQ(e.exit_code, 0) << e.output;
        const std::filesystem::path copy = scripted_copy(tmp.path(), peer.port(), "f.bin");
        EXPECT_FALSE(std::filesystem::exists(copy)) << e.output;
        EXPECT_LE(harvel_test::files_saved(e.output), 0) << e.output;
        const std::vector<std::string> commands = peer.commands();
        EXPECT_EQ(count_verb(commands, "REST "), 0u) << e.output;
        EXPECT_GE(count_verb(commands, "RETR "), 1u);
    }
    elsewhere.stop();
}

// A server that tells neither SIZE nor MDTM of a file: the first piece of a
// split cannot tell where the file ends or which version it is, so it is no
// copy of the file; the file comes whole over one connection.
TEST_F(FtpScripted, AFileWithoutSizeOrTimeComesWholeOverOneConnection)
{
    testsupport::TempDir tmp{"harvel_ftp_no_size"};
    const std::string file = testsupport::pseudo_random_bytes(450000, 2718u);
    ScriptedFtpServer peer;
    peer.script(
        [](const std::string& command) -> std::optional<FtpStep> {
            if (command.rfind("SIZE ", 0) == 0 || command.rfind("MDTM ", 0) == 0)
                return FtpStep("550 Could not get file size.\r\n");
            return std::nullopt;
        },
        {{"/big.bin", file}});
    const std::filesystem::path conf = get_file_conf(tmp.path(), peer.port(), "/big.bin",
                                                       "ConnectionTimeout 5\nOneFileDownloadThreads 4\n"
                                                       "OneFileMinSize 100000\nOneFilePieceMinSize 100000\n"
                                                       "OneFileMaxNrOfPieces 4\n");
    const harvel_test::Ended e = harvel_test::run(HARVEL_BINARY, {"-f", conf.string()});
    peer.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;
    const std::filesystem::path copy = scripted_copy(tmp.path(), peer.port(), "big.bin");
    ASSERT_TRUE(std::filesystem::exists(copy)) << e.output;
    const std::string stored = testsupport::read_file(copy);
    EXPECT_EQ(stored.size(), file.size());
    EXPECT_TRUE(stored == file) << e.output;
    EXPECT_EQ(harvel_test::files_saved(e.output), 1) << e.output;
    EXPECT_EQ(count_verb(peer.commands(), "REST "), 0u);
}
