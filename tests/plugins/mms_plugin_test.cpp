#include "plugins/mms_plugin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/thread.h"
#include "plugins/mms_hooks.h"
#include "plugins/mms_http.h"
#include "plugins/mms_tcp.h"
#include "runtime/body_buffer.h"
#include "runtime/file_store.h"
#include "runtime/segments.h"
#include "tests/support/loopback.h"
#include "tests/support/mms_server.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::asf_header;
using testsupport::mmsh_handler;
using testsupport::MmshScript;
using testsupport::ScriptedServer;

constexpr std::uint32_t kPacket = 1000;

struct Queued {
    Address address;
    std::string reply_file_name;
    std::string content_type;
    const char* method;
};
std::vector<Queued> g_queued;

void record_continuation(const MmsContinuation& job)
{
    g_queued.push_back({job.address, job.reply_file_name ? job.reply_file_name : "",
                        job.content_type ? job.content_type : "", job.method});
}

std::vector<std::uint64_t> g_saved;
void record_saved(const std::string&, std::uint64_t bytes) { g_saved.push_back(bytes); }

const MmsHooks kTestHooks = {nullptr, nullptr, nullptr, record_continuation, record_saved};

std::string file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class MmsPlugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        mirror.cfg->connection_timeout = 2;
        request.method = kMethodGet;
        mms_hooks_install(&kTestHooks);
        g_queued.clear();
        g_saved.clear();
        mms_live_totals_forget();
        mms_set_live_pause(0);
    }
    void TearDown() override
    {
        mms_hooks_install(nullptr);
        mms_set_fetch_span(0);
        mms_set_live_pause(-1);
        mms_tcp_set_port(0);
        buffer_free(&body);
    }
    FetchResult get(const char* scheme, int port, const std::string& path)
    {
        parts.address.scheme = scheme;
        parts.address.host = "127.0.0.1";
        parts.address.port = port;
        parts.address.path = path;
        return mms_get(&body, parts, request);
    }

    testsupport::TempMirror mirror{"harvel-mmsp"};
    BodyBuffer* body = nullptr;
    UrlParts parts;
    GetRequest request;
};

MmshScript live_script()
{
    MmshScript s;
    s.header = asf_header(kPacket, {{1, false, 0}}, true, 0);
    for (char c = 'a'; c <= 'z'; ++c) s.media.push_back(std::string(kPacket, c));
    s.features = "\"broadcast\"";
    s.end_chunk = false;
    return s;
}

// A broadcast whose every piece brings packets of its own: the n-th stream
// request gets packets of the letters from 'a' + n on.
ScriptedServer::Handler changing_broadcast(const MmshScript& base)
{
    auto pieces = std::make_shared<std::atomic<int>>(0);
    return [base, pieces](const std::string& request, int connection) {
        MmshScript s = base;
        if (request.find("xPlayStrm=1") != std::string::npos) {
            const int n = pieces->fetch_add(1);
            for (std::size_t i = 0; i < s.media.size(); ++i)
                s.media[i] = std::string(kPacket, static_cast<char>('a' + (n + static_cast<int>(i)) % 26));
        }
        return mmsh_handler(s)(request, connection);
    };
}

// A live broadcast is taken in spans, each queued again under its own
// numbered file; the bytes saved over all continuations are bounded.
TEST_F(MmsPlugin, LiveBroadcastGoesOnInNumberedPiecesUpToItsTotal)
{
    const MmshScript script = live_script();
    ScriptedServer server;
    server.set_handler(changing_broadcast(script));
    const std::int64_t span = static_cast<std::int64_t>(script.header.size()) + 2 * kPacket;
    mms_set_fetch_span(span);
    mirror.cfg->max_stream_size = static_cast<int>(3 * span);
    std::vector<std::string> names;
    for (int piece = 0; piece < 6; ++piece) {
        SCOPED_TRACE(piece);
        buffer_free(&body);
        const std::size_t before = g_queued.size();
        const FetchResult r = get("MMS", server.port(), "/radio/live");
        EXPECT_EQ(r.code, FETCH_OK);
        EXPECT_EQ(r.stream_kind, MMSH_LIVE);
        ASSERT_TRUE(body);
        // Each piece is the header and whole packets, as the broadcast sent them.
        const std::string got(body->data.data(), body->length);
        EXPECT_EQ(got.substr(0, script.header.size()), script.header);
        EXPECT_EQ((got.size() - script.header.size()) % kPacket, 0u);
        EXPECT_GT(got.size(), static_cast<std::size_t>(span));
        EXPECT_LE(got.size(), static_cast<std::size_t>(span + kPacket));
        if (g_queued.size() == before) break;
        names.push_back(g_queued.back().reply_file_name);
        EXPECT_EQ(g_queued.back().address.path, "/radio/live");
        EXPECT_EQ(g_queued.back().method, kMethodGet);
    }
    // Three spans reach the total: two continuations were queued, no more.
    ASSERT_EQ(names.size(), 2u);
    const int first = std::stoi(names[0]);
    EXPECT_EQ(names[0], std::to_string(first) + ".live");
    EXPECT_EQ(names[1], std::to_string(first + 1) + ".live");
}

// A broadcast that brings no packets, or only the very piece it brought
// before, is over: no further piece is asked for.
TEST_F(MmsPlugin, LiveBroadcastEndsWhenAPieceBringsNothingNew)
{
    const struct {
        const char* name;
        bool no_media;
        bool end_chunk;
        std::size_t continuations;
        bool last_kept;  // the last piece is a copy of its own
    } cases[] = {
        {"ends at once", true, true, 0, true},
        {"header and no end", true, false, 0, false},
        {"repeats itself", false, false, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mms_live_totals_forget();
        g_queued.clear();
        MmshScript script = live_script();
        if (c.no_media) script.media.clear();
        script.end_chunk = c.end_chunk;
        ScriptedServer server;
        server.set_handler(mmsh_handler(script));
        mms_set_fetch_span(static_cast<std::int64_t>(script.header.size()) + 2 * kPacket);
        for (int piece = 0; piece < 6; ++piece) {
            buffer_free(&body);
            const std::size_t before = g_queued.size();
            get("MMS", server.port(), "/radio/live");
            if (g_queued.size() == before) break;
        }
        EXPECT_EQ(g_queued.size(), c.continuations);
        EXPECT_EQ(body != nullptr, c.last_kept);
        // At most the attempts of two pieces, two requests each.
        EXPECT_LE(server.requests().size(), static_cast<std::size_t>(2 * 2 * kMmsHttpAttempts));
        buffer_free(&body);
    }
}

TEST_F(MmsPlugin, NextPieceOfABroadcastWaitsAMoment)
{
    ScriptedServer server;
    server.set_handler(changing_broadcast(live_script()));
    mms_set_fetch_span(static_cast<std::int64_t>(live_script().header.size()) + 2 * kPacket);
    mms_set_live_pause(300);
    std::vector<std::chrono::steady_clock::duration> took;
    for (int piece = 0; piece < 2; ++piece) {
        buffer_free(&body);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(get("MMS", server.port(), "/radio/live").code, FETCH_OK);
        took.push_back(std::chrono::steady_clock::now() - start);
    }
    ASSERT_EQ(g_queued.size(), 2u);
    EXPECT_GE(took[1], std::chrono::milliseconds(300));
}


TEST_F(MmsPlugin, MmsFallsBackToTcpWhenHttpGivesNothing)
{
    testsupport::MmsTcpScript script;
    script.header = asf_header(kPacket, {{1, false, 0}}, false, 1);
    script.media = {std::string(10, 'm')};
    testsupport::MmsTcpServer tcp(script);
    ASSERT_TRUE(tcp.ok());
    mms_tcp_set_port(tcp.port());
    const testsupport::RefusingPort refusing;
    const FetchResult r = get("MMS", refusing.port(), "/fallback.asf");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.code, FETCH_OK);
    EXPECT_EQ(tcp.connections(), 1);
    std::string saved;
    for (const auto& e : std::filesystem::recursive_directory_iterator(mirror.root()))
        if (e.path().filename() == "fallback.asf") saved = file_text(e.path().string());
    EXPECT_EQ(saved, script.header + std::string(10, 'm') + std::string(kPacket - 10, '\0'));
    // The copy went straight to its file, and the statistics count it.
    EXPECT_EQ(g_saved, std::vector<std::uint64_t>{saved.size()});
}

// An mms:// address whose servers are down over HTTP and TCP makes no file
// and leaves an earlier copy as it was.
TEST_F(MmsPlugin, FailedFetchMakesNoFileAndKeepsTheEarlierCopy)
{
    const testsupport::RefusingPort http_refusing, tcp_refusing;
    const int http_port = http_refusing.port();
    mms_tcp_set_port(tcp_refusing.port());
    const std::string dir = mirror.root() + "MMS/127.0.0.1_" + std::to_string(http_port);
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier);
        if (earlier) {
            std::filesystem::create_directories(dir);
            std::ofstream(dir + "/clip.asf", std::ios::binary) << "good copy";
        }
        const FetchResult r = get("MMS", http_port, "/clip.asf");
        EXPECT_EQ(r.code, FETCH_FAILED);
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::recursive_directory_iterator(mirror.root()))
            if (e.is_regular_file()) files.push_back(e.path().string());
        EXPECT_EQ(files, earlier ? std::vector<std::string>{dir + "/clip.asf"} : std::vector<std::string>{});
        if (earlier) {
            EXPECT_EQ(file_text(dir + "/clip.asf"), "good copy");
        }
        EXPECT_TRUE(g_saved.empty());
    }
}

// The trim finds the file under the name the store gave it, and cuts it
// where the new piece's first block last begins (after the start).
TEST_F(MmsPlugin, TrimCutsTheStoredFileAtTheLastBlock)
{
    const std::string block = "0123456789";
    const struct {
        const char* name;
        std::string content;
        std::int64_t cut;  // -1: left alone
    } cases[] = {
        {"only at the start", block + std::string(30, 'x'), -1},
        {"shorter than two blocks", "xx" + block, -1},
        {"in the first window", "xxxx" + block + std::string(30, 'y'), 4},
        {"last one wins", "xxxxx" + block + "yyyyyyyyyyyyyyyy" + block + "zzzzzzzzzzzzzzzz", 31},
        {"in the last short window", std::string(45, 'x') + block + "zz", 45},
    };
    const std::string dir = mirror.root() + "site";
    std::filesystem::create_directories(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A name the store converts (':' and an escape) on its way to the disk.
        const char* name = "a:b%20c.asf";
        ASSERT_EQ(store_file(name, dir.c_str(), c.content.data(), static_cast<std::int64_t>(c.content.size()), 0,
                             nullptr, nullptr),
                  1);
        mms_trim_partial_file(name, dir.c_str(), block.data(), static_cast<std::int64_t>(block.size()));
        const std::string real = dir + "/a%3Ab c.asf";
        ASSERT_TRUE(std::filesystem::exists(real));
        EXPECT_EQ(file_text(real), c.cut < 0 ? c.content : c.content.substr(0, static_cast<std::size_t>(c.cut)));
    }
}

BodyBuffer* buffer_of(const std::string& text)
{
    BodyBuffer* b = nullptr;
    buffer_append(&b, text.data(), static_cast<std::int64_t>(text.size()), static_cast<std::int64_t>(text.size()));
    return b;
}

void post(const std::string& text, int index, int first_block, int code, std::uint32_t owner)
{
    BodyBuffer* b = buffer_of(text);
    FetchResult r;
    r.code = code;
    r.status = 206;
    r.first_block_length = first_block;
    segment_result_post(&b, std::move(r), index, owner, Address{}, 0);
}

TEST_F(MmsPlugin, MergeJoinsOverlappingPiecesInIndexOrder)
{
    const std::uint32_t owner = platform_current_thread_id();
    BodyBuffer* target = nullptr;
    // Posted out of order; piece 1 repeats the end of piece 0.
    post("DEFGHIJ", 1, 3, FETCH_OK, owner);
    post("0123ABCDEF", 0, 4, FETCH_OK, owner);
    post("xyz", -1, 0, FETCH_OK, owner);
    FetchResult out;
    const FetchResult r = mms_merge_segments(&out, &target, owner);
    ASSERT_TRUE(target);
    EXPECT_EQ(std::string(target->data.data(), target->length), "xyz0123ABCDEFGHIJ");
    EXPECT_EQ(r.code, FETCH_OK);
    EXPECT_EQ(r.received, 17);
    segment_result_remove_all(owner);
    buffer_free(&target);

    // Without piece 0 there is no merged body.
    post("abc", 1, 1, FETCH_OK, owner);
    EXPECT_EQ(mms_merge_segments(&out, &target, owner).code, FETCH_FAILED);
    segment_result_remove_all(owner);
    buffer_free(&target);

    // A failed piece ends the body; the pieces after it are not appended.
    post("0123", 0, 2, FETCH_OK, owner);
    post("45", 1, 2, FETCH_BAD_ANSWER, owner);
    post("6789", 2, 2, FETCH_OK, owner);
    EXPECT_EQ(mms_merge_segments(&out, &target, owner).code, FETCH_BAD_ANSWER);
    ASSERT_TRUE(target);
    EXPECT_EQ(std::string(target->data.data(), target->length), "0123");
    segment_result_remove_all(owner);
    buffer_free(&target);
}

}  // namespace
