// Decoding of bodies sent with Content-Encoding "gzip" or "deflate".
//
// The decoded size is bounded by the caller's limit (MaxDocSize for fetched
// bodies): a small compressed body that would inflate beyond it is refused
// with CONTENT_DECODE_TOO_LARGE and left as it was, so it cannot exhaust
// memory.
#pragma once

#include <cstddef>
#include <string>

struct BodyBuffer;

// zlib is driven in output steps of this many bytes.
constexpr size_t INFLATE_STEP = 16384;

// Results besides zlib's own non-negative ones. None of them changes the
// input: a body that is not valid compressed data is kept as it came.
constexpr int CONTENT_DECODE_FAILED = -1;     // not handled, empty, or not valid data
constexpr int CONTENT_DECODE_CUT_SHORT = -2;  // valid so far, but the stream ends before its end marker
constexpr int CONTENT_DECODE_TOO_LARGE = -3;  // the decoded body would exceed the limit

// Cursor over the compressed bytes while the gzip header is read.
struct GzInput {
    const unsigned char* data = nullptr;
    size_t length = 0;
    size_t position = 0;
};

// The next input byte (0..255), or -1 when no input is left.
int gz_next_byte(GzInput& stream);

// Byte-level forms: decode `length` bytes into `out` (which is only written
// on success). Results: the last zlib result (>= 0) on success, which needs
// the stream's end marker; CONTENT_DECODE_CUT_SHORT, CONTENT_DECODE_TOO_LARGE
// or CONTENT_DECODE_FAILED otherwise.
int inflate_zlib_bytes(const unsigned char* data, size_t length, size_t limit, std::string& out);
int inflate_gzip_bytes(const unsigned char* data, size_t length, size_t start, size_t limit,
                       std::string& out);
// Chooses the form by the whole encoding text ("gzip" or "deflate", any
// case); any other text gives CONTENT_DECODE_FAILED.
int content_decode_bytes(const unsigned char* data, size_t length, const char* content_encoding,
                         size_t start, size_t limit, std::string& out);

// Decodes the body in place, limited by the calling thread's MaxDocSize.
// `start` is the offset at which the compressed data begins. On failure the
// body is left unchanged.
int content_decode(BodyBuffer** body, const char* content_encoding, int start);
int inflate_zlib(BodyBuffer** body);
int inflate_gzip(BodyBuffer** body, int start);
