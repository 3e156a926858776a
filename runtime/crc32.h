// The CRC-32 of a text: the identity of an address everywhere in the program
// (queue, visited set, statistics, redirect chains, CRC-named local files)
// and what the "-g" option prints.
#pragma once

#include <cstdint>
#include <string>

// The reflected CRC-32 of IEEE 802.3 (polynomial 0xEDB88320, initial value
// and final exclusive-or 0xFFFFFFFF) of the bytes of `s` before its first NUL.
// The empty text (and a null `s`) gives 0.
uint32_t crc32_string(const char* s);
uint32_t crc32_string(const std::string& s);
