#include "plugins/mms_http.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "platform/sockets.h"
#include "platform/thread.h"
#include "plugins/asf.h"
#include "plugins/mms_hooks.h"
#include "runtime/ascii.h"
#include "runtime/body_buffer.h"
#include "runtime/console.h"
#include "runtime/strings.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Up to n bytes: the pre-read bytes first, then the connection. Bytes, 0 at
// the end, -1 on failure (a time-out and a stop request included).
long stream_recv(MmshStream& s, void* buffer, std::size_t n)
{
    if (n == 0) return 0;
    if (s.pre_pos < s.pre_read.size()) {
        const std::size_t k = std::min(n, s.pre_read.size() - s.pre_pos);
        std::memcpy(buffer, s.pre_read.data() + s.pre_pos, k);
        s.pre_pos += k;
        if (s.pre_pos == s.pre_read.size()) {
            s.pre_read.clear();
            s.pre_pos = 0;
        }
        return static_cast<long>(k);
    }
    if (s.socket < 0 || platform_stop_requested()) return s.socket < 0 ? 0 : -1;
    const long r = sock_recv(s.socket, buffer, n);
    if (r > 0 && mms_hooks().count_received) mms_hooks().count_received(static_cast<std::uint64_t>(r));
    return r;
}

// Exactly n bytes; false when the stream ended or failed first.
bool stream_recv_exact(MmshStream& s, void* buffer, std::size_t n)
{
    auto* p = static_cast<char*>(buffer);
    while (n > 0) {
        const long r = stream_recv(s, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

void close_connection(MmshStream& s)
{
    if (s.socket >= 0) sock_close(s.socket);
    s.socket = -1;
}

int open_connection(MmshStream& s)
{
    close_connection(s);
    in_addr address{};
    if (sock_resolve_ipv4(s.host.c_str(), &address) != 0) return -1;
    s.socket = sock_stream_new();
    if (s.socket < 0) return -1;
    const Config* cfg = config_current();
    sock_set_options(s.socket, cfg ? cfg->connection_timeout : 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(s.port > 0 ? s.port : 80));
    peer.sin_addr = address;
    if (sock_connect(s.socket, peer) != 0) {
        close_connection(s);
        return -1;
    }
    return 0;
}

// The text of the last "features=" item of the Pragma lines (at most 63
// characters).
std::string features_of(const HttpMessage& msg)
{
    std::string features;
    for (const std::string& line : msg.header_lines) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || !ascii_equal_ci(std::string_view(line).substr(0, colon), "Pragma")) continue;
        std::string_view value = std::string_view(line).substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        for (;;) {
            if (ascii_begins_with_ci(value, "features=")) {
                std::string_view f = value.substr(9);
                f = f.substr(0, std::min<std::size_t>(f.find(' '), 63));
                if (!f.empty() && f.front() == '"') f.remove_prefix(1);
                if (!f.empty() && f.back() == '"') f.remove_suffix(1);
                features.assign(f);
            }
            const std::size_t comma = value.find(',');
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
            if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        }
    }
    return features;
}

bool is_playlist_body(std::string_view body)
{
    body.remove_prefix(ascii_skip_blanks(body));
    return ascii_begins_with_ci(body, "<asx") || ascii_begins_with_ci(body, "[Reference]");
}

bool type_in(std::string_view type, std::initializer_list<std::string_view> list)
{
    return std::any_of(list.begin(), list.end(), [&](std::string_view t) { return ascii_equal_ci(type, t); });
}

// Reads the response head (at most kMmshHeadMax bytes); its bytes with the
// early body, or "" on failure.
std::string read_head(MmshStream& s)
{
    std::string bytes;
    char block[kMmshReadBlock];
    while (http_msg_header_complete(bytes) == 0) {
        if (bytes.size() >= kMmshHeadMax) return {};
        const long r = sock_recv(s.socket, block, std::min(sizeof block, kMmshHeadMax - bytes.size()));
        if (r <= 0) {
            print_error("read: %s\n", std::strerror(errno ? errno : EIO));
            return {};
        }
        if (mms_hooks().count_received) mms_hooks().count_received(static_cast<std::uint64_t>(r));
        bytes.append(block, static_cast<std::size_t>(r));
    }
    return bytes;
}

void choose_streams(AsfStreamInfo& info)
{
    const int limit = INT_MAX;
    int d = 0;
    if (!info.audio_rates.empty()) d = *std::min_element(info.audio_rates.begin(), info.audio_rates.end());
    const int v = pick_best_bitrate(info.video_rates, limit - d);
    info.chosen_video = v >= 0 ? info.video_streams[static_cast<std::size_t>(v)] : -1;
    const int a = pick_best_bitrate(info.audio_rates, v >= 0 ? limit - info.video_rates[static_cast<std::size_t>(v)] : limit);
    info.chosen_audio = a >= 0 ? info.audio_streams[static_cast<std::size_t>(a)] : -1;
}

void append_items(std::string& out, int* count, const std::vector<int>& streams, int action, int only)
{
    for (int n : streams) {
        if (only >= -1 && n != only) continue;
        out += "ffff:" + std::to_string(n) + ":" + std::to_string(action) + " ";
        ++*count;
    }
}

}  // namespace

std::size_t http_msg_header_complete(std::string_view bytes)
{
    const std::size_t crlf = bytes.find("\r\n\r\n");
    const std::size_t lf = bytes.find("\n\n");
    if (crlf == std::string_view::npos && lf == std::string_view::npos) return 0;
    if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf)) return crlf + 4;
    return lf + 2;
}

int http_msg_parse_response(std::string_view bytes, HttpMessage* msg)
{
    *msg = HttpMessage{};
    const std::size_t head_length = http_msg_header_complete(bytes);
    if (head_length == 0) return -1;
    msg->body.assign(bytes.substr(head_length));
    std::string_view head = bytes.substr(0, head_length);
    const std::size_t eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    head.remove_prefix(eol + 1);
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos || blank == 0) return -1;
    msg->protocol.assign(line.substr(0, blank));
    if (ascii_begins_with_ci(msg->protocol, "HTTP")) {
        if (msg->protocol.size() < 8 || msg->protocol.compare(5, 2, "1.") != 0 || !is_digit(msg->protocol[7]))
            return -1;
        msg->minor_version = msg->protocol[7] - '0';
    }
    std::string_view rest = line.substr(blank + 1);
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 3 && is_digit(rest[digits])) ++digits;
    if (digits == 0) return -1;
    msg->status = std::stoi(std::string(rest.substr(0, digits)));
    // The reason lies within the line: after the status and one blank.
    if (rest.size() > 4) msg->reason.assign(rest.substr(4));
    while (!head.empty()) {
        const std::size_t end = head.find('\n');
        std::string_view h = head.substr(0, end);
        head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
        if (!h.empty() && h.back() == '\r') h.remove_suffix(1);
        if (h.empty()) break;
        msg->header_lines.emplace_back(h);
    }
    return 0;
}

const std::string* http_msg_get_field(const HttpMessage& msg, std::string_view name, std::string* value)
{
    for (const std::string& line : msg.header_lines) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || !ascii_equal_ci(std::string_view(line).substr(0, colon), name)) continue;
        std::size_t at = colon + 1;
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        value->assign(line, at, std::string::npos);
        return value;
    }
    return nullptr;
}

int mmsh_stream_kind(std::string_view content_type, std::string_view features, std::string_view body)
{
    if (content_type.empty()) return MMSH_UNKNOWN;
    if (type_in(content_type, {"application/octet-stream", "application/vnd.ms.wms-hdr.asfv1",
                               "application/x-mms-framed", "video/x-ms-asf"})) {
        if (features.empty() && is_playlist_body(body)) return MMSH_PLAIN;
        return ascii_find_ci(features, "broadcast") != std::string_view::npos ? MMSH_LIVE : MMSH_PRERECORDED;
    }
    if (body.size() < 25) {
        if (type_in(content_type, {"audio/x-ms-wax", "audio/x-ms-wma", "video/x-ms-afs", "video/x-ms-wvx",
                                   "video/x-ms-wmv", "video/x-ms-wma"}))
            return MMSH_REDIRECTOR;
        return ascii_equal_ci(content_type, "text/plain") ? MMSH_PLAIN : MMSH_UNKNOWN;
    }
    if (read_u32_at(reinterpret_cast<const std::uint8_t*>(body.data()), 0) == kAsfHeaderWord) return MMSH_PLAIN;
    return ascii_equal_ci(content_type, "text/html") ? MMSH_UNKNOWN : MMSH_REDIRECTOR;
}

int mmsh_parse_response(AsfStreamInfo* info, const HttpMessage& msg)
{
    if (msg.status == 401) return 5;
    if (msg.status != 200) return -1;
    const std::string features = features_of(msg);
    info->seekable = ascii_find_ci(features, "seekable") != std::string_view::npos ? 1 : 0;
    std::string type;
    if (!http_msg_get_field(msg, "Content-Type", &type)) type.clear();
    info->kind = mmsh_stream_kind(type, features, msg.body);
    return 0;
}

int pick_best_bitrate(const std::vector<int>& rates, int limit)
{
    int best = -1;
    for (std::size_t i = 0; i < rates.size(); ++i)
        if (rates[i] <= limit && (best < 0 || rates[i] > rates[static_cast<std::size_t>(best)])) best = static_cast<int>(i);
    return best;
}

std::string mmsh_build_request(const MmshStream& s)
{
    const AsfStreamInfo& info = s.info;
    std::string agent = mms_hooks().agent_text ? mms_hooks().agent_text() : std::string();
    std::uint32_t offset_high = 0, offset_low = 0;
    int context = 0;
    if (info.seekable && info.range_start > 0 && info.range_end > 0) {
        offset_high = static_cast<std::uint32_t>(static_cast<std::uint64_t>(info.range_start) >> 32);
        offset_low = static_cast<std::uint32_t>(info.range_start);
        context = 4;
    }
    char line[512];
    std::string out = std::string(s.method ? s.method : "GET") + " " + (s.path.empty() ? "/" : s.path) + " HTTP/1.0\r\n";
    out += "Accept: */*\r\n";
    out += "User-Agent: NSPlayer/4.1.0.3856 " + agent + "\r\n";
    std::snprintf(line, sizeof line, "Host: %.220s:%d\r\n", s.host.c_str(), s.port > 0 ? s.port : 80);
    out += line;
    out += "Pragma: xClientGUID=" + s.guid + "\r\n";
    std::snprintf(line, sizeof line,
                  "Pragma: no-cache,rate=1.000000,stream-time=0,stream-offset=%u:%u,request-context=%d,max-duration=0\r\n",
                  offset_high, offset_low, context);
    out += line;
    if (info.kind == MMSH_LIVE || info.kind == MMSH_PRERECORDED) {
        out += "Pragma: xPlayStrm=1\r\n";
        std::string items;
        int count = 0;
        const bool best = s.video_save == 2;
        append_items(items, &count, info.audio_streams, 0, best ? info.chosen_audio : -2);
        append_items(items, &count, info.video_streams, s.video_save == 1 ? 2 : 0, best ? info.chosen_video : -2);
        out += "Pragma: stream-switch-entry=" + items + "\r\n";
        out += "Pragma: stream-switch-count=" + std::to_string(count) + "\r\n";
    }
    out += "Connection: Close\r\n\r\n";
    return out;
}

int mmsh_check_chunk_header(const std::uint8_t* head, int* type)
{
    *type = 0;
    if (head[0] != '$') return -1;
    const int length = read_u16le_at(head, 2);
    if (length != read_u16le_at(head, 10)) return -1;
    *type = head[1];
    if (*type == 'E') return length;
    if (length < 8) return -1;
    return *type == 'C' ? length : length + 4;
}

int mmsh_parse_asf_header(MmshStream& s)
{
    std::string header;
    std::size_t expected = 0;
    do {
        std::uint8_t head[kMmshChunkHead];
        int type = 0;
        if (!stream_recv_exact(s, head, sizeof head)) return -1;
        const int length = mmsh_check_chunk_header(head, &type);
        if (length < static_cast<int>(kMmshChunkHead) || type != 'H') return -1;
        const std::size_t n = static_cast<std::size_t>(length) - kMmshChunkHead;
        if (header.size() + n > kMmshAsfHeaderMax) return -1;
        const std::size_t at = header.size();
        header.resize(at + n);
        if (!stream_recv_exact(s, header.data() + at, n)) return -1;
        if (expected == 0) {
            if (header.size() < 32) return -1;
            const std::uint32_t total = read_u32_at(reinterpret_cast<const std::uint8_t*>(header.data()), 16);
            if (total == 0 || total > kMmshAsfHeaderMax) return -1;
            expected = total;
        }
    } while (header.size() < expected);
    AsfHeader h;
    if (!asf_parse_header(header, &h) || h.damaged || h.object_count > kMmshMaxObjects) return -1;
    AsfStreamInfo& info = s.info;
    if (h.has_file_properties) {
        info.packet_size = h.max_packet_size > kMmshAsfHeaderMax * 10 ? -1 : static_cast<int>(h.max_packet_size);
        if (info.packet_size < 0) return -1;
        info.file_size = h.file_size;
        info.data_packets = h.data_packets;
    }
    for (const AsfStream& st : h.streams) {
        if (st.type == AsfStreamType::Audio) {
            info.audio_streams.push_back(st.number);
            info.audio_rates.push_back(st.bitrate);
        } else if (st.type == AsfStreamType::Video) {
            info.video_streams.push_back(st.number);
            info.video_rates.push_back(st.bitrate);
        }
    }
    if (info.audio_streams.empty() && info.video_streams.empty()) return 1;
    choose_streams(info);
    return info.chosen_audio < 0 && info.chosen_video < 0 ? -1 : 1;
}

long mmsh_read(MmshStream& s, char* buffer, std::size_t size)
{
    long total = 0;
    while (static_cast<std::size_t>(total) < size) {
        const long r = stream_recv(s, buffer + total, size - static_cast<std::size_t>(total));
        if (r <= 0) return total > 0 ? total : r;
        total += r;
        if (s.pre_read.empty()) break;
    }
    return total;
}

long mmsh_read_chunked(MmshStream& s, char* buffer, std::size_t size)
{
    MmshReadState& st = s.read_state;
    while (st.data_left == 0 && st.padding_left == 0) {
        std::uint8_t head[kMmshChunkHead];
        int type = 0;
        if (!stream_recv_exact(s, head, sizeof head)) return -1;
        const int length = mmsh_check_chunk_header(head, &type);
        if (length < 0) return -1;
        if (type == 'E') return 0;
        // Every chunk carries at least its own head.
        if (length < static_cast<int>(kMmshChunkHead)) return -1;
        const std::size_t n = static_cast<std::size_t>(length) - kMmshChunkHead;
        if (type == 'D') {
            if (s.info.packet_size <= 0 || n > static_cast<std::size_t>(s.info.packet_size)) return -1;
            st.padding_left = static_cast<std::size_t>(s.info.packet_size) - n;
            st.media_bytes += static_cast<std::int64_t>(n);
        }
        st.data_left = n;
        const bool withheld = type == 'H' && s.info.seekable && s.info.range_start > 0;
        st.last_type = type;
        if (withheld) {
            // A ranged request continues the data: its repeated header is dropped.
            std::string skip(n, '\0');
            if (!stream_recv_exact(s, skip.data(), n)) return -1;
            st.data_left = 0;
            st.header_repeat = 1;
            return -2;
        }
    }
    std::size_t delivered = 0;
    if (st.data_left > 0) {
        const long r = stream_recv(s, buffer, std::min(size, st.data_left));
        if (r <= 0) return -1;
        delivered = static_cast<std::size_t>(r);
        st.data_left -= delivered;
    }
    if (st.data_left == 0 && st.padding_left > 0 && delivered < size) {
        const std::size_t pad = std::min(size - delivered, st.padding_left);
        std::memset(buffer + delivered, 0, pad);
        delivered += pad;
        st.padding_left -= pad;
    }
    return static_cast<long>(delivered);
}

MmshStream::~MmshStream() { close_connection(*this); }

int mmsh_connect_and_request(MmshStream& s)
{
    AsfStreamInfo& info = s.info;
    for (;;) {
        if (open_connection(s) < 0) return -1;
        const std::string request = mmsh_build_request(s);
        if (sock_send_all(s.socket, request.data(), request.size()) < 0) return -1;
        if (mms_hooks().count_sent) mms_hooks().count_sent(request.size());
        const std::string head = read_head(s);
        HttpMessage msg;
        if (head.empty() || http_msg_parse_response(head, &msg) < 0) return -1;
        s.http_status = msg.status;
        const int kind_before = info.kind;
        const int parsed = mmsh_parse_response(&info, msg);
        if (parsed == 5) return -1;
        if (parsed < 0) return -2;
        if (!http_msg_get_field(msg, "Content-Type", &s.content_type)) s.content_type.clear();
        if (info.kind < MMSH_LIVE || info.kind > MMSH_PLAIN) {
            close_connection(s);
            return -1;
        }
        // The second answer of a stream keeps the kind the first one had.
        if (info.request_number == 2 && kind_before != MMSH_UNKNOWN) info.kind = kind_before;
        s.pre_read = std::move(msg.body);
        s.pre_pos = 0;
        const bool framed = info.kind == MMSH_LIVE || info.kind == MMSH_PRERECORDED;
        if (framed && s.method != kMethodHead && info.request_number == 1) {
            if (mmsh_parse_asf_header(s) < 0) return -1;
            info.request_number = 2;
            continue;
        }
        s.chunked = framed;
        return 0;
    }
}

namespace {

// How a read of the body ended.
enum class BodyEnd {
    Ended,   // the stream ended on its own
    Failed,  // a read failed or the connection closed early
    Spanned, // the body holds more than the span asked for
    Capped,  // the body reached its cap (nothing beyond it was read)
};

// Reads the stream into *body until its end, a failure, more than `span`
// bytes (0: no span) or `cap` bytes. No read goes past the cap, so the body
// never holds more than it allows.
BodyEnd read_body(MmshStream& s, BodyBuffer** body, std::int64_t span, std::int64_t cap, int* first_block)
{
    char block[kMmshReadBlock];
    for (;;) {
        const std::int64_t held = *body ? static_cast<std::int64_t>((*body)->length) : 0;
        if (held >= cap) return BodyEnd::Capped;
        const auto size = static_cast<std::size_t>(std::min<std::int64_t>(sizeof block, cap - held));
        const long r = s.chunked ? mmsh_read_chunked(s, block, size) : mmsh_read(s, block, size);
        if (r == -2) continue;
        if (r == 0) return BodyEnd::Ended;
        if (r < 0) return BodyEnd::Failed;
        if (*first_block == 0) *first_block = static_cast<int>(r);
        buffer_append(body, block, r, static_cast<std::int64_t>(sizeof block));
        if (span > 0 && static_cast<std::int64_t>((*body)->length) > span) return BodyEnd::Spanned;
    }
}

}  // namespace

FetchResult mmsh_get(BodyBuffer** body, const UrlParts& parts, const GetRequest& request, std::int64_t span_limit,
                     std::int64_t* media_bytes)
{
    FetchResult result;
    MmshStream s;
    s.host = parts.address.host;
    s.path = parts.address.path;
    s.port = parts.address.port > 0 && parts.address.port != 1755 ? parts.address.port : 80;
    s.guid = guid_string();
    s.method = request.method;
    const Config* cfg = config_current();
    s.video_save = cfg ? cfg->mms_video_save : 0;
    s.info.range_start = request.range_start;
    s.info.range_end = request.range_end;

    const int started = mmsh_connect_and_request(s);
    if (started < 0) {
        const int st = s.http_status;
        result.status = st;
        result.code = started == -2 && (st == 404 || st == 501 || st == 517) ? FETCH_OK : FETCH_FAILED;
        return result;
    }
    result.content_type = s.content_type;
    result.stream_kind = s.info.kind;
    if (cfg && s.info.file_size > static_cast<std::uint64_t>(cfg->max_doc_size)) {
        result.status = s.http_status;
        result.code = FETCH_SIZE_LIMIT;
        return result;
    }
    const bool ranged = s.info.seekable && (request.range_start > 0 || request.range_end > 0);
    result.status = ranged ? 206 : s.http_status;
    result.code = FETCH_OK;
    result.total_length = static_cast<std::int64_t>(std::min<std::uint64_t>(s.info.file_size, INT64_MAX));
    if (request.method == kMethodHead) return result;

    // A stream that cannot seek is taken in spans of its own. MaxDocSize
    // bounds every body: a live broadcast's piece ends there, anything else
    // that reaches past it is refused (one byte more is read to know).
    const bool live = s.info.kind == MMSH_LIVE;
    const std::int64_t span = s.info.seekable ? (request.range_end > 0 ? request.range_end - request.range_start : 0)
                                              : span_limit;
    const std::int64_t doc_max = cfg ? cfg->max_doc_size : INT64_MAX - 1;
    const std::int64_t cap = live ? doc_max : doc_max + 1;
    int first_block = 0;
    const BodyEnd end = read_body(s, body, span, cap, &first_block);
    close_connection(s);
    const std::int64_t got = *body ? static_cast<std::int64_t>((*body)->length) : 0;
    if (media_bytes) *media_bytes = s.read_state.media_bytes;
    result.received = got;
    result.first_block_length = first_block;
    if (end == BodyEnd::Capped && !live) {
        buffer_free(body);
        result.code = FETCH_SIZE_LIMIT;
        return result;
    }
    // A live broadcast has no end: its spans are its pieces. Anything else
    // that stopped short of its end is cut short.
    const bool piece_done = (end == BodyEnd::Spanned && (s.info.seekable || live)) || end == BodyEnd::Capped;
    if (end != BodyEnd::Ended && !piece_done) result.code = FETCH_BAD_ANSWER;
    return result;
}
