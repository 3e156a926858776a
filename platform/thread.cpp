#include "platform/thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

struct PlatformThread {
    uint32_t id = 0;
    PlatformThreadMain main = nullptr;
    void* arg = nullptr;

    // Start gate and end of the thread.
    std::mutex state_mutex;
    std::condition_variable state_changed;
    bool released = false;
    bool finished = false;
    int exit_code = 0;

    // Stop request and the blocking points it must wake.
    std::atomic<bool> stop{false};
    std::mutex stop_mutex;
    std::vector<int> fds;
    std::vector<std::pair<std::mutex*, std::condition_variable*>> waits;

    // Sleeps wait here.
    std::mutex sleep_mutex;
    std::condition_variable sleep_cond;
};

namespace {

std::atomic<uint32_t> g_next_id{1};

uint32_t next_thread_id()
{
    uint32_t id;
    do {
        id = g_next_id.fetch_add(1, std::memory_order_relaxed);
    } while (id == 0);
    return id;
}

// Plain thread-locals (nothing to destroy, so readable until the thread is
// gone): the calling thread's id, and whether its record below has already
// been destroyed.
thread_local uint32_t t_thread_id = 0;
thread_local bool t_slot_gone = false;

// The calling thread's record. For threads made here it is set before the
// thread runs anything else, so it is the first thread-local object built in
// that thread and the last destroyed: its destructor marks the end of the
// thread after every other thread-local object is gone. In other threads it
// is built on the first call into this layer, so thread-local objects built
// before that call are destroyed after it.
struct ThreadSlot {
    ThreadHandle self;
    bool managed = false;
    ~ThreadSlot()
    {
        t_slot_gone = true;
        if (!self || !managed)
            return;
        {
            std::lock_guard<std::mutex> hold(self->state_mutex);
            self->finished = true;
        }
        self->state_changed.notify_all();
    }
};

ThreadSlot& thread_slot()
{
    thread_local ThreadSlot slot;
    return slot;
}

// The record that stands in for a thread whose own record is gone, while
// its last thread-local destructors run (one closing a socket, say). Such a
// thread is leaving: nothing asks it to stop any more. Never destroyed.
PlatformThread& late_record()
{
    alignas(PlatformThread) static unsigned char storage[sizeof(PlatformThread)];
    static PlatformThread* record = new (storage) PlatformThread();
    return *record;
}

PlatformThread& current_thread()
{
    if (t_slot_gone)
        return late_record();
    ThreadSlot& slot = thread_slot();
    if (!slot.self) {
        slot.self = std::make_shared<PlatformThread>();
        slot.self->id = next_thread_id();
    }
    t_thread_id = slot.self->id;
    return *slot.self;
}

void thread_body(ThreadHandle self)
{
    // Interrupts are taken by the signal thread alone.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    ThreadSlot& slot = thread_slot();
    slot.self = self;
    slot.managed = true;
    t_thread_id = self->id;

    {
        std::unique_lock<std::mutex> hold(self->state_mutex);
        self->state_changed.wait(hold, [&] { return self->released; });
    }
    // The main routine runs even when a stop came before the start: it is
    // the routine that records the thread's end.
    const int code = self->main(self->arg);
    std::lock_guard<std::mutex> hold(self->state_mutex);
    self->exit_code = code;
}

}  // namespace

ThreadHandle platform_thread_create(PlatformThreadMain main, void* arg)
{
    if (!main)
        return nullptr;
    ThreadHandle thread = std::make_shared<PlatformThread>();
    thread->id = next_thread_id();
    thread->main = main;
    thread->arg = arg;
    try {
        std::thread(thread_body, thread).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    return thread;
}

void platform_thread_resume(const ThreadHandle& thread)
{
    if (!thread)
        return;
    {
        std::lock_guard<std::mutex> hold(thread->state_mutex);
        thread->released = true;
    }
    thread->state_changed.notify_all();
}

uint32_t platform_thread_id(const ThreadHandle& thread) { return thread ? thread->id : 0; }

uint32_t platform_current_thread_id()
{
    if (t_slot_gone)
        return t_thread_id;  // the id the thread had
    return current_thread().id;
}

bool platform_thread_wait(const ThreadHandle& thread, int64_t timeout_ms)
{
    if (!thread)
        return true;
    std::unique_lock<std::mutex> hold(thread->state_mutex);
    if (timeout_ms < 0) {
        thread->state_changed.wait(hold, [&] { return thread->finished; });
        return true;
    }
    return thread->state_changed.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                                          [&] { return thread->finished; });
}

bool platform_thread_finished(const ThreadHandle& thread)
{
    if (!thread)
        return true;
    std::lock_guard<std::mutex> hold(thread->state_mutex);
    return thread->finished;
}

int platform_thread_exit_code(const ThreadHandle& thread)
{
    if (!thread)
        return 0;
    std::lock_guard<std::mutex> hold(thread->state_mutex);
    return thread->exit_code;
}

namespace {

// The caller holds the thread's stop_mutex.
void shut_down_sockets(PlatformThread& thread)
{
    for (int fd : thread.fds)
        shutdown(fd, SHUT_RDWR);
}

}  // namespace

void platform_thread_request_stop(const ThreadHandle& thread)
{
    if (!thread)
        return;
    thread->stop.store(true);
    std::lock_guard<std::mutex> hold(thread->stop_mutex);
    shut_down_sockets(*thread);
    for (auto& [mutex, cond] : thread->waits) {
        // Taking the waiter's mutex orders this wake-up after its last
        // check of the stop request, so the wake-up cannot be missed.
        std::lock_guard<std::mutex> waiter(*mutex);
        cond->notify_all();
    }
}

bool platform_thread_stop_requested(const ThreadHandle& thread) { return thread && thread->stop.load(); }

void platform_thread_interrupt_sockets(const ThreadHandle& thread)
{
    if (!thread)
        return;
    std::lock_guard<std::mutex> hold(thread->stop_mutex);
    shut_down_sockets(*thread);
}

bool platform_stop_requested() { return current_thread().stop.load(); }

ThreadHandle platform_current_thread()
{
    if (t_slot_gone)
        return nullptr;
    current_thread();
    return thread_slot().self;
}

void platform_stop_clear() { current_thread().stop.store(false); }

bool platform_sleep_ms(int64_t ms)
{
    PlatformThread& self = current_thread();
    if (ms <= 0)
        return !self.stop.load();
    StopWakeScope wake(self.sleep_mutex, self.sleep_cond);
    std::unique_lock<std::mutex> hold(self.sleep_mutex);
    const bool stopped = self.sleep_cond.wait_for(hold, std::chrono::milliseconds(ms),
                                                  [&] { return self.stop.load(); });
    return !stopped;
}

void platform_register_fd(int fd)
{
    if (fd < 0)
        return;
    PlatformThread& self = current_thread();
    std::lock_guard<std::mutex> hold(self.stop_mutex);
    self.fds.push_back(fd);
    if (self.stop.load())
        shutdown(fd, SHUT_RDWR);
}

void platform_unregister_fd(int fd)
{
    PlatformThread& self = current_thread();
    std::lock_guard<std::mutex> hold(self.stop_mutex);
    auto it = std::find(self.fds.begin(), self.fds.end(), fd);
    if (it != self.fds.end())
        self.fds.erase(it);
}

StopWakeScope::StopWakeScope(std::mutex& mutex, std::condition_variable& cond) : active_(true)
{
    PlatformThread& self = current_thread();
    std::lock_guard<std::mutex> hold(self.stop_mutex);
    self.waits.emplace_back(&mutex, &cond);
}

StopWakeScope::~StopWakeScope()
{
    if (!active_)
        return;
    PlatformThread& self = current_thread();
    std::lock_guard<std::mutex> hold(self.stop_mutex);
    if (!self.waits.empty())
        self.waits.pop_back();
}
