// MMS over HTTP: fetches a Windows Media stream that a server offers over
// HTTP. The first request classifies the answer (live broadcast,
// prerecorded stream, playlist, plain data) and reads the ASF header of a
// stream to choose its streams; a second request with that selection
// delivers the stream, whose framing chunks ("$H" header, "$D" data, "$C"
// continuation, "$E" end) are unwrapped and whose data packets are padded to
// the ASF packet size.
//
// Everything the server sends is bounded before it is used: the response
// head, every chunk length and every ASF field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/fetch_types.h"

// The largest response head taken.
constexpr std::size_t kMmshHeadMax = 65536;
// The largest ASF header taken from "$H" chunks, and its largest object count.
constexpr std::size_t kMmshAsfHeaderMax = 10240;
constexpr std::uint32_t kMmshMaxObjects = 256;
constexpr std::size_t kMmshChunkHead = 12;
// Size of one read of the body.
constexpr std::size_t kMmshReadBlock = 10000;

enum MmshStreamKind : int {
    MMSH_UNKNOWN = 0,
    MMSH_LIVE = 1,
    MMSH_PRERECORDED = 2,
    MMSH_REDIRECTOR = 3,  // a playlist
    MMSH_PLAIN = 4,
};

// A parsed response head.
struct HttpMessage {
    std::string protocol;
    int status = 0;
    std::string reason;
    int minor_version = 0;
    std::vector<std::string> header_lines;
    std::string body;  // the bytes after the blank line that came with the head
};

// Complete when the bytes hold "\r\n\r\n" or "\n\n": the head's length with
// its blank line; 0 when not complete.
std::size_t http_msg_header_complete(std::string_view bytes);
// Parses the head in `bytes` (a complete head, optionally followed by body
// bytes). 0, or -1 for a status line without protocol, version or status.
int http_msg_parse_response(std::string_view bytes, HttpMessage* msg);
// The value of the first header line named `name` (any case), with the
// blanks after the colon skipped; null when there is none.
const std::string* http_msg_get_field(const HttpMessage& msg, std::string_view name, std::string* value);

struct AsfStreamInfo {
    int kind = MMSH_UNKNOWN;
    int request_number = 1;
    int packet_size = 0;
    std::vector<int> audio_streams;
    std::vector<int> audio_rates;
    std::vector<int> video_streams;
    std::vector<int> video_rates;
    int chosen_audio = -1;  // stream number, -1 none
    int chosen_video = -1;
    int seekable = 0;
    std::int64_t range_start = 0;
    std::int64_t range_end = 0;
    std::uint64_t file_size = 0;
    std::uint64_t data_packets = 0;
};

// The state of the framing chunk reader between reads.
struct MmshReadState {
    std::size_t data_left = 0;     // bytes of the current chunk's data still on the wire
    std::size_t padding_left = 0;  // zero bytes that complete the current data packet
    int last_type = 0;             // 'H', 'D', 'C', 'E' of the last chunk head
    int header_repeat = 0;
    std::int64_t media_bytes = 0;  // data bytes of the "$D" chunks met so far
};

struct MmshStream {
    std::string host;
    std::string path;  // request target (the query is not sent)
    int port = 80;
    int socket = -1;
    bool chunked = false;
    std::string pre_read;  // body bytes that came with the response head
    std::size_t pre_pos = 0;
    std::string guid;
    const char* method = nullptr;
    std::string content_type;
    int http_status = 0;
    int video_save = 0;  // MMSVideoSave: 0 full, 1 no, 2 best
    AsfStreamInfo info;
    MmshReadState read_state;

    MmshStream() = default;
    MmshStream(const MmshStream&) = delete;
    MmshStream& operator=(const MmshStream&) = delete;
    ~MmshStream();
};

// The kind of an answer from its Content-Type, its features and its early body.
int mmsh_stream_kind(std::string_view content_type, std::string_view features, std::string_view body);
// Status, features and kind of a response into `info`: 0; 5 for 401; -1 for
// any other status than 200.
int mmsh_parse_response(AsfStreamInfo* info, const HttpMessage& msg);
// The request text of the stream's current request number.
std::string mmsh_build_request(const MmshStream& s);
// The index of the largest rate not above `limit` (the first among equals), -1.
int pick_best_bitrate(const std::vector<int>& rates, int limit);

// A chunk head: the length it gives (the data length is that minus 12), or
// -1 when it is not valid. Sets *type to the second type character.
int mmsh_check_chunk_header(const std::uint8_t* head, int* type);
// Reads the ASF header from "$H" chunks and chooses the streams. 1 or -1.
int mmsh_parse_asf_header(MmshStream& s);
// Plain read: bytes delivered, 0 at the end.
long mmsh_read(MmshStream& s, char* buffer, std::size_t size);
// Framed read: bytes delivered, 0 at the end ("$E"), -1 on failure, -2 for
// a header chunk withheld from a ranged request.
long mmsh_read_chunked(MmshStream& s, char* buffer, std::size_t size);

// 0; -1 failure; -2 refused (a status other than 200).
int mmsh_connect_and_request(MmshStream& s);

// The get of MMS over HTTP (see the plug-in's get). `span` bounds the bytes
// of one fetch of a stream that cannot seek; MaxDocSize bounds every body
// (a live broadcast's piece ends there, any other stream beyond it gives
// FETCH_SIZE_LIMIT and no body). `media_bytes`, when given, receives the
// data bytes of the stream's media packets (its header and padding not
// counted).
FetchResult mmsh_get(BodyBuffer** body, const UrlParts& parts, const GetRequest& request, std::int64_t span,
                     std::int64_t* media_bytes = nullptr);
