// Threads of the program: creation behind a start gate, small non-zero ids,
// sleeps, and a cooperative stop.
//
// Every thread (the main thread and threads made elsewhere included) has a
// stop request. Once a thread is asked to stop, its blocking points give up:
// event waits and sleeps return early, the sockets it registered are shut
// down so that blocking socket calls return, and platform_stop_requested()
// answers true so that loops can leave. The thread then returns through its
// normal path, releasing what it holds.
//
// Every function here may also be called from thread-local destructors,
// including those that run after this layer's own record of a thread not
// made here has been destroyed (such a leaving thread keeps its id and is
// never asked to stop again).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

struct PlatformThread;
using ThreadHandle = std::shared_ptr<PlatformThread>;
using PlatformThreadMain = int (*)(void* arg);

// Creates a thread that waits at its start gate until platform_thread_resume;
// nullptr when the system refuses. The thread's id is known at once.
ThreadHandle platform_thread_create(PlatformThreadMain main, void* arg);
void platform_thread_resume(const ThreadHandle& thread);

uint32_t platform_thread_id(const ThreadHandle& thread);
// The calling thread's id (assigned on first use; never 0).
uint32_t platform_current_thread_id();

// Waits until the thread has left (its thread-local objects included).
// timeout_ms < 0 waits forever; true when it has ended.
bool platform_thread_wait(const ThreadHandle& thread, int64_t timeout_ms = -1);
bool platform_thread_finished(const ThreadHandle& thread);
int platform_thread_exit_code(const ThreadHandle& thread);

// Asks the thread to stop and wakes its blocking points. Does not wait.
void platform_thread_request_stop(const ThreadHandle& thread);
bool platform_thread_stop_requested(const ThreadHandle& thread);

// Shuts down the sockets the thread has registered, as a stop does, without
// asking it to stop: a transfer of it that is no longer wanted ends at once
// and the thread goes on. Sockets it registers afterwards are not touched.
void platform_thread_interrupt_sockets(const ThreadHandle& thread);

// Whether the calling thread has been asked to stop.
bool platform_stop_requested();

// The calling thread's handle, so that another thread can ask it to stop
// (the main thread when it runs work that a stop must end).
ThreadHandle platform_current_thread();
// Withdraws a stop request of the calling thread once the work that was to
// stop has left, so that the thread's own shutdown is not cut short.
void platform_stop_clear();

// Sleeps; returns false when cut short by a stop request.
bool platform_sleep_ms(int64_t ms);

// Sockets of the calling thread that a stop shuts down (SHUT_RDWR) so that
// blocking calls on them return. Unregister before closing the descriptor.
// A descriptor registered after the stop request is shut down at once.
void platform_register_fd(int fd);
void platform_unregister_fd(int fd);

// A wait of the calling thread on (mutex, condition) that a stop request
// must interrupt: while the scope lives, a stop request takes `mutex` and
// notifies `cond`. The waiter must re-check platform_stop_requested() in its
// wait predicate. Used by events and by locks whose waits a stop must break.
class StopWakeScope {
public:
    StopWakeScope(std::mutex& mutex, std::condition_variable& cond);
    ~StopWakeScope();
    StopWakeScope(const StopWakeScope&) = delete;
    StopWakeScope& operator=(const StopWakeScope&) = delete;

private:
    bool active_;
};
