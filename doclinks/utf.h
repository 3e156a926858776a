// Text codes of the documents links are read from: SWF text codes and PDF
// text strings turned into UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/charsets.h"  // utf8_append

// A PDF text string as UTF-8: one that begins with a UTF-16 byte-order mark
// (big-endian FE FF, or little-endian FF FE) is decoded, surrogate pairs
// joined and unpaired surrogates and a cut final unit made U+FFFD; any other
// string is returned as it is.
std::string pdf_text_to_utf8(std::string_view text);
