// HTML character references and percent escapes: the table of the 252
// character entities of HTML 4.01 and the in-place codecs that turn addresses
// from page text into plain text and back.
#pragma once

#include <string>
#include <string_view>

struct EntityRow {
    const char* reference;    // "&" name ";"
    const char* code;         // code point in decimal text
    const char* description;  // what the character is (not used by any operation)
};

// The entity table; it ends with a row whose `reference` is null. Its first
// four rows are "&amp;", "&gt;", "&lt;" and "&quot;"; every code occurs once.
extern const EntityRow entity_table[];

// The code of the row whose full reference equals `reference` exactly (with
// case, including "&" and ";"); 0 when there is none.
int entity_code(std::string_view reference);

// The full reference of the row with that code; nullptr when there is none.
const char* entity_name(int code);

// Decodes character references in place (the text only shrinks). A reference
// runs from an '&' to the next ';'. "&#" decimal digits ";" and "&#x" hex
// digits ";" give a numeric code, a name is looked up in the table. A known
// code stands for one character and becomes the bytes that character has
// written raw in a text of `charset` (character_bytes: the charset's own
// bytes where it holds the character, else UTF-8; empty: UTF-8), so "&eacute;"
// is C3 A9 in a UTF-8 page and E9 in a windows-1250 one. Decoding goes on
// after the bytes written ("&amp;lt;" becomes "&lt;"). Left as they are:
// unknown names, "&#" references that are not numbers, and codes that are no
// character (0, surrogates, anything above U+10FFFF).
std::string& entities_decode(std::string& s, std::string_view charset = {});

// Replaces double quote, ampersand, less-than and greater-than by "&quot;",
// "&amp;", "&lt;" and "&gt;"; every other byte (0x80 and above included)
// stays.
std::string& entities_encode(std::string& s);

// string_trim, then (unless keep_plus) every '+' becomes a blank, then each
// '%' followed by one or two hexadecimal digits is replaced by that byte,
// unless the byte occurs in `keep_encoded` (null: none) or is 0 ("%00" is
// never decoded). Decoding goes on after the byte written.
std::string& percent_decode(std::string& s, const char* keep_encoded, int keep_plus);

// string_trim, then every byte that is 32 or below, above 122 ('{', '|', '}',
// '~', DEL and every byte of 0x80 and above) or in `set` is written as '%'
// followed by two lower-case hexadecimal digits (a tab is "%09", a blank
// "%20", 0xE9 "%e9"). A null or empty `set` means the default set: double
// quote, less-than, greater-than, percent, backslash, circumflex, square
// brackets, backquote, plus, dollar, comma and blank.
std::string& percent_encode(std::string& s, const char* set = nullptr);

// entities_decode (in the page's charset), then percent_encode with the
// default set: an address from page text in the form sent in a request line.
std::string& encode_for_url(std::string& s, std::string_view charset = {});

// percent_decode with nothing kept encoded, then entities_decode: an address
// or query as plain text (for identities, file names and comparisons).
std::string& decode_url_text(std::string& s, int keep_plus);

// Whether decode_url_text(s, 1) gives `s` back as it is: nothing to trim, no
// escape, no character reference and no line break. Most paths are such, and
// every link found asks for the identity of its address.
bool url_text_decodes_to_itself(std::string_view s);

// decode_url_text, then each field between '&' (empty fields dropped) is
// percent_encode'd with the default set and the fields are joined with '&':
// the body of a form post.
std::string& form_encode(std::string& s, int keep_plus);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(const std::string& bytes);
