#include "http/tls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_fixture.h"
#include "runtime/strings.h"
#include "tests/support/scripted_server.h"

using testsupport::http_response;
using testsupport::ScriptedReply;
using testsupport::ScriptedServer;
using testsupport::TlsVersion;
using After = ScriptedReply::After;

namespace {

class TlsTest : public HttpTest, public ::testing::WithParamInterface<TlsVersion> {
protected:
    void SetUp() override
    {
        HttpTest::SetUp();
        cfg->connection_timeout = 3;
        cfg->max_attempts = 2;
    }
};

std::string version_name(TlsVersion v)
{
    return v == TlsVersion::Tls12 ? "TLSv1.2" : "TLSv1.3";
}

}  // namespace

TEST_P(TlsTest, SelfSignedServerIsAcceptedAndTheConnectionKept)
{
    ScriptedServer server(GetParam());
    ASSERT_TRUE(server.ok());
    server.set_handler([](const std::string& request, int) {
        std::string line = request.substr(0, request.find("\r\n"));
        return ScriptedReply(http_response(200, "OK", {"Content-Type: text/plain"}, line));
    });
    std::string site = "https://127.0.0.1:" + std::to_string(server.port());
    Fetched first = run_get(make_parts("HTTPS", server.port(), "/one"), get_request());
    EXPECT_GT(first.result.code, 0);
    EXPECT_EQ(first.body, "GET /one HTTP/1.1");
    EXPECT_EQ(ssl_protocol_version(), version_name(GetParam()));
    // The second request reuses the connection, over which the server's
    // session tickets (TLS 1.3) have arrived in the meantime.
    Fetched second = run_get(make_parts("HTTPS", server.port(), "/two", std::nullopt, std::nullopt, site + "/one"),
                             get_request());
    EXPECT_EQ(second.body, "GET /two HTTP/1.1");
    // A probe, whose rest is drained, and then one more request.
    Fetched probe = run_get(make_parts("HTTPS", server.port(), "/three", std::nullopt, std::nullopt, site + "/two"),
                            get_request(kMethodHead));
    EXPECT_EQ(probe.result.code, 1);
    Fetched fourth = run_get(make_parts("HTTPS", server.port(), "/four", std::nullopt, std::nullopt, site + "/two"),
                             get_request());
    EXPECT_EQ(fourth.body, "GET /four HTTP/1.1");
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_EQ(console_text().find("Server certificate:"), std::string::npos);
}

TEST_P(TlsTest, BodyUntilCloseWithoutCloseNotification)
{
    ScriptedServer server(GetParam());
    ScriptedReply reply("HTTP/1.0 200 OK\r\nContent-Type: application/x-data\r\n\r\n" + std::string(5000, 'z'),
                        After::Close);
    reply.tls_close_notify = false;
    server.add_reply(reply);
    Fetched f = run_get(make_parts("HTTPS", server.port(), "/data"), get_request());
    EXPECT_EQ(f.result.code, 1);
    EXPECT_EQ(f.body, std::string(5000, 'z'));
    // The closed connection left no TLS objects behind.
    EXPECT_EQ(connection_state().tls, nullptr);
    EXPECT_EQ(connection_state().connected, 0);
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsTest, ::testing::Values(TlsVersion::Tls12, TlsVersion::Tls13),
                         [](const ::testing::TestParamInfo<TlsVersion>& info) {
                             return info.param == TlsVersion::Tls12 ? std::string("Tls12") : std::string("Tls13");
                         });

class TlsLayerTest : public HttpTest {};

TEST_F(TlsLayerTest, CertificateIsPrintedWhenTheDestinationIsNotTheConnectedHost)
{
    ScriptedServer server(TlsVersion::Tls13);
    http_response().request.scheme = "HTTP";
    ASSERT_EQ(net_open("127.0.0.1", server.port(), 0), 1);
    ASSERT_EQ(ssl_open(connection_state().socket, "destination.test"), 1);
    std::string text = console_text();
    EXPECT_NE(text.find("Server certificate:\n\t subject: /O=Test Peer/CN=127.0.0.1\n\t issuer: /O=Test Peer/CN=127.0.0.1\n"),
              std::string::npos)
        << text;
    net_close();
    EXPECT_EQ(connection_state().tls, nullptr);
    EXPECT_EQ(connection_state().tls_context, nullptr);
}

TEST_F(TlsLayerTest, PlainServerFailsTheHandshake)
{
    ScriptedServer server;
    server.set_greeting("this is not TLS at all\r\n\r\n");
    cfg->max_attempts = 1;
    Fetched f = run_get(make_parts("HTTPS", server.port(), "/"), get_request());
    EXPECT_EQ(f.result.code, FETCH_FAILED);
    EXPECT_EQ(connection_state().tls, nullptr);
    EXPECT_EQ(connection_state().connected, 0);
    EXPECT_NE(console_text().find("Spojeni se nepodarilo navazat.\r\n"), std::string::npos);
}

TEST_F(TlsLayerTest, HttpsNeverFallsBackToPlainText)
{
    ScriptedServer server;
    http_response().request.scheme = "HTTPS";
    ASSERT_EQ(net_open("127.0.0.1", server.port(), 0), 1);
    EXPECT_LT(net_send("GET / HTTP/1.1\r\n\r\n", 18), 0);
    net_close();
    server.stop();
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(TlsLayerTest, BytesThatArriveBeforeTheFirstRequestStayInTheTlsStream)
{
    // A TLS 1.3 server sends its session tickets after the handshake; they
    // must reach the TLS layer, not be taken for a plain greeting.
    ScriptedServer server(TlsVersion::Tls13);
    server.add_reply(http_response(200, "OK", {"Content-Type: text/plain"}, "after tickets"));
    http_response().request.scheme = "HTTPS";
    connection_state().request_uri = "/";
    ASSERT_EQ(net_open("127.0.0.1", server.port(), 1), 1);
    EXPECT_EQ(sock_wait_readable(connection_state().socket, 2000), 1);
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(net_send(request.data(), request.size()), static_cast<long>(request.size()));
    std::string got;
    char buffer[512];
    while (got.find("after tickets") == std::string::npos) {
        long n = net_recv(buffer, sizeof buffer, 1);
        ASSERT_GT(n, 0) << got;
        got.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(console_text(), "");
}

TEST_F(TlsLayerTest, ReceiveWithoutTerminatorStaysWithinTheBuffer)
{
    ScriptedServer server(TlsVersion::Tls12);
    server.add_reply(std::string(1000, 'r'));
    http_response().request.scheme = "HTTPS";
    ASSERT_EQ(net_open("127.0.0.1", server.port(), 1), 1);
    ASSERT_GT(net_send("GET / HTTP/1.1\r\n\r\n", 18), 0);
    // The byte after the buffer guards against a terminator written there.
    const size_t size = 16;
    std::vector<char> area(size + 1, 'G');
    size_t total = 0;
    while (total < 1000) {
        long n = net_recv(area.data(), size, 0);
        ASSERT_GT(n, 0);
        ASSERT_LE(static_cast<size_t>(n), size);
        ASSERT_EQ(area[size], 'G');
        EXPECT_EQ(std::string(area.data(), static_cast<size_t>(n)), std::string(static_cast<size_t>(n), 'r'));
        total += static_cast<size_t>(n);
    }
    EXPECT_EQ(total, 1000u);
}
