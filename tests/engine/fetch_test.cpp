#include "engine/fetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "engine/queue.h"
#include "runtime/body_buffer.h"
#include "runtime/segment_worker.h"
#include "runtime/segments.h"
#include "runtime/thread_state.h"
#include "runtime/threads.h"
#include "tests/support/scripted_plugin.h"

namespace {

// The scripted plug-in records each get and answers with `script`; its rows
// here add a decoder and thread clean-ups that leave a trace.
std::vector<testsupport::ScriptedCall>& gets = testsupport::scripted_plugin().calls;
std::function<FetchResult(BodyBuffer**, UrlParts&)> script;
std::vector<std::string> decoded;
std::vector<std::string> cleanups;

using testsupport::scripted_get;

FetchResult run_script(BodyBuffer** body, UrlParts& parts, const GetRequest&)
{
    return script ? script(body, parts) : FetchResult{};
}

int scripted_decode(BodyBuffer**, const char* encoding, int start)
{
    decoded.push_back(std::string(encoding) + "@" + std::to_string(start));
    const std::string e = encoding;
    if (e == "cut") return FETCH_BAD_ANSWER;
    if (e == "raw") return 0;
    return e == "bomb" ? FETCH_SIZE_LIMIT : 1;
}

int refuse_all(const char**, const Address&, const Address&, int)
{
    return 0;
}

int cleanup_web() { cleanups.push_back("web"); return 0; }
int cleanup_other() { cleanups.push_back("other"); return 0; }

const ProtocolPlugin kWeb = {"scripted web", {"HTTP", "HTTPS"}, {80, 443}, scripted_get, nullptr, nullptr,
                             nullptr, scripted_decode, cleanup_web};
const ProtocolPlugin kOther = {"scripted other", {"TEST"}, {7}, scripted_get, nullptr, nullptr, nullptr, nullptr,
                               cleanup_other};
const ProtocolPlugin kDouble = {"shadowed", {"TEST"}, {9}, scripted_get, nullptr, nullptr, nullptr, nullptr, nullptr};
const ProtocolPlugin* const kTable[] = {&kWeb, &kOther, &kDouble, nullptr};

void set_body(BodyBuffer** body, const std::string& bytes)
{
    buffer_free(body);
    buffer_append(body, bytes.data(), static_cast<int64_t>(bytes.size()), static_cast<int64_t>(bytes.size()));
}

std::string body_text(const BodyBuffer* body) { return body ? std::string(body->data.data(), body->length) : ""; }

class FetchDispatcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_set_defaults(&cfg, 1);
        decoded.clear();
        cleanups.clear();
        script = nullptr;
        testsupport::scripted_plugin().script = run_script;
        parts.address.scheme = "HTTP";
        parts.address.host = "h";
        parts.address.path = "/file.bin";
        parts.address.port = 80;
        request.method = kMethodGet;
    }
    void TearDown() override
    {
        buffer_free(&body);
        script = nullptr;
        config_of_thread() = config_main();
        config_free();
    }
    testsupport::ScriptedPluginScope plugin{kTable};
    Config* cfg = nullptr;
    BodyBuffer* body = nullptr;
    UrlParts parts;
    FetchRequest request;
};

TEST_F(FetchDispatcher, LookupsIgnoreCase)
{
    EXPECT_EQ(plugin_find("https"), &kWeb);
    EXPECT_EQ(plugin_default_port("https"), 443);
    EXPECT_EQ(plugin_default_port("Http"), 80);
    EXPECT_EQ(plugin_find("test"), &kOther);  // the first row listing it
    EXPECT_EQ(plugin_default_port("TEST"), 7);
    EXPECT_EQ(plugin_find("GOPHER"), nullptr);
    EXPECT_EQ(plugin_default_port("GOPHER"), 0);
    EXPECT_EQ(plugin_find(nullptr), nullptr);
}

TEST_F(FetchDispatcher, BuiltInTable)
{
    plugin_table_override(nullptr);
    EXPECT_STREQ(plugin_find("file")->name, "FILE plugin");
    EXPECT_EQ(plugin_default_port("FILE"), 0);
    EXPECT_EQ(plugin_find("FILE")->merge, nullptr);
    // HTTP and HTTPS go to the HTML plug-in with their default ports, which
    // the URL filter and the statistics depend on.
    ASSERT_NE(plugin_find("https"), nullptr);
    EXPECT_STREQ(plugin_find("https")->name, "HTML plugin");
    EXPECT_EQ(plugin_find("HTTP"), plugin_find("https"));
    EXPECT_EQ(plugin_default_port("http"), 80);
    EXPECT_EQ(plugin_default_port("HTTPS"), 443);
    EXPECT_NE(plugin_find("HTTP")->decode_body, nullptr);
    // FTP has its own plug-in: default port 21, split downloads merged like
    // HTTP's, and a per-thread connection to close.
    ASSERT_NE(plugin_find("ftp"), nullptr);
    EXPECT_STREQ(plugin_find("ftp")->name, "FTP plugin");
    EXPECT_EQ(plugin_default_port("FTP"), 21);
    EXPECT_NE(plugin_find("FTP")->segment_worker, nullptr);
    EXPECT_EQ(plugin_find("FTP")->merge, plugin_find("HTTP")->merge);
    EXPECT_NE(plugin_find("FTP")->thread_cleanup, nullptr);
    // The four MMS schemes share one plug-in, each on port 1755; its pieces
    // are trimmed and merged by its own operations.
    for (const char* scheme : {"MMS", "mmst", "MMSU", "MMSH"}) {
        SCOPED_TRACE(scheme);
        ASSERT_NE(plugin_find(scheme), nullptr);
        EXPECT_STREQ(plugin_find(scheme)->name, "MMS plugin");
        EXPECT_EQ(plugin_default_port(scheme), 1755);
        EXPECT_NE(plugin_find(scheme)->segment_worker, nullptr);
        EXPECT_NE(plugin_find(scheme)->trim_partial, nullptr);
        EXPECT_NE(plugin_find(scheme)->merge, nullptr);
        EXPECT_EQ(plugin_find(scheme)->decode_body, nullptr);
    }
    // A scheme no plug-in names answers "no plug-in".
    for (const char* scheme : {"GOPHER"}) {
        SCOPED_TRACE(scheme);
        EXPECT_EQ(plugin_find(scheme), nullptr);
    }
    plugin_table_override(kTable);
}

TEST_F(FetchDispatcher, UnknownSchemeKeepsThePreviousResult)
{
    FetchResult previous;
    previous.status = 206;
    previous.received = 1234;
    previous.content_type = "text/plain";
    request.previous = &previous;
    parts.address.scheme = "GOPHER";
    FetchResult r = fetch_url(&body, parts, request);
    EXPECT_EQ(r.code, FETCH_NO_PLUGIN);
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.received, 1234);
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_TRUE(gets.empty());
}

// The budget of requests passes to the plug-in, and its count comes back;
// a scheme without a plug-in asked nothing, whatever the previous result says.
TEST_F(FetchDispatcher, TheBudgetOfRequestsGoesToThePlugInAndItsCountComesBack)
{
    script = [](BodyBuffer**, UrlParts&) {
        FetchResult r;
        r.code = FETCH_BAD_ANSWER;
        r.requests_made = 4;
        return r;
    };
    FetchResult previous;
    previous.requests_made = 7;
    request.previous = &previous;
    request.requests_left = 6;
    FetchResult r = fetch_url(&body, parts, request);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].request.requests_left, 6);
    EXPECT_EQ(r.requests_made, 4);

    parts.address.scheme = "GOPHER";
    EXPECT_EQ(fetch_url(&body, parts, request).requests_made, 0);
    EXPECT_EQ(gets.size(), 1u);
}

TEST_F(FetchDispatcher, OneRequestCarriesTheCallersChoices)
{
    script = [](BodyBuffer** b, UrlParts& p) {
        set_body(b, std::string("ab\0cd", 5));
        p.address.host = "final";
        p.address.path = "/moved";
        FetchResult r;
        r.status = 200;
        r.code = 1;
        r.received = 5;
        return r;
    };
    FetchResult previous;
    previous.no_decode = NO_DECODE_MIXED_ENCODINGS;
    previous.status = 500;
    char charset_out[CHARSET_NAME_SIZE] = {};
    request.previous = &previous;
    request.first = 5000;
    request.if_modified_since = "date";
    request.upgrade_head = 1;
    request.charset_in = "windows-1250";
    request.charset_out = charset_out;
    request.url_filter = refuse_all;
    request.job_mode = 2;

    FetchResult r = fetch_url(&body, parts, request);
    ASSERT_EQ(gets.size(), 1u);
    const GetRequest& g = gets[0].request;
    EXPECT_EQ(gets[0].scheme, "HTTP");
    EXPECT_EQ(g.method, kMethodGet);
    EXPECT_EQ(g.attempt, 0);
    EXPECT_EQ(g.expected, 206);
    EXPECT_EQ(g.range_start, 5000);
    EXPECT_EQ(g.range_end, 0);
    EXPECT_STREQ(g.if_modified_since, "date");
    EXPECT_EQ(g.upgrade_head, 1);
    EXPECT_EQ(g.clear, 1);
    EXPECT_STREQ(g.charset_in, "windows-1250");
    EXPECT_EQ(g.charset_out, charset_out);
    EXPECT_EQ(g.no_compression, 1);
    EXPECT_EQ(g.url_filter, request.url_filter);
    EXPECT_EQ(g.job_mode, 2);

    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(parts.address.host, "final");
    EXPECT_EQ(parts.address.path, "/moved");
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->complete, 1);
    EXPECT_EQ(body_text(body), std::string("ab\0cd", 5));
    EXPECT_TRUE(decoded.empty());
}

TEST_F(FetchDispatcher, FilePartAsksTheSameWindowAndCutsAWholeAnswer)
{
    cfg->file_part_start = 100;
    cfg->file_part_end = 200;
    std::string whole(1000, '\0');
    for (size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<char>(i % 251);
    script = [&whole](BodyBuffer** b, UrlParts&) {
        set_body(b, whole);
        FetchResult r;
        r.status = 200;
        r.code = 1;
        return r;
    };
    fetch_url(&body, parts, request);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].request.range_start, 100);
    EXPECT_EQ(gets[0].request.range_end, 200);
    EXPECT_EQ(body_text(body), whole.substr(100, 101));
    EXPECT_EQ(body->data[101], '\0');

    // The window moves with a resume offset.
    request.first = 50;
    fetch_url(&body, parts, request);
    EXPECT_EQ(gets[1].request.range_start, 150);
    EXPECT_EQ(gets[1].request.range_end, 250);
    EXPECT_EQ(body_text(body), whole.substr(150, 101));
}

int scripted_segments(SegmentJob* job)
{
    SegmentWorkerRules rules;
    rules.get = scripted_get;
    return segment_worker_loop(job, rules);
}

// While it lives, the table holds one plug-in that splits downloads: its
// pieces are fetched by scripted_segments and joined by merge_segments.
class SplittingTable {
public:
    SplittingTable() : before_(plugin_table_override(table_)) {}
    ~SplittingTable() { plugin_table_override(before_); }
    SplittingTable(const SplittingTable&) = delete;
    SplittingTable& operator=(const SplittingTable&) = delete;

private:
    const ProtocolPlugin split_ = {"scripted split", {"HTTP"}, {80}, scripted_get, scripted_segments,
                                   nullptr, merge_segments, nullptr, nullptr};
    const ProtocolPlugin* const table_[2] = {&split_, nullptr};
    const ProtocolPlugin* const* before_;
};

// A file of 1000 bytes counting up modulo 251, so that no piece of it
// repeats its neighbour.
std::string counted_file()
{
    std::string file(1000, '\0');
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i % 251);
    return file;
}

// Answers `get` in `r` with the bytes of the range it asks of the
// 1000-byte `file`.
void answer_range(BodyBuffer** b, const std::string& file, const GetRequest& get, FetchResult& r)
{
    const std::int64_t last = get.range_end > 0 ? std::min<std::int64_t>(get.range_end, 999) : 999;
    const std::string bytes =
        file.substr(static_cast<size_t>(get.range_start), static_cast<size_t>(last - get.range_start + 1));
    buffer_append(b, bytes.data(), static_cast<int64_t>(bytes.size()), static_cast<int64_t>(bytes.size()));
    r.total_length = 1000;
    r.range_first = get.range_start;
    r.range_last = last;
}

// Splits the 1000-byte file over `threads` threads, in pieces of 100 bytes
// at least and four at most.
void split_small(Config* cfg, int threads)
{
    cfg->one_file_threads = threads;
    cfg->one_file_min_size = 100;
    cfg->one_file_piece_min_size = 100;
    cfg->one_file_max_pieces = 4;
}

// A split download whose third piece brings nothing (no answer at all, as
// when a stop or a dead connection cuts it): the body is the file's bytes
// from the first byte asked up to that piece, and the result says so though
// its status is the failed piece's, so that the part is continued, or
// appended to the copy it resumed, from where it truly begins.
TEST_F(FetchDispatcher, ASplitBrokenByAPieceWithoutAnAnswerStillContinuesTheBytesAsked)
{
    std::optional<SplittingTable> split(std::in_place);
    const std::string file = counted_file();
    testsupport::scripted_plugin().script = [&file](BodyBuffer** b, UrlParts&, const GetRequest& get) {
        FetchResult r;
        if (get.range_start >= 475) {
            r.status = 500;
            r.code = FETCH_FAILED;
            return r;
        }
        answer_range(b, file, get, r);
        r.status = 206;
        r.code = 1;
        return r;
    };
    split_small(cfg, 2);
    // A resumed copy of 200 bytes: piece 0 is 200..299, then 300..474,
    // 475..649 (which fails), 650..824 and 825..999.
    request.first = 200;
    const FetchResult r = fetch_url(&body, parts, request);
    split.reset();
    EXPECT_LT(r.code, 0);
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.joined_pieces);
    EXPECT_TRUE(fetch_body_continues(r));
    EXPECT_EQ(body_text(body), file.substr(200, 275));

    // One request answered with an error page holds no bytes of the file.
    testsupport::scripted_plugin().script = [](BodyBuffer** b, UrlParts&, const GetRequest&) {
        set_body(b, "<html>busy</html>");
        return testsupport::answer(500, FETCH_FAILED, "text/html");
    };
    cfg->one_file_threads = 0;
    buffer_free(&body);
    const FetchResult page = fetch_url(&body, parts, request);
    EXPECT_FALSE(fetch_body_continues(page));
}

// A split whose third piece is answered from elsewhere in the file than
// asked as a stop comes: the file is not asked whole after the stop, and
// the pieces joined before that one stay the body.
TEST_F(FetchDispatcher, AStopAfterAPieceFromElsewhereKeepsThePiecesBeforeIt)
{
    std::optional<SplittingTable> split(std::in_place);
    const std::string file = counted_file();
    const ThreadHandle owner = platform_current_thread();
    testsupport::scripted_plugin().script = [&](BodyBuffer** b, UrlParts&, const GetRequest& get) {
        FetchResult r = testsupport::answer(206);
        if (get.range_start == 475) {
            r.ranges_refused = true;
            r.code = FETCH_FAILED;
            platform_thread_request_stop(owner);
            return r;
        }
        answer_range(b, file, get, r);
        return r;
    };
    split_small(cfg, 2);
    // As above: piece 0 is 200..299, then 300..474 and 475..649.
    request.first = 200;
    const FetchResult r = fetch_url(&body, parts, request);
    platform_stop_clear();
    split.reset();
    EXPECT_LT(r.code, 0);
    EXPECT_TRUE(fetch_body_continues(r));
    EXPECT_EQ(body_text(body), file.substr(200, 275));
    for (const testsupport::ScriptedCall& call : gets)
        EXPECT_GE(call.request.range_start, 200) << "the file was asked whole after the stop";
}

// The first piece of a split, cut short for good after some bytes of its
// range came (no try adds more): those bytes follow the ones the caller
// carried, as a later piece's would, and nothing further is asked.
TEST_F(FetchDispatcher, AFirstPieceCutShortKeepsItsBytesAfterTheCarriedOnes)
{
    const SplittingTable split;
    const std::string file = counted_file();
    testsupport::scripted_plugin().script = [&file](BodyBuffer** b, UrlParts&, const GetRequest& get) {
        FetchResult r = testsupport::answer(206, FETCH_FAILED);
        r.total_length = 1000;
        // Only the first try brings bytes: 50 of the piece's 100.
        if (!*b) {
            const std::string bytes = file.substr(static_cast<size_t>(get.range_start), 50);
            buffer_append(b, bytes.data(), 50, 50);
            r.range_first = get.range_start;
            r.range_last = get.range_end;
        }
        return r;
    };
    split_small(cfg, 4);
    set_body(&body, file.substr(0, 200));
    const FetchResult r = fetch_url(&body, parts, request);
    EXPECT_LT(r.code, 0);
    EXPECT_EQ(r.status, 206);
    EXPECT_TRUE(r.joined_pieces);
    EXPECT_EQ(body_text(body), file.substr(0, 250));
    for (const testsupport::ScriptedCall& call : gets)
        EXPECT_EQ(call.request.range_start, 200) << "only the first piece is asked for";
}

TEST_F(FetchDispatcher, RangeCutOnlyShrinksAWholeAnswer)
{
    request.first = 10;
    request.last = 19;
    const struct {
        int status;
        std::string sent;
        std::string kept;
    } cases[] = {
        {206, std::string(50, 'x'), std::string(50, 'x')},  // a range answer is kept as it came
        {200, "0123456789abcdefghijKLMNOP", "abcdefghij"},
        {200, "0123456789abcdefghij", "abcdefghij"},
        {200, "0123456789abcde", "abcde"},  // what there is of the range
        {200, "0123456789", "0123456789"},  // not longer than the range: left alone
        {200, std::string(5, 'y') + std::string(10, 'z') + "!", "zzzzz!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        script = [&c](BodyBuffer** b, UrlParts&) {
            set_body(b, c.sent);
            FetchResult r;
            r.status = c.status;
            r.code = 1;
            return r;
        };
        fetch_url(&body, parts, request);
        EXPECT_EQ(body_text(body), c.kept);
    }
}

TEST_F(FetchDispatcher, AnswerShorterThanTheRangeStartIsLeftAlone)
{
    cfg->file_part_start = 100;
    cfg->file_part_end = 200;
    script = [](BodyBuffer** b, UrlParts&) {
        set_body(b, std::string(150, 'q'));
        FetchResult r;
        r.status = 200;
        r.code = 1;
        return r;
    };
    fetch_url(&body, parts, request);
    EXPECT_EQ(body_text(body), std::string(50, 'q'));

    script = [](BodyBuffer** b, UrlParts&) {
        set_body(b, std::string(102, 'q'));
        FetchResult r;
        r.status = 200;
        r.code = 1;
        return r;
    };
    fetch_url(&body, parts, request);
    EXPECT_EQ(body_text(body), std::string(2, 'q'));
}

TEST_F(FetchDispatcher, NegativeFilePartAsksNoWindow)
{
    cfg->file_part_start = -1;
    fetch_url(&body, parts, request);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].request.range_start, 0);
    EXPECT_EQ(gets[0].request.range_end, 0);
}

TEST_F(FetchDispatcher, EncodedBodyIsDecoded)
{
    script = [](BodyBuffer** b, UrlParts&) {
        set_body(b, "zz");
        FetchResult r;
        r.status = 200;
        r.code = 1;
        r.content_encoding = "gzip";
        return r;
    };
    fetch_url(&body, parts, request);
    EXPECT_EQ(decoded, std::vector<std::string>{"gzip@0"});

    // No body, nothing to decode; a plug-in without a decoder leaves it alone.
    script = [](BodyBuffer**, UrlParts&) {
        FetchResult r;
        r.content_encoding = "gzip";
        return r;
    };
    buffer_free(&body);
    fetch_url(&body, parts, request);
    parts.address.scheme = "test";
    fetch_url(&body, parts, request);
    EXPECT_EQ(decoded.size(), 1u);
}

TEST_F(FetchDispatcher, BodyThatWouldDecodePastTheLimitIsRefused)
{
    script = [](BodyBuffer** b, UrlParts&) {
        set_body(b, "small but explosive");
        FetchResult r;
        r.status = 200;
        r.code = 1;
        r.content_encoding = "bomb";
        return r;
    };
    FetchResult r = fetch_url(&body, parts, request);
    EXPECT_EQ(r.code, FETCH_SIZE_LIMIT);
    EXPECT_EQ(body, nullptr);
}

TEST_F(FetchDispatcher, WhatTheDecoderSaysDecidesTheBody)
{
    struct Case {
        const char* encoding;
        int code;
        bool kept;
    } cases[] = {
        {"raw", 1, true},               // not valid data: kept as it came
        {"cut", FETCH_BAD_ANSWER, false},  // a stream cut short: asked again
        {"bomb", FETCH_SIZE_LIMIT, false},
    };
    for (const Case& c : cases) {
        script = [&](BodyBuffer** b, UrlParts&) {
            set_body(b, "compressed bytes");
            FetchResult r;
            r.status = 200;
            r.code = 1;
            r.content_encoding = c.encoding;
            return r;
        };
        FetchResult r = fetch_url(&body, parts, request);
        EXPECT_EQ(r.code, c.code) << c.encoding;
        EXPECT_EQ(body != nullptr, c.kept) << c.encoding;
        if (c.kept) {
            EXPECT_EQ(body_text(body), "compressed bytes");
        }
        buffer_free(&body);
    }
}

TEST_F(FetchDispatcher, ProposedFileNamesBecomeSafeLastSegments)
{
    // The reduction itself is the local-name rule's (local_name_reply_file);
    // every name a plug-in proposes goes through it.
    script = [](BodyBuffer**, UrlParts&) {
        FetchResult r;
        r.status = 200;
        r.code = 1;
        r.response_file_name = "../../../.bashrc";
        return r;
    };
    EXPECT_EQ(fetch_url(&body, parts, request).response_file_name, std::string(".bashrc"));
    script = [](BodyBuffer**, UrlParts&) {
        FetchResult r;
        r.status = 200;
        r.code = 1;
        r.response_file_name = "dir/y\r\nInjected: yes";
        return r;
    };
    EXPECT_EQ(fetch_url(&body, parts, request).response_file_name, std::string("y__Injected: yes"));
}

TEST_F(FetchDispatcher, CleanupRunsEveryPluginsHookInTableOrder)
{
    EXPECT_EQ(plugins_thread_cleanup(), 0);
    EXPECT_EQ(cleanups, (std::vector<std::string>{"web", "other"}));
}

TEST_F(FetchDispatcher, WorkerHookGivesTheThreadItsOwnConfigAndATag)
{
    cfg->max_doc_size = 4321;
    affinity_tag_push(5);
    WorkerArg arg{cfg, 0};
    Config* seen = nullptr;
    int size = 0;
    int tag = -1;
    const StringList* shared = nullptr;
    std::thread worker([&] {
        EXPECT_EQ(worker_thread_init(&arg), 0);
        seen = config_of_thread();
        size = config_current()->max_doc_size;
        shared = config_current()->ignore_get_params;
        tag = thread_state().affinity_tag;
        config_of_thread()->max_doc_size = 1;  // private to this thread
    });
    worker.join();
    EXPECT_NE(seen, nullptr);
    EXPECT_NE(seen, cfg);
    EXPECT_EQ(size, 4321);
    EXPECT_EQ(shared, cfg->ignore_get_params);
    EXPECT_EQ(tag, 5);
    EXPECT_EQ(cfg->max_doc_size, 4321);

    std::thread segment([&] {
        thread_state().affinity_tag = 0;
        affinity_tag_push(6);
        EXPECT_EQ(segment_thread_init(&arg), 0);
        EXPECT_NE(config_of_thread(), cfg);
        EXPECT_EQ(thread_state().affinity_tag, 0);
    });
    segment.join();
    EXPECT_EQ(affinity_tag_pop(), 6);
}

}  // namespace
