#include "http/http_get.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <vector>

#include "engine/visited.h"
#include "http/request.h"
#include "platform/thread.h"
#include "runtime/file_store.h"
#include "runtime/locks.h"
#include "runtime/segments.h"
#include "http_fixture.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

using testsupport::chunked_body;
using testsupport::http_response;
using testsupport::ScriptedReply;
using testsupport::ScriptedServer;
using After = ScriptedReply::After;

namespace {

// A seen check that finds every address new (its identity is a running
// number) and records what it was asked.
std::vector<std::string> g_seen;
uint32_t g_next_crc = 1000;
uint32_t all_new(const Address& a, const char* method, std::optional<std::string>*, int mode)
{
    g_seen.push_back(a.scheme + "://" + a.host + ":" + std::to_string(a.port) + a.path +
                     (a.query ? "?" + *a.query : "") + " " + method + " " + std::to_string(mode));
    return ++g_next_crc;
}

uint32_t all_known(const Address&, const char*, std::optional<std::string>* content_type, int)
{
    if (content_type != nullptr)
        *content_type = "text/stored";
    return 0;
}

// The job modes the filters were handed, in order.
std::vector<int> g_filter_modes;

int refuse_all(const char**, const Address&, const Address&, int job_mode)
{
    g_filter_modes.push_back(job_mode);
    return 0;
}

int accept_all(const char**, const Address&, const Address&, int job_mode)
{
    g_filter_modes.push_back(job_mode);
    return 1;
}

std::vector<int64_t> g_sleeps;
void record_sleep(int64_t ms)
{
    g_sleeps.push_back(ms);
}

std::string first_line(const std::string& request)
{
    return request.substr(0, request.find("\r\n"));
}

class HttpGetTest : public HttpTest {
protected:
    void SetUp() override
    {
        HttpTest::SetUp();
        g_seen.clear();
        g_filter_modes.clear();
        g_sleeps.clear();
        http_set_sleep_hook(record_sleep);
        cfg->connection_timeout = 3;
    }
    void TearDown() override
    {
        http_set_sleep_hook(nullptr);
        HttpTest::TearDown();
    }
};

}  // namespace

TEST_F(HttpGetTest, SimpleDocument)
{
    ScriptedServer server;
    server.add_reply(http_response(200, "OK", {"Content-Type: text/plain; charset=iso-8859-2"}, "hello world"));
    Fetched f = run_get(make_parts("HTTP", server.port(), "/a.txt"), get_request());
    EXPECT_GT(f.result.code, 0);
    EXPECT_EQ(f.result.status, 200);
    EXPECT_EQ(f.body, "hello world");
    EXPECT_EQ(f.result.content_type, "text/plain; charset=iso-8859-2");
    EXPECT_EQ(f.result.response_charset, "iso-8859-2");
    EXPECT_EQ(f.result.length_known, 1);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(first_line(server.requests()[0]), "GET /a.txt HTTP/1.1");
}

namespace {

int path_number(const std::string& request)
{
    std::string line = first_line(request);
    size_t slash = line.find("/r/");
    return slash == std::string::npos ? -1 : std::atoi(line.c_str() + slash + 3);
}

ScriptedServer::Handler endless_redirects()
{
    return [](const std::string& request, int) {
        int n = path_number(request);
        return ScriptedReply(http_response(302, "Found", {"Location: /r/" + std::to_string(n + 1), "Content-Type: text/html"},
                                           "moved"));
    };
}

}  // namespace

TEST_F(HttpGetTest, EightRedirectsAreFollowedAndTheNinthIsFinal)
{
    ScriptedServer server;
    server.set_handler(endless_redirects());
    GetRequest req = get_request();
    req.seen_check = all_new;
    Fetched f = run_get(make_parts("HTTP", server.port(), "/r/0"), req);
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 9u);
    for (size_t i = 0; i < requests.size(); ++i)
        EXPECT_EQ(first_line(requests[i]), "GET /r/" + std::to_string(i) + " HTTP/1.1");
    EXPECT_EQ(f.result.status, 302);
    EXPECT_GT(f.result.code, 0);
    EXPECT_EQ(f.body, "moved");
    EXPECT_EQ(f.parts.address.path, "/r/8");
    ASSERT_EQ(f.result.redirect_hops.size(), 8u);
    EXPECT_EQ(f.result.redirect_hops[0].url, "http://127.0.0.1:" + std::to_string(server.port()) + "/r/0");
    EXPECT_EQ(f.result.redirect_crcs.size(), 8u);
    ASSERT_EQ(g_seen.size(), 8u);
    EXPECT_EQ(g_seen[0], "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/r/1 GET 2");
    // Every hop went over the one kept-alive connection.
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpGetTest, WithoutSeenCheckARedirectIsOnlyProbed)
{
    ScriptedServer server;
    server.add_reply(http_response(302, "Found", {"Location: /target"}, ""));
    server.add_reply(http_response(200, "OK", {"Content-Type: application/zip", "Content-Length: 7"}, ""));
    Fetched f = run_get(make_parts("HTTP", server.port(), "/start"), get_request());
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(first_line(server.requests()[1]), "HEAD /target HTTP/1.1");
    EXPECT_EQ(f.result.status, 200);
    EXPECT_EQ(f.result.code, 1);
}

TEST_F(HttpGetTest, RedirectsRefusedOrAlreadySeen)
{
    {
        ScriptedServer server;
        server.add_reply(http_response(302, "Found",
                                       {"Location: http://elsewhere.test/x",
                                        "Content-Type: text/html; charset=" + std::string(1500, 'c')},
                                       ""));
        char charset_out[CHARSET_NAME_SIZE] = "";
        GetRequest req = get_request();
        req.url_filter = refuse_all;
        req.seen_check = all_new;
        req.charset_out = charset_out;
        Fetched f = run_get(make_parts("HTTP", server.port(), "/a"), req);
        EXPECT_EQ(f.result.code, FETCH_REDIRECT_REFUSED);
        EXPECT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(std::strlen(charset_out), CHARSET_NAME_SIZE - 1);
        EXPECT_EQ(f.result.response_charset, "");
        EXPECT_EQ(f.result.hop_reported, 1);
    }
    {
        ScriptedServer server;
        server.add_reply(http_response(301, "Moved", {"Location: /known"}, ""));
        GetRequest req = get_request();
        req.url_filter = accept_all;
        req.seen_check = all_known;
        Fetched f = run_get(make_parts("HTTP", server.port(), "/a"), req);
        EXPECT_EQ(f.result.code, FETCH_REDIRECT_SEEN);
        EXPECT_EQ(f.result.content_type, "text/stored");
        EXPECT_EQ(server.requests().size(), 1u);
    }
    {
        ScriptedServer server;
        server.add_reply(http_response(302, "Found", {}, ""));
        GetRequest req = get_request();
        req.seen_check = all_new;
        cfg->max_attempts = 1;
        Fetched f = run_get(make_parts("HTTP", server.port(), "/a"), req);
        EXPECT_NE(console_text().find("Spatna odpoved serveru\r\n"), std::string::npos);
    }
}

// A redirect whose target holds a local part of the file is not followed:
// the fetch ends there, naming the target, whose own job continues the part.
// The hops so far stay for the redirect pages; the target's identity stays
// out of the chain's, which share this fetch's outcome. Every other target
// is followed, and a probe never asks.
TEST_F(HttpGetTest, ARedirectToATargetHoldingAPartIsLeftToTheTarget)
{
    struct Case {
        const char* method;
        const char* part_at;  // the target that holds a part
        int requests;
        bool left;            // the fetch ended at the redirect to it
    };
    const Case cases[] = {
        {kMethodGet, "/c", 2, true},
        {kMethodGet, "/b", 1, true},
        {kMethodGet, "/none", 3, false},
        {kMethodHead, "/c", 3, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.method) + " " + k.part_at);
        ScriptedServer server;
        server.add_reply(http_response(302, "Found", {"Location: /b"}, ""));
        server.add_reply(http_response(301, "Moved", {"Location: /c"}, ""));
        server.add_reply(http_response(200, "OK", {"Content-Type: application/octet-stream"}, "whole"));
        std::vector<std::string> asked;
        GetRequest req = get_request(k.method);
        req.url_filter = accept_all;
        req.seen_check = all_new;
        req.target_has_part = [&](const Address& target) {
            asked.push_back(target.path);
            return target.path == k.part_at;
        };
        Fetched f = run_get(make_parts("HTTP", server.port(), "/a"), req);
        EXPECT_EQ(server.requests().size(), static_cast<size_t>(k.requests));
        EXPECT_EQ(f.result.part_at_target, k.left);
        if (k.method == kMethodHead) {
            EXPECT_TRUE(asked.empty());
        }
        if (!k.left) {
            EXPECT_GT(f.result.code, 0);
            EXPECT_EQ(f.parts.address.path, "/c");
            continue;
        }
        EXPECT_EQ(f.result.code, FETCH_REDIRECT_SEEN);
        EXPECT_EQ(f.parts.address.path, k.part_at);
        EXPECT_FALSE(f.has_body && !f.body.empty()) << f.body;
        EXPECT_EQ(asked.back(), k.part_at);
        EXPECT_EQ(f.result.redirect_hops.size(), static_cast<size_t>(k.requests));
        EXPECT_EQ(f.result.redirect_crcs.size(), static_cast<size_t>(k.requests - 1));
    }
}

// The filter judges a redirect target and an upgraded probe with the mode of
// the job that asked, whatever thread runs the transfer.
TEST_F(HttpGetTest, TheFilterIsAskedWithTheRequestsJobMode)
{
    for (const int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        g_filter_modes.clear();
        {
            ScriptedServer server;
            server.add_reply(http_response(302, "Found", {"Location: /target"}, ""));
            server.add_reply(http_response(200, "OK", {"Content-Type: text/plain"}, "target"));
            GetRequest req = get_request();
            req.url_filter = accept_all;
            req.seen_check = all_new;
            req.job_mode = mode;
            Fetched f = run_get(make_parts("HTTP", server.port(), "/a"), req);
            EXPECT_EQ(f.body, "target");
        }
        {
            ScriptedServer server;
            server.add_reply("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 4\r\n\r\n");
            server.add_reply(http_response(200, "OK", {"Content-Type: text/html"}, "page"));
            GetRequest req = get_request(kMethodHead);
            req.upgrade_head = 1;
            req.url_filter = accept_all;
            req.seen_check = all_new;
            req.job_mode = mode;
            Fetched f = run_get(make_parts("HTTP", server.port(), "/q.html"), req);
            EXPECT_EQ(f.body, "page");
            visited_free_all();
        }
        EXPECT_EQ(g_filter_modes, (std::vector<int>{mode, mode}));
    }
}

TEST_F(HttpGetTest, EveryRedirectStatusIsFollowed)
{
    for (int status : {301, 302, 303, 307, 308}) {
        ScriptedServer server;
        server.add_reply(http_response(status, "Moved", {"Location: /target"}, ""));
        server.add_reply(http_response(200, "OK", {"Content-Type: text/plain"}, "target"));
        GetRequest req = get_request();
        req.url_filter = accept_all;
        req.seen_check = all_new;
        Fetched f = run_get(make_parts("HTTP", server.port(), "/a"), req);
        EXPECT_GT(f.result.code, 0) << status;
        EXPECT_EQ(f.result.status, 200) << status;
        EXPECT_EQ(f.body, "target") << status;
        EXPECT_EQ(f.parts.address.path, "/target") << status;
        EXPECT_EQ(f.result.redirect_hops.size(), 1u) << status;
        ASSERT_EQ(server.requests().size(), 2u) << status;
        EXPECT_EQ(first_line(server.requests()[1]), "GET /target HTTP/1.1") << status;
    }
}

TEST_F(HttpGetTest, AnswerThatIsNotHttpIsABadAnswer)
{
    const char* not_http[] = {"ICY 200 OK", "FOO/1.1 200 OK", "HTTPS/1.1 200 OK", "HTTP/ 200 OK", "200 OK",
                              "hello there"};
    for (const char* line : not_http) {
        ScriptedServer server;
        server.set_handler([&](const std::string&, int) {
            return ScriptedReply(std::string(line) + "\r\nContent-Type: text/html\r\nContent-Length: 4\r\n\r\npage");
        });
        cfg->max_attempts = 2;
        Fetched f = run_get(make_parts("HTTP", server.port(), "/x"), get_request());
        EXPECT_LT(f.result.code, 0) << line;
        EXPECT_EQ(f.body, "") << line;
        EXPECT_EQ(server.requests().size(), 2u) << line;
        EXPECT_NE(console_text().find("Spatna odpoved serveru\r\n"), std::string::npos) << line;
    }
    // Any HTTP version is an answer.
    for (const char* line : {"HTTP/1.1 200 OK", "http/1.0 200 OK", "HTTP/2 200 OK"}) {
        ScriptedServer server;
        server.add_reply(std::string(line) + "\r\nContent-Type: text/html\r\nContent-Length: 4\r\n\r\npage",
                         After::Close);
        Fetched f = run_get(make_parts("HTTP", server.port(), "/x"), get_request());
        EXPECT_GT(f.result.code, 0) << line;
        EXPECT_EQ(f.body, "page") << line;
    }
}

TEST_F(HttpGetTest, CredentialsInARedirectTargetAreKept)
{
    ScriptedServer server;
    const std::string origin = "127.0.0.1:" + std::to_string(server.port());
    server.add_reply(http_response(302, "Found", {"Location: http://eve:pw@" + origin + "/target"}, ""));
    server.add_reply(http_response(200, "OK", {"Content-Type: text/plain", "Content-Length: 2"}, "ok"));
    GetRequest req = get_request();
    req.url_filter = accept_all;
    req.seen_check = all_new;
    Fetched f = run_get(make_parts("HTTP", server.port(), "/a"), req);
    EXPECT_GT(f.result.code, 0);
    EXPECT_EQ(f.body, "ok");
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(first_line(server.requests()[1]), "GET /target HTTP/1.1");
    auto creds = cfg->auth_credentials_head->snapshot();
    ASSERT_EQ(creds.size(), 1u);
    EXPECT_EQ(creds[0].realm, origin);
    EXPECT_EQ(creds[0].user, "eve");
    EXPECT_EQ(creds[0].password, "pw");
}

TEST_F(HttpGetTest, PostRedirectIsFollowedWithoutItsData)
{
    for (int upgrade : {1, 0}) {
        ScriptedServer server;
        server.add_reply(http_response(302, "Found", {"Location: /done"}, ""));
        server.add_reply(http_response(200, "OK", {"Content-Type: text/plain"}, "done"));
        GetRequest req = get_request(kMethodPost);
        req.seen_check = all_new;
        req.upgrade_head = upgrade;
        Fetched f = run_get(make_parts("HTTP", server.port(), "/form", std::nullopt, std::string("a=1")), req);
        ASSERT_EQ(server.requests().size(), 2u);
        EXPECT_EQ(first_line(server.requests()[0]), "POST /form HTTP/1.1");
        EXPECT_NE(server.requests()[0].find("\r\n\r\na=1"), std::string::npos);
        EXPECT_EQ(first_line(server.requests()[1]), upgrade ? "GET /done HTTP/1.1" : "HEAD /done HTTP/1.1");
        EXPECT_EQ(server.requests()[1].find("a=1"), std::string::npos);
        EXPECT_FALSE(f.parts.address.post_data.has_value());
    }
}

TEST_F(HttpGetTest, RedirectToAnotherPortOpensANewConnection)
{
    ScriptedServer a;
    ScriptedServer b;
    a.add_reply(http_response(302, "Found", {"Location: http://127.0.0.1:" + std::to_string(b.port()) + "/there"}, ""));
    b.add_reply(http_response(200, "OK", {"Content-Type: text/plain"}, "there"));
    GetRequest req = get_request();
    req.seen_check = all_new;
    Fetched f = run_get(make_parts("HTTP", a.port(), "/here"), req);
    EXPECT_EQ(f.body, "there");
    EXPECT_EQ(f.parts.address.port, b.port());
    ASSERT_EQ(a.requests().size(), 1u);
    ASSERT_EQ(b.requests().size(), 1u);
    EXPECT_NE(b.requests()[0].find("Host: 127.0.0.1:" + std::to_string(b.port()) + "\r\n"), std::string::npos);
    EXPECT_EQ(b.connections(), 1);
}

TEST_F(HttpGetTest, InterimAnswersBeforeTheRealOne)
{
    const std::string both = "HTTP/1.1 100 Continue\r\n\r\n" + http_response(200, "OK", {"Content-Type: text/plain"}, "ok!");
    for (size_t split : {size_t(0), size_t(10), size_t(25), size_t(27), both.size() - 2}) {
        ScriptedServer server;
        ScriptedReply reply(both);
        if (split != 0)
            reply.splits = {split};
        reply.delay_between_ms = 20;
        server.add_reply(reply);
        Fetched f = run_get(make_parts("HTTP", server.port(), "/c"), get_request());
        EXPECT_EQ(f.result.status, 200) << split;
        EXPECT_EQ(f.body, "ok!") << split;
        EXPECT_EQ(server.requests().size(), 1u) << split;
    }
}

TEST_F(HttpGetTest, EndlessInterimAnswersAreABadAnswer)
{
    ScriptedServer server;
    std::string many;
    for (int i = 0; i < 50; ++i)
        many += "HTTP/1.1 100 Continue\r\n\r\n";
    server.set_handler([&](const std::string&, int) { return ScriptedReply(many); });
    cfg->max_attempts = 2;
    Fetched f = run_get(make_parts("HTTP", server.port(), "/c"), get_request());
    EXPECT_LT(f.result.code, 0);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpGetTest, UnauthorizedIsAnsweredWithCredentialsOnce)
{
    cfg->auth_credentials_head->append(Credential{"u", "p", "R"});
    {
        ScriptedServer server;
        add_start_entry("127.0.0.1", server.port());
        server.add_reply(http_response(401, "Unauthorized", {"WWW-Authenticate: Basic realm=\"R\""}, ""));
        server.add_reply(http_response(200, "OK", {"Content-Type: text/plain"}, "secret"));
        Fetched f = run_get(make_parts("HTTP", server.port(), "/private/a.txt"), get_request());
        EXPECT_EQ(f.body, "secret");
        ASSERT_EQ(server.requests().size(), 2u);
        EXPECT_EQ(server.requests()[0].find("Authorization:"), std::string::npos);
        EXPECT_NE(server.requests()[1].find("Authorization: Basic dTpw\r\n"), std::string::npos);
    }
    {
        ScriptedServer server;
        add_start_entry("127.0.0.1", server.port());
        server.set_handler([](const std::string&, int) {
            return ScriptedReply(http_response(401, "Unauthorized",
                                               {"WWW-Authenticate: Basic realm=\"R\"", "Content-Type: text/html"}, "no"));
        });
        Fetched f = run_get(make_parts("HTTP", server.port(), "/other/b.txt"), get_request());
        EXPECT_EQ(f.result.status, 401);
        EXPECT_EQ(server.requests().size(), 2u);
    }
    {
        // No credential for the realm: the first answer is final.
        ScriptedServer server;
        server.add_reply(http_response(401, "Unauthorized", {"WWW-Authenticate: Basic realm=\"Other\"",
                                                             "Content-Type: text/html"}, "no"));
        Fetched f = run_get(make_parts("HTTP", server.port(), "/x"), get_request());
        EXPECT_EQ(f.result.status, 401);
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

// The sleep comes before the request is asked again: a get allowed no
// further request returns at once.
TEST_F(HttpGetTest, OverloadedServerIsRetriedAfterASleep)
{
    struct Case {
        std::vector<std::string> headers;
        int requests_left;
        std::vector<int64_t> sleeps;
    } cases[] = {
        {{"Retry-After: 120"}, FETCH_REQUESTS_UNBOUNDED, {1000}},
        {{}, FETCH_REQUESTS_UNBOUNDED, {2000}},
        {{"Retry-After: 120"}, 1, {}},
    };
    for (const Case& c : cases) {
        g_sleeps.clear();
        ScriptedServer server;
        server.add_reply(http_response(503, "Busy", c.headers, ""));
        server.add_reply(http_response(200, "OK", {"Content-Type: text/plain"}, "fine"));
        GetRequest req = get_request();
        req.requests_left = c.requests_left;
        Fetched f = run_get(make_parts("HTTP", server.port(), "/b"), req);
        const bool retried = !c.sleeps.empty();
        EXPECT_EQ(f.body == "fine", retried) << f.body;
        EXPECT_EQ(g_sleeps, c.sleeps);
        EXPECT_EQ(server.requests().size(), retried ? 2u : 1u);
    }
}

TEST_F(HttpGetTest, ChunkedBodySplitAtAwkwardPlaces)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string body = "7;name=val\r\nHello, \r\n8 \r\nchunked \r\n006\r\nworld!\r\n0\r\nX-Trailer: 1\r\n\r\n";
    const std::string all = head + body;
    for (size_t cut = head.size() - 2; cut < all.size(); cut += 3) {
        ScriptedServer server;
        ScriptedReply reply(all);
        reply.splits = {cut, cut + 1};
        reply.delay_between_ms = 15;
        server.add_reply(reply);
        server.add_reply(http_response(200, "OK", {"Content-Type: text/plain"}, "next"));
        UrlParts parts = make_parts("HTTP", server.port(), "/chunks");
        Fetched f = run_get(parts, get_request());
        EXPECT_GT(f.result.code, 0) << cut;
        EXPECT_EQ(f.result.chunked, 1) << cut << console_text();
        EXPECT_EQ(f.body, "Hello, chunked world!") << cut;
        // The connection is left at the start of the next answer.
        UrlParts again = make_parts("HTTP", server.port(), "/next", std::nullopt, std::nullopt,
                                    "http://127.0.0.1:" + std::to_string(server.port()) + "/chunks");
        Fetched g = run_get(again, get_request());
        EXPECT_EQ(g.body, "next") << cut;
        EXPECT_EQ(server.connections(), 1) << cut;
    }
}

TEST_F(HttpGetTest, MalformedChunkSizesAreBadAnswers)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n";
    const char* bodies[] = {
        "1ffffffff\r\nx\r\n0\r\n\r\n",                          // more than 32 bits
        "80000000\r\nx\r\n0\r\n\r\n",                           // beyond any body
        "zz\r\nx\r\n0\r\n\r\n",                                 // no digits
        "5x\r\nhello\r\n0\r\n\r\n",                              // junk after the size
    };
    for (const char* b : bodies) {
        ScriptedServer server;
        server.set_handler([&](const std::string&, int) { return ScriptedReply(head + b); });
        cfg->max_attempts = 1;
        Fetched f = run_get(make_parts("HTTP", server.port(), "/bad"), get_request());
        EXPECT_LT(f.result.code, 0) << b;
        EXPECT_NE(console_text().find("Spatna odpoved serveru\r\n"), std::string::npos) << b;
    }
    {
        // A size line longer than any real one.
        ScriptedServer server;
        server.set_handler([&](const std::string&, int) {
            return ScriptedReply(head + "1;" + std::string(20000, 'e') + "\r\nx\r\n0\r\n\r\n");
        });
        cfg->max_attempts = 1;
        Fetched f = run_get(make_parts("HTTP", server.port(), "/long"), get_request());
        EXPECT_LT(f.result.code, 0);
    }
}

TEST_F(HttpGetTest, ChunkedBodyCutShortIsIncomplete)
{
    ScriptedServer server;
    server.set_handler([](const std::string&, int) {
        ScriptedReply r("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "10\r\nonly part", After::Close);
        return r;
    });
    cfg->max_attempts = 2;
    Fetched f = run_get(make_parts("HTTP", server.port(), "/cut"), get_request());
    EXPECT_EQ(f.result.code, FETCH_RANGE_INCOMPLETE);
}

TEST_F(HttpGetTest, AnIncompleteAnswerStandsUnlessARetryDoesBetter)
{
    const std::string cut = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "10\r\nonly part";
    struct Case {
        const char* what;
        std::string retry_answer;
        int code;  // 1 stands for any success
        int status;
        std::string body;
    } cases[] = {
        {"the retries fail", http_response(503, "Busy", {}, ""), FETCH_RANGE_INCOMPLETE, 200, "only part"},
        {"a retry brings the rest",
         http_response(206, "Partial", {"Content-Type: text/plain", "Content-Range: bytes 9-15/16"}, "1234567"), 1,
         206, "only part1234567"},
    };
    for (const Case& c : cases) {
        ScriptedServer server;
        server.add_reply(ScriptedReply(cut, After::Close));
        server.add_reply(ScriptedReply(c.retry_answer, After::Close));
        server.add_reply(ScriptedReply(c.retry_answer, After::Close));
        cfg->max_attempts = 3;
        Fetched f = run_get(make_parts("HTTP", server.port(), "/cut"), get_request());
        if (c.code == 1) {
            EXPECT_GT(f.result.code, 0) << c.what;
        } else {
            EXPECT_EQ(f.result.code, c.code) << c.what;
        }
        EXPECT_EQ(f.result.status, c.status) << c.what;
        EXPECT_EQ(connection_state().result.code, f.result.code) << c.what;
        EXPECT_EQ(f.body, c.body) << c.what;
        std::vector<std::string> requests = server.requests();
        ASSERT_GE(requests.size(), 2u) << c.what;
        EXPECT_NE(requests[1].find("Range: bytes=9-\r\n"), std::string::npos) << c.what;
    }
}

TEST_F(HttpGetTest, KeptAliveConnectionServesTheSameSiteOnly)
{
    ScriptedServer server;
    server.set_handler([](const std::string& request, int) {
        return ScriptedReply(http_response(200, "OK", {"Content-Type: text/plain"}, first_line(request)));
    });
    std::string site = "http://127.0.0.1:" + std::to_string(server.port());
    run_get(make_parts("HTTP", server.port(), "/one"), get_request());
    Fetched two = run_get(make_parts("HTTP", server.port(), "/two", std::nullopt, std::nullopt, site + "/one"),
                          get_request());
    EXPECT_EQ(two.body, "GET /two HTTP/1.1");
    EXPECT_EQ(server.connections(), 1);
    run_get(make_parts("HTTP", server.port(), "/three", std::nullopt, std::nullopt, "http://elsewhere.test/"),
            get_request());
    EXPECT_EQ(server.connections(), 2);

    // Same host, another port: never the other server's connection.
    ScriptedServer other;
    other.add_reply(http_response(200, "OK", {"Content-Type: text/plain"}, "other"));
    Fetched o = run_get(make_parts("HTTP", other.port(), "/x", std::nullopt, std::nullopt, site + "/three"),
                        get_request());
    EXPECT_EQ(o.body, "other");
    EXPECT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(HttpGetTest, BodiesThatEndWithTheConnection)
{
    const std::string data(3000, 'd');
    {
        ScriptedServer server;
        server.add_reply("HTTP/1.0 200 OK\r\nContent-Type: application/x-thing\r\n\r\n" + data, After::Close);
        Fetched f = run_get(make_parts("HTTP", server.port(), "/old"), get_request());
        EXPECT_EQ(f.result.code, 1);
        EXPECT_EQ(f.body, data);
    }
    {
        // HTTP/1.1 without a length: the body is kept but not counted complete.
        ScriptedServer server;
        server.add_reply("HTTP/1.1 200 OK\r\nContent-Type: application/x-thing\r\nConnection: close\r\n\r\n" + data,
                         After::Close);
        Fetched f = run_get(make_parts("HTTP", server.port(), "/new"), get_request());
        EXPECT_EQ(f.result.code, 0);
        EXPECT_EQ(f.body, data);
    }
}

TEST_F(HttpGetTest, LargeBodiesOfAnnouncedLengthArriveWhole)
{
    // Bodies larger than the reader's prefault step, sent in pieces, and one
    // whose server announced more than it sent before closing.
    std::string data(6u << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/x-thing\r\nContent-Length: ";
    {
        ScriptedServer server;
        ScriptedReply reply(head + std::to_string(data.size()) + "\r\n\r\n" + data);
        for (size_t cut = 1000; cut < reply.bytes.size(); cut += 700000)
            reply.splits.push_back(cut);
        server.add_reply(reply);
        cfg->max_doc_size = 100000000;
        Fetched f = run_get(make_parts("HTTP", server.port(), "/big"), get_request());
        EXPECT_GT(f.result.code, 0);
        EXPECT_EQ(f.result.length_known, 1);
        EXPECT_TRUE(f.body == data);
        EXPECT_EQ(f.body.size(), data.size());
    }
    {
        ScriptedServer server;
        const std::string sent = data.substr(0, 5u << 20);
        server.add_reply(head + std::to_string(data.size()) + "\r\n\r\n" + sent, After::Close);
        cfg->max_doc_size = 100000000;
        Fetched f = run_get(make_parts("HTTP", server.port(), "/short"), get_request());
        // What came is kept (a retry resumes after it), never more.
        EXPECT_LE(f.result.code, 0);
        EXPECT_EQ(f.body.size(), sent.size());
        EXPECT_TRUE(f.body == sent);
    }
}

TEST_F(HttpGetTest, HeadProbeOfAPageBecomesADownload)
{
    {
        ScriptedServer server;
        server.add_reply("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 10\r\n\r\n");
        server.add_reply(http_response(200, "OK", {"Content-Type: text/html"}, "<p>page</p>"));
        GetRequest req = get_request(kMethodHead);
        req.upgrade_head = 1;
        Fetched f = run_get(make_parts("HTTP", server.port(), "/p.html"), req);
        ASSERT_EQ(server.requests().size(), 2u);
        EXPECT_EQ(first_line(server.requests()[0]), "HEAD /p.html HTTP/1.1");
        EXPECT_EQ(first_line(server.requests()[1]), "GET /p.html HTTP/1.1");
        EXPECT_EQ(f.body, "<p>page</p>");
    }
    {
        ScriptedServer server;
        server.add_reply("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 4\r\n\r\n");
        server.add_reply(http_response(200, "OK", {"Content-Type: text/html"}, "page"));
        GetRequest req = get_request(kMethodHead);
        req.upgrade_head = 1;
        req.url_filter = accept_all;
        req.seen_check = all_new;
        Fetched f = run_get(make_parts("HTTP", server.port(), "/q.html"), req);
        EXPECT_EQ(f.body, "page");
        ASSERT_EQ(g_seen.size(), 1u);
        EXPECT_EQ(g_seen[0], "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/q.html GET 0");
        {
            LockGuard guard(lock_visited, unlock_visited);
            VisitCheck check = visited_check(g_next_crc, VISIT_DOWNLOADED);
            EXPECT_EQ(check.not_seen, 0);
        }
        visited_free_all();
    }
    {
        // A probe of something else stays a probe.
        ScriptedServer server;
        server.add_reply("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 4\r\n\r\n");
        GetRequest req = get_request(kMethodHead);
        req.upgrade_head = 1;
        Fetched f = run_get(make_parts("HTTP", server.port(), "/i.png"), req);
        EXPECT_EQ(f.result.code, 1);
        EXPECT_EQ(server.requests().size(), 1u);
        EXPECT_FALSE(f.has_body);
    }
}

TEST_F(HttpGetTest, SizeLimits)
{
    struct Case {
        const char* name;
        const char* method;
        std::string reply;
        int min_doc;
        int expected_code;  // 1: success (any positive code), else exact
        std::string body;
    } cases[] = {
        {"exactly MaxDocSize", kMethodGet, http_response(200, "OK", {"Content-Type: text/plain"}, std::string(100, 'a')),
         0, 1, std::string(100, 'a')},
        {"one byte more", kMethodGet, http_response(200, "OK", {"Content-Type: text/plain"}, std::string(101, 'a')), 0,
         FETCH_SIZE_LIMIT, ""},
        {"one byte more of HTML", kMethodGet,
         http_response(200, "OK", {"Content-Type: text/html"}, std::string(101, 'h')), 0, 1, std::string(101, 'h')},
        {"empty document", kMethodGet, http_response(200, "OK", {"Content-Type: text/plain"}, ""), 0,
         FETCH_SIZE_LIMIT, ""},
        {"empty page", kMethodGet, http_response(200, "OK", {"Content-Type: text/html"}, ""), 0, 1, " "},
        {"empty chunked document", kMethodGet,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 0,
         FETCH_SIZE_LIMIT, ""},
        {"empty chunked page", kMethodGet,
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 0, 1, " "},
        {"probe of a large file", kMethodHead,
         "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nContent-Length: 1000\r\n\r\n", 0, FETCH_SIZE_LIMIT, ""},
        {"below MinDocSize", kMethodGet, http_response(200, "OK", {"Content-Type: text/plain"}, "tiny"), 10,
         FETCH_SIZE_LIMIT, ""},
        {"no length, too long", kMethodGet,
         "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + std::string(150, 'x'), 0, FETCH_SIZE_LIMIT, ""},
        {"chunked, too long", kMethodGet,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked_body({std::string(60, 'c'), std::string(60, 'c')}),
         0, FETCH_SIZE_LIMIT, ""},
        {"length beyond any number", kMethodGet,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 99999999999999999999999999\r\n\r\nabc", 0,
         FETCH_SIZE_LIMIT, ""},
    };
    for (const Case& c : cases) {
        ScriptedServer server;
        server.add_reply(c.reply, After::Close);
        cfg->max_doc_size = 100;
        cfg->min_doc_size = c.min_doc;
        cfg->max_attempts = 2;
        Fetched f = run_get(make_parts("HTTP", server.port(), "/s"), get_request(c.method));
        if (c.expected_code == 1)
            EXPECT_GT(f.result.code, 0) << c.name;
        else
            EXPECT_EQ(f.result.code, c.expected_code) << c.name;
        EXPECT_EQ(f.body, c.body) << c.name;
        EXPECT_EQ(server.requests().size(), 1u) << c.name;
    }
}

// Lengths a server announces never size memory: whatever it claims, in
// Content-Length, Transfer-Length or a Content-Range total, on a fresh or a
// resumed download, chunked or not, the answer is refused by MaxDocSize
// before the body is read, or read within it.
TEST_F(HttpGetTest, AnnouncedLengthsNeverSizeMemory)
{
    const std::string kMax = "9223372036854775807";
    struct Case {
        const char* name;
        std::string reply;
        std::string earlier;  // a resumed download's bytes in hand
        int64_t expected;     // 1: success (any positive code), else exact
        std::string body;
    } cases[] = {
        {"200 with a range total and the largest length",
         "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 0-99/100\r\n"
         "Content-Length: " + kMax + "\r\n\r\n" + std::string(100, 'a'),
         "", FETCH_SIZE_LIMIT, ""},
        {"200 with a range total and fifty gigabytes",
         "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 0-99/100\r\n"
         "Content-Length: 50000000000\r\n\r\n" + std::string(100, 'a'),
         "", FETCH_SIZE_LIMIT, ""},
        {"Transfer-Length with a range total",
         "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 0-99/100\r\n"
         "Transfer-Length: " + kMax + "\r\n\r\n" + std::string(100, 'a'),
         "", FETCH_SIZE_LIMIT, ""},
        {"HTML page of the largest length",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + kMax + "\r\n\r\n<p>",
         "", FETCH_SIZE_LIMIT, ""},
        {"resumed download, the largest length",
         "HTTP/1.1 206 Partial\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 5-9/10\r\n"
         "Content-Length: " + kMax + "\r\n\r\n56789",
         "01234", FETCH_SIZE_LIMIT, ""},
        {"chunked 206 naming the largest total",
         "HTTP/1.1 206 Partial\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
         "Content-Range: bytes 0-99999/" + kMax + "\r\n\r\n" + chunked_body({std::string(100, 'c')}),
         "", FETCH_SIZE_LIMIT, ""},
        {"chunked 200 within a range total",
         "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
         "Content-Range: bytes 0-99/100\r\n\r\n" + chunked_body({std::string(100, 'c')}),
         "", 1, std::string(100, 'c')},
        {"range total within MaxDocSize, honest length",
         "HTTP/1.1 206 Partial\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 5-9/10\r\n"
         "Content-Length: 5\r\n\r\n56789",
         "01234", 1, "0123456789"},
    };
    for (const Case& c : cases) {
        ScriptedServer server;
        server.add_reply(c.reply, After::Close);
        cfg->max_doc_size = 1000000;
        cfg->max_attempts = 1;
        BodyBuffer* earlier = nullptr;
        GetRequest req = get_request();
        if (!c.earlier.empty()) {
            buffer_append(&earlier, c.earlier.data(), static_cast<int64_t>(c.earlier.size()),
                          static_cast<int64_t>(c.earlier.size()));
            req.expected = 206;
        }
        Fetched f = run_get(make_parts("HTTP", server.port(), "/big"), req, earlier);
        if (c.expected == 1)
            EXPECT_GT(f.result.code, 0) << c.name;
        else
            EXPECT_EQ(f.result.code, c.expected) << c.name;
        EXPECT_EQ(f.body, c.body) << c.name;
    }
}

// A server that announces a large body and sends a few bytes costs the
// bytes it sent, not the length it announced.
TEST_F(HttpGetTest, ALyingLengthCostsOnlyWhatArrived)
{
    ScriptedServer server;
    server.add_reply("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 900000000\r\n\r\n"
                     "0123456789",
                     After::Close);
    cfg->max_doc_size = 1000000000;
    cfg->max_attempts = 1;
    BodyBuffer* body = nullptr;
    UrlParts parts = make_parts("HTTP", server.port(), "/lie");
    const FetchResult result = http_get(&body, parts, get_request());
    EXPECT_LE(result.code, 0);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(std::string(body->data.data(), body->length), "0123456789");
    // The first step of the block is bounded, far below the 900 MB announced.
    EXPECT_LE(body->data.size(), size_t{32} << 20);
    buffer_free(&body);
}

TEST_F(HttpGetTest, OversizedHeadIsABadAnswer)
{
    ScriptedServer server;
    server.set_handler([](const std::string&, int) {
        return ScriptedReply("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(300 * 1024, 'p') + "\r\n\r\n");
    });
    cfg->max_attempts = 2;
    Fetched f = run_get(make_parts("HTTP", server.port(), "/h"), get_request());
    EXPECT_EQ(f.result.code, FETCH_FAILED);
    EXPECT_NE(console_text().find("Spatna odpoved serveru\r\n"), std::string::npos);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpGetTest, NoConnection)
{
    const testsupport::RefusingPort refusing;
    const uint16_t port = refusing.port();
    cfg->max_attempts = 3;
    Fetched f = run_get(make_parts("HTTP", port, "/"), get_request());
    EXPECT_EQ(f.result.code, FETCH_FAILED);
    std::string text = console_text();
    EXPECT_NE(text.find("Spojeni se nepodarilo navazat.\r\n"), std::string::npos);
    EXPECT_NE(text.find("127.0.0.1:" + std::to_string(port) + "/ - 10061:Connection refused\n"), std::string::npos);
}

TEST_F(HttpGetTest, AttemptsRunOut)
{
    ScriptedServer server;
    server.set_handler([](const std::string&, int) { return ScriptedReply("", After::Close); });
    cfg->max_attempts = 3;
    Fetched f = run_get(make_parts("HTTP", server.port(), "/gone"), get_request());
    EXPECT_EQ(f.result.code, FETCH_FAILED);
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(connection_state().give_up, 1);
}

namespace {

// A server that answers every request alike (after the `first` replies), and
// how many requests the caller allows.
struct RequestBudgetCase {
    const char* name;
    std::vector<ScriptedReply> first;
    std::function<ScriptedReply()> every;
    int max_attempts;
    int requests_left;
    size_t asked;   // requests the server receives, and the result's count
    bool succeeds;
};

ScriptedReply reset_reply() { return ScriptedReply("", After::Reset); }

const RequestBudgetCase kRequestBudgetCases[] = {
    {"Reset", {}, reset_reply, 10, 3, 3, false},
    {"Garbage", {}, [] { return ScriptedReply("\x01\x02 garbage\r\n\r\n", After::Close); }, 10, 3, 3, false},
    {"FoundWithoutLocation", {}, [] { return ScriptedReply(http_response(302, "Found", {}, "moved")); }, 10, 3, 3,
     false},
    {"BadChunk",
     {},
     [] {
         return ScriptedReply(http_response(200, "OK", {"Content-Type: text/html", "Transfer-Encoding: chunked"},
                                            "zz\r\nabc\r\n0\r\n\r\n"));
     },
     10, 3, 3, false},
    {"Silence", {}, [] { return ScriptedReply("", After::Keep); }, 10, 2, 2, false},
    {"MaxAttemptsBoundsItToo", {}, reset_reply, 2, 10, 2, false},
    {"RecoversAfterAReset",
     {reset_reply()},
     [] { return ScriptedReply(http_response(200, "OK", {"Content-Type: text/plain"}, "back")); },
     10, 10, 2, true},
    {"NothingLeftAsksNothing", {}, reset_reply, 10, 0, 0, false},
};

class HttpGetBudget : public HttpGetTest, public ::testing::WithParamInterface<RequestBudgetCase> {};

}  // namespace

// The requests the caller allows bound the retries as max_attempts does, and
// the result says how many were made.
TEST_P(HttpGetBudget, RetriesDrawOnTheRequestsLeft)
{
    const RequestBudgetCase& c = GetParam();
    ScriptedServer server;
    for (const ScriptedReply& r : c.first)
        server.add_reply(r);
    server.set_handler([&c](const std::string&, int) { return c.every(); });
    cfg->max_attempts = c.max_attempts;
    cfg->connection_timeout = 1;
    GetRequest req = get_request();
    req.requests_left = c.requests_left;
    Fetched f = run_get(make_parts("HTTP", server.port(), "/x"), req);
    EXPECT_EQ(server.requests().size(), c.asked);
    EXPECT_EQ(f.result.requests_made, static_cast<int>(c.asked));
    EXPECT_EQ(f.result.code > 0, c.succeeds) << f.result.code;
    if (c.succeeds) {
        EXPECT_EQ(f.body, "back");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HttpGetBudget, ::testing::ValuesIn(kRequestBudgetCases),
                         [](const ::testing::TestParamInfo<RequestBudgetCase>& info) {
                             return std::string(info.param.name);
                         });

// A probe turned into a download asked twice.
TEST_F(HttpGetTest, AnUpgradedProbeCountsBothRequests)
{
    ScriptedServer server;
    server.add_reply("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 4\r\n\r\n");
    server.add_reply(http_response(200, "OK", {"Content-Type: text/html"}, "page"));
    GetRequest req = get_request(kMethodHead);
    req.upgrade_head = 1;
    Fetched f = run_get(make_parts("HTTP", server.port(), "/p.html"), req);
    EXPECT_EQ(f.body, "page");
    EXPECT_EQ(f.result.requests_made, 2);
}

// A GET asked for the head of its answer only (a probe of a server that
// refuses HEAD) ends as a HEAD would: the status, type and final address of
// the answer, none of its body, and the connection, which still holds the
// body, is not used again.
TEST_F(HttpGetTest, AGetAskedForItsHeadOnlyEndsWithTheHead)
{
    const std::string big(200000, 'b');
    struct Case {
        const char* name;
        std::vector<std::string> replies;
        int status;
        const char* type;
        const char* final_path;
    } cases[] = {
        {"a page", {http_response(200, "OK", {"Content-Type: text/html"}, "<p>" + big + "</p>")}, 200, "text/html",
         "/p"},
        {"after a redirect",
         {http_response(302, "Found", {"Location: /q", "Content-Type: text/html"}, "moved"),
          http_response(200, "OK", {"Content-Type: application/json"}, big)},
         200, "application/json", "/q"},
        {"not found", {http_response(404, "Not Found", {"Content-Type: text/html"}, big)}, 404, "text/html", "/p"},
        {"chunked", {http_response(200, "OK", {"Content-Type: text/plain", "Transfer-Encoding: chunked"},
                                   chunked_body({big, big}))},
         200, "text/plain", "/p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        for (const std::string& reply : c.replies)
            server.add_reply(reply);
        server.add_reply(http_response(200, "OK", {"Content-Type: text/plain"}, "next"));
        GetRequest req = get_request();
        req.head_only = true;
        req.seen_check = all_new;
        Fetched f = run_get(make_parts("HTTP", server.port(), "/p"), req);
        EXPECT_EQ(f.result.status, c.status);
        EXPECT_EQ(f.result.code, FETCH_OK);
        EXPECT_EQ(f.result.content_type, c.type);
        EXPECT_EQ(f.parts.address.path, c.final_path);
        EXPECT_FALSE(f.has_body);
        ASSERT_EQ(server.requests().size(), c.replies.size());
        for (const std::string& request : server.requests())
            EXPECT_EQ(first_line(request).rfind("GET ", 0), 0u) << first_line(request);
        const int connections = server.connections();
        Fetched next = run_get(make_parts("HTTP", server.port(), "/next", std::nullopt, std::nullopt,
                                          std::string("http://127.0.0.1/")),
                               get_request());
        EXPECT_EQ(next.body, "next");
        EXPECT_EQ(server.connections(), connections + 1);
    }
}

// The time of a conditional request is that of the asked address's copy:
// a redirect's target, and a retry at that target, are asked without it.
TEST_F(HttpGetTest, ARedirectTargetIsAskedWithoutTheFirstAddresssCondition)
{
    struct Case {
        const char* name;
        std::vector<std::string> target_replies;
    } cases[] = {
        {"answered", {http_response(200, "OK", {"Content-Type: text/plain"}, "target")}},
        {"retried", {http_response(503, "Busy", {"Content-Type: text/plain"}, "busy"),
                     http_response(200, "OK", {"Content-Type: text/plain"}, "target")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.add_reply(http_response(302, "Found", {"Location: /target", "Content-Type: text/html"}, "moved"));
        for (const std::string& reply : c.target_replies)
            server.add_reply(reply);
        GetRequest req = get_request();
        req.seen_check = all_new;
        req.if_modified_since = "Sat, 01 Jan 2000 00:00:00 GMT";
        Fetched f = run_get(make_parts("HTTP", server.port(), "/go"), req);
        EXPECT_EQ(f.body, "target");
        const std::vector<std::string> requests = server.requests();
        ASSERT_EQ(requests.size(), 1 + c.target_replies.size());
        EXPECT_EQ(testsupport::header_of(requests[0], "If-Modified-Since"), "Sat, 01 Jan 2000 00:00:00 GMT");
        for (size_t i = 1; i < requests.size(); ++i) {
            EXPECT_EQ(first_line(requests[i]), "GET /target HTTP/1.1");
            EXPECT_FALSE(testsupport::header_of(requests[i], "If-Modified-Since")) << requests[i];
        }
    }
}

TEST_F(HttpGetTest, ResumedDownloadAsksForTheRest)
{
    ScriptedServer server;
    server.add_reply(http_response(206, "Partial", {"Content-Type: application/octet-stream",
                                                    "Content-Range: bytes 5-9/10"},
                                   "56789"));
    BodyBuffer* body = nullptr;
    buffer_append(&body, "01234", 5, 5);
    GetRequest req = get_request();
    req.expected = 206;
    Fetched f = run_get(make_parts("HTTP", server.port(), "/file.bin"), req, body);
    EXPECT_EQ(f.body, "0123456789");
    EXPECT_EQ(f.result.total_length, 10);
    EXPECT_EQ(f.result.status, 206);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(server.requests()[0].find("Range: bytes=5-\r\n"), std::string::npos);
    EXPECT_EQ(server.requests()[0].find("Accept-Encoding"), std::string::npos);
}

TEST_F(HttpGetTest, LongCharsetIsNotCopied)
{
    ScriptedServer server;
    server.add_reply(http_response(200, "OK", {"Content-Type: text/html; charset=\"" + std::string(150, 'x') + "\""}, "p"));
    Fetched f = run_get(make_parts("HTTP", server.port(), "/"), get_request());
    EXPECT_GT(f.result.code, 0);
    EXPECT_EQ(f.result.response_charset, "");
    EXPECT_EQ(f.result.content_type, "");
}

TEST_F(HttpGetTest, FinalAndRetriedStatuses)
{
    struct Case {
        int status;
        int code;           // expected code; 1 means any success
        size_t requests;
    } cases[] = {
        {304, FETCH_NOT_MODIFIED, 1},
        {416, FETCH_RANGE_NOT_SATISFIABLE, 1},
        {408, 1, 2},
        {404, 1, 1},
    };
    for (const Case& c : cases) {
        ScriptedServer server;
        server.add_reply(http_response(c.status, "Status", {"Content-Type: text/html"}, c.status == 304 ? "" : "x"));
        server.add_reply(http_response(200, "OK", {"Content-Type: text/plain"}, "second"));
        Fetched f = run_get(make_parts("HTTP", server.port(), "/s"), get_request());
        if (c.code == 1)
            EXPECT_GT(f.result.code, 0) << c.status;
        else
            EXPECT_EQ(f.result.code, c.code) << c.status;
        EXPECT_EQ(server.requests().size(), c.requests) << c.status;
    }
}

TEST_F(HttpGetTest, RedirectWithEightBitLocationIsRetriedInTheServerCharset)
{
    ScriptedServer server;
    server.add_reply(http_response(302, "Found", {"Location: /caf\xe9", "Content-Type: text/html; charset=windows-1250"},
                                   ""));
    server.add_reply(http_response(404, "Not Found", {"Content-Type: text/html"}, "no"));
    server.add_reply(http_response(404, "Not Found", {"Content-Type: text/html"}, "still no"));
    GetRequest req = get_request();
    req.seen_check = all_new;
    Fetched f = run_get(make_parts("HTTP", server.port(), "/start"), req);
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(first_line(requests[1]), "GET /caf%e9 HTTP/1.1");
    EXPECT_EQ(first_line(requests[2]), "GET /caf%c3%a9 HTTP/1.1");
    EXPECT_EQ(f.result.status, 404);
    EXPECT_EQ(f.body, "still no");
    EXPECT_EQ(f.result.redirect_hops.size(), 1u);
}

// A Location whose bytes do not read in the charset of its answer is asked
// once as it came: converted, a byte of it would become U+FFFD and name a
// file nobody linked.
TEST_F(HttpGetTest, RedirectWhoseLocationDoesNotReadInItsCharsetIsAskedOnce)
{
    ScriptedServer server;
    server.add_reply(
        http_response(302, "Found", {"Location: /caf\xe9", "Content-Type: text/html; charset=utf-8"}, ""));
    server.add_reply(http_response(404, "Not Found", {"Content-Type: text/html"}, "no"));
    server.add_reply(http_response(200, "OK", {"Content-Type: text/plain"}, "never asked"));
    GetRequest req = get_request();
    req.seen_check = all_new;
    Fetched f = run_get(make_parts("HTTP", server.port(), "/start"), req);
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(first_line(requests[1]), "GET /caf%e9 HTTP/1.1");
    EXPECT_EQ(f.result.status, 404);
    EXPECT_EQ(f.body, "no");
}

TEST_F(HttpGetTest, ConnectionClosedByTheServerIsNotReused)
{
    ScriptedServer server;
    server.add_reply(http_response(200, "OK", {"Content-Type: text/plain"}, "one"), After::Close);
    server.add_reply(http_response(200, "OK", {"Content-Type: text/plain"}, "two"));
    std::string site = "http://127.0.0.1:" + std::to_string(server.port());
    Fetched one = run_get(make_parts("HTTP", server.port(), "/one"), get_request());
    EXPECT_EQ(one.body, "one");
    platform_sleep_ms(50);
    Fetched two = run_get(make_parts("HTTP", server.port(), "/two", std::nullopt, std::nullopt, site + "/one"),
                          get_request());
    EXPECT_EQ(two.body, "two");
    EXPECT_EQ(server.connections(), 2);
    ASSERT_EQ(server.requests().size(), 2u);
    // Sent once on a fresh connection, not retried as a resumption after a
    // failed try on the dead one.
    EXPECT_EQ(server.requests()[1].find("Range:"), std::string::npos) << server.requests()[1];
}

TEST_F(HttpGetTest, ChallengesBetweenRedirectsDoNotGoOnForEver)
{
    // Every redirect target asks for credentials anew, and every answered
    // challenge redirects once more.
    cfg->auth_credentials_head->append(Credential{"u", "p", "R"});
    ScriptedServer server;
    add_start_entry("127.0.0.1", server.port());
    std::atomic<int> answered{0};
    server.set_handler([&answered](const std::string& request, int) {
        // Without a bound of its own the client would go on; the server
        // gives up long before that.
        if (++answered > 200)
            return ScriptedReply("", After::Close);
        if (request.find("Authorization:") == std::string::npos)
            return ScriptedReply(http_response(401, "Unauthorized", {"WWW-Authenticate: Basic realm=\"R\""}, ""));
        int n = path_number(request);
        // Paths that are no prefix of one another, so no answered
        // challenge covers the next target.
        return ScriptedReply(http_response(302, "Found", {"Location: /r/" + std::to_string(n + 1) + "/"}, ""));
    });
    GetRequest req = get_request();
    req.seen_check = all_new;
    cfg->max_attempts = 1;
    Fetched f = run_get(make_parts("HTTP", server.port(), "/r/0/"), req);
    EXPECT_LT(f.result.code, 0);
    EXPECT_GT(server.requests().size(), 8u);
    EXPECT_LT(server.requests().size(), 50u);
}

TEST_F(HttpGetTest, OnlyAChunkedCodingIsReadAsChunks)
{
    const std::string raw = "2\r\nok\r\n0\r\n\r\n";
    struct Case {
        const char* coding;
        std::string body;
    } cases[] = {
        {"chunked", "ok"},
        {"gzip, chunked", "ok"},
        {"x-chunked", raw},
    };
    for (const Case& c : cases) {
        ScriptedServer server;
        server.add_reply("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: " + std::string(c.coding) +
                             "\r\n\r\n" + raw,
                         After::Close);
        cfg->max_attempts = 1;
        Fetched f = run_get(make_parts("HTTP", server.port(), "/t"), get_request());
        EXPECT_EQ(f.result.code, 1) << c.coding;
        EXPECT_EQ(f.body, c.body) << c.coding;
    }
}

namespace {

// A resource of 200 bytes whose server cuts every HTTP/1.1 answer short:
// 10 bytes of the asked range without a length, then the connection ends.
// An HTTP/1.0 request gets the rest of the range whole.
ScriptedReply cut_unless_http10(const std::string& request, const std::string& data)
{
    std::smatch m;
    std::regex_search(request, m, std::regex("Range: bytes=(\\d+)-(\\d+)"));
    const std::size_t first = m.empty() ? 0 : std::stoul(m[1].str());
    const std::size_t last = m.empty() ? data.size() - 1 : std::stoul(m[2].str());
    const std::string range = "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                              std::to_string(data.size());
    if (first_line(request).find("HTTP/1.0") != std::string::npos)
        return {http_response(206, "Partial Content", {range}, data.substr(first, last - first + 1)), After::Close};
    return {"HTTP/1.1 206 Partial Content\r\n" + range + "\r\n\r\n" + data.substr(first, 10), After::Close};
}

struct VersionCase {
    int index;                // the piece the worker takes first
    std::size_t old_requests; // requests sent as HTTP/1.1 before the first HTTP/1.0 one (all: none is)
};

}  // namespace

TEST_F(HttpGetTest, OnlyTheOwnersLateRetriesOfTheFirstPieceAreSentAsHttp10)
{
    std::string data;
    for (int i = 0; i < 200; ++i)
        data.push_back(static_cast<char>('a' + i % 26));
    cfg->server_overloaded_timeout_ms = 16;  // short pauses between the retries
    for (const VersionCase c : {VersionCase{0, 6}, VersionCase{1, 11}}) {
        SCOPED_TRACE(c.index);
        ScriptedServer server;
        server.set_handler([&](const std::string& request, int) { return cut_unless_http10(request, data); });
        const std::uint32_t owner = platform_current_thread_id();
        SegmentJob job;
        job.owner_thread = owner;
        job.address = make_parts("HTTP", server.port(), "/big.bin").address;
        job.method = kMethodGet;
        SegmentJob* listed = segment_job_new(std::move(job));
        auto piece = std::make_unique<SegmentPiece>();
        piece->index = c.index;
        piece->first = 0;
        piece->last = static_cast<std::int64_t>(data.size()) - 1;
        segment_piece_add(std::move(piece), owner);
        EXPECT_EQ(http_segment_worker(listed), 0);

        const std::vector<std::string> requests = server.requests();
        std::size_t old_requests = 0;
        while (old_requests < requests.size() && first_line(requests[old_requests]).find("HTTP/1.1") != std::string::npos)
            ++old_requests;
        EXPECT_EQ(old_requests, c.old_requests);
        for (std::size_t i = old_requests; i < requests.size(); ++i)
            EXPECT_NE(first_line(requests[i]).find("HTTP/1.0"), std::string::npos) << i;
        EXPECT_STREQ(cfg->http_version, "HTTP/1.1") << "the version is set back after the request";
        PieceResult* got = segment_results_head(owner);
        ASSERT_NE(got, nullptr);
        if (c.index == 0) {
            ASSERT_NE(got->body, nullptr);
            EXPECT_EQ(std::string(got->body->data.data(), got->body->length), data);
        }
        segment_result_remove_all(owner);
        segment_job_remove(owner);
        net_close();
        server.stop();
    }
}

namespace {

bool spool_everything(const std::string&) { return true; }

}  // namespace

// A body the caller stores as it came is spilled to a spool under FileRoot
// as it arrives, keeping only a bounded tail in memory; a body that begins
// as a page, one that must be decoded, or one the caller holds whole is
// held in memory.
TEST_F(HttpGetTest, BodiesTheCallerStoresAsTheyCameAreSpooled)
{
    testsupport::TempDir root("harvel_http_spool");
    file_store_set_root(root.slashed());
    cfg->max_doc_size = 100000000;
    std::string bytes(3 * 1024 * 1024 + 7, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        std::string body;
        bool predicate;
        bool spooled;
    };
    const std::vector<Case> cases = {
        {"plain", {"Content-Type: application/octet-stream"}, bytes, true, true},
        {"unknown length", {"Content-Type: application/octet-stream", "Connection: close"}, bytes, true, true},
        {"chunked", {"Content-Type: application/octet-stream", "Transfer-Encoding: chunked"}, bytes, true, true},
        {"begins as a page", {"Content-Type: application/octet-stream"}, "<HTML>" + bytes, true, false},
        {"compressed", {"Content-Type: application/octet-stream", "Content-Encoding: gzip"}, bytes, true, false},
        {"held whole by the caller", {"Content-Type: application/octet-stream"}, bytes, false, false},
    };
    for (const Case& c : cases) {
        ScriptedServer server;
        std::string reply = http_response(200, "OK", c.headers, c.body);
        if (std::string(c.name) == "unknown length")
            reply = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + c.body;
        if (std::string(c.name) == "chunked")
            reply = http_response(200, "OK", c.headers,
                                  chunked_body({c.body.substr(0, 1500000), c.body.substr(1500000, 5),
                                                c.body.substr(1500005)}));
        server.add_reply(reply, ScriptedReply::After::Close);
        GetRequest request = get_request();
        request.spool_body = c.predicate ? spool_everything : nullptr;
        UrlParts parts = make_parts("HTTP", server.port(), "/big.bin");
        BodyBuffer* body = nullptr;
        const FetchResult r = http_get(&body, parts, request);
        EXPECT_GT(r.code, 0) << c.name;
        ASSERT_NE(body, nullptr) << c.name;
        EXPECT_EQ(body->spool != nullptr, c.spooled) << c.name;
        EXPECT_EQ(buffer_total(body), static_cast<int64_t>(c.body.size())) << c.name;
        std::string all = body->spool ? testsupport::read_file(body->spool->path()) : std::string();
        all.append(body->data.data(), body->length);
        EXPECT_TRUE(all == c.body) << c.name;
        if (body->spool) {
            EXPECT_LE(body->length, size_t{2} << 20) << c.name;
        }
        buffer_free(&body);
        net_close();
        http_thread_state_free();
    }
    file_store_set_root("");
}
