#include "http/content_decoding.h"

#include <zlib.h>


#include <cstring>
#include <vector>

#include "config/config.h"
#include "http/connection.h"
#include "runtime/ascii.h"
#include "runtime/body_buffer.h"

namespace {

// Runs zlib over the input in fixed output steps with Z_SYNC_FLUSH. The
// stream has been initialised by the caller. Only a stream that reaches its
// end marker is decoded; one whose input runs out before it was cut short.
int drive_inflate(z_stream& zs, size_t limit, std::string& out)
{
    std::vector<unsigned char> step(INFLATE_STEP);
    std::string accumulated;
    int result = Z_OK;
    for (;;) {
        zs.next_out = step.data();
        zs.avail_out = static_cast<uInt>(step.size());
        result = inflate(&zs, Z_SYNC_FLUSH);
        // Z_BUF_ERROR: no progress was possible, which with output room
        // left means the input ran out.
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
            break;
        size_t produced = step.size() - zs.avail_out;
        if (produced > limit || accumulated.size() > limit - produced)
            return CONTENT_DECODE_TOO_LARGE;
        accumulated.append(reinterpret_cast<const char*>(step.data()), produced);
        if (result == Z_STREAM_END)
            break;
        if (zs.avail_in == 0 && zs.avail_out != 0)
            return CONTENT_DECODE_CUT_SHORT;
        if (produced == 0)
            break;  // no progress with input left: not valid data
    }
    // zlib's own data error shares its number with the size refusal above;
    // every result but the stream's end (a dictionary asked for, a data
    // error) is one plain failure here.
    if (result != Z_STREAM_END)
        return CONTENT_DECODE_FAILED;
    out = std::move(accumulated);
    return result;
}

int inflate_with(const unsigned char* data, size_t length, int window_bits, size_t limit,
                 std::string& out)
{
    z_stream zs{};
    // zlib counts its input in 32-bit units; a body beyond that is not one
    // this program accepts anyway.
    if (length > 0xFFFFFFFFu)
        return CONTENT_DECODE_FAILED;
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(length);
    int rc = window_bits == 0 ? inflateInit(&zs) : inflateInit2(&zs, window_bits);
    if (rc != Z_OK)
        return rc < 0 ? CONTENT_DECODE_FAILED : rc;
    int result = drive_inflate(zs, limit, out);
    inflateEnd(&zs);
    return result;
}

}  // namespace

int gz_next_byte(GzInput& stream)
{
    if (stream.data == nullptr || stream.position >= stream.length)
        return -1;
    return stream.data[stream.position++];
}

int inflate_zlib_bytes(const unsigned char* data, size_t length, size_t limit, std::string& out)
{
    if (data == nullptr || length == 0)
        return CONTENT_DECODE_FAILED;
    return inflate_with(data, length, 0, limit, out);
}

int inflate_gzip_bytes(const unsigned char* data, size_t length, size_t start, size_t limit,
                       std::string& out)
{
    if (data == nullptr || length == 0 || start >= length)
        return CONTENT_DECODE_FAILED;
    GzInput in{data, length, start};
    // The magic bytes are skipped when present; a body without them is
    // read from the method byte on.
    if (length - start >= 2 && data[start] == 0x1F && data[start + 1] == 0x8B)
        in.position += 2;
    int method = gz_next_byte(in);
    int flags = gz_next_byte(in);
    if (method != 8 || flags < 0 || (flags & 0xE0) != 0)
        return CONTENT_DECODE_FAILED;
    for (int i = 0; i < 6; ++i)  // modification time, extra flags, operating system
        gz_next_byte(in);
    if (flags & 0x04) {  // FEXTRA
        int lo = gz_next_byte(in);
        int hi = gz_next_byte(in);
        if (lo >= 0 && hi >= 0) {
            for (int n = lo | (hi << 8); n > 0 && gz_next_byte(in) >= 0; --n) {
            }
        }
    }
    for (int bit : {0x08, 0x10}) {  // FNAME, FCOMMENT
        if (flags & bit) {
            int c;
            do {
                c = gz_next_byte(in);
            } while (c > 0);
        }
    }
    if (flags & 0x02) {  // FHCRC
        gz_next_byte(in);
        gz_next_byte(in);
    }
    // The trailer is neither read nor checked; data after the first member
    // is ignored.
    return inflate_with(data + in.position, length - in.position, -15, limit, out);
}

int content_decode_bytes(const unsigned char* data, size_t length, const char* content_encoding,
                         size_t start, size_t limit, std::string& out)
{
    if (content_encoding == nullptr)
        return CONTENT_DECODE_FAILED;
    if (ascii_equal_ci(content_encoding, "gzip"))
        return inflate_gzip_bytes(data, length, start, limit, out);
    if (ascii_equal_ci(content_encoding, "deflate")) {
        if (start >= length)
            return CONTENT_DECODE_FAILED;
        return inflate_zlib_bytes(data + start, length - start, limit, out);
    }
    return CONTENT_DECODE_FAILED;
}

namespace {

size_t decode_limit()
{
    int max = net_config().max_doc_size;
    return max > 0 ? static_cast<size_t>(max) : 0;
}

int decode_into_body(BodyBuffer** body, int (*decode)(const unsigned char*, size_t, size_t, size_t, std::string&),
                     size_t start)
{
    if (body == nullptr || *body == nullptr || (*body)->length == 0)
        return CONTENT_DECODE_FAILED;
    std::string out;
    int rc = decode(reinterpret_cast<const unsigned char*>((*body)->data.data()), (*body)->length, start,
                    decode_limit(), out);
    if (rc >= 0)
        buffer_replace(body, out.data(), out.size());
    return rc;
}

int zlib_form(const unsigned char* data, size_t length, size_t start, size_t limit, std::string& out)
{
    if (start >= length)
        return CONTENT_DECODE_FAILED;
    return inflate_zlib_bytes(data + start, length - start, limit, out);
}

}  // namespace

int inflate_zlib(BodyBuffer** body)
{
    return decode_into_body(body, zlib_form, 0);
}

int inflate_gzip(BodyBuffer** body, int start)
{
    return decode_into_body(body, inflate_gzip_bytes, start > 0 ? static_cast<size_t>(start) : 0);
}

int content_decode(BodyBuffer** body, const char* content_encoding, int start)
{
    if (content_encoding == nullptr)
        return CONTENT_DECODE_FAILED;
    if (ascii_equal_ci(content_encoding, "gzip"))
        return inflate_gzip(body, start);
    if (ascii_equal_ci(content_encoding, "deflate"))
        return inflate_zlib(body);
    return CONTENT_DECODE_FAILED;
}
