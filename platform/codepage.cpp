#include "platform/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

struct CodepageName {
    int codepage;
    const char* iconv_name;
};

// Windows code pages that glibc's iconv can convert exactly. Pages without an
// exact converter (the ISCII, Eten, CNS, Europa and most Macintosh pages,
// DOS-720, HZ) are left out: their texts are then passed through unchanged
// rather than converted wrongly.
constexpr CodepageName kCodepages[] = {
    {37, "IBM037"},
    {437, "CP437"},
    {500, "IBM500"},
    {708, "ISO-8859-6"},
    {737, "CP737"},
    {775, "CP775"},
    {850, "CP850"},
    {852, "CP852"},
    {855, "CP855"},
    {857, "CP857"},
    {858, "CP858"},
    {860, "CP860"},
    {861, "CP861"},
    {862, "CP862"},
    {863, "CP863"},
    {864, "CP864"},
    {865, "CP865"},
    {866, "CP866"},
    {869, "CP869"},
    {870, "IBM870"},
    {874, "WINDOWS-874"},
    {875, "IBM875"},
    {932, "CP932"},
    {936, "CP936"},
    {949, "CP949"},
    {950, "CP950"},
    {1026, "IBM1026"},
    {1047, "IBM1047"},
    {1140, "IBM1140"},
    {1141, "IBM1141"},
    {1142, "IBM1142"},
    {1143, "IBM1143"},
    {1144, "IBM1144"},
    {1145, "IBM1145"},
    {1146, "IBM1146"},
    {1147, "IBM1147"},
    {1148, "IBM1148"},
    {1149, "IBM1149"},
    {1200, "UTF-16LE"},
    {1201, "UTF-16BE"},
    {1250, "CP1250"},
    {1251, "CP1251"},
    {1252, "CP1252"},
    {1253, "CP1253"},
    {1254, "CP1254"},
    {1255, "CP1255"},
    {1256, "CP1256"},
    {1257, "CP1257"},
    {1258, "CP1258"},
    {1361, "JOHAB"},
    {10000, "MACINTOSH"},
    {10007, "MAC-CYRILLIC"},
    {10029, "MAC-CENTRALEUROPE"},
    {10079, "MAC-IS"},
    {12000, "UTF-32LE"},
    {12001, "UTF-32BE"},
    {20106, "ISO646-DE"},
    {20107, "ISO646-SE"},
    {20108, "ISO646-NO"},
    {20127, "US-ASCII"},
    {20273, "IBM273"},
    {20277, "IBM277"},
    {20278, "IBM278"},
    {20280, "IBM280"},
    {20284, "IBM284"},
    {20285, "IBM285"},
    {20290, "IBM290"},
    {20297, "IBM297"},
    {20420, "IBM420"},
    {20423, "IBM423"},
    {20424, "IBM424"},
    {20866, "KOI8-R"},
    {20871, "IBM871"},
    {20880, "IBM880"},
    {20905, "IBM905"},
    {21025, "IBM1025"},
    {21866, "KOI8-U"},
    {28591, "ISO-8859-1"},
    {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"},
    {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},
    {28603, "ISO-8859-13"},
    {28605, "ISO-8859-15"},
    {38598, "ISO-8859-8"},
    {50220, "ISO-2022-JP"},
    {50221, "ISO-2022-JP"},
    {50222, "ISO-2022-JP"},
    {50225, "ISO-2022-KR"},
    {50930, "IBM930"},
    {50933, "IBM933"},
    {50935, "IBM935"},
    {50937, "IBM937"},
    {50939, "IBM939"},
    {51932, "EUC-JP"},
    {51936, "EUC-CN"},
    {51949, "EUC-KR"},
    {54936, "GB18030"},
    {65000, "UTF-7"},
    {65001, "UTF-8"},
};

constexpr char32_t kReplacementCharacter = 0xFFFD;

// glibc loads and unloads its conversion modules inside iconv_open and
// iconv_close under a lock of the dynamic loader that the thread sanitizer
// cannot see; taking our own lock around both orders them for it as well.
std::mutex& converter_lock()
{
    static std::mutex lock;
    return lock;
}

// An iconv descriptor that closes itself.
class Converter {
public:
    Converter(const char* to, const char* from)
    {
        const std::lock_guard<std::mutex> hold(converter_lock());
        cd_ = iconv_open(to, from);
    }
    ~Converter()
    {
        if (!ok()) return;
        const std::lock_guard<std::mutex> hold(converter_lock());
        iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }
    void reset() { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

private:
    iconv_t cd_;
};

void put_utf32le(char32_t c, std::vector<char>& out)
{
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>((c >> 8) & 0xFF));
    out.push_back(static_cast<char>((c >> 16) & 0xFF));
    out.push_back(static_cast<char>((c >> 24) & 0xFF));
}

// One iconv call through a 4 KiB area whose output is appended to `out`;
// null `src` and `src_left` write the shift sequence that ends the text
// instead. 0 when the call went through, else the errno it left.
template <class Bytes>
int convert_step(Converter& cv, char** src, size_t* src_left, Bytes& out)
{
    char chunk[4096];
    char* dst = chunk;
    size_t dst_left = sizeof chunk;
    const size_t rc = iconv(cv.get(), src, src_left, &dst, &dst_left);
    const int err = errno;
    out.insert(out.end(), chunk, dst);
    return rc != static_cast<size_t>(-1) ? 0 : err;
}

// Step one: the source bytes as UTF-32LE. Byte sequences that the source code
// page does not define become U+FFFD, one per offending byte; an incomplete
// sequence at the end becomes one U+FFFD.
// `unit` is the size of the source's code unit, so that skipping a bad one
// keeps UTF-16 and UTF-32 texts aligned. False when anything was replaced.
bool decode_to_unicode(Converter& cv, std::string_view in, size_t unit, std::vector<char>& wide)
{
    bool exact = true;
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    while (src_left > 0) {
        const int err = convert_step(cv, &src, &src_left, wide);
        if (err == 0) break;
        if (err == E2BIG) continue;
        if (err == EILSEQ) {
            exact = false;
            put_utf32le(kReplacementCharacter, wide);
            size_t skip = src_left < unit ? src_left : unit;
            src += skip;
            src_left -= skip;
            cv.reset();
            continue;
        }
        // EINVAL: the text ends inside a sequence.
        exact = false;
        put_utf32le(kReplacementCharacter, wide);
        break;
    }
    // Flush a stateful decoder (nothing for the usual code pages).
    convert_step(cv, nullptr, nullptr, wide);
    return exact;
}

// Step two: UTF-32LE encoded in the target code page; a character that the
// target cannot hold is written as '?'. False when anything was replaced.
bool encode_from_unicode(Converter& cv, std::vector<char>& wide, std::string& out)
{
    bool exact = true;
    char* src = wide.data();
    size_t src_left = wide.size();
    while (src_left > 0) {
        const int err = convert_step(cv, &src, &src_left, out);
        if (err == 0) break;
        if (err == E2BIG) continue;
        if (err == EILSEQ && src_left >= 4) {
            exact = false;
            // Replace the character in place and retry; a '?' that the
            // target cannot hold either is dropped.
            if (src[0] == '?' && src[1] == 0 && src[2] == 0 && src[3] == 0) {
                src += 4;
                src_left -= 4;
            } else {
                src[0] = '?';
                src[1] = src[2] = src[3] = 0;
            }
            continue;
        }
        exact = false;
        break;  // cannot happen with whole UTF-32 units; stop rather than loop
    }
    // Return a stateful encoder (ISO-2022, UTF-7) to its initial state.
    convert_step(cv, nullptr, nullptr, out);
    return exact;
}

}  // namespace

const char* codepage_iconv_name(int codepage)
{
    for (const CodepageName& c : kCodepages)
        if (c.codepage == codepage) return c.iconv_name;
    return nullptr;
}

int codepage_convert(std::string_view in, int from_codepage, int to_codepage, std::string& out)
{
    return codepage_convert_checked(in, from_codepage, to_codepage, out) == ConversionResult::unavailable ? 0 : 1;
}

ConversionResult codepage_convert_checked(std::string_view in, int from_codepage, int to_codepage, std::string& out)
{
    const char* from = codepage_iconv_name(from_codepage);
    const char* to = codepage_iconv_name(to_codepage);
    if (!from || !to) return ConversionResult::unavailable;
    Converter decoder("UTF-32LE", from);
    Converter encoder(to, "UTF-32LE");
    if (!decoder.ok() || !encoder.ok()) return ConversionResult::unavailable;

    std::vector<char> wide;
    wide.reserve(in.size() * 4);
    size_t unit = 1;
    if (from_codepage == 1200 || from_codepage == 1201) unit = 2;
    if (from_codepage == 12000 || from_codepage == 12001) unit = 4;
    const bool read_exactly = decode_to_unicode(decoder, in, unit, wide);
    std::string result;
    result.reserve(in.size());
    const bool written_exactly = encode_from_unicode(encoder, wide, result);
    out = std::move(result);
    return read_exactly && written_exactly ? ConversionResult::exact : ConversionResult::replaced;
}
