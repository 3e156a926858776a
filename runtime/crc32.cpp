#include "runtime/crc32.h"

#include <array>
#include <cstring>

namespace {

// Eight tables: table k gives the CRC of a byte followed by k zero bytes, so
// that eight bytes are folded in at once. Every link of every page is hashed,
// and the one-byte loop waited on each byte in turn.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables make_tables()
{
    CrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1U) ? (0xEDB88320U ^ (c >> 1)) : (c >> 1);
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (std::size_t k = 1; k < t.size(); ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFU];
    return t;
}

constexpr CrcTables kTables = make_tables();

// Four bytes in memory order, the first one lowest, whatever the machine's order.
uint32_t little_endian_word(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint32_t crc32_run(const unsigned char* p, std::size_t n, uint32_t previous)
{
    uint32_t crc = previous ^ 0xFFFFFFFFU;
    for (; n >= 8; p += 8, n -= 8) {
        const uint32_t lo = little_endian_word(p) ^ crc;
        const uint32_t hi = little_endian_word(p + 4);
        crc = kTables[7][lo & 0xFFU] ^ kTables[6][(lo >> 8) & 0xFFU] ^ kTables[5][(lo >> 16) & 0xFFU] ^
              kTables[4][lo >> 24] ^ kTables[3][hi & 0xFFU] ^ kTables[2][(hi >> 8) & 0xFFU] ^
              kTables[1][(hi >> 16) & 0xFFU] ^ kTables[0][hi >> 24];
    }
    for (; n > 0; ++p, --n) crc = (crc >> 8) ^ kTables[0][(crc ^ *p) & 0xFFU];
    return crc ^ 0xFFFFFFFFU;
}

}  // namespace

uint32_t crc32_string(const char* s)
{
    if (!s)
        return 0;
    return crc32_run(reinterpret_cast<const unsigned char*>(s), std::strlen(s), 0);
}

uint32_t crc32_string(const std::string& s)
{
    return crc32_string(s.c_str());
}

uint32_t crc32_bytes(std::string_view bytes, uint32_t previous)
{
    return crc32_run(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), previous);
}
