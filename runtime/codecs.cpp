#include "runtime/codecs.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "runtime/ascii.h"
#include "runtime/charsets.h"
#include "runtime/strings.h"

// The character entities of HTML 4.01: the Latin-1 set, the symbols and Greek
// letters, and the markup-significant and internationalisation characters.
// The last column marks the legacy names of the HTML standard, which
// browsers read without their ';' as well.
const EntityRow entity_table[] = {
    {"&amp;", "38", "ampersand", true},
    {"&gt;", "62", "greater-than sign", true},
    {"&lt;", "60", "less-than sign", true},
    {"&quot;", "34", "quotation mark", true},
    {"&nbsp;", "160", "no-break space", true},
    {"&iexcl;", "161", "inverted exclamation mark", true},
    {"&cent;", "162", "cent sign", true},
    {"&pound;", "163", "pound sign", true},
    {"&curren;", "164", "currency sign", true},
    {"&yen;", "165", "yen sign", true},
    {"&brvbar;", "166", "broken bar", true},
    {"&sect;", "167", "section sign", true},
    {"&uml;", "168", "diaeresis", true},
    {"&copy;", "169", "copyright sign", true},
    {"&ordf;", "170", "feminine ordinal indicator", true},
    {"&laquo;", "171", "left-pointing double angle quotation mark", true},
    {"&not;", "172", "not sign", true},
    {"&shy;", "173", "soft hyphen", true},
    {"&reg;", "174", "registered sign", true},
    {"&macr;", "175", "macron", true},
    {"&deg;", "176", "degree sign", true},
    {"&plusmn;", "177", "plus-minus sign", true},
    {"&sup2;", "178", "superscript two", true},
    {"&sup3;", "179", "superscript three", true},
    {"&acute;", "180", "acute accent", true},
    {"&micro;", "181", "micro sign", true},
    {"&para;", "182", "pilcrow sign", true},
    {"&middot;", "183", "middle dot", true},
    {"&cedil;", "184", "cedilla", true},
    {"&sup1;", "185", "superscript one", true},
    {"&ordm;", "186", "masculine ordinal indicator", true},
    {"&raquo;", "187", "right-pointing double angle quotation mark", true},
    {"&frac14;", "188", "vulgar fraction one quarter", true},
    {"&frac12;", "189", "vulgar fraction one half", true},
    {"&frac34;", "190", "vulgar fraction three quarters", true},
    {"&iquest;", "191", "inverted question mark", true},
    {"&Agrave;", "192", "latin capital letter a with grave", true},
    {"&Aacute;", "193", "latin capital letter a with acute", true},
    {"&Acirc;", "194", "latin capital letter a with circumflex", true},
    {"&Atilde;", "195", "latin capital letter a with tilde", true},
    {"&Auml;", "196", "latin capital letter a with diaeresis", true},
    {"&Aring;", "197", "latin capital letter a with ring above", true},
    {"&AElig;", "198", "latin capital letter ae", true},
    {"&Ccedil;", "199", "latin capital letter c with cedilla", true},
    {"&Egrave;", "200", "latin capital letter e with grave", true},
    {"&Eacute;", "201", "latin capital letter e with acute", true},
    {"&Ecirc;", "202", "latin capital letter e with circumflex", true},
    {"&Euml;", "203", "latin capital letter e with diaeresis", true},
    {"&Igrave;", "204", "latin capital letter i with grave", true},
    {"&Iacute;", "205", "latin capital letter i with acute", true},
    {"&Icirc;", "206", "latin capital letter i with circumflex", true},
    {"&Iuml;", "207", "latin capital letter i with diaeresis", true},
    {"&ETH;", "208", "latin capital letter eth", true},
    {"&Ntilde;", "209", "latin capital letter n with tilde", true},
    {"&Ograve;", "210", "latin capital letter o with grave", true},
    {"&Oacute;", "211", "latin capital letter o with acute", true},
    {"&Ocirc;", "212", "latin capital letter o with circumflex", true},
    {"&Otilde;", "213", "latin capital letter o with tilde", true},
    {"&Ouml;", "214", "latin capital letter o with diaeresis", true},
    {"&times;", "215", "multiplication sign", true},
    {"&Oslash;", "216", "latin capital letter o with stroke", true},
    {"&Ugrave;", "217", "latin capital letter u with grave", true},
    {"&Uacute;", "218", "latin capital letter u with acute", true},
    {"&Ucirc;", "219", "latin capital letter u with circumflex", true},
    {"&Uuml;", "220", "latin capital letter u with diaeresis", true},
    {"&Yacute;", "221", "latin capital letter y with acute", true},
    {"&THORN;", "222", "latin capital letter thorn", true},
    {"&szlig;", "223", "latin small letter sharp s", true},
    {"&agrave;", "224", "latin small letter a with grave", true},
    {"&aacute;", "225", "latin small letter a with acute", true},
    {"&acirc;", "226", "latin small letter a with circumflex", true},
    {"&atilde;", "227", "latin small letter a with tilde", true},
    {"&auml;", "228", "latin small letter a with diaeresis", true},
    {"&aring;", "229", "latin small letter a with ring above", true},
    {"&aelig;", "230", "latin small letter ae", true},
    {"&ccedil;", "231", "latin small letter c with cedilla", true},
    {"&egrave;", "232", "latin small letter e with grave", true},
    {"&eacute;", "233", "latin small letter e with acute", true},
    {"&ecirc;", "234", "latin small letter e with circumflex", true},
    {"&euml;", "235", "latin small letter e with diaeresis", true},
    {"&igrave;", "236", "latin small letter i with grave", true},
    {"&iacute;", "237", "latin small letter i with acute", true},
    {"&icirc;", "238", "latin small letter i with circumflex", true},
    {"&iuml;", "239", "latin small letter i with diaeresis", true},
    {"&eth;", "240", "latin small letter eth", true},
    {"&ntilde;", "241", "latin small letter n with tilde", true},
    {"&ograve;", "242", "latin small letter o with grave", true},
    {"&oacute;", "243", "latin small letter o with acute", true},
    {"&ocirc;", "244", "latin small letter o with circumflex", true},
    {"&otilde;", "245", "latin small letter o with tilde", true},
    {"&ouml;", "246", "latin small letter o with diaeresis", true},
    {"&divide;", "247", "division sign", true},
    {"&oslash;", "248", "latin small letter o with stroke", true},
    {"&ugrave;", "249", "latin small letter u with grave", true},
    {"&uacute;", "250", "latin small letter u with acute", true},
    {"&ucirc;", "251", "latin small letter u with circumflex", true},
    {"&uuml;", "252", "latin small letter u with diaeresis", true},
    {"&yacute;", "253", "latin small letter y with acute", true},
    {"&thorn;", "254", "latin small letter thorn", true},
    {"&yuml;", "255", "latin small letter y with diaeresis", true},
    {"&fnof;", "402", "latin small letter f with hook"},
    {"&Alpha;", "913", "greek capital letter alpha"},
    {"&Beta;", "914", "greek capital letter beta"},
    {"&Gamma;", "915", "greek capital letter gamma"},
    {"&Delta;", "916", "greek capital letter delta"},
    {"&Epsilon;", "917", "greek capital letter epsilon"},
    {"&Zeta;", "918", "greek capital letter zeta"},
    {"&Eta;", "919", "greek capital letter eta"},
    {"&Theta;", "920", "greek capital letter theta"},
    {"&Iota;", "921", "greek capital letter iota"},
    {"&Kappa;", "922", "greek capital letter kappa"},
    {"&Lambda;", "923", "greek capital letter lamda"},
    {"&Mu;", "924", "greek capital letter mu"},
    {"&Nu;", "925", "greek capital letter nu"},
    {"&Xi;", "926", "greek capital letter xi"},
    {"&Omicron;", "927", "greek capital letter omicron"},
    {"&Pi;", "928", "greek capital letter pi"},
    {"&Rho;", "929", "greek capital letter rho"},
    {"&Sigma;", "931", "greek capital letter sigma"},
    {"&Tau;", "932", "greek capital letter tau"},
    {"&Upsilon;", "933", "greek capital letter upsilon"},
    {"&Phi;", "934", "greek capital letter phi"},
    {"&Chi;", "935", "greek capital letter chi"},
    {"&Psi;", "936", "greek capital letter psi"},
    {"&Omega;", "937", "greek capital letter omega"},
    {"&alpha;", "945", "greek small letter alpha"},
    {"&beta;", "946", "greek small letter beta"},
    {"&gamma;", "947", "greek small letter gamma"},
    {"&delta;", "948", "greek small letter delta"},
    {"&epsilon;", "949", "greek small letter epsilon"},
    {"&zeta;", "950", "greek small letter zeta"},
    {"&eta;", "951", "greek small letter eta"},
    {"&theta;", "952", "greek small letter theta"},
    {"&iota;", "953", "greek small letter iota"},
    {"&kappa;", "954", "greek small letter kappa"},
    {"&lambda;", "955", "greek small letter lamda"},
    {"&mu;", "956", "greek small letter mu"},
    {"&nu;", "957", "greek small letter nu"},
    {"&xi;", "958", "greek small letter xi"},
    {"&omicron;", "959", "greek small letter omicron"},
    {"&pi;", "960", "greek small letter pi"},
    {"&rho;", "961", "greek small letter rho"},
    {"&sigmaf;", "962", "greek small letter final sigma"},
    {"&sigma;", "963", "greek small letter sigma"},
    {"&tau;", "964", "greek small letter tau"},
    {"&upsilon;", "965", "greek small letter upsilon"},
    {"&phi;", "966", "greek small letter phi"},
    {"&chi;", "967", "greek small letter chi"},
    {"&psi;", "968", "greek small letter psi"},
    {"&omega;", "969", "greek small letter omega"},
    {"&thetasym;", "977", "greek theta symbol"},
    {"&upsih;", "978", "greek upsilon with hook symbol"},
    {"&piv;", "982", "greek pi symbol"},
    {"&bull;", "8226", "bullet"},
    {"&hellip;", "8230", "horizontal ellipsis"},
    {"&prime;", "8242", "prime"},
    {"&Prime;", "8243", "double prime"},
    {"&oline;", "8254", "overline"},
    {"&frasl;", "8260", "fraction slash"},
    {"&image;", "8465", "black-letter capital i"},
    {"&weierp;", "8472", "script capital p"},
    {"&real;", "8476", "black-letter capital r"},
    {"&trade;", "8482", "trade mark sign"},
    {"&alefsym;", "8501", "alef symbol"},
    {"&larr;", "8592", "leftwards arrow"},
    {"&uarr;", "8593", "upwards arrow"},
    {"&rarr;", "8594", "rightwards arrow"},
    {"&darr;", "8595", "downwards arrow"},
    {"&harr;", "8596", "left right arrow"},
    {"&crarr;", "8629", "downwards arrow with corner leftwards"},
    {"&lArr;", "8656", "leftwards double arrow"},
    {"&uArr;", "8657", "upwards double arrow"},
    {"&rArr;", "8658", "rightwards double arrow"},
    {"&dArr;", "8659", "downwards double arrow"},
    {"&hArr;", "8660", "left right double arrow"},
    {"&forall;", "8704", "for all"},
    {"&part;", "8706", "partial differential"},
    {"&exist;", "8707", "there exists"},
    {"&empty;", "8709", "empty set"},
    {"&nabla;", "8711", "nabla"},
    {"&isin;", "8712", "element of"},
    {"&notin;", "8713", "not an element of"},
    {"&ni;", "8715", "contains as member"},
    {"&prod;", "8719", "n-ary product"},
    {"&sum;", "8721", "n-ary summation"},
    {"&minus;", "8722", "minus sign"},
    {"&lowast;", "8727", "asterisk operator"},
    {"&radic;", "8730", "square root"},
    {"&prop;", "8733", "proportional to"},
    {"&infin;", "8734", "infinity"},
    {"&ang;", "8736", "angle"},
    {"&and;", "8743", "logical and"},
    {"&or;", "8744", "logical or"},
    {"&cap;", "8745", "intersection"},
    {"&cup;", "8746", "union"},
    {"&int;", "8747", "integral"},
    {"&there4;", "8756", "therefore"},
    {"&sim;", "8764", "tilde operator"},
    {"&cong;", "8773", "approximately equal to"},
    {"&asymp;", "8776", "almost equal to"},
    {"&ne;", "8800", "not equal to"},
    {"&equiv;", "8801", "identical to"},
    {"&le;", "8804", "less-than or equal to"},
    {"&ge;", "8805", "greater-than or equal to"},
    {"&sub;", "8834", "subset of"},
    {"&sup;", "8835", "superset of"},
    {"&nsub;", "8836", "not a subset of"},
    {"&sube;", "8838", "subset of or equal to"},
    {"&supe;", "8839", "superset of or equal to"},
    {"&oplus;", "8853", "circled plus"},
    {"&otimes;", "8855", "circled times"},
    {"&perp;", "8869", "up tack"},
    {"&sdot;", "8901", "dot operator"},
    {"&lceil;", "8968", "left ceiling"},
    {"&rceil;", "8969", "right ceiling"},
    {"&lfloor;", "8970", "left floor"},
    {"&rfloor;", "8971", "right floor"},
    {"&lang;", "9001", "left-pointing angle bracket"},
    {"&rang;", "9002", "right-pointing angle bracket"},
    {"&loz;", "9674", "lozenge"},
    {"&spades;", "9824", "black spade suit"},
    {"&clubs;", "9827", "black club suit"},
    {"&hearts;", "9829", "black heart suit"},
    {"&diams;", "9830", "black diamond suit"},
    {"&OElig;", "338", "latin capital ligature oe"},
    {"&oelig;", "339", "latin small ligature oe"},
    {"&Scaron;", "352", "latin capital letter s with caron"},
    {"&scaron;", "353", "latin small letter s with caron"},
    {"&Yuml;", "376", "latin capital letter y with diaeresis"},
    {"&circ;", "710", "modifier letter circumflex accent"},
    {"&tilde;", "732", "small tilde"},
    {"&ensp;", "8194", "en space"},
    {"&emsp;", "8195", "em space"},
    {"&thinsp;", "8201", "thin space"},
    {"&zwnj;", "8204", "zero width non-joiner"},
    {"&zwj;", "8205", "zero width joiner"},
    {"&lrm;", "8206", "left-to-right mark"},
    {"&rlm;", "8207", "right-to-left mark"},
    {"&ndash;", "8211", "en dash"},
    {"&mdash;", "8212", "em dash"},
    {"&lsquo;", "8216", "left single quotation mark"},
    {"&rsquo;", "8217", "right single quotation mark"},
    {"&sbquo;", "8218", "single low-9 quotation mark"},
    {"&ldquo;", "8220", "left double quotation mark"},
    {"&rdquo;", "8221", "right double quotation mark"},
    {"&bdquo;", "8222", "double low-9 quotation mark"},
    {"&dagger;", "8224", "dagger"},
    {"&Dagger;", "8225", "double dagger"},
    {"&permil;", "8240", "per mille sign"},
    {"&lsaquo;", "8249", "single left-pointing angle quotation mark"},
    {"&rsaquo;", "8250", "single right-pointing angle quotation mark"},
    {"&euro;", "8364", "euro sign"},
    // Upper-case spellings browsers read too (with ';' and without), after
    // the rows whose codes they repeat.
    {"&AMP;", "38", "ampersand", true},
    {"&COPY;", "169", "copyright sign", true},
    {"&GT;", "62", "greater-than sign", true},
    {"&LT;", "60", "less-than sign", true},
    {"&QUOT;", "34", "quotation mark", true},
    {"&REG;", "174", "registered sign", true},
    {nullptr, nullptr, nullptr},
};

namespace {

constexpr char kDefaultEncodeSet[] = "\"<>%\\^[]`+$, ";
constexpr int64_t kMaxCodePoint = 0x10FFFF;
constexpr std::uint32_t kReplacement = 0xFFFD;

// What browsers read the codes 0x80 to 0x9F of a numeric reference as: the
// characters windows-1252 has at those bytes (0 where it has none, and the
// code stands for itself).
constexpr std::uint32_t kWindows1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// The character a numeric reference's code stands for, as browsers read it:
// 0, surrogates and codes beyond U+10FFFF are U+FFFD, 0x80 to 0x9F the
// windows-1252 characters.
std::uint32_t numeric_character(int64_t code)
{
    if (code <= 0 || code > kMaxCodePoint || (code >= 0xD800 && code <= 0xDFFF)) return kReplacement;
    if (code >= 0x80 && code <= 0x9F && kWindows1252High[code - 0x80] != 0) return kWindows1252High[code - 0x80];
    return static_cast<std::uint32_t>(code);
}

// "&#" and decimal digits, or "&#x" and hexadecimal ones, at s[at].
std::optional<CharacterReference> numeric_reference_at(std::string_view s, size_t at, ReferenceRule rule)
{
    size_t i = at + 2;
    int base = 10;
    if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) {
        base = 16;
        ++i;
    }
    const size_t digits_begin = i;
    int64_t value = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        const int digit = base == 16 ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (digit < 0) break;
        value = value * base + digit;
        if (value > kMaxCodePoint) value = kMaxCodePoint + 1;  // read on, without overflow
    }
    if (i == digits_begin) return std::nullopt;
    const bool semicolon = i < s.size() && s[i] == ';';
    if (!semicolon && rule == ReferenceRule::closed) return std::nullopt;
    return CharacterReference{numeric_character(value), i + (semicolon ? 1 : 0) - at};
}

bool ascii_alphanumeric(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The row of a name (without '&' and ';'); nullptr when none has it.
const EntityRow* entity_row(std::string_view name)
{
    for (const EntityRow* row = entity_table; row->reference; ++row) {
        const std::string_view reference(row->reference);
        if (reference.size() == name.size() + 2 && reference.substr(1, name.size()) == name) return row;
    }
    return nullptr;
}

// A name at s[at]: one of the table's with its ';', or (read as an attribute
// value) a legacy one without it, unless an '=' follows, as it does in a
// query ("?a=1&copy=2").
std::optional<CharacterReference> named_reference_at(std::string_view s, size_t at, ReferenceRule rule)
{
    size_t end = at + 1;
    while (end < s.size() && ascii_alphanumeric(s[end])) ++end;
    const std::string_view name = s.substr(at + 1, end - at - 1);
    if (name.empty()) return std::nullopt;
    const EntityRow* row = entity_row(name);
    if (!row) return std::nullopt;
    const auto code = static_cast<std::uint32_t>(std::atoi(row->code));
    if (end < s.size() && s[end] == ';') return CharacterReference{code, end + 1 - at};
    if (rule == ReferenceRule::closed || !row->without_semicolon || (end < s.size() && s[end] == '='))
        return std::nullopt;
    return CharacterReference{code, end - at};
}

}  // namespace

std::optional<CharacterReference> character_reference_at(std::string_view s, size_t at, ReferenceRule rule)
{
    if (at + 1 >= s.size() || s[at] != '&') return std::nullopt;
    return s[at + 1] == '#' ? numeric_reference_at(s, at, rule) : named_reference_at(s, at, rule);
}

int entity_code(std::string_view reference)
{
    for (const EntityRow* row = entity_table; row->reference; ++row) {
        if (reference == row->reference)
            return std::atoi(row->code);
    }
    return 0;
}

const char* entity_name(int code)
{
    if (code <= 0)
        return nullptr;
    for (const EntityRow* row = entity_table; row->reference; ++row) {
        if (std::atoi(row->code) == code)
            return row->reference;
    }
    return nullptr;
}

std::string& entities_decode(std::string& s, std::string_view charset, ReferenceRule rule, bool* in_utf8)
{
    if (in_utf8) *in_utf8 = false;
    size_t amp = s.find('&');
    if (amp == std::string::npos) return s;
    AddressBytes out(charset);
    size_t r = 0;
    while (amp != std::string::npos) {
        out.raw(std::string_view(s).substr(r, amp - r));
        const std::optional<CharacterReference> reference = character_reference_at(s, amp, rule);
        if (reference) {
            out.character(reference->code);
            r = amp + reference->length;  // what the reference stands for is not read again
        } else {
            out.raw('&');
            r = amp + 1;
        }
        amp = s.find('&', r);
    }
    out.raw(std::string_view(s).substr(r));
    if (in_utf8) *in_utf8 = out.in_utf8();
    s = out.take();
    return s;
}

namespace {
// entity_name for the byte values 0-127, taken from the table once.
struct AsciiReferences {
    const char* by_byte[128] = {};
    AsciiReferences()
    {
        for (int b = 1; b < 128; ++b)
            by_byte[b] = entity_name(b);
    }
};
}  // namespace

std::string& entities_encode(std::string& s)
{
    static const AsciiReferences ascii;
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        // Looked up by the byte's signed value, so bytes of 0x80 and above
        // (negative) never match a row.
        const int value = static_cast<signed char>(c);
        const char* reference = value > 0 ? ascii.by_byte[value] : nullptr;
        if (reference)
            out.append(reference);
        else
            out.push_back(c);
    }
    s.swap(out);
    return s;
}

std::string& percent_decode(std::string& s, const char* keep_encoded, int keep_plus)
{
    string_trim(s);
    // Rewritten in place from the front; the text only shrinks.
    const std::size_t n = s.size();
    std::size_t r = 0;
    std::size_t w = 0;
    while (r < n) {
        const char c = s[r];
        if (c == '+' && !keep_plus) {
            s[w++] = ' ';
            ++r;
            continue;
        }
        if (c != '%' || r + 1 >= n) {
            s[w++] = c;  // a '%' at the very end stays as well
            ++r;
            continue;
        }
        int digits = 0;
        int value = 0;
        while (digits < 2 && r + 1 + static_cast<std::size_t>(digits) < n) {
            const int d = hex_value(s[r + 1 + static_cast<std::size_t>(digits)]);
            if (d < 0)
                break;
            value = value * 16 + d;
            ++digits;
        }
        const bool kept = value == 0 || (keep_encoded && std::strchr(keep_encoded, value) != nullptr);
        if (digits == 0 || kept) {
            s[w++] = c;  // the escape stays; its digits are copied as plain text
            ++r;
            continue;
        }
        s[w++] = static_cast<char>(value);
        r += static_cast<std::size_t>(1 + digits);
    }
    s.resize(w);
    return s;
}

std::string& percent_encode(std::string& s, const char* set)
{
    string_trim(s);
    if (!set || *set == '\0')
        set = kDefaultEncodeSet;
    std::string out;
    out.reserve(s.size() + 10);
    for (char c : s) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 32 || byte > 122 || std::strchr(set, c) != nullptr) {
            out.push_back('%');
            out.push_back(hex_digit(byte >> 4));
            out.push_back(hex_digit(byte));
        } else {
            out.push_back(c);
        }
    }
    s.swap(out);
    return s;
}

std::string& encode_for_url(std::string& s, std::string_view charset)
{
    entities_decode(s, charset, ReferenceRule::attribute);
    return percent_encode(s, nullptr);
}

bool url_text_decodes_to_itself(std::string_view s)
{
    if (!s.empty() && (ascii_is_blank(s.front()) || ascii_is_blank(s.back()))) return false;
    for (const char c : s)
        if (c == '%' || c == '&' || c == '\r' || c == '\n') return false;
    return true;
}

std::string& decode_url_text(std::string& s, int keep_plus)
{
    if (keep_plus && url_text_decodes_to_itself(s)) return s;
    percent_decode(s, nullptr, keep_plus);
    return entities_decode(s);
}

std::string& form_encode(std::string& s, int keep_plus)
{
    decode_url_text(s, keep_plus);
    std::string out;
    bool first = true;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t end = s.find('&', start);
        if (end == std::string::npos)
            end = s.size();
        if (end > start) {
            std::string field = s.substr(start, end - start);
            percent_encode(field, nullptr);
            if (!first)
                out.push_back('&');
            out.append(field);
            first = false;
        }
        start = end + 1;
    }
    s.swap(out);
    return s;
}

std::string base64_encode(const std::string& bytes)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest == 1) {
        unsigned v = byte(i) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}
