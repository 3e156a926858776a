#include "tests/support/mms_server.h"
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace testsupport {

namespace {

const char kHeaderGuid[] = "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C";
const char kFilePropertiesGuid[] = "\xA1\xDC\xAB\x8C\x47\xA9\xCF\x11\x8E\xE4\x00\xC0\x0C\x20\x53\x65";
const char kStreamPropertiesGuid[] = "\x91\x07\xDC\xB7\xB7\xA9\xCF\x11\x8E\xE6\x00\xC0\x0C\x20\x53\x65";
const char kBitrateGuid[] = "\xCE\x75\xF8\x7B\x8D\x46\xD1\x11\x8D\x82\x00\x60\x97\xC9\xA2\xB2";
const char kDataGuid[] = "\x36\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C";
const char kAudioGuid[] = "\x40\x9E\x69\xF8\x4D\x5B\xCF\x11\xA8\xFD\x00\x80\x5F\x5C\x44\x2B";
const char kVideoGuid[] = "\xC0\xEF\x19\xBC\x4D\x5B\xCF\x11\xA8\xFD\x00\x80\x5F\x5C\x44\x2B";

void le(std::string& out, std::uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(i < 8 ? (v >> (8 * i)) & 0xFF : 0);
}

std::string guid(const char* g) { return std::string(g, 16); }

std::string object(const char* g, const std::string& contents)
{
    std::string o = guid(g);
    le(o, 24 + contents.size(), 8);
    return o + contents;
}

bool send_all(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool recv_all(int fd, char* buffer, size_t n)
{
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, buffer + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

std::uint32_t u32(const std::string& s, size_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

}  // namespace

std::string asf_header(std::uint32_t packet_size, const std::vector<AsfStreamSpec>& streams, bool broadcast,
                       std::uint64_t data_packets)
{
    std::string objects;
    std::string fp = guid(kHeaderGuid);  // any 16 bytes as the file id
    std::string body;
    le(body, 0, 8);                      // file size, set below
    le(body, 0, 8);                      // creation date
    le(body, data_packets, 8);
    le(body, 0, 24);                     // durations and preroll
    le(body, broadcast ? 1 : 2, 4);      // flags
    le(body, packet_size, 4);
    le(body, packet_size, 4);
    le(body, 128000, 4);
    std::string file_properties = object(kFilePropertiesGuid, fp + body);
    int objects_count = 1;
    std::string rates;
    int rate_count = 0;
    for (const AsfStreamSpec& s : streams) {
        std::string c = guid(s.video ? kVideoGuid : kAudioGuid) + std::string(16, '\0');
        le(c, 0, 8);
        le(c, 0, 4);
        le(c, 0, 4);
        le(c, static_cast<std::uint64_t>(s.number), 2);
        le(c, 0, 4);
        objects += object(kStreamPropertiesGuid, c);
        ++objects_count;
        if (s.bitrate > 0) {
            le(rates, static_cast<std::uint64_t>(s.number), 2);
            le(rates, static_cast<std::uint64_t>(s.bitrate), 4);
            ++rate_count;
        }
    }
    if (rate_count > 0) {
        std::string c;
        le(c, static_cast<std::uint64_t>(rate_count), 2);
        objects += object(kBitrateGuid, c + rates);
        ++objects_count;
    }
    const std::uint64_t header_size = 30 + file_properties.size() + objects.size();
    const std::uint64_t data_size = 50 + data_packets * packet_size;
    // The file size of the File Properties Object: header and data.
    std::string size_field;
    le(size_field, header_size + data_size, 8);
    file_properties.replace(24 + 16, 8, size_field);
    std::string out = guid(kHeaderGuid);
    le(out, header_size, 8);
    le(out, static_cast<std::uint64_t>(objects_count), 4);
    out += "\x01\x02";
    out += file_properties + objects;
    out += guid(kDataGuid);
    le(out, data_size, 8);
    out += guid(kHeaderGuid);
    le(out, data_packets, 8);
    out += "\x01\x01";
    return out;
}

std::string mms_server_command(int command, std::uint32_t prefix1, const std::string& payload)
{
    std::string out;
    le(out, 1, 4);
    le(out, 0xB00BFACE, 4);
    le(out, payload.size() + 32, 4);
    out += "MMS ";
    le(out, (payload.size() + 7) / 8 + 4, 4);
    le(out, 0, 4);
    le(out, 0, 8);
    le(out, (payload.size() + 7) / 8 + 2, 4);
    le(out, static_cast<std::uint64_t>(command) | 0x00040000, 4);
    le(out, prefix1, 4);
    le(out, 0, 4);
    return out + payload;
}

std::string mms_data_packet(int type, const std::string& data)
{
    std::string out;
    le(out, 0, 4);
    out += static_cast<char>(type);
    out += '\x04';
    le(out, data.size() + 8, 2);
    return out + data;
}

MmsTcpServer::MmsTcpServer(MmsTcpScript script) : script_(std::move(script))
{
    const int fd = loopback_listen(&port_, 8);
    if (fd < 0) return;
    listen_fd_ = fd;
    thread_ = std::thread([this] {
        while (!stopping_) {
            const int c = ::accept(listen_fd_, nullptr, nullptr);
            if (c < 0) break;
            ++connections_;
            timeval tv{10, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            {
                std::lock_guard<std::mutex> g(mutex_);
                client_fd_ = c;
            }
            serve(c);
            std::lock_guard<std::mutex> g(mutex_);
            client_fd_ = -1;
            ::close(c);
        }
    });
}

MmsTcpServer::~MmsTcpServer()
{
    stopping_ = true;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (client_fd_ >= 0) ::shutdown(client_fd_, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::vector<std::string> MmsTcpServer::packets() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return packets_;
}

std::string MmsTcpServer::payload_of(int command) const
{
    for (const std::string& p : packets())
        if (p.size() >= 48 && static_cast<int>(u32(p, 36) & 0xFFFF) == command) return p.substr(48);
    return {};
}

bool MmsTcpServer::wait_for_command(int command, int timeout_ms) const
{
    for (int waited = 0;; waited += 10) {
        for (const std::string& p : packets())
            if (p.size() >= 40 && static_cast<int>(u32(p, 36) & 0xFFFF) == command) return true;
        if (waited >= timeout_ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int MmsTcpServer::ping_answers() const
{
    int n = 0;
    for (const std::string& p : packets())
        if (p.size() >= 40 && (u32(p, 36) & 0xFFFF) == 0x1B) ++n;
    return n;
}

bool MmsTcpServer::read_packet(int fd, std::string& packet)
{
    char head[12];
    if (!recv_all(fd, head, sizeof head)) return false;
    packet.assign(head, sizeof head);
    const std::uint32_t length = u32(packet, 8);
    if (length > 200000) return false;
    packet.resize(12 + length + 4);
    return recv_all(fd, packet.data() + 12, length + 4);
}

void MmsTcpServer::serve(int fd)
{
    std::string packet;
    while (!stopping_ && read_packet(fd, packet)) {
        {
            std::lock_guard<std::mutex> g(mutex_);
            packets_.push_back(packet);
        }
        const int command = static_cast<int>(u32(packet, 36) & 0xFFFF);
        if (command == 0x0D) return;
        if (command == 0x1B) continue;
        if (script_.silent_after >= 0 && script_.silent_after == command) {
            // Keep the connection open without a word until the client leaves.
            while (!stopping_ && read_packet(fd, packet)) {}
            return;
        }
        for (int i = 0; i < script_.pings_before_replies; ++i) send_all(fd, mms_server_command(0x1B, 0, ""));
        reply(fd, command);
        if (command == 0x07 && script_.close_after_media >= 0) return;
    }
}

void MmsTcpServer::reply(int fd, int command)
{
    if (auto it = script_.replace.find(command); it != script_.replace.end()) {
        send_all(fd, it->second);
        return;
    }
    switch (command) {
    case 0x01:
    case 0x02:
        send_all(fd, mms_server_command(command, 0, std::string(8, '\0')));
        return;
    case 0x05: {
        std::string info;
        le(info, 1, 4);
        le(info, 0, 20);
        le(info, script_.live ? 0 : 1, 4);
        le(info, 0, 8);
        send_all(fd, mms_server_command(0x06, 0, info));
        return;
    }
    case 0x15: {
        send_all(fd, mms_server_command(0x11, 0, std::string(8, '\0')));
        const size_t piece = script_.header_piece ? script_.header_piece : script_.header.size();
        for (size_t at = 0; at < script_.header.size(); at += piece)
            send_all(fd, mms_data_packet(2, script_.header.substr(at, piece)));
        return;
    }
    case 0x33:
        send_all(fd, mms_server_command(0x21, 0, std::string(8, '\0')));
        return;
    case 0x07: {
        send_all(fd, mms_server_command(0x05, 0, std::string(8, '\0')));
        int sent = 0;
        for (const std::string& m : script_.media) {
            if (script_.close_after_media >= 0 && sent == script_.close_after_media) return;
            send_all(fd, mms_data_packet(4, m));
            ++sent;
        }
        if (script_.close_after_media < 0) send_all(fd, mms_server_command(0x1E, 0, std::string(8, '\0')));
        return;
    }
    default:
        return;
    }
}

std::string mmsh_chunk(char type, const std::string& data, std::uint32_t sequence)
{
    std::string out = "$";
    out += type;
    le(out, data.size() + 8, 2);
    le(out, sequence, 4);
    out += '\0';
    out += '\0';
    le(out, data.size() + 8, 2);
    return out + data;
}

ScriptedServer::Handler mmsh_handler(MmshScript script)
{
    return [script](const std::string& request, int) {
        std::string body;
        const size_t piece = 1000;
        for (size_t at = 0; at < script.header.size(); at += piece)
            body += mmsh_chunk('H', script.header.substr(at, piece));
        if (request.find("xPlayStrm=1") != std::string::npos) {
            for (const std::string& m : script.media) body += mmsh_chunk('D', m);
            if (script.end_chunk) body += mmsh_chunk('E', "");
        }
        std::string head = "HTTP/1.0 200 OK\r\nContent-Type: " + script.content_type + "\r\n";
        if (!script.features.empty()) head += "Pragma: no-cache,features=" + script.features + "\r\n";
        head += "\r\n";
        return ScriptedReply(head + body, ScriptedReply::After::Close);
    };
}

}  // namespace testsupport
