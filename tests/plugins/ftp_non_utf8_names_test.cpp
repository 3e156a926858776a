// FTP entries whose names are not UTF-8 (Latin-1 bytes, a file and a
// directory with files in it), copied whole from a scripted server and from
// vsftpd: each entry is asked for once, by its own bytes, with no 404 and no
// error line, and each copy holds its file.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine/run_harvel.h"
#include "tests/support/files.h"
#include "tests/support/ftp_server.h"
#include "tests/support/ftp_servers.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ScriptedFtpServer;

const std::string kDir = "d\xE9j\xE0";  // Latin-1 "deja" with its accents

// The server's files by path (raw bytes) and their contents.
const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"/caf\xE9.txt", "cafe in Latin-1\n"},
    {"/plain.txt", "plain\n"},
    {"/" + kDir + "/a.txt", "a under the Latin-1 directory\n"},
    {"/" + kDir + "/b\xFF.txt", "a byte no charset reads alike\n"},
};

// The names of their copies: bytes that are no UTF-8 become %XX.
const std::map<std::string, std::string> kLocalNames = {
    {"/caf\xE9.txt", "caf%E9.txt"},
    {"/plain.txt", "plain.txt"},
    {"/" + kDir + "/a.txt", "d%E9j%E0/a.txt"},
    {"/" + kDir + "/b\xFF.txt", "d%E9j%E0/b%FF.txt"},
};

harvel_test::Ended copy_site(const fs::path& dir, std::uint16_t port)
{
    const fs::path conf = dir / "harvel.conf";
    testsupport::write_file(conf, "FileRoot " + (dir / "out").string() +
                                      "/\nNumberOfThreads 2\nAutoSave 0\nThreadOnlineChanges off\n"
                                      "ConnectionTimeout 10\nAdjustHTML on\nSaveLinksRelative on\n"
                                      "GetWeb ftp://127.0.0.1:" +
                                      std::to_string(port) + "/\n");
    return harvel_test::run(HARVEL_BINARY, {"-f", conf.string()}, "", 60000);
}

// The run's copy holds every file under its name, and the run reported no
// missing file.
void expect_whole_copy(const fs::path& site, const harvel_test::Ended& e)
{
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;
    for (const auto& [path, bytes] : kFiles) {
        const fs::path copy = site / kLocalNames.at(path);
        EXPECT_TRUE(fs::is_regular_file(copy) && testsupport::read_file(copy) == bytes) << copy << "\n" << e.output;
    }
    EXPECT_EQ(e.output.find(" 404"), std::string::npos) << e.output;
    EXPECT_EQ(e.output.find("ERROR"), std::string::npos) << e.output;
}

TEST(FtpNonUtf8Names, EachEntryIsAskedOnceByItsOwnBytes)
{
    testsupport::TempDir tmp{"harvel_ftp_latin1"};
    ScriptedFtpServer server;
    ASSERT_TRUE(server.ok());
    server.set_handler(ScriptedFtpServer::simple(
        kFiles, {{"/", "caf\xE9.txt\r\nplain.txt\r\n" + kDir + "\r\n"}, {"/" + kDir + "/", "a.txt\r\nb\xFF.txt\r\n"}}));
    const harvel_test::Ended e = copy_site(tmp.path(), server.port());
    server.stop();
    expect_whole_copy(tmp.path() / "out" / "FTP" / ("127.0.0.1_" + std::to_string(server.port())), e);

    std::map<std::string, int> retrieved;
    for (const std::string& command : server.commands()) {
        EXPECT_EQ(command.find("\xEF\xBF\xBD"), std::string::npos) << "a name with a replaced byte: " << command;
        if (command.rfind("RETR ", 0) == 0) ++retrieved[command.substr(5)];
    }
    std::map<std::string, int> once;
    for (const auto& [path, bytes] : kFiles) once[path] = 1;
    EXPECT_EQ(retrieved, once) << e.output;
}

TEST(FtpNonUtf8Names, VsftpdGivesEveryEntryWithoutA404)
{
    if (!testsupport::VsftpdServer::available()) GTEST_SKIP() << "vsftpd cannot run here";
    testsupport::TempDir tmp{"harvel_ftp_latin1_vsftpd"};
    testsupport::VsftpdServer server;
    for (const auto& [path, bytes] : kFiles) {
        fs::create_directories((server.root() / path.substr(1)).parent_path());
        testsupport::write_file(server.root() / path.substr(1), bytes);
    }
    ASSERT_TRUE(server.start()) << server.error();
    const harvel_test::Ended e = copy_site(tmp.path(), server.port());
    const std::string site = "127.0.0.1_" + std::to_string(server.port());
    server.stop();
    expect_whole_copy(tmp.path() / "out" / "FTP" / site, e);
    // The listings of the two directories and the four files, once each.
    EXPECT_NE(e.output.find("Celkem prijatych souboru:                6"), std::string::npos) << e.output;
}

}  // namespace
