#include "http/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <netdb.h>
#include <vector>

#include "engine/statistics.h"
#include "http_fixture.h"
#include "platform/sockets.h"
#include "platform/thread.h"
#include "runtime/strings.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_server.h"

using testsupport::http_response;
using testsupport::ScriptedReply;
using testsupport::ScriptedServer;

TEST(WinsockErrors, TableLookup)
{
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {10004, "Interrupted system call"},
        {10054, "Connection reset by peer"},
        {10060, "Connection timed out"},
        {10061, "Connection refused"},
        {10093, "Successful WSASTARTUP not yet performed"},
        {10071, "Too many levels of remote in path"},
        {11001, "Host not found"},
        {11004, "Valid name, no data record of requested type"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(winsock_error_text(c.code), c.text) << c.code;
    EXPECT_EQ(winsock_error_text(0), nullptr);
    EXPECT_EQ(winsock_error_text(10001), nullptr);
    EXPECT_EQ(winsock_error_text(WSA_UNMAPPED_BASE + 71), nullptr);
}

TEST(WinsockErrors, ErrnoAndResolverMapping)
{
    struct Case {
        int err;
        int code;
    } errnos[] = {
        {ECONNRESET, 10054}, {EPIPE, 10054}, {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060}, {ENOTSOCK, 10038},
        {ECONNABORTED, 10053}, {EISCONN, 10056}, {ENOTCONN, 10057}, {EHOSTUNREACH, 10065}, {EINTR, 10004},
        {EAGAIN, 10035},
    };
    for (const Case& c : errnos)
        EXPECT_EQ(sock_error_from_errno(c.err), c.code) << c.err;
    EXPECT_EQ(sock_error_from_errno(EPROTO), WSA_UNMAPPED_BASE + EPROTO);
    EXPECT_EQ(sock_error_from_gai(EAI_NONAME, 0), 11001);
    EXPECT_EQ(sock_error_from_gai(EAI_AGAIN, 0), 11002);
    EXPECT_EQ(sock_error_from_gai(EAI_FAIL, 0), 11003);
    EXPECT_EQ(sock_error_from_gai(EAI_NODATA, 0), 11004);
    EXPECT_EQ(sock_error_from_gai(EAI_SYSTEM, ECONNREFUSED), 10061);
}

namespace {

time_t g_second = 0;
int g_millis = 0;
std::vector<int64_t> g_slept;

void fake_clock(time_t* seconds, int* milliseconds)
{
    *seconds = g_second;
    *milliseconds = g_millis;
}

void fake_sleep(int64_t ms)
{
    g_slept.push_back(ms);
}

class ConnectionTest : public HttpTest {
protected:
    void SetUp() override
    {
        HttpTest::SetUp();
        g_slept.clear();
        g_second = 1000;
        g_millis = 0;
        bandwidth_set_hooks(fake_clock, fake_sleep);
    }
    void TearDown() override
    {
        bandwidth_set_hooks(nullptr, nullptr);
        HttpTest::TearDown();
    }
};

}  // namespace

TEST_F(ConnectionTest, BandwidthLimitSleepsWithinTheSecond)
{
    cfg->max_bandwidth = 20000;
    g_millis = 250;
    bandwidth_limit(100);  // a new second: counted, never a sleep
    EXPECT_TRUE(g_slept.empty());
    EXPECT_EQ(bandwidth_count(), 100);
    g_millis = 400;
    bandwidth_limit(60000);
    EXPECT_EQ(g_slept, (std::vector<int64_t>{750, 1000, 1000}));
    EXPECT_EQ(bandwidth_count(), 100);

    g_slept.clear();
    g_second += 1;
    bandwidth_limit(1000000);  // the first transfer of a new second, however large
    EXPECT_TRUE(g_slept.empty());
    EXPECT_EQ(bandwidth_count(), 1000000);
}

TEST_F(ConnectionTest, NoLimitNoBookkeeping)
{
    cfg->max_bandwidth = 0;
    int64_t before = bandwidth_count();
    bandwidth_limit(5000000);
    EXPECT_TRUE(g_slept.empty());
    EXPECT_EQ(bandwidth_count(), before);
}

TEST_F(ConnectionTest, RefusedConnectUsesEveryAttempt)
{
    const testsupport::RefusingPort refusing;
    const uint16_t port = refusing.port();
    cfg->max_attempts = 4;
    connection_state().request_uri = "/x";
    http_response().request.scheme = "HTTP";
    EXPECT_EQ(net_open("127.0.0.1", port, 1), 0);
    std::string text = console_text();
    std::string line = "127.0.0.1:" + std::to_string(port) + "/x - 10061:Connection refused\n";
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++count;
    EXPECT_EQ(count, 3u) << text;  // one line per failed attempt but the last
    EXPECT_EQ(connection_state().connected, 0);
}

TEST_F(ConnectionTest, UnknownHostIsReported)
{
    connection_state().request_uri = "/p";
    EXPECT_EQ(net_open("", 80, 1), 0);
    EXPECT_NE(console_text().find(":80/p - Chyba - zadana URL neexistuje\n"), std::string::npos) << console_text();
}

TEST_F(ConnectionTest, SendDeliversEveryByte)
{
    ScriptedServer server;
    const std::string body(3 * 1024 * 1024, 'b');
    server.add_reply(http_response(200, "OK", {}, "got it"));
    http_response().request.scheme = "HTTP";
    ASSERT_EQ(net_open("127.0.0.1", server.port(), 1), 1);
    std::string request = "POST /up HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(net_send(request.data(), request.size()), static_cast<long>(request.size()));
    ASSERT_TRUE(server.wait_for_requests(1));
    EXPECT_EQ(server.requests()[0].size(), request.size());
    char buffer[256];
    long n = net_recv(buffer, sizeof buffer, 1);
    EXPECT_GT(n, 0);
    EXPECT_NE(std::string(buffer).find("got it"), std::string::npos);
}

TEST_F(ConnectionTest, EndOfStreamClosesTheConnection)
{
    ScriptedServer server;
    server.add_reply("HTTP/1.0 200 OK\r\n\r\nbye", ScriptedReply::After::Close);
    http_response().request.scheme = "HTTP";
    ASSERT_EQ(net_open("127.0.0.1", server.port(), 1), 1);
    ASSERT_GT(net_send("GET / HTTP/1.0\r\n\r\n", 18), 0);
    char buffer[256];
    std::string got;
    long n;
    while ((n = net_recv(buffer, sizeof buffer, 1)) > 0)
        got.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, "HTTP/1.0 200 OK\r\n\r\nbye");
    EXPECT_EQ(connection_state().connected, 0);
    EXPECT_EQ(connection_state().socket, SOCK_NONE);
    // Nothing reopened behind the caller's back.
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(ConnectionTest, GreetingBeforeTheFirstRequestIsShownSafely)
{
    ScriptedServer server;
    server.set_greeting("220 hello\x1b[2J\r\n");
    server.add_reply(http_response(200, "OK", {}, ""));
    http_response().request.scheme = "HTTP";
    ASSERT_EQ(net_open("127.0.0.1", server.port(), 1), 1);
    // Let the greeting arrive before the first send.
    for (int i = 0; i < 200 && !net_readable(); ++i)
        platform_sleep_ms(5);
    ASSERT_GT(net_send("GET / HTTP/1.1\r\n\r\n", 18), 0);
    EXPECT_TRUE(server.wait_for_requests(1));
    std::string text = console_text();
    EXPECT_NE(text.find("220 hello\\x1b[2J\r\n\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

namespace {

int blocking_receive(void* arg)
{
    auto* port = static_cast<uint16_t*>(arg);
    http_response().request.scheme = "HTTP";
    net_config().connection_timeout = 0;  // would wait for ever
    if (net_open("127.0.0.1", *port, 1) != 1)
        return 2;
    net_send("GET / HTTP/1.1\r\n\r\n", 18);
    char buffer[64];
    long n = net_recv(buffer, sizeof buffer, 1);
    net_close();
    return n <= 0 ? 1 : 3;
}

}  // namespace

TEST_F(ConnectionTest, StopRequestWakesABlockedReceive)
{
    ScriptedServer server;
    server.set_handler([](const std::string&, int) {
        ScriptedReply r("HTTP/1.1 200 OK\r\n");
        r.delay_before_ms = 8000;  // answers far too late
        return r;
    });
    uint16_t port = server.port();
    ThreadHandle t = platform_thread_create(blocking_receive, &port);
    ASSERT_NE(t, nullptr);
    platform_thread_resume(t);
    ASSERT_TRUE(server.wait_for_requests(1));
    platform_thread_request_stop(t);
    ASSERT_TRUE(platform_thread_wait(t, 5000));
    EXPECT_EQ(platform_thread_exit_code(t), 1);
    server.stop();
}

TEST_F(ConnectionTest, DrainOfAPeerThatKeepsSendingIsBounded)
{
    ScriptedServer server;
    // Far more than one answer's worth, and the connection stays open.
    server.add_reply(std::string(4 * 1024 * 1024, 'j'));
    http_response().request.scheme = "HTTP";
    ASSERT_EQ(net_open("127.0.0.1", server.port(), 1), 1);
    int room = 1024 * 1024;
    setsockopt(connection_state().socket, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    ASSERT_GT(net_send("GET / HTTP/1.1\r\n\r\n", 18), 0);
    // Wait until more than the drain takes is waiting to be read.
    const int wanted = static_cast<int>(NET_DRAIN_LIMIT) + 4096;
    for (int i = 0; i < 400 && sock_pending(connection_state().socket) < wanted; ++i)
        platform_sleep_ms(5);
    ASSERT_GE(sock_pending(connection_state().socket), wanted);
    uint64_t before = stats_bytes_received();
    EXPECT_EQ(net_drain(), 0);
    uint64_t drained = stats_bytes_received() - before;
    EXPECT_GE(drained, NET_DRAIN_LIMIT);
    EXPECT_LT(drained, NET_DRAIN_LIMIT + 1024);
    // Such a connection cannot carry another answer.
    EXPECT_EQ(connection_state().connected, 0);
    EXPECT_EQ(connection_state().socket, SOCK_NONE);
}
