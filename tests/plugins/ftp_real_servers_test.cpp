// Whole trees copied by the program from real FTP daemons (vsftpd,
// pure-ftpd and pyftpdlib): the copy is the server's tree byte for byte, and
// every link of the listing pages opens a file of the copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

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

TEST(FtpRealServers, TheDaemonsStartAndStop)
{
    if (testsupport::VsftpdServer::available()) {
        testsupport::VsftpdServer vsftpd;
        write_file(vsftpd.root() / "a.txt", "a\n");
        ASSERT_TRUE(vsftpd.start()) << vsftpd.error();
        EXPECT_NE(vsftpd.port(), 0);
    }
    if (testsupport::PureFtpdServer::available()) {
        testsupport::PureFtpdServer pure;
        write_file(pure.root() / "a.txt", "a\n");
        ASSERT_TRUE(pure.start()) << pure.error();
        EXPECT_NE(pure.port(), 0);
    }
}

}  // namespace
