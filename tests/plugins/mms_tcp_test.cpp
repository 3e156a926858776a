#include "plugins/mms_tcp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/thread.h"
#include "plugins/mms_plugin.h"
#include "runtime/body_buffer.h"
#include "tests/support/files.h"
#include "tests/support/mms_server.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::asf_header;
using testsupport::mms_data_packet;
using testsupport::mms_server_command;
using testsupport::MmsTcpScript;
using testsupport::MmsTcpServer;

constexpr std::uint32_t kPacket = 1000;

std::uint32_t u32(const std::string& s, size_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

std::string head_of(std::uint32_t signature, std::uint32_t length)
{
    std::string h(12, '\0');
    for (int i = 0; i < 4; ++i) {
        h[4 + i] = static_cast<char>((signature >> (8 * i)) & 0xFF);
        h[8 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    }
    return h;
}

TEST(MmsCommandPacket, MessageLengthsAreCheckedAsUnsigned)
{
    struct Case {
        std::uint32_t signature;
        std::uint32_t length;
        std::int64_t size;
    };
    const Case cases[] = {
        {kMmsSignature, 0, -1},          {kMmsSignature, 23, -1},         {kMmsSignature, 24, 40},
        {kMmsSignature, 102384, 102400}, {kMmsSignature, 102385, -1},     {kMmsSignature, 0xFFFFFFF0, -1},
        {kMmsSignature, 0x80000000, -1}, {0xB00BFACF, 40, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string h = head_of(c.signature, c.length);
        EXPECT_EQ(mms_cmd_packet_size(reinterpret_cast<const std::uint8_t*>(h.data())), c.size);
    }
}

TEST(MmsCommandPacket, FieldsAreReadOnlyInsideThePacket)
{
    const std::string full = mms_server_command(0x05, kMmsStreamingDenied, "abcd");
    MmsCommand c = mms_cmd_packet_parse(full);
    EXPECT_EQ(c.command, 0x05);
    EXPECT_EQ(c.prefix1, kMmsStreamingDenied);
    EXPECT_EQ(c.payload, "abcd");
    // A packet of the smallest length holds the command word but no prefix.
    c = mms_cmd_packet_parse(full.substr(0, 40));
    EXPECT_EQ(c.command, 0x05);
    EXPECT_EQ(c.prefix1, 0u);
    EXPECT_TRUE(c.payload.empty());
}

TEST(MmsCommandPacket, PreHeaderLengthBelowItsOwnSizeIsRefused)
{
    for (int length : {0, 1, 7, 8, 9, 65535}) {
        SCOPED_TRACE(length);
        std::string p = mms_data_packet(4, "");
        p[6] = static_cast<char>(length & 0xFF);
        p[7] = static_cast<char>(length >> 8);
        EXPECT_EQ(mms_pre_header_length(reinterpret_cast<const std::uint8_t*>(p.data())), length < 8 ? -1 : length);
    }
}

TEST(MmsCommandPacket, UnitsAndSequenceOfBuiltPackets)
{
    MmsSession s;
    const struct {
        size_t payload;
        std::uint32_t units;
    } cases[] = {{40, 5}, {64, 8}, {24, 3}, {6, 1}, {2, 0}, {0, 0}};
    std::uint32_t sequence = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const std::string p = mms_build_packet(s, 0x15, 1, 2, std::string(c.payload, 'x'));
        ASSERT_EQ(p.size(), 48 + c.payload);
        EXPECT_EQ(u32(p, 0), 1u);
        EXPECT_EQ(u32(p, 4), kMmsSignature);
        EXPECT_EQ(u32(p, 8), c.payload + 32);
        EXPECT_EQ(p.substr(12, 4), "MMS ");
        EXPECT_EQ(u32(p, 16), c.units + 4);
        EXPECT_EQ(u32(p, 20), sequence++);
        EXPECT_EQ(u32(p, 32), c.units + 2);
        EXPECT_EQ(u32(p, 36), 0x00030015u);
        EXPECT_EQ(u32(p, 40), 1u);
        EXPECT_EQ(u32(p, 44), 2u);
    }
}

TEST(MmsSessionSetup, StreamSelectionPayloadDependsOnWmv)
{
    for (const char* url : {"mms://h/a/clip.asf?x=1", "mms://h/a/clip.wmv?x=1", "mms://h/a/clip.WMV"}) {
        SCOPED_TRACE(url);
        auto s = mms_create(url, nullptr, 1, 1);
        ASSERT_TRUE(s);
        s->streams = {1, 2, 3};
        const std::string wanted("\x00\x00\xFF\xFF\x02\x00\x00\x00\xFF\xFF\x03\x00\x00\x00\x00\x20\xAC\x40", 18);
        const bool wmv = std::string(url).find(".wmv") != std::string::npos;
        EXPECT_EQ(s->not_wmv, wmv ? 0 : 1);
        EXPECT_EQ(mms_stream_selection(*s), wmv ? wanted.substr(0, 14) : wanted);
    }
}

TEST(MmsSessionSetup, AddressesAreSplitIntoHostAndPath)
{
    const struct {
        const char* url;
        bool ok;
        const char* host;
        const char* path;
    } cases[] = {
        {"mms://host/a/b.asf", true, "host", "a/b.asf"},
        {"mmst://host:8080/a?q=1", true, "host", "a?q=1"},
        {"mmsu://h/", true, "h", ""},
        {"mmsh://h/x", true, "h", "x"},
        {"MMS://h/x", false, "", ""},
        {"http://h/x", false, "", ""},
        {"mms://host", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto s = mms_create(c.url, nullptr, 1, 1);
        ASSERT_EQ(static_cast<bool>(s), c.ok);
        if (!s) continue;
        EXPECT_EQ(s->host, c.host);
        EXPECT_EQ(s->path, c.path);
    }
}

class MmsTcp : public ::testing::Test {
protected:
    void SetUp() override
    {
        mirror.cfg->connection_timeout = 2;
        request.method = kMethodGet;
    }
    void TearDown() override
    {
        mms_tcp_set_port(0);
        buffer_free(&body);
    }
    FetchResult get(MmsTcpServer& server, const std::string& path, const char* scheme = "MMST")
    {
        EXPECT_TRUE(server.ok());
        mms_tcp_set_port(server.port());
        parts.address.scheme = scheme;
        parts.address.host = "127.0.0.1";
        parts.address.port = 1755;
        parts.address.path = path;
        return mms_get(&body, parts, request);
    }
    // The bytes of the one file named `name` below the mirror, "" when none.
    std::string saved(const std::string& name) const
    {
        for (const auto& e : std::filesystem::recursive_directory_iterator(mirror.root()))
            if (e.is_regular_file() && e.path().filename() == name) {
                std::ifstream in(e.path(), std::ios::binary);
                return std::string(std::istreambuf_iterator<char>(in), {});
            }
        return {};
    }
    static std::string padded(const std::string& data) { return data + std::string(kPacket - data.size(), '\0'); }
    // Every regular file below the mirror, by its path relative to it.
    std::vector<std::string> files() const
    {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(mirror.root()))
            if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), mirror.root()).string());
        return out;
    }

    testsupport::TempMirror mirror{"harvel-mmst"};
    BodyBuffer* body = nullptr;
    UrlParts parts;
    GetRequest request;
};

MmsTcpScript prerecorded()
{
    MmsTcpScript s;
    s.header = asf_header(kPacket, {{1, false, 0}, {2, true, 0}}, false, 3);
    s.media = {std::string(kPacket, 'a'), std::string(400, 'b'), std::string(1, 'c')};
    return s;
}

TEST_F(MmsTcp, PrerecordedStreamIsSavedByteExactWithPaddedPackets)
{
    MmsTcpScript script = prerecorded();
    script.pings_before_replies = 2;
    script.header_piece = 77;
    MmsTcpServer server(script);
    const FetchResult r = get(server, "/media/clip.asf");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.code, FETCH_OK);
    std::string wanted = script.header;
    for (const std::string& m : script.media) wanted += padded(m);
    EXPECT_EQ(saved("clip.asf"), wanted);
    EXPECT_EQ(r.received, static_cast<std::int64_t>(wanted.size()));
    EXPECT_EQ(r.total_length, static_cast<std::int64_t>(script.header.size() + 50 + 3 * kPacket - 50 - 50));
    EXPECT_EQ(body, nullptr);
    // Every ping was answered, and did not count as a reply.
    ASSERT_TRUE(server.wait_for_command(0x0D));
    EXPECT_EQ(server.ping_answers(), 2 * 6);
    const std::string selection = server.payload_of(0x33);
    EXPECT_EQ(selection, std::string("\x00\x00\xFF\xFF\x02\x00\x00\x00\x00\x20\xAC\x40", 12));
}

TEST_F(MmsTcp, LiveStreamHasNoTotalAndABrokenStreamKeepsWhatCame)
{
    MmsTcpScript script = prerecorded();
    script.live = true;
    script.close_after_media = 2;
    MmsTcpServer server(script);
    const FetchResult r = get(server, "/live");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.code, FETCH_OK);
    EXPECT_EQ(r.total_length, -1);
    EXPECT_EQ(saved("live"), script.header + padded(script.media[0]) + padded(script.media[1]));
}

TEST_F(MmsTcp, OpenFilePayloadCarriesAPathOfAnyLength)
{
    const std::string long_name(3000, 'p');
    MmsTcpServer server(prerecorded());
    get(server, "/" + long_name);
    const std::string payload = server.payload_of(0x05);
    ASSERT_EQ(payload.size(), 2 * long_name.size() + 12);
    for (size_t i = 0; i < long_name.size(); ++i) {
        ASSERT_EQ(payload[8 + 2 * i], 'p');
        ASSERT_EQ(payload[9 + 2 * i], '\0');
    }
}

TEST_F(MmsTcp, HeadAsksNothingButTheHandshake)
{
    MmsTcpServer server(prerecorded());
    request.method = kMethodHead;
    const FetchResult r = get(server, "/clip.asf");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.code, FETCH_OK);
    EXPECT_EQ(r.content_type, "application/x-mms-framed");
    EXPECT_TRUE(server.payload_of(0x15).empty());
    EXPECT_TRUE(saved("clip.asf").empty());
}

std::string command_with_length(std::uint32_t length)
{
    std::string p = mms_server_command(0x01, 0, std::string(8, '\0'));
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return p;
}

std::string pre_header_with_length(int type, int length)
{
    std::string p = mms_data_packet(type, std::string(16, 'h'));
    p[6] = static_cast<char>(length & 0xFF);
    p[7] = static_cast<char>(length >> 8);
    return p;
}

// Lengths a server sends are checked before they are used: each of these
// ends the fetch as a failure (after the header, as a stream cut short),
// and no copy is left.
TEST_F(MmsTcp, HostileLengthsFromTheServerFailCleanly)
{
    struct Case {
        const char* name;
        int command;            // the reply replaced
        std::string bytes;
        int status;
    };
    const std::string big_header_piece = mms_data_packet(2, std::string(60000, 'h'));
    const Case cases[] = {
        {"message length too big", 0x01, command_with_length(102385), 500},
        {"message length wraps", 0x01, command_with_length(0xFFFFFFF8), 500},
        {"message length too small", 0x01, command_with_length(8), 500},
        {"header pre-header length 0", 0x15, pre_header_with_length(2, 0), 500},
        {"header pre-header length 7", 0x15, pre_header_with_length(2, 7), 500},
        {"header total over the limit", 0x15, big_header_piece + big_header_piece, 500},
        {"header without packet length", 0x15,
         mms_data_packet(2, std::string(30, '\0') + std::string("\x01\x01", 2)), 500},
        {"media longer than the packet length", 0x07,
         mms_server_command(0x05, 0, "") + mms_data_packet(4, std::string(kPacket + 1, 'm')), 500},
        {"media pre-header length 3", 0x07, mms_server_command(0x05, 0, "") + pre_header_with_length(4, 3), 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MmsTcpScript script = prerecorded();
        script.replace[c.command] = c.bytes;
        MmsTcpServer server(script);
        const auto start = std::chrono::steady_clock::now();
        const FetchResult r = get(server, "/clip.asf");
        EXPECT_EQ(r.status, c.status);
        EXPECT_LT(r.code, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(files(), std::vector<std::string>{});
    }
}

TEST_F(MmsTcp, HeaderWithoutStreamsCannotSelectOne)
{
    MmsTcpScript script = prerecorded();
    script.header = asf_header(kPacket, {}, false, 1);
    MmsTcpServer server(script);
    const FetchResult r = get(server, "/clip.asf");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.code, FETCH_FAILED);
}

// A prerecorded stream that the server ends before its end of stream is a
// copy cut short: reported failed, with the earlier copy left as it was.
TEST_F(MmsTcp, StreamCutShortIsAFailureAndKeepsTheEarlierCopy)
{
    const struct {
        const char* name;
        std::string replaced;  // the reply to "start playing"
        int close_after_media;
    } cases[] = {
        {"streaming denied", mms_data_packet(4, std::string(10, 'm')) + mms_server_command(0x05, kMmsStreamingDenied, ""), -1},
        {"unknown command", mms_data_packet(4, std::string(10, 'm')) + mms_server_command(0x42, 0, ""), -1},
        {"connection closed", "", 1},
    };
    const std::string earlier = "the earlier copy";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string copy = mirror.root() + "MMST/127.0.0.1_1755/clip.asf";
        std::filesystem::create_directories(mirror.root() + "MMST/127.0.0.1_1755");
        std::ofstream(copy, std::ios::binary) << earlier;
        MmsTcpScript script = prerecorded();
        if (!c.replaced.empty()) script.replace[0x07] = c.replaced;
        script.close_after_media = c.close_after_media;
        MmsTcpServer server(script);
        const FetchResult r = get(server, "/clip.asf");
        EXPECT_LT(r.code, 0);
        EXPECT_EQ(saved("clip.asf"), earlier);
        EXPECT_EQ(files(), std::vector<std::string>{"MMST/127.0.0.1_1755/clip.asf"});
    }
}

TEST_F(MmsTcp, OutputThatCannotBeOpenedFails)
{
    MmsTcpServer server(prerecorded());
    // Directories stand where the file must go.
    testsupport::block_copy_names(mirror.root() + "MMST/127.0.0.1_1755/blocked", "clip.asf");
    const FetchResult r = get(server, "/blocked/clip.asf");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.code, FETCH_FAILED);
    EXPECT_EQ(files(), std::vector<std::string>{});
}

TEST_F(MmsTcp, SilentServerTimesOut)
{
    mirror.cfg->connection_timeout = 1;
    MmsTcpScript script = prerecorded();
    script.silent_after = 0x15;
    MmsTcpServer server(script);
    const auto start = std::chrono::steady_clock::now();
    const FetchResult r = get(server, "/clip.asf");
    EXPECT_EQ(r.code, FETCH_FAILED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

struct StopRun {
    MmsTcpServer* server;
    std::string root;
    FetchResult result;
};

TEST_F(MmsTcp, StopRequestWakesAWaitingReceive)
{
    mirror.cfg->connection_timeout = 0;  // no time-out: only the stop can end the wait
    MmsTcpScript script = prerecorded();
    script.silent_after = 0x15;
    MmsTcpServer server(script);
    mms_tcp_set_port(server.port());
    StopRun run{&server, mirror.root(), {}};
    ThreadHandle t = platform_thread_create(
        [](void* arg) {
            auto* run = static_cast<StopRun*>(arg);
            UrlParts parts;
            parts.address.scheme = "MMST";
            parts.address.host = "127.0.0.1";
            parts.address.path = "/clip.asf";
            GetRequest request;
            request.method = kMethodGet;
            BodyBuffer* body = nullptr;
            run->result = mms_get(&body, parts, request);
            return 0;
        },
        &run);
    ASSERT_TRUE(t);
    platform_thread_resume(t);
    for (int i = 0; i < 200 && server.payload_of(0x15).empty(); ++i) platform_sleep_ms(10);
    platform_sleep_ms(100);
    platform_thread_request_stop(t);
    ASSERT_TRUE(platform_thread_wait(t, 5000));
    EXPECT_EQ(run.result.code, FETCH_FAILED);
}

}  // namespace
