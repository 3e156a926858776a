// Large files end to end: the program splits them into byte ranges fetched
// by segment threads, fetches the far end range after range (the threshold
// lowered by configuration), and the copy must equal the original byte for
// byte, against nginx, against servers that ignore ranges, refuse them or
// compress a piece, and for file:// addresses.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/engine/run_harvel.h"
#include "tests/support/files.h"
#include "tests/support/nginx.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kProgram = HARVEL_BINARY;
constexpr std::size_t kFileSize = 3 * 1024 * 1024 + 12345;

std::string file_bytes()
{
    return testsupport::pseudo_random_bytes(kFileSize, 2463534242u);
}

struct Split {
    int threads;         // OneFileDownloadThreads
    int workers;         // NumberOfThreads
    int threshold;       // RangeQueueThreshold
};

class SegmentedDownload : public ::testing::Test {
protected:
    std::string run(const std::string& url, const Split& s)
    {
        const fs::path conf = tmp_.path() / "harvel.conf";
        testsupport::write_file(conf, "FileRoot " + out_.string() + "/\nNumberOfThreads " + std::to_string(s.workers) +
                                          "\nThreadOnlineChanges off\nAutoSave 0\nMaxDocSize 100000000\n"
                                          "OneFileDownloadThreads " + std::to_string(s.threads) +
                                          "\nOneFileMinSize 100000\nOneFilePieceMinSize 200000\n"
                                          "OneFileMaxNrOfPieces 6\nRangeQueueThreshold " +
                                          std::to_string(s.threshold) + "\nGetFile " + url + "\n");
        harvel_test::Ended e = harvel_test::run(kProgram, {"-f", conf.string()}, "", 120000);
        EXPECT_FALSE(e.timed_out);
        EXPECT_EQ(e.exit_code, 0) << e.output;
        return e.output;
    }
    fs::path http_copy(std::uint16_t port) const
    {
        return out_ / "HTTP" / ("127.0.0.1_" + std::to_string(port)) / "big.bin";
    }
    testsupport::TempDir tmp_{"harvel_split"};
    fs::path out_ = tmp_.path() / "out";
    const std::string data_ = file_bytes();
};

const Split kSplits[] = {
    {1, 1, 50000000},  // one request
    {4, 1, 50000000},  // split, no far ranges
    {4, 1, 1000000},   // far ranges on the main thread's worker
    {3, 3, 1000000},   // far ranges on a worker of the group
    {8, 2, 700000},
};

TEST_F(SegmentedDownload, NginxCopyIsByteIdentical)
{
    if (!testsupport::NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
    for (const Split& s : kSplits) {
        testsupport::NginxServer nginx;
        ASSERT_TRUE(nginx.write_file("big.bin", data_));
        ASSERT_TRUE(nginx.start()) << nginx.error();
        fs::remove_all(out_);
        const std::string output = run("http://127.0.0.1:" + std::to_string(nginx.port()) + "/big.bin", s);
        const std::string copy = testsupport::read_file(http_copy(nginx.port()));
        EXPECT_EQ(copy.size(), data_.size()) << s.threads << "/" << s.workers << "/" << s.threshold << output;
        EXPECT_TRUE(copy == data_) << s.threads << "/" << s.workers << "/" << s.threshold;
        const std::string log = nginx.access_log();
        if (s.threads > 1) {
            EXPECT_NE(log.find(" 206 "), std::string::npos) << log;
        }
        nginx.stop();
    }
}

enum class Peer { Ranges, IgnoresRanges, Refuses416, GzipsOnePieceOnce };

// A server of one file that answers ranges as `peer` says.
testsupport::ScriptedReply answer(const std::string& request, const std::string& data, Peer peer,
                                  std::atomic<bool>& gzipped)
{
    const testsupport::AskedRange asked = testsupport::asked_range(request, data.size());
    const bool head = request.rfind("HEAD", 0) == 0;
    if (peer == Peer::IgnoresRanges || !asked.asked)
        return {testsupport::http_response(200, "OK", {"Content-Type: application/octet-stream"}, head ? "" : data)};
    const std::size_t first = asked.first;
    const std::size_t last = asked.last;
    if (peer == Peer::Refuses416 && first > 0)
        return {testsupport::http_response(416, "Range Not Satisfiable", {}, "")};
    std::string body = data.substr(first, last - first + 1);
    std::vector<std::string> headers = {"Content-Type: application/octet-stream",
                                        "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                            "/" + std::to_string(data.size())};
    if (peer == Peer::GzipsOnePieceOnce && first > 0 && !gzipped.exchange(true)) {
        body = testsupport::gzip_bytes(body);
        headers.push_back("Content-Encoding: gzip");
    }
    return {testsupport::http_response(206, "Partial Content", headers, body)};
}

struct PeerCase {
    Peer peer;
    Split split;
    bool stored;  // the copy is there and whole; false: no copy at all
};

TEST_F(SegmentedDownload, ScriptedPeersNeverLeaveAFileWithAHole)
{
    const PeerCase cases[] = {
        {Peer::Ranges, {4, 1, 1000000}, true},
        {Peer::IgnoresRanges, {4, 1, 1000000}, true},
        {Peer::IgnoresRanges, {4, 2, 1000000}, true},
        {Peer::Refuses416, {4, 1, 50000000}, false},
        {Peer::GzipsOnePieceOnce, {4, 1, 50000000}, true},
    };
    for (const PeerCase& c : cases) {
        testsupport::ScriptedServer server;
        ASSERT_TRUE(server.ok());
        std::atomic<bool> gzipped{false};
        server.set_handler([&](const std::string& request, int) { return answer(request, data_, c.peer, gzipped); });
        fs::remove_all(out_);
        const std::string output = run("http://127.0.0.1:" + std::to_string(server.port()) + "/big.bin", c.split);
        const fs::path copy = http_copy(server.port());
        SCOPED_TRACE(static_cast<int>(c.peer));
        if (c.stored) {
            const std::string got = testsupport::read_file(copy);
            EXPECT_EQ(got.size(), data_.size()) << output;
            EXPECT_TRUE(got == data_);
        } else {
            EXPECT_FALSE(fs::exists(copy)) << output;
        }
        server.stop();
    }
}

TEST_F(SegmentedDownload, LocalFileIsCopiedWholeWhenSplit)
{
    const fs::path original = tmp_.path() / "site" / "big.bin";
    testsupport::write_file(original, data_);
    run("file://" + original.string(), {4, 1, 1000000});
    EXPECT_TRUE(testsupport::read_file(out_ / "FILE" / original.relative_path()) == data_);
}

// Lengths a server announces, however large, neither end the crawl nor
// size its memory, split or not: the file is refused by MaxDocSize and the
// run ends normally.
TEST_F(SegmentedDownload, HugeAnnouncedLengthsAreRefused)
{
    const std::string kMax = "9223372036854775807";
    const std::string type = "Content-Type: application/octet-stream\r\n";
    const std::string replies[] = {
        "HTTP/1.1 200 OK\r\n" + type + "Content-Range: bytes 0-99/100\r\nContent-Length: " + kMax + "\r\n\r\n" +
            std::string(100, 'a'),
        "HTTP/1.1 200 OK\r\n" + type + "Content-Range: bytes 0-99/100\r\nContent-Length: 50000000000\r\n\r\n" +
            std::string(100, 'a'),
        "HTTP/1.1 200 OK\r\n" + type + "Content-Range: bytes 0-99/100\r\nTransfer-Length: " + kMax + "\r\n\r\n" +
            std::string(100, 'a'),
        "HTTP/1.1 206 Partial\r\n" + type + "Transfer-Encoding: chunked\r\nContent-Range: bytes 0-99999/" + kMax +
            "\r\n\r\n" + testsupport::chunked_body({std::string(100000, 'c')}),
    };
    for (const Split& split : {Split{1, 1, 50000000}, Split{4, 1, 50000000}}) {
        for (const std::string& reply : replies) {
            testsupport::ScriptedServer server;
            ASSERT_TRUE(server.ok());
            server.set_handler([&](const std::string&, int) {
                return testsupport::ScriptedReply(reply, testsupport::ScriptedReply::After::Close);
            });
            fs::remove_all(out_);
            SCOPED_TRACE(reply.substr(0, 120));
            const std::string output = run("http://127.0.0.1:" + std::to_string(server.port()) + "/big.bin", split);
            EXPECT_FALSE(fs::exists(http_copy(server.port()))) << output;
            server.stop();
        }
    }
}

}  // namespace
