#include "plugins/mms_http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/config.h"
#include "plugins/asf.h"
#include "plugins/mms_hooks.h"
#include "plugins/mms_plugin.h"
#include "runtime/body_buffer.h"
#include "tests/support/mms_server.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::asf_header;
using testsupport::mmsh_chunk;
using testsupport::mmsh_handler;
using testsupport::MmshScript;
using testsupport::ScriptedReply;
using testsupport::ScriptedServer;

constexpr std::uint32_t kPacket = 1000;

std::string padded(const std::string& data) { return data + std::string(kPacket - data.size(), '\0'); }

TEST(MmshStreamKind, ByContentTypeFeaturesAndEarlyBody)
{
    const std::string asf = asf_header(kPacket, {{1, false, 0}}, false, 1);
    const struct {
        const char* type;
        const char* features;
        std::string body;
        int kind;
    } cases[] = {
        {"application/x-mms-framed", "broadcast,seekable", "", MMSH_LIVE},
        {"application/x-mms-framed", "seekable", "", MMSH_PRERECORDED},
        {"video/x-ms-asf", "", "  <ASX version=3>", MMSH_PLAIN},
        {"application/octet-stream", "", "[Reference]\r\nRef1=x", MMSH_PLAIN},
        {"application/octet-stream", "", "data", MMSH_PRERECORDED},
        {"video/x-ms-wvx", "", std::string(10, 'x'), MMSH_REDIRECTOR},
        {"text/plain", "", "short", MMSH_PLAIN},
        {"image/png", "", "short", MMSH_UNKNOWN},
        {"text/html", "", std::string(200, 'h'), MMSH_UNKNOWN},
        {"text/html", "", asf, MMSH_PLAIN},
        {"audio/x-ms-wma", "", std::string(200, 'h'), MMSH_REDIRECTOR},
        {"", "", "", MMSH_UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.features);
        EXPECT_EQ(mmsh_stream_kind(c.type, c.features, c.body), c.kind);
    }
}

TEST(MmshResponse, HeadIsParsedWithinItsLines)
{
    HttpMessage msg;
    ASSERT_EQ(http_msg_parse_response("HTTP/1.0 200 OK\r\nContent-Type: a/b\r\nPragma: x, features=\"seekable\"\r\n\r\nBODY", &msg), 0);
    EXPECT_EQ(msg.status, 200);
    EXPECT_EQ(msg.minor_version, 0);
    EXPECT_EQ(msg.reason, "OK");
    EXPECT_EQ(msg.body, "BODY");
    AsfStreamInfo info;
    EXPECT_EQ(mmsh_parse_response(&info, msg), 0);
    EXPECT_EQ(info.seekable, 1);
    // A status line without a reason keeps the reason empty.
    ASSERT_EQ(http_msg_parse_response("HTTP/1.1 404\n\n", &msg), 0);
    EXPECT_EQ(msg.status, 404);
    EXPECT_EQ(msg.reason, "");
    for (const char* bad : {"HTTP/1.0 OK\r\n\r\n", "HTTP/2 200 OK\r\n\r\n", " 200\r\n\r\n", "HTTP/1.0 200 OK\r\n"})
        EXPECT_EQ(http_msg_parse_response(bad, &msg), -1) << bad;
}

TEST(MmshRequest, StreamSelectionFollowsMmsVideoSave)
{
    const struct {
        int save;
        const char* entries;
        int count;
    } cases[] = {
        {0, "ffff:1:0 ffff:2:0 ffff:3:0 ", 3},
        {1, "ffff:1:0 ffff:2:2 ffff:3:2 ", 3},
        {2, "ffff:1:0 ffff:3:0 ", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.save);
        MmshStream s;
        s.host = "h";
        s.path = "/x";
        s.method = kMethodGet;
        s.video_save = c.save;
        s.info.kind = MMSH_PRERECORDED;
        s.info.audio_streams = {1};
        s.info.video_streams = {2, 3};
        s.info.chosen_audio = 1;
        s.info.chosen_video = 3;
        const std::string r = mmsh_build_request(s);
        EXPECT_EQ(r.rfind("GET /x HTTP/1.0\r\n", 0), 0u);
        EXPECT_NE(r.find("Pragma: xPlayStrm=1\r\n"), std::string::npos);
        EXPECT_NE(r.find(std::string("Pragma: stream-switch-entry=") + c.entries + "\r\n"), std::string::npos);
        EXPECT_NE(r.find("Pragma: stream-switch-count=" + std::to_string(c.count) + "\r\n"), std::string::npos);
        EXPECT_NE(r.find("Host: h:80\r\n"), std::string::npos);
    }
}

TEST(MmshRequest, BestBitrateIsTheLargestUnderTheLimitFirstAmongEquals)
{
    EXPECT_EQ(pick_best_bitrate({100, 300, 300, 200}, 1000), 1);
    EXPECT_EQ(pick_best_bitrate({100, 300, 300, 200}, 250), 3);
    EXPECT_EQ(pick_best_bitrate({100}, 50), -1);
    EXPECT_EQ(pick_best_bitrate({}, 50), -1);
}

// Reads everything the chunk reader delivers from `wire` in reads of `size`.
long read_all(const std::string& wire, int packet_size, std::string* out, std::size_t size = 4096)
{
    MmshStream s;
    s.pre_read = wire;
    s.info.packet_size = packet_size;
    std::string buffer(size, '\0');
    for (;;) {
        const long r = mmsh_read_chunked(s, buffer.data(), buffer.size());
        if (r <= 0) return r;
        out->append(buffer.data(), static_cast<std::size_t>(r));
    }
}

TEST(MmshChunks, DataIsPaddedToThePacketSizeInAnyReadSize)
{
    for (std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{100}, std::size_t{4096}}) {
        SCOPED_TRACE(size);
        std::string out;
        const std::string wire = mmsh_chunk('H', "head") + mmsh_chunk('D', std::string(100, 'd')) + mmsh_chunk('E', "");
        EXPECT_EQ(read_all(wire, 1024, &out, size), 0);
        EXPECT_EQ(out, "head" + std::string(100, 'd') + std::string(924, '\0'));
    }
}

std::string with_lengths(char type, int length, int confirmation, const std::string& data)
{
    std::string c = mmsh_chunk(type, data);
    c[2] = static_cast<char>(length & 0xFF);
    c[3] = static_cast<char>(length >> 8);
    c[10] = static_cast<char>(confirmation & 0xFF);
    c[11] = static_cast<char>(confirmation >> 8);
    return c;
}

TEST(MmshChunks, HostileChunkLengthsFail)
{
    const struct {
        const char* name;
        std::string wire;
    } cases[] = {
        {"length differs from its confirmation", with_lengths('D', 20, 21, std::string(12, 'x'))},
        {"length below the head", with_lengths('D', 7, 7, "")},
        {"continuation shorter than its head", with_lengths('C', 8, 8, "")},
        {"continuation of 11", with_lengths('C', 11, 11, "")},
        {"data longer than a packet", mmsh_chunk('D', std::string(1025, 'x'))},
        {"not a chunk", "GARBAGE-HEAD"},
        {"cut head", mmsh_chunk('D', "x").substr(0, 5)},
        {"cut data", mmsh_chunk('D', std::string(50, 'x')).substr(0, 30)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(read_all(c.wire, 1024, &out), -1);
    }
}

class Mmsh : public ::testing::Test {
protected:
    void SetUp() override
    {
        mirror.cfg->connection_timeout = 2;
        request.method = kMethodGet;
    }
    void TearDown() override { buffer_free(&body); }
    FetchResult get(ScriptedServer& server, std::int64_t span = kMmsFetchSpan)
    {
        EXPECT_TRUE(server.ok());
        parts.address.scheme = "MMS";
        parts.address.host = "127.0.0.1";
        parts.address.port = server.port();
        parts.address.path = "/media/clip";
        return mmsh_get(&body, parts, request, span);
    }
    std::string body_text() const { return body ? std::string(body->data.data(), body->length) : ""; }

    testsupport::TempMirror mirror{"harvel-mmsh"};
    BodyBuffer* body = nullptr;
    UrlParts parts;
    GetRequest request;
};

MmshScript prerecorded()
{
    MmshScript s;
    s.header = asf_header(kPacket, {{1, false, 20000}, {2, true, 100000}}, false, 3);
    s.media = {std::string(kPacket, 'a'), std::string(300, 'b'), std::string(1, 'c')};
    return s;
}

TEST_F(Mmsh, PrerecordedStreamArrivesByteExactAfterTheStreamSelection)
{
    const MmshScript script = prerecorded();
    ScriptedServer server;
    server.set_handler(mmsh_handler(script));
    const FetchResult r = get(server);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.code, FETCH_OK);
    EXPECT_EQ(r.stream_kind, MMSH_PRERECORDED);
    EXPECT_EQ(r.content_type, "application/x-mms-framed");
    std::string wanted = script.header;
    for (const std::string& m : script.media) wanted += padded(m);
    EXPECT_EQ(body_text(), wanted);
    EXPECT_EQ(r.received, static_cast<std::int64_t>(wanted.size()));
    EXPECT_EQ(r.total_length, static_cast<std::int64_t>(script.header.size() + 3 * kPacket));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].find("xPlayStrm"), std::string::npos);
    EXPECT_NE(requests[1].find("Pragma: stream-switch-entry=ffff:1:0 ffff:2:0 \r\n"), std::string::npos);
    EXPECT_NE(requests[1].find("User-Agent: NSPlayer/4.1.0.3856 "), std::string::npos);
}

TEST_F(Mmsh, RefusedAnswersKeepTheirStatus)
{
    const struct {
        int status;
        int code;
    } cases[] = {{404, FETCH_OK}, {501, FETCH_OK}, {500, FETCH_FAILED}, {401, FETCH_FAILED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ScriptedServer server;
        server.add_reply("HTTP/1.0 " + std::to_string(c.status) + " No\r\n\r\n", ScriptedReply::After::Close);
        const FetchResult r = get(server);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.code, c.code);
    }
}

TEST_F(Mmsh, EndlessResponseHeadIsRefused)
{
    ScriptedServer server;
    std::string head = "HTTP/1.0 200 OK\r\n";
    while (head.size() < 3 * kMmshHeadMax) head += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    server.add_reply(head, ScriptedReply::After::Keep);
    const auto start = std::chrono::steady_clock::now();
    const FetchResult r = get(server);
    EXPECT_EQ(r.code, FETCH_FAILED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(Mmsh, HeadersTooLargeOrWithTooManyObjectsFailTheFirstRequest)
{
    MmshScript big = prerecorded();
    big.header = asf_header(kPacket, std::vector<testsupport::AsfStreamSpec>(150, {1, false, 0}), false, 1);
    ASSERT_GT(big.header.size(), kMmshAsfHeaderMax);
    MmshScript many = prerecorded();
    many.header[24] = 1;  // object count 257
    many.header[25] = 1;
    for (const MmshScript& script : {big, many}) {
        ScriptedServer server;
        server.set_handler(mmsh_handler(script));
        const FetchResult r = get(server);
        EXPECT_EQ(r.code, FETCH_FAILED);
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST_F(Mmsh, FileLargerThanMaxDocSizeIsRefused)
{
    mirror.cfg->max_doc_size = 2000;
    ScriptedServer server;
    server.set_handler(mmsh_handler(prerecorded()));
    const FetchResult r = get(server);
    EXPECT_EQ(r.code, FETCH_SIZE_LIMIT);
    EXPECT_EQ(body, nullptr);
}

// MaxDocSize bounds every stream, whatever its header says of its size:
// a stream that reaches past it is refused and leaves no body, a live
// broadcast's piece ends there.
TEST_F(Mmsh, MaxDocSizeBoundsEveryStream)
{
    const struct {
        const char* name;
        std::string features;
        int code;
    } cases[] = {
        {"seekable, size understated", "\"seekable\"", FETCH_SIZE_LIMIT},
        {"cannot seek", "", FETCH_SIZE_LIMIT},
        {"live broadcast", "\"broadcast\"", FETCH_OK},
    };
    mirror.cfg->max_doc_size = 20000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        buffer_free(&body);
        MmshScript script = prerecorded();
        // The header counts no data packets; fifty follow.
        script.header = asf_header(kPacket, {{1, false, 0}}, false, 0);
        script.media.assign(50, std::string(kPacket, 'm'));
        script.features = c.features;
        ScriptedServer server;
        server.set_handler(mmsh_handler(script));
        const FetchResult r = get(server);
        EXPECT_EQ(r.code, c.code);
        if (c.code == FETCH_OK) {
            ASSERT_TRUE(body);
            EXPECT_EQ(body->length, 20000u);
            EXPECT_EQ(body_text().substr(0, script.header.size()), script.header);
        } else {
            EXPECT_EQ(body, nullptr);
        }
    }
}

// Every byte read from the server counts, the bytes that came with each
// answer's head too.
TEST_F(Mmsh, EveryByteReceivedIsCounted)
{
    static std::uint64_t received = 0;
    received = 0;
    const MmsHooks hooks = {nullptr, [](std::uint64_t n) { received += n; }, nullptr, nullptr, nullptr};
    mms_hooks_install(&hooks);
    const MmshScript script = prerecorded();
    const ScriptedServer::Handler handler = mmsh_handler(script);
    ScriptedServer server;
    server.set_handler(handler);
    EXPECT_EQ(get(server).code, FETCH_OK);
    mms_hooks_install(nullptr);
    std::uint64_t sent = 0;
    for (const std::string& request : server.requests()) sent += handler(request, 0).bytes.size();
    EXPECT_EQ(received, sent);
}

TEST_F(Mmsh, NonSeekableStreamCutAtItsSpanIsCutShort)
{
    MmshScript script = prerecorded();
    script.features = "";
    ScriptedServer server;
    server.set_handler(mmsh_handler(script));
    const FetchResult r = get(server, static_cast<std::int64_t>(script.header.size()) + 10);
    EXPECT_EQ(r.code, FETCH_BAD_ANSWER);
}

TEST_F(Mmsh, StreamWithoutItsEndIsCutShort)
{
    MmshScript script = prerecorded();
    script.end_chunk = false;
    ScriptedServer server;
    server.set_handler(mmsh_handler(script));
    EXPECT_EQ(get(server).code, FETCH_BAD_ANSWER);
}

// A ranged request of a seekable stream answers 206 without the repeated
// header; the piece, trimmed onto the partial copy, completes the file.
TEST_F(Mmsh, ResumedStreamCompletesThePartialFileByteExact)
{
    MmshScript script = prerecorded();
    script.media = {std::string(kPacket, 'a'), std::string(700, 'b'), std::string(kPacket, 'c'), std::string(5, 'd')};
    std::string whole = script.header;
    for (const std::string& m : script.media) whole += padded(m);
    // The partial copy holds the header, packets 0 and 1 and half of packet 2.
    const std::string partial = whole.substr(0, script.header.size() + 2 * kPacket + kPacket / 2);
    const std::string dir = mirror.root() + "resume";
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/clip.asf";
    {
        std::ofstream(file, std::ios::binary) << partial;
    }
    ScriptedServer server;
    server.set_handler(mmsh_handler(script));
    // The server starts again at packet 0; the copy already has it.
    request.range_start = static_cast<std::int64_t>(partial.size());
    request.range_end = 0;
    const FetchResult r = get(server);
    EXPECT_EQ(r.status, 206);
    ASSERT_EQ(r.code, FETCH_OK);
    const std::string piece = body_text();
    ASSERT_GE(static_cast<std::size_t>(r.first_block_length), std::size_t{1});
    mms_trim_partial_file("clip.asf", dir.c_str(), piece.data(), r.first_block_length);
    {
        std::ofstream(file, std::ios::binary | std::ios::app) << piece;
    }
    std::ifstream in(file, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == whole);
}

}  // namespace
