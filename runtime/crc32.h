// The CRC-32 of a text: the identity of an address everywhere in the program
// (queue, visited set, statistics, redirect chains, CRC-named local files)
// and what the "-g" option prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The reflected CRC-32 of IEEE 802.3 (polynomial 0xEDB88320, initial value
// and final exclusive-or 0xFFFFFFFF) of the bytes of `s` before its first NUL.
// The empty text (and a null `s`) gives 0.
uint32_t crc32_string(const char* s);
uint32_t crc32_string(const std::string& s);
// The same CRC of every byte of `bytes`, NULs included, continuing
// `previous`, the CRC of the bytes before them (0 for none): a text fed in
// pieces gets the CRC of the whole.
uint32_t crc32_bytes(std::string_view bytes, uint32_t previous = 0);
