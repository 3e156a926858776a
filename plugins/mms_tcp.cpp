#include "plugins/mms_tcp.h"

#include <sys/socket.h>

#include <atomic>
#include <cstring>

#include "config/config.h"
#include "platform/sockets.h"
#include "platform/thread.h"
#include "plugins/asf.h"
#include "plugins/mms_hooks.h"
#include "runtime/console.h"

namespace {

std::atomic<int> g_port{kMmsDefaultPort};

constexpr std::size_t kCmdHead = 12;
constexpr std::size_t kCmdFixed = 48;   // everything before the payload
constexpr std::size_t kPreHeader = 8;
constexpr int kPreHeaderAsf = 2;
constexpr int kPreHeaderMedia = 4;

// Sent in the transport command; any private address serves.
constexpr std::string_view kTransportAddress = "192.168.0.129";

void fail(const MmsSession& s, const char* op, const char* text)
{
    if (!s.quiet) log_error(op, text);
}

void put_u32(std::string& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Each byte followed by a zero byte.
std::string widened(std::string_view text)
{
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        out += c;
        out += '\0';
    }
    return out;
}

int send_packet(MmsSession& s, const char* op, int command, std::uint32_t prefix1, std::uint32_t prefix2,
                std::string_view payload)
{
    if (kCmdFixed + payload.size() > kMmsPacketMax) {
        fail(s, op, "command is too long");
        return -1;
    }
    const std::string packet = mms_build_packet(s, command, prefix1, prefix2, payload);
    const long sent = sock_send_all(s.socket, packet.data(), packet.size());
    if (sent < 0) {
        fail(s, "mms_send_packet", "write() failed");
        return -1;
    }
    if (mms_hooks().count_sent) mms_hooks().count_sent(static_cast<std::uint64_t>(sent));
    return 0;
}

// Receives exactly n bytes; a closed connection, a time-out or a stop
// request ends the wait as a failure.
int recv_exact(MmsSession& s, std::uint8_t* buffer, std::size_t n)
{
    if (n > kMmsPacketMax) {
        fail(s, "mms_recv_packet", "caller is too greedy");
        return -1;
    }
    std::size_t got = 0;
    while (got < n) {
        if (platform_stop_requested()) return -1;
        const long r = sock_recv(s.socket, buffer + got, n - got);
        if (r <= 0) {
            if (r < 0) fail(s, "mms_recv_packet", "read() failed");
            return -1;
        }
        got += static_cast<std::size_t>(r);
    }
    if (mms_hooks().count_received) mms_hooks().count_received(n);
    return 0;
}

// Reads the rest of a command packet whose first `offset` bytes (0 or 8)
// are in s.packet. The command, or -1.
int recv_cmd_packet(MmsSession& s, std::size_t offset, MmsCommand* out)
{
    if (offset > 8) {
        fail(s, "mms_recv_cmd_packet", "provided offset is invalid");
        return -1;
    }
    if (recv_exact(s, s.packet.data() + offset, kCmdHead - offset) < 0) {
        fail(s, "mms_recv_cmd_packet", "unable to get packet header");
        return -1;
    }
    const std::int64_t size = mms_cmd_packet_size(s.packet.data());
    if (size < 0) {
        fail(s, "mms_recv_cmd_packet", "answer should have been a cmd packet or is too big for me");
        return -1;
    }
    const auto n = static_cast<std::size_t>(size);
    if (recv_exact(s, s.packet.data() + kCmdHead, n - kCmdHead) < 0) {
        fail(s, "mms_recv_cmd_packet", "unable to get packet body");
        return -1;
    }
    *out = mms_cmd_packet_parse({reinterpret_cast<const char*>(s.packet.data()), n});
    return out->command;
}

// Reads replies until one that is not a ping; pings are answered.
int recv_reply(MmsSession& s, const char* op, const char* failure, MmsCommand* out)
{
    for (;;) {
        if (recv_cmd_packet(s, 0, out) < 0) {
            fail(s, op, failure);
            return -1;
        }
        if (out->command != kMmsCmdPing) return 0;
        if (send_packet(s, op, 0x1B, 0, 0, {}) < 0) return -1;
    }
}

std::string identification(const MmsSession& s)
{
    std::string text = "\x1C\x03";
    if (s.variant == 1)
        text += "NSPlayer/4.1.0.3928; {3300AD50-2C39-46c0-AE0A-60181587CBA}";
    else
        text += "NSPlayer/7.0.0.1956; {3300AD50-2C39-46c0-AE0A-60181587CBA}; Host: " + s.host;
    return text;
}

std::string transport_payload()
{
    std::string text("\x02\x00", 2);
    text += "\\\\";
    text += kTransportAddress;
    text += "\\TCP\\1037";
    text += '\0';
    text += '0';
    return std::string(8, '\0') + widened(text);
}

int read_open_file_reply(MmsSession& s, const MmsCommand& reply)
{
    if (reply.command != kMmsCmdFileInfo) return 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(reply.payload.data());
    if (reply.payload.size() >= 4 && read_u32_at(p, 0) == 0xFFFFFFFF) {
        fail(s, "mms_handshake", "stream infos are not available");
        return -1;
    }
    if (reply.payload.size() >= 28) {
        const std::uint32_t w = read_u32_at(p, 24);
        if (w == 0 || w == 0xFFFFFFFF) {
            s.live = 1;
            if (!s.quiet) log_warning(nullptr, "stream seems to be live, an error may occur");
        }
    }
    return 0;
}

// Collects ASF header packets until the header ends in 0x01 0x01.
int recv_header(MmsSession& s, std::string& header)
{
    const char* op = "mms_recv_header_packet";
    for (;;) {
        if (recv_exact(s, s.packet.data(), kPreHeader) < 0) {
            fail(s, op, "unable to get pre-header");
            return -1;
        }
        if (s.packet[4] != kPreHeaderAsf) {
            MmsCommand c;
            if (recv_cmd_packet(s, kPreHeader, &c) < 0) {
                fail(s, op, "unable to get cmd packet");
                return -1;
            }
            if (c.command == kMmsCmdPing) {
                if (send_packet(s, op, 0x1B, 0, 0, {}) < 0) return -1;
            } else if (c.command != kMmsCmdHeaderFollows) {
                fail(s, op, "unknown command\n");
                return -1;
            }
            continue;
        }
        const int length = mms_pre_header_length(s.packet.data());
        if (length < 0) {
            fail(s, op, "bad packet length");
            return -1;
        }
        const std::size_t n = static_cast<std::size_t>(length) - kPreHeader;
        if (header.size() + n > kMmsPacketMax) {
            fail(s, op, "total header length is too big for me");
            return -1;
        }
        if (recv_exact(s, s.packet.data(), n) < 0) {
            fail(s, op, "unable to get header");
            return -1;
        }
        header.append(reinterpret_cast<const char*>(s.packet.data()), n);
        if (header.size() >= 2 && header[header.size() - 1] == 1 && header[header.size() - 2] == 1) return 0;
    }
}

enum class Media { Packet, End, Ignored, Failed, Denied };

Media recv_media_packet(MmsSession& s, std::size_t* data_length)
{
    const char* op = "mms_recv_media_packet";
    if (recv_exact(s, s.packet.data(), kPreHeader) < 0) {
        fail(s, op, "unable to get pre-header");
        return Media::Failed;
    }
    if (s.packet[4] == kPreHeaderMedia) {
        const int length = mms_pre_header_length(s.packet.data());
        // A packet longer than the header's packet length cannot be padded to it.
        if (length < 0 || static_cast<std::size_t>(length) - kPreHeader > static_cast<std::size_t>(s.packet_length)) {
            fail(s, op, "bad media packet length");
            return Media::Failed;
        }
        *data_length = static_cast<std::size_t>(length) - kPreHeader;
        std::memset(s.packet.data(), 0, static_cast<std::size_t>(s.packet_length));
        if (recv_exact(s, s.packet.data(), *data_length) < 0) {
            fail(s, op, "unable to get media packet");
            return Media::Failed;
        }
        return Media::Packet;
    }
    MmsCommand c;
    if (recv_cmd_packet(s, kPreHeader, &c) < 0) {
        fail(s, op, "unable to get cmd packet");
        return Media::Failed;
    }
    switch (c.command) {
    case kMmsCmdServerReady:
        if (c.prefix1 == kMmsStreamingDenied) {
            fail(s, op, "streaming denied (read manpage & retry later)");
            return Media::Denied;
        }
        return Media::Ignored;
    case kMmsCmdStreamChange:
        return Media::Ignored;
    case kMmsCmdPing:
        return send_packet(s, op, 0x1B, 0, 0, {}) < 0 ? Media::Failed : Media::Ignored;
    case kMmsCmdEndOfStream:
        return Media::End;
    default:
        fail(s, op, "unknown command\n");
        return Media::Failed;
    }
}

}  // namespace

MmsSession::~MmsSession()
{
    if (socket >= 0) sock_close(socket);
}

void log_error(const char* op, const char* text)
{
    if (!text) return;
    if (op)
        print_error("error in %s(): %s.\n", op, text);
    else
        print_error("error: %s.\n", text);
}

void log_warning(const char* op, const char* text)
{
    if (!text) return;
    if (op)
        print_error("warning in %s(): %s.\n", op, text);
    else
        print_error("warning: %s.\n", text);
}

void mms_tcp_set_port(int port) { g_port.store(port > 0 ? port : kMmsDefaultPort); }

std::int64_t mms_cmd_packet_size(const std::uint8_t* head)
{
    if (read_u32_at(head, 4) != kMmsSignature) return -1;
    const std::uint32_t length = read_u32_at(head, 8);
    if (length < kMmsMessageMin || length > kMmsMessageMax) return -1;
    return static_cast<std::int64_t>(length) + 16;
}

MmsCommand mms_cmd_packet_parse(std::string_view packet)
{
    MmsCommand c;
    const auto* p = reinterpret_cast<const std::uint8_t*>(packet.data());
    if (packet.size() >= 40) c.command = static_cast<int>(read_u32_at(p, 36) & 0xFFFF);
    if (packet.size() >= 44) c.prefix1 = read_u32_at(p, 40);
    if (packet.size() > kCmdFixed) c.payload = packet.substr(kCmdFixed);
    return c;
}

int mms_pre_header_length(const std::uint8_t* pre_header)
{
    const int length = read_u16le_at(pre_header, 6);
    return length >= static_cast<int>(kPreHeader) ? length : -1;
}

std::string mms_build_packet(MmsSession& s, int command, std::uint32_t prefix1, std::uint32_t prefix2,
                             std::string_view payload)
{
    const std::uint32_t n = static_cast<std::uint32_t>(payload.size());
    // Not rounded up to whole 8-byte units: servers read it this way.
    const std::uint32_t u = (n + n % 8) / 8;
    std::string out;
    out.reserve(kCmdFixed + n);
    put_u32(out, 1);
    put_u32(out, kMmsSignature);
    put_u32(out, n + 32);
    out += "MMS ";
    put_u32(out, u + 4);
    put_u32(out, s.sequence++);
    out.append(8, '\0');
    put_u32(out, u + 2);
    put_u32(out, static_cast<std::uint32_t>(command) | 0x00030000);
    put_u32(out, prefix1);
    put_u32(out, prefix2);
    out.append(payload);
    return out;
}

std::string mms_stream_selection(const MmsSession& s)
{
    std::string out(2, '\0');
    for (std::size_t i = 1; i < s.streams.size(); ++i) {
        out += "\xFF\xFF";
        out += static_cast<char>(s.streams[i] & 0xFF);
        out.append(3, '\0');
    }
    if (s.not_wmv) out += std::string("\x00\x20\xAC\x40", 4);
    return out;
}

std::unique_ptr<MmsSession> mms_create(const char* url, MmsOutput output, int variant, int quiet)
{
    std::string_view text = url ? url : "";
    std::size_t prefix = 0;
    for (std::string_view p : {"mms://", "mmsu://", "mmst://", "mmsh://"})
        if (text.substr(0, p.size()) == p) prefix = p.size();
    if (prefix == 0) {
        if (!quiet) log_error("mms_create", "bad protocol (mms:// was expected)");
        return nullptr;
    }
    text.remove_prefix(prefix);
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) {
        if (!quiet) log_error("mms_create", "url seems to be malformed");
        return nullptr;
    }
    auto s = std::make_unique<MmsSession>();
    std::string_view host = text.substr(0, slash);
    // The port written after the host is not used: MMS has its own.
    if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos && host.find(']') == std::string_view::npos)
        host = host.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    s->host = host;
    s->path = text.substr(slash + 1);
    const std::string_view name = std::string_view(s->path).substr(0, s->path.find('?'));
    s->not_wmv = name.size() >= 4 && name.substr(name.size() - 4) == ".wmv" ? 0 : 1;
    s->output = std::move(output);
    s->quiet = quiet;
    s->variant = variant == 1 ? 1 : 0;
    return s;
}

int mms_connect(MmsSession& s)
{
    in_addr address{};
    if (sock_resolve_ipv4(s.host.c_str(), &address) != 0) {
        fail(s, "mms_connect", "unable to resolve host name");
        return -1;
    }
    s.socket = sock_stream_new();
    if (s.socket < 0) {
        fail(s, "mms_connect", "socket() failed");
        return -1;
    }
    const Config* cfg = config_current();
    sock_set_options(s.socket, cfg ? cfg->connection_timeout : 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(g_port.load()));
    peer.sin_addr = address;
    if (sock_connect(s.socket, peer) != 0) {
        fail(s, "mms_connect", "connect failed");
        return -1;
    }
    return 0;
}

int mms_handshake(MmsSession& s)
{
    const char* op = "mms_handshake";
    if (s.variant == 0 && s.host.size() >= 956) {
        fail(s, op, "host name is too long");
        return -1;
    }
    MmsCommand reply;
    const std::string ident = widened(identification(s)) + std::string(6, '\0');
    if (send_packet(s, op, 0x01, 0, 0x0004000B, ident) < 0 || recv_reply(s, op, "unable to get cmd packet", &reply) < 0)
        return -1;
    if (send_packet(s, op, 0x02, 0, 0, transport_payload()) < 0 ||
        recv_reply(s, op, "unable to get cmd packet", &reply) < 0)
        return -1;
    const std::string open = std::string(8, '\0') + widened(s.path) + std::string(4, '\0');
    if (send_packet(s, op, 0x05, 0, 0, open) < 0 || recv_reply(s, op, "unable to get cmd packet", &reply) < 0)
        return -1;
    return read_open_file_reply(s, reply);
}

int mms_interp_header(MmsSession& s, std::string_view header)
{
    AsfHeader h;
    if (!asf_parse_header(header, &h)) return -1;
    s.total_length = static_cast<std::int64_t>(header.size());
    if (h.has_data_object && h.data_object_size >= 50 && h.data_object_size < (1ULL << 62))
        s.total_length += static_cast<std::int64_t>(h.data_object_size) - 50;
    if (h.has_file_properties) {
        if (h.min_packet_size != h.max_packet_size && !s.quiet)
            log_warning(nullptr, "size of media packets is not constant, it should not happen");
        if (h.broadcast && !s.live) {
            s.live = 1;
            if (!s.quiet) log_warning(nullptr, "stream seems to be live, an error may occur");
        }
    }
    s.streams.clear();
    for (const AsfStream& st : h.streams) {
        if (static_cast<int>(s.streams.size()) == kMmsMaxStreams) {
            if (!s.quiet) log_warning("mms_interp_header", "too many streams, skipping..");
            break;
        }
        s.streams.push_back(st.number);
    }
    if (!h.has_file_properties) return 0;
    if (h.min_packet_size > kMmsPacketMax) return -1;
    s.packet_length = static_cast<int>(h.min_packet_size);
    return s.packet_length;
}

int mms_get_stream_header(MmsSession& s)
{
    const char* op = "mms_get_stream_header";
    std::string payload(40, '\0');
    payload[32] = 2;
    if (send_packet(s, op, 0x15, 1, 0, payload) < 0) return -1;
    std::string header;
    if (recv_header(s, header) < 0) {
        fail(s, op, "unable to get stream header\n");
        return -1;
    }
    if (header.empty()) {
        fail(s, op, "no stream header available, file may not exist");
        return -1;
    }
    if (!s.output || !s.output(header.data(), header.size())) {
        fail(s, op, "unable to write the header");
        return -1;
    }
    const int length = mms_interp_header(s, header);
    if (length < 0) {
        fail(s, op, "media packet length is too big for me");
        return -1;
    }
    // Packets are padded to this length: without it there is nothing to write.
    if (length == 0) {
        fail(s, op, "no media packet length in the header");
        return -1;
    }
    return static_cast<int>(header.size());
}

int mms_begin_rip(MmsSession& s)
{
    const char* op = "mms_begin_rip";
    if (s.streams.empty()) {
        fail(s, op, "no stream to select");
        return -1;
    }
    const std::uint32_t first = (static_cast<std::uint32_t>(s.streams[0]) << 16) | 0xFFFF;
    MmsCommand reply;
    if (send_packet(s, op, 0x33, static_cast<std::uint32_t>(s.streams.size()), first, mms_stream_selection(s)) < 0 ||
        recv_reply(s, op, "unable to get server's confirmation", &reply) < 0)
        return -1;
    std::string play(8, '\0');
    play.append(8, '\xFF');
    play.append(4, '\0');
    play += '\x04';
    play.append(3, '\0');
    return send_packet(s, op, 0x07, 1, first, play);
}

int mms_write_stream_data(MmsSession& s)
{
    for (;;) {
        std::size_t data_length = 0;
        switch (recv_media_packet(s, &data_length)) {
        case Media::Ignored:
            continue;
        case Media::End:
            s.ended = true;
            return 0;
        case Media::Failed:
            fail(s, "mms_write_stream_data", "mms_recv_media_packet failed");
            return -1;
        case Media::Denied:
            fail(s, "mms_write_stream_data", "mms_recv_media_packet failed");
            return -2;
        case Media::Packet:
            break;
        }
        const auto n = static_cast<std::size_t>(s.packet_length);
        if (!s.output || !s.output(s.packet.data(), n)) {
            fail(s, "mms_write_stream_data", "unable to write the packet");
            return -1;
        }
        return s.packet_length;
    }
}

int mms_disconnect(MmsSession& s)
{
    if (s.socket < 0) return -1;
    send_packet(s, "mms_disconnect", 0x0D, 0, 0, {});
    ::shutdown(s.socket, SHUT_RDWR);
    const int r = sock_close(s.socket);
    s.socket = -1;
    if (r != 0 && !s.quiet) log_warning("mms_disconnect", "unable to close the socket properly");
    return r;
}
