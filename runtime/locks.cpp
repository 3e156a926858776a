#include "runtime/locks.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"

#if defined(__SANITIZE_THREAD__)
#define HARVEL_TSAN_LOCKS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HARVEL_TSAN_LOCKS 1
#endif
#endif

#ifdef HARVEL_TSAN_LOCKS
#include <sanitizer/tsan_interface.h>
#endif

namespace {

// ThreadSanitizer cannot see a lock taken by an atomic exchange: without
// being told, it would report no lock held in its reports and no order
// inversion among these locks. In a thread-sanitizer build the lock reports
// what it does; its own atomics and inner waits are left out of the analysis
// between the pre and post calls. Elsewhere these compile to nothing.
namespace tsan {
#ifdef HARVEL_TSAN_LOCKS
void created(void* lock) { __tsan_mutex_create(lock, __tsan_mutex_write_reentrant); }
void destroyed(void* lock) { __tsan_mutex_destroy(lock, 0); }
void before_lock(void* lock) { __tsan_mutex_pre_lock(lock, 0); }
void after_lock(void* lock) { __tsan_mutex_post_lock(lock, 0, 0); }
void lock_given_up(void* lock) { __tsan_mutex_post_lock(lock, __tsan_mutex_try_lock_failed, 0); }
void before_unlock(void* lock) { (void)__tsan_mutex_pre_unlock(lock, 0); }
void before_unlock_all(void* lock) { (void)__tsan_mutex_pre_unlock(lock, __tsan_mutex_recursive_unlock); }
void after_unlock(void* lock) { __tsan_mutex_post_unlock(lock, 0); }
#else
void created(void*) {}
void destroyed(void*) {}
void before_lock(void*) {}
void after_lock(void*) {}
void lock_given_up(void*) {}
void before_unlock(void*) {}
void before_unlock_all(void*) {}
void after_unlock(void*) {}
#endif
}  // namespace tsan

// A mutex that its owner may take again, that ignores releases by threads
// that do not hold it, and that can be handed on when its owner ends.
//
// Taking a free lock is one atomic exchange. A taker that finds the lock
// held spins a little (the locks are held for short moments) before it
// sleeps on the condition variable; a release wakes a sleeper only when
// there is one. The release's store of `held` and its read of `sleepers`,
// and a sleeper's count-up and its retry, are all sequentially consistent,
// so that either the release sees the sleeper or the sleeper sees the lock
// free: no wake-up is lost.
struct ReentrantLock {
    std::atomic<bool> held{false};
    std::atomic<std::thread::id> owner{};
    int depth = 0;  // read and written by the owner only
    bool kept = false;  // its last level is never released (owner only)
    std::atomic<int> sleepers{0};
    std::mutex guard;
    std::condition_variable freed;

    static constexpr int kSpins = 100;

    ReentrantLock() { tsan::created(this); }
    ~ReentrantLock() { tsan::destroyed(this); }
    ReentrantLock(const ReentrantLock&) = delete;
    ReentrantLock& operator=(const ReentrantLock&) = delete;

    bool try_take()
    {
        bool expected = false;
        return held.compare_exchange_strong(expected, true);
    }

    bool spin_take()
    {
        for (int i = 0; i < kSpins; ++i) {
            if (!held.load(std::memory_order_relaxed) && try_take())
                return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        return false;
    }

    void become_owner(std::thread::id self)
    {
        owner.store(self, std::memory_order_relaxed);
        depth = 1;
    }

    void acquire()
    {
        tsan::before_lock(this);
        const std::thread::id self = std::this_thread::get_id();
        if (owner.load(std::memory_order_relaxed) == self) {
            ++depth;
        } else {
            if (!try_take() && !spin_take())
                sleep_until_taken();
            become_owner(self);
        }
        tsan::after_lock(this);
    }

    void sleep_until_taken()
    {
        std::unique_lock<std::mutex> hold(guard);
        sleepers.fetch_add(1);
        while (!try_take())
            freed.wait(hold);
        sleepers.fetch_sub(1);
    }

    // As acquire, but gives up when the calling thread is asked to stop.
    bool acquire_unless_stopped()
    {
        tsan::before_lock(this);
        const std::thread::id self = std::this_thread::get_id();
        if (owner.load(std::memory_order_relaxed) == self) {
            ++depth;
        } else {
            if (!try_take() && !spin_take() && !sleep_until_taken_or_stopped()) {
                tsan::lock_given_up(this);
                return false;
            }
            become_owner(self);
        }
        tsan::after_lock(this);
        return true;
    }

    bool sleep_until_taken_or_stopped()
    {
        StopWakeScope wake(guard, freed);
        std::unique_lock<std::mutex> hold(guard);
        sleepers.fetch_add(1);
        bool taken;
        while (!(taken = try_take()) && !platform_stop_requested())
            freed.wait(hold);
        sleepers.fetch_sub(1);
        return taken;
    }

    // Frees the lock (the caller owned it) and wakes a sleeper if any.
    void hand_on()
    {
        owner.store(std::thread::id(), std::memory_order_relaxed);
        held.store(false);
        if (sleepers.load() > 0) {
            { std::lock_guard<std::mutex> hold(guard); }
            freed.notify_one();
        }
    }

    // Returns the depth left after the release, or -1 when the caller does
    // not hold the lock (nothing is changed then). The last level of a lock
    // kept to the end stays.
    int release()
    {
        if (owner.load(std::memory_order_relaxed) != std::this_thread::get_id())
            return -1;
        if (kept && depth == 1)
            return 1;
        tsan::before_unlock(this);
        const int left = --depth;
        if (left == 0)
            hand_on();
        tsan::after_unlock(this);
        return left;
    }

    // Drops every level the calling thread holds; returns how many it held.
    // A lock kept to the end stays taken (0), and its owner becomes no
    // thread: a later thread may be given the ended owner's id, and must not
    // take it for its own.
    int release_all_of_caller()
    {
        if (owner.load(std::memory_order_relaxed) != std::this_thread::get_id())
            return 0;
        if (kept) {
            owner.store(std::thread::id(), std::memory_order_relaxed);
            return 0;
        }
        tsan::before_unlock_all(this);
        const int levels = depth;
        depth = 0;
        hand_on();
        tsan::after_unlock(this);
        return levels;
    }

    // Takes the lock for the rest of the process.
    void acquire_for_good()
    {
        acquire();
        kept = true;
    }

    bool held_by_caller() { return owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
};

// Constructed on first use and never destroyed: threads may still wait on
// a lock while the process runs its exit handlers (the shutdown lock is
// held for good at the end of the program).
template <typename T>
T& leaked_instance()
{
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* instance = new (storage) T();
    return *instance;
}

enum LockIndex {
    LOCK_VISITED,
    LOCK_THREAD_POOL,
    LOCK_RATE_LIMIT,
    LOCK_THREAD_DATA,
    LOCK_GROUP_LIST,
    LOCK_QUEUE,
    LOCK_AFFINITY_COUNTER,
    LOCK_AFFINITY_TAGS,
    LOCK_HOST_DIRS,
    LOCK_STATS_LISTS,
    LOCK_STATS_MAP,
    LOCK_AUTH_CACHE,
    LOCK_COOKIES,
    LOCK_SEGMENT_JOBS,
    LOCK_SEGMENT_RESULTS,
    LOCK_FILE_NAMING,
    LOCK_CONSOLE,
    LOCK_SHUTDOWN,
    LOCK_FORM_VALUES,
    LOCK_INFLIGHT_ITEMS,
    LOCK_STATE_FILES,
    LOCK_COUNT
};

struct LockTable {
    ReentrantLock locks[LOCK_COUNT];
};

LockTable& lock_table() { return leaked_instance<LockTable>(); }

// ---- per-file locks -------------------------------------------------------

}  // namespace

struct NamedMutex {
    std::string key;
    ReentrantLock local;
    int fd = -1;     // lock file, open and flock'ed while the lock is held
    std::string lock_path;  // that lock file's name, removed again on release
    int users = 0;   // handles handed out and not yet released
};

namespace {

using FileLockEntry = NamedMutex;

struct FileLockTable {
    std::mutex guard;
    std::map<std::string, std::unique_ptr<FileLockEntry>> entries;
};

FileLockTable& file_lock_table();

void release_locks_of_ending_thread();

// Releases, when a thread ends, every lock it still holds so that the next
// waiter gets it.
struct HeldLockSweeper {
    ~HeldLockSweeper() { release_locks_of_ending_thread(); }
};

void note_lock_user()
{
    thread_local HeldLockSweeper sweeper;
    (void)sweeper;
}

void take(LockIndex index)
{
    note_lock_user();
    lock_table().locks[index].acquire();
}

void give(LockIndex index) { lock_table().locks[index].release(); }

uint64_t path_hash(const std::string& text)
{
    uint64_t hash = 1469598103934665603ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

std::string& lock_dir_text()
{
    static std::string dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string base = (tmp && *tmp) ? tmp : "/tmp";
        while (base.size() > 1 && base.back() == '/')
            base.pop_back();
        return base + "/harvel-locks";
    }();
    return dir;
}

std::string lock_file_path(const std::string& key)
{
    char name[40];
    std::snprintf(name, sizeof name, "/%016llx.lock", static_cast<unsigned long long>(path_hash(key)));
    return lock_dir_text() + name;
}

int open_lock_file(const std::string& path)
{
    const std::string& dir = lock_dir_text();
    auto open_lock = [&path] {
        int fd;
        do {
            fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        return fd;
    };
    // The directory is made when it is missing, not tried before every file.
    int fd = open_lock();
    if (fd < 0 && errno == ENOENT) {
        if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
            return -1;
        fd = open_lock();
    }
    return fd;
}

// The lock file is removed by its holder on release, so lock files do not pile
// up (one per stored path). A waiter may therefore wake on a file that was
// removed meanwhile: it holds the lock only when the name still leads to the
// very file it locked, else it tries again with a fresh one.
void lock_file(FileLockEntry& entry)
{
    entry.lock_path = lock_file_path(entry.key);
    for (;;) {
        entry.fd = open_lock_file(entry.lock_path);
        if (entry.fd < 0)
            return;  // no lock directory: serialise within this process only
        int rc;
        do {
            rc = flock(entry.fd, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            close(entry.fd);
            entry.fd = -1;
            return;
        }
        struct stat held {}, named {};
        if (fstat(entry.fd, &held) == 0 && stat(entry.lock_path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return;
        close(entry.fd);  // closing drops the lock on the stale file
    }
}

void unlock_file(FileLockEntry& entry)
{
    if (entry.fd < 0)
        return;
    unlink(entry.lock_path.c_str());
    flock(entry.fd, LOCK_UN);
    close(entry.fd);
    entry.fd = -1;
}

void drop_users(FileLockEntry* entry, int count)
{
    FileLockTable& table = file_lock_table();
    std::lock_guard<std::mutex> hold(table.guard);
    entry->users -= count;
    if (entry->users <= 0)
        table.entries.erase(entry->key);
}

// A forked child starts with no per-file lock held: the locks of the parent
// stay with the parent, and the child must not release them through the
// descriptors it inherited.
void file_locks_prepare_fork() { file_lock_table().guard.lock(); }
void file_locks_parent_after_fork() { file_lock_table().guard.unlock(); }
void file_locks_child_after_fork()
{
    FileLockTable& table = file_lock_table();
    for (auto& [key, entry] : table.entries) {
        if (entry->fd >= 0)
            close(entry->fd);
        // Other threads of the parent may have been inside the entry's
        // mutex at the fork; leave it alone rather than destroy it.
        (void)entry.release();
    }
    table.entries.clear();
    table.guard.unlock();
}

FileLockTable& file_lock_table()
{
    static FileLockTable& table = [] () -> FileLockTable& {
        FileLockTable& t = leaked_instance<FileLockTable>();
        pthread_atfork(file_locks_prepare_fork, file_locks_parent_after_fork, file_locks_child_after_fork);
        return t;
    }();
    return table;
}

void release_locks_of_ending_thread()
{
    for (ReentrantLock& lock : lock_table().locks)
        lock.release_all_of_caller();

    FileLockTable& table = file_lock_table();
    std::vector<FileLockEntry*> mine;
    {
        std::lock_guard<std::mutex> hold(table.guard);
        for (auto& [key, entry] : table.entries)
            if (entry->local.held_by_caller())
                mine.push_back(entry.get());
    }
    for (FileLockEntry* entry : mine) {
        unlock_file(*entry);
        const int held = entry->local.release_all_of_caller();
        drop_users(entry, held);
    }
}

}  // namespace

#define HARVEL_LOCK_PAIR(name, index)     \
    void lock_##name() { take(index); }   \
    void unlock_##name() { give(index); }

HARVEL_LOCK_PAIR(visited, LOCK_VISITED)
HARVEL_LOCK_PAIR(thread_pool, LOCK_THREAD_POOL)
HARVEL_LOCK_PAIR(rate_limit, LOCK_RATE_LIMIT)
HARVEL_LOCK_PAIR(thread_data, LOCK_THREAD_DATA)
HARVEL_LOCK_PAIR(group_list, LOCK_GROUP_LIST)
HARVEL_LOCK_PAIR(queue, LOCK_QUEUE)
HARVEL_LOCK_PAIR(affinity_counter, LOCK_AFFINITY_COUNTER)
HARVEL_LOCK_PAIR(affinity_tags, LOCK_AFFINITY_TAGS)
HARVEL_LOCK_PAIR(host_dirs, LOCK_HOST_DIRS)
HARVEL_LOCK_PAIR(stats_lists, LOCK_STATS_LISTS)
HARVEL_LOCK_PAIR(stats_map, LOCK_STATS_MAP)
HARVEL_LOCK_PAIR(auth_cache, LOCK_AUTH_CACHE)
HARVEL_LOCK_PAIR(cookies, LOCK_COOKIES)
HARVEL_LOCK_PAIR(segment_jobs, LOCK_SEGMENT_JOBS)
HARVEL_LOCK_PAIR(segment_results, LOCK_SEGMENT_RESULTS)
HARVEL_LOCK_PAIR(file_naming, LOCK_FILE_NAMING)
HARVEL_LOCK_PAIR(console, LOCK_CONSOLE)
HARVEL_LOCK_PAIR(shutdown, LOCK_SHUTDOWN)
HARVEL_LOCK_PAIR(form_values, LOCK_FORM_VALUES)
HARVEL_LOCK_PAIR(inflight_items, LOCK_INFLIGHT_ITEMS)
HARVEL_LOCK_PAIR(state_files, LOCK_STATE_FILES)

#undef HARVEL_LOCK_PAIR

void lock_shutdown_for_good()
{
    note_lock_user();
    lock_table().locks[LOCK_SHUTDOWN].acquire_for_good();
}

int lock_shutdown_or_stop()
{
    note_lock_user();
    return lock_table().locks[LOCK_SHUTDOWN].acquire_unless_stopped() ? 1 : 0;
}

const char* named_mutex_dir() { return lock_dir_text().c_str(); }

std::string named_mutex_file(const char* name) { return lock_file_path(name ? name : ""); }

NamedMutex* named_mutex_lock(const char* name)
{
    note_lock_user();
    const std::string key = name ? name : "";
    FileLockTable& table = file_lock_table();
    FileLockEntry* entry;
    {
        std::lock_guard<std::mutex> hold(table.guard);
        auto& slot = table.entries[key];
        if (!slot) {
            slot = std::make_unique<FileLockEntry>();
            slot->key = key;
        }
        entry = slot.get();
        ++entry->users;
    }
    entry->local.acquire();
    if (entry->fd < 0 && entry->local.depth == 1)
        lock_file(*entry);
    return entry;
}

int named_mutex_unlock(NamedMutex* handle)
{
    if (!handle)
        return 1;
    FileLockEntry* entry = handle;
    if (!entry->local.held_by_caller())
        return 1;
    {
        // Only the owner changes depth, so reading it here is safe.
        if (entry->local.depth == 1)
            unlock_file(*entry);
    }
    entry->local.release();
    drop_users(entry, 1);
    return 1;
}
