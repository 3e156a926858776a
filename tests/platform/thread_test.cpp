#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/thread.h"

namespace {

using namespace std::chrono_literals;

TEST(PlatformThread, EveryThreadHasItsOwnNonZeroId)
{
    const uint32_t main_id = platform_current_thread_id();
    EXPECT_NE(main_id, 0u);
    EXPECT_EQ(platform_current_thread_id(), main_id);
    std::set<uint32_t> ids = {main_id};
    for (int i = 0; i < 4; ++i) {
        uint32_t seen = 0;
        std::thread([&] { seen = platform_current_thread_id(); }).join();
        EXPECT_NE(seen, 0u);
        ids.insert(seen);
    }
    EXPECT_EQ(ids.size(), 5u);
}

TEST(PlatformThread, ThreadWaitsAtItsGateUntilResumed)
{
    struct Arg {
        std::atomic<bool> ran{false};
        std::atomic<uint32_t> id{0};
    } arg;
    ThreadHandle t = platform_thread_create(
        [](void* p) -> int {
            auto* a = static_cast<Arg*>(p);
            a->id = platform_current_thread_id();
            a->ran = true;
            return 42;
        },
        &arg);
    ASSERT_TRUE(t);
    EXPECT_NE(platform_thread_id(t), 0u);
    EXPECT_FALSE(platform_thread_wait(t, 100));
    EXPECT_FALSE(arg.ran.load());
    platform_thread_resume(t);
    EXPECT_TRUE(platform_thread_wait(t, 5000));
    EXPECT_TRUE(platform_thread_finished(t));
    EXPECT_TRUE(arg.ran.load());
    EXPECT_EQ(arg.id.load(), platform_thread_id(t));
    EXPECT_EQ(platform_thread_exit_code(t), 42);
}

TEST(PlatformThread, ThreadLocalObjectsAreGoneWhenTheWaitReturns)
{
    static std::atomic<bool> destroyed{false};
    struct Local {
        ~Local() { destroyed = true; }
    };
    ThreadHandle t = platform_thread_create(
        [](void*) -> int {
            thread_local Local local;
            (void)local;
            return 0;
        },
        nullptr);
    platform_thread_resume(t);
    ASSERT_TRUE(platform_thread_wait(t, 5000));
    EXPECT_TRUE(destroyed.load());
}

// Starts `body` on a managed thread, lets it block, stops it, and checks
// that it leaves promptly with the result it reports.
void expect_stop_ends(int (*body)(void*), void* arg)
{
    ThreadHandle t = platform_thread_create(body, arg);
    ASSERT_TRUE(t);
    platform_thread_resume(t);
    EXPECT_FALSE(platform_thread_wait(t, 100)) << "the thread did not block";
    platform_thread_request_stop(t);
    EXPECT_TRUE(platform_thread_stop_requested(t));
    ASSERT_TRUE(platform_thread_wait(t, 5000)) << "the stop did not wake the thread";
    EXPECT_EQ(platform_thread_exit_code(t), 1);
}

TEST(PlatformThread, StopWakesAnEventWait)
{
    auto event = event_create(true, false);
    expect_stop_ends(
        [](void* p) -> int {
            const WaitResult r = event_wait(static_cast<Event*>(p), -1);
            return r == WaitResult::Stopped && platform_stop_requested() ? 1 : 0;
        },
        event.get());
}

TEST(PlatformThread, StopWakesATimedEventWait)
{
    auto event = event_create(false, false);
    expect_stop_ends(
        [](void* p) -> int { return event_wait(static_cast<Event*>(p), 600000) == WaitResult::Stopped ? 1 : 0; },
        event.get());
}

TEST(PlatformThread, StopCutsASleepShort)
{
    expect_stop_ends([](void*) -> int { return platform_sleep_ms(600000) ? 0 : 1; }, nullptr);
}

TEST(PlatformThread, StopWakesABlockingReadOnARegisteredSocket)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    expect_stop_ends(
        [](void* p) -> int {
            const int fd = *static_cast<int*>(p);
            platform_register_fd(fd);
            char byte;
            const ssize_t n = read(fd, &byte, 1);  // blocks: the peer sends nothing
            platform_unregister_fd(fd);
            return n == 0 ? 1 : 0;
        },
        &pair[0]);
    close(pair[0]);
    close(pair[1]);
}

// An interrupt ends the blocking read on the thread's registered socket but
// asks no stop: the thread sleeps on afterwards, and a socket it registers
// later is left alone.
TEST(PlatformThread, InterruptEndsABlockingReadWithoutAStop)
{
    int pair[2];
    int later[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, later), 0);
    struct Arg {
        int fd;
        int later_fd;
        std::atomic<bool> reading{false};
    } arg{pair[0], later[0]};
    ThreadHandle t = platform_thread_create(
        [](void* p) -> int {
            auto* a = static_cast<Arg*>(p);
            platform_register_fd(a->fd);
            a->reading = true;
            char byte;
            const ssize_t n = read(a->fd, &byte, 1);  // blocks: the peer sends nothing
            platform_unregister_fd(a->fd);
            const bool slept = platform_sleep_ms(20);
            platform_register_fd(a->later_fd);
            const ssize_t m = read(a->later_fd, &byte, 1);  // the test sends a byte
            platform_unregister_fd(a->later_fd);
            return n == 0 && slept && !platform_stop_requested() && m == 1 ? 1 : 0;
        },
        &arg);
    platform_thread_resume(t);
    while (!arg.reading.load())
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // into the read
    platform_thread_interrupt_sockets(t);
    ASSERT_EQ(write(later[1], "x", 1), 1);
    ASSERT_TRUE(platform_thread_wait(t, 5000));
    EXPECT_EQ(platform_thread_exit_code(t), 1);
    EXPECT_FALSE(platform_thread_stop_requested(t));
    for (int fd : {pair[0], pair[1], later[0], later[1]})
        close(fd);
}

TEST(PlatformThread, SocketRegisteredAfterTheStopIsShutAtOnce)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    struct Arg {
        int fd;
        std::atomic<bool> go{false};
    } arg{pair[0]};
    ThreadHandle t = platform_thread_create(
        [](void* p) -> int {
            auto* a = static_cast<Arg*>(p);
            while (!a->go.load())
                std::this_thread::sleep_for(1ms);
            platform_register_fd(a->fd);
            char byte;
            const ssize_t n = read(a->fd, &byte, 1);
            platform_unregister_fd(a->fd);
            return n == 0 ? 1 : 0;
        },
        &arg);
    platform_thread_resume(t);
    platform_thread_request_stop(t);
    arg.go = true;
    ASSERT_TRUE(platform_thread_wait(t, 5000));
    EXPECT_EQ(platform_thread_exit_code(t), 1);
    close(pair[0]);
    close(pair[1]);
}

// A thread-local object made before the thread's first call into this layer
// is destroyed after the layer's own record of the thread; its destructor may
// still close a socket (a connection kept per thread does so).
struct LateCloser {
    int fd = -1;
    ~LateCloser()
    {
        if (fd >= 0) {
            platform_unregister_fd(fd);
            ::close(fd);
        }
        (void)platform_stop_requested();
        (void)platform_current_thread_id();
        platform_sleep_ms(0);
    }
};
thread_local LateCloser t_late_closer;

TEST(PlatformThread, ThreadLocalDestructorsMayStillCallInAfterTheThreadRecordIsGone)
{
    for (int i = 0; i < 3; ++i) {
        std::thread([] {
            t_late_closer.fd = ::socket(AF_INET, SOCK_STREAM, 0);
            ASSERT_GE(t_late_closer.fd, 0);
            platform_register_fd(t_late_closer.fd);  // the layer's record starts here
        }).join();
    }
}

TEST(PlatformThread, SleepWithoutStopSleepsItsTime)
{
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(platform_sleep_ms(30));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(Event, ManualResetStaysSetUntilReset)
{
    auto event = event_create(true, false);
    EXPECT_EQ(event_wait(event.get(), 0), WaitResult::Timeout);
    event_set(event.get());
    EXPECT_EQ(event_wait(event.get(), 0), WaitResult::Signaled);
    EXPECT_EQ(event_wait(event.get(), -1), WaitResult::Signaled);
    EXPECT_TRUE(event_is_set(event.get()));
    event_reset(event.get());
    EXPECT_FALSE(event_is_set(event.get()));
    EXPECT_EQ(event_wait(event.get(), 10), WaitResult::Timeout);
}

// An end announced on an auto-reset event lets every waiter through, those
// asleep and those to come; neither a wait nor a reset takes it back.
TEST(Event, SetForGoodLetsEveryWaiterThrough)
{
    auto event = event_create(false, false);
    EXPECT_FALSE(event_is_set_for_good(event.get()));
    std::atomic<int> woken{0};
    std::vector<std::thread> sleepers;
    for (int i = 0; i < 3; ++i)
        sleepers.emplace_back([&] {
            if (event_wait(event.get(), 10000) == WaitResult::Signaled)
                ++woken;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    event_set_for_good(event.get());
    for (std::thread& t : sleepers)
        t.join();
    EXPECT_EQ(woken.load(), 3);
    event_reset(event.get());
    EXPECT_EQ(event_wait(event.get(), 0), WaitResult::Signaled);
    EXPECT_EQ(event_wait(event.get(), 0), WaitResult::Signaled);
    EXPECT_TRUE(event_is_set_for_good(event.get()));
}

TEST(Event, AutoResetLetsOneWaitThrough)
{
    auto event = event_create(false, true);
    EXPECT_TRUE(event_is_set(event.get()));
    EXPECT_EQ(event_wait(event.get(), 0), WaitResult::Signaled);
    EXPECT_EQ(event_wait(event.get(), 0), WaitResult::Timeout);

    std::atomic<int> woken{0};
    std::thread a([&] {
        if (event_wait(event.get(), 300) == WaitResult::Signaled)
            ++woken;
    });
    std::thread b([&] {
        if (event_wait(event.get(), 300) == WaitResult::Signaled)
            ++woken;
    });
    std::this_thread::sleep_for(50ms);
    event_set(event.get());
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 1);
}

TEST(Event, SetFromAnotherThreadWakesAWaiter)
{
    auto event = event_create(false, false);
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        event_set(event.get());
    });
    EXPECT_EQ(event_wait(event.get(), 10000), WaitResult::Signaled);
    setter.join();
}

}  // namespace
