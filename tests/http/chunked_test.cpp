#include "http/chunked.h"

#include <gtest/gtest.h>

#include "http_fixture.h"
#include "runtime/strings.h"
#include "tests/support/scripted_server.h"

using testsupport::ScriptedReply;
using testsupport::ScriptedServer;
using After = ScriptedReply::After;

namespace {

std::string repeated(const std::string& piece, size_t times)
{
    std::string s;
    for (size_t i = 0; i < times; ++i)
        s += piece;
    return s;
}

int64_t decode_all(const std::string& raw, std::string& out, ChunkDecoder& d, int64_t limit = 1 << 20)
{
    return chunk_feed(d, raw.data(), raw.size(), out, limit);
}

}  // namespace

TEST(ChunkDecoding, EverySplitGivesTheSameBody)
{
    const std::string raw = "\r\n4;ext=\"a;b\"\r\nWiki\r\n5 \r\npedia\r\n000E\r\n in\r\n\r\nchunks.\r\n0\r\nT: 1\r\n\r\n";
    for (size_t a = 0; a <= raw.size(); ++a) {
        ChunkDecoder d;
        std::string out;
        ASSERT_EQ(chunk_feed(d, raw.data(), a, out, 1000), 0) << a;
        ASSERT_EQ(chunk_feed(d, raw.data() + a, raw.size() - a, out, 1000), 0) << a;
        EXPECT_EQ(out, "Wikipedia in\r\n\r\nchunks.") << a;
        EXPECT_EQ(d.phase, ChunkDecoder::Done) << a;
        EXPECT_EQ(d.extra, 0u) << a;
    }
}

TEST(ChunkDecoding, SizeLinesAndLimits)
{
    struct Case {
        std::string raw;
        int64_t limit;
        int result;
    } cases[] = {
        {"3;x=1\r\nabc\r\n0\r\n\r\n", 100, 0},
        {"3 ; x\r\nabc\r\n0\r\n\r\n", 100, 0},
        {"00000003\r\nabc\r\n0\r\n\r\n", 100, 0},
        {"0000000000003\r\nabc\r\n0\r\n\r\n", 100, 0},  // leading zeros are not digits that count
        {"123456789\r\n", 1LL << 40, -2},               // nine significant digits
        {"80000000\r\n", 1LL << 40, -2},                // beyond 31 bits
        {"g\r\n", 100, -2},
        {"3x\r\nabc\r\n", 100, -2},
        {"\r\n", 100, 0},
        {std::string(5000, '1') + "\r\n", 100, -2},    // longer than any size line
        {"65\r\n", 100, -3},                           // 101 bytes would exceed the limit
        {"64\r\n", 100, 0},
        {"0\r\n" + std::string(70000, 'T') + "\r\n\r\n", 100, -2},  // endless trailer
        {"4\r\nWiki\r\n\r\n5\r\npedia\r\n0\r\n\r\n", 100, 0},  // one blank line between chunks
        {"4\r\nWiki" + repeated("\r\n", 20000), 100, -2},           // nothing but line breaks
        {"4\r\nWiki" + std::string(20000, '\r'), 100, -2},
    };
    for (const Case& c : cases) {
        ChunkDecoder d;
        std::string out;
        EXPECT_EQ(decode_all(c.raw, out, d, c.limit), c.result) << c.raw.substr(0, 40);
    }
}

TEST(ChunkDecoding, BytesAfterTheEndAreCounted)
{
    ChunkDecoder d;
    std::string out;
    std::string raw = "2\r\nok\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n";
    EXPECT_EQ(decode_all(raw, out, d), 0);
    EXPECT_EQ(out, "ok");
    EXPECT_EQ(d.extra, 17u);
}

namespace {

// Reads a chunked body as it follows a head: the server answers the
// request with `raw` only, and the decoder starts at the body.
struct ChunkedRead {
    int64_t result = 0;
    std::string body;
    int64_t remaining = -1;
};

class ChunkedBodyReading : public HttpTest {
protected:
    ChunkedRead read(const std::string& raw, After after, int64_t limit)
    {
        ScriptedServer server;
        server.add_reply(ScriptedReply(raw, after));
        http_response().request.scheme = "HTTP";
        EXPECT_EQ(net_open("127.0.0.1", server.port(), 1), 1);
        EXPECT_GT(net_send("GET / HTTP/1.1\r\n\r\n", 18), 0);
        ChunkDecoder decoder;
        BodyBuffer* body = nullptr;
        ChunkedRead out;
        out.result = http_read_chunked_body(decoder, &body, limit, out.remaining);
        if (body != nullptr)
            out.body.assign(body->data.data(), body->length);
        buffer_free(&body);
        net_close();
        return out;
    }
};

}  // namespace

TEST_F(ChunkedBodyReading, HowABodyEnds)
{
    struct Case {
        const char* what;
        std::string raw;
        After after;
        int64_t limit;
        int64_t result;  // 1 stands for any count above 0
        std::string body;
    } cases[] = {
        {"complete", "5\r\nhello\r\n3\r\n, w\r\n0\r\n\r\n", After::Keep, 100, 1, "hello, w"},
        {"cut inside a chunk", "5\r\nhel", After::Close, 100, FETCH_RANGE_INCOMPLETE, "hel"},
        {"cut before the last chunk", "5\r\nhello\r\n", After::Close, 100, FETCH_RANGE_INCOMPLETE, "hello"},
        {"only the closing line missing", "5\r\nhello\r\n0\r\n", After::Close, 100, 1, "hello"},
        {"malformed size", "zz\r\n", After::Keep, 100, FETCH_BAD_ANSWER, ""},
        {"beyond the limit", "65\r\n", After::Keep, 100, FETCH_SIZE_LIMIT, ""},
    };
    for (const Case& c : cases) {
        ChunkedRead r = read(c.raw, c.after, c.limit);
        if (c.result == 1) {
            EXPECT_GT(r.result, 0) << c.what;
        } else {
            EXPECT_EQ(r.result, c.result) << c.what;
        }
        EXPECT_EQ(r.body, c.body) << c.what;
        if (r.result > 0) {
            EXPECT_EQ(r.remaining, 0) << c.what;
        }
    }
}

TEST_F(ChunkedBodyReading, ABodyAlreadyBeyondTheLimitReadsNothing)
{
    ChunkDecoder decoder;
    BodyBuffer* body = nullptr;
    buffer_append(&body, "0123456789", 10, 10);
    int64_t remaining = 7;
    EXPECT_EQ(http_read_chunked_body(decoder, &body, 9, remaining), FETCH_SIZE_LIMIT);
    EXPECT_EQ(remaining, 7);
    buffer_free(&body);
}
