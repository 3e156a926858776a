// A stop (SIGINT, SIGTERM) in the middle of a download, over one connection
// and split over four, from nginx and proftpd (both throttled, so that the
// stop surely lands while bytes are coming): what came is kept as a true
// prefix of the file where no copy stood (a split's pieces joined up to the
// first gap), reported as a part and not counted saved, and the next run,
// with FileResume or resuming the saved state, continues after it to the
// whole file. An earlier copy that the part does not continue stays as it
// was. An answer in a content coding, whose decoded bytes no range can
// continue, keeps nothing when stopped, and its line says so.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/run_harvel.h"
#include "tests/support/file_servers.h"
#include "tests/support/files.h"
#include "tests/support/ftp_servers.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kProgram = HARVEL_BINARY;
const std::string kPartNote = "ulozena jen jeji cast";
const std::string kEarlierCopy = "an earlier copy, which only a whole file may replace";

// Bytes a second per connection: at this rate the file takes seconds over
// one connection and well over a second over four.
constexpr int kRate = 1000000;
constexpr std::size_t kFileSize = 4000000;

enum class Server { Nginx, Proftpd };

struct Case {
    const char* name;
    Server server;
    int connections;  // OneFileDownloadThreads
    int workers;      // NumberOfThreads: 1 runs the worker on the main thread
    int signal;
    bool load;        // the next run resumes the saved state (-l) with FileResume off
    bool earlier;     // an earlier copy stands, not continued (FileResume off)
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"NginxOneConnection", Server::Nginx, 0, 1, SIGINT, false, false},
    {"NginxOneConnectionLoad", Server::Nginx, 0, 2, SIGTERM, true, false},
    {"NginxFourConnections", Server::Nginx, 4, 1, SIGINT, false, false},
    {"NginxFourConnectionsLoad", Server::Nginx, 4, 2, SIGINT, true, false},
    {"ProftpdOneConnection", Server::Proftpd, 0, 1, SIGINT, false, false},
    {"ProftpdOneConnectionLoad", Server::Proftpd, 0, 2, SIGINT, true, false},
    {"ProftpdFourConnections", Server::Proftpd, 4, 2, SIGINT, false, false},
    {"ProftpdFourConnectionsLoad", Server::Proftpd, 4, 1, SIGTERM, true, false},
    {"ProftpdEarlierCopyStays", Server::Proftpd, 0, 1, SIGINT, false, true},
    {"NginxEarlierCopyStays", Server::Nginx, 4, 2, SIGINT, false, true},
};

class StopKeepsPart : public ::testing::TestWithParam<Case> {
protected:
    // Starts the case's server serving `content` as the file; false (the
    // test skipped) when it is not installed here.
    bool serve(const std::string& content)
    {
        const Case& k = GetParam();
        if (k.server == Server::Nginx) {
            if (!testsupport::FileServer::available(testsupport::FileServerKind::Nginx, true))
                return false;
            nginx_ = std::make_unique<testsupport::FileServer>(testsupport::FileServerKind::Nginx, kRate);
            EXPECT_TRUE(nginx_->start()) << nginx_->error();
            EXPECT_TRUE(nginx_->put_file("pub/big.bin", content, 1704067200));
            url_ = nginx_->url("/pub/big.bin");
            copy_ = out_ / "HTTP" / ("127.0.0.1_" + std::to_string(nginx_->port())) / "pub" / "big.bin";
            return true;
        }
        if (!testsupport::ProftpdServer::available())
            return false;
        proftpd_ = std::make_unique<testsupport::ProftpdServer>();
        testsupport::write_file(proftpd_->root() / "pub" / "big.bin", content);
        proftpd_->limit_retr_rate(kRate / 1024);
        EXPECT_TRUE(proftpd_->start()) << proftpd_->error();
        url_ = "ftp://127.0.0.1:" + std::to_string(proftpd_->port()) + "/pub/big.bin";
        copy_ = out_ / "FTP" / ("127.0.0.1_" + std::to_string(proftpd_->port())) / "pub" / "big.bin";
        return true;
    }

    fs::path config(bool resume) const
    {
        const Case& k = GetParam();
        const fs::path conf = tmp_.path() / "harvel.conf";
        testsupport::write_file(conf, harvel_test::stoppable_run_config(out_.string(), tmp_.path().string(), k.workers,
                                                                         k.connections, resume, "GetFile " + url_));
        return conf;
    }

    testsupport::TempDir tmp_{"harvel_stop_keeps_part"};
    fs::path out_ = tmp_.path() / "out";
    std::unique_ptr<testsupport::FileServer> nginx_;
    std::unique_ptr<testsupport::ProftpdServer> proftpd_;
    std::string url_;
    fs::path copy_;
};

TEST_P(StopKeepsPart, AStopKeepsATruePrefixThatTheNextRunContinues)
{
    const Case& k = GetParam();
    const std::string file = testsupport::pseudo_random_bytes(kFileSize, 2463534242u);
    if (!serve(file))
        GTEST_SKIP() << "the server is not installed here";
    if (k.earlier)
        testsupport::write_file(copy_, kEarlierCopy);
    const bool resume = !k.load && !k.earlier;

    harvel_test::Child child = harvel_test::start(kProgram, {"-f", config(resume).string()}, tmp_.path().string());
    // Some of the file's bytes wait on disk in a spool: over one connection
    // once a mebibyte came, split once the first piece is in.
    ASSERT_TRUE(harvel_test::wait_for_spool(child, out_)) << child.output;
    // A little more comes meanwhile; the file takes seconds yet.
    harvel_test::pump(child, 200);
    long long took = 0;
    const harvel_test::Ended stopped = harvel_test::stop(child, k.signal, took);
    ASSERT_FALSE(stopped.timed_out) << stopped.output;
    EXPECT_EQ(stopped.exit_code, 0) << stopped.output;
    // A generous bound: the rest of the file would take seconds.
    EXPECT_LT(took, 5000) << stopped.output;
    EXPECT_EQ(harvel_test::files_saved(stopped.output), 0) << stopped.output;
    EXPECT_TRUE(testsupport::spools_below(out_).empty());

    const std::string kept = testsupport::read_file(copy_);
    std::size_t prefix = 0;
    if (k.earlier) {
        EXPECT_EQ(kept, kEarlierCopy) << stopped.output;
        EXPECT_EQ(stopped.output.find(kPartNote), std::string::npos) << stopped.output;
    } else {
        prefix = kept.size();
        EXPECT_GT(prefix, 0u) << stopped.output;
        EXPECT_LT(prefix, file.size()) << stopped.output;
        EXPECT_TRUE(kept == file.substr(0, prefix)) << "the kept bytes are not the file's first " << prefix;
        EXPECT_NE(stopped.output.find(kPartNote), std::string::npos) << stopped.output;
    }

    std::vector<std::string> args = {"-f", config(resume).string()};
    if (k.load)
        args.push_back("--load");
    const harvel_test::Ended again = harvel_test::run(kProgram, args, tmp_.path().string(), 60000);
    ASSERT_FALSE(again.timed_out) << again.output;
    EXPECT_EQ(again.exit_code, 0) << again.output;
    EXPECT_TRUE(testsupport::read_file(copy_) == file) << again.output;
    EXPECT_EQ(harvel_test::files_saved(again.output), 1) << again.output;
    EXPECT_TRUE(testsupport::spools_below(out_).empty());
    if (!k.earlier) {
        // The part was continued, not fetched again from the first byte:
        // the run received the rest of the file, not all of it.
        const long long rest = static_cast<long long>(file.size() - prefix);
        EXPECT_TRUE(harvel_test::received_at_least(again.output, rest)) << again.output;
        EXPECT_LT(harvel_test::received_bytes(again.output), static_cast<long long>(file.size())) << again.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StopKeepsPart, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A gzip answer stopped midway, sent in chunks as servers that compress
// on the fly send it, or with its length: the connection was made and the
// answer came in part, so the line names the address as not fetched, never
// as a connection that failed, and no file is left.
TEST(StopEncodedAnswer, KeepsNothingAndItsLineSaysThePageWasNotFetched)
{
    struct Form {
        const char* type;
        bool chunked;
    };
    for (const Form form : {Form{"text/html", true}, Form{"application/octet-stream", false}}) {
        SCOPED_TRACE(form.type);
        testsupport::TempDir tmp("harvel_stop_encoded");
        const fs::path out = tmp.path() / "out";
        const std::string coded = testsupport::gzip_bytes(testsupport::pseudo_random_bytes(kFileSize, 123456789u));
        const std::string body =
            form.chunked ? testsupport::chunked_body({coded.substr(0, coded.size() / 2), coded.substr(coded.size() / 2)})
                         : coded;
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(form.type) +
                                 "\r\nContent-Encoding: gzip\r\n" +
                                 (form.chunked ? std::string("Transfer-Encoding: chunked")
                                               : "Content-Length: " + std::to_string(coded.size())) +
                                 "\r\n\r\n";
        testsupport::ScriptedServer server;
        ASSERT_TRUE(server.ok());
        testsupport::ScriptedReply reply(head + body);
        // About half the body, then nothing until the server stops.
        reply.splits = {head.size() + body.size() / 2 + 100};
        reply.delay_between_ms = 24 * 3600 * 1000;
        server.add_reply(reply);
        const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/pub/page";
        const fs::path conf = tmp.path() / "harvel.conf";
        testsupport::write_file(conf, harvel_test::stoppable_run_config(out.string(), tmp.path().string(), 1, 0, true,
                                                                         "GetFile " + url));

        harvel_test::Child child = harvel_test::start(kProgram, {"-f", conf.string()}, tmp.path().string());
        ASSERT_TRUE(server.wait_for_requests(1, 30000)) << child.output;
        // The half comes at once over the loopback.
        harvel_test::pump_for(child, 2000);
        long long took = 0;
        const harvel_test::Ended stopped = harvel_test::stop(child, SIGINT, took);
        server.stop();
        ASSERT_FALSE(stopped.timed_out) << stopped.output;
        EXPECT_EQ(stopped.exit_code, 0) << stopped.output;
        EXPECT_LT(took, 5000) << stopped.output;
        EXPECT_EQ(harvel_test::files_saved(stopped.output), 0) << stopped.output;
        EXPECT_EQ(stopped.output.find("Spojeni se nepodarilo navazat"), std::string::npos) << stopped.output;
        EXPECT_EQ(stopped.output.find(kPartNote), std::string::npos) << stopped.output;
        EXPECT_NE(stopped.output.find(url + " - ERROR - stranka nebyla stazena"), std::string::npos) << stopped.output;
        EXPECT_FALSE(fs::exists(out / "HTTP" / ("127.0.0.1_" + std::to_string(server.port())) / "pub" / "page"));
        EXPECT_TRUE(testsupport::spools_below(out).empty());
    }
}

}  // namespace
