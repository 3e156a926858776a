// Split downloads against real nginx and Apache: files no larger than a
// piece, a file replaced while it is fetched, a partial copy resumed after
// the file changed, a stop and a kill with an earlier copy in place, a disk
// that refuses bytes, and many pieces. Each ends in a whole file of one
// version, or in a reported failure that keeps at most a true prefix and
// leaves the earlier copy as it was; no spool stays behind, and an address
// counts one saved file at most.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/run_harvel.h"
#include "tests/support/file_servers.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::FileServer;
using testsupport::FileServerKind;

const std::string kProgram = HARVEL_BINARY;

// The times of the two versions of a file (2024-01-01 and the day after):
// their Last-Modified and entity tags tell them apart.
constexpr std::int64_t kFirstVersionTime = 1704067200;
constexpr std::int64_t kSecondVersionTime = kFirstVersionTime + 86400;

const std::string kPartNote = "ulozena jen jeji cast";
const std::string kEarlierCopy = "the earlier copy, which nothing but a whole file may replace";

// Answers with `status` in a server's access log (nginx and Apache both
// write the request line, then the status).
int answers(const std::string& log, int status)
{
    static const std::regex line(R"(HTTP/1\.[01]"? ([0-9]{3}))");
    int n = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        n += std::stoi((*it)[1]) == status ? 1 : 0;
    return n;
}

// Body bytes a server sent in all, by nginx's access log, whose lines end
// with $body_bytes_sent (an answer the client cut off included).
std::int64_t body_bytes_sent(const std::string& log)
{
    static const std::regex line(R"( ([0-9]+)\n)");
    std::int64_t n = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        n += std::stoll((*it)[1]);
    return n;
}

class SplitServers : public ::testing::TestWithParam<FileServerKind> {
protected:
    // The server of the test's kind, started; null (the test skipped) when
    // it is not installed.
    std::unique_ptr<FileServer> server(int rate = 0)
    {
        if (!FileServer::available(GetParam(), rate > 0))
            return nullptr;
        auto s = std::make_unique<FileServer>(GetParam(), rate);
        if (!s->start()) {
            ADD_FAILURE() << s->error();
            return nullptr;
        }
        return s;
    }
    fs::path config(const std::string& lines) const
    {
        const fs::path conf = tmp_.path() / "harvel.conf";
        testsupport::write_file(conf, "FileRoot " + out_.string() +
                                          "/\nNumberOfThreads 1\nThreadOnlineChanges off\nAutoSave 0\n"
                                          "MaxDocSize 100000000\n" +
                                          lines);
        return conf;
    }
    harvel_test::Child start(const std::string& lines, long file_size_limit = 0) const
    {
        return harvel_test::start(kProgram, {"-f", config(lines).string()}, "", file_size_limit);
    }
    harvel_test::Ended run(const std::string& lines, long file_size_limit = 0) const
    {
        harvel_test::Child c = start(lines, file_size_limit);
        harvel_test::Ended e = harvel_test::finish(c, 120000);
        EXPECT_FALSE(e.timed_out) << e.output;
        return e;
    }
    fs::path copy_of(const FileServer& s, const std::string& name) const
    {
        return out_ / "HTTP" / ("127.0.0.1_" + std::to_string(s.port())) / name;
    }
    // A fresh mirror, holding `content` as the copy of `name` when given.
    void fresh_mirror(const FileServer& s, const std::string& name, const std::string* content = nullptr) const
    {
        fs::remove_all(out_);
        fs::create_directories(copy_of(s, name).parent_path());
        if (content)
            testsupport::write_file(copy_of(s, name), *content);
    }
    std::string read_copy(const FileServer& s, const std::string& name) const
    {
        return fs::exists(copy_of(s, name)) ? testsupport::read_file(copy_of(s, name)) : std::string();
    }
    // Every file left below FileRoot whose name marks a spool.
    std::vector<std::string> spools() const { return testsupport::spools_below(out_); }
    // Waits (at most a minute) until `ready` holds; false when it never did.
    static bool wait_until(const std::function<bool()>& ready)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ready()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    testsupport::TempDir tmp_{"harvel_split_servers"};
    fs::path out_ = tmp_.path() / "out";
};

// A page and the files it links, of 0, 1, piece - 1, piece and piece + 1
// bytes: the first piece of each reaches the end the server names, and the
// copy made with two connections equals the one made with one.
TEST_P(SplitServers, FilesNoLargerThanTheFirstPieceAreSaved)
{
    std::unique_ptr<FileServer> s = server();
    if (!s)
        GTEST_SKIP() << FileServer::name(GetParam()) << " is not installed";
    const std::vector<std::size_t> sizes = {0, 1, 20480, 20481, 20482};
    std::string page = "<html><head><title>small</title></head><body>\n";
    for (std::size_t size : sizes) {
        const std::string name = "s" + std::to_string(size) + ".bin";
        ASSERT_TRUE(s->put_file(name, testsupport::pseudo_random_bytes(size, 977u + static_cast<std::uint32_t>(size)),
                                kFirstVersionTime));
        page += "<a href=\"" + name + "\">" + name + "</a>\n";
    }
    ASSERT_TRUE(s->put_file("index.html", page + "</body></html>\n", kFirstVersionTime));

    const std::string split = "OneFileMinSize 20481\nOneFilePieceMinSize 20481\nOneFileMaxNrOfPieces 4\n";
    std::vector<std::string> one_connection;
    for (int threads : {1, 2}) {
        SCOPED_TRACE(threads);
        fs::remove_all(out_);
        const harvel_test::Ended e =
            run(split + "OneFileDownloadThreads " + std::to_string(threads) + "\nGetWeb " + s->url("/index.html") + "\n");
        EXPECT_EQ(e.output.find(" 416"), std::string::npos) << e.output;
        EXPECT_NE(read_copy(*s, "index.html").find("s20482.bin"), std::string::npos) << e.output;
        std::vector<std::string> copies;
        for (std::size_t size : sizes) {
            const std::string name = "s" + std::to_string(size) + ".bin";
            const std::string data = testsupport::pseudo_random_bytes(size, 977u + static_cast<std::uint32_t>(size));
            copies.push_back(fs::exists(copy_of(*s, name)) ? read_copy(*s, name) : "(none)");
            if (size > 0) {
                EXPECT_TRUE(copies.back() == data) << name << " " << copies.back().size() << e.output;
            }
        }
        if (threads == 1)
            one_connection = copies;
        else
            EXPECT_TRUE(copies == one_connection);
        EXPECT_EQ(harvel_test::files_saved(e.output), static_cast<int>(sizes.size())) << e.output;
        EXPECT_TRUE(spools().empty());
    }
}

// The file is replaced by another version (another length and time) once
// the first part of the split has been answered: the far end asked after
// that finds the change, and the copy is one version whole, or the failure
// is reported and the earlier copy stays.
TEST_P(SplitServers, AFileReplacedWhileItIsFetchedIsSavedAsOneVersion)
{
    std::unique_ptr<FileServer> s = server(1000000);
    if (!s)
        GTEST_SKIP() << FileServer::name(GetParam()) << " with a rate limit is not installed";
    const std::string v1 = testsupport::pseudo_random_bytes(3000000, 2463534242u);
    const std::string v2 = testsupport::pseudo_random_bytes(3004096, 88675123u);
    ASSERT_TRUE(s->put_file("big.bin", v1, kFirstVersionTime));
    fresh_mirror(*s, "big.bin", &kEarlierCopy);

    // Piece 0 and four pieces make the first part; the far end comes in two
    // ranges of three pieces after it.
    harvel_test::Child c = start("OneFileDownloadThreads 2\nOneFileMinSize 100000\nOneFilePieceMinSize 300000\n"
                                 "OneFileMaxNrOfPieces 4\nRangeQueueThreshold 1000000\nGetFile " +
                                 s->url("/big.bin") + "\n");
    EXPECT_TRUE(wait_until([&] { return answers(s->access_log(), 206) >= 5; })) << s->access_log();
    ASSERT_TRUE(s->put_file("big.bin", v2, kSecondVersionTime));
    const harvel_test::Ended e = harvel_test::finish(c, 120000);
    ASSERT_FALSE(e.timed_out);

    const std::string copy = read_copy(*s, "big.bin");
    const bool whole = copy == v1 || copy == v2;
    EXPECT_TRUE(whole || copy == kEarlierCopy) << copy.size() << e.output;
    EXPECT_EQ(harvel_test::files_saved(e.output), whole ? 1 : 0) << e.output;
    if (!whole) {
        EXPECT_NE(e.output.find("ERROR"), std::string::npos) << e.output;
    }
    EXPECT_TRUE(spools().empty());
}

// The file is replaced by another version (written beside and renamed over
// it) while four connections fetch it in many pieces: the pieces asked
// after that are answered with the whole new version, as If-Range no longer
// matches. The copy is the new version whole, and the server sends the file
// about once more, not once per connection: the transfers of the other
// connections end at once, and no whole answer is read that is not kept.
TEST_P(SplitServers, AFileReplacedDuringASplitIsSentAboutOnceMore)
{
    if (GetParam() != FileServerKind::Nginx)
        GTEST_SKIP() << "the bytes sent are read from nginx's access log";
    std::unique_ptr<FileServer> s = server(500000);
    if (!s)
        GTEST_SKIP() << FileServer::name(GetParam()) << " with a rate limit is not installed";
    const std::string v1 = testsupport::pseudo_random_bytes(16000000, 2463534242u);
    const std::string v2 = testsupport::pseudo_random_bytes(16400000, 88675123u);
    ASSERT_TRUE(s->put_file("big.bin", v1, kFirstVersionTime));
    fresh_mirror(*s, "big.bin");

    // Piece 0, then sixteen pieces of about a megabyte (a second or two
    // each at the server's rate) for four connections. The file changes
    // once piece 0 is in: the pieces asked after that find the change.
    harvel_test::Child c = start("OneFileDownloadThreads 4\nOneFileMinSize 100000\nOneFilePieceMinSize 1000000\n"
                                 "OneFileMaxNrOfPieces 16\nRangeQueueThreshold 1000000000\nGetFile " +
                                 s->url("/big.bin") + "\n");
    EXPECT_TRUE(wait_until([&] { return answers(s->access_log(), 206) >= 1; })) << s->access_log();
    ASSERT_TRUE(s->put_file("big.bin", v2, kSecondVersionTime));
    const harvel_test::Ended e = harvel_test::finish(c, 120000);
    ASSERT_FALSE(e.timed_out);
    EXPECT_EQ(e.exit_code, 0) << e.output;

    const std::string copy = read_copy(*s, "big.bin");
    EXPECT_TRUE(copy == v2) << copy.size() << e.output;
    EXPECT_EQ(harvel_test::files_saved(e.output), 1) << e.output;
    EXPECT_TRUE(spools().empty());

    // nginx writes the line of an answer cut off once it notices: the log
    // is read when it has stopped growing.
    std::string log = s->access_log();
    for (int quiet = 0, rounds = 0; quiet < 15 && rounds < 200; ++rounds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string now = s->access_log();
        quiet = now == log ? quiet + 1 : 0;
        log = now;
    }
    const double ratio = static_cast<double>(body_bytes_sent(log)) / static_cast<double>(v2.size());
    RecordProperty("bytes_sent_ratio", std::to_string(ratio));
    EXPECT_LE(ratio, 1.8) << log;
}

// A partial copy, kept with the time of its version as the program keeps
// one, is continued only while the server has that version: a changed file
// is fetched whole instead of joined to the old bytes.
TEST_P(SplitServers, APartialCopyIsContinuedOnlyFromItsOwnVersion)
{
    std::unique_ptr<FileServer> s = server();
    if (!s)
        GTEST_SKIP() << FileServer::name(GetParam()) << " is not installed";
    const std::string v1 = testsupport::pseudo_random_bytes(2500000, 2463534242u);
    const std::string v2 = testsupport::pseudo_random_bytes(2600000, 88675123u);
    const std::string part = v1.substr(0, 1000000);
    for (int threads : {1, 3}) {
        for (bool changed : {false, true}) {
            SCOPED_TRACE(std::to_string(threads) + (changed ? " changed" : " same"));
            ASSERT_TRUE(s->put_file("big.bin", changed ? v2 : v1, changed ? kSecondVersionTime : kFirstVersionTime));
            fresh_mirror(*s, "big.bin", &part);
            fs::last_write_time(copy_of(*s, "big.bin"),
                                fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(
                                    static_cast<time_t>(kFirstVersionTime))));
            const std::string log_before = s->access_log();
            const harvel_test::Ended e =
                run("OneFileDownloadThreads " + std::to_string(threads) +
                    "\nOneFileMinSize 100000\nOneFilePieceMinSize 200000\nFileResume on\nGetFile " + s->url("/big.bin") +
                    "\n");
            const std::string copy = read_copy(*s, "big.bin");
            EXPECT_TRUE(copy == (changed ? v2 : v1)) << copy.size() << e.output;
            const std::string log = s->access_log().substr(log_before.size());
            // The same version is continued, never fetched again whole.
            EXPECT_EQ(answers(log, 200), changed ? 1 : 0) << log;
            EXPECT_EQ(harvel_test::files_saved(e.output), 1) << e.output;
            EXPECT_TRUE(spools().empty());
        }
    }
}

// A stop (SIGTERM) or a kill (SIGKILL) while the far end of the file is
// fetched leaves the earlier copy whole: the final name takes only the
// whole file. A stop leaves no spool; the next run removes those of a kill
// (and never those of a process that still runs) and completes the copy.
TEST_P(SplitServers, AStopOrAKillLeavesTheEarlierCopy)
{
    std::unique_ptr<FileServer> s = server(1000000);
    if (!s)
        GTEST_SKIP() << FileServer::name(GetParam()) << " with a rate limit is not installed";
    const std::string v1 = testsupport::pseudo_random_bytes(4000000, 2463534242u);
    ASSERT_TRUE(s->put_file("big.bin", v1, kFirstVersionTime));
    // Piece 0 and four pieces make the split part; the far end comes in
    // three ranges after it.
    const std::string lines = "OneFileDownloadThreads 4\nOneFileMinSize 100000\nOneFilePieceMinSize 300000\n"
                              "OneFileMaxNrOfPieces 4\nRangeQueueThreshold 1000000\nGetFile " +
                              s->url("/big.bin") + "\n";
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        fresh_mirror(*s, "big.bin", &kEarlierCopy);
        const int before = answers(s->access_log(), 206);
        harvel_test::Child c = start(lines);
        EXPECT_TRUE(wait_until([&] { return answers(s->access_log(), 206) >= before + 5; })) << s->access_log();
        kill(c.pid, sig);
        const harvel_test::Ended stopped = harvel_test::finish(c, 30000);
        ASSERT_FALSE(stopped.timed_out);
        EXPECT_EQ(read_copy(*s, "big.bin"), kEarlierCopy) << stopped.output;
        if (sig == SIGTERM) {
            EXPECT_TRUE(spools().empty()) << spools().front();
        }

        // A spool of a process that no longer runs goes, one of a running
        // process (this test's) stays.
        const fs::path dead = out_ / ".spool-2147483647-1-0";
        const fs::path alive = out_ / (".spool-" + std::to_string(getpid()) + "-1-0");
        testsupport::write_file(dead, "left by a killed run");
        testsupport::write_file(alive, "in use");
        const harvel_test::Ended again = run(lines);
        EXPECT_TRUE(read_copy(*s, "big.bin") == v1) << again.output;
        EXPECT_EQ(harvel_test::files_saved(again.output), 1) << again.output;
        EXPECT_TRUE(fs::exists(alive));
        fs::remove(alive);
        EXPECT_TRUE(spools().empty()) << spools().front();
    }
}

// Writes fail past a file-size limit, as on a full disk: the file fails
// at once (no saved line, no saved file), the earlier copy stays, and with
// SavePartialDownloadedFiles on only a true prefix is kept where no copy
// stood, which the next run continues.
TEST_P(SplitServers, AWriteFailureFailsTheFile)
{
    std::unique_ptr<FileServer> s = server();
    if (!s)
        GTEST_SKIP() << FileServer::name(GetParam()) << " is not installed";
    const std::string v1 = testsupport::pseudo_random_bytes(3000000, 2463534242u);
    ASSERT_TRUE(s->put_file("big.bin", v1, kFirstVersionTime));
    struct Case {
        int threads;
        bool earlier;  // an earlier copy stands
        bool partial;  // SavePartialDownloadedFiles
    };
    const Case cases[] = {
        {1, false, true}, {4, false, true}, {8, false, true}, {4, true, true}, {1, true, true}, {4, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.threads) + (k.earlier ? " earlier" : "") + (k.partial ? " partial" : ""));
        fresh_mirror(*s, "big.bin", k.earlier ? &kEarlierCopy : nullptr);
        const std::string lines = "OneFileDownloadThreads " + std::to_string(k.threads) +
                                  "\nOneFileMinSize 100000\nOneFilePieceMinSize 100000\nOneFileMaxNrOfPieces 4\n"
                                  "SavePartialDownloadedFiles " +
                                  (k.partial ? "on" : "off") + "\nFileResume on\nGetFile " + s->url("/big.bin") + "\n";
        const harvel_test::Ended e = run(lines, 1000000);
        const std::string copy = read_copy(*s, "big.bin");
        // One line says what became of the address, and its statistics line
        // the same: a part kept, or nothing saved. A split keeps the pieces
        // that came.
        const bool part_kept = !k.earlier && !copy.empty();
        EXPECT_EQ(part_kept, k.partial && !k.earlier && k.threads > 1) << e.output;
        const std::string said = part_kept ? kPartNote : "nebylo ulozeno (chyba pri ukladani)";
        const std::string other = part_kept ? "nebylo ulozeno (chyba pri ukladani)" : kPartNote;
        EXPECT_EQ(harvel_test::count_of(e.output, said), 2u) << e.output;
        EXPECT_EQ(e.output.find(other), std::string::npos) << e.output;
        EXPECT_EQ(harvel_test::files_saved(e.output), 0) << e.output;
        EXPECT_TRUE(spools().empty()) << spools().front();
        if (k.earlier) {
            EXPECT_EQ(copy, kEarlierCopy);
        } else if (!k.partial) {
            EXPECT_FALSE(fs::exists(copy_of(*s, "big.bin")));
        } else {
            EXPECT_TRUE(v1.starts_with(copy) && copy.size() < v1.size()) << copy.size();
        }

        // Without the limit the copy is completed, continuing a kept part.
        const harvel_test::Ended again = run(lines);
        EXPECT_TRUE(read_copy(*s, "big.bin") == v1) << again.output;
        EXPECT_EQ(harvel_test::files_saved(again.output), 1) << again.output;
    }
}

// 256 pieces at 8 connections, the whole file in one split: the pieces wait
// on disk, and they join into one whole copy.
TEST_P(SplitServers, ManyPiecesMakeOneWholeCopy)
{
    std::unique_ptr<FileServer> s = server();
    if (!s)
        GTEST_SKIP() << FileServer::name(GetParam()) << " is not installed";
    const std::string v1 = testsupport::pseudo_random_bytes(6000000, 2463534242u);
    ASSERT_TRUE(s->put_file("big.bin", v1, kFirstVersionTime));
    fresh_mirror(*s, "big.bin", &kEarlierCopy);
    const harvel_test::Ended e = run("OneFileDownloadThreads 8\nOneFileMaxNrOfPieces 256\nOneFilePieceMinSize 20481\n"
                                     "RangeQueueThreshold 1073741823\nGetFile " +
                                     s->url("/big.bin") + "\n");
    EXPECT_TRUE(read_copy(*s, "big.bin") == v1) << e.output;
    EXPECT_EQ(harvel_test::files_saved(e.output), 1) << e.output;
    EXPECT_GE(answers(s->access_log(), 206), 257);
    EXPECT_TRUE(spools().empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, SplitServers, ::testing::Values(FileServerKind::Nginx, FileServerKind::Apache),
                         [](const ::testing::TestParamInfo<FileServerKind>& info) {
                             return std::string(info.param == FileServerKind::Nginx ? "Nginx" : "Apache");
                         });

}  // namespace
