// Text encodings and file types: charset names mapped to Windows code page
// numbers (the numbers in which configuration, headers and pages name their
// encodings throughout the program), ASCII and strict UTF-8 tests, conversion
// of a text between two charsets, and the MIME table mapping content types
// to file extensions and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// 1 when the bytes are strict UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF, no sequence cut at the end), else 0.
int is_utf8(std::string_view s);

// The length of the strict UTF-8 sequence (as is_utf8 reads it) that begins
// at byte `at` of `s`: 1 for an ASCII byte, 2 to 4 for a sequence, 0 when no
// valid sequence begins there (or `at` is past the end).
size_t utf8_sequence_length(std::string_view s, size_t at);

// Appends the UTF-8 bytes of `code` (up to U+10FFFF; larger codes are left
// out) to `out`.
void utf8_append(std::uint32_t code, std::string& out);

// The code page of the first charset-table row whose name equals `name`
// without regard to ASCII case; 0 when there is none (or `name` is null).
int charset_codepage(const char* name);
int charset_codepage(std::string_view name);

// The code pages a conversion falls back on when a charset is missing or
// unknown: the configured DefaultPageEncoding for the text read and
// DefaultServerEncoding for the text written. The configuration sets them
// whenever its main record's values change; until then, and after it is
// freed, both are UTF-8.
struct CharsetDefaults {
    int page_codepage = 65001;
    int server_codepage = 65001;
};
void charset_set_defaults(const CharsetDefaults& defaults);
CharsetDefaults charset_defaults();

// `s` converted between two charsets:
//  - from: 65001 (UTF-8) when `s` is valid UTF-8, whatever `from` says; else
//    the code page of `from` when it is given and known; else the default
//    page code page (see CharsetDefaults);
//  - to: the code page of `to` when given and known; else the default server
//    code page.
// Invalid input bytes become U+FFFD and characters the target cannot hold
// become "?". When a code page cannot be converted at all, `s` is returned
// unchanged. `from` and `to` may be null.
std::string convert_charset(std::string_view s, const char* from, const char* to);

// convert_charset for an address: nullopt when a byte would have become
// U+FFFD or a character "?", for the text would then name another file
// (such an address is kept as it is). A code page that cannot be converted
// at all gives `s` unchanged, as convert_charset does.
std::optional<std::string> convert_charset_exact(std::string_view s, const char* from, const char* to);

// An address's path read in `from` and written in `to`, where that names
// another address: nullopt when the path is plain ASCII, reads the same
// there, or would have a byte replaced (convert_charset_exact).
std::optional<std::string> path_in_charset(std::string_view path, const char* from, const char* to);

// An address put together from the bytes of a text of one charset and the
// characters that text writes as references or escapes, in one encoding:
// each such character is the bytes the charset has for it alone (none in a
// charset that reads no character alone: UTF-7, ISO-2022) while the
// charset has bytes for every one of them; once one has none, the whole
// address is UTF-8, its raw bytes read as characters of the charset (bytes
// it cannot read as U+FFFD). An empty, unknown or UTF-8 charset, one of two
// or four bytes a character (the text is read byte by byte as ASCII), or one
// that cannot be converted, writes the characters in UTF-8 and keeps the raw
// bytes as they are.
class AddressBytes {
public:
    explicit AddressBytes(std::string_view charset);

    void raw(std::string_view bytes) { bytes_.append(bytes); }
    void raw(char byte) { bytes_.push_back(byte); }
    // What is no character (0, a surrogate, anything above U+10FFFF) stands
    // for U+FFFD.
    void character(std::uint32_t code);

    // Whether a character had no bytes in the charset, so the address comes
    // out in UTF-8.
    bool in_utf8() const { return !utf8_spans_.empty(); }

    // The address; the record is left empty.
    std::string take();

private:
    // The code page the address is read in, looked up at the first
    // character beyond ASCII: 0 for characters in UTF-8, raw bytes as they
    // are.
    int codepage();

    std::string charset_;
    bool charset_resolved_ = false;
    int codepage_ = 0;
    std::string bytes_;
    // The characters written in UTF-8 for want of bytes in the charset.
    struct Span {
        std::size_t begin;
        std::size_t end;
    };
    std::vector<Span> utf8_spans_;
};

// The places in `text`, read as characters of `charset`, of the bytes equal
// to the ASCII byte `byte` that are no character of their own but the
// second byte of a two-byte character: Shift_JIS, GBK, Big5 and UHC write
// some characters so (the 0x5C of Shift_JIS "表" is no backslash). Empty for
// the charsets that do not.
std::vector<std::size_t> trail_byte_positions(std::string_view text, std::string_view charset, char byte);

// Whether a text is in a Unicode form of two or four bytes a character
// (UTF-16, UTF-32, UCS-2, UCS-4): its charset name says so, or it begins with
// such a byte order mark. Scanners that read ASCII bytes cannot read it.
bool text_is_wide_unicode(std::string_view bytes, std::string_view charset);

// The first extension (".html") of the first MIME row whose type matches the
// content type; nullptr when none does or the text is empty. A row matches
// when the content type, after leading blanks, tabs, CR and LF, begins with
// the row's type (case ignored) followed by the end, ';' or a blank.
const char* mime_type_to_extension(std::string_view content_type);

// The type of the first MIME row that lists `ext` (with its dot, case
// ignored); ".html" and ".htm" give "text/html". nullptr when none does.
const char* extension_to_mime_type(std::string_view ext);

// 1 when some row matching the content type lists `ext` (case ignored), else 0.
int mime_type_has_extension(std::string_view content_type, std::string_view ext);
