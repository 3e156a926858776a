// The chunked transfer coding: a decoder fed with raw bytes as they come,
// and the reading of the rest of a chunked body from the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct BodyBuffer;

// Longest chunk-size line (with its extensions) and trailer accepted.
constexpr size_t HTTP_MAX_CHUNK_LINE = 4096;
constexpr size_t HTTP_MAX_TRAILER = 64 * 1024;
// Most bytes between one chunk's data and the next (line breaks, blank
// lines and the size line): a peer that sends only line breaks never ends
// its body otherwise.
constexpr size_t HTTP_MAX_CHUNK_FRAMING = 2 * HTTP_MAX_CHUNK_LINE;

// Decoder of the chunked transfer coding, fed with raw bytes as they come.
struct ChunkDecoder {
    enum Phase { SizeLine, Data, DataEnd, Trailer, Done };
    Phase phase = SizeLine;
    std::string line;    // the part of a size or trailer line read so far
    int64_t left = 0;    // bytes left of the current chunk
    int64_t total = 0;   // decoded bytes so far
    size_t trailer = 0;  // bytes of trailer lines so far
    size_t extra = 0;    // bytes that came after the end of the body
    size_t framing = 0;  // line breaks, blank lines and size line since the last data
};

// Feeds `n` raw bytes; decoded bytes are appended to `out`. Returns 0, -2
// (a malformed or oversized size line, a size that does not fit) or -3
// (the body would exceed `limit` bytes).
int chunk_feed(ChunkDecoder& decoder, const char* data, size_t n, std::string& out, int64_t limit);

// Reads the rest of a chunked body from the calling thread's connection into
// *body (the bytes in hand have been decoded and appended already), going on
// with `decoder`. `remaining` follows the bytes left of the current chunk (0
// once the body is complete). The last read's count (> 0), -3 beyond `limit`
// (MaxDocSize), -2 for a malformed chunk, -206 when the connection ended
// early, or a failed read's result. With `spool` the decoded bytes are
// spilled to the body's spool as they come (see spill_held_body); a spool
// that cannot take them ends the read with FETCH_FAILED.
int64_t http_read_chunked_body(ChunkDecoder& decoder, BodyBuffer** body, int64_t limit, int64_t& remaining,
                               bool spool = false);
