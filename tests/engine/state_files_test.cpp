// The state files: what a save writes, what a load gives back, and the
// autosave thread.
#include "engine/state_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "config/config.h"
#include "config/url_filter.h"
#include "config/url_identity.h"
#include "engine/queue.h"
#include "engine/startup.h"
#include "engine/visited.h"
#include "runtime/locks.h"
#include "runtime/fetch_types.h"
#include "runtime/lzw.h"
#include "runtime/strings.h"
#include "runtime/thread_state.h"
#include "runtime/threads.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string read_bytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines_of_file(const fs::path& p)
{
    const std::string bytes = read_bytes(p);
    LzwDecoder dec(bytes);
    std::vector<std::string> lines;
    std::string line;
    while (dec.read_line(line, 1 << 20))
        lines.push_back(line);
    return lines;
}

Address address_of(const std::string& path, const char* query = nullptr, const char* post = nullptr)
{
    Address a;
    a.scheme = "HTTP";
    a.host = "example.org";
    a.port = 80;
    a.path = path;
    if (query)
        a.query = query;
    if (post)
        a.post_data = post;
    return a;
}

class StateFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_set_defaults(&cfg, 1);
        copy_bounded(cfg->for_save_url_file, "state.url");
        copy_bounded(cfg->saved_url_file, "state.crc");
        sets_init();
        thread_state().affinity_tag = 0;
    }
    void TearDown() override
    {
        for (QueueItem* job : in_flight)
            item_free(job);
        clear_sets();
        config_of_thread() = config_main();
        config_free();
    }

    static void clear_sets()
    {
        visited_free_all();
        sets_free();
    }

    static QueueAddArgs job(const Address& a)
    {
        QueueAddArgs q;
        q.address = a;
        q.display_url = "x";
        q.method = a.post_data ? kMethodPost : kMethodGet;
        return q;
    }

    // A job taken out of the queue as a worker holds it.
    QueueItem* running(const QueueAddArgs& q)
    {
        queue_add(q);
        const int keep = thread_state().affinity_tag;
        thread_state().affinity_tag = q.affinity_tag;
        QueueItem* item = queue_take();
        thread_state().affinity_tag = keep;
        in_flight.push_back(item);
        return item;
    }

    // A handled address with a complete record.
    static void handled(const Address& a, const char* local_name, const char* content_type)
    {
        const UrlIdentity id = address_identity(a);
        std::shared_ptr<VisitRecord> r = visited_add({id}, nullptr, VISIT_DOWNLOADED);
        r->state = 1;
        r->address = a;
        r->local_name = local_name;
        r->content_type = content_type;
        r->charset = "UTF-8";
        r->code = 1;
        r->status = 200;
    }

    void save(int interrupted)
    {
        LockGuard queue(lock_queue, unlock_queue);
        LockGuard visited(lock_visited, unlock_visited);
        lock_inflight_items();
        state_save(queue_first(), dir.slashed().c_str(), in_flight, interrupted);
    }

    // One GetPage entry (in UTF-8) and one GetWeb entry configured.
    void configure_entries(const std::string& page_path, const std::string& web_path)
    {
        StartUrl page;
        page.address = address_of(page_path);
        page.charset = "UTF-8";
        StartUrl web;
        web.address = address_of(web_path);
        cfg->get_pages = &cfg->store->get_pages;
        cfg->get_webs = &cfg->store->get_webs;
        cfg->get_pages->push_back(page);
        cfg->get_webs->push_back(web);
    }

    // Every queued job of every tag, in order.
    static std::vector<QueueItemPtr> take_all()
    {
        std::vector<QueueItemPtr> jobs;
        while (QueueItem* j = queue_first()) {
            const int keep = thread_state().affinity_tag;
            thread_state().affinity_tag = j->affinity_tag;
            jobs.emplace_back(queue_take());
            thread_state().affinity_tag = keep;
        }
        return jobs;
    }

    testsupport::TempDir dir{"harvel_state"};
    Config* cfg = nullptr;
    std::vector<QueueItem*> in_flight;
};

TEST_F(StateFiles, SaveClearLoadGivesTheJobsAndTheHandledAddressesBack)
{
    handled(address_of("/dir with blank/a b.html"), "out/dir with blank/a b.html", "text/html; charset=UTF-8");
    handled(address_of("/form", "q=1", "name=a b"), "out/form.html", "text/html");

    QueueAddArgs post = job(address_of("/send", nullptr, "x=1&y=2"));
    post.referer = "http://example.org/form page";
    post.mode = 1;
    post.reply_file_name = "reply name.html";
    post.content_type = "text/html";
    post.server_charset = "windows-1250";
    post.page_charset = "ISO-8859-2";
    queue_add(post);
    QueueAddArgs head = job(address_of("/probe.bin"));
    head.method = kMethodHead;
    queue_add(head);

    save(0);
    clear_sets();
    EXPECT_EQ(visited_count(), 0);
    EXPECT_EQ(queue_first(), nullptr);
    ASSERT_EQ(state_load(dir.slashed().c_str()), 1);

    const std::vector<QueueItemPtr> jobs = take_all();
    ASSERT_EQ(jobs.size(), 2u);
    const QueueItem& p = *jobs[0];
    EXPECT_EQ(p.address, address_of("/send", nullptr, "x=1&y=2"));
    EXPECT_EQ(p.method, kMethodPost);
    EXPECT_EQ(p.mode, 1);
    EXPECT_EQ(p.referer, std::optional<std::string>("http://example.org/form page"));
    EXPECT_EQ(p.reply_file_name, std::optional<std::string>("reply name.html"));
    EXPECT_EQ(p.content_type, std::optional<std::string>("text/html"));
    EXPECT_STREQ(p.server_charset.c_str(), "windows-1250");
    EXPECT_STREQ(p.page_charset.c_str(), "ISO-8859-2");
    EXPECT_EQ(p.depth, 1);
    EXPECT_EQ(p.attempt, 1);
    EXPECT_EQ(jobs[1]->method, kMethodHead);
    EXPECT_EQ(jobs[1]->address.path, "/probe.bin");

    const VisitCheck blank = visited_check(address_identity(address_of("/dir with blank/a b.html")), VISIT_DOWNLOADED);
    ASSERT_EQ(blank.not_seen, 0);
    EXPECT_EQ(blank.record->address, address_of("/dir with blank/a b.html"));
    EXPECT_EQ(blank.record->local_name, std::optional<std::string>("out/dir with blank/a b.html"));
    EXPECT_EQ(blank.record->content_type, std::optional<std::string>("text/html; charset=UTF-8"));
    EXPECT_EQ(blank.record->charset, std::optional<std::string>("UTF-8"));
    EXPECT_EQ(blank.record->state, 1);
    const VisitCheck form = visited_check(address_identity(address_of("/form", "q=1", "name=a b")), VISIT_DOWNLOADED);
    ASSERT_EQ(form.not_seen, 0);
    EXPECT_EQ(form.record->address, address_of("/form", "q=1", "name=a b"));
}

// Enough jobs and handled addresses that the maps grow several times: the
// queue comes back in its order, the visited list in the order of the file
// (which holds it newest first; each loaded entry goes to the head of the
// list), and the counts equal what was saved.
TEST_F(StateFiles, ManyJobsAndHandledAddressesComeBackInTheirOrder)
{
    const int n = 2500;
    for (int i = 0; i < n; ++i) {
        handled(address_of("/done/" + std::to_string(i * 7919 % n)), "out", "text/html");
        queue_add(job(address_of("/todo/" + std::to_string(i * 104729 % n))));
    }
    auto visited_order = [] {
        std::vector<std::string> order;
        LockGuard visited(lock_visited, unlock_visited);
        for (const VisitEntry* e = visited_list_head(); e; e = e->next) order.push_back(e->record->address.path);
        return order;
    };
    auto queue_order = [] {
        std::vector<std::string> order;
        LockGuard queue(lock_queue, unlock_queue);
        for (const QueueItem* j = queue_first(); j; j = j->next) order.push_back(j->address.path);
        return order;
    };
    const std::vector<std::string> handled_before = visited_order();
    const std::vector<std::string> queued_before = queue_order();
    const int visited_before = visited_count();
    const int queued_count_before = queued_count();
    ASSERT_EQ(visited_before, n);
    ASSERT_EQ(queued_count_before, n);

    save(0);
    clear_sets();
    ASSERT_EQ(state_load(dir.slashed().c_str()), 1);
    EXPECT_EQ(visited_count(), visited_before);
    EXPECT_EQ(queued_count(), queued_count_before);
    EXPECT_EQ(visited_order(), std::vector<std::string>(handled_before.rbegin(), handled_before.rend()));
    EXPECT_EQ(queue_order(), queued_before);
}

TEST_F(StateFiles, SavedReferenceCountsAreNotTakenAsCounts)
{
    // Two identities share one record: the file says 2 references each.
    std::shared_ptr<VisitRecord> r =
        visited_add({address_identity(address_of("/from")), address_identity(address_of("/to"))}, nullptr, 1);
    r->state = 1;
    r->address = address_of("/to");
    save(0);
    const std::vector<std::string> lines = lines_of_file(dir.path() / "state.crc");
    ASSERT_GE(lines.size(), 13u);
    EXPECT_EQ(lines[12], "2");

    clear_sets();
    state_load(dir.slashed().c_str());
    std::weak_ptr<VisitRecord> weak;
    {
        const VisitCheck seen = visited_check(address_identity(address_of("/to")), VISIT_ANY);
        ASSERT_EQ(seen.not_seen, 0);
        // One entry holds the record: freeing the set releases it.
        EXPECT_EQ(seen.record->refs, 1);
        weak = seen.record;
    }
    visited_free_all();
    EXPECT_TRUE(weak.expired());
}

TEST_F(StateFiles, JobsInProgressComeBackWithTagZeroAndTheQueueFromItsHead)
{
    // Two jobs in progress, one of them a range job of a tagged worker.
    QueueAddArgs piece = job(address_of("/piece.bin"));
    piece.range_start = 1000;
    piece.range_end = 1999;
    piece.affinity_tag = 3;
    piece.force = 1;
    running(piece);
    // A whole-file job that continues the part it has.
    QueueAddArgs part = job(address_of("/part.bin"));
    part.range_start = 500;
    running(part);
    running(job(address_of("/page.html")));
    // A range job tied to a segment worker heads the queue.
    QueueAddArgs tied = job(address_of("/big.iso"));
    tied.range_start = 100;
    tied.range_end = 200;
    tied.affinity_tag = 7;
    queue_add(tied);
    queue_add(job(address_of("/after.html")));
    ASSERT_EQ(queue_peek(), queue_first()->next);

    save(0);
    clear_sets();
    state_load(dir.slashed().c_str());

    // Every job can be taken by an ordinary worker.
    std::vector<std::string> paths;
    while (QueueItemPtr j{queue_take()}) {
        paths.push_back(j->address.path);
        EXPECT_EQ(j->affinity_tag, 0);
        // A piece of a split file, as earlier builds queued them, comes
        // back as its whole file: appended to the copy it could join two
        // versions. A continued whole-file job keeps its start.
        if (j->address.path == "/piece.bin") {
            EXPECT_EQ(j->range_start, 0);
            EXPECT_EQ(j->range_end, 0);
            EXPECT_EQ(j->force, 0);
        }
        if (j->address.path == "/part.bin") {
            EXPECT_EQ(j->range_start, 500);
            EXPECT_EQ(j->range_end, 0);
        }
        if (j->address.path == "/big.iso") {
            EXPECT_EQ(j->range_start, 0);
            EXPECT_EQ(j->range_end, 0);
        }
    }
    const std::vector<std::string> want = {"/piece.bin", "/part.bin", "/page.html", "/big.iso", "/after.html"};
    EXPECT_EQ(paths, want);
}

TEST_F(StateFiles, AnInterruptedSaveLeavesTheJobsInProgressOutOfTheVisitedSet)
{
    handled(address_of("/done.html"), "done.html", "text/html");
    QueueItem* busy = running(job(address_of("/busy.html")));
    // The worker has registered it, as it does before fetching.
    std::shared_ptr<VisitRecord> r = visited_add({UrlIdentity(busy->crc, busy->identity_text)}, nullptr, 1);
    r->state = 1;  // even finished, it is still this worker's job

    for (const int interrupted : {0, 1}) {
        SCOPED_TRACE(interrupted);
        save(interrupted);
        const std::vector<std::string> lines = lines_of_file(dir.path() / "state.crc");
        ASSERT_EQ(lines.size(), 2u * 14u);  // the one finished address and the closing record
        EXPECT_EQ(lines[8], "/done.html");
        const bool still_known =
            !visited_check(UrlIdentity(busy->crc, busy->identity_text), VISIT_ANY).not_seen;
        EXPECT_EQ(still_known, interrupted == 0);
    }
}

// The start entries follow the queue in the file, marked as such; a load
// queues the saved jobs alone (the resumed run takes the start lists after
// them, as an uninterrupted run does).
TEST_F(StateFiles, StartEntriesFollowTheQueueAndAreNotQueuedByALoad)
{
    configure_entries("/start.html", "/");
    handled(address_of("/"), "index.html", "text/html");
    queue_add(job(address_of("/queued.html")));

    save(0);
    const std::vector<std::string> lines = lines_of_file(dir.path() / "state.url");
    ASSERT_EQ(lines.size(), 4u * 18u);  // the job, two entries, the closing record
    EXPECT_EQ(lines[18 + 0], "1");  // GetPage mode
    EXPECT_EQ(lines[18 + 1], "/start.html");
    EXPECT_EQ(lines[18 + 11], "UTF-8");
    EXPECT_EQ(lines[18 + 16], "-1");  // a start entry
    EXPECT_EQ(lines[36 + 0], "0");  // GetWeb mode
    EXPECT_EQ(lines[36 + 6], "");   // no referer
    EXPECT_EQ(lines[36 + 16], "-1");

    clear_sets();
    ASSERT_EQ(state_load(dir.slashed().c_str()), 1);
    std::vector<std::string> paths;
    while (QueueItemPtr j{queue_take()})
        paths.push_back(j->address.path);
    EXPECT_EQ(paths, std::vector<std::string>{"/queued.html"});
}

// A save writes both files, with nothing handled too: a visited file of an
// earlier save (or of another configuration) does not stay beside its queue.
TEST_F(StateFiles, AnEmptyVisitedSetStillReplacesAnEarlierVisitedFile)
{
    {
        std::ofstream old(dir.path() / "state.crc");
        old << "earlier";
    }
    queue_add(job(address_of("/a.html")));
    save(0);
    EXPECT_NE(read_bytes(dir.path() / "state.crc"), "earlier");
    EXPECT_EQ(lines_of_file(dir.path() / "state.crc").size(), 14u);  // the closing record alone
    clear_sets();
    ASSERT_EQ(state_load(dir.slashed().c_str()), 1);
    EXPECT_EQ(visited_count(), 0);
    ASSERT_NE(queue_first(), nullptr);
    EXPECT_EQ(queue_first()->address.path, "/a.html");
}

TEST_F(StateFiles, RecordsWithoutAddressOrCutShortAreDropped)
{
    struct Case {
        std::vector<std::string> lines;
        int taken;
    };
    auto record = [](std::string scheme, std::string host, std::string path) {
        return std::vector<std::string>{"0", path, "", "", "80", scheme, "", host, "GET", "", "", "", "", "0", "0",
                                        "0", "0", ""};
    };
    std::vector<std::string> cut = record("HTTP", "h", "/cut");
    cut.resize(10);
    const Case cases[] = {
        {record("HTTP", "h", "/ok"), 1},
        {record("", "h", "/x"), 0},
        {record("HTTP", "", "/x"), 0},
        {record("HTTP", "h", ""), 0},
        {cut, 0},
    };
    for (const Case& c : cases) {
        size_t i = 0;
        const int taken = state_read_items([&](std::string& line) {
            if (i >= c.lines.size())
                return false;
            line = c.lines[i++];
            return true;
        });
        EXPECT_EQ(taken, c.taken) << c.lines[1];
        clear_sets();
    }
}

TEST_F(StateFiles, NamesArePlacedInTheDirectoryUnlessAbsolute)
{
    EXPECT_EQ(state_file_path("/prog/", "Harvel.url"), "/prog/Harvel.url");
    EXPECT_EQ(state_file_path("/prog", "Harvel.url"), "/prog/Harvel.url");
    EXPECT_EQ(state_file_path("/prog/", "/var/s.url"), "/var/s.url");
    EXPECT_EQ(state_file_path("/prog/", "  /var/s.url"), "  /var/s.url");
    EXPECT_EQ(state_file_path("/prog/", "C:/s.url"), "C:/s.url");
}

TEST_F(StateFiles, MissingFilesLoadNothing)
{
    EXPECT_EQ(state_load(dir.slashed().c_str()), 0);
    EXPECT_EQ(queue_first(), nullptr);
}

TEST_F(StateFiles, AutosaveWritesInItsIntervalAndEndsOnTheStopFlag)
{
    queue_add(job(address_of("/queued.html")));
    autosave_start_interval(30, dir.slashed().c_str());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(dir.path() / "state.url") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(dir.path() / "state.url"));

    // The stop flag alone ends the thread, without a stop of the thread.
    const int gid = thread_group_open("AUTOSAVE");
    stop_requested.store(1);
    const auto ended = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (thread_group_count(gid) > 0 && std::chrono::steady_clock::now() < ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(thread_group_count(gid), 0);
    thread_group_wait(gid);
    thread_group_destroy(gid);
    stop_requested.store(0);
}

}  // namespace

namespace {

TEST_F(StateFiles, LoadTakesTheSetsBeforeTheStateFileLockAsTheSaversDo)
{
    queue_add(job(address_of("/a.html")));
    save(0);
    clear_sets();

    // A saver holds the queue; the load waits for it without holding the
    // state-file lock, so the saver can take that lock next.
    std::atomic<int> saver_stage{0};
    std::atomic<int> release{0};
    std::thread saver([&] {
        lock_queue();
        saver_stage = 1;
        while (release.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        unlock_queue();
    });
    while (saver_stage.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread loader([&] { state_load(dir.slashed().c_str()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    std::atomic<int> files_taken{0};
    std::thread other([&] {
        lock_state_files();
        files_taken = 1;
        unlock_state_files();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (files_taken.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(files_taken.load(), 1);
    release = 1;
    saver.join();
    loader.join();
    other.join();
    EXPECT_NE(queue_first(), nullptr);
}

}  // namespace

namespace {

// The lines of one items record: `end` is its end line (the depth, or
// empty in a record of an older file).
std::vector<std::string> item_lines(const std::string& path, const std::string& port, const std::string& range_start,
                                    const std::string& range_end, const std::string& end)
{
    return {"0", path, "", "", port, "HTTP", "", "example.org", "GET", "", "", "", "", "0", range_start, range_end,
            "0", end};
}

int read_items(const std::vector<std::string>& lines)
{
    size_t i = 0;
    return state_read_items(
        [&](std::string& line) {
            if (i >= lines.size())
                return false;
            line = lines[i++];
            return true;
        },
        "hand.url");
}

TEST_F(StateFiles, EachJobsDepthComesBackAndAnOlderRecordGetsOne)
{
    QueueItem* held = running(job(address_of("/held.html")));
    held->depth = 3;
    QueueAddArgs deep = job(address_of("/deep.html"));
    deep.depth = 5;
    queue_add(deep);
    save(1);
    clear_sets();
    ASSERT_EQ(state_load(dir.slashed().c_str()), 1);
    std::vector<std::pair<std::string, int>> got;
    for (const QueueItemPtr& j : take_all())
        got.emplace_back(j->address.path, j->depth);
    const std::vector<std::pair<std::string, int>> want = {{"/held.html", 3}, {"/deep.html", 5}};
    EXPECT_EQ(got, want);

    clear_sets();
    ASSERT_EQ(read_items(item_lines("/old.html", "80", "0", "0", "")), 1);
    QueueItemPtr old{queue_take()};
    ASSERT_TRUE(old);
    EXPECT_EQ(old->depth, 1);
}

// Records no save writes, which would do harm when taken: a port the
// connection layer cannot use, a byte range of a page already copied whole.
TEST_F(StateFiles, HandMadeRecordsThatWouldDoHarmAreRefusedWithAMessage)
{
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        int taken;
    };
    const Case cases[] = {
        {"port zero", item_lines("/a.html", "0", "0", "0", "1"), 0},
        {"negative port", item_lines("/a.html", "-3", "0", "0", "1"), 0},
        {"port too large", item_lines("/a.html", "70000", "0", "0", "1"), 0},
        {"range of a whole page", item_lines("/whole.html", "80", "331", "0", "1"), 0},
        {"range of a page not yet whole", item_lines("/part.bin", "80", "331", "0", "1"), 1},
        {"plain record", item_lines("/a.html", "80", "0", "0", "1"), 1},
    };
    for (const Case& c : cases) {
        handled(address_of("/whole.html"), "whole.html", "text/html");
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int taken = read_items(c.lines);
        const std::string said = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        EXPECT_EQ(taken, c.taken) << c.name;
        if (c.taken == 0) {
            EXPECT_NE(said.find("hand.url"), std::string::npos) << c.name << ": " << said;
            EXPECT_NE(said.find("vynechava se"), std::string::npos) << c.name << ": " << said;
        }
        clear_sets();
    }
}

// A save that cannot be written (here: the disk is full) is reported and
// leaves the earlier pair of files as it was.
TEST_F(StateFiles, AFailedSaveIsReportedAndLeavesTheEarlierFilesWhole)
{
    handled(address_of("/done.html"), "done.html", "text/html");
    queue_add(job(address_of("/a.html")));
    save(0);
    const std::string items_before = read_bytes(dir.path() / "state.url");
    const std::string visited_before = read_bytes(dir.path() / "state.crc");

    for (const char* full : {"state.url.tmp", "state.crc.tmp"}) {
        fs::create_symlink("/dev/full", dir.path() / full);
        queue_add(job(address_of(std::string("/more-") + full)));
        handled(address_of(std::string("/done-") + full), "x.html", "text/html");
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        save(0);
        const std::string said = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("Chyba pri ukladani stavu"), std::string::npos) << full << ": " << said;
        EXPECT_EQ(read_bytes(dir.path() / "state.url"), items_before) << full;
        EXPECT_EQ(read_bytes(dir.path() / "state.crc"), visited_before) << full;
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / full))) << full;
    }
    EXPECT_TRUE(fs::exists(dir.path() / "state.url"));
}

// The stop's save is the run's last: a later save (an autosave that was
// waiting) would write the queue without the jobs the stop took out.
TEST_F(StateFiles, NoSaveIsWrittenOnceTheStopHasSavedTheRun)
{
    EXPECT_EXIT(
        {
            queue_add(job(address_of("/a.html")));
            save(1);
            const std::string sealed = read_bytes(dir.path() / "state.url");
            state_seal();
            queue_add(job(address_of("/b.html")));
            save(0);
            std::_Exit(read_bytes(dir.path() / "state.url") == sealed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A GetFile job in progress comes back with the mirror list of its
// configured entry.
TEST_F(StateFiles, AGetFileJobComesBackWithTheMirrorsOfItsEntry)
{
    SourceUrl mirror;
    mirror.url = "http://mirror.example.org/f.bin";
    StartUrl file;
    file.address = address_of("/f.bin");
    file.sources = &mirror;
    cfg->get_files = &cfg->store->get_files;
    cfg->get_files->push_back(file);
    QueueAddArgs fetching = job(address_of("/f.bin"));
    fetching.mode = 2;
    fetching.sources = &mirror;
    running(fetching);
    save(1);
    clear_sets();
    ASSERT_EQ(state_load(dir.slashed().c_str()), 1);
    QueueItemPtr j{queue_take()};
    ASSERT_TRUE(j);
    EXPECT_EQ(j->address.path, "/f.bin");
    EXPECT_EQ(j->mode, 2);
    EXPECT_EQ(j->sources, &mirror);
    EXPECT_EQ(queue_take(), nullptr) << "the entry itself is not queued";
    cfg->get_files->clear();
}

}  // namespace

namespace {

// The files of one save are one state: two files that are not of one save
// are never taken together, nor a visited file without its queue.

std::string saved_text(const std::string& file)
{
    const std::optional<std::string> text = lzw_decode_exact(file);
    return text.value_or("");
}

// A file as the build before save ids wrote it: the closing record (the
// last `record_lines` lines) left out.
std::string without_closing_record(const std::string& file, size_t record_lines)
{
    const std::string text = saved_text(file);
    size_t cut = text.size();
    for (size_t n = 0; n <= record_lines && cut > 0; ++n)
        cut = text.rfind('\n', cut - 1);
    return lzw_encode(text.substr(0, cut + 1));
}

class StatePairs : public StateFiles {
protected:
    struct Saved {
        std::string items, visited;
    };

    // Saves the current sets and hands back both files.
    Saved save_files()
    {
        save(0);
        return {testsupport::read_file(dir.path() / "state.url"), testsupport::read_file(dir.path() / "state.crc")};
    }

    // Puts the given files in place (none when empty), loads them into
    // empty sets and hands back what was said.
    std::string load(const std::string& items, const std::string& visited, int& result)
    {
        for (const auto& [name, bytes] : {std::pair{"state.url", &items}, std::pair{"state.crc", &visited}}) {
            fs::remove(dir.path() / name);
            if (!bytes->empty())
                testsupport::write_file(dir.path() / name, *bytes);
        }
        clear_sets();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        result = state_load(dir.slashed().c_str());
        return testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    }

    // Loads the files and expects them refused: `named` (a file name in the
    // directory) is named with `why`, the run is to start afresh, and
    // nothing was taken.
    void expect_refused(const std::string& items, const std::string& visited, const std::string& named,
                        const std::string& why, const std::string& what)
    {
        int result = -1;
        const std::string said = load(items, visited, result);
        EXPECT_EQ(result, 0) << what;
        EXPECT_NE(said.find("Soubor stavu " + (dir.path() / named).string() + " " + why), std::string::npos)
            << what << ": " << said;
        EXPECT_NE(said.find("stahovani zacne od zacatku"), std::string::npos) << what << ": " << said;
        EXPECT_EQ(visited_count(), 0) << what;
        EXPECT_EQ(queue_first(), nullptr) << what;
    }
};

TEST_F(StatePairs, OnlyTheTwoFilesOfOneSaveAreTakenTogether)
{
    handled(address_of("/first.html"), "first.html", "text/html");
    queue_add(job(address_of("/queued-first.html")));
    const Saved earlier = save_files();
    handled(address_of("/second.html"), "second.html", "text/html");
    queue_add(job(address_of("/queued-second.html")));
    const Saved later = save_files();
    ASSERT_NE(earlier.items, later.items);

    int result = -1;
    const std::string said = load(later.items, later.visited, result);
    EXPECT_EQ(result, 1) << said;
    EXPECT_EQ(visited_count(), 2);
    EXPECT_EQ(queued_count(), 2);

    // What a kill between the two renames leaves: the queue beside the
    // visited file of the save before it, or beside none at a run's first
    // save. Taken, they skip nothing: the page handled between the saves is
    // only fetched again.
    EXPECT_EQ((load(later.items, earlier.visited, result), result), 1);
    EXPECT_EQ(visited_count(), 1);
    EXPECT_EQ(queued_count(), 2);
    EXPECT_EQ((load(earlier.items, "", result), result), 1);
    EXPECT_EQ(visited_count(), 0);
    EXPECT_EQ(queued_count(), 1);

    // The next save of that run names the visited file it loaded as the
    // earlier one, never one it did not load.
    load(later.items, later.visited, result);
    handled(address_of("/third.html"), "third.html", "text/html");
    const Saved latest = save_files();

    const std::string older_items = without_closing_record(later.items, 18);
    const std::string older_visited = without_closing_record(later.visited, 14);
    const std::string same_save = "neni ze stejneho ulozeni jako soubor fronty " + (dir.path() / "state.url").string();
    struct Case {
        const char* what;
        std::string items, visited;
        const char* named;
        std::string why;
    };
    const Case cases[] = {
        {"earlier queue, later visited file", earlier.items, later.visited, "state.crc", same_save},
        {"latest queue, the visited file of two saves before", latest.items, earlier.visited, "state.crc", same_save},
        {"visited file of an older build beside this queue", later.items, older_visited, "state.crc", same_save},
        {"queue of an older build beside this visited file", older_items, later.visited, "state.crc", same_save},
        {"visited file alone", "", later.visited, "state.crc",
         "nema vedle sebe soubor fronty " + (dir.path() / "state.url").string()},
        {"visited file of an older build alone", "", older_visited, "state.crc",
         "nema vedle sebe soubor fronty " + (dir.path() / "state.url").string()},
        {"queue that was saved with a visited file, alone", later.items, "", "state.url",
         "nema vedle sebe soubor navstivenych adres " + (dir.path() / "state.crc").string()},
    };
    for (const Case& c : cases)
        expect_refused(c.items, c.visited, c.named, c.why, c.what);

    // Files of older builds carry no save id: a pair of them is taken as
    // before, and so is a queue of theirs alone (nothing was handled).
    EXPECT_EQ((load(older_items, older_visited, result), result), 1);
    EXPECT_EQ(visited_count(), 2);
    EXPECT_EQ(queued_count(), 2);
    EXPECT_EQ((load(older_items, "", result), result), 1);
    EXPECT_EQ(queued_count(), 2);
}

// Every change of one byte of either file, anywhere and of any kind, is
// named and refused: the file is checked against the encoder's form of its
// text, and the text against its check value.
TEST_F(StatePairs, EveryOneByteChangeOfEitherFileIsRefused)
{
    handled(address_of("/dir/a b.html"), "dir/a b.html", "text/html");
    handled(address_of("/form", "q=1", "x=2"), "form.html", "text/html");
    QueueAddArgs deep = job(address_of("/d1/d4/d14/d425.html"));
    deep.depth = 3;
    deep.referer = "http://example.org/d1/d4/d14/";
    queue_add(deep);
    queue_add(job(address_of("/d1/d4/d14/d1452.html")));
    const Saved sound = save_files();

    struct Change {
        const char* what;
        char (*apply)(char);
    };
    const Change changes[] = {
        {"lowest bit flipped", [](char c) { return static_cast<char>(c ^ 0x01); }},
        {"highest bit flipped", [](char c) { return static_cast<char>(c ^ 0x80); }},
        {"every bit flipped", [](char c) { return static_cast<char>(~c); }},
        {"one more", [](char c) { return static_cast<char>(c + 1); }},
    };
    for (const bool items : {true, false}) {
        const std::string& file = items ? sound.items : sound.visited;
        for (const Change& change : changes) {
            size_t taken = 0, unnamed = 0;
            for (size_t at = 0; at < file.size(); ++at) {
                std::string bad = file;
                bad[at] = change.apply(bad[at]);
                int result = -1;
                const std::string said =
                    items ? load(bad, sound.visited, result) : load(sound.items, bad, result);
                taken += result != 0 || visited_count() != 0 || queue_first() != nullptr;
                unnamed += said.find("Soubor stavu " + (dir.path() / (items ? "state.url" : "state.crc")).string() +
                                     " je poskozeny") == std::string::npos;
            }
            EXPECT_EQ(taken, 0u) << (items ? "queue file, " : "visited file, ") << change.what;
            EXPECT_EQ(unnamed, 0u) << (items ? "queue file, " : "visited file, ") << change.what;
        }
    }
}

// A pair of state files as the build before save ids wrote it (kept as
// files) still loads, with every field of its records.
TEST_F(StatePairs, AStateOfAnOlderBuildStillLoads)
{
    copy_bounded(cfg->for_save_url_file, "older_save.url");
    copy_bounded(cfg->saved_url_file, "older_save.crc");
    configure_entries("/start.html", "/d1/index.html");
    const fs::path fixtures = fs::path(HARVEL_SOURCE_DIR) / "tests" / "engine" / "fixtures";
    for (const char* name : {"older_save.url", "older_save.crc"})
        fs::copy_file(fixtures / name, dir.path() / name);

    std::optional<int> start_depth = 7;
    ASSERT_EQ(state_load(dir.slashed().c_str(), &start_depth), 1);
    EXPECT_EQ(start_depth, std::nullopt) << "older files do not say the start depth";
    EXPECT_EQ(visited_count(), 4);
    const VisitCheck form = visited_check(address_identity(address_of("/form", "q=1", "name=a b")), VISIT_DOWNLOADED);
    ASSERT_EQ(form.not_seen, 0);
    EXPECT_EQ(form.record->local_name, std::optional<std::string>("form.html"));
    EXPECT_EQ(visited_check(address_identity(address_of("/d1/a b.html")), VISIT_DOWNLOADED).not_seen, 0);

    std::vector<std::tuple<std::string, const char*, int>> got;
    for (const QueueItemPtr& j : take_all())
        got.emplace_back(j->address.path, j->method, j->depth);
    const std::vector<std::tuple<std::string, const char*, int>> want = {
        {"/send", kMethodPost, 3}, {"/d1/probe.bin", kMethodHead, 2}, {"/d1/d2/deep.html", kMethodGet, 4}};
    EXPECT_EQ(got, want);
}

// The start depth of the entry whose jobs a save holds comes back with them.
TEST_F(StatePairs, TheStartDepthOfTheSavedEntryComesBack)
{
    const int keep = start_path_depth;
    for (const int depth : {3, 0, -1}) {
        start_path_depth = depth;
        queue_add(job(address_of("/a.html")));
        save(0);
        clear_sets();
        std::optional<int> loaded;
        ASSERT_EQ(state_load(dir.slashed().c_str(), &loaded), 1);
        EXPECT_EQ(loaded, std::optional<int>(depth));
    }
    start_path_depth = keep;
}

// A save names the FileRoot its run copied into. A load whose configuration
// has another root is refused by name (its handled pages lie in the other
// tree and would be skipped in this one); the same directory, however its
// text names it, is taken.
TEST_F(StatePairs, AStateOfAnotherFileRootIsRefusedByName)
{
    configure_entries("/start.html", "/d1/index.html");
    for (const char* d : {"x", "y"})
        fs::create_directories(dir.path() / d);
    fs::create_directory_symlink(dir.path() / "x", dir.path() / "link");
    const std::string x = (dir.path() / "x").string() + "/";
    std::string root = x;
    cfg->file_root = root.c_str();
    handled(address_of("/start.html"), "start.html", "text/html");
    queue_add(job(address_of("/d1/index.html")));
    const Saved saved = save_files();
    EXPECT_NE(saved_text(saved.items).find("\n" + x + "\n"), std::string::npos) << "the closing record names the root";

    struct Case {
        const char* what;
        std::string root;
        bool taken;
    };
    const Case cases[] = {
        {"the same root", x, true},
        {"the same directory in other words", dir.slashed() + "/./x//", true},
        {"a link to it", (dir.path() / "link").string() + "/", true},
        {"another root", (dir.path() / "y").string() + "/", false},
        {"a root that does not exist", (dir.path() / "gone").string() + "/", false},
    };
    for (const Case& c : cases) {
        root = c.root;
        cfg->file_root = root.c_str();
        if (!c.taken) {
            expect_refused(saved.items, saved.visited, "state.url",
                           "patri k jinemu adresari FileRoot (" + x + "), nez ma tato konfigurace", c.what);
            continue;
        }
        int result = -1;
        const std::string said = load(saved.items, saved.visited, result);
        EXPECT_EQ(result, 1) << c.what << ": " << said;
        EXPECT_EQ(said.find("Soubor stavu"), std::string::npos) << c.what << ": " << said;
        EXPECT_EQ(visited_count(), 1) << c.what;
        EXPECT_EQ(queued_count(), 1) << c.what;
    }
}

// A pair of state files as the build before the root was saved wrote them
// (kept as files: save ids, no root) still loads under any FileRoot, with
// every field of its records.
TEST_F(StatePairs, AStateSavedWithoutItsRootStillLoads)
{
    configure_entries("/start.html", "/d1/index.html");
    std::string root = (dir.path() / "anywhere").string() + "/";
    cfg->file_root = root.c_str();
    const fs::path fixtures = fs::path(HARVEL_SOURCE_DIR) / "tests" / "engine" / "fixtures";
    int result = -1;
    const std::string said = load(testsupport::read_file(fixtures / "save_id_save.url"),
                                  testsupport::read_file(fixtures / "save_id_save.crc"), result);
    EXPECT_EQ(result, 1) << said;
    EXPECT_EQ(said.find("Soubor stavu"), std::string::npos) << said;
    EXPECT_EQ(visited_count(), 2);
    const VisitCheck form = visited_check(address_identity(address_of("/form", "q=1", "name=a b")), VISIT_DOWNLOADED);
    ASSERT_EQ(form.not_seen, 0);
    EXPECT_EQ(form.record->local_name, std::optional<std::string>("form.html"));
    std::vector<std::tuple<std::string, const char*, int>> got;
    for (const QueueItemPtr& j : take_all())
        got.emplace_back(j->address.path, j->method, j->depth);
    const std::vector<std::tuple<std::string, const char*, int>> want = {{"/d1/d2/deep.html", kMethodGet, 4},
                                                                        {"/d1/probe.bin", kMethodHead, 2}};
    EXPECT_EQ(got, want);
}

}  // namespace
