// Servers that give less than the program could use: no SIZE or MDTM, fewer
// logins than the configured connections, transfers cut without a word.
// The file still comes whole, and a short copy is never counted saved.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/engine/run_harvel.h"
#include "tests/plugins/ftp_program_runs.h"
#include "tests/support/files.h"
#include "tests/support/ftp_server.h"
#include "tests/support/ftp_servers.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FtpStep;
using testsupport::ScriptedFtpServer;

std::string split_settings(int connections)
{
    return "ConnectionTimeout 5\nMaxDocSize 100000000\nFileResume on\nOneFileDownloadThreads " +
           std::to_string(connections) + "\nOneFileMinSize 100000\nOneFilePieceMinSize 100000\nOneFileMaxNrOfPieces 4\n";
}

// The copy is the file byte for byte, counted saved once.
void expect_whole(const fs::path& copy, const std::string& file, const harvel_test::Ended& e)
{
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;
    const std::string stored = fs::exists(copy) ? testsupport::read_file(copy) : std::string();
    EXPECT_EQ(stored.size(), file.size()) << e.output;
    EXPECT_TRUE(stored == file) << "differs from byte " << first_difference(stored, file) << "\n" << e.output;
    EXPECT_EQ(harvel_test::files_saved(e.output), 1) << e.output;
}

struct NoSizeCase {
    const char* name;
    const char* refusal;   // the answer to SIZE and MDTM
    int connections;
    std::size_t size;
    std::size_t earlier;   // bytes of a copy cut short that the run resumes
};

void PrintTo(const NoSizeCase& c, std::ostream* os) { *os << c.name; }

class FtpWithoutSize : public ::testing::TestWithParam<NoSizeCase> {};

// Without a length the file comes over one connection to the end of its
// data, whatever the connection count; a copy cut short is continued to
// that end, never "completed" by one more piece.
TEST_P(FtpWithoutSize, TheFileComesWholeToTheEndOfItsData)
{
    const NoSizeCase& c = GetParam();
    testsupport::TempDir tmp{"harvel_ftp_no_size"};
    const std::string file = testsupport::pseudo_random_bytes(c.size, 31337u);
    ScriptedFtpServer peer;
    const std::string refusal = c.refusal;
    peer.script(
        [refusal](const std::string& command) -> std::optional<FtpStep> {
            if (command.rfind("SIZE ", 0) == 0 || command.rfind("MDTM ", 0) == 0) return FtpStep(refusal);
            return std::nullopt;
        },
        {{"/a.bin", file}});
    const fs::path conf = get_file_conf(tmp.path(), peer.port(), "/a.bin", split_settings(c.connections));
    const fs::path copy = scripted_copy(tmp.path(), peer.port(), "a.bin");
    if (c.earlier > 0) testsupport::write_file(copy, file.substr(0, c.earlier));
    const auto started = std::chrono::steady_clock::now();
    const harvel_test::Ended e = harvel_test::run(HARVEL_BINARY, {"-f", conf.string()}, tmp.path().string(), 60000);
    const auto took = std::chrono::steady_clock::now() - started;
    peer.stop();
    expect_whole(copy, file, e);
    const std::vector<std::string> commands = peer.commands();
    // A few questions, not loops of them.
    EXPECT_LE(count_verb(commands, "SIZE "), 6u) << e.output;
    EXPECT_LE(count_verb(commands, "REST "), 3u) << e.output;
    EXPECT_LE(count_verb(commands, "RETR "), 3u) << e.output;
    EXPECT_LT(took, std::chrono::seconds(10));
}

const NoSizeCase kNoSizeCases[] = {
    {"NotImplementedOneConnection", "502 Command not implemented.\r\n", 1, 450000, 0},
    {"NotImplementedFourConnections", "502 Command not implemented.\r\n", 4, 450000, 0},
    {"UnknownCommandFourConnections", "500 Unknown command.\r\n", 4, 450000, 0},
    {"UnknownCommandSmallFileFourConnections", "500 Unknown command.\r\n", 4, 1000, 0},
    {"NoSizeSmallFileFourConnections", "550 Could not get file size.\r\n", 4, 1000, 0},
    {"NoSizeCopyCutShortTwoConnections", "550 Could not get file size.\r\n", 2, 450000, 112898},
    {"NotImplementedCopyCutShortOneConnection", "502 Command not implemented.\r\n", 1, 450000, 112898},
};

INSTANTIATE_TEST_SUITE_P(Refusals, FtpWithoutSize, ::testing::ValuesIn(kNoSizeCases),
                         [](const ::testing::TestParamInfo<NoSizeCase>& i) { return std::string(i.param.name); });

struct CutCase {
    const char* name;
    int connections;
    bool sized;  // SIZE is told
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class FtpCutTransfer : public ::testing::TestWithParam<CutCase> {};

// A transfer that the server cuts without a reply (its data connection and
// its control connection close after some bytes): those bytes are the
// file's, and the retry asks for the rest with REST.
TEST_P(FtpCutTransfer, TheBytesThatCameAreContinued)
{
    const CutCase& c = GetParam();
    constexpr std::size_t kCut = 50000;
    testsupport::TempDir tmp{"harvel_ftp_cut"};
    const std::string file = testsupport::pseudo_random_bytes(450000, 4242u);
    auto cut_made = std::make_shared<std::atomic<bool>>(false);
    ScriptedFtpServer peer;
    const bool sized = c.sized;
    peer.script(
        [cut_made, sized, &file](const std::string& command) -> std::optional<FtpStep> {
            if (!sized && command.rfind("SIZE ", 0) == 0) return FtpStep("502 Command not implemented.\r\n");
            if (command != "RETR /a.bin" || cut_made->exchange(true)) return std::nullopt;
            FtpStep s("150 here it comes\r\n");
            s.send_data = true;
            s.data = file.substr(0, kCut);
            s.close = true;
            return s;
        },
        {{"/a.bin", file}});
    const fs::path conf = get_file_conf(tmp.path(), peer.port(), "/a.bin", split_settings(c.connections));
    const harvel_test::Ended e = harvel_test::run(HARVEL_BINARY, {"-f", conf.string()}, tmp.path().string(), 60000);
    peer.stop();
    expect_whole(scripted_copy(tmp.path(), peer.port(), "a.bin"), file, e);
    const std::vector<std::string> commands = peer.commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "REST " + std::to_string(kCut)), commands.end()) << e.output;
    // This server tells no MDTM: asked once for the copy's time, it is not
    // asked again where nothing compares it (the continuation over one
    // connection).
    if (c.connections == 1) {
        EXPECT_EQ(count_verb(commands, "MDTM "), 1u) << e.output;
    }
}

const CutCase kCutCases[] = {
    {"OneConnection", 1, true},
    {"FourConnections", 4, true},
    {"OneConnectionWithoutSize", 1, false},
    {"FourConnectionsWithoutSize", 4, false},
};

INSTANTIATE_TEST_SUITE_P(Cuts, FtpCutTransfer, ::testing::ValuesIn(kCutCases),
                         [](const ::testing::TestParamInfo<CutCase>& i) { return std::string(i.param.name); });

// A server that takes two logins from one address while the split has four
// connections: the refused ones are no failure of the file, which comes
// over the connections the server took.
TEST(FtpLoginLimit, ASplitGoesOnWithTheSessionsItGot)
{
    testsupport::TempDir tmp{"harvel_ftp_login_limit"};
    const std::string file = testsupport::pseudo_random_bytes(1200000, 777u);
    ScriptedFtpServer peer;
    std::atomic<int> refused{0};
    peer.script(
        [&](const std::string& command) -> std::optional<FtpStep> {
            if (command.rfind("USER ", 0) != 0 || peer.open_connections() <= 2) return std::nullopt;
            ++refused;
            FtpStep s("421 Too many connections (2) from this IP\r\n");
            s.close = true;
            return s;
        },
        {{"/a.bin", file}});
    const fs::path conf = get_file_conf(tmp.path(), peer.port(), "/a.bin", split_settings(4));
    const auto started = std::chrono::steady_clock::now();
    const harvel_test::Ended e = harvel_test::run(HARVEL_BINARY, {"-f", conf.string()}, tmp.path().string(), 60000);
    const auto took = std::chrono::steady_clock::now() - started;
    peer.stop();
    expect_whole(scripted_copy(tmp.path(), peer.port(), "a.bin"), file, e);
    EXPECT_GE(refused.load(), 1) << e.output;
    EXPECT_LE(refused.load(), 12) << e.output;
    EXPECT_LT(took, std::chrono::seconds(10));
}

// The same against real daemons whose per-address limit is below the
// connection count (vsftpd max_per_ip, proftpd MaxClientsPerHost,
// pure-ftpd -C), sending slowly enough that the two sessions they take are
// at work for a second or more.
class FtpLoginLimitDaemons : public ::testing::TestWithParam<testsupport::LimitedFtpd> {};

TEST_P(FtpLoginLimitDaemons, ASplitGoesOnWithTheSessionsItGot)
{
    const std::unique_ptr<testsupport::FtpDaemon> server = testsupport::limited_ftpd(GetParam());
    if (!server) GTEST_SKIP() << testsupport::limited_ftpd_name(GetParam()) << " cannot run here";
    testsupport::TempDir tmp{"harvel_ftp_login_limit_daemon"};
    const std::string file = testsupport::pseudo_random_bytes(3000000, 1999u);
    testsupport::write_file(server->root() / "pub" / "big.bin", file);
    server->limit_connections_per_address(2);
    // Slow enough that the connections the server took are still at work
    // while the others ask again.
    server->limit_retr_rate(1000);
    ASSERT_TRUE(server->start()) << server->error() << server->log();
    const fs::path conf = get_file_conf(tmp.path(), server->port(), "/pub/big.bin",
                                        split_settings(4) + testsupport::limited_ftpd_settings(GetParam(), server->port()));
    const auto started = std::chrono::steady_clock::now();
    const harvel_test::Ended e = harvel_test::run(HARVEL_BINARY, {"-f", conf.string()}, tmp.path().string(), 60000);
    const auto took = std::chrono::steady_clock::now() - started;
    server->stop();
    expect_whole(scripted_copy(tmp.path(), server->port(), "pub/big.bin"), file, e);
    EXPECT_LT(took, std::chrono::seconds(15)) << e.output;
}

INSTANTIATE_TEST_SUITE_P(Daemons, FtpLoginLimitDaemons,
                         ::testing::Values(testsupport::LimitedFtpd::Vsftpd, testsupport::LimitedFtpd::Proftpd,
                                           testsupport::LimitedFtpd::PureFtpd),
                         [](const ::testing::TestParamInfo<testsupport::LimitedFtpd>& i) {
                             return std::string(testsupport::limited_ftpd_name(i.param));
                         });

// pure-ftpd that takes one login from an address (-C 1), at eight
// connections: a piece's session is given back when the piece ends, so
// that the next piece's login is taken, and the file comes in about the
// time one connection takes (a session held after its piece left the
// other threads collecting refusals for seconds, or for good).
TEST(FtpLoginLimitOne, EightConnectionsToAOneLoginServerTakeAboutOnesTime)
{
    const std::unique_ptr<testsupport::FtpDaemon> server = testsupport::limited_ftpd(testsupport::LimitedFtpd::PureFtpd);
    if (!server) GTEST_SKIP() << "pure-ftpd cannot run here";
    testsupport::TempDir tmp{"harvel_ftp_one_login"};
    const std::string file = testsupport::pseudo_random_bytes(3 * 1000 * 1000, 4711u);
    testsupport::write_file(server->root() / "pub" / "big.bin", file);
    server->limit_connections_per_address(1);
    // About three seconds over one connection.
    server->limit_retr_rate(1000);
    ASSERT_TRUE(server->start()) << server->error() << server->log();
    const fs::path conf =
        get_file_conf(tmp.path(), server->port(), "/pub/big.bin",
                      split_settings(8) + testsupport::limited_ftpd_settings(testsupport::LimitedFtpd::PureFtpd,
                                                                             server->port()));
    const auto started = std::chrono::steady_clock::now();
    const harvel_test::Ended e = harvel_test::run(HARVEL_BINARY, {"-f", conf.string()}, tmp.path().string(), 120000);
    const auto took = std::chrono::steady_clock::now() - started;
    server->stop();
    expect_whole(scripted_copy(tmp.path(), server->port(), "pub/big.bin"), file, e);
    // One connection takes about three seconds.
    EXPECT_LT(took, std::chrono::seconds(8)) << e.output;
}

// Every FTP line names the address with its port when it is not 21.
TEST(FtpLines, CarryThePort)
{
    testsupport::TempDir tmp{"harvel_ftp_lines"};
    ScriptedFtpServer peer;
    auto slowed = std::make_shared<std::atomic<bool>>(false);
    peer.script(
        [slowed](const std::string& command) -> std::optional<FtpStep> {
            if (command == "RETR /e.bin") return FtpStep("500 no such luck\r\n");
            // Once: the retry is answered in time.
            if (command == "SIZE /slow.bin" && !slowed->exchange(true)) {
                FtpStep s("213 10\r\n");
                s.delay_ms = 1500;
                return s;
            }
            return std::nullopt;
        },
        {{"/e.bin", "0123456789"}, {"/slow.bin", "0123456789"}});
    ScriptedFtpServer closing;
    closing.set_handler([](const std::string&) {
        FtpStep s("421 Service not available, closing control connection.\r\n");
        s.close = true;
        return s;
    });
    const std::string here = "ftp://127.0.0.1:" + std::to_string(peer.port());
    const std::string there = "ftp://127.0.0.1:" + std::to_string(closing.port());
    const fs::path conf = tmp.path() / "harvel.conf";
    testsupport::write_file(conf, "FileRoot " + (tmp.path() / "out").string() +
                                      "/\nNumberOfThreads 1\nAutoSave 0\nThreadOnlineChanges off\n"
                                      "ConnectionTimeout 1\nGetFile " + here + "/e.bin\nGetFile " + here +
                                      "/slow.bin\nGetFile " + there + "/c.bin\n");
    const harvel_test::Ended e = harvel_test::run(HARVEL_BINARY, {"-f", conf.string()}, tmp.path().string(), 60000);
    peer.stop();
    closing.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_NE(e.output.find("Connection error to " + here + "/e.bin\n"), std::string::npos) << e.output;
    EXPECT_NE(e.output.find("FTP connection to " + here + "/slow.bin timed out"), std::string::npos) << e.output;
    EXPECT_NE(e.output.find("421 Service not available, closing control connection. " + there + "\n"),
              std::string::npos)
        << e.output;
}

}  // namespace
