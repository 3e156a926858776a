// The HTTP transport against a real nginx: keep-alive over a small site,
// a gzip reply, a chunked reply and a resumed download.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "http_fixture.h"
#include "tests/support/nginx.h"

using testsupport::NginxServer;

namespace {

std::string pattern_text(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>("Lorem ipsum dolor sit amet, "[i % 28]);
    return s;
}

std::string binary_data(size_t n)
{
    std::string s;
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s += static_cast<char>(x >> 24);
    }
    return s;
}

class NginxTest : public HttpTest {
protected:
    void SetUp() override
    {
        HttpTest::SetUp();
        if (!NginxServer::available())
            GTEST_SKIP() << "nginx is not installed";
        server = std::make_unique<NginxServer>(
            "    location /gz/ { gzip on; gzip_types text/plain; gzip_min_length 1; }\n"
            "    location /ssi/ { ssi on; }\n");
        server->write_file("index.html", "<html><a href=\"a.html\">a</a></html>");
        server->write_file("a.html", "<html>page a " + pattern_text(3000) + "</html>");
        server->write_file("style/b.css", "body { color: red; }");
        server->write_file("img/c.png", binary_data(70000));
        server->write_file("gz/text.txt", pattern_text(50000));
        server->write_file("ssi/page.html", "<p>start</p><!--# include file=\"part.txt\" --><p>end</p>");
        server->write_file("ssi/part.txt", pattern_text(9000));
        server->write_file("big.bin", binary_data(200000));
        ASSERT_TRUE(server->start()) << server->error();
        site = "http://127.0.0.1:" + std::to_string(server->port());
    }
    void TearDown() override
    {
        if (server)
            server->stop();
        HttpTest::TearDown();
    }

    Fetched get(const std::string& path, const std::optional<std::string>& referer, const char* method = kMethodGet)
    {
        return run_get(make_parts("HTTP", server->port(), path, std::nullopt, std::nullopt, referer),
                       get_request(method));
    }

    std::unique_ptr<NginxServer> server;
    std::string site;
};

}  // namespace

TEST_F(NginxTest, SmallSiteOverOneKeptAliveConnection)
{
    Fetched index = get("/index.html", std::nullopt);
    EXPECT_GT(index.result.code, 0);
    EXPECT_EQ(index.body, "<html><a href=\"a.html\">a</a></html>");
    EXPECT_EQ(index.result.content_type, "text/html");

    const std::string from = site + "/index.html";
    Fetched a = get("/a.html", from);
    EXPECT_EQ(a.body, "<html>page a " + pattern_text(3000) + "</html>");
    Fetched probe = get("/style/b.css", from, kMethodHead);
    EXPECT_EQ(probe.result.code, 1);
    EXPECT_EQ(probe.result.content_type, "text/css");
    Fetched b = get("/style/b.css", from);
    EXPECT_EQ(b.body, "body { color: red; }");
    Fetched c = get("/img/c.png", from);
    EXPECT_EQ(c.body, binary_data(70000));
    EXPECT_EQ(c.result.received, 70000);

    // nginx logs a request when it is done: the last one may still be
    // on its way to the log when the body has arrived.
    std::string log;
    for (int i = 0; i < 200; ++i) {
        log = server->access_log();
        if (std::count(log.begin(), log.end(), '\n') >= 5)
            break;
        usleep(10000);
    }
    std::istringstream lines(log);
    std::set<std::string> connections;
    std::string line;
    int requests = 0;
    while (std::getline(lines, line)) {
        connections.insert(line.substr(0, line.find(' ')));
        ++requests;
    }
    EXPECT_EQ(requests, 5) << log;
    EXPECT_EQ(connections.size(), 1u) << log;
}

TEST_F(NginxTest, GzipReplyIsDecoded)
{
    Fetched f = get("/gz/text.txt", std::nullopt);
    EXPECT_GT(f.result.code, 0);
    EXPECT_EQ(f.result.content_encoding, "gzip");
    ASSERT_TRUE(f.has_body);
    EXPECT_LT(f.body.size(), 50000u);
    BodyBuffer* body = nullptr;
    buffer_append(&body, f.body.data(), static_cast<int64_t>(f.body.size()), static_cast<int64_t>(f.body.size()));
    EXPECT_GE(http_decode_body(&body, f.result.content_encoding.c_str(), 0), 0);
    EXPECT_EQ(std::string(body->data.data(), body->length), pattern_text(50000));
    buffer_free(&body);

    // Without compression asked for, the same file comes plain.
    GetRequest req = get_request();
    req.no_compression = 1;
    Fetched plain = run_get(make_parts("HTTP", server->port(), "/gz/text.txt"), req);
    EXPECT_EQ(plain.result.content_encoding, "");
    EXPECT_EQ(plain.body, pattern_text(50000));
}

TEST_F(NginxTest, ChunkedReply)
{
    Fetched f = get("/ssi/page.html", std::nullopt);
    EXPECT_GT(f.result.code, 0);
    EXPECT_EQ(f.result.chunked, 1);
    EXPECT_EQ(f.body, "<p>start</p>" + pattern_text(9000) + "<p>end</p>");
    // The connection is ready for the next request.
    Fetched again = get("/index.html", site + "/ssi/page.html");
    EXPECT_EQ(again.body, "<html><a href=\"a.html\">a</a></html>");
}

TEST_F(NginxTest, ResumedDownloadJoinsTheRest)
{
    const std::string data = binary_data(200000);
    BodyBuffer* body = nullptr;
    buffer_append(&body, data.data(), 123456, 123456);
    GetRequest req = get_request();
    req.expected = 206;
    Fetched f = run_get(make_parts("HTTP", server->port(), "/big.bin"), req, body);
    EXPECT_EQ(f.result.status, 206);
    EXPECT_EQ(f.result.total_length, 200000);
    EXPECT_EQ(f.body.size(), data.size());
    EXPECT_TRUE(f.body == data);
}
