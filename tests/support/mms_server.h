// Scripted MMS peers on 127.0.0.1 for tests, and the ASF bytes they serve.
//
// The TCP peer speaks the command protocol (packets signed 0xB00BFACE):
// it answers the player identification, the transport and the open-file
// command, sends the ASF header in header packets when asked, confirms the
// stream selection and, on "start playing", sends its media packets and
// the end-of-stream command. Pings may be put before every reply, and any
// reply may be replaced by raw bytes (hostile lengths). It records every
// command packet it read.
//
// The HTTP variant is a handler for ScriptedServer: "$H" header chunks on
// the first request, "$H" and "$D" chunks and a closing "$E" on the second.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scripted_server.h"

namespace testsupport {

struct AsfStreamSpec {
    int number = 1;
    bool video = false;
    int bitrate = 0;  // 0: no bitrate record
};

// An ASF header: the Header Object with a File Properties Object (packet
// size, file size, broadcast flag), one Stream Properties Object per
// stream, a Stream Bitrate Properties Object when a stream has a rate, and
// the Data Object's 50-byte head, which ends in 0x01 0x01.
std::string asf_header(std::uint32_t packet_size, const std::vector<AsfStreamSpec>& streams, bool broadcast,
                       std::uint64_t data_packets);

// A command packet as the server sends it.
std::string mms_server_command(int command, std::uint32_t prefix1, const std::string& payload);
// A data packet: the 8-byte pre-header (type 2 header, 4 media) and the data.
std::string mms_data_packet(int type, const std::string& data);

struct MmsTcpScript {
    std::string header;                  // sent in header packets on command 0x15
    std::size_t header_piece = 0;        // bytes per header packet; 0: one packet
    std::vector<std::string> media;      // data of the media packets
    bool live = false;                   // the open-file reply says "live"
    int pings_before_replies = 0;
    // Raw bytes sent in place of the reply to a command (by command number).
    std::map<int, std::string> replace;
    // Close the connection after this many media packets (-1: never), no end.
    int close_after_media = -1;
    // Send nothing at all after this command (the client must time out).
    int silent_after = -1;
};

class MmsTcpServer {
public:
    explicit MmsTcpServer(MmsTcpScript script);
    ~MmsTcpServer();
    MmsTcpServer(const MmsTcpServer&) = delete;
    MmsTcpServer& operator=(const MmsTcpServer&) = delete;

    std::uint16_t port() const { return port_; }
    bool ok() const { return listen_fd_ >= 0; }
    int connections() const { return connections_.load(); }
    // The command packets read, in order.
    std::vector<std::string> packets() const;
    // The payload (bytes from 48) of the first packet with that command, "" when none.
    std::string payload_of(int command) const;
    // Waits (at most timeout_ms) until a packet with that command was read.
    bool wait_for_command(int command, int timeout_ms = 5000) const;
    // How many ping answers (0x1B) were read.
    int ping_answers() const;

private:
    void serve(int fd);
    bool read_packet(int fd, std::string& packet);
    void reply(int fd, int command);

    MmsTcpScript script_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> packets_;
    int client_fd_ = -1;
};

// A framing chunk of MMS over HTTP: type ('H', 'D', 'C', 'E'), length
// (data + 8, as the head counts it), sequence, and the data.
std::string mmsh_chunk(char type, const std::string& data, std::uint32_t sequence = 0);

struct MmshScript {
    std::string header;                  // sent in "$H" chunks
    std::vector<std::string> media;      // one "$D" chunk each
    std::string features = "\"seekable\"";
    std::string content_type = "application/x-mms-framed";
    bool end_chunk = true;               // close the stream with "$E"
};

// The handler of a ScriptedServer that serves `script` (a request without
// "xPlayStrm=1": header chunks only; with it: the whole stream).
ScriptedServer::Handler mmsh_handler(MmshScript script);

}  // namespace testsupport
