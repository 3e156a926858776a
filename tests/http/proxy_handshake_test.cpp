// Opens through a scripted proxy on a loopback port: the exact handshake
// bytes the connection layer sends for each proxy type, and what it makes
// of the proxy's answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "http/proxy.h"
#include "tests/http/http_fixture.h"
#include "tests/support/raw_peer.h"

namespace {

using namespace std::string_literals;
using testsupport::raw_read_exact;
using testsupport::raw_read_until;
using testsupport::raw_write;
using testsupport::RawPeer;

class ProxyHandshake : public HttpTest {
protected:
    void SetUp() override
    {
        HttpTest::SetUp();
        relay_reset();
        unsetenv("SOCKS4_RESOLVE");
        unsetenv("SOCKS_RESOLVE");
        unsetenv("SOCKS5_AUTH");
    }
    void TearDown() override
    {
        unsetenv("SOCKS4_RESOLVE");
        relay_reset();
        HttpTest::TearDown();
    }

    void use_proxy(int type, uint16_t port, std::optional<std::string> user = std::nullopt,
                   std::optional<std::string> password = std::nullopt)
    {
        ProxyEntry p;
        p.host = "127.0.0.1";
        p.port = port;
        p.type = type;
        p.user = std::move(user);
        p.password = std::move(password);
        cfg->proxies->push_back(std::move(p));
        cfg->current_proxy = &cfg->proxies->back();
    }

    // What the proxy read on each connection.
    void record(const std::string& bytes)
    {
        std::lock_guard<std::mutex> g(mutex);
        seen.push_back(bytes);
    }

    std::mutex mutex;
    std::vector<std::string> seen;
};

const std::string kSocks4Granted = "\x00\x5a\x00\x00\x00\x00\x00\x00"s;

TEST_F(ProxyHandshake, Socks4ResolvesLocallyAndSocks4ALetsTheProxyResolve)
{
    RawPeer peer([&](int fd, int) {
        std::string head = raw_read_exact(fd, 8);
        std::string rest = raw_read_until(fd, "\0"s);
        if (head.size() == 8 && head.substr(4) == "\x00\x00\x00\x01"s)
            rest += raw_read_until(fd, "\0"s);
        record(head + rest);
        raw_write(fd, kSocks4Granted);
        raw_read_exact(fd, 1, 2000);
    });
    ASSERT_TRUE(peer.ok());
    use_proxy(kProxySocks4, peer.port(), "bob");

    ASSERT_GT(net_open("localhost", 8080, 1), 0) << console_text();
    net_close();
    setenv("SOCKS4_RESOLVE", "remote", 1);
    relay_reset();
    ASSERT_GT(net_open("dest.invalid", 80, 1), 0) << console_text();
    net_close();
    peer.stop();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "\x04\x01\x1f\x90\x7f\x00\x00\x01" "bob\0"s);
    EXPECT_EQ(seen[1], "\x04\x01\x00\x50\x00\x00\x00\x01" "bob\0dest.invalid\0"s);
}

TEST_F(ProxyHandshake, Socks5OffersNoneAndUserpassAuthenticatesAndNamesTheHost)
{
    RawPeer peer([&](int fd, int) {
        std::string greeting = raw_read_exact(fd, 4);
        raw_write(fd, "\x05\x02"s);
        std::string auth = raw_read_exact(fd, 2 + 3 + 1 + 6);
        raw_write(fd, "\x01\x00"s);
        std::string request = raw_read_exact(fd, 5 + 12 + 2);
        record(greeting + "|" + auth + "|" + request);
        raw_write(fd, "\x05\x00\x00\x03\x09localhost\x01\xbb"s + "HTTP/1.0 200 OK\r\n");
        raw_read_exact(fd, 1, 2000);
    });
    ASSERT_TRUE(peer.ok());
    use_proxy(kProxySocks5, peer.port(), "bob", "secret");
    ASSERT_GT(net_open("dest.invalid", 443, 1), 0) << console_text();
    // Only the bound address was taken from the stream.
    char buffer[64];
    EXPECT_EQ(net_recv(buffer, sizeof buffer, 1), 17);
    net_close();
    peer.stop();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "\x05\x02\x00\x02|\x01\x03" "bob\x06" "secret|\x05\x01\x00\x03\x0c" "dest.invalid\x01\xbb"s);
}

TEST_F(ProxyHandshake, Socks5ReplyCodeIsPrintedWithItsText)
{
    RawPeer peer([&](int fd, int) {
        raw_read_exact(fd, 4);
        raw_write(fd, "\x05\x00"s);
        raw_read_exact(fd, 5 + 12 + 2);
        raw_write(fd, "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s);
        raw_read_exact(fd, 1, 2000);
    });
    ASSERT_TRUE(peer.ok());
    use_proxy(kProxySocks5, peer.port());
    EXPECT_EQ(net_open("dest.invalid", 80, 1), 0);
    peer.stop();
    EXPECT_NE(console_text().find("Odpoved z SOCKS serveru: 5 (connection refused).\n"), std::string::npos)
        << console_text();
}

TEST_F(ProxyHandshake, ConnectAnswersA407OnceWithCredentials)
{
    for (bool second_407 : {false, true}) {
        seen.clear();
        relay_reset();
        RawPeer peer([&](int fd, int index) {
            record(raw_read_until(fd, "\r\n\r\n"));
            if (index == 0 || second_407)
                raw_write(fd, "HTTP/1.0 407 Proxy Authentication Required\r\nServer: scripted\r\n"
                              "Proxy-Authenticate: Basic realm=\"scripted\"\r\n\r\n");
            else
                raw_write(fd, "HTTP/1.0 200 Connection established\r\n\r\n");
            raw_read_exact(fd, 1, 2000);
        });
        ASSERT_TRUE(peer.ok());
        cfg->proxies->clear();
        use_proxy(kProxyWeb, peer.port(), "bob");
        setenv("HTTP_PROXY_PASSWORD", "secret", 1);
        const int opened = net_open("dest.invalid", 443, 1);
        unsetenv("HTTP_PROXY_PASSWORD");
        net_close();
        peer.stop();
        EXPECT_EQ(opened > 0, !second_407) << console_text();
        ASSERT_EQ(seen.size(), 2u) << second_407;
        EXPECT_EQ(seen[0], "CONNECT dest.invalid:443 HTTP/1.0\r\n\r\n");
        EXPECT_EQ(seen[1], "CONNECT dest.invalid:443 HTTP/1.0\r\nProxy-Authorization: Basic Ym9iOnNlY3JldA==\r\n\r\n");
    }
}

TEST_F(ProxyHandshake, HttpsThroughAPlainProxyGoesThroughATunnel)
{
    RawPeer peer([&](int fd, int) {
        record(raw_read_until(fd, "\r\n\r\n", 4096, 3000));
        raw_write(fd, "HTTP/1.0 403 Forbidden\r\n\r\n");
    });
    ASSERT_TRUE(peer.ok());
    use_proxy(kProxyDirect, peer.port());
    connection_state().response = std::make_unique<ResponseState>();
    connection_state().response->request.scheme = "HTTPS";
    EXPECT_EQ(net_open("dest.invalid", 443, 1), 0);
    connection_state().response.reset();
    peer.stop();
    ASSERT_GE(seen.size(), 1u);
    // The proxy is asked for a tunnel in plain text, never spoken TLS to.
    EXPECT_EQ(seen[0], "CONNECT dest.invalid:443 HTTP/1.0\r\n\r\n");
}

}  // namespace
