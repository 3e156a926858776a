#include "runtime/crc32.h"

#include <array>

namespace {

constexpr std::array<uint32_t, 256> make_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1U) ? (0xEDB88320U ^ (c >> 1)) : (c >> 1);
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kTable = make_table();

}  // namespace

uint32_t crc32_string(const char* s)
{
    if (!s)
        return 0;
    uint32_t crc = 0xFFFFFFFFU;
    for (; *s; ++s)
        crc = (crc >> 8) ^ kTable[(crc ^ static_cast<unsigned char>(*s)) & 0xFFU];
    return crc ^ 0xFFFFFFFFU;
}

uint32_t crc32_string(const std::string& s)
{
    return crc32_string(s.c_str());
}
