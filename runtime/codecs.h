// HTML character references and percent escapes: the table of the 252
// character entities of HTML 4.01 and the in-place codecs that turn addresses
// from page text into plain text and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct EntityRow {
    const char* reference;    // "&" name ";"
    const char* code;         // code point in decimal text
    const char* description;  // what the character is (not used by any operation)
    bool without_semicolon = false;  // browsers read the name without its ';' as well
};

// The entity table; it ends with a row whose `reference` is null. Its first
// four rows are "&amp;", "&gt;", "&lt;" and "&quot;"; the 252 rows of HTML
// 4.01 hold every code once, and the upper-case spellings browsers know
// ("&AMP;", "&COPY;", "&GT;", "&LT;", "&QUOT;", "&REG;") follow them.
extern const EntityRow entity_table[];

// The code of the row whose full reference equals `reference` exactly (with
// case, including "&" and ";"); 0 when there is none.
int entity_code(std::string_view reference);

// The full reference of the row with that code; nullptr when there is none.
const char* entity_name(int code);

// Which character references a text holds.
enum class ReferenceRule {
    // Only those closed by ';': a text whose references were read where it
    // was taken from a page, or that comes from no page at all.
    closed,
    // As browsers read an attribute value: numeric references without ';'
    // too, and the names of the table marked so without ';' unless an '='
    // follows them ("&eacute.txt" is "é.txt", "&copy=" stays as written).
    attribute,
};

// One character reference: the character it stands for and its length.
struct CharacterReference {
    std::uint32_t code;
    std::size_t length;
};

// The reference that begins at the '&' at s[at], read by `rule`; nullopt
// when none does. "&#" and decimal digits or "&#x" and hexadecimal digits
// give a numeric code, read as browsers read it: 0x80 to 0x9F stand for the
// characters of windows-1252 at those bytes ("&#128;" is the euro sign), 0,
// surrogates and codes beyond U+10FFFF for U+FFFD. A name is looked up in
// the table with case.
std::optional<CharacterReference> character_reference_at(std::string_view s, std::size_t at, ReferenceRule rule);

// Decodes the character references of `s` (character_reference_at by
// `rule`). The characters and the text around them make one address in one
// encoding (AddressBytes of `charset`): a character is the bytes it has
// written raw in a text of `charset` (empty: UTF-8), so "&eacute;" is C3 A9
// in a UTF-8 page and E9 in a windows-1250 one, until a character has none
// there; then the whole text is UTF-8, its raw bytes read in `charset`, and
// `*in_utf8` (when given) is set. Decoding goes on after the bytes written
// ("&amp;lt;" becomes "&lt;"); what reads as no reference stays as it is.
std::string& entities_decode(std::string& s, std::string_view charset = {},
                             ReferenceRule rule = ReferenceRule::closed, bool* in_utf8 = nullptr);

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

// entities_decode (in the page's charset, as an attribute value is read),
// then percent_encode with the default set: an address from page text in
// the form sent in a request line.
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
