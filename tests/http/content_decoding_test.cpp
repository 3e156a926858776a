#include "http/content_decoding.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "http_fixture.h"
#include "runtime/body_buffer.h"

namespace {

// window_bits: 15 zlib wrapper, 31 gzip, -15 raw deflate.
// `dictionary` (when not empty) is preset: the stream then cannot be read
// without it.
std::string compress_with(const std::string& data, int window_bits, const std::string& dictionary = {})
{
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY), Z_OK);
    if (!dictionary.empty()) {
        EXPECT_EQ(deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dictionary.data()),
                                       static_cast<uInt>(dictionary.size())),
                  Z_OK);
    }
    std::string out(deflateBound(&zs, data.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string gzip(const std::string& data)
{
    return compress_with(data, 31);
}

int decode(const std::string& in, const char* encoding, std::string& out, size_t limit = 1 << 24)
{
    return content_decode_bytes(reinterpret_cast<const unsigned char*>(in.data()), in.size(), encoding, 0, limit, out);
}

std::string text_of(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return s;
}

}  // namespace

TEST(ContentDecoding, EncodingNamesAreMatchedWhole)
{
    const std::string plain = "<html>hello</html>";
    const std::string gz = gzip(plain);
    struct Case {
        const char* encoding;
        bool decoded;
    } cases[] = {
        {"gzip", true}, {"GZIP", true}, {"Gzip", true}, {"x-gzip", false}, {"gzip, deflate", false}, {"", false},
    };
    for (const Case& c : cases) {
        std::string out;
        int rc = decode(gz, c.encoding, out);
        EXPECT_EQ(rc >= 0, c.decoded) << c.encoding;
        if (c.decoded) {
            EXPECT_EQ(out, plain) << c.encoding;
        }
    }
}

TEST(ContentDecoding, DeflateNeedsTheZlibWrapper)
{
    const std::string plain = text_of(3000);
    std::string out;
    EXPECT_GE(decode(compress_with(plain, 15), "deflate", out), 0);
    EXPECT_EQ(out, plain);
    std::string raw_out = "untouched";
    EXPECT_LT(decode(compress_with(plain, -15), "deflate", raw_out), 0);
    EXPECT_EQ(raw_out, "untouched");
}

TEST(ContentDecoding, GzipHeaderVariants)
{
    const std::string plain = text_of(500);
    std::string gz = gzip(plain);

    std::string out;
    // Without the two magic bytes the header is read from the method byte.
    EXPECT_GE(decode(gz.substr(2), "gzip", out), 0);
    EXPECT_EQ(out, plain);

    // A corrupt trailer is not checked.
    std::string bad_trailer = gz;
    bad_trailer[bad_trailer.size() - 1] ^= 0x55;
    bad_trailer[bad_trailer.size() - 6] ^= 0x55;
    out.clear();
    EXPECT_GE(decode(bad_trailer, "gzip", out), 0);
    EXPECT_EQ(out, plain);

    // Optional header fields are skipped.
    std::string with_name = gz;
    with_name[3] = 0x08 | 0x10;  // FNAME and FCOMMENT
    with_name.insert(10, std::string("name.txt\0comment\0", 17));
    out.clear();
    EXPECT_GE(decode(with_name, "gzip", out), 0);
    EXPECT_EQ(out, plain);

    // Another method or reserved flag bits are refused.
    std::string other_method = gz;
    other_method[2] = 7;
    EXPECT_EQ(decode(other_method, "gzip", out), CONTENT_DECODE_FAILED);
    std::string reserved = gz;
    reserved[3] = static_cast<char>(0x20);
    EXPECT_EQ(decode(reserved, "gzip", out), CONTENT_DECODE_FAILED);
}

TEST(ContentDecoding, OutputStepBoundariesAndEmptyOutput)
{
    for (size_t n : {INFLATE_STEP - 1, INFLATE_STEP, INFLATE_STEP + 1, 3 * INFLATE_STEP}) {
        const std::string plain = text_of(n);
        std::string out;
        EXPECT_GE(decode(gzip(plain), "gzip", out), 0) << n;
        EXPECT_EQ(out.size(), n);
        EXPECT_EQ(out, plain);
    }
    std::string out = "something";
    EXPECT_GE(decode(gzip(""), "gzip", out), 0);
    EXPECT_TRUE(out.empty());
}

TEST(ContentDecoding, DecodedSizeIsBounded)
{
    // Ten megabytes of zeros compress to a few kilobytes.
    const std::string bomb = gzip(std::string(10 * 1024 * 1024, '\0'));
    ASSERT_LT(bomb.size(), 64u * 1024);
    std::string out = "unchanged";
    EXPECT_EQ(decode(bomb, "gzip", out, 1024 * 1024), CONTENT_DECODE_TOO_LARGE);
    EXPECT_EQ(out, "unchanged");
    // Exactly at the limit is accepted.
    const std::string plain = text_of(40000);
    EXPECT_GE(decode(gzip(plain), "gzip", out, plain.size()), 0);
    EXPECT_EQ(out, plain);
    EXPECT_EQ(decode(gzip(plain), "gzip", out, plain.size() - 1), CONTENT_DECODE_TOO_LARGE);
}

TEST(ContentDecoding, InvalidDataLeavesTheInputAlone)
{
    std::string out = "kept";
    EXPECT_LT(decode("this is not compressed at all", "deflate", out), 0);
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(decode("", "gzip", out), CONTENT_DECODE_FAILED);
}

class ContentDecodeBody : public HttpTest {};

TEST_F(ContentDecodeBody, DecodesTheBodyInPlaceWithinMaxDocSize)
{
    const std::string plain = text_of(20000);
    const std::string gz = gzip(plain);
    BodyBuffer* body = nullptr;
    buffer_append(&body, gz.data(), static_cast<int64_t>(gz.size()), static_cast<int64_t>(gz.size()));
    EXPECT_GE(content_decode(&body, "gzip", 0), 0);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(std::string(body->data.data(), body->length), plain);
    EXPECT_EQ(body->data[body->length], '\0');
    buffer_free(&body);

    cfg->max_doc_size = 10000;
    buffer_append(&body, gz.data(), static_cast<int64_t>(gz.size()), static_cast<int64_t>(gz.size()));
    EXPECT_EQ(content_decode(&body, "gzip", 0), CONTENT_DECODE_TOO_LARGE);
    EXPECT_EQ(std::string(body->data.data(), body->length), gz);
    buffer_free(&body);

    EXPECT_EQ(content_decode(&body, "gzip", 0), CONTENT_DECODE_FAILED);
    EXPECT_EQ(body, nullptr);
}

TEST(ContentDecoding, StreamWithoutItsEndMarkerIsCutShort)
{
    const std::string plain = text_of(3 * INFLATE_STEP + 100);
    const std::string gz = gzip(plain);
    const std::string zl = compress_with(plain, 15);
    struct Case {
        const char* what;
        std::string bytes;
        const char* encoding;
    } cases[] = {
        {"gzip, half", gz.substr(0, gz.size() / 2), "gzip"},
        {"gzip, header and one byte", gz.substr(0, 11), "gzip"},
        {"gzip, header alone", gz.substr(0, 10), "gzip"},
        {"deflate, half", zl.substr(0, zl.size() / 2), "deflate"},
        {"deflate, without its check value", zl.substr(0, zl.size() - 4), "deflate"},
    };
    for (const Case& c : cases) {
        std::string out = "untouched";
        EXPECT_EQ(decode(c.bytes, c.encoding, out), CONTENT_DECODE_CUT_SHORT) << c.what;
        EXPECT_EQ(out, "untouched") << c.what;
    }
    // A stream that needs a dictionary is no data this program reads.
    std::string out = "untouched";
    EXPECT_EQ(decode(compress_with(plain, 15, "a dictionary the reader does not have"), "deflate", out), CONTENT_DECODE_FAILED);
    EXPECT_EQ(out, "untouched");
}

// The plug-in's operation tells the dispatcher what became of the body: an
// invalid or raw-deflate body is kept as it came, a cut stream is a bad
// answer, an explosive one is over the size limit.
TEST_F(ContentDecodeBody, PluginResultsKeepInvalidDataApartFromTheSizeLimit)
{
    const std::string plain = text_of(20000);
    const std::string gz = gzip(plain);
    struct Case {
        const char* what;
        std::string bytes;
        const char* encoding;
        int result;  // 1 stands for any success
        bool decoded;
    } cases[] = {
        {"gzip", gz, "gzip", 1, true},
        {"raw deflate", compress_with(plain, -15), "deflate", 0, false},
        {"gzip header before garbage", gz.substr(0, 10) + "\xff\xff\xff\xff this is no deflate data", "gzip", 0,
         false},
        {"not compressed at all", "<html>plain</html>", "gzip", 0, false},
        {"cut short", gz.substr(0, gz.size() / 2), "gzip", FETCH_BAD_ANSWER, false},
        {"past MaxDocSize", gzip(std::string(2 * 1024 * 1024, 'z')), "gzip", FETCH_SIZE_LIMIT, false},
    };
    for (const Case& c : cases) {
        BodyBuffer* body = nullptr;
        buffer_append(&body, c.bytes.data(), static_cast<int64_t>(c.bytes.size()),
                      static_cast<int64_t>(c.bytes.size()));
        int rc = http_decode_body(&body, c.encoding, 0);
        if (c.result == 1)
            EXPECT_GT(rc, 0) << c.what;
        else
            EXPECT_EQ(rc, c.result) << c.what;
        ASSERT_NE(body, nullptr) << c.what;
        EXPECT_EQ(std::string(body->data.data(), body->length), c.decoded ? plain : c.bytes) << c.what;
        buffer_free(&body);
    }
}
