#include "http/transport_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "http_fixture.h"
#include "tests/support/scripted_server.h"

using testsupport::http_response;
using testsupport::ScriptedServer;

namespace {

std::atomic<uint64_t> g_sent{0};
std::atomic<uint64_t> g_received{0};
std::vector<std::string> g_hops;
std::vector<std::string> g_probes;

void count_sent(uint64_t n)
{
    g_sent += n;
}

void count_received(uint64_t n)
{
    g_received += n;
}

void report_redirect(int status, const Address& a, const char*)
{
    g_hops.push_back(std::to_string(status) + " " + a.scheme + "://" + a.host + ":" + std::to_string(a.port) + a.path +
                     (a.query ? "?" + *a.query : ""));
}

void record_upgraded_probe(uint32_t crc, const Address& address, const char* charset, const FetchResult& probe)
{
    g_probes.push_back(std::to_string(crc) + " " + address.scheme + " " + address.path + " " +
                       (charset != nullptr ? charset : "-") + " " + std::to_string(probe.status) + " " +
                       probe.content_type);
}

const TransportHooks kRecording{count_sent, count_received, report_redirect, record_upgraded_probe};

uint32_t new_as_77(const Address&, const char*, std::optional<std::string>*, int)
{
    return 77;
}

int follow_all(const char**, const Address&, const Address&, int)
{
    return 1;
}

class TransportHooksTest : public HttpTest {
protected:
    void SetUp() override
    {
        HttpTest::SetUp();
        transport_hooks_install(&kRecording);
        g_sent = 0;
        g_received = 0;
        g_hops.clear();
        g_probes.clear();
    }
    void TearDown() override
    {
        fetch_install_transport_hooks();
        HttpTest::TearDown();
    }
};

}  // namespace

TEST_F(TransportHooksTest, BytesAndRedirectHopsAreTold)
{
    ScriptedServer server;
    const std::string port = std::to_string(server.port());
    const std::string moved = http_response(301, "Moved", {"Location: /new?x=1"}, "");
    const std::string page = http_response(200, "OK", {"Content-Type: text/plain"}, "here");
    server.add_reply(moved);
    server.add_reply(page);
    GetRequest req = get_request();
    req.seen_check = new_as_77;
    Fetched f = run_get(make_parts("HTTP", server.port(), "/old"), req);
    EXPECT_EQ(f.body, "here");
    EXPECT_EQ(g_hops, std::vector<std::string>{"301 HTTP://127.0.0.1:" + port + "/old"});
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(g_sent.load(), requests[0].size() + requests[1].size());
    EXPECT_EQ(g_received.load(), moved.size() + page.size());
}

TEST_F(TransportHooksTest, AProbeTurnedDownloadIsRecordedOnce)
{
    ScriptedServer server;
    server.add_reply("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 4\r\n\r\n");
    server.add_reply(http_response(200, "OK", {"Content-Type: text/html"}, "page"));
    GetRequest req = get_request(kMethodHead);
    req.upgrade_head = 1;
    req.url_filter = follow_all;
    req.seen_check = new_as_77;
    req.charset_in = "iso-8859-2";
    Fetched f = run_get(make_parts("HTTP", server.port(), "/p.html"), req);
    EXPECT_EQ(f.body, "page");
    EXPECT_EQ(g_probes, std::vector<std::string>{"77 HTTP /p.html iso-8859-2 200 text/html"});
}

TEST_F(TransportHooksTest, WithoutHooksNothingIsTold)
{
    transport_hooks_install(nullptr);
    ScriptedServer server;
    server.add_reply(http_response(302, "Found", {"Location: /b"}, ""));
    server.add_reply(http_response(200, "OK", {"Content-Type: text/plain"}, "b"));
    GetRequest req = get_request();
    req.seen_check = new_as_77;
    Fetched f = run_get(make_parts("HTTP", server.port(), "/a"), req);
    EXPECT_EQ(f.body, "b");
    EXPECT_EQ(f.result.status, 200);
    EXPECT_EQ(g_sent.load(), 0u);
    EXPECT_EQ(g_received.load(), 0u);
    EXPECT_TRUE(g_hops.empty());
}
