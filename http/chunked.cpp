#include "http/chunked.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "http/connection.h"
#include "runtime/ascii.h"
#include "runtime/body_buffer.h"
#include "runtime/body_spill.h"
#include "runtime/console.h"
#include "runtime/strings.h"

namespace {

void feed_data(ChunkDecoder& d, const char* p, size_t n, size_t& i, std::string& out)
{
    size_t take = std::min<size_t>(n - i, static_cast<size_t>(d.left));
    out.append(p + i, take);
    i += take;
    d.left -= static_cast<int64_t>(take);
    d.total += static_cast<int64_t>(take);
    if (d.left == 0)
        d.phase = ChunkDecoder::DataEnd;
}

// The line break after a chunk's data; servers that leave it out are still
// understood, so anything else already belongs to the next size line.
void feed_data_end(ChunkDecoder& d, char ch, size_t& i)
{
    if (ch == '\r') {
        ++i;
    } else if (ch == '\n') {
        ++i;
        d.phase = ChunkDecoder::SizeLine;
    } else {
        d.phase = ChunkDecoder::SizeLine;
    }
}

// The size of a complete size line: nothing for a blank line (tolerated
// between chunks), -1 when the line is not a size.
std::optional<int64_t> chunk_size_of(const std::string& line)
{
    size_t k = 0;
    while (k < line.size() && (line[k] == ' ' || line[k] == '\t' || line[k] == '\r'))
        ++k;
    if (k == line.size())
        return std::nullopt;
    size_t digits = 0;
    while (k + digits < line.size() && hex_value(line[k + digits]) >= 0)
        ++digits;
    // The size ends at an extension, a blank or the line's end.
    const size_t end = k + digits;
    if (digits == 0 || (end < line.size() && line[end] != ';' && line[end] != ' ' && line[end] != '\t' &&
                        line[end] != '\r'))
        return -1;
    // Leading zeros are padding; more than eight digits that count (-1 from
    // parse_hex) cannot be a size this program accepts.
    const int64_t value = parse_hex(line.data() + k, static_cast<int64_t>(digits));
    if (value < 0 || value > INT32_MAX)
        return -1;
    return value;
}

int feed_size_line(ChunkDecoder& d, char ch, int64_t limit)
{
    if (ch != '\n') {
        if (d.line.size() >= HTTP_MAX_CHUNK_LINE)
            return -2;
        d.line += ch;
        return 0;
    }
    std::string line = std::move(d.line);
    d.line.clear();
    std::optional<int64_t> size = chunk_size_of(line);
    if (!size)
        return 0;
    if (*size < 0)
        return -2;
    if (*size == 0) {
        d.phase = ChunkDecoder::Trailer;
        return 0;
    }
    // The limit is judged on the announced size, before any of its bytes.
    if (d.total + *size > limit)
        return -3;
    d.left = *size;
    d.phase = ChunkDecoder::Data;
    d.framing = 0;
    return 0;
}

int feed_trailer(ChunkDecoder& d, char ch)
{
    if (++d.trailer > HTTP_MAX_TRAILER)
        return -2;
    if (ch != '\n') {
        if (d.line.size() >= HTTP_MAX_CHUNK_LINE)
            return -2;
        d.line += ch;
        return 0;
    }
    bool empty = d.line.empty() || d.line == "\r";
    d.line.clear();
    if (empty)
        d.phase = ChunkDecoder::Done;
    return 0;
}

// The decoded bytes, those spilled to the spool included.
size_t body_size(BodyBuffer** body)
{
    return body != nullptr ? static_cast<size_t>(buffer_total(*body)) : 0;
}

}  // namespace

int chunk_feed(ChunkDecoder& d, const char* p, size_t n, std::string& out, int64_t limit)
{
    size_t i = 0;
    while (i < n) {
        if (d.phase == ChunkDecoder::SizeLine || d.phase == ChunkDecoder::DataEnd) {
            if (++d.framing > HTTP_MAX_CHUNK_FRAMING)
                return -2;
        }
        int rc = 0;
        switch (d.phase) {
        case ChunkDecoder::Data:
            feed_data(d, p, n, i, out);
            break;
        case ChunkDecoder::DataEnd:
            feed_data_end(d, p[i], i);
            break;
        case ChunkDecoder::SizeLine:
            rc = feed_size_line(d, p[i++], limit);
            break;
        case ChunkDecoder::Trailer:
            rc = feed_trailer(d, p[i++]);
            break;
        case ChunkDecoder::Done:
            d.extra += n - i;
            i = n;
            break;
        }
        if (rc < 0)
            return rc;
    }
    return 0;
}

int64_t http_read_chunked_body(ChunkDecoder& d, BodyBuffer** body, int64_t limit, int64_t& remaining, bool spool)
{
    if (static_cast<int64_t>(body_size(body)) > limit)
        return -3;
    std::vector<char> block(16385);
    int64_t last = 0;
    while (d.phase != ChunkDecoder::Done) {
        long n = net_recv(block.data(), block.size(), 1);
        if (n < 0)
            return n;
        if (n == 0) {
            if (d.phase == ChunkDecoder::Trailer) {
                // Every chunk arrived; only the closing line is missing.
                print_error("Tak tohle je chyba\n");
                break;
            }
            return -206;
        }
        std::string out;
        int rc = chunk_feed(d, block.data(), static_cast<size_t>(n), out, limit);
        if (rc < 0)
            return rc;
        if (!out.empty())
            buffer_append(body, out.data(), static_cast<int64_t>(out.size()),
                          static_cast<int64_t>(std::max(out.size(), block.size())));
        if (static_cast<int64_t>(body_size(body)) > limit)
            return -3;
        if (body != nullptr && !spill_as_read(*body, spool))
            return FETCH_FAILED;
        remaining = d.left;
        last = n;
    }
    remaining = 0;
    return last > 0 ? last : 1;
}
