#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

std::atomic<InterruptHandler> g_handler{nullptr};
std::once_flag g_thread_once;
bool g_thread_running = false;

sigset_t interrupt_set()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void interrupt_thread()
{
    const sigset_t set = interrupt_set();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
            continue;
        if (InterruptHandler handler = g_handler.load())
            handler(sig);
    }
}

}  // namespace

void signals_block()
{
    const sigset_t set = interrupt_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

int signals_start(InterruptHandler handler)
{
    signals_block();
    g_handler.store(handler);
    std::call_once(g_thread_once, [] {
        try {
            std::thread(interrupt_thread).detach();
            g_thread_running = true;
        } catch (const std::system_error&) {
            g_thread_running = false;
        }
    });
    return g_thread_running ? 1 : 0;
}
