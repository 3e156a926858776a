// The ASF header of a Windows Media stream as both MMS clients read it: the
// Header Object's objects walked one by one, with every field taken only
// when it lies inside its own object and inside the header. The bytes come
// from the network, so a size that points outside either ends the walk
// instead of being followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// Little-endian values at a byte offset; the caller has checked the bounds.
std::uint16_t read_u16le_at(const std::uint8_t* p, std::size_t offset);
std::uint32_t read_u32_at(const std::uint8_t* p, std::size_t offset);
std::uint64_t read_u64le_at(const std::uint8_t* p, std::size_t offset);

// The first 32-bit word of the ASF Header Object's GUID.
constexpr std::uint32_t kAsfHeaderWord = 0x75B22630;
// Offset of the first object inside the Header Object (behind its own fields).
constexpr std::size_t kAsfFirstObject = 30;
// Head of every object: a 16-byte GUID and a 64-bit size.
constexpr std::size_t kAsfObjectHead = 24;

enum class AsfStreamType { Other, Audio, Video };

struct AsfStream {
    int number = 0;  // the Flags word of its Stream Properties Object, kept whole
    AsfStreamType type = AsfStreamType::Other;
    int bitrate = 0;  // from the Stream Bitrate Properties Object; 0 when none
};

struct AsfHeader {
    std::uint32_t object_count = 0;     // as the Header Object announces it
    bool has_file_properties = false;
    std::uint64_t file_size = 0;
    std::uint64_t data_packets = 0;
    bool broadcast = false;
    std::uint32_t min_packet_size = 0;
    std::uint32_t max_packet_size = 0;
    std::vector<AsfStream> streams;     // in header order
    bool has_data_object = false;
    std::uint64_t data_object_size = 0;
    // An object that was too short for the fields it must carry (a File
    // Properties Object under 104 bytes, a Stream Properties Object under
    // 74), or whose size led outside the header; the walk stopped there.
    bool damaged = false;
};

// Walks the objects of `header` (the Header Object and what follows it).
// False when the bytes cannot be a header at all (shorter than the Header
// Object's own fields); otherwise everything found up to the first damaged
// object (see AsfHeader::damaged).
bool asf_parse_header(std::string_view header, AsfHeader* out);
