#include "engine/worker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "engine/fetch.h"
#include "engine/queue.h"
#include "engine/startup.h"
#include "engine/statistics.h"
#include "engine/visited.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "runtime/body_buffer.h"
#include "runtime/console.h"
#include "runtime/crc32.h"
#include "runtime/file_store.h"
#include "runtime/locks.h"
#include "runtime/segments.h"
#include "runtime/strings.h"
#include "runtime/thread_state.h"
#include "runtime/threads.h"
#include "tests/support/files.h"
#include "tests/support/identity_collision.h"
#include "tests/support/scripted_plugin.h"
#include "tests/support/temp_dir.h"
#include "config/url_identity.h"

namespace fs = std::filesystem;

namespace {

// The scripted plug-in: every call as it saw it, and what it answers.
using SeenCall = testsupport::ScriptedCall;
using testsupport::answer;

std::vector<SeenCall>& g_calls = testsupport::scripted_plugin().calls;
testsupport::Script& g_script = testsupport::scripted_plugin().script;

size_t call_count() { return testsupport::scripted_plugin().call_count(); }

// The bytes of a test resource: byte i is i % 251.
std::string resource(std::int64_t from, std::int64_t to)
{
    std::string s;
    for (std::int64_t i = from; i < to; ++i)
        s.push_back(static_cast<char>(i % 251));
    return s;
}

void append(BodyBuffer** body, const std::string& bytes)
{
    if (!bytes.empty())
        buffer_append(body, bytes.data(), static_cast<std::int64_t>(bytes.size()),
                      static_cast<std::int64_t>(bytes.size()));
}

void replace(BodyBuffer** body, const std::string& bytes)
{
    buffer_free(body);
    append(body, bytes);
}

using testsupport::read_file;
using testsupport::write_file;

class Worker : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = mirror.dir();
        root = dir / "mirror";
        cfg = mirror.cfg;
        cfg->number_of_threads = 1;
        sets_init();
        out_path = dir / "console.txt";
        out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(out_fd, 0);
        console_set_output(out_fd, false);
        thread_state().affinity_tag = 0;
    }

    void TearDown() override
    {
        console_set_output(STDOUT_FILENO, false);
        close(out_fd);
        sets_free();
        host_dirs_free();
        stats_free();
    }

    // Queues a job for http://h.test<path>.
    int queue(const std::string& path, int mode = 0, int force = 0, const char* reply_name = nullptr,
              const char* query = nullptr, const char* host = "h.test", int port = 80)
    {
        QueueAddArgs a;
        a.address.scheme = "HTTP";
        a.address.host = host;
        a.address.port = port;
        a.address.path = path.c_str();
        if (query) a.address.query = query;
        std::string display = std::string("http://") + host + path;
        a.display_url = display.c_str();
        a.mode = mode;
        a.depth = 1;
        a.attempt = 1;
        a.method = kMethodGet;
        a.force = force;
        a.reply_file_name = reply_name;
        a.server_charset = "UTF-8";
        return queue_add(a);
    }

    std::string console_text() { return read_file(out_path); }

    std::uint32_t identity(const std::string& path, const char* query = nullptr)
    {
        return url_identity("HTTP", "h.test", 80, path.c_str(), query, nullptr);
    }

    fs::path site() const { return root / "HTTP" / "h.test"; }

    fs::path dir;
    fs::path root;
    fs::path out_path;
    int out_fd = -1;
    testsupport::TempMirror mirror{"harvel_worker", "mirror"};
    testsupport::ScriptedPluginScope plugin;
    Config* cfg = nullptr;
};

size_t count_of(const std::string& text, const std::string& piece)
{
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

// ---------------------------------------------------------------------------
// Judging and the retry table

struct RetryCase {
    const char* name;
    std::function<FetchResult(BodyBuffer**, UrlParts&, const GetRequest&)> script;
    size_t fetches;
    bool failure_line;
};

class WorkerRetry : public Worker, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(WorkerRetry, FetchesAsOftenAsTheRulesAllow)
{
    const RetryCase& c = GetParam();
    g_script = c.script;
    cfg->save_partial = 1;  // partial bodies are not stored
    queue("/x");
    EXPECT_EQ(crawl_worker(nullptr), 1);
    EXPECT_EQ(call_count(), c.fetches);
    const std::string text = console_text();
    EXPECT_EQ(count_of(text, "http://h.test/x - ERROR - stranka nebyla stazena\r\n"), c.failure_line ? 1u : 0u)
        << text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, WorkerRetry,
    ::testing::Values(
        RetryCase{"AlwaysFailing", [](BodyBuffer**, UrlParts&, const GetRequest&) { return answer(0, FETCH_FAILED); },
                  9, true},
        RetryCase{"NotFoundOnce", [](BodyBuffer**, UrlParts&, const GetRequest&) { return answer(404, 0); }, 1,
                  true},
        RetryCase{"NotFoundWithFailureCode",
                  [](BodyBuffer**, UrlParts&, const GetRequest&) { return answer(404, FETCH_BAD_ANSWER); }, 1, true},
        RetryCase{"SizeOutsideLimits",
                  [](BodyBuffer**, UrlParts&, const GetRequest&) { return answer(200, FETCH_SIZE_LIMIT); }, 1,
                  false},
        RetryCase{"NoBodyAndServerErrorIsRetried",
                  [](BodyBuffer**, UrlParts&, const GetRequest&) { return answer(500, 0); }, 9, true},
        RetryCase{"SucceedsOnTheThirdAttempt",
                  [](BodyBuffer** body, UrlParts&, const GetRequest&) {
                      if (call_count() < 3)
                          return answer(0, FETCH_FAILED);
                      replace(body, "done");
                      return answer(200, FETCH_OK);
                  },
                  3, false},
        RetryCase{"ServerIgnoringTheRangeCannotLoop",
                  [](BodyBuffer** body, UrlParts&, const GetRequest&) {
                      // The same first 500 bytes of 1000 every time, whole (200).
                      replace(body, resource(0, 500));
                      FetchResult r = answer(200, 0);
                      r.received = 1000;
                      return r;
                  },
                  9, true},
        // The transport's own retries count: four requests an attempt end
        // the job after the third attempt (12 of a budget of 10).
        RetryCase{"TransportRetriesDrawOnTheBudget",
                  [](BodyBuffer**, UrlParts&, const GetRequest&) {
                      FetchResult r = answer(0, FETCH_BAD_ANSWER);
                      r.requests_made = 4;
                      return r;
                  },
                  3, true},
        // Each attempt carries the file 100 bytes further, but four of its
        // five requests (a split's tries of pieces cut short) brought
        // nothing: those count, so the third attempt ends the job (5 + 4 +
        // 4 of a budget of 10) long before the file would end.
        RetryCase{"RequestsWithoutBytesCountThoughTheAttemptAdvanced",
                  [](BodyBuffer** body, UrlParts&, const GetRequest& request) {
                      const std::int64_t have = *body ? static_cast<std::int64_t>((*body)->length) : 0;
                      const std::int64_t from = request.range_start + have;
                      const bool last = call_count() > 20;
                      append(body, resource(from, from + 100));
                      FetchResult r = answer(have > 0 ? 206 : 200, last ? FETCH_OK : 0);
                      r.received = static_cast<std::int64_t>((*body)->length) + (last ? 0 : 1);
                      r.requests_made = 5;
                      r.requests_without_bytes = 4;
                      return r;
                  },
                  3, true},
        RetryCase{"AnAttemptThatUsedTheWholeBudgetIsTheLast",
                  [](BodyBuffer**, UrlParts&, const GetRequest& request) {
                      FetchResult r = answer(0, FETCH_FAILED);
                      r.requests_made = request.requests_left;
                      return r;
                  },
                  1, true},
        RetryCase{"SucceedsWithTheLastRequestOfTheBudget",
                  [](BodyBuffer** body, UrlParts&, const GetRequest& request) {
                      FetchResult r = answer(0, FETCH_FAILED);
                      r.requests_made = 3;
                      if (request.requests_left == 1) {
                          replace(body, "done");
                          r = answer(200, FETCH_OK);
                          r.requests_made = 1;
                      }
                      return r;
                  },
                  4, false}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

// The line that tells what became of a job names its address with a port
// that is not a default one: saved, not saved, given up, given up with a
// part kept.
struct PortLineCase {
    const char* name;
    testsupport::Script script;
    bool directory_in_the_way;  // directories hold the copy's names
    const char* note;           // after " - "; none when empty
};

class WorkerPortLines : public Worker, public ::testing::WithParamInterface<PortLineCase> {};

TEST_P(WorkerPortLines, NameTheAddressWithItsPort)
{
    const PortLineCase& c = GetParam();
    g_script = c.script;
    cfg->save_partial = 0;  // a part is kept
    if (c.directory_in_the_way)
        testsupport::block_copy_names(root / "HTTP" / "h.test_22080", "x.bin");
    queue("/x.bin", 2, 0, nullptr, nullptr, "h.test", 22080);
    crawl_worker(nullptr);
    const std::string text = console_text();
    const std::string line = std::string("http://h.test:22080/x.bin") + (*c.note ? " - " : "") + c.note + "\r\n";
    EXPECT_EQ(count_of(text, line), 1u) << line << text;
    EXPECT_EQ(text.find("http://h.test/"), std::string::npos) << text;
    // One line for the job, whatever became of it.
    EXPECT_EQ(count_of(text, "http://h.test:22080/x.bin"), 1u) << text;
    // A part kept is a true prefix of the file, and the statistics say what the line says.
    if (std::string(c.note).find("ulozena jen") != std::string::npos) {
        const std::string kept = read_file(root / "HTTP" / "h.test_22080" / "x.bin");
        EXPECT_EQ(kept, resource(0, 500));
        const std::string stats = stats_report_text(false);
        EXPECT_NE(stats.find(c.note), std::string::npos) << stats;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WorkerPortLines,
    ::testing::Values(
        PortLineCase{"Saved",
                     [](BodyBuffer** body, UrlParts&, const GetRequest&) {
                         replace(body, resource(0, 1000));
                         return answer(200, FETCH_OK);
                     },
                     false, ""},
        PortLineCase{"NotSaved",
                     [](BodyBuffer** body, UrlParts&, const GetRequest&) {
                         replace(body, resource(0, 1000));
                         return answer(200, FETCH_OK);
                     },
                     true, "nebylo ulozeno (chyba pri ukladani)"},
        PortLineCase{"GivenUp", [](BodyBuffer**, UrlParts&, const GetRequest&) { return answer(0, FETCH_FAILED); },
                     false, "ERROR - stranka nebyla stazena"},
        // 500 bytes of 1000, and the transport's own retries spent the
        // address's budget: the part is kept.
        PortLineCase{"GivenUpWithAPart",
                     [](BodyBuffer** body, UrlParts&, const GetRequest& request) {
                         replace(body, resource(0, 500));
                         FetchResult r = answer(200, 0);
                         r.received = 1000;
                         r.requests_made = request.requests_left;
                         return r;
                     },
                     false, "ERROR - stranka nebyla stazena cela, ulozena jen jeji cast"},
        // 500 bytes of 1000 (kept when the job is queued again), then no
        // answer at all until the attempts run out: the last attempt, which
        // carries the part, is reported given up, not passed over.
        PortLineCase{"GivenUpAfterAPart",
                     [](BodyBuffer** body, UrlParts&, const GetRequest&) {
                         if (call_count() > 1)
                             return answer(0, FETCH_FAILED);
                         replace(body, resource(0, 500));
                         FetchResult r = answer(200, 0);
                         r.received = 1000;
                         return r;
                     },
                     false, "ERROR - stranka nebyla stazena cela, ulozena jen jeji cast"},
        // 500 bytes of 1000 (kept), then the continuation is not found: the
        // part stays, a prefix of a file the server no longer has.
        PortLineCase{"NotFoundAfterAPart",
                     [](BodyBuffer** body, UrlParts&, const GetRequest&) {
                         if (call_count() > 1)
                             return answer(404, 0);
                         replace(body, resource(0, 500));
                         FetchResult r = answer(200, 0);
                         r.received = 1000;
                         return r;
                     },
                     false, "ERROR - stranka nebyla stazena cela, ulozena jen jeji cast"}),
    [](const ::testing::TestParamInfo<PortLineCase>& info) { return std::string(info.param.name); });

// Each attempt is handed what is left of the address's budget; an attempt
// whose carried body grew costs nothing, as it does not count as an attempt.
TEST_F(Worker, EachAttemptIsHandedWhatIsLeftOfTheBudget)
{
    g_script = [](BodyBuffer** body, UrlParts&, const GetRequest& request) {
        const std::int64_t have = *body ? static_cast<std::int64_t>((*body)->length) : 0;
        FetchResult r = answer(0, FETCH_FAILED);
        r.requests_made = 3;
        const size_t n = call_count();
        if (n == 2 || n == 3) {
            // A part of the body, then more of it; it breaks off each time.
            append(body, resource(request.range_start + have, request.range_start + have + 100));
            r = answer(have > 0 ? 206 : 200, 0);
            r.received = static_cast<std::int64_t>((*body)->length) + 1;
            r.requests_made = 3;
        }
        return r;
    };
    cfg->save_partial = 1;
    queue("/x");
    crawl_worker(nullptr);
    std::vector<int> left;
    for (const SeenCall& c : g_calls)
        left.push_back(c.request.requests_left);
    // 3 spent, 6 spent, free (the body grew), 9 spent, and 12 end the job.
    EXPECT_EQ(left, (std::vector<int>{FETCH_REQUESTS_PER_ADDRESS, 7, 4, 4, 1}));
    // The job given up early is its address's outcome for the run.
    VisitCheck seen = visited_check(identity("/x"), VISIT_ANY);
    ASSERT_EQ(seen.not_seen, 0);
    EXPECT_EQ(seen.record->code, FETCH_FAILED);
}

// The charset the answer names fills the plug-in's area up to its last byte
// and still reaches the outcome record and the retry, which asks in it.
TEST_F(Worker, TheAnswersCharsetReachesTheRecordAndTheRetryWhole)
{
    for (const std::string& name : {std::string("windows-1250"), std::string(CHARSET_NAME_SIZE - 1, 'c')}) {
        SCOPED_TRACE(name.substr(0, 20));
        testsupport::scripted_plugin().reply_charset = name;
        g_script = [](BodyBuffer** body, UrlParts&, const GetRequest&) {
            if (call_count() == 1) return answer(500, 0);
            replace(body, "done");
            return answer(200, FETCH_OK);
        };
        const std::string path = "/cs" + std::to_string(name.size());
        g_calls.clear();
        queue(path);
        crawl_worker(nullptr);
        ASSERT_EQ(call_count(), 2u);
        EXPECT_EQ(g_calls[0].charset_in, "UTF-8");
        EXPECT_EQ(g_calls[1].charset_in, name);
        VisitCheck seen = visited_check(identity(path), VISIT_ANY);
        ASSERT_EQ(seen.not_seen, 0);
        EXPECT_EQ(seen.record->charset, std::optional<std::string>(name));
    }
}

TEST_F(Worker, SizeLimitEndsWithoutNoteAndRecordsTheCode)
{
    g_script = [](BodyBuffer**, UrlParts&, const GetRequest&) { return answer(200, FETCH_SIZE_LIMIT); };
    queue("/big");
    crawl_worker(nullptr);
    VisitCheck seen = visited_check(identity("/big"), VISIT_ANY);
    ASSERT_EQ(seen.not_seen, 0);
    EXPECT_EQ(seen.record->code, FETCH_SIZE_LIMIT);
    EXPECT_EQ(console_text().find("ERROR"), std::string::npos);
}

TEST_F(Worker, AGrowingPartialBodyIsRetriedBeyondTheLimitAndStoredOnce)
{
    // Each attempt brings 100 more bytes and breaks off, twelve times; then
    // the rest arrives.
    g_script = [](BodyBuffer** body, UrlParts&, const GetRequest& request) {
        const std::int64_t have = *body ? static_cast<std::int64_t>((*body)->length) : 0;
        // A body handed in continues at the asked offset plus its length.
        const std::int64_t from = request.range_start + have;
        const bool last = call_count() > 12;
        append(body, resource(from, from + 100));
        FetchResult r = answer(have > 0 ? 206 : 200, last ? FETCH_OK : 0);
        r.received = static_cast<std::int64_t>((*body)->length) + (last ? 0 : 1);
        return r;
    };
    queue("/grow.bin");
    crawl_worker(nullptr);
    EXPECT_EQ(call_count(), 13u);
    for (const SeenCall& c : g_calls)
        EXPECT_EQ(c.range_start, 0) << "the carried body starts at the resource's first byte";
    EXPECT_EQ(read_file(site() / "grow.bin"), resource(0, 1300));
    EXPECT_EQ(console_text().find("ERROR"), std::string::npos);
}

TEST_F(Worker, APartialBodyIsCompletedByA206AndReplacedByA200)
{
    for (int status : {206, 200}) {
        g_calls.clear();
        g_script = [status](BodyBuffer** body, UrlParts&, const GetRequest& request) {
            if (!*body) {
                append(body, resource(0, 600));
                FetchResult r = answer(200, 0);
                r.received = 1000;
                return r;
            }
            if (status == 206) {
                const std::int64_t from = request.range_start + static_cast<std::int64_t>((*body)->length);
                append(body, resource(from, 1000));
            } else {
                replace(body, resource(0, 1000));
            }
            return answer(status, FETCH_OK);
        };
        const std::string path = "/part" + std::to_string(status) + ".bin";
        queue(path);
        crawl_worker(nullptr);
        EXPECT_EQ(call_count(), 2u);
        EXPECT_EQ(read_file(site() / path.substr(1)), resource(0, 1000)) << status;
    }
}

TEST_F(Worker, ForcedAndUnforcedJobsForAHandledAddress)
{
    g_script = [](BodyBuffer** body, UrlParts&, const GetRequest&) {
        replace(body, "fresh");
        return answer(200, FETCH_OK);
    };
    // Unforced: queued before the address was handled, dropped when taken.
    queue("/done");
    auto record = std::make_shared<VisitRecord>();
    record->code = FETCH_OK;
    record->status = 200;
    record->state = 1;
    visited_add({identity("/done")}, record, VISIT_DOWNLOADED);
    crawl_worker(nullptr);
    EXPECT_EQ(call_count(), 0u);
    EXPECT_FALSE(fs::exists(site() / "done"));

    // Forced: fetched again, completing the record that is there.
    record->status = 0;
    queue("/done", 0, 1);
    crawl_worker(nullptr);
    EXPECT_EQ(call_count(), 1u);
    EXPECT_EQ(record->status, 200);
    EXPECT_EQ(read_file(site() / "done"), "fresh");
}

// The whole identity (CRC and text) of http://h.test<path>.
UrlIdentity identity_of(const std::string& path)
{
    return url_identity_of("HTTP", "h.test", 80, path.c_str(), nullptr, nullptr);
}

// Two addresses whose identity CRCs are equal are still two pages.
TEST_F(Worker, AddressesWithEqualCrcsAreBothFetchedAndRecordedApart)
{
    const auto [path_a, path_b] = testsupport::colliding_paths("HTTP", "h.test", 80, ".bin");
    ASSERT_EQ(identity(path_a), identity(path_b));
    g_script = [](BodyBuffer** body, UrlParts& parts, const GetRequest&) {
        replace(body, "body of " + parts.address.path);
        return answer(200, FETCH_OK);
    };
    queue(path_a);
    queue(path_b);
    crawl_worker(nullptr);
    ASSERT_EQ(call_count(), 2u);
    EXPECT_EQ(g_calls[0].path, path_a);
    EXPECT_EQ(g_calls[1].path, path_b);
    EXPECT_EQ(read_file(site() / path_a.substr(1)), "body of " + path_a);
    EXPECT_EQ(read_file(site() / path_b.substr(1)), "body of " + path_b);

    VisitCheck a = visited_check(identity_of(path_a), VISIT_DOWNLOADED);
    VisitCheck b = visited_check(identity_of(path_b), VISIT_DOWNLOADED);
    ASSERT_EQ(a.not_seen, 0);
    ASSERT_EQ(b.not_seen, 0);
    EXPECT_NE(a.record, b.record);
    EXPECT_EQ(a.record->address.path, path_a);
    EXPECT_EQ(b.record->address.path, path_b);
    EXPECT_EQ(a.record->code, FETCH_OK);
    EXPECT_EQ(b.record->code, FETCH_OK);
    EXPECT_EQ(b.record->status, 200);

    // Handled now, each of them.
    queue(path_a);
    queue(path_b);
    crawl_worker(nullptr);
    EXPECT_EQ(call_count(), 2u);
}

TEST_F(Worker, AnAddressReachedByARedirectDoesNotHideItsCrcTwin)
{
    cfg->make_web_browsable = 1;  // off: handled addresses are not queued again
    const auto [target, twin] = testsupport::colliding_paths("HTTP", "h.test", 80, ".bin");
    g_script = [target = target](BodyBuffer** body, UrlParts& parts, const GetRequest&) {
        FetchResult r = answer(200, FETCH_OK);
        if (parts.address.path == "/start.bin") {
            // Redirected to the target, whose identity the chain carries.
            parts.address.path = target;
            r.redirect_crcs.push_back(identity_of(target));
        }
        replace(body, "body of " + parts.address.path);
        return r;
    };
    queue("/start.bin");
    crawl_worker(nullptr);
    ASSERT_EQ(call_count(), 1u);
    VisitCheck reached = visited_check(identity_of(target), VISIT_ANY);
    ASSERT_EQ(reached.not_seen, 0);
    EXPECT_EQ(reached.record->address.path, target);

    queue(target);  // known through the redirect
    queue(twin);    // the same CRC, another page
    crawl_worker(nullptr);
    ASSERT_EQ(call_count(), 2u);
    EXPECT_EQ(g_calls[1].path, twin);
    EXPECT_EQ(read_file(site() / twin.substr(1)), "body of " + twin);
    VisitCheck twin_seen = visited_check(identity_of(twin), VISIT_ANY);
    ASSERT_EQ(twin_seen.not_seen, 0);
    EXPECT_NE(twin_seen.record, reached.record);
    EXPECT_EQ(twin_seen.record->address.path, twin);
}

// ---------------------------------------------------------------------------
// Resuming local copies

TEST_F(Worker, ResumesACopyStoredAsFetched)
{
    cfg->file_resume = 0;
    write_file(site() / "f.bin", resource(0, 300));
    g_script = [](BodyBuffer** body, UrlParts&, const GetRequest& request) {
        append(body, resource(request.range_start, 1000));
        return answer(206, FETCH_OK);
    };
    queue("/f.bin");
    crawl_worker(nullptr);
    ASSERT_EQ(call_count(), 1u);
    EXPECT_EQ(g_calls[0].range_start, 300);
    EXPECT_EQ(read_file(site() / "f.bin"), resource(0, 1000));
}

// A transfer that stalls again and again (as an FTP data connection does)
// is stored partially after each attempt; it is one file all the same.
TEST_F(Worker, AFileTriedAgainAfterEachStallCountsOnce)
{
    cfg->save_partial = 0;  // each partial body is stored
    g_script = [](BodyBuffer** body, UrlParts&, const GetRequest& request) {
        const std::int64_t have = *body ? static_cast<std::int64_t>((*body)->length) : 0;
        const std::int64_t from = request.range_start + have;
        const std::int64_t to = std::min<std::int64_t>(from + 100, 1000);
        append(body, resource(from, to));
        return answer(200, to < 1000 ? FETCH_BAD_ANSWER : FETCH_OK);
    };
    const std::uint64_t files = stats_files_saved();
    queue("/stalling.bin");
    crawl_worker(nullptr);
    EXPECT_EQ(call_count(), 10u);
    EXPECT_EQ(read_file(site() / "stalling.bin"), resource(0, 1000));
    EXPECT_EQ(stats_files_saved(), files + 1);
}

TEST_F(Worker, ResumeFollowedByARetryKeepsEachByteOnce)
{
    cfg->file_resume = 0;
    cfg->save_partial = 0;  // the partial continuation is stored (appended)
    write_file(site() / "r.bin", resource(0, 300));
    g_script = [](BodyBuffer** body, UrlParts&, const GetRequest& request) {
        const std::int64_t have = *body ? static_cast<std::int64_t>((*body)->length) : 0;
        const std::int64_t from = request.range_start + have;
        if (call_count() == 1) {
            append(body, resource(from, 600));
            FetchResult r = answer(206, 0);
            r.received = 1000;
            return r;
        }
        append(body, resource(from, 1000));
        return answer(206, FETCH_OK);
    };
    queue("/r.bin");
    crawl_worker(nullptr);
    ASSERT_EQ(call_count(), 2u);
    EXPECT_EQ(g_calls[0].range_start, 300);
    EXPECT_EQ(g_calls[1].range_start, 300) << "the carried body begins at byte 300";
    EXPECT_EQ(g_calls[1].body_before, 300);
    EXPECT_EQ(read_file(site() / "r.bin"), resource(0, 1000));
}

struct ResumeCase {
    const char* name;
    const char* file;
    std::string content;
    int mode;
    bool resumed;
};

class WorkerResume : public Worker, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(WorkerResume, OnlyCopiesStoredAsFetchedAreContinued)
{
    const ResumeCase& c = GetParam();
    cfg->file_resume = 0;
    write_file(site() / c.file, c.content);
    g_script = [](BodyBuffer** body, UrlParts&, const GetRequest&) {
        replace(body, "x");
        return answer(200, FETCH_OK);
    };
    queue(std::string("/") + c.file, c.mode);
    crawl_worker(nullptr);
    ASSERT_EQ(call_count(), 1u);
    EXPECT_EQ(g_calls[0].range_start, c.resumed ? static_cast<std::int64_t>(c.content.size()) : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WorkerResume,
    ::testing::Values(
        ResumeCase{"PlainFile", "a.bin", std::string("abc\0def", 7), 0, true},
        ResumeCase{"RewrittenPage", "p.bin",
                   "<p>x</p><!--Ulozeno pomoci software Harvel v0.11 Brenvik. Ulozeno z adresy: http://h.test/p-->", 2,
                   false},
        ResumeCase{"PageThisRunWouldRewrite", "q.html", "<p>plain page</p>", 0, false},
        ResumeCase{"PageOfAFileRun", "q.html", "<p>plain page</p>", 2, true},
        ResumeCase{"BodyBeginningWithHtml", "h.bin", "<HTML><body>x", 0, false}),
    [](const ::testing::TestParamInfo<ResumeCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Local names and storing

// A file name from the server names the copy only with MakeWebBrowsable on,
// where the links to it are written with that name too; without it the copy
// keeps the address's own name, as its links do. A name the job was queued
// with names the copy either way (without MakeWebBrowsable only a live
// broadcast's numbered pieces carry one). Neither such a name nor a query
// leads out of the site's directory.
struct ServerNameCase {
    const char* name;
    bool browsable;
    const char* reply_named;   // the copy of /d/cd, answered with "../../../evil.txt"
    const char* queue_named;   // the copy of /d/queued, queued with "../../../../escape.txt"
};

class WorkerServerNames : public Worker, public ::testing::WithParamInterface<ServerNameCase> {};

TEST_P(WorkerServerNames, NamesFromTheServerAndQueriesStayInsideTheSite)
{
    const ServerNameCase& c = GetParam();
    cfg->adjust_html = 0;
    cfg->make_web_browsable = c.browsable ? 0 : 1;
    g_script = [](BodyBuffer** body, UrlParts& parts, const GetRequest&) {
        replace(body, "body of " + parts.address.path);
        FetchResult r = answer(200, FETCH_OK, nullptr);
        if (parts.address.path == "/d/cd")
            r.response_file_name = "../../../evil.txt";
        return r;
    };
    queue("/d/cd");
    queue("/d/queued", 0, 0, "../../../../escape.txt");
    queue("/list.php", 0, 0, nullptr, "a=../../up/x");
    crawl_worker(nullptr);
    EXPECT_EQ(read_file(site() / "d" / c.reply_named), "body of /d/cd");
    EXPECT_EQ(read_file(site() / "d" / c.queue_named), "body of /d/queued");
    EXPECT_TRUE(fs::exists(site() / "list.php_a=..%2F..%2Fup%2Fx"));
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string p = entry.path().string();
        if (p.find("evil") != std::string::npos) {
            EXPECT_EQ(entry.path(), site() / "d" / "evil.txt");
        }
        EXPECT_TRUE(p.rfind(root.string(), 0) == 0 || entry.path() == out_path) << p;
        EXPECT_EQ(p.find("/up"), std::string::npos) << p;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, WorkerServerNames,
                         ::testing::Values(ServerNameCase{"Browsable", true, "evil.txt", "escape.txt"},
                                           ServerNameCase{"Plain", false, "cd", "escape.txt"}),
                         [](const ::testing::TestParamInfo<ServerNameCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Worker, WithoutDirectoryStructureEverySiteStillGetsItsDirectory)
{
    cfg->create_directory_structure = 1;
    g_script = [](BodyBuffer** body, UrlParts& parts, const GetRequest&) {
        replace(body, parts.address.host + parts.address.path);
        return answer(200, FETCH_OK);
    };
    queue("/x/y/page.bin", 0, 0, nullptr, nullptr, "a.test");
    queue("/z/file.bin", 0, 0, nullptr, nullptr, "b.test");
    crawl_worker(nullptr);
    EXPECT_EQ(read_file(root / "HTTP" / "a.test" / "page.bin"), "a.test/x/y/page.bin");
    EXPECT_EQ(read_file(root / "HTTP" / "b.test" / "file.bin"), "b.test/z/file.bin");
    EXPECT_FALSE(fs::exists(root / "HTTP" / "a.test" / "x"));
}

TEST_F(Worker, ABodyWithNulBytesIsStoredWhole)
{
    const std::string bytes("A\0B\0\0C", 6);
    g_script = [bytes](BodyBuffer** body, UrlParts&, const GetRequest&) {
        replace(body, bytes);
        return answer(200, FETCH_OK);
    };
    queue("/nul.bin");
    crawl_worker(nullptr);
    EXPECT_EQ(read_file(site() / "nul.bin"), bytes);
}

// Jobs of different runs taken by one thread each hand their own mode to the
// transport: nothing of an earlier job's mode stays behind in the thread.
TEST_F(Worker, EachJobFetchesWithItsOwnMode)
{
    g_script = [](BodyBuffer** body, UrlParts&, const GetRequest&) {
        replace(body, "data");
        return answer(200, FETCH_OK);
    };
    const struct {
        const char* path;
        int mode;
    } jobs[] = {{"/file.bin", 2}, {"/web.bin", 0}, {"/page.bin", 1}, {"/again.bin", 2}};
    for (const auto& j : jobs)
        queue(j.path, j.mode);
    crawl_worker(nullptr);
    ASSERT_EQ(g_calls.size(), std::size(jobs));
    for (const auto& j : jobs) {
        SCOPED_TRACE(j.path);
        const auto call = std::find_if(g_calls.begin(), g_calls.end(),
                                       [&](const SeenCall& c) { return c.path == j.path; });
        ASSERT_NE(call, g_calls.end());
        EXPECT_EQ(call->request.job_mode, j.mode);
        EXPECT_NE(call->request.url_filter, nullptr);
    }
}

TEST_F(Worker, AFileRunStoresPagesAsFetchedAndFetchesWithItsOwnMode)
{
    g_script = [](BodyBuffer** body, UrlParts&, const GetRequest&) {
        replace(body, "<html><body><a href=\"other.html\">o</a></body></html>");
        return answer(200, FETCH_OK, "text/html");
    };
    queue("/page.html", 2);
    crawl_worker(nullptr);
    ASSERT_EQ(call_count(), 1u);
    EXPECT_EQ(g_calls[0].request.job_mode, 2) << "the transport's URL filter judges redirects as a file run";
    EXPECT_EQ(read_file(site() / "page.html"), "<html><body><a href=\"other.html\">o</a></body></html>");
    EXPECT_EQ(call_count(), 1u) << "no link of a file run is followed";
}

// A query whose normalised form "n=<k>" has a CRC-32 with (or without) its
// top bit.
std::string query_with_crc(bool top_bit)
{
    for (int k = 0;; ++k) {
        const std::string q = "n=" + std::to_string(k);
        if (((crc32_string(q) & 0x80000000u) != 0) == top_bit)
            return q;
    }
}

std::string signed_crc(const std::string& text)
{
    return std::to_string(static_cast<std::int32_t>(crc32_string(text)));
}

TEST_F(Worker, QueriesAndPostDataPutSignedCrcNumbersBeforeTheFileName)
{
    cfg->adjust_html = 1;
    g_script = [](BodyBuffer** body, UrlParts& parts, const GetRequest&) {
        replace(body, "body of " + parts.address.path);
        return answer(200, FETCH_OK);
    };
    struct Case {
        std::string path;
        std::optional<std::string> query;
        std::optional<std::string> post;
        std::string stored;
    };
    const std::string high = query_with_crc(true);
    const std::string low = query_with_crc(false);
    ASSERT_EQ(signed_crc(high)[0], '-');
    const std::vector<Case> cases = {
        {"/a/high.php", high, std::nullopt, "a/" + signed_crc(high) + "high.php"},
        {"/a/low.php", low, std::nullopt, "a/" + signed_crc(low) + "low.php"},
        {"/a/list.php", "b=2&a=1", std::nullopt, "a/" + signed_crc("a=1&amp;b=2") + "list.php"},
        {"/a/send.php", std::nullopt, "p=1", "a/" + signed_crc("p=1") + "send.php"},
        {"/a/both.php", "q=1", "p=1", "a/" + signed_crc("q=1") + signed_crc("p=1") + "both.php"},
    };
    for (const Case& c : cases) {
        QueueAddArgs a;
        a.address.scheme = "HTTP";
        a.address.host = "h.test";
        a.address.port = 80;
        a.address.path = c.path;
        a.address.query = c.query;
        a.address.post_data = c.post;
        a.display_url = "http://h.test/";
        a.mode = 0;
        a.depth = 1;
        a.attempt = 1;
        a.method = c.post ? kMethodPost : kMethodGet;
        a.server_charset = "UTF-8";
        ASSERT_EQ(queue_add(a), 1) << c.path;
    }
    crawl_worker(nullptr);
    ASSERT_EQ(call_count(), cases.size());
    for (const Case& c : cases)
        EXPECT_EQ(read_file(site() / c.stored), "body of " + c.path) << c.stored;
}

TEST_F(Worker, OnlyWhatFitsTheDocumentSizeLimitsIsStoredAndPrinted)
{
    cfg->min_doc_size = 5;
    cfg->max_doc_size = 40;
    g_script = [](BodyBuffer** body, UrlParts& parts, const GetRequest&) {
        if (parts.address.path == "/page.html") {
            // Longer than the limit once rewritten: not stored, but its link is followed.
            replace(body, "<html><body><a href=\"linked.bin\">linked</a> and more text</body></html>");
            return answer(200, FETCH_OK, "text/html");
        }
        const std::string sizes[] = {"/small.bin", "abc", "/fits.bin", "abcdefg", "/linked.bin", "linked",
                                     "/big.bin", std::string(41, 'x')};
        for (size_t i = 0; i < 8; i += 2)
            if (parts.address.path == sizes[i])
                replace(body, sizes[i + 1]);
        return answer(200, FETCH_OK);
    };
    for (const char* path : {"/small.bin", "/fits.bin", "/big.bin", "/page.html"})
        queue(path);
    crawl_worker(nullptr);
    EXPECT_EQ(call_count(), 5u);
    const std::string text = console_text();
    EXPECT_FALSE(fs::exists(site() / "small.bin"));
    EXPECT_FALSE(fs::exists(site() / "big.bin"));
    EXPECT_FALSE(fs::exists(site() / "page.html"));
    EXPECT_EQ(read_file(site() / "fits.bin"), "abcdefg");
    EXPECT_EQ(read_file(site() / "linked.bin"), "linked");
    for (const char* kept : {"http://h.test/fits.bin\r\n", "http://h.test/linked.bin\r\n"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept << text;
    for (const char* dropped : {"http://h.test/small.bin", "http://h.test/big.bin", "http://h.test/page.html"})
        EXPECT_EQ(text.find(dropped), std::string::npos) << dropped << text;
}

TEST_F(Worker, TheStatisticsSeeEachJobAsItWasRequested)
{
    g_script = [](BodyBuffer** body, UrlParts& parts, const GetRequest&) {
        if (parts.address.path == "/big.bin")
            return answer(200, FETCH_SIZE_LIMIT);
        if (parts.address.path == "/gone.html")
            return answer(404, 0);
        if (parts.address.path == "/moved.bin")
            parts.address.path = "/target.bin";
        replace(body, "x");
        return answer(200, FETCH_OK);
    };
    queue("/big.bin");
    queue("/gone.html");
    queue("/moved.bin");
    queue("/forced.bin", 0, 1);
    crawl_worker(nullptr);
    ASSERT_EQ(call_count(), 4u);
    const std::string report = stats_report_text(false);
    EXPECT_NE(report.find("http://h.test/big.bin 200   - too big file\r\n"), std::string::npos) << report;
    EXPECT_NE(report.find("http://h.test/gone.html 404  ERROR - stranka nebyla stazena\r\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("http://h.test/moved.bin 200"), std::string::npos) << report;
    EXPECT_EQ(report.find("target.bin"), std::string::npos) << report;
    EXPECT_EQ(report.find("forced.bin"), std::string::npos) << report;
    EXPECT_EQ(read_file(site() / "target.bin"), "x");
}

TEST_F(Worker, DirectoryAddressIsStoredUnderTheDefaultPageAndReported)
{
    g_script = [](BodyBuffer** body, UrlParts&, const GetRequest&) {
        replace(body, "listing");
        return answer(200, FETCH_OK);
    };
    queue("/dir/");
    crawl_worker(nullptr);
    EXPECT_EQ(read_file(site() / "dir" / "index.htm"), "listing");
    EXPECT_NE(console_text().find("http://h.test/dir/index.htm\r\n"), std::string::npos) << console_text();
    EXPECT_NE(stats_report_text(false).find("http://h.test/dir/"), std::string::npos);
}

TEST_F(Worker, ErrorPagesAreKeptOnlyWithSaveErrors)
{
    g_script = [](BodyBuffer** body, UrlParts&, const GetRequest&) {
        replace(body, "not here");
        return answer(404, FETCH_OK, "text/html");
    };
    queue("/missing.html");
    crawl_worker(nullptr);
    EXPECT_FALSE(fs::exists(site() / "missing.html"));
    cfg->save_errors = 0;
    queue("/missing2.html");
    crawl_worker(nullptr);
    EXPECT_EQ(read_file(site() / "missing2.html"), "not here");
}

// ---------------------------------------------------------------------------
// A stop that lands as the last bytes of a file arrive: the fetch returns
// what came, and the worker (on the main thread) finds itself stopped.

struct StopAtEndCase {
    const char* name;
    bool earlier_part;  // the first 400 bytes wait on disk, continued (FileResume)
    std::int64_t came;  // bytes of the 1000-byte file that came by the stop
    int save_partial;   // SavePartialDownloadedFiles (0 on)
    bool saved;         // the whole file is stored and reported saved
};

void PrintTo(const StopAtEndCase& c, std::ostream* os) { *os << c.name; }

class WorkerStopAtEnd : public Worker, public ::testing::WithParamInterface<StopAtEndCase> {};

// The scripted plug-in with the join of HTTP and FTP, whose parts are kept
// and continued by their byte count.
const ProtocolPlugin kScriptedJoinedWeb = {"scripted joined web", {"HTTP"}, {80}, testsupport::scripted_get, nullptr,
                                           nullptr, merge_segments, nullptr, nullptr};
const ProtocolPlugin* const kScriptedJoinedTable[] = {&kScriptedJoinedWeb, nullptr};

TEST_P(WorkerStopAtEnd, AWholeFileIsReportedSavedAndAPartAsAPart)
{
    const StopAtEndCase& c = GetParam();
    plugin_table_override(kScriptedJoinedTable);
    cfg->save_partial = c.save_partial;
    cfg->file_resume = 0;
    if (c.earlier_part)
        write_file(site() / "s.bin", resource(0, 400));
    static std::int64_t came = 0;
    came = c.came;
    g_script = [](BodyBuffer** body, UrlParts&, const GetRequest& request) {
        append(body, resource(request.range_start, came));
        FetchResult r = answer(request.range_start > 0 ? 206 : 200, came == 1000 ? FETCH_OK : 0);
        if (request.range_start > 0) {
            r.total_length = 1000;
        } else {
            r.length_known = 1;
            r.received = 1000;
        }
        platform_thread_request_stop(platform_current_thread());
        return r;
    };
    const std::uint64_t files = stats_files_saved();
    queue("/s.bin", 2);
    crawl_worker(nullptr);
    // The job stays for the one stopping the worker, who saves it.
    item_free(worker_inline_take_job());
    platform_stop_clear();

    const std::string text = console_text();
    const std::string stats = stats_report_text(false);
    const std::string copy = read_file(site() / "s.bin");
    EXPECT_TRUE(copy == resource(0, c.saved || c.save_partial == 0 ? c.came : 400)) << copy.size() << "\n" << text;
    if (c.saved) {
        EXPECT_EQ(stats_files_saved(), files + 1);
        EXPECT_EQ(count_of(text, "http://h.test/s.bin\r\n"), 1u) << text;
        EXPECT_EQ(text.find("ulozena jen"), std::string::npos) << text;
        EXPECT_NE(stats.find("http://h.test/s.bin " + std::to_string(c.earlier_part ? 206 : 200) + "  \r\n"),
                  std::string::npos)
            << stats;
    } else {
        EXPECT_EQ(stats_files_saved(), files);
        const std::string line = "http://h.test/s.bin - ERROR - stranka nebyla stazena cela, ulozena jen jeji cast\r\n";
        EXPECT_EQ(count_of(text, line), 1u) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WorkerStopAtEnd,
                         ::testing::Values(StopAtEndCase{"WholeAnswer", false, 1000, 0, true},
                                           StopAtEndCase{"WholeAnswerWithoutParts", false, 1000, 1, true},
                                           StopAtEndCase{"RangeToTheEnd", true, 1000, 0, true},
                                           StopAtEndCase{"CutAnswer", false, 600, 0, false},
                                           StopAtEndCase{"CutRange", true, 700, 0, false}),
                         [](const ::testing::TestParamInfo<StopAtEndCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Workers in a group

struct BlockingGate {
    std::atomic<int> entered{0};
};
BlockingGate g_gate;

// One worker alone in a group of its own, whose fetch holds until its thread
// is asked to stop. Stays in place while the thread runs (the thread reads
// `arg`).
struct HeldWorker {
    std::unique_ptr<Event> wake;
    int gid = 0;
    WorkerArg arg;
    uint32_t id = 0;
};

// Starts the held worker on what is queued and waits until its fetch has
// begun.
void start_held_worker(HeldWorker& held, Config* cfg, const char* group)
{
    g_gate.entered = 0;
    g_script = [](BodyBuffer** body, UrlParts&, const GetRequest&) {
        g_gate.entered = 1;
        while (!platform_stop_requested())
            platform_sleep_ms(5);
        replace(body, "late");
        return answer(200, FETCH_OK);
    };
    cfg->number_of_threads = 2;
    held.wake = event_create(false, false);
    held.gid = thread_group_open(group);
    held.arg = WorkerArg{cfg, held.gid};
    thread_group_set_max(1, held.gid);
    run_started = 1;
    held.id = thread_start(crawl_worker_thread, held.wake.get(), nullptr, worker_thread_init, &held.arg,
                           plugins_thread_cleanup, nullptr, held.gid);
    ASSERT_NE(held.id, 0u);
    for (int i = 0; i < 2000 && !g_gate.entered; ++i)
        platform_sleep_ms(5);
    ASSERT_TRUE(g_gate.entered);
}

TEST_F(Worker, AHardStoppedWorkerLeavesItsJobToTheCollectorAndTouchesNothing)
{
    queue("/slow.bin");
    queue("/next.bin");
    HeldWorker held;
    ASSERT_NO_FATAL_FAILURE(start_held_worker(held, cfg, "WorkerTestGroup"));
    const int gid = held.gid;

    std::vector<void*> collected = thread_group_stop("DataForDownload", 1, 0, gid);
    ASSERT_EQ(collected.size(), 1u);
    QueueItem* job = static_cast<QueueItem*>(collected[0]);
    EXPECT_EQ(job->address.path, "/slow.bin");
    item_free(job);
    thread_group_destroy(gid);
    run_started = 0;

    EXPECT_EQ(call_count(), 1u);
    EXPECT_FALSE(fs::exists(site() / "slow.bin"));
    // The next job is still queued; the stopped job's record was never completed.
    lock_queue();
    QueueItem* head = queue_peek();
    EXPECT_TRUE(head && head->address.path == "/next.bin");
    unlock_queue();
    VisitCheck seen = visited_check(identity("/slow.bin"), VISIT_ANY);
    ASSERT_EQ(seen.not_seen, 0);
    EXPECT_EQ(seen.record->state, -1);
}

// Signals that a worker thread has left its loop (the plug-ins' thread
// clean-up runs once the worker has returned, before the thread's end is
// recorded).
std::atomic<int> g_cleaned_up{0};
int note_cleanup()
{
    g_cleaned_up = 1;
    return 0;
}
const ProtocolPlugin kCleanupProbe = {"probe", {"PROBE"}, {1}, testsupport::scripted_get, nullptr, nullptr, nullptr, nullptr,
                                      note_cleanup};
const ProtocolPlugin* const kTableWithProbe[] = {&testsupport::kScriptedWeb, &kCleanupProbe, nullptr};

// The stop reaches the worker before its job is collected: the worker must
// leave the job registered, or the job would be in neither the queue nor the
// saved state.
TEST_F(Worker, AJobStaysCollectableWhenTheStopArrivesBeforeTheCollection)
{
    plugin_table_override(kTableWithProbe);
    g_cleaned_up = 0;
    queue("/held.bin");
    HeldWorker held;
    ASSERT_NO_FATAL_FAILURE(start_held_worker(held, cfg, "WorkerTestGroup3"));
    const int gid = held.gid;
    const uint32_t id = held.id;

    // Holding the pool keeps the thread from recording its end (which frees
    // what nobody collected) while it is asked to stop and leaves its loop.
    lock_thread_pool();
    ThreadEntry* entry = thread_find(thread_group_find(gid), id);
    ASSERT_NE(entry, nullptr);
    platform_thread_request_stop(entry->handle);
    for (int i = 0; i < 2000 && !g_cleaned_up; ++i)
        platform_sleep_ms(5);
    const bool left = g_cleaned_up != 0;
    std::vector<void*> collected = thread_data_collect("DataForDownload", 1, gid);
    unlock_thread_pool();

    EXPECT_TRUE(left);
    ASSERT_EQ(collected.size(), 1u);
    QueueItem* job = static_cast<QueueItem*>(collected[0]);
    EXPECT_EQ(job->address.path, "/held.bin");
    thread_group_wait(gid);
    item_free(job);
    thread_group_destroy(gid);
    run_started = 0;
    EXPECT_FALSE(fs::exists(site() / "held.bin"));
}

// Workers wait while the run is being started, however long that takes; a
// worker asked to stop leaves after its wait, and once the run has started
// the idle workers end.
TEST_F(Worker, IdleWorkersEndOnlyOnceTheRunHasStarted)
{
    cfg->number_of_threads = 2;
    std::unique_ptr<Event> wake = event_create(false, false);
    queue_set_wake_event(wake.get());
    const int gid = thread_group_open("WorkerTestGroup4");
    WorkerArg arg{cfg, gid};
    thread_group_set_max(2, gid);
    idle_workers = 0;
    run_started = 0;
    ASSERT_EQ(crawl_workers_start(wake.get(), &arg, gid), 2);
    // Longer than a whole wait for a job.
    platform_sleep_ms(1500);
    EXPECT_EQ(thread_group_count(gid), 2);
    EXPECT_EQ(idle_workers.load(), 2);

    const uint32_t first = thread_group_find_running(gid);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(thread_stop(first, 0, 1, gid), 0);
    EXPECT_EQ(thread_group_count(gid), 1);
    EXPECT_EQ(idle_workers.load(), 1);

    run_started = 1;
    thread_group_wait(gid);
    EXPECT_EQ(thread_group_count(gid), 0);
    EXPECT_EQ(idle_workers.load(), 0);
    thread_group_destroy(gid);
    queue_set_wake_event(nullptr);
    run_started = 0;
    EXPECT_EQ(call_count(), 0u);
}

TEST_F(Worker, WorkersOfAGroupShareTheQueueAndEndWhenAllAreIdle)
{
    g_script = [](BodyBuffer** body, UrlParts& parts, const GetRequest&) {
        replace(body, parts.address.path);
        return answer(200, FETCH_OK);
    };
    cfg->number_of_threads = 3;
    for (int i = 0; i < 6; ++i)
        queue("/f" + std::to_string(i) + ".bin");
    std::unique_ptr<Event> wake = event_create(false, false);
    queue_set_wake_event(wake.get());
    const int gid = thread_group_open("WorkerTestGroup2");
    WorkerArg arg{cfg, gid};
    thread_group_set_max(3, gid);
    idle_workers = 0;
    run_started = 0;
    crawl_workers_start(wake.get(), &arg, gid);
    run_started = 1;
    thread_group_wait(gid);
    thread_group_destroy(gid);
    queue_set_wake_event(nullptr);
    run_started = 0;
    EXPECT_EQ(call_count(), 6u);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(read_file(site() / ("f" + std::to_string(i) + ".bin")), "/f" + std::to_string(i) + ".bin");
    EXPECT_EQ(idle_workers.load(), 0);
}

// The worker that finishes the last job, with every other worker waiting,
// announces the end on the wake event: the waiting workers leave at once
// rather than at their next time-out.
TEST_F(Worker, TheEndOfARunIsAnnouncedOnItsWakeEvent)
{
    g_script = [](BodyBuffer** body, UrlParts& parts, const GetRequest&) {
        replace(body, parts.address.path);
        return answer(200, FETCH_OK);
    };
    cfg->number_of_threads = 3;
    queue("/only.bin");
    std::unique_ptr<Event> wake = event_create(false, false);
    queue_set_wake_event(wake.get());
    const int gid = thread_group_open("WorkerTestGroup5");
    WorkerArg arg{cfg, gid};
    thread_group_set_max(3, gid);
    idle_workers = 0;
    run_started = 1;
    crawl_workers_start(wake.get(), &arg, gid);
    thread_group_wait(gid);
    EXPECT_TRUE(event_is_set_for_good(wake.get()));
    thread_group_destroy(gid);
    queue_set_wake_event(nullptr);
    run_started = 0;
    EXPECT_EQ(call_count(), 1u);
    EXPECT_EQ(read_file(site() / "only.bin"), "/only.bin");
    EXPECT_EQ(idle_workers.load(), 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// One local name for storing, lookups and links

// Queues a GET (or, with post data, a POST) of http://h.test<path>.
void queue_address(const std::string& path, const char* query, const char* post)
{
    QueueAddArgs a;
    a.address.scheme = "HTTP";
    a.address.host = "h.test";
    a.address.port = 80;
    a.address.path = path.c_str();
    if (query) a.address.query = query;
    if (post) a.address.post_data = post;
    a.display_url = "http://h.test/";
    a.depth = 1;
    a.attempt = 1;
    a.method = post ? kMethodPost : kMethodGet;
    a.server_charset = "UTF-8";
    ASSERT_EQ(queue_add(a), 1) << path;
}

// Pages (HTML, style sheets, playlists by their names) are asked again
// without a date: their copies hold rewritten links and cannot stand in for
// the answer, whose links an update run must read.
TEST_F(Worker, ACopyStoredInAnEarlierRunIsAskedForWithItsDate)
{
    cfg->only_after_creation_time = 0;
    struct Case {
        const char* path;
        const char* query;
        const char* post;
        bool page;
    } cases[] = {
        {"/a/list.php", "dir=x/y", nullptr, false},
        {"/a/form.php", "q=1", "", false},
        {"/a/plain.txt", nullptr, nullptr, false},
        {"/a/plain.html", nullptr, nullptr, true},
        {"/a/dir/", nullptr, nullptr, true},
        {"/a/look.css", nullptr, nullptr, true},
        {"/a/list.asx", nullptr, nullptr, true},
    };
    std::map<std::string, std::string> dates;
    std::mutex dates_lock;
    g_script = [&](BodyBuffer** body, UrlParts& parts, const GetRequest& request) {
        std::lock_guard<std::mutex> hold(dates_lock);
        dates[parts.address.path] = request.if_modified_since ? request.if_modified_since : "";
        replace(body, "copy");
        return answer(200, FETCH_OK);
    };
    for (const bool adjust : {true, false}) {
        cfg->adjust_html = adjust ? 1 : 0;
        for (const Case& c : cases) {
            sets_free();
            sets_init();
            queue_address(c.path, c.query, c.post);
            crawl_worker(nullptr);  // the earlier run stores the copy
            sets_free();
            sets_init();
            queue_address(c.path, c.query, c.post);
            crawl_worker(nullptr);
            EXPECT_EQ(dates[c.path].empty(), c.page) << c.path << (adjust ? " AdjustHTML" : "");
        }
        fs::remove_all(site());
        host_dirs_free();
    }
}

TEST_F(Worker, ADirectoryWithAQueryIsStoredUnderItsDefaultPage)
{
    g_script = [](BodyBuffer** body, UrlParts&, const GetRequest&) {
        replace(body, "page one");
        return answer(200, FETCH_OK);
    };
    queue("/news/", 0, 0, nullptr, "page=1");
    crawl_worker(nullptr);
    EXPECT_EQ(read_file(site() / "news" / (signed_crc("page=1") + "index.htm")), "page one");
}

TEST_F(Worker, AReplyNameNeverTakesTheCopyOfAnotherAddress)
{
    cfg->make_web_browsable = 0;  // on: reply names name the copies
    g_script = [](BodyBuffer** body, UrlParts& parts, const GetRequest&) {
        replace(body, "body of " + parts.address.path);
        FetchResult r = answer(200, FETCH_OK, nullptr);
        if (parts.address.path == "/dl" || parts.address.path == "/report")
            r.response_file_name = parts.address.path == "/dl" ? "index.htm" : "report.bin";
        return r;
    };
    queue("/");
    queue("/dl");
    queue("/report");
    crawl_worker(nullptr);
    EXPECT_EQ(read_file(site() / "index.htm"), "body of /");
    EXPECT_EQ(read_file(site() / "dl"), "body of /dl") << "the address's own name";
    EXPECT_EQ(read_file(site() / "report.bin"), "body of /report") << "a free reply name is used";
}

TEST_F(Worker, WhatTheWorkerStoresIsCounted)
{
    g_script = [](BodyBuffer** body, UrlParts&, const GetRequest&) {
        replace(body, "12345");
        return answer(200, FETCH_OK);
    };
    const std::uint64_t files = stats_files_saved();
    const std::uint64_t bytes = stats_bytes_saved();
    queue("/one.bin");
    queue("/two.bin");
    crawl_worker(nullptr);
    EXPECT_EQ(stats_files_saved(), files + 2);
    EXPECT_EQ(stats_bytes_saved(), bytes + 10);
}

// ---------------------------------------------------------------------------
// Playlists: the converter gets a body only when its type says playlist and
// it reads as a playlist, whether or not it came with a length.

struct PlaylistDispatchCase {
    const char* name;
    const char* type;
    std::string body;
    int length_known;
    bool converted;
};

void PrintTo(const PlaylistDispatchCase& c, std::ostream* os) { *os << c.name; }

class WorkerPlaylist : public Worker, public ::testing::WithParamInterface<PlaylistDispatchCase> {};

TEST_P(WorkerPlaylist, IsConvertedOnlyWhenItReadsAsOne)
{
    const PlaylistDispatchCase& c = GetParam();
    g_script = [c](BodyBuffer** body, UrlParts&, const GetRequest&) {
        replace(body, c.body);
        FetchResult r = answer(200, FETCH_OK, c.type);
        r.length_known = c.length_known;
        return r;
    };
    queue("/list.asx");
    crawl_worker(nullptr);
    const std::string stored = read_file(site() / "list.asx");
    if (c.converted) {
        EXPECT_EQ(stored.rfind("<html>\n  <body>\n\t<a href=\"", 0), 0u) << stored;
        EXPECT_NE(stored.find(">http://stream.test/s1</a><br>\n"), std::string::npos) << stored;
    } else {
        EXPECT_EQ(stored, c.body);
    }
}

const std::string kAsfMedia =
    std::string("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16) + resource(0, 600);

INSTANTIATE_TEST_SUITE_P(
    Table, WorkerPlaylist,
    ::testing::Values(
        PlaylistDispatchCase{"AsxWithoutLength", "video/x-ms-asf", "<asx><ref href=\"http://stream.test/s1\"/></asx>",
                             0, true},
        PlaylistDispatchCase{"ListWithoutLength", "audio/x-ms-wax", "http://stream.test/s1\r\n", 0, true},
        PlaylistDispatchCase{"MediaWithoutLength", "video/x-ms-wmv", kAsfMedia, 0, false},
        PlaylistDispatchCase{"AsxWithALength", "video/x-ms-asf", "<asx><ref href=\"http://stream.test/s1\"/></asx>", 1,
                             true},
        PlaylistDispatchCase{"MediaWithALength", "video/x-ms-asf", kAsfMedia, 1, false},
        PlaylistDispatchCase{"ListUnderAnotherType", "text/plain", "http://stream.test/s1\r\n", 0, false}),
    [](const ::testing::TestParamInfo<PlaylistDispatchCase>& info) { return std::string(info.param.name); });
