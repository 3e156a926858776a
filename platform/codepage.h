// Conversion of text between Windows code pages (the numbers the program
// names encodings by), done with iconv.
//
// Conversion runs in two steps, as the Windows converters do: the input is
// decoded to Unicode, where a byte sequence that is not valid in the source
// code page becomes U+FFFD; then it is encoded in the target code page, where
// a character that the target cannot hold becomes "?".
#pragma once

#include <string>
#include <string_view>

// The iconv name of a Windows code page; nullptr when there is no converter.
const char* codepage_iconv_name(int codepage);

// Converts `in` from one code page to another into `out` (replaced).
// Returns 1, or 0 when either code page has no converter (`out` untouched).
int codepage_convert(std::string_view in, int from_codepage, int to_codepage, std::string& out);

// How a checked conversion went.
enum class ConversionResult {
    exact,        // every byte read and every character written as it is
    replaced,     // something became U+FFFD or "?"
    unavailable,  // either code page has no converter (`out` untouched)
};

// codepage_convert that also tells whether the text came through unchanged
// in meaning: an address converted with a byte replaced names another file.
ConversionResult codepage_convert_checked(std::string_view in, int from_codepage, int to_codepage, std::string& out);
