#include "engine/queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "engine/visited.h"
#include "platform/event.h"
#include "runtime/body_buffer.h"
#include "runtime/locks.h"
#include "runtime/thread_state.h"
#include "tests/support/identity_collision.h"
#include "config/url_identity.h"

namespace {

class JobQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_set_defaults(&cfg, 1);
        sets_init();
        thread_state().affinity_tag = 0;
    }
    void TearDown() override
    {
        queue_set_wake_event(nullptr);
        visited_free_all();
        sets_free();
        while (affinity_tag_pop() != 0) {
        }
        thread_state().affinity_tag = 0;
        config_of_thread() = config_main();
        config_free();
    }

    static QueueAddArgs job(const char* path, const char* query = nullptr)
    {
        QueueAddArgs a;
        a.address.scheme = "HTTP";
        a.address.host = "h";
        a.address.port = 80;
        a.address.path = path;
        if (query) a.address.query = query;
        a.display_url = "http://h/x";
        a.method = kMethodGet;
        return a;
    }

    // Takes every job of the calling thread's tag; returns their paths.
    static std::vector<std::string> take_all()
    {
        std::vector<std::string> paths;
        while (QueueItemPtr item{queue_take()}) paths.push_back(item->address.path);
        return paths;
    }

    Config* cfg = nullptr;
};

TEST_F(JobQueue, KeepsArrivalOrderAndTheJobFields)
{
    QueueAddArgs a = job("/a", "q=1");
    a.address.post_data = "p=2";
    a.referer = "http://h/ref";
    a.mode = 2;
    a.depth = 3;
    a.attempt = 4;
    a.fetch_flag = -1;
    a.if_modified_since = "Sun, 6 Jan 2019 9:5:3 GMT";
    a.reply_file_name = "a.html";
    a.content_type = "text/html";
    a.server_charset = "UTF-8";
    a.page_charset = "windows-1250";
    a.range_start = 5;
    a.range_end = 9;
    EXPECT_EQ(queue_add(a), 1);
    queue_add(job("/b"));
    EXPECT_EQ(queued_count(), 2);

    QueueItemPtr first{queue_take()};
    ASSERT_TRUE(first);
    EXPECT_EQ(first->address.scheme, "HTTP");
    EXPECT_EQ(first->address.host, "h");
    EXPECT_EQ(first->address.path, "/a");
    EXPECT_EQ(first->address.query, "q=1");
    EXPECT_EQ(first->address.post_data, "p=2");
    EXPECT_EQ(first->referer, "http://h/ref");
    EXPECT_EQ(first->mode, 2);
    EXPECT_EQ(first->depth, 3);
    EXPECT_EQ(first->attempt, 4);
    EXPECT_EQ(first->fetch_flag, -1);
    EXPECT_EQ(first->method, kMethodGet);
    EXPECT_EQ(first->if_modified_since, "Sun, 6 Jan 2019 9:5:3 GMT");
    EXPECT_EQ(first->reply_file_name, "a.html");
    EXPECT_EQ(first->content_type, "text/html");
    EXPECT_STREQ(first->server_charset.c_str(), "UTF-8");
    EXPECT_STREQ(first->page_charset.c_str(), "windows-1250");
    EXPECT_STREQ(first->reply_charset.c_str(), "");
    EXPECT_EQ(first->range_start, 5);
    EXPECT_EQ(first->range_end, 9);
    EXPECT_EQ(first->crc, url_identity("HTTP", "h", 80, "/a", "q=1", "p=2"));
    EXPECT_EQ(first->body, nullptr);
    EXPECT_EQ(first->previous_result, nullptr);
    EXPECT_EQ(queued_count(), 1);
    EXPECT_EQ(take_all(), std::vector<std::string>{"/b"});
    EXPECT_EQ(queue_take(), nullptr);
}

TEST_F(JobQueue, DuplicatesAreQueuedOnce)
{
    cfg->store->ignore_get_params.push_back("sid");
    const struct {
        const char* path;
        const char* query;
        const char* host;
        bool duplicate;
    } cases[] = {
        {"/p", "a=1&b=2", "h", false},
        {"/p", "b=2&a=1", "h", true},
        {"/p", "a=1&b=2&sid=3", "h", false},  // the dropped last name leaves its separator
        {"/p", "a=1&b=2&sid=4", "h", true},
        {"/p%20q", nullptr, "h", false},
        {"/p q", nullptr, "h", true},
        {"/p q", nullptr, "H", false},  // host case is not folded
    };
    int expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + c.path + (c.query ? c.query : ""));
        QueueAddArgs a = job(c.path, c.query);
        a.address.host = c.host;
        EXPECT_EQ(queue_add(a), 1);
        if (!c.duplicate) ++expected;
        EXPECT_EQ(queued_count(), expected);
    }
}

TEST_F(JobQueue, ForcedDuplicateKeepsTheMapOnAQueuedJob)
{
    QueueAddArgs a = job("/same");
    queue_add(a);
    const std::uint32_t crc = queue_peek()->crc;
    a.force = 1;
    a.depth = 2;
    queue_add(a);
    ASSERT_NE(queue_find_crc(crc), nullptr);
    EXPECT_EQ(queue_find_crc(crc)->depth, 2);  // the later one

    // Taking the first copy leaves the map on the second.
    QueueItemPtr one{queue_take()};
    EXPECT_EQ(one->depth, 1);
    ASSERT_NE(queue_find_crc(crc), nullptr);
    EXPECT_EQ(queue_find_crc(crc)->depth, 2);

    // The identity is still queued, so a plain add is a duplicate.
    a.force = 0;
    queue_add(a);
    EXPECT_EQ(queued_count(), 1);
    QueueItemPtr two{queue_take()};
    EXPECT_EQ(two->depth, 2);
    EXPECT_EQ(queue_find_crc(crc), nullptr);
    EXPECT_EQ(queue_take(), nullptr);
}

TEST_F(JobQueue, TakingTheMappedCopyFirstRepointsTheMap)
{
    QueueAddArgs a = job("/same");
    a.affinity_tag = 7;
    queue_add(a);
    const std::uint32_t crc = url_identity("HTTP", "h", 80, "/same", nullptr, nullptr);
    a.force = 1;
    a.affinity_tag = 0;
    queue_add(a);
    EXPECT_EQ(queue_find_crc(crc)->affinity_tag, 0);

    QueueItemPtr untagged{queue_take()};
    ASSERT_TRUE(untagged);
    QueueItem* left = queue_find_crc(crc);
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->affinity_tag, 7);
    EXPECT_EQ(queue_take(), nullptr);  // tag 0 has nothing left

    thread_state().affinity_tag = 7;
    QueueItemPtr tagged{queue_take()};
    EXPECT_EQ(tagged.get(), left);
    EXPECT_EQ(queue_find_crc(crc), nullptr);
}

TEST_F(JobQueue, AddressesWithEqualCrcsAreBothQueued)
{
    const auto [path_a, path_b] = testsupport::colliding_paths("HTTP", "h", 80);
    const UrlIdentity a = url_identity_of("HTTP", "h", 80, path_a.c_str(), nullptr, nullptr);
    const UrlIdentity b = url_identity_of("HTTP", "h", 80, path_b.c_str(), nullptr, nullptr);
    ASSERT_EQ(a.crc, b.crc);

    queue_add(job(path_a.c_str()));
    queue_add(job(path_b.c_str()));
    queue_add(job(path_a.c_str()));  // each is still a duplicate of itself
    queue_add(job(path_b.c_str()));
    ASSERT_NE(queue_find_crc(a), nullptr);
    ASSERT_NE(queue_find_crc(b), nullptr);
    EXPECT_EQ(queue_find_crc(a)->address.path, path_a);
    EXPECT_EQ(queue_find_crc(b)->address.path, path_b);
    EXPECT_EQ(queue_find_crc(a)->identity_text, a.text);
    EXPECT_EQ(queue_find_crc(UrlIdentity(a.crc))->address.path, path_b);  // a bare CRC: the latest

    // Taking the first leaves the second findable, and the first may come again.
    QueueItemPtr first{queue_take()};
    EXPECT_EQ(first->address.path, path_a);
    EXPECT_EQ(first->crc, a.crc);
    EXPECT_EQ(queue_find_crc(a), nullptr);
    ASSERT_NE(queue_find_crc(b), nullptr);
    queue_add(job(path_a.c_str()));
    EXPECT_EQ(take_all(), (std::vector<std::string>{path_b, path_a}));
    EXPECT_EQ(queue_find_crc(UrlIdentity(a.crc)), nullptr);
    EXPECT_EQ(queued_count(), 0);
}

TEST_F(JobQueue, AHandledAddressDoesNotRefuseItsCrcTwin)
{
    cfg->make_web_browsable = 1;  // off: a handled address is not fetched again
    const auto [path_a, path_b] = testsupport::colliding_paths("HTTP", "h", 80);
    auto r = visited_add({url_identity_of("HTTP", "h", 80, path_a.c_str(), nullptr, nullptr)}, nullptr,
                         VISIT_DOWNLOADED);
    r->code = 1;
    queue_add(job(path_a.c_str()));
    queue_add(job(path_b.c_str()));
    EXPECT_EQ(take_all(), std::vector<std::string>{path_b});
}

TEST_F(JobQueue, HandledAddressesAreRefused)
{
    auto record_code = [](const char* path, int kind, int code) {
        auto r = visited_add({url_identity("HTTP", "h", 80, path, nullptr, nullptr)}, nullptr, kind);
        r->code = code;
    };
    record_code("/ok", VISIT_DOWNLOADED, 1);
    record_code("/failed", VISIT_DOWNLOADED, 0);
    record_code("/probed", VISIT_PROBED, 1);

    const struct {
        const char* path;
        const char* method;
        int force;
        int browsable;  // make_web_browsable as stored: 0 = on
        bool queued;
    } cases[] = {
        {"/ok", kMethodGet, 0, 1, false},
        {"/ok", kMethodGet, 0, 0, true},
        {"/ok", kMethodGet, 1, 1, true},
        {"/failed", kMethodGet, 0, 0, false},
        {"/failed", kMethodGet, 0, 1, false},
        {"/probed", kMethodGet, 0, 1, true},    // a probe does not block a download
        {"/probed", kMethodHead, 0, 1, false},  // any entry blocks a probe
        {"/new", kMethodHead, 0, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.method);
        cfg->make_web_browsable = c.browsable;
        QueueAddArgs a = job(c.path);
        a.method = c.method;
        a.force = c.force;
        queue_add(a);
        EXPECT_EQ(queued_count(), c.queued ? 1 : 0);
        take_all();
    }
}

TEST_F(JobQueue, AffinityTagsSelectTheJobs)
{
    queue_add(job("/plain1"));
    QueueAddArgs tagged = job("/tagged");
    tagged.affinity_tag = 7;
    queue_add(tagged);
    queue_add(job("/plain2"));

    thread_state().affinity_tag = 9;
    EXPECT_EQ(queue_peek(), nullptr);
    EXPECT_EQ(queue_take(), nullptr);

    thread_state().affinity_tag = 7;
    EXPECT_EQ(queue_peek()->address.path, "/tagged");
    EXPECT_EQ(take_all(), std::vector<std::string>{"/tagged"});

    thread_state().affinity_tag = 0;
    EXPECT_EQ(queue_peek()->address.path, "/plain1");
    EXPECT_EQ(take_all(), (std::vector<std::string>{"/plain1", "/plain2"}));
}

TEST_F(JobQueue, PendingTagsComeOutSmallestFirst)
{
    EXPECT_EQ(affinity_tag_pop(), 0);
    affinity_tag_push(3);
    affinity_tag_push(1);
    affinity_tag_push(2);
    EXPECT_EQ(affinity_tag_pop(), 1);
    EXPECT_EQ(affinity_tag_pop(), 2);
    EXPECT_EQ(affinity_tag_pop(), 3);
    EXPECT_EQ(affinity_tag_pop(), 0);

    const int t = next_affinity_tag();
    EXPECT_GE(t, 1);
    EXPECT_EQ(next_affinity_tag(), t + 1);
}

TEST_F(JobQueue, RefererIsSentInTheServerCharset)
{
    QueueAddArgs a = job("/r1");
    a.referer = "http://h/caf\xe9 x";
    a.page_charset = "windows-1250";
    a.server_charset = "UTF-8";
    queue_add(a);
    QueueAddArgs plain = job("/r2");
    plain.referer = "http://h/plain x";
    queue_add(plain);

    // A referer that does not read in the page's charset is sent by its own
    // bytes, not with a replaced one.
    QueueAddArgs unread = job("/r3");
    unread.referer = "http://h/caf\xe9";
    unread.page_charset = "UTF-8";
    unread.server_charset = "UTF-8";
    queue_add(unread);

    QueueItemPtr first{queue_take()};
    EXPECT_EQ(first->referer, "http://h/caf%c3%a9%20x");
    QueueItemPtr second{queue_take()};
    EXPECT_EQ(second->referer, "http://h/plain x");
    QueueItemPtr third{queue_take()};
    EXPECT_EQ(third->referer, "http://h/caf%e9");
}

TEST_F(JobQueue, CharsetAndSchemeCopiesAreBounded)
{
    const std::string long_name(5000, 'c');
    QueueAddArgs a = job("/long");
    a.address.scheme = "HTTPXXXXXXXXXXXXXXXXXXXXXXXX";
    a.server_charset = long_name.c_str();
    a.page_charset = long_name.c_str();
    queue_add(a);
    QueueItemPtr item{queue_take()};
    ASSERT_TRUE(item);
    EXPECT_EQ(std::string(item->address.scheme), "HTTPXXXXX");
    EXPECT_EQ(std::string(item->server_charset), long_name.substr(0, CHARSET_NAME_SIZE - 1));
    EXPECT_EQ(std::string(item->page_charset), long_name.substr(0, CHARSET_NAME_SIZE - 1));
}

// A crawl keeps tens of thousands of jobs queued: the record itself stays
// well under a kibibyte, its charset names included.
TEST(QueueItemSize, ARecordStaysUnderAKibibyte) { EXPECT_LT(sizeof(QueueItem), 1024u); }

TEST_F(JobQueue, AttachedBodyIsCopiedWithItsLength)
{
    BodyBuffer* body = nullptr;
    const char bytes[] = {'a', '\0', 'b', '\0', 'c'};
    buffer_append(&body, bytes, sizeof bytes, sizeof bytes);
    FetchResult previous;
    previous.status = 206;
    previous.code = -2;
    previous.redirect_crcs = {1, 2};
    previous.redirect_hops.push_back(RedirectHop{"http://h/r", std::nullopt, std::nullopt});

    QueueAddArgs a = job("/partial");
    a.body = &body;
    a.previous = &previous;
    queue_add(a);
    buffer_free(&body);  // the job keeps its own copy

    QueueItemPtr item{queue_take()};
    ASSERT_NE(item->body, nullptr);
    ASSERT_EQ(item->body->length, sizeof bytes);
    EXPECT_EQ(std::memcmp(item->body->data.data(), bytes, sizeof bytes), 0);
    EXPECT_EQ(item->body->data[sizeof bytes], '\0');
    ASSERT_NE(item->previous_result, nullptr);
    EXPECT_EQ(item->previous_result->status, 206);
    EXPECT_TRUE(item->previous_result->redirect_crcs.empty());
    EXPECT_TRUE(item->previous_result->redirect_hops.empty());
    EXPECT_EQ(previous.redirect_crcs.size(), 2u);

    // Without a body no previous result is kept.
    QueueAddArgs b = job("/nobody");
    b.previous = &previous;
    queue_add(b);
    QueueItemPtr bare{queue_take()};
    EXPECT_EQ(bare->previous_result, nullptr);
}

TEST_F(JobQueue, MixedEncodingsRetryIsFetchedWhole)
{
    FetchResult previous;
    previous.no_decode = NO_DECODE_MIXED_ENCODINGS;
    QueueAddArgs a = job("/mixed");
    a.previous = &previous;
    a.range_start = 1000;
    a.range_end = 2000;
    queue_add(a);
    QueueItemPtr item{queue_take()};
    EXPECT_EQ(item->range_start, 0);
    EXPECT_EQ(item->range_end, 0);
}

TEST_F(JobQueue, EachQueuedJobSignalsTheWakeEvent)
{
    auto wake = event_create(false, false);
    queue_set_wake_event(wake.get());
    queue_add(job("/w"));
    EXPECT_TRUE(event_is_set(wake.get()));
    event_reset(wake.get());
    queue_add(job("/w"));  // a duplicate queues nothing
    EXPECT_FALSE(event_is_set(wake.get()));
}

// Several threads queue the same addresses, each in its own order, while
// they read the count: every address is queued once.
TEST_F(JobQueue, AddressesQueuedFromSeveralThreadsAtOnceAreQueuedOnce)
{
    const int threads = 6;
    const int paths = 400;
    std::vector<std::thread> adders;
    for (int t = 0; t < threads; ++t) {
        adders.emplace_back([t] {
            for (int i = 0; i < paths; ++i) {
                const std::string path = "/p" + std::to_string((i * 7 + t * 13) % paths);
                queue_add(job(path.c_str()));
                (void)queued_count();
            }
        });
    }
    for (std::thread& t : adders) t.join();
    EXPECT_EQ(queued_count(), paths);
    const std::vector<std::string> taken = take_all();
    EXPECT_EQ(taken.size(), static_cast<std::size_t>(paths));
    EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(), static_cast<std::size_t>(paths));
    EXPECT_EQ(queued_count(), 0);
}

// Taking jobs leaves the others findable and counted, in arrival order.
TEST_F(JobQueue, TakenJobsLeaveTheRestFindableAndCounted)
{
    const int n = 3000;
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) {
        paths.push_back("/q" + std::to_string(i));
        queue_add(job(paths.back().c_str()));
    }
    EXPECT_EQ(queued_count(), n);
    for (int i = 0; i < n / 2; ++i) QueueItemPtr taken{queue_take()};
    EXPECT_EQ(queued_count(), n - n / 2);
    for (int i = 0; i < n; ++i) {
        const bool queued = queue_find_crc(address_identity(job(paths[static_cast<std::size_t>(i)].c_str()).address));
        EXPECT_EQ(queued, i >= n / 2) << paths[static_cast<std::size_t>(i)];
    }
    const std::vector<std::string> rest = take_all();
    EXPECT_EQ(rest, std::vector<std::string>(paths.begin() + n / 2, paths.end()));
}

}  // namespace
