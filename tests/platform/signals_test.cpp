#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/signals.h"
#include "runtime/locks.h"

namespace {

using namespace std::chrono_literals;

// Interrupts must be blocked before the first thread of the test program
// starts, as the program's main does.
const bool g_blocked = [] {
    signals_block();
    return true;
}();

std::atomic<int> g_last_signal{0};
std::atomic<int> g_calls{0};
std::atomic<bool> g_on_main_thread{false};
std::thread::id g_main_thread;

void handler(int sig)
{
    // The handler runs as ordinary code: it may take locks.
    LockGuard guard(lock_console, unlock_console);
    g_on_main_thread = std::this_thread::get_id() == g_main_thread;
    g_last_signal = sig;
    ++g_calls;
}

bool wait_for_calls(int calls)
{
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (g_calls.load() < calls)
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        else
            std::this_thread::sleep_for(2ms);
    return true;
}

TEST(Signals, InterruptsReachTheHandlerThread)
{
    ASSERT_TRUE(g_blocked);
    g_main_thread = std::this_thread::get_id();
    ASSERT_EQ(signals_start(handler), 1);
    const int before = g_calls.load();

    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    ASSERT_TRUE(wait_for_calls(before + 1));
    EXPECT_EQ(g_last_signal.load(), SIGINT);
    EXPECT_FALSE(g_on_main_thread.load());

    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_TRUE(wait_for_calls(before + 2));
    EXPECT_EQ(g_last_signal.load(), SIGTERM);
}

TEST(Signals, InterruptIsTakenWhileOtherThreadsRun)
{
    ASSERT_EQ(signals_start(handler), 1);
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load())
            std::this_thread::sleep_for(1ms);
    });
    const int before = g_calls.load();
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    EXPECT_TRUE(wait_for_calls(before + 1));
    stop = true;
    busy.join();
}

TEST(Signals, WriteToAClosedPeerFailsInsteadOfEndingTheProgram)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[1]);
    const char byte = 'x';
    EXPECT_EQ(write(pair[0], &byte, 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(pair[0]);
}

}  // namespace
