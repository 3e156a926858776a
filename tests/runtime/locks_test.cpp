#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "runtime/locks.h"

namespace {

using namespace std::chrono_literals;

// Waits up to `limit` for `flag`; true when it became set.
bool wait_for_flag(const std::atomic<bool>& flag, std::chrono::milliseconds limit = 5000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Takes a lock on another thread; `taken` is set once it holds it.
struct Taker {
    std::atomic<bool> taken{false};
    std::atomic<bool> release{false};
    std::thread thread;
    void run(void (*lock)(), void (*unlock)())
    {
        thread = std::thread([this, lock, unlock] {
            lock();
            taken = true;
            while (!release.load())
                std::this_thread::sleep_for(1ms);
            unlock();
        });
    }
    ~Taker()
    {
        release = true;
        if (thread.joinable())
            thread.join();
    }
};

TEST(Locks, UnlockOfALockNeverTakenDoesNothing)
{
    unlock_stats_map();
    unlock_stats_map();
    Taker other;
    other.run(lock_stats_map, unlock_stats_map);
    EXPECT_TRUE(wait_for_flag(other.taken));
    other.release = true;
}

TEST(Locks, OwnerTakesTwiceAndMustReleaseTwice)
{
    lock_visited();
    lock_visited();
    Taker other;
    other.run(lock_visited, unlock_visited);
    unlock_visited();
    EXPECT_FALSE(wait_for_flag(other.taken, 100ms));
    unlock_visited();
    EXPECT_TRUE(wait_for_flag(other.taken));
    other.release = true;
}

TEST(Locks, ReleaseByAThreadThatDoesNotHoldTheLockIsIgnored)
{
    lock_cookies();
    std::thread([] { unlock_cookies(); }).join();
    Taker other;
    other.run(lock_cookies, unlock_cookies);
    EXPECT_FALSE(wait_for_flag(other.taken, 100ms));
    unlock_cookies();
    EXPECT_TRUE(wait_for_flag(other.taken));
    other.release = true;
}

TEST(Locks, ThreadsAreExcludedFromEachOther)
{
    long counter = 0;  // deliberately not atomic: the lock guards it
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&counter] {
            for (int i = 0; i < 20000; ++i) {
                LockGuard guard(lock_queue, unlock_queue);
                LockGuard again(lock_queue, unlock_queue);  // re-entrant inside
                ++counter;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter, 8L * 20000);
}

// Waiters that had to go to sleep behind a long holder are each woken in
// turn: no release is lost between them.
TEST(Locks, EverySleepingWaiterGetsTheLock)
{
    constexpr int kWaiters = 6;
    lock_rate_limit();
    std::atomic<int> done{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < kWaiters; ++t) {
        waiters.emplace_back([&done] {
            LockGuard guard(lock_rate_limit, unlock_rate_limit);
            std::this_thread::sleep_for(2ms);  // the others sleep meanwhile
            done.fetch_add(1);
        });
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(done.load(), 0);
    unlock_rate_limit();
    for (auto& thread : waiters)
        thread.join();
    EXPECT_EQ(done.load(), kWaiters);
    Taker after;
    after.run(lock_rate_limit, unlock_rate_limit);
    EXPECT_TRUE(wait_for_flag(after.taken));
    after.release = true;
}

TEST(Locks, GuardReleasesEarlyOnce)
{
    {
        LockGuard guard(lock_host_dirs, unlock_host_dirs);
        guard.release();
        Taker other;
        other.run(lock_host_dirs, unlock_host_dirs);
        EXPECT_TRUE(wait_for_flag(other.taken));
        other.release = true;
    }
    Taker after;
    after.run(lock_host_dirs, unlock_host_dirs);
    EXPECT_TRUE(wait_for_flag(after.taken));
    after.release = true;
}

TEST(Locks, LockOfAnEndedHolderPassesToTheNextWaiter)
{
    std::thread([] {
        lock_auth_cache();
        lock_auth_cache();
        // ends without releasing
    }).join();
    Taker other;
    other.run(lock_auth_cache, unlock_auth_cache);
    EXPECT_TRUE(wait_for_flag(other.taken));
    other.release = true;
}

TEST(Locks, ShutdownTakeGivesUpWhenTheWaiterIsStopped)
{
    lock_shutdown();
    std::atomic<int> outcome{-1};
    ThreadHandle waiter = platform_thread_create(
        [](void* arg) -> int {
            static_cast<std::atomic<int>*>(arg)->store(lock_shutdown_or_stop());
            return 0;
        },
        &outcome);
    ASSERT_TRUE(waiter);
    platform_thread_resume(waiter);
    EXPECT_FALSE(platform_thread_wait(waiter, 100));
    platform_thread_request_stop(waiter);
    EXPECT_TRUE(platform_thread_wait(waiter, 5000));
    EXPECT_EQ(outcome.load(), 0);
    unlock_shutdown();
    EXPECT_EQ(lock_shutdown_or_stop(), 1);
    unlock_shutdown();
}

// Ends the process with code 3 as soon as another thread gets the shutdown
// lock; with code 0 when none does before the exit handlers end.
void exit_3_when_the_shutdown_lock_is_free()
{
    std::thread([] {
        lock_shutdown();
        _exit(3);
    }).detach();
    std::atexit([] { std::this_thread::sleep_for(300ms); });
}

// exit() runs the calling thread's thread-local clean-up, which frees the
// locks a thread still holds when it ends. The shutdown lock taken for good
// must outlive it: a thread waiting for it would otherwise run on while the
// process tears itself down.
TEST(LocksDeathTest, ShutdownLockTakenForGoodStaysHeldThroughExit)
{
    EXPECT_EXIT(
        {
            lock_shutdown_for_good();
            unlock_shutdown();  // an unmatched release does not give it up either
            exit_3_when_the_shutdown_lock_is_free();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(LocksDeathTest, ShutdownLockTakenForGoodOutlivesItsThread)
{
    EXPECT_EXIT(
        {
            std::thread([] { lock_shutdown_for_good(); }).join();
            exit_3_when_the_shutdown_lock_is_free();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

#if defined(__SANITIZE_THREAD__)
#define HARVEL_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HARVEL_UNDER_TSAN 1
#endif
#endif

// The locks are taken by an atomic exchange, which the thread sanitizer does
// not see by itself; told about them, it finds two locks taken in both
// orders, even by one thread at different times.
TEST(LocksDeathTest, ThreadSanitizerSeesAnOrderInversion)
{
#ifndef HARVEL_UNDER_TSAN
    GTEST_SKIP() << "only a thread-sanitizer build reports lock-order inversions";
#else
    EXPECT_EXIT(
        {
            lock_visited();
            lock_queue();
            unlock_queue();
            unlock_visited();
            lock_queue();
            lock_visited();
            unlock_visited();
            unlock_queue();
            std::exit(0);
        },
        testing::ExitedWithCode(66), "lock-order-inversion");  // the sanitizer's exit code
#endif
}

// ---- per-file locks ----------------------------------------------------------

std::string unique_path(const char* tag)
{
    return std::string("/mirror/") + tag + "/" + std::to_string(getpid()) + "/" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST(NamedMutex, SamePathIsSerialisedAndReentrant)
{
    const std::string path = unique_path("same");
    NamedMutex* outer = named_mutex_lock(path.c_str());
    NamedMutex* inner = named_mutex_lock(path.c_str());
    ASSERT_NE(outer, nullptr);
    ASSERT_NE(inner, nullptr);

    std::atomic<bool> taken{false};
    std::thread other([&] {
        NamedMutex* h = named_mutex_lock(path.c_str());
        taken = true;
        EXPECT_EQ(named_mutex_unlock(h), 1);
    });
    EXPECT_EQ(named_mutex_unlock(inner), 1);
    EXPECT_FALSE(wait_for_flag(taken, 100ms));
    EXPECT_EQ(named_mutex_unlock(outer), 1);
    EXPECT_TRUE(wait_for_flag(taken));
    other.join();
}

TEST(NamedMutex, DifferentPathsDoNotWait)
{
    const std::string a = unique_path("a");
    const std::string b = unique_path("b");
    NamedMutex* held = named_mutex_lock(a.c_str());
    std::atomic<bool> taken{false};
    std::thread other([&] {
        NamedMutex* h = named_mutex_lock(b.c_str());
        taken = true;
        named_mutex_unlock(h);
    });
    EXPECT_TRUE(wait_for_flag(taken));
    other.join();
    named_mutex_unlock(held);
}

TEST(NamedMutex, AnotherProcessWaitsForTheHolder)
{
    const std::string path = unique_path("fork");
    NamedMutex* held = named_mutex_lock(path.c_str());
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        // The child does not inherit the parent's hold: it must wait.
        NamedMutex* h = named_mutex_lock(path.c_str());
        const char got = 'g';
        ssize_t ignored = write(report[1], &got, 1);
        (void)ignored;
        named_mutex_unlock(h);
        _exit(0);
    }
    close(report[1]);
    pollfd p = {report[0], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0) << "the child took the lock while the parent held it";
    named_mutex_unlock(held);
    EXPECT_EQ(poll(&p, 1, 10000), 1);
    char got = 0;
    EXPECT_EQ(read(report[0], &got, 1), 1);
    EXPECT_EQ(got, 'g');
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(NamedMutex, LockFilesLiveOutsideTheMirror)
{
    const std::string path = unique_path("where");
    NamedMutex* h = named_mutex_lock(path.c_str());
    const std::string dir = named_mutex_dir();
    EXPECT_NE(dir.find("harvel-locks"), std::string::npos);
    EXPECT_EQ(access(dir.c_str(), W_OK), 0);
    named_mutex_unlock(h);
}


TEST(NamedMutex, LockFileIsRemovedOnReleaseAndProcessesStillExcludeEachOther)
{
    const std::string path = unique_path("churn");
    const std::string lock_file = named_mutex_file(path.c_str());
    char counter_name[] = "/tmp/harvel-lock-counter-XXXXXX";
    const int counter_fd = mkstemp(counter_name);
    ASSERT_GE(counter_fd, 0);
    close(counter_fd);

    // Several processes increment a shared counter under the lock while every
    // release removes the lock file: no increment may be lost.
    constexpr int kProcesses = 4;
    constexpr int kRounds = 150;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0; i < kRounds; ++i) {
                NamedMutex* h = named_mutex_lock(path.c_str());
                FILE* f = std::fopen(counter_name, "r+");
                long value = 0;
                if (std::fscanf(f, "%ld", &value) != 1) value = 0;
                std::rewind(f);
                std::fprintf(f, "%ld\n", value + 1);
                std::fclose(f);
                named_mutex_unlock(h);
            }
            _exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    FILE* f = std::fopen(counter_name, "r");
    ASSERT_NE(f, nullptr);
    long value = 0;
    EXPECT_EQ(std::fscanf(f, "%ld", &value), 1);
    std::fclose(f);
    unlink(counter_name);
    EXPECT_EQ(value, kProcesses * kRounds);
    EXPECT_NE(access(lock_file.c_str(), F_OK), 0) << "lock file left behind: " << lock_file;
}

}  // namespace
