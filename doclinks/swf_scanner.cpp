#include "doclinks/swf_scanner.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "config/config.h"
#include "doclinks/utf.h"
#include "runtime/ascii.h"

namespace {

constexpr std::string_view kLinkProtocols = "http|https|mms|mmsu|mmst|rtsp";
// Used exactly as it has always been written, odd items included.
constexpr std::string_view kLinkExtensions =
    "ez|hqx|cpt|doc|bin|dms|lha|lzh|exe|class|so|dll|oda|pdf|ai|eps|ps|smi|smil|mif|xls|ppt|wbxml|wmlc|"
    "wmlsc|bcpio|vcd|pgn|cpio|csh|dcr|dir|dxr|dvi|spl|gtar|hdf|js|skp|skd|skt|skm|latex|nc|cdf|sh|shar|"
    "swf|sit|sv4cpio|sv4crc|tar|tcl|tex|tex|info|texi|t|tr|roffman|me|ms|ustar|src|xhtml|xht|zip|au|snd|"
    "mid|midi|kar|mpga|mp2|mp3|aif|aiff|aifcm3u|ram|rm|rpm|ra|wav|pdb|xyz|bmp|gif|ief|jpeg|jpg|jpe|png|"
    "tiff|tif|djvu|djv|wbmp|ras|pnm|pbm|pgm|ppm|rgb|xbm|xpm|xwd|igs|iges|msh|mesh|silo|wrl|vrml|css|html|"
    "htm|asc|txt|rtx|rtf|sgml|sgm|tsv|wml|wmls|etx|xml|xsl|mpeg|mpg|mpeqt|mov|mxu|avi|movie|ice|cfm";
static_assert(kLinkExtensions.size() == 587);

// Sprites inside sprites are not made by any tool past a few levels; a file
// that nests deeper is hostile.
constexpr int kMaxSpriteDepth = 16;
// Input arrives in blocks of this size, so memory grows only with bytes given.
constexpr std::size_t kInputBlock = 64 * 1024;

enum : unsigned {
    kTagEnd = 0,
    kTagDefineButton = 7,
    kTagDefineFont = 10,
    kTagDefineText = 11,
    kTagDoAction = 12,
    kTagDefineFontInfo = 13,
    kTagPlaceObject2 = 26,
    kTagDefineText2 = 33,
    kTagDefineButton2 = 34,
    kTagDefineEditText = 37,
    kTagDefineSprite = 39,
    kTagDefineFont2 = 48,
    kTagDoInitAction = 59,
    kTagDefineFontInfo2 = 62,
};

enum : unsigned {
    kActionGetUrl = 0x83,
    kActionConstantPool = 0x88,
    kActionPush = 0x96,
    kActionDefineFunction = 0x9B,
};

}  // namespace

// ---------------------------------------------------------------------------
// The link test

bool SwfScanner::matchList(std::string_view s, std::string_view list, int mode)
{
    const size_t dot = s.rfind('.');
    while (!list.empty()) {
        const size_t bar = list.find('|');
        const std::string_view item = list.substr(0, bar);
        if (item.empty())
            return false;
        if (mode == 0) {
            if (ascii_begins_with_ci(s, item))
                return true;
        } else if (dot != std::string_view::npos && dot >= 2 && s.size() >= item.size() &&
                   ascii_equal_ci(s.substr(s.size() - item.size()), item)) {
            return true;
        }
        if (bar == std::string_view::npos)
            break;
        list.remove_prefix(bar + 1);
    }
    return false;
}

bool SwfScanner::looksLikeLink(std::string_view s)
{
    const size_t colon = s.find(':');
    if (colon != std::string_view::npos) {
        if (!matchList(s, kLinkProtocols, 0))
            return false;
        size_t after = colon + 1;
        while (after < s.size() && s[after] == '/')
            ++after;
        if (s.find('/', after) == std::string_view::npos)
            return true;
    }
    return matchList(s, kLinkExtensions, 1);
}

void SwfScanner::utf8Encode(std::uint32_t code, std::string& out) { utf8_append(code, out); }

// ---------------------------------------------------------------------------
// The file image

std::size_t SwfScanner::readInput(std::vector<unsigned char>& to, std::size_t most)
{
    std::size_t got_all = 0;
    while (got_all < most) {
        const std::size_t chunk = std::min(most - got_all, kInputBlock);
        const std::size_t old = to.size();
        to.resize(old + chunk);
        const long got = read(to.data() + old, chunk);
        to.resize(old + (got > 0 ? static_cast<std::size_t>(got) : 0));
        if (got <= 0)
            break;
        got_all += static_cast<std::size_t>(got);
    }
    return got_all;
}

// The declared length is only believed as far as bytes arrive: a plain file
// must deliver all of it.
bool SwfScanner::loadPlain()
{
    const std::size_t want = declared_length - 8u;
    return readInput(image, want) == want;
}

// Only the bytes given are inflated, into at most the declared length,
// which may not exceed max_image.
bool SwfScanner::loadCompressed()
{
    if (declared_length > max_image) {
        onError("error: declared file size exceeds the limit\n");
        return false;
    }
    std::vector<unsigned char> packed;
    readInput(packed, SIZE_MAX);
    image.resize(declared_length);
    uLongf inflated = declared_length - 8u;
    if (uncompress(image.data() + 8, &inflated, packed.data(), static_cast<uLong>(packed.size())) != Z_OK)
        return false;
    image.resize(8 + inflated);
    return true;
}

bool SwfScanner::loadImage(const unsigned char* header)
{
    image.assign(header, header + 8);
    return header[0] == 'F' ? loadPlain() : loadCompressed();
}

bool SwfScanner::parse()
{
    image.clear();
    fonts.clear();
    std::vector<unsigned char> head;
    if (readInput(head, 8) != 8) {
        onError("error: Can't read the header of file\n");
        return false;
    }
    const unsigned char* header = head.data();
    if ((header[0] != 'F' && header[0] != 'C') || header[1] != 'W' || header[2] != 'S') {
        onError("error: Illegal Header - not a Macromedia Flash File\n");
        return false;
    }
    version = header[3];
    declared_length = static_cast<std::uint32_t>(header[4]) | static_cast<std::uint32_t>(header[5]) << 8 |
                      static_cast<std::uint32_t>(header[6]) << 16 | static_cast<std::uint32_t>(header[7]) << 24;
    if (declared_length <= 7) {
        onError("error: file size is too short\n");
        return false;
    }
    const bool ok = loadImage(header);
    if (ok) {
        pos = 8;
        limit_ = image.size();
        try {
            readRect();
            skip(4);  // frame rate and count
            tags_start = pos;
            parseTags(false);
        } catch (const Truncated&) {
        }
    }
    image.clear();
    image.shrink_to_fit();
    pos = limit_ = tags_start = 0;
    declared_length = 0;
    version = 0;
    bit_count = bit_buffer = 0;
    return ok;
}

// ---------------------------------------------------------------------------
// Bounded reads

void SwfScanner::need(std::size_t n) const
{
    if (pos > limit_ || n > limit_ - pos)
        throw Truncated{};
}

std::uint8_t SwfScanner::readU8()
{
    alignBits();
    need(1);
    return image[pos++];
}

std::uint16_t SwfScanner::readU16()
{
    alignBits();
    need(2);
    const std::uint16_t v = static_cast<std::uint16_t>(image[pos] | image[pos + 1] << 8);
    pos += 2;
    return v;
}

std::uint32_t SwfScanner::readU32()
{
    const std::uint32_t low = readU16();
    return low | static_cast<std::uint32_t>(readU16()) << 16;
}

void SwfScanner::skip(std::size_t n)
{
    alignBits();
    need(n);
    pos += n;
}

std::uint32_t SwfScanner::readUBits(int n)
{
    std::uint32_t v = 0;
    while (n > 0) {
        if (bit_count == 0) {
            need(1);
            bit_buffer = image[pos++];
            bit_count = 8;
        }
        const int take = std::min(n, bit_count);
        v = v << take | ((static_cast<std::uint32_t>(bit_buffer) >> (bit_count - take)) & ((1u << take) - 1));
        bit_count -= take;
        n -= take;
    }
    return v;
}

std::int32_t SwfScanner::readSBits(int n)
{
    std::uint32_t v = readUBits(n);
    if (n > 0 && n < 32 && (v & (1u << (n - 1))))
        v |= ~0u << n;
    return static_cast<std::int32_t>(v);
}

// A string must end inside what may be read: an unterminated one is never
// read past its record.
const char* SwfScanner::readString()
{
    alignBits();
    need(0);
    const auto* begin = image.data() + pos;
    const auto* nul = static_cast<const unsigned char*>(std::memchr(begin, 0, limit_ - pos));
    if (!nul)
        throw Truncated{};
    pos += static_cast<std::size_t>(nul - begin) + 1;
    return reinterpret_cast<const char*>(begin);
}

void SwfScanner::readTagHeader()
{
    tag_start = pos;
    const std::uint16_t word = readU16();
    tag_code = word >> 6;
    tag_length = word & 0x3F;
    if (tag_length == 0x3F)
        tag_length = readU32();
    // A tag never reaches past what holds it.
    tag_end = pos + std::min(tag_length, limit_ - pos);
}

void SwfScanner::readRect()
{
    alignBits();
    const int bits = static_cast<int>(readUBits(5));
    for (int i = 0; i < 4; ++i)
        readSBits(bits);
}

void SwfScanner::readMatrix()
{
    alignBits();
    if (readUBits(1)) {
        const int bits = static_cast<int>(readUBits(5));
        readSBits(bits);
        readSBits(bits);
    }
    if (readUBits(1)) {
        const int bits = static_cast<int>(readUBits(5));
        readSBits(bits);
        readSBits(bits);
    }
    const int bits = static_cast<int>(readUBits(5));
    readSBits(bits);
    readSBits(bits);
}

void SwfScanner::readCxform(bool alpha)
{
    alignBits();
    const bool add = readUBits(1) != 0;
    const bool mult = readUBits(1) != 0;
    const int bits = static_cast<int>(readUBits(4));
    const int terms = alpha ? 4 : 3;
    for (int i = 0; i < terms && mult; ++i)
        readSBits(bits);
    for (int i = 0; i < terms && add; ++i)
        readSBits(bits);
}

void SwfScanner::readColor(bool alpha) { skip(alpha ? 4 : 3); }

std::uint32_t SwfScanner::readClipEventFlags() { return version < 6 ? readU16() : readU32(); }

// ---------------------------------------------------------------------------
// Tags

void SwfScanner::parseTags(bool in_sprite)
{
    if (in_sprite)
        skip(4);  // sprite id and frame count
    else
        pos = tags_start;
    while (pos < limit_) {
        readTagHeader();
        const unsigned code = tag_code;
        const std::size_t end = tag_end;
        const std::size_t outer = limit_;
        limit_ = end;
        try {
            parseTag(code);
        } catch (const Truncated&) {
            // A broken tag ends only itself.
        }
        limit_ = outer;
        pos = end;
        alignBits();
        if (code == kTagEnd)
            break;
    }
}

void SwfScanner::parseTag(unsigned code)
{
    switch (code) {
    case kTagDefineButton: parseDefineButton(); break;
    case kTagDefineFont: parseDefineFont(); break;
    case kTagDefineText: parseDefineText(false); break;
    case kTagDoAction: scanActions(); break;
    case kTagDefineFontInfo: parseDefineFontInfo(false); break;
    case kTagPlaceObject2: parsePlaceObject2(); break;
    case kTagDefineText2: parseDefineText(true); break;
    case kTagDefineButton2: parseDefineButton2(); break;
    case kTagDefineEditText: parseDefineEditText(); break;
    case kTagDefineSprite: parseSprite(); break;
    case kTagDefineFont2: parseDefineFont2(); break;
    case kTagDoInitAction: parseDoInitAction(); break;
    case kTagDefineFontInfo2: parseDefineFontInfo(true); break;
    default: break;
    }
}

// The sprite's own tags are walked inside its bounds; the sprite's tag
// fields are the outer walk's again afterwards.
void SwfScanner::parseSprite()
{
    if (sprite_depth >= kMaxSpriteDepth)
        return;
    const std::size_t saved_start = tag_start, saved_end = tag_end, saved_length = tag_length;
    const unsigned saved_code = tag_code;
    ++sprite_depth;
    try {
        parseTags(true);
    } catch (const Truncated&) {
    }
    --sprite_depth;
    tag_start = saved_start;
    tag_end = saved_end;
    tag_length = saved_length;
    tag_code = saved_code;
}

void SwfScanner::parseDoInitAction()
{
    skip(2);  // sprite id
    scanActions();
}

void SwfScanner::parseButtonRecord(bool with_cxform)
{
    skip(4);  // character id and layer
    readMatrix();
    if (with_cxform)
        readCxform(true);
}

void SwfScanner::parseDefineButton()
{
    skip(2);  // button id
    while (readU8() != 0)
        parseButtonRecord(false);
    scanActions();
}

// The condition actions begin at the offset field plus the offset; an offset
// of 0 means the button has none. Each record names the distance to the next
// one, 0 for the last.
void SwfScanner::parseDefineButton2()
{
    skip(3);  // button id and flags
    const std::size_t offset_field = pos;
    const std::uint16_t offset = readU16();
    if (offset == 0)
        return;
    std::size_t record = offset_field + offset;
    for (;;) {
        pos = record;
        const std::uint16_t size = readU16();
        skip(2);  // conditions
        const std::size_t outer = limit_;
        if (size != 0)
            limit_ = std::min(outer, record + size);
        try {
            scanActions();
        } catch (const Truncated&) {
        }
        limit_ = outer;
        if (size == 0)
            break;
        record += size;
    }
}

void SwfScanner::parsePlaceObject2()
{
    const std::uint8_t flags = readU8();
    skip(2);  // depth
    if (flags & 0x02)
        skip(2);  // character id
    if (flags & 0x04)
        readMatrix();
    if (flags & 0x08)
        readCxform(true);
    if (flags & 0x10)
        skip(2);  // ratio
    if (flags & 0x20)
        readString();  // name
    if (flags & 0x40)
        skip(2);  // clip depth
    if (!(flags & 0x80))
        return;
    while ((readU16() >> 6) != 0) {
    }
    readClipEventFlags();  // all events
    while (const std::uint32_t events = readClipEventFlags()) {
        skip(4);  // record size
        if (events & 0x20000)
            skip(1);  // key code
        scanActions();
    }
}

// ---------------------------------------------------------------------------
// Actions

void SwfScanner::scanActions()
{
    for (;;) {
        const std::uint8_t code = readU8();
        if (code == 0)
            return;
        if (code < 0x80)
            continue;
        const std::uint16_t length = readU16();
        need(length);
        const std::size_t end = pos + length;
        const std::size_t outer = limit_;
        limit_ = end;
        try {
            scanAction(code);
        } catch (const Truncated&) {
        }
        limit_ = outer;
        pos = end;
    }
}

void SwfScanner::scanAction(unsigned code)
{
    switch (code) {
    case kActionGetUrl: onString(readString()); break;
    case kActionConstantPool:
        for (unsigned n = readU16(); n > 0; --n)
            onString(readString());
        break;
    case kActionPush: scanPush(); break;
    case kActionDefineFunction:
        readString();  // name
        for (unsigned n = readU16(); n > 0; --n)
            readString();
        break;
    default: break;
    }
}

void SwfScanner::scanPush()
{
    while (pos < limit_) {
        switch (readU8()) {
        case 0: onString(readString()); break;
        case 1:
        case 7: skip(4); break;
        case 4:
        case 5:
        case 8: skip(1); break;
        case 6: skip(8); break;
        case 9: skip(2); break;
        case 2:
        case 3: break;
        default: return;  // an unknown type has no known size
        }
    }
}

void SwfScanner::onString(const char* s)
{
    if (report_links && looksLikeLink(s))
        onLink(s);
}

// ---------------------------------------------------------------------------
// Fonts and text (output only)

void SwfScanner::readCodes(FontInfo& font, int count, bool wide)
{
    std::vector<std::uint16_t> codes;
    codes.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i)
        codes.push_back(wide ? readU16() : readU8());
    font.wide = wide ? 1 : 0;
    font.codes = std::move(codes);
}

void SwfScanner::parseDefineFont()
{
    const std::uint16_t id = readU16();
    const std::uint16_t first_offset = readU16();
    FontInfo font;
    font.glyph_count = first_offset / 2;
    fonts.try_emplace(id, std::move(font));
}

void SwfScanner::parseDefineFontInfo(bool version2)
{
    const std::uint16_t id = readU16();
    skip(readU8());  // name
    const std::uint8_t flags = readU8();
    if (version2)
        skip(1);  // language
    const auto found = fonts.find(id);
    if (found != fonts.end())
        readCodes(found->second, found->second.glyph_count, (flags & 0x01) != 0);
}

// The code table lies where its offset says, after the glyph shapes.
void SwfScanner::parseDefineFont2()
{
    const std::uint16_t id = readU16();
    const std::uint8_t flags = readU8();
    skip(1);  // language
    skip(readU8());  // name
    const int count = readU16();
    const std::size_t table = pos;
    const bool wide_offsets = (flags & 0x08) != 0;
    skip(static_cast<std::size_t>(count) * (wide_offsets ? 4 : 2));
    const std::size_t code_offset = wide_offsets ? readU32() : readU16();
    const auto [entry, added] = fonts.try_emplace(id);
    if (!added)
        return;
    entry->second.glyph_count = count;
    need(0);
    if (code_offset > limit_ - table)
        return;
    pos = table + code_offset;
    readCodes(entry->second, count, (flags & 0x04) != 0);
}

void SwfScanner::parseDefineText(bool alpha)
{
    skip(2);  // character id
    readRect();
    readMatrix();
    const int glyph_bits = readU8();
    const int advance_bits = readU8();
    putText("<p>");
    while (parseTextRecord(alpha, glyph_bits, advance_bits)) {
    }
    putText("</p>\n");
}

// Glyph indexes are only mapped inside the font's code table.
bool SwfScanner::parseTextRecord(bool alpha, int glyph_bits, int advance_bits)
{
    const std::uint8_t flags = readU8();
    if (flags == 0)
        return false;
    if (flags & 0x08)
        text_font = readU16();
    if (flags & 0x04)
        readColor(alpha);
    if (flags & 0x01)
        skip(2);  // x offset
    if (flags & 0x02) {
        skip(2);  // y offset
        putText("<br>");
    }
    if (flags & 0x08)
        skip(2);  // height
    const int count = readU8();
    const auto font = fonts.find(text_font);
    for (int i = 0; i < count; ++i) {
        const std::uint32_t index = readUBits(glyph_bits);
        readSBits(advance_bits);
        if (font != fonts.end() && index < font->second.codes.size())
            emitChar(font->second.codes[index]);
    }
    return true;
}

void SwfScanner::parseDefineEditText()
{
    skip(2);  // character id
    readRect();
    const std::uint8_t flags = readU8();
    const std::uint8_t flags2 = readU8();
    if (flags & 0x10)
        return;  // a password field
    if (flags & 0x01)
        skip(2);  // font id
    if (flags2 & 0x80)
        readString();  // font class
    if (flags & 0x01)
        skip(2);  // font height
    if (flags & 0x04)
        readColor(true);
    if (flags & 0x02)
        skip(2);  // maximum length
    if (flags2 & 0x20)
        skip(9);  // layout
    readString();  // variable name
    if (!(flags & 0x80))
        return;
    const char* text = readString();
    if (flags2 & 0x02) {
        putText(text);
        putChar('\n');
    } else {
        onText(text);
    }
}

void SwfScanner::onText(const char* text)
{
    if (text_output)
        emitText(text);
}

void SwfScanner::emitText(std::string_view s)
{
    for (const char c : s)
        carry = putChar(carry << 8 | static_cast<unsigned char>(c)) >> 8;
}

void SwfScanner::emitChar(std::uint16_t code)
{
    if (version >= 6) {
        std::string bytes;
        utf8Encode(code, bytes);
        emitText(bytes);
        return;
    }
    if (code > 0xFF)
        carry = putChar(carry << 8 | (code >> 8)) >> 8;
    carry = putChar(carry << 8 | (code & 0xFF)) >> 8;
}

// ---------------------------------------------------------------------------
// The buffer scanner

bool SwfBufferScanner::parseBuffer(const char* buffer_in, std::size_t length_in, void* context_in,
                                   LinkCallback callback_in)
{
    buffer = buffer_in;
    length = length_in;
    read_pos = 0;
    context = context_in;
    callback = callback_in;
    return parse();
}

void SwfBufferScanner::onLink(const char* url)
{
    if (callback)
        callback(context, url);
}

long SwfBufferScanner::read(void* dst, std::size_t n)
{
    if (read_pos > length)
        return -1;
    const std::size_t count = std::min(n, length - read_pos);
    if (count > 0)
        std::memcpy(dst, buffer + read_pos, count);
    read_pos += count;
    return static_cast<long>(count);
}

int swf_extract_links(const char* buf, std::size_t len, void* context, LinkCallback cb)
{
    if (len == 0 || !buf)
        return 1;
    SwfBufferScanner scanner;
    scanner.report_links = true;
    scanner.text_output = false;
    if (const Config* cfg = config_current(); cfg && cfg->max_doc_size > 0)
        scanner.max_image = static_cast<std::size_t>(cfg->max_doc_size);
    return scanner.parseBuffer(buf, len, context, cb) ? 0 : -1;
}
