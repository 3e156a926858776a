// The text rules of the FTP control connection: replies as they arrive,
// PASV, EPSV and SIZE numbers, decoded paths and command lines.
#include "plugins/ftp_reply.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// The replies the reader completes from `bytes`, in order.
std::vector<std::string> replies(const std::string& bytes)
{
    FtpReplyReader reader;
    std::vector<std::string> out;
    for (char c : bytes)
        if (reader.feed(c)) out.push_back(reader.line());
    return out;
}

TEST(FtpReplyReader, ReadsRepliesLineByLine)
{
    struct Case {
        std::string bytes;
        std::vector<std::string> expected;
    } cases[] = {
        {"220 ready\r\n", {"220 ready"}},
        {"\r\n\n220 ready\n331 pass\r", {"220 ready", "331 pass"}},
        // A multi-line greeting is one reply; its last line decides.
        {"220-Welcome\r\n220-to the server\r\n220 ready\r\n", {"220 ready"}},
        // Inside a multi-line reply, lines that begin with no digit are text.
        {"211-Features:\r\n MDTM\r\n SIZE\r\n211 End\r\n", {"211 End"}},
        {"230-a\r\nnot a digit\r\n230 in\r\n200 ok\r\n", {"230 in", "200 ok"}},
        // Without an end of line nothing is complete.
        {"220 ready", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(replies(c.bytes), c.expected) << c.bytes;
}

TEST(FtpReplyReader, KeepsOnlyTheStartOfAnOverlongLine)
{
    const std::string start = "200 " + std::string(FTP_LINE_MAX - 4, 'a');
    const std::vector<std::string> got = replies(start + std::string(100000, 'b') + "\r\n213 5\r\n");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], start);
    EXPECT_EQ(got[1], "213 5");
}

TEST(FtpReply, CodesAndPrefixes)
{
    EXPECT_EQ(ftp_reply_code("550 no"), 550);
    EXPECT_EQ(ftp_reply_code("55"), -1);
    EXPECT_EQ(ftp_reply_code("5a0 x"), -1);
    EXPECT_TRUE(ftp_reply_is("550 no", "55"));
    EXPECT_FALSE(ftp_reply_is("5", "55"));
}

TEST(FtpReply, PasvAddresses)
{
    struct Case {
        const char* reply;
        std::optional<std::string> host;
        int port;
    } cases[] = {
        {"227 Entering Passive Mode (10,1,2,3,4,1).", "10.1.2.3", 1025},
        {"227 =(127,0,0,1,255,255)", "127.0.0.1", 65535},
        {"227 (0,0,0,0,0,1)", "0.0.0.0", 1},
        // Numbers outside 0..255 are refused, never wrapped into a port.
        {"227 (127,0,0,1,256,1)", std::nullopt, 0},
        {"227 (127,0,0,1,4,300)", std::nullopt, 0},
        {"227 (1000,0,0,1,4,1)", std::nullopt, 0},
        {"227 (127,0,0,1,99999999999999999999,1)", std::nullopt, 0},
        // Port 0, missing numbers, signs and missing parentheses.
        {"227 (127,0,0,1,0,0)", std::nullopt, 0},
        {"227 (127,0,0,1,4)", std::nullopt, 0},
        {"227 (127,0,0,1,4,1", std::nullopt, 0},
        {"227 (127,0,0,-1,4,1)", std::nullopt, 0},
        {"227 127,0,0,1,4,1", std::nullopt, 0},
        {"227 (", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        const std::optional<FtpPassiveAddress> a = ftp_parse_pasv(c.reply);
        ASSERT_EQ(a.has_value(), c.host.has_value()) << c.reply;
        if (!a) continue;
        EXPECT_EQ(a->host, *c.host) << c.reply;
        EXPECT_EQ(a->port, c.port) << c.reply;
    }
}

TEST(FtpReply, EpsvPorts)
{
    struct Case {
        const char* reply;
        std::optional<int> port;
    } cases[] = {
        {"229 Entering Extended Passive Mode (|||6446|)", 6446},
        {"229 (!!!1!)", 1},
        {"229 (|||65534|)", 65534},
        {"229 (|||0|)", std::nullopt},
        {"229 (|||65535|)", std::nullopt},
        {"229 (|||99999999999999999999|)", std::nullopt},
        {"229 (||6446|)", std::nullopt},
        {"229 (|!|6446|)", std::nullopt},
        {"229 (|||6446", std::nullopt},
        {"229 (|||x|)", std::nullopt},
        {"229 |||6446|", std::nullopt},
        {"229 (", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ftp_parse_epsv(c.reply), c.port) << c.reply;
}

TEST(FtpReply, SizesAreSixtyFourBit)
{
    struct Case {
        const char* reply;
        std::optional<std::int64_t> size;
    } cases[] = {
        {"213 0", 0},
        {"213 1234", 1234},
        {"213 2147483648", 2147483648LL},
        {"213 4294967296", 4294967296LL},
        {"213 9223372036854775807", 9223372036854775807LL},
        // Beyond 64 bits the size is unknown, never wrapped.
        {"213 9223372036854775808", std::nullopt},
        {"213 -5", std::nullopt},
        {"213 abc", std::nullopt},
        {"213", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ftp_parse_size(c.reply), c.size) << c.reply;
}

TEST(FtpReply, ModificationTimesAreReadInUtc)
{
    struct Case {
        const char* reply;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"213 19700101000000", 0},
        {"213 20261213180512", 1797185112},
        {"213 20261213180512.345", 1797185112},
        {"213 20240229235959", 1709251199},
        {"213 99991231235959", 253402300799LL},
        // Days and times that do not exist, and texts that are no time.
        {"213 20230229120000", std::nullopt},
        {"213 20261313180512", std::nullopt},
        {"213 20261200180512", std::nullopt},
        {"213 20261213240000", std::nullopt},
        {"213 20261213186012", std::nullopt},
        {"213 19691231235959", std::nullopt},
        {"213 2026121318051", std::nullopt},
        {"213 20261213180512x", std::nullopt},
        {"213 +2026121318051", std::nullopt},
        {"500 MDTM not understood", std::nullopt},
        {"213", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ftp_parse_mdtm(c.reply), c.seconds) << c.reply;
}

TEST(FtpReply, PathsAreDecodedAndLineBreaksRefused)
{
    struct Case {
        std::string path;
        std::optional<std::string> decoded;
    } cases[] = {
        {"/pub/a%20b.txt", "/pub/a b.txt"},
        {"/a+b", "/a+b"},
        {"/%41%4a%4A", "/AJJ"},
        // Characters that are no hex digits count 0: "%zz" is a NUL.
        {"/%zz", std::nullopt},
        {"/trail%4", "/trail%4"},
        {"/x%0d%0aDELE%20y", std::nullopt},
        {"/x%0Ay", std::nullopt},
        {"/x%00y", std::nullopt},
        {std::string("/x\ry"), std::nullopt},
        {std::string(FTP_PATH_MAX, 'a'), std::string(FTP_PATH_MAX, 'a')},
        {std::string(FTP_PATH_MAX + 1, 'a'), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ftp_path_decode(c.path), c.decoded) << c.path;
    EXPECT_EQ(hex_pair_value("fF"), 255);
    EXPECT_EQ(hex_digit_value('g'), 0);
}

TEST(FtpReply, CommandLinesAreQuotedAndBounded)
{
    EXPECT_TRUE(ftp_path_needs_quotes("/a b"));
    EXPECT_TRUE(ftp_path_needs_quotes("/a'b"));
    EXPECT_TRUE(ftp_path_needs_quotes("/a\"b"));
    EXPECT_FALSE(ftp_path_needs_quotes("/ab"));
    EXPECT_EQ(ftp_command("RETR", "/a b", true), "RETR \"/a b\"");
    EXPECT_EQ(ftp_command("SIZE", "/ab", false), "SIZE /ab");
    EXPECT_EQ(ftp_command("RETR", "/a\r\nDELE b", false), std::nullopt);
    EXPECT_EQ(ftp_command("RETR", std::string("/a\0b", 4), false), std::nullopt);
    // A line that would not fit is refused, not cut.
    const std::string fits(FTP_LINE_MAX - 2 - 5, 'a');
    EXPECT_EQ(ftp_command("RETR", fits, false)->size() + 2, FTP_LINE_MAX);
    EXPECT_EQ(ftp_command("RETR", fits + "a", false), std::nullopt);
}

}  // namespace
