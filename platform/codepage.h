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

// How a conversion writes the bytes of its input that the source code page
// does not define.
enum class Undecodable {
    Replace,  // U+FFFD, one per offending byte (one for a sequence cut at the end)
    // Each offending byte as '%' and two upper-case hexadecimal digits, and
    // every '%' of the text as "%25": texts that differ only in bytes the
    // code page cannot read still come out different.
    Escape,
};

// Converts `in` from one code page to another into `out` (replaced).
// Returns 1, or 0 when either code page has no converter (`out` untouched).
// `undecodable`, when given, receives the number of bytes of `in` that the
// source code page does not define.
int codepage_convert(std::string_view in, int from_codepage, int to_codepage, std::string& out,
                     Undecodable how = Undecodable::Replace, size_t* undecodable = nullptr);
