#include "http/response.h"

#include <gtest/gtest.h>

#include "http_fixture.h"

namespace {

class ResponseTest : public HttpTest {
protected:
    void SetUp() override
    {
        HttpTest::SetUp();
        http_response_free();
        http_response_new();
        connection_state().result = FetchResult{};
    }
    void head(const std::string& text)
    {
        http_parse_head(cookie_jar(), text.data(), text.size());
    }
};

}  // namespace

TEST_F(ResponseTest, StatusLineAndVersions)
{
    struct Case {
        const char* line;
        std::optional<std::string> version;
        std::optional<std::string> status;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1", "200 OK"},
        {"http/1.0 404 Not Found\r\n\r\n", "http/1.0", "404 Not Found"},
        {"http/1.1 200 OK\r\n\r\n", std::nullopt, "200 OK"},
        {"HTTP/2 200\r\n\r\n", std::nullopt, "200"},
        {"garbage\r\n\r\n", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        http_response_reset();
        head(c.line);
        EXPECT_EQ(http_response().reply_version, c.version) << c.line;
        EXPECT_EQ(http_response().status_text, c.status) << c.line;
    }
}

TEST_F(ResponseTest, HeaderFields)
{
    head("HTTP/1.1 206 Partial\r\n"
         "Content-Type: text/html; charset=\"windows-1250\"\r\n"
         "Content-Range: bytes 0-99/5000\r\n"
         "Content-Length: 100\r\n"
         "Accept-Ranges: bytes\r\n"
         "Retry-After: 120\r\n"
         "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
         "Content-Encoding: gzip\r\n"
         "Location:/next\r\n"
         "Proxy-Connection: close\r\n"
         "WWW-Authenticate: Basic realm=\"R\"\r\n"
         "Set-Cookie: s=1\r\n\r\n");
    const ResponseState& r = http_response();
    const FetchResult& result = connection_state().result;
    EXPECT_EQ(r.status_text, "206 Partial");
    EXPECT_EQ(r.content_charset, "windows-1250");
    EXPECT_EQ(result.total_length, 5000);
    EXPECT_EQ(r.remaining, 100);
    EXPECT_EQ(result.length_known, 1);
    EXPECT_EQ(result.received, 100);
    EXPECT_EQ(r.accept_ranges, 1);
    EXPECT_EQ(r.retry_after_ms, 1000);
    EXPECT_EQ(r.content_file_name, "report.pdf");
    EXPECT_EQ(r.reply_content_encoding, "gzip");
    EXPECT_EQ(r.location, "/next");
    EXPECT_EQ(r.connection_value, "close");
    EXPECT_EQ(r.www_authenticate, "Basic realm=\"R\"");
    ASSERT_EQ(r.reply_cookies.size(), 1u);
    EXPECT_EQ(r.reply_cookies[0].text, "s=1");
}

TEST_F(ResponseTest, LengthsAndChunking)
{
    head("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n");
    EXPECT_EQ(http_response().remaining, INT64_MAX);

    // Chunked framing wins over an announced length, in either order.
    for (const char* text : {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n",
                             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 10\r\n\r\n"}) {
        http_response_reset();
        connection_state().result = FetchResult{};
        head(text);
        EXPECT_EQ(http_response().remaining, 0) << text;
        EXPECT_EQ(connection_state().result.chunked, 1) << text;
        EXPECT_EQ(connection_state().result.length_known, 0) << text;
        EXPECT_EQ(http_response().transfer_encoding, "chunked") << text;
    }
}
