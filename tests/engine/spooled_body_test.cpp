// A large body that is stored as it came is written to a spool file under
// FileRoot as it arrives and renamed into place once it is complete: the
// copy equals the original, a transfer cut short leaves the earlier copy as
// it was, a body past MaxDocSize leaves nothing, and no spool file stays
// behind in any case.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/engine/run_harvel.h"
#include "tests/support/files.h"
#include "tests/support/nginx.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kProgram = HARVEL_BINARY;
// Several spills of the spool, and a tail that is not a whole one.
constexpr std::size_t kFileSize = 3 * 1024 * 1024 + 4321;

std::string file_bytes()
{
    return testsupport::pseudo_random_bytes(kFileSize, 88172645u);
}

class SpooledBody : public ::testing::Test {
protected:
    harvel_test::Ended run(const std::string& url, const std::string& lines = "")
    {
        const fs::path conf = tmp_.path() / "harvel.conf";
        testsupport::write_file(conf, "FileRoot " + out_.string() + "/\nNumberOfThreads 1\nThreadOnlineChanges off\n"
                                      "AutoSave 0\nMaxDocSize 100000000\nOneFileDownloadThreads 1\n" +
                                          lines + "GetFile " + url + "\n");
        harvel_test::Ended e = harvel_test::run(kProgram, {"-f", conf.string()}, "", 120000);
        EXPECT_FALSE(e.timed_out);
        EXPECT_EQ(e.exit_code, 0) << e.output;
        return e;
    }
    fs::path copy_of(std::uint16_t port) const
    {
        return out_ / "HTTP" / ("127.0.0.1_" + std::to_string(port)) / "big.bin";
    }
    // Every file left below FileRoot whose name marks a spool.
    std::vector<std::string> spools() const { return testsupport::spools_below(out_); }
    testsupport::TempDir tmp_{"harvel_spool"};
    fs::path out_ = tmp_.path() / "out";
    const std::string data_ = file_bytes();
};

TEST_F(SpooledBody, NginxCopyIsByteIdenticalOverAnEarlierCopyAndCountedOnce)
{
    if (!testsupport::NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
    testsupport::NginxServer nginx;
    ASSERT_TRUE(nginx.write_file("big.bin", data_));
    ASSERT_TRUE(nginx.start()) << nginx.error();
    // An older, longer copy is replaced whole, not written over in part.
    fs::create_directories(copy_of(nginx.port()).parent_path());
    testsupport::write_file(copy_of(nginx.port()), std::string(kFileSize + 5000, 'o'));
    const harvel_test::Ended e = run("http://127.0.0.1:" + std::to_string(nginx.port()) + "/big.bin");
    nginx.stop();
    const std::string copy = testsupport::read_file(copy_of(nginx.port()));
    EXPECT_EQ(copy.size(), data_.size());
    EXPECT_TRUE(copy == data_);
    EXPECT_EQ(harvel_test::files_saved(e.output), 1) << e.output;
    EXPECT_TRUE(spools().empty()) << spools().front();
}

// Split downloads spool each piece and each far range: the copy is whole
// and no spool stays behind.
TEST_F(SpooledBody, SplitPiecesAndFarRangesMakeAByteIdenticalCopy)
{
    if (!testsupport::NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
    std::string big;
    for (int i = 0; i < 4; ++i)
        big += data_;
    testsupport::NginxServer nginx;
    ASSERT_TRUE(nginx.write_file("big.bin", big));
    ASSERT_TRUE(nginx.start()) << nginx.error();
    for (const char* split : {"OneFileDownloadThreads 4\nOneFileMaxNrOfPieces 4\nOneFilePieceMinSize 1048576\n"
                              "OneFileMinSize 1048576\n",
                              "OneFileDownloadThreads 3\nOneFileMaxNrOfPieces 3\nOneFilePieceMinSize 1048576\n"
                              "OneFileMinSize 1048576\nRangeQueueThreshold 5000000\n"}) {
        fs::remove_all(out_);
        const harvel_test::Ended e = run("http://127.0.0.1:" + std::to_string(nginx.port()) + "/big.bin", split);
        const std::string copy = testsupport::read_file(copy_of(nginx.port()));
        EXPECT_EQ(copy.size(), big.size()) << split;
        EXPECT_TRUE(copy == big) << split;
        EXPECT_EQ(harvel_test::files_saved(e.output), 1) << e.output;
        EXPECT_TRUE(spools().empty()) << split;
    }
    EXPECT_NE(nginx.access_log().find(" 206 "), std::string::npos);
    nginx.stop();
}

// A server of `data` whose answers all end after `cut` bytes of the file
// (a 206 to a range request starting there brings nothing at all).
testsupport::ScriptedReply answer_up_to(const std::string& request, const std::string& data, std::size_t cut,
                                        std::atomic<int>& ranges)
{
    const testsupport::AskedRange asked = testsupport::asked_range(request, data.size());
    const auto after = testsupport::ScriptedReply::After::Close;
    if (!asked.asked)
        return testsupport::ScriptedReply("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                              std::to_string(data.size()) + "\r\n\r\n" + data.substr(0, cut),
                                          after);
    ++ranges;
    const std::size_t from = std::min<std::size_t>(asked.first, data.size() - 1);
    return testsupport::ScriptedReply(
        "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
            std::to_string(from) + "-" + std::to_string(data.size() - 1) + "/" + std::to_string(data.size()) +
            "\r\nContent-Length: " + std::to_string(data.size() - from) + "\r\n\r\n" +
            data.substr(from, from < cut ? cut - from : 0),
        after);
}

// A transfer cut short is continued from its spooled part within the fetch
// (the rest asked as a range); with SavePartialDownloadedFiles on, a part
// that no attempt completes is stored, and FileResume continues it in the
// next run.
TEST_F(SpooledBody, ACutTransferIsContinuedFromItsPart)
{
    struct Run {
        std::size_t cut;
        std::size_t expected;  // bytes of the copy afterwards
    };
    const std::size_t part = kFileSize * 2 / 3;
    // The first cut ends the first answer only; in the second pair every
    // answer ends at the part, then the next run serves the rest.
    for (const std::vector<Run>& runs : {std::vector<Run>{{kFileSize + 1, kFileSize}},
                                          std::vector<Run>{{part, part}, {kFileSize, kFileSize}}}) {
        fs::remove_all(out_);
        bool first_answer = true;
        for (const Run& r : runs) {
            testsupport::ScriptedServer server;
            ASSERT_TRUE(server.ok());
            std::atomic<int> ranges{0};
            const std::string data = data_;
            const bool cut_first = runs.size() == 1 && first_answer;
            auto first = std::make_shared<std::atomic<bool>>(cut_first);
            server.set_handler([&, data, first](const std::string& request, int) {
                return answer_up_to(request, data, first->exchange(false) ? part : r.cut, ranges);
            });
            const harvel_test::Ended e = run("http://127.0.0.1:" + std::to_string(server.port()) + "/big.bin",
                                             "SavePartialDownloadedFiles on\nFileResume on\n");
            server.stop();
            first_answer = false;
            EXPECT_GT(ranges.load(), 0) << e.output;
            const std::string copy = testsupport::read_file(copy_of(server.port()));
            ASSERT_EQ(copy.size(), r.expected) << e.output;
            EXPECT_TRUE(copy == data_.substr(0, r.expected));
            EXPECT_TRUE(spools().empty());
        }
    }
}

// A body that arrives in part on every attempt (its part not to be kept),
// or that goes beyond MaxDocSize without announcing its length, is not
// stored: the earlier copy stays as it was.
TEST_F(SpooledBody, CutOrOversizedTransferLeavesTheEarlierCopy)
{
    struct Case {
        const char* name;
        std::string head;
        std::size_t sent;
        const char* lines;
    };
    const std::vector<Case> cases = {
        // Announces the whole file and ends after two thirds of it, whatever
        // range is asked; the part is not kept.
        {"cut", "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                    std::to_string(kFileSize) + "\r\n\r\n",
         kFileSize * 2 / 3, "SavePartialDownloadedFiles off\n"},
        // Announces nothing: only the limit tells the body is too long.
        {"over MaxDocSize", "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n", kFileSize,
         "MaxDocSize 2000000\n"},
    };
    for (const Case& c : cases) {
        testsupport::ScriptedServer server;
        ASSERT_TRUE(server.ok());
        const std::string reply = c.head + data_.substr(0, c.sent);
        server.set_handler([reply](const std::string&, int) {
            return testsupport::ScriptedReply(reply, testsupport::ScriptedReply::After::Close);
        });
        fs::remove_all(out_);
        fs::create_directories(copy_of(server.port()).parent_path());
        testsupport::write_file(copy_of(server.port()), "earlier copy");
        const harvel_test::Ended e =
            run("http://127.0.0.1:" + std::to_string(server.port()) + "/big.bin", std::string(c.lines) + "FileResume off\n");
        server.stop();
        EXPECT_EQ(testsupport::read_file(copy_of(server.port())), "earlier copy") << c.name << e.output;
        EXPECT_TRUE(spools().empty()) << c.name;
    }
}

}  // namespace
