// MMS over TCP: saves a Windows Media stream offered on TCP port 1755 into
// a local ASF file. One session serves one address: connect, the command
// handshake, the ASF header written to the file and read for the packet
// size, live flag and streams, stream selection and playback, then media
// packets (each padded to the packet size) until the server ends the
// stream.
//
// Every length that comes from the server is checked before it is used;
// receives wait at most ConnectionTimeout and give up on a stop request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Largest command, header or media packet the client takes.
constexpr std::size_t kMmsPacketMax = 102400;
// Bounds of a command packet's message length (the packet is 16 bytes more):
// at least up to the command word, at most what a packet may hold.
constexpr std::uint32_t kMmsMessageMin = 24;
constexpr std::uint32_t kMmsMessageMax = kMmsPacketMax - 16;
constexpr std::uint32_t kMmsSignature = 0xB00BFACE;
constexpr int kMmsMaxStreams = 20;
constexpr int kMmsDefaultPort = 1755;

// Commands the server sends.
constexpr int kMmsCmdFileInfo = 0x06;
constexpr int kMmsCmdServerReady = 0x05;
constexpr int kMmsCmdHeaderFollows = 0x11;
constexpr int kMmsCmdPing = 0x1B;
constexpr int kMmsCmdEndOfStream = 0x1E;
constexpr int kMmsCmdStreamChange = 0x21;
constexpr std::uint32_t kMmsStreamingDenied = 0x80070005;

// Where a session writes the header and the media packets: the caller's
// (the local copy, opened with the first bytes); false when the bytes could
// not be written.
using MmsOutput = std::function<bool(const void* data, std::size_t n)>;

struct MmsSession {
    std::string host;
    std::string path;                  // after the host, without its "/" (query included)
    int socket = -1;
    MmsOutput output;                  // the caller's
    bool ended = false;                // the server ended the stream (end-of-stream command)
    int packet_length = 0;
    std::int64_t total_length = 0;     // header length plus the Data Object's size minus 50
    int live = 0;
    int not_wmv = 1;
    std::uint32_t sequence = 0;
    std::vector<int> streams;          // at most kMmsMaxStreams
    int quiet = 1;
    int variant = 1;
    std::vector<std::uint8_t> packet = std::vector<std::uint8_t>(kMmsPacketMax);

    MmsSession() = default;
    MmsSession(const MmsSession&) = delete;
    MmsSession& operator=(const MmsSession&) = delete;
    ~MmsSession();
};

// A command packet read from the wire, its fields taken inside the packet.
struct MmsCommand {
    int command = 0;                   // low 16 bits of the command word
    std::uint32_t prefix1 = 0;         // 0 when the packet ends before it
    std::string_view payload;          // the bytes from offset 48 (may be empty)
};

// The whole size (16 + message length) of the command packet whose 12-byte
// head is `head`; -1 when the signature is wrong or the length is outside
// kMmsMessageMin..kMmsMessageMax.
std::int64_t mms_cmd_packet_size(const std::uint8_t* head);
// Reads a whole command packet (its size as mms_cmd_packet_size gave it).
MmsCommand mms_cmd_packet_parse(std::string_view packet);
// The packet length of an 8-byte data pre-header (type 2 or 4) when it is at
// least 8 and at most kMmsPacketMax; -1 otherwise.
int mms_pre_header_length(const std::uint8_t* pre_header);

// The bytes of a client command packet (the session's sequence number is
// used and incremented).
std::string mms_build_packet(MmsSession& s, int command, std::uint32_t prefix1, std::uint32_t prefix2,
                             std::string_view payload);
// The stream selection payload of the session's streams.
std::string mms_stream_selection(const MmsSession& s);

// Test-only: the port sessions connect to (0 restores 1755).
void mms_tcp_set_port(int port);

// Parses "mms://", "mmst://", "mmsu://" or "mmsh://" + host "/" path; null
// on failure.
std::unique_ptr<MmsSession> mms_create(const char* url, MmsOutput output, int variant, int quiet);
int mms_connect(MmsSession& s);
int mms_handshake(MmsSession& s);
// The header length, or -1.
int mms_get_stream_header(MmsSession& s);
// Reads the header in `header` (as mms_get_stream_header does after the
// header arrived); the packet length, -1 for a header the client cannot use.
int mms_interp_header(MmsSession& s, std::string_view header);
int mms_begin_rip(MmsSession& s);
// The packet length written, 0 at the end of the stream, -1 or -2 (streaming
// denied) on failure.
int mms_write_stream_data(MmsSession& s);
int mms_disconnect(MmsSession& s);

// "error in op(): text.\n" (or "error: text.\n"), and the same for warnings.
void log_error(const char* op, const char* text);
void log_warning(const char* op, const char* text);
