#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "runtime/locks.h"
#include "runtime/thread_state.h"
#include "runtime/threads.h"

namespace {

using namespace std::chrono_literals;

std::string unique_name(const char* base)
{
    static std::atomic<int> counter{0};
    return std::string(base) + "_" + std::to_string(counter++);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Runs `work` on a helper thread and reports whether it finished in time
// (a deadlock shows as false instead of a hung test).
bool finishes(std::function<void()> work, std::chrono::milliseconds limit = 10000ms)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([work = std::move(work), done] {
        work();
        *done = true;
    }).detach();
    return eventually([&] { return done->load(); }, limit);
}

// A worker that stays until it is asked to stop (softly or hard).
struct Gate {
    std::atomic<int> started{0};
    std::atomic<bool> open{false};
};

int wait_at_gate(void* arg)
{
    auto* gate = static_cast<Gate*>(arg);
    ++gate->started;
    while (!gate->open.load() && !platform_stop_requested()) {
        const int group = thread_group_of(platform_current_thread_id());
        if (thread_stop_requested(platform_current_thread_id(), group))
            return 5;
        platform_sleep_ms(5);
    }
    return 1;
}

TEST(ThreadGroups, OpenFindsOrCreatesByExactName)
{
    const std::string name = unique_name("Group");
    const int id = thread_group_open(name.c_str());
    EXPECT_EQ(thread_group_open(name.c_str()), id);
    const std::string other = name + "x";
    EXPECT_NE(thread_group_open(other.c_str()), id);
    thread_group_destroy(thread_group_open(other.c_str()));
    thread_group_destroy(id);
}

TEST(ThreadGroups, NewGroupRefusesUntilItHasAMaximum)
{
    Gate gate;
    const int group = thread_group_open(unique_name("NoMax").c_str());
    EXPECT_EQ(thread_start(wait_at_gate, &gate, nullptr, nullptr, nullptr, nullptr, nullptr, group), 0u);
    EXPECT_EQ(thread_start(wait_at_gate, &gate, nullptr, nullptr, nullptr, nullptr, nullptr, 987654), 0u);
    EXPECT_EQ(gate.started.load(), 0);
    thread_group_destroy(group);
}

TEST(ThreadGroups, MaximumOfThreeStartsExactlyThree)
{
    Gate gate;
    const int group = thread_group_open(unique_name("Three").c_str());
    ASSERT_NE(thread_group_set_max(3, group), nullptr);
    EXPECT_EQ(thread_group_start(wait_at_gate, &gate, nullptr, nullptr, nullptr, nullptr, nullptr, group), 3);
    EXPECT_EQ(thread_group_count(group), 3);
    EXPECT_TRUE(eventually([&] { return gate.started.load() == 3; }));
    EXPECT_EQ(thread_start(wait_at_gate, &gate, nullptr, nullptr, nullptr, nullptr, nullptr, group), 0u);
    gate.open = true;
    thread_group_wait(group);
    EXPECT_EQ(thread_group_count(group), 0);
    // Waiting for a group whose threads have ended returns at once.
    EXPECT_TRUE(finishes([group] { thread_group_wait(group); }, 1000ms));
    thread_group_destroy(group);
}

TEST(ThreadGroups, StartRunsInitMainAndExitInOrder)
{
    static std::mutex mutex;
    static std::vector<std::string> calls;
    calls.clear();
    const int group = thread_group_open(unique_name("Hooks").c_str());
    thread_group_set_max(1, group);
    const uint32_t id = thread_start_single(
        [](void*) -> int {
            std::lock_guard<std::mutex> hold(mutex);
            calls.push_back("main");
            return 0;
        },
        nullptr,
        [](void*) -> int {
            std::lock_guard<std::mutex> hold(mutex);
            calls.push_back("init");
            return 0;
        },
        nullptr,
        [](void*) -> int {
            std::lock_guard<std::mutex> hold(mutex);
            calls.push_back("exit");
            return 0;
        },
        nullptr, group);
    ASSERT_NE(id, 0u);
    thread_wait(id, group);
    thread_group_wait(group);
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_EQ(calls, (std::vector<std::string>{"init", "main", "exit"}));
    thread_group_destroy(group);
}

std::atomic<int> g_runs{0};
std::atomic<int> g_restart_limit{0};

int count_and_return_one(void*)
{
    ++g_runs;
    return 1;
}

int count_and_return_zero(void*)
{
    ++g_runs;
    return 0;
}

int restart_while_below_limit(int) { return g_runs.load() < g_restart_limit.load() ? 1 : 0; }

int always_restart(int) { return 1; }

TEST(ThreadGroups, RestartPredicateDecidesWhileResultIsNonZero)
{
    struct Case {
        ThreadMain main;
        ThreadRestart restart;
        int limit;
        int expected_runs;
    } cases[] = {
        {count_and_return_one, restart_while_below_limit, 3, 3},
        {count_and_return_one, nullptr, 3, 1},
        {count_and_return_zero, always_restart, 3, 1},
    };
    for (const Case& c : cases) {
        g_runs = 0;
        g_restart_limit = c.limit;
        const int group = thread_group_open(unique_name("Restart").c_str());
        thread_group_set_max(1, group);
        ASSERT_EQ(thread_group_start(c.main, nullptr, c.restart, nullptr, nullptr, nullptr, nullptr, group), 1);
        thread_group_wait(group);
        EXPECT_EQ(g_runs.load(), c.expected_runs);
        EXPECT_EQ(thread_group_count(group), 0);
        thread_group_destroy(group);
    }
}

std::atomic<int> g_destroyed{0};
void count_destruction(void*) { ++g_destroyed; }

struct Job {
    int number;
};

struct Publisher {
    std::vector<Job> jobs{{0}, {1}, {2}};
    std::atomic<int> next{0};
    std::atomic<int> ready{0};
    int group = 0;
};

// Publishes its job and a private item, then waits to be stopped.
int publish_and_wait(void* arg)
{
    auto* pub = static_cast<Publisher*>(arg);
    const uint32_t self = platform_current_thread_id();
    Job* job = &pub->jobs[static_cast<size_t>(pub->next++)];
    thread_data_add(job, "DataForDownload", count_destruction, self, pub->group);
    thread_data_add(job, nullptr, count_destruction, self, pub->group);
    ++pub->ready;
    while (!platform_stop_requested() && !thread_stop_requested(self, pub->group))
        platform_sleep_ms(20);
    return 1;
}

TEST(ThreadGroups, StopCollectsPublishedJobsInStartOrder)
{
    for (int hard = 0; hard <= 1; ++hard) {
        Publisher pub;
        g_destroyed = 0;
        pub.group = thread_group_open(unique_name("Collect").c_str());
        thread_group_set_max(3, pub.group);
        // Start one at a time so that start order and job order agree.
        for (int i = 0; i < 3; ++i) {
            ASSERT_NE(thread_start(publish_and_wait, &pub, nullptr, nullptr, nullptr, nullptr, nullptr, pub.group), 0u);
            ASSERT_TRUE(eventually([&] { return pub.ready.load() == i + 1; }));
        }
        const std::vector<void*> seen = thread_data_collect("DataForDownload", 0, pub.group);
        ASSERT_EQ(seen.size(), 3u);

        std::vector<void*> collected;
        ASSERT_TRUE(finishes([&] { collected = thread_group_stop("DataForDownload", hard, 0, pub.group); }));
        ASSERT_EQ(collected.size(), 3u);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(static_cast<Job*>(collected[static_cast<size_t>(i)])->number, i) << "hard " << hard;
        EXPECT_EQ(thread_group_count(pub.group), 0);
        // The collected jobs were handed out; only the private items died.
        EXPECT_EQ(g_destroyed.load(), 3) << "hard " << hard;
        thread_group_destroy(pub.group);
        EXPECT_EQ(g_destroyed.load(), 3);
    }
}

TEST(ThreadGroups, CollectOfNothingGivesNothing)
{
    EXPECT_TRUE(thread_data_collect(nullptr, 0, 0).empty());
    EXPECT_TRUE(thread_data_collect("DataForDownload", 0, 987654).empty());
    const int group = thread_group_open(unique_name("Empty").c_str());
    EXPECT_TRUE(thread_data_collect("DataForDownload", 0, group).empty());
    EXPECT_TRUE(thread_group_stop("DataForDownload", 1, 0, group).empty());
    thread_group_destroy(group);
}

struct NamingResult {
    int group = 0;
    std::atomic<int> ok{0};
    void* first = nullptr;
    void* second = nullptr;
};

TEST(ThreadData, UnnamedItemsAreNumberedPerThread)
{
    static NamingResult result;
    result.ok = 0;
    result.first = nullptr;
    result.second = nullptr;
    result.group = thread_group_open(unique_name("Naming").c_str());
    thread_group_set_max(1, result.group);
    static int a = 1, b = 2;
    thread_start(
        [](void*) -> int {
            const uint32_t self = platform_current_thread_id();
            thread_data_add(&a, nullptr, nullptr, self, result.group);
            thread_data_add(&b, nullptr, nullptr, self, result.group);
            LockGuard guard(lock_thread_data, unlock_thread_data);
            int found = thread_data_get(&result.first, "ThreadData_0", 0, self, result.group);
            found += thread_data_get(&result.second, "ThreadData_1", 0, self, result.group);
            void* none = nullptr;
            found += thread_data_get(&none, "ThreadData_2", 0, self, result.group) == 0 ? 1 : 0;
            result.ok = found;
            return 0;
        },
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, result.group);
    thread_group_wait(result.group);
    EXPECT_EQ(result.ok.load(), 3);
    EXPECT_EQ(result.first, &a);
    EXPECT_EQ(result.second, &b);
    thread_group_destroy(result.group);
}

TEST(ThreadData, RemoveTellsWhetherTheDataWasHandedOut)
{
    static int group;
    static std::atomic<int> outcome{-1};
    static std::atomic<bool> published{false};
    static std::atomic<bool> proceed{false};
    static int job = 7;
    outcome = -1;
    published = false;
    proceed = false;
    group = thread_group_open(unique_name("Remove").c_str());
    thread_group_set_max(1, group);
    const uint32_t id = thread_start(
        [](void*) -> int {
            const uint32_t self = platform_current_thread_id();
            thread_data_add(&job, "DataForDownload", count_destruction, self, group);
            published = true;
            while (!proceed.load())
                std::this_thread::sleep_for(1ms);
            int r = thread_data_remove("DataForDownload", self, group) * 10;
            r += thread_data_remove("DataForDownload", self, group);
            outcome = r;
            return 0;
        },
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, group);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(eventually([] { return published.load(); }));
    void* got = nullptr;
    {
        LockGuard guard(lock_thread_data, unlock_thread_data);
        ASSERT_EQ(thread_data_get(&got, "DataForDownload", 1, id, group), 1);
    }
    EXPECT_EQ(got, &job);
    proceed = true;
    thread_group_wait(group);
    EXPECT_EQ(outcome.load(), 20);  // removed, handed out; then none left
    EXPECT_EQ(thread_data_add(&job, "late", nullptr, id, group), 0);
    thread_group_destroy(group);
}

TEST(ThreadStop, UnknownThreadGivesMinusOneAndLeavesLocksFree)
{
    const int group = thread_group_open(unique_name("Unknown").c_str());
    thread_group_set_max(1, group);
    EXPECT_EQ(thread_stop(0xFFFFFFF0u, 0, 1, group), -1);
    EXPECT_EQ(thread_stop(0xFFFFFFF0u, 1, 1, group), -1);
    EXPECT_TRUE(finishes([] {
        lock_thread_pool();
        unlock_thread_pool();
    }));
    Gate gate;
    gate.open = true;
    const uint32_t id = thread_start(wait_at_gate, &gate, nullptr, nullptr, nullptr, nullptr, nullptr, group);
    EXPECT_NE(id, 0u);
    thread_group_wait(group);
    thread_group_destroy(group);
}

TEST(ThreadStop, SoftStopSignalsTheTerminationEvent)
{
    Gate gate;
    const int group = thread_group_open(unique_name("Soft").c_str());
    thread_group_set_max(2, group);
    // The threads stay until the gate opens, deaf to the soft stop: one that
    // answered it at once by ending would no longer be found running, and
    // the stop request left on it could not be read.
    ThreadMain until_open = [](void* arg) -> int {
        auto* g = static_cast<Gate*>(arg);
        ++g->started;
        while (!g->open.load() && !platform_stop_requested())
            platform_sleep_ms(5);
        return 1;
    };
    ASSERT_EQ(thread_group_start(until_open, &gate, nullptr, nullptr, nullptr, nullptr, nullptr, group), 2);
    ASSERT_TRUE(eventually([&] { return gate.started.load() == 2; }));
    const uint32_t first = thread_group_find_running(group);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(thread_stop_requested(first, group), 0);
    EXPECT_EQ(thread_stop(first, 0, 0, group), 0);
    EXPECT_EQ(thread_stop_requested(first, group), 1);
    // The next candidate is the thread not yet asked.
    const uint32_t second = thread_group_find_running(group);
    EXPECT_NE(second, first);
    EXPECT_NE(second, 0u);
    gate.open = true;
    EXPECT_EQ(thread_stop(second, 0, 1, group), 0);
    EXPECT_EQ(thread_group_find_running(group), 0u);
    thread_group_wait(group);
    thread_group_destroy(group);
}

TEST(ThreadStop, HardStopEndsBlockedThreadsAndFreesTheirData)
{
    static int group;
    static std::atomic<int> blocked{0};
    static std::unique_ptr<Event> never = event_create(true, false);
    g_destroyed = 0;
    blocked = 0;
    group = thread_group_open(unique_name("Hard").c_str());
    thread_group_set_max(2, group);
    ThreadMain in_event = [](void*) -> int {
        thread_data_add(nullptr, nullptr, count_destruction, platform_current_thread_id(), group);
        ++blocked;
        event_wait(never.get(), -1);
        return 9;
    };
    ThreadMain in_sleep = [](void*) -> int {
        thread_data_add(nullptr, nullptr, count_destruction, platform_current_thread_id(), group);
        ++blocked;
        platform_sleep_ms(600000);
        return 9;
    };
    const uint32_t a = thread_start(in_event, nullptr, always_restart, nullptr, nullptr, nullptr, nullptr, group);
    const uint32_t b = thread_start(in_sleep, nullptr, always_restart, nullptr, nullptr, nullptr, nullptr, group);
    ASSERT_TRUE(eventually([] { return blocked.load() == 2; }));
    ASSERT_TRUE(finishes([a] { EXPECT_EQ(thread_stop(a, 1, 0, group), 0); }));
    EXPECT_EQ(thread_group_count(group), 1);
    EXPECT_EQ(g_destroyed.load(), 1);
    ASSERT_TRUE(finishes([b] { EXPECT_EQ(thread_stop(b, 1, 1, group), 0); }));
    // Hard-stopped threads are not restarted, though their routine returned non-zero.
    EXPECT_EQ(thread_group_count(group), 0);
    EXPECT_EQ(g_destroyed.load(), 2);
    thread_group_destroy(group);
}

TEST(ThreadStop, HardGroupStopTakesTheGroupsTheThreadsCreated)
{
    static std::atomic<int> child_group{-1};
    static std::atomic<int> children{0};
    static Gate child_gate;
    child_group = -1;
    children = 0;
    child_gate.started = 0;
    child_gate.open = false;
    const int parent = thread_group_open(unique_name("Parent").c_str());
    thread_group_set_max(1, parent);
    ThreadMain worker = [](void*) -> int {
        const std::string name = "GETFILE_THREAD_" + std::to_string(platform_current_thread_id());
        const int g = thread_group_open(name.c_str());
        thread_group_set_max(2, g);
        children = thread_group_start(wait_at_gate, &child_gate, nullptr, nullptr, nullptr, nullptr, nullptr, g);
        child_group = g;
        thread_group_wait(g);
        thread_group_destroy(g);
        return 1;
    };
    ASSERT_NE(thread_start(worker, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, parent), 0u);
    ASSERT_TRUE(eventually([] { return child_group.load() >= 0 && child_gate.started.load() == 2; }));
    EXPECT_EQ(children.load(), 2);
    ASSERT_TRUE(finishes([parent] { thread_group_stop(nullptr, 1, 0, parent); }));
    EXPECT_EQ(thread_group_count(parent), 0);
    EXPECT_EQ(thread_group_count(child_group.load()), 0);
    // A stopped-hard group takes no new threads.
    Gate gate;
    gate.open = true;
    EXPECT_EQ(thread_start(wait_at_gate, &gate, nullptr, nullptr, nullptr, nullptr, nullptr, parent), 0u);
    thread_group_destroy(parent);
}

TEST(ThreadStart, WaitsWhileTheShutdownLockIsHeld)
{
    Gate gate;
    gate.open = true;
    const int group = thread_group_open(unique_name("Shutdown").c_str());
    thread_group_set_max(1, group);
    lock_shutdown();
    std::atomic<uint32_t> started{0};
    std::atomic<bool> returned{false};
    std::thread starter([&] {
        started = thread_start(wait_at_gate, &gate, nullptr, nullptr, nullptr, nullptr, nullptr, group);
        returned = true;
    });
    EXPECT_FALSE(eventually([&] { return returned.load(); }, 150ms));
    EXPECT_EQ(gate.started.load(), 0);
    unlock_shutdown();
    starter.join();
    EXPECT_NE(started.load(), 0u);
    thread_group_wait(group);
    thread_group_destroy(group);
}

// A worker that ends with a restart while the stop sequence holds the
// shutdown lock and stops its group: neither may wait for the other.
std::atomic<bool> g_in_predicate{false};
std::atomic<bool> g_stopper_has_shutdown{false};

int restart_after_stopper_holds_shutdown(int)
{
    g_in_predicate = true;
    eventually([] { return g_stopper_has_shutdown.load(); });
    return 1;
}

TEST(ThreadStart, RestartDoesNotDeadlockAgainstTheStopSequence)
{
    g_in_predicate = false;
    g_stopper_has_shutdown = false;
    const int group = thread_group_open(unique_name("Race").c_str());
    thread_group_set_max(1, group);
    ASSERT_EQ(thread_group_start(count_and_return_one, nullptr, restart_after_stopper_holds_shutdown, nullptr,
                                 nullptr, nullptr, nullptr, group),
              1);
    ASSERT_TRUE(eventually([] { return g_in_predicate.load(); }));
    EXPECT_TRUE(finishes([group] {
        lock_shutdown();
        g_stopper_has_shutdown = true;
        thread_group_stop("DataForDownload", 1, 0, group);
        unlock_shutdown();
    }));
    EXPECT_TRUE(finishes([group] { thread_group_wait(group); }));
    EXPECT_EQ(thread_group_count(group), 0);
    thread_group_destroy(group);
}

TEST(ThreadGroups, DestroyWhileAThreadRunsLeavesItSafe)
{
    static Gate gate;
    static int group;
    static std::atomic<int> added{0};
    gate.started = 0;
    gate.open = false;
    added = 0;
    group = thread_group_open(unique_name("Orphan").c_str());
    thread_group_set_max(1, group);
    ThreadMain body = [](void*) -> int {
        wait_at_gate(&gate);
        added = thread_data_add(nullptr, nullptr, count_destruction, platform_current_thread_id(), group);
        return 1;
    };
    const uint32_t id = thread_start(body, nullptr, always_restart, nullptr, nullptr, nullptr, nullptr, group);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(eventually([] { return gate.started.load() == 1; }));
    thread_group_destroy(group);
    EXPECT_EQ(thread_group_count(group), 0);
    g_destroyed = 0;
    gate.open = true;
    // The thread still reaches its data and, on its end, its data is freed.
    EXPECT_TRUE(eventually([] { return g_destroyed.load() == 1; }));
    EXPECT_EQ(added.load(), 1);
}

TEST(ThreadGroups, ConfiguredCountIsReadFromItsSourceEachTime)
{
    static std::atomic<int> wanted{3};
    thread_set_configured_count_source(nullptr);
    EXPECT_EQ(thread_configured_count(), 0);
    thread_set_configured_count_source([] { return wanted.load(); });
    EXPECT_EQ(thread_configured_count(), 3);
    wanted = 9;  // changed while the program runs
    EXPECT_EQ(thread_configured_count(), 9);
    thread_set_configured_count_source(nullptr);
}

TEST(ThreadGroups, TopUpAddsOneWorkerWithTheCallersParameters)
{
    static int group;
    static std::atomic<int> top_up_result{-1};
    static std::atomic<bool> claimed{false};
    static Gate gate;
    Config* main = nullptr;
    config_set_defaults(&main, 1);
    config_of_thread() = nullptr;
    for (int threads : {1, 4}) {
        main->number_of_threads = threads;
        gate.started = 0;
        gate.open = false;
        top_up_result = -1;
        claimed = false;
        group = thread_group_open(unique_name("TopUp").c_str());
        thread_group_set_max(2, group);
        ThreadMain body = [](void* arg) -> int {
            // The worker it adds runs this too; only the first one tops up.
            if (arg && !claimed.exchange(true))
                top_up_result = thread_group_top_up(group);
            return wait_at_gate(&gate);
        };
        static int first_marker = 1;
        ASSERT_NE(thread_start(body, &first_marker, nullptr, nullptr, nullptr, nullptr, nullptr, group), 0u);
        ASSERT_TRUE(eventually([] { return top_up_result.load() != -1; }));
        EXPECT_EQ(top_up_result.load(), threads > 1 ? 1 : 0);
        EXPECT_EQ(thread_group_count(group), threads > 1 ? 2 : 1);
        gate.open = true;
        thread_group_wait(group);
        thread_group_destroy(group);
    }
    EXPECT_EQ(thread_group_top_up(group), 0);  // not a thread of any group
    config_of_thread() = main;
    config_free();
}

}  // namespace
