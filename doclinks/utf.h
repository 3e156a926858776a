// Text codes of the documents links are read from: SWF text codes and PDF
// text strings turned into UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Appends the UTF-8 bytes of `code` (up to U+10FFFF; larger codes are left
// out) to `out`.
void utf8_append(std::uint32_t code, std::string& out);

// A PDF text string as UTF-8: one that begins with a UTF-16 byte-order mark
// (big-endian FE FF, or little-endian FF FE) is decoded, surrogate pairs
// joined and unpaired surrogates and a cut final unit made U+FFFD; any other
// string is returned as it is.
std::string pdf_text_to_utf8(std::string_view text);
