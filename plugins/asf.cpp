#include "plugins/asf.h"

#include <cstring>

namespace {

// GUIDs as they stand on the wire (the first three groups little-endian).
constexpr std::uint8_t kFileProperties[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                              0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr std::uint8_t kStreamProperties[16] = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                                                0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr std::uint8_t kDataObject[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                          0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr std::uint8_t kStreamBitrate[16] = {0xCE, 0x75, 0xF8, 0x7B, 0x8D, 0x46, 0xD1, 0x11,
                                             0x8D, 0x82, 0x00, 0x60, 0x97, 0xC9, 0xA2, 0xB2};

// First words of the stream-type GUIDs.
constexpr std::uint32_t kAudioMedia = 0xF8699E40;
constexpr std::uint32_t kVideoMedia = 0xBC19EFC0;

// Sizes an object must have for the fields read from it.
constexpr std::size_t kFilePropertiesSize = 104;   // up to the maximum bitrate
constexpr std::size_t kStreamPropertiesSize = 74;  // up to the Flags word

bool is(const std::uint8_t* object, const std::uint8_t (&guid)[16]) { return std::memcmp(object, guid, 16) == 0; }

void read_file_properties(const std::uint8_t* o, std::size_t size, AsfHeader* out)
{
    if (size < kFilePropertiesSize) {
        out->damaged = true;
        return;
    }
    out->has_file_properties = true;
    out->file_size = read_u64le_at(o, 40);
    out->data_packets = read_u64le_at(o, 56);
    out->broadcast = (read_u32_at(o, 88) & 1) != 0;
    out->min_packet_size = read_u32_at(o, 92);
    out->max_packet_size = read_u32_at(o, 96);
}

void read_stream_properties(const std::uint8_t* o, std::size_t size, AsfHeader* out)
{
    if (size < kStreamPropertiesSize) {
        out->damaged = true;
        return;
    }
    AsfStream s;
    s.number = read_u16le_at(o, 72);
    const std::uint32_t type = read_u32_at(o, 24);
    s.type = type == kAudioMedia ? AsfStreamType::Audio : type == kVideoMedia ? AsfStreamType::Video : AsfStreamType::Other;
    out->streams.push_back(s);
}

// A 16-bit record count, then records of a 16-bit stream field and a 32-bit
// average bitrate, as many as the count says and the object holds.
void read_stream_bitrates(const std::uint8_t* o, std::size_t size, AsfHeader* out)
{
    if (size < kAsfObjectHead + 2) return;
    const std::size_t count = read_u16le_at(o, kAsfObjectHead);
    std::size_t at = kAsfObjectHead + 2;
    for (std::size_t i = 0; i < count && at + 6 <= size; ++i, at += 6) {
        const int stream = read_u16le_at(o, at);
        const std::uint32_t rate = read_u32_at(o, at + 2);
        for (AsfStream& s : out->streams)
            if (s.number == stream) s.bitrate = rate > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(rate);
    }
}

}  // namespace

std::uint16_t read_u16le_at(const std::uint8_t* p, std::size_t offset)
{
    return static_cast<std::uint16_t>(p[offset] | (p[offset + 1] << 8));
}

std::uint32_t read_u32_at(const std::uint8_t* p, std::size_t offset)
{
    return static_cast<std::uint32_t>(p[offset]) | static_cast<std::uint32_t>(p[offset + 1]) << 8 |
           static_cast<std::uint32_t>(p[offset + 2]) << 16 | static_cast<std::uint32_t>(p[offset + 3]) << 24;
}

std::uint64_t read_u64le_at(const std::uint8_t* p, std::size_t offset)
{
    return static_cast<std::uint64_t>(read_u32_at(p, offset)) |
           static_cast<std::uint64_t>(read_u32_at(p, offset + 4)) << 32;
}

bool asf_parse_header(std::string_view header, AsfHeader* out)
{
    *out = AsfHeader{};
    if (header.size() < kAsfFirstObject) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(header.data());
    out->object_count = read_u32_at(bytes, 24);
    // Bitrates may come before the streams they name: applied after the walk.
    const std::uint8_t* rates = nullptr;
    std::size_t rates_size = 0;
    std::size_t at = kAsfFirstObject;
    while (header.size() - at >= kAsfObjectHead && !out->damaged) {
        const std::uint8_t* o = bytes + at;
        const std::uint64_t size = read_u64le_at(o, 16);
        // The Data Object follows the header: only its head need be here.
        if (is(o, kDataObject)) {
            out->has_data_object = true;
            out->data_object_size = size;
            if (size < kAsfObjectHead || size > header.size() - at) break;
        } else if (size < kAsfObjectHead || size > header.size() - at) {
            out->damaged = true;
            break;
        }
        const std::size_t n = static_cast<std::size_t>(size);
        if (is(o, kFileProperties))
            read_file_properties(o, n, out);
        else if (is(o, kStreamProperties))
            read_stream_properties(o, n, out);
        else if (is(o, kStreamBitrate) && !rates) {
            rates = o;
            rates_size = n;
        }
        at += n;
    }
    if (rates) read_stream_bitrates(rates, rates_size, out);
    return true;
}
