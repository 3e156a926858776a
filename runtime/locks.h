// Program-wide locks, one per shared resource.
//
// Every lock is re-entrant for the thread that holds it (take it twice,
// release it twice). A release by a thread that does not hold the lock, or of
// a lock that was never taken, does nothing. When a thread ends while still
// holding a lock, the lock is handed to the next waiter (the shutdown lock
// taken for good excepted).
//
// Nesting orders in use (a later lock is taken while the earlier are held):
//   autosave:      queue, visited, inflight_items, thread_data, state_files
//   Ctrl+C:        shutdown, thread_pool, thread_data, queue, visited, state_files
//   thread start:  shutdown (released at once), then thread_pool
//   printers:      console, console again inside the box redraw
#pragma once

#include <string>

#include <cstdint>

void lock_visited();
void unlock_visited();
void lock_thread_pool();
void unlock_thread_pool();
void lock_rate_limit();
void unlock_rate_limit();
void lock_thread_data();
void unlock_thread_data();
void lock_group_list();
void unlock_group_list();
void lock_queue();
void unlock_queue();
void lock_affinity_counter();
void unlock_affinity_counter();
void lock_affinity_tags();
void unlock_affinity_tags();
void lock_host_dirs();
void unlock_host_dirs();
void lock_stats_lists();
void unlock_stats_lists();
void lock_stats_map();
void unlock_stats_map();
void lock_auth_cache();
void unlock_auth_cache();
void lock_cookies();
void unlock_cookies();
void lock_segment_jobs();
void unlock_segment_jobs();
void lock_segment_results();
void unlock_segment_results();
void lock_file_naming();
void unlock_file_naming();
void lock_console();
void unlock_console();
void lock_shutdown();
void unlock_shutdown();
// Takes lock_shutdown like lock_shutdown(), but gives up and returns 0 when
// the calling thread is asked to stop while it waits (1 when taken). Thread
// start waits this way, so that a worker stopped by the Ctrl+C handler,
// which holds the lock, can still end.
int lock_shutdown_or_stop();
// Takes lock_shutdown for the rest of the process: no release gives up its
// last level, not even the clean-up at the calling thread's end, which for
// the main thread runs inside exit() while other threads may still wait.
void lock_shutdown_for_good();
void lock_form_values();
void unlock_form_values();
void lock_inflight_items();
void unlock_inflight_items();
void lock_state_files();
void unlock_state_files();

// Holds one lock pair for the lifetime of a scope:
//   LockGuard guard(lock_visited, unlock_visited);
class LockGuard {
public:
    using Op = void (*)();
    LockGuard(Op lock, Op unlock) : unlock_(unlock) { lock(); }
    ~LockGuard() { release(); }
    // Releases early; the destructor then does nothing.
    void release()
    {
        if (unlock_) {
            Op op = unlock_;
            unlock_ = nullptr;
            op();
        }
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Op unlock_;
};

// Per-file lock named after a path: serialises writers of the same file
// among the threads of this process and among running copies of the program.
// Different paths never wait for each other (barring a hash collision of
// their lock files). The handle is released and freed by named_mutex_unlock.
struct NamedMutex;
NamedMutex* named_mutex_lock(const char* name);
int named_mutex_unlock(NamedMutex* handle);  // always 1

// Directory holding the lock files of the per-file locks (created on demand).
const char* named_mutex_dir();
// The lock file that stands for `name` while its lock is held.
std::string named_mutex_file(const char* name);
