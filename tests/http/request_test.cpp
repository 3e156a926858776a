#include "http/request.h"

#include <gtest/gtest.h>

#include "http/auth.h"
#include "runtime/codecs.h"
#include "http_fixture.h"
#include "runtime/strings.h"

namespace {

const std::string kAgent = "User-Agent: Mozilla/4.0 compatible Brenvik/0.11 2018 (https://example.org/harvel)\r\n\r\n";

class RequestTest : public HttpTest {
protected:
    std::string build(const char* method, const char* path, const char* query, const char* post, uint16_t port,
                      int expected = 200, int64_t start = 0, int64_t end = 0, const char* referer = nullptr,
                      const char* ims = nullptr, int no_compression = 0)
    {
        connection_state().response.reset();
        auto given = [](const char* text) { return text != nullptr ? std::optional<std::string>(text) : std::nullopt; };
        http_request_setup(Address{"HTTP", "h", port, path, given(query), given(post)}, referer);
        RequestBuffer rb;
        EXPECT_EQ(http_build_request(cookie_jar(), rb, {method, expected, start, end, ims, no_compression}), 1);
        return rb.request;
    }

    void cache_credential(const char* path)
    {
        cfg->auth_credentials_head->append(Credential{"u", "p", "h:80"});
        ResponseState r;
        r.request.host = "h";
        r.request.port = 80;
        r.request.path = path;
        r.www_authenticate = "Basic realm=\"x\"";
        ASSERT_EQ(auth_store_basic(cookie_jar(), r), 1);
    }
};

}  // namespace

TEST_F(RequestTest, ByteExactRequests)
{
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        const char* query;
        const char* post;
        uint16_t port;
        std::string expected;
    } cases[] = {
        {"plain GET", kMethodGet, "/index.html", nullptr, nullptr, 80,
         "GET /index.html HTTP/1.1\r\nHost: h\r\nAccept-Language: cs \r\n"
         "Accept-Encoding: gzip, deflate, identity\r\n" + kAgent},
        {"encoded path and query, port 8080", kMethodGet, "/a b", "x=1&y=2 3", nullptr, 8080,
         "GET /a%20b?x=1&y=2%203 HTTP/1.1\r\nHost: h:8080\r\nAccept-Language: cs \r\n"
         "Accept-Encoding: gzip, deflate, identity\r\n" + kAgent},
        {"port 443 has no port in Host", kMethodGet, "/", nullptr, nullptr, 443,
         "GET / HTTP/1.1\r\nHost: h\r\nAccept-Language: cs \r\nAccept-Encoding: gzip, deflate, identity\r\n" + kAgent},
        {"port 21", kMethodGet, "/", nullptr, nullptr, 21,
         "GET / HTTP/1.1\r\nHost: h\r\nAccept-Language: cs \r\nAccept-Encoding: gzip, deflate, identity\r\n" + kAgent},
        {"port 0", kMethodGet, "/", nullptr, nullptr, 0,
         "GET / HTTP/1.1\r\nHost: h\r\nAccept-Language: cs \r\nAccept-Encoding: gzip, deflate, identity\r\n" + kAgent},
        {"POST data in a GET", kMethodGet, "/f", nullptr, "a=1&b=2", 80,
         "GET /f HTTP/1.1\r\nHost: h\r\nConnection: Keep-Alive\r\nAccept-Language: cs \r\n"
         "Accept-Encoding: gzip, deflate, identity\r\n" + kAgent},
        {"form POST", kMethodPost, "/f", "x=1", "a=1 2&&b=3", 80,
         "POST /f?x=1 HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: 11\r\nConnection: Keep-Alive\r\nAccept-Language: cs \r\n"
         "Accept-Encoding: gzip, deflate, identity\r\n" + kAgent + "a=1%202&b=3\r\n"},
        // The path's '&' is a byte of the server's name (references were
        // read where the address was taken from a page); the query's are read.
        {"entities in path and query", kMethodGet, "/a&amp;b", "p=1&amp;q=2", nullptr, 80,
         "GET /a&amp;b?p=1&q=2 HTTP/1.1\r\nHost: h\r\nAccept-Language: cs \r\n"
         "Accept-Encoding: gzip, deflate, identity\r\n" + kAgent},
        {"escaped reference in path", kMethodGet, "/x%26lt;y/x%3Cy", nullptr, nullptr, 80,
         "GET /x%26lt;y/x%3cy HTTP/1.1\r\nHost: h\r\nAccept-Language: cs \r\n"
         "Accept-Encoding: gzip, deflate, identity\r\n" + kAgent},
    };
    for (const Case& c : cases)
        EXPECT_EQ(build(c.method, c.path, c.query, c.post, c.port), c.expected) << c.name;
}

TEST_F(RequestTest, EncodedReservedCharactersStayEncoded)
{
    std::string req = build(kMethodGet, "/a%2Fb/c%3Fd%23e%25f%26g%3Dh%41", "q=a%26b%3Dc&r=%25%3F%2F%23&s=%41", nullptr, 80);
    EXPECT_EQ(req.substr(0, req.find("\r\n")),
              "GET /a%2Fb/c%3Fd%23e%25f%26g%3DhA?q=a%26b%3Dc&r=%25%3F%2F%23&s=A HTTP/1.1");
}

TEST_F(RequestTest, LineBreaksNeverReachTheHead)
{
    std::string req = build(kMethodGet, "/a\r\nX-Evil: 1", nullptr, nullptr, 80, 200, 0, 0,
                            "http://h/\r\nX-Evil: 2", "Sat, 01 Jan 2000\r\nX-Evil: 3");
    EXPECT_EQ(req.find("\r\nX-Evil"), std::string::npos) << req;
    EXPECT_NE(req.find("Referer: http://h/X-Evil: 2\r\n"), std::string::npos) << req;
}

TEST_F(RequestTest, RangeAndAuthorizationOrder)
{
    cache_credential("/");
    const std::string auth = "Authorization: Basic " + base64_encode("u:p") + "\r\n";
    std::string without_query = build(kMethodGet, "/f.bin", nullptr, nullptr, 80, 206, 100, 0);
    EXPECT_NE(without_query.find("Host: h\r\n" + auth + "Range: bytes=100-\r\n"), std::string::npos) << without_query;
    std::string with_query = build(kMethodGet, "/f.bin", "v=1", nullptr, 80, 206, 100, 199);
    EXPECT_NE(with_query.find("Host: h\r\nRange: bytes=100-199\r\n" + auth), std::string::npos) << with_query;
    std::string head = build(kMethodHead, "/f.bin", nullptr, nullptr, 80, 206, 100, 0);
    EXPECT_EQ(head.find("Range:"), std::string::npos) << head;
    EXPECT_NE(head.find(auth), std::string::npos);
}

TEST_F(RequestTest, OptionalHeadersInTheirOrder)
{
    cfg->server_side_cache = 0;
    ResponseState r;
    r.request.host = "h";
    cookie_store(cookie_jar(), r, "sid=42");
    std::string req = build(kMethodGet, "/", nullptr, nullptr, 80, 200, 0, 0, "http://h/from.html",
                            "Sat, 01 Jan 2000 00:00:00 GMT", 1);
    EXPECT_EQ(req,
              "GET / HTTP/1.1\r\nHost: h\r\nCookie: sid=42\r\nAccept-Language: cs \r\n"
              "Referer: http://h/from.html\r\nPragma: no-cache\r\n"
              "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n" +
                  kAgent);
    cfg->accept_compressed = 1;
    EXPECT_EQ(build(kMethodGet, "/", nullptr, nullptr, 80).find("Accept-Encoding"), std::string::npos);
}

TEST_F(RequestTest, HttpVersionComesFromTheConfiguration)
{
    copy_bounded(cfg->http_version, "HTTP/1.0");
    std::string req = build(kMethodHead, "/", nullptr, nullptr, 80);
    EXPECT_EQ(req.substr(0, req.find("\r\n")), "HEAD / HTTP/1.0");
}

TEST_F(RequestTest, ChallengeWithoutCredentialWritesNothing)
{
    http_request_setup(Address{"HTTP", "h", 80, "/", std::nullopt, std::nullopt}, nullptr);
    connection_state().response->www_authenticate = "Basic realm=\"none\"";
    RequestBuffer rb;
    rb.request = "previous";
    EXPECT_EQ(http_build_request(cookie_jar(), rb, {kMethodGet, 200, 0, 0, nullptr, 0}), 0);
    EXPECT_EQ(rb.request, "previous");
}
