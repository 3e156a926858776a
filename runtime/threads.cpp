#include "runtime/threads.h"

#include <atomic>
#include <map>
#include <new>
#include <utility>

#include "runtime/locks.h"
#include "runtime/thread_state.h"

namespace {

struct ThreadManager {
    // lock_group_list
    std::vector<std::unique_ptr<ThreadGroup>> groups;
    int next_group_id = 0;
    // lock_thread_pool: entries of threads still running when their group
    // was destroyed; each is dropped when its thread ends.
    std::vector<std::unique_ptr<ThreadEntry>> orphans;
    // lock_thread_data: running threads by (thread id, group id), so that
    // the data operations need no other lock.
    std::map<std::pair<uint32_t, int>, ThreadEntry*> running_index;
};

// Never destroyed: threads may still end while the process exits.
ThreadManager& manager()
{
    alignas(ThreadManager) static unsigned char storage[sizeof(ThreadManager)];
    static ThreadManager* instance = new (storage) ThreadManager();
    return *instance;
}

// A restart decided while the ending thread held lock_thread_pool; the
// thread makes it after releasing the lock, so that the restart's pass
// through lock_shutdown cannot block against the stop sequence, which takes
// lock_shutdown before lock_thread_pool.
struct PendingRestart {
    bool wanted = false;
    ThreadParams params;
};
thread_local PendingRestart t_pending_restart;

void run_destructors(std::vector<ThreadDataEntry>& items)
{
    for (ThreadDataEntry& item : items)
        if (!item.handed_out && item.destructor)
            item.destructor(item.data);
    items.clear();
}

ThreadDataEntry* find_item(ThreadEntry* entry, const char* name)
{
    if (!entry || !name)
        return nullptr;
    for (ThreadDataEntry& item : entry->data)
        if (item.name == name)
            return &item;
    return nullptr;
}

// Running entry of (group, thread), looked up among the orphans too. Caller
// holds lock_thread_pool.
ThreadEntry* find_running_entry(int group_id, uint32_t thread_id)
{
    if (ThreadGroup* group = thread_group_find(group_id))
        if (ThreadEntry* entry = thread_find(group, thread_id))
            return entry;
    for (auto& orphan : manager().orphans)
        if (orphan->thread_id == thread_id && orphan->params && orphan->params->group_id == group_id)
            return orphan.get();
    return nullptr;
}

// Id of a group created by `creator`, other than `exclude`; -1 when none.
int group_id_by_creator(uint32_t creator, int exclude)
{
    LockGuard list(lock_group_list, unlock_group_list);
    for (auto& group : manager().groups)
        if (group->creator == creator && group->id != exclude)
            return group->id;
    return -1;
}

std::atomic<ThreadCountSource> g_count_source{nullptr};

}  // namespace

void thread_set_configured_count_source(ThreadCountSource source)
{
    g_count_source.store(source);
}

int thread_configured_count()
{
    const ThreadCountSource source = g_count_source.load();
    return source ? source() : 0;
}

// ---- lookups ---------------------------------------------------------------

ThreadGroup* thread_group_find(int group_id)
{
    LockGuard list(lock_group_list, unlock_group_list);
    for (auto& group : manager().groups)
        if (group->id == group_id)
            return group.get();
    return nullptr;
}

ThreadEntry* thread_find(ThreadGroup* group, uint32_t thread_id)
{
    if (!group)
        return nullptr;
    for (auto& entry : group->running)
        if (entry->thread_id == thread_id)
            return entry.get();
    return nullptr;
}

ThreadEntry* thread_find_prev(ThreadGroup* group, uint32_t thread_id)
{
    if (!group)
        return nullptr;
    for (size_t i = 1; i < group->running.size(); ++i)
        if (group->running[i]->thread_id == thread_id)
            return group->running[i - 1].get();
    return nullptr;
}

ThreadEntry* thread_find_any(uint32_t thread_id)
{
    LockGuard list(lock_group_list, unlock_group_list);
    for (auto& group : manager().groups)
        if (ThreadEntry* entry = thread_find(group.get(), thread_id))
            return entry;
    return nullptr;
}

std::vector<int> thread_groups_of_creator(uint32_t creator)
{
    std::vector<int> ids;
    LockGuard list(lock_group_list, unlock_group_list);
    for (auto& group : manager().groups)
        if (group->creator == creator)
            ids.push_back(group->id);
    return ids;
}

ThreadGroup* thread_group_find_by_creator(uint32_t creator)
{
    LockGuard list(lock_group_list, unlock_group_list);
    for (auto& group : manager().groups)
        if (group->creator == creator)
            return group.get();
    return nullptr;
}

void thread_retire(ThreadGroup* group, ThreadEntry* entry)
{
    if (!group || !entry)
        return;
    for (auto it = group->running.begin(); it != group->running.end(); ++it) {
        if (it->get() == entry) {
            group->finished.push_back(std::move(*it));
            group->running.erase(it);
            return;
        }
    }
}

// ---- groups ----------------------------------------------------------------

int thread_group_open(const char* name)
{
    const std::string wanted = name ? name : "";
    LockGuard list(lock_group_list, unlock_group_list);
    ThreadManager& m = manager();
    for (auto& group : m.groups)
        if (group->name == wanted)
            return group->id;
    auto group = std::make_unique<ThreadGroup>();
    group->name = wanted;
    group->id = m.next_group_id++;
    group->creator = platform_current_thread_id();
    const int id = group->id;
    m.groups.push_back(std::move(group));
    return id;
}

ThreadGroup* thread_group_set_max(int max, int group_id)
{
    LockGuard pool(lock_thread_pool, unlock_thread_pool);
    ThreadGroup* group = thread_group_find(group_id);
    if (group)
        group->max_threads = max;
    return group;
}

int thread_group_count(int group_id)
{
    LockGuard pool(lock_thread_pool, unlock_thread_pool);
    ThreadGroup* group = thread_group_find(group_id);
    return group ? group->running_count : 0;
}

int thread_group_of(uint32_t thread_id)
{
    LockGuard pool(lock_thread_pool, unlock_thread_pool);
    LockGuard list(lock_group_list, unlock_group_list);
    for (auto& group : manager().groups)
        if (thread_find(group.get(), thread_id))
            return group->id;
    return -1;
}

uint32_t thread_group_find_running(int group_id)
{
    LockGuard pool(lock_thread_pool, unlock_thread_pool);
    ThreadGroup* group = thread_group_find(group_id);
    if (!group)
        return 0;
    for (auto& entry : group->running)
        if (entry->state == 1 && !event_is_set(entry->stop_event.get()))
            return entry->thread_id;
    return 0;
}

void thread_group_destroy(int group_id)
{
    std::vector<ThreadDataEntry> doomed;
    std::unique_ptr<ThreadGroup> dead;
    LockGuard pool(lock_thread_pool, unlock_thread_pool);
    ThreadManager& m = manager();
    {
        LockGuard data(lock_thread_data, unlock_thread_data);
        ThreadGroup* group = thread_group_find(group_id);
        if (!group)
            return;
        // A thread still running keeps its entry (and its data, which it
        // may be using) until it ends.
        for (auto& entry : group->running) {
            entry->group = nullptr;
            m.orphans.push_back(std::move(entry));
        }
        group->running.clear();
        group->running_count = 0;
        for (auto& entry : group->finished) {
            for (ThreadDataEntry& item : entry->data)
                doomed.push_back(std::move(item));
            entry->data.clear();
            entry->params.reset();
        }
        LockGuard list(lock_group_list, unlock_group_list);
        for (auto it = m.groups.begin(); it != m.groups.end(); ++it) {
            if ((*it)->id == group_id) {
                dead = std::move(*it);
                m.groups.erase(it);
                break;
            }
        }
    }
    run_destructors(doomed);
}

void thread_groups_free()
{
    LockGuard pool(lock_thread_pool, unlock_thread_pool);
    ThreadManager& m = manager();
    LockGuard list(lock_group_list, unlock_group_list);
    for (auto& group : m.groups) {
        for (auto& entry : group->running) {
            entry->group = nullptr;
            m.orphans.push_back(std::move(entry));
        }
    }
    m.groups.clear();
}

// ---- starting ----------------------------------------------------------------

namespace {

// Steps of a start after the pass through the shutdown lock; the caller
// holds lock_thread_pool. Returns the new thread's id or 0.
uint32_t start_locked(ThreadMain main, void* main_arg, ThreadRestart restart, ThreadHook init, void* init_arg,
                      ThreadHook exit, void* exit_arg, int group_id)
{
    ThreadGroup* group = thread_group_find(group_id);
    if (!group || group->hard_stopped || group->running_count >= group->max_threads)
        return 0;

    auto entry = std::make_unique<ThreadEntry>();
    entry->creator = platform_current_thread_id();
    entry->group = group;
    auto params = std::make_unique<ThreadParams>();
    params->main = main;
    params->restart = restart;
    params->init = init;
    params->exit = exit;
    params->creator = entry->creator;
    params->group_id = group_id;
    params->main_arg = main_arg;
    params->init_arg = init_arg;
    params->exit_arg = exit_arg;
    params->entry = entry.get();

    // The new thread gets a copy of its parameters that it owns, so that it
    // never reads the entry's copy, which a destroyed group takes along.
    auto start = std::make_unique<ThreadParams>(*params);
    ThreadHandle handle = platform_thread_create(thread_entry, start.get());
    if (!handle)
        return 0;
    ThreadParams* owned_by_thread = start.release();
    const uint32_t id = platform_thread_id(handle);
    owned_by_thread->thread_id = id;
    params->thread_id = id;

    entry->handle = handle;
    entry->thread_id = id;
    entry->stop_event = event_create(true, false);
    entry->stop_event_name = "Termination_Event_" + std::to_string(id);
    entry->params = std::move(params);
    ThreadEntry* raw = entry.get();
    group->running.push_back(std::move(entry));
    ++group->running_count;
    {
        LockGuard data(lock_thread_data, unlock_thread_data);
        manager().running_index[{id, group_id}] = raw;
    }
    raw->state = 1;
    platform_thread_resume(handle);
    return id;
}

// No thread starts while the stop sequence or the end of the program holds
// the shutdown lock; and a thread that is being stopped starts nothing
// (it would otherwise wait for the lock held by the one stopping it).
bool pass_shutdown_gate()
{
    if (platform_stop_requested())
        return false;
    if (!lock_shutdown_or_stop())
        return false;
    unlock_shutdown();
    return true;
}

}  // namespace

uint32_t thread_start(ThreadMain main, void* main_arg, ThreadRestart restart, ThreadHook init, void* init_arg,
                      ThreadHook exit, void* exit_arg, int group_id)
{
    if (!pass_shutdown_gate())
        return 0;
    LockGuard pool(lock_thread_pool, unlock_thread_pool);
    return start_locked(main, main_arg, restart, init, init_arg, exit, exit_arg, group_id);
}

uint32_t thread_start_single(ThreadMain main, void* main_arg, ThreadHook init, void* init_arg, ThreadHook exit,
                             void* exit_arg, int group_id)
{
    return thread_start(main, main_arg, nullptr, init, init_arg, exit, exit_arg, group_id);
}

int thread_group_fill(ThreadMain main, void* main_arg, ThreadRestart restart, ThreadHook init, void* init_arg,
                      ThreadHook exit, void* exit_arg, int group_id)
{
    if (!pass_shutdown_gate())
        return 0;
    // The whole fill holds lock_thread_pool, so threads that end meanwhile
    // cannot make room for more than the group's maximum.
    LockGuard pool(lock_thread_pool, unlock_thread_pool);
    ThreadGroup* group = thread_group_find(group_id);
    if (!group)
        return 0;
    const int max = group->max_threads;
    int started = 0;
    for (int i = 0; i <= max; ++i) {
        if (!start_locked(main, main_arg, restart, init, init_arg, exit, exit_arg, group_id))
            break;
        ++started;
    }
    return started;
}

int thread_group_start(ThreadMain main, void* main_arg, ThreadRestart restart, ThreadHook init, void* init_arg,
                       ThreadHook exit, void* exit_arg, int group_id)
{
    return thread_group_fill(main, main_arg, restart, init, init_arg, exit, exit_arg, group_id);
}

int thread_group_top_up(int group_id)
{
    ThreadParams p;
    {
        LockGuard pool(lock_thread_pool, unlock_thread_pool);
        ThreadGroup* group = thread_group_find(group_id);
        ThreadEntry* self = thread_find(group, platform_current_thread_id());
        if (!self)
            return 0;
        if (thread_configured_count() <= 1)
            return 0;
        if (group->running_count >= group->max_threads + 1)
            return 0;
        if (!self->params)
            return 0;
        p = *self->params;
        if (p.restart && !p.restart(group->max_threads + 1))
            return 0;
    }
    // lock_thread_pool is released first: thread start passes lock_shutdown.
    return thread_start(p.main, p.main_arg, p.restart, p.init, p.init_arg, p.exit, p.exit_arg, group_id) ? 1 : 0;
}

// ---- the thread procedure ------------------------------------------------------

namespace {

// Takes an ended entry out of the running list (or out of the orphans).
void retire_entry(ThreadEntry* entry)
{
    if (entry->group) {
        thread_retire(entry->group, entry);
        return;
    }
    ThreadManager& m = manager();
    for (auto it = m.orphans.begin(); it != m.orphans.end(); ++it) {
        if (it->get() == entry) {
            m.orphans.erase(it);
            return;
        }
    }
}

// thread_on_exit without the final move to the finished list. Caller holds
// lock_thread_pool.
void record_end(ThreadEntry* entry, int result, int no_restart, int free_data)
{
    ThreadManager& m = manager();
    entry->state = 0;
    entry->exit_code = result;
    ThreadGroup* group = entry->group;
    if (group)
        --group->running_count;
    if (result != 0 && !no_restart && group && entry->params && entry->params->restart &&
        entry->params->restart(result)) {
        t_pending_restart.params = *entry->params;
        t_pending_restart.wanted = true;
    }
    std::vector<ThreadDataEntry> doomed;
    {
        LockGuard data(lock_thread_data, unlock_thread_data);
        const int group_id = entry->params ? entry->params->group_id : (group ? group->id : -1);
        auto it = m.running_index.find({entry->thread_id, group_id});
        if (it != m.running_index.end() && it->second == entry)
            m.running_index.erase(it);
        if (free_data)
            doomed.swap(entry->data);
    }
    if (free_data) {
        entry->params.reset();
        run_destructors(doomed);
    }
}

}  // namespace

int thread_on_exit(ThreadEntry* entry, int result, int no_restart, int free_data)
{
    if (!entry)
        return 1;
    LockGuard pool(lock_thread_pool, unlock_thread_pool);
    record_end(entry, result, no_restart, free_data);
    retire_entry(entry);
    return 1;
}

int thread_entry(void* arg)
{
    std::unique_ptr<ThreadParams> own(static_cast<ThreadParams*>(arg));
    const ThreadParams p = *own;
    own.reset();

    if (p.init)
        p.init(p.init_arg);
    int result = p.main ? p.main(p.main_arg) : 0;
    if (p.exit)
        p.exit(p.exit_arg);

    ThreadEntry* restarting = nullptr;
    {
        LockGuard pool(lock_thread_pool, unlock_thread_pool);
        if (ThreadEntry* entry = find_running_entry(p.group_id, p.thread_id)) {
            const int hard = entry->hard_stop;
            if (hard)
                result = 0;
            t_pending_restart.wanted = false;
            record_end(entry, result, hard, 1);
            // A thread that restarts its group stays in the running list
            // until the new threads are in, so that nobody waiting for the
            // group sees it empty in between.
            if (t_pending_restart.wanted)
                restarting = entry;
            else
                retire_entry(entry);
        }
    }

    if (restarting) {
        t_pending_restart.wanted = false;
        const ThreadParams r = t_pending_restart.params;
        // Made outside lock_thread_pool: thread start passes lock_shutdown,
        // which the stop sequence takes before lock_thread_pool.
        thread_group_fill(r.main, r.main_arg, r.restart, r.init, r.init_arg, r.exit, r.exit_arg, r.group_id);
        LockGuard pool(lock_thread_pool, unlock_thread_pool);
        retire_entry(restarting);
    }
    return result;
}

// ---- stopping and waiting ----------------------------------------------------------

int thread_stop(uint32_t thread_id, int hard, int wait, int group_id)
{
    ThreadHandle handle;
    {
        LockGuard pool(lock_thread_pool, unlock_thread_pool);
        ThreadEntry* entry = thread_find(thread_group_find(group_id), thread_id);
        if (!entry)
            return -1;
        event_set(entry->stop_event.get());
        if (hard) {
            entry->hard_stop = 1;
            platform_thread_request_stop(entry->handle);
        }
        handle = entry->handle;
    }
    // A hard stop frees the thread's data, so it waits until the thread has
    // left in every case.
    if ((wait || hard) && thread_id != platform_current_thread_id())
        platform_thread_wait(handle);
    return 0;
}

int thread_stop_requested(uint32_t thread_id, int group_id)
{
    LockGuard pool(lock_thread_pool, unlock_thread_pool);
    ThreadEntry* entry = find_running_entry(group_id, thread_id);
    return entry && event_is_set(entry->stop_event.get()) ? 1 : 0;
}

void thread_wait(uint32_t thread_id, int group_id)
{
    ThreadHandle handle;
    {
        LockGuard pool(lock_thread_pool, unlock_thread_pool);
        ThreadEntry* entry = thread_find(thread_group_find(group_id), thread_id);
        if (!entry)
            return;
        handle = entry->handle;
    }
    if (thread_id != platform_current_thread_id())
        platform_thread_wait(handle);
}

void thread_group_wait(int group_id)
{
    const uint32_t self = platform_current_thread_id();
    for (;;) {
        ThreadHandle handle;
        {
            LockGuard pool(lock_thread_pool, unlock_thread_pool);
            ThreadGroup* group = thread_group_find(group_id);
            if (!group)
                return;
            // A thread that is gone but did not record its end (it never
            // reached its procedure's end) is retired here.
            while (!group->running.empty() && platform_thread_finished(group->running.front()->handle)) {
                ThreadEntry* gone = group->running.front().get();
                thread_on_exit(gone, platform_thread_exit_code(gone->handle), 1, 1);
            }
            if (group->running.empty())
                return;
            handle = group->running.front()->handle;
        }
        if (platform_thread_id(handle) == self)
            return;
        platform_thread_wait(handle);
    }
}

std::vector<void*> thread_group_stop(const char* collect_name, int hard, int /*reserved*/, int group_id)
{
    std::vector<void*> collected;
    std::vector<uint32_t> stopped;
    {
        LockGuard pool(lock_thread_pool, unlock_thread_pool);
        ThreadGroup* group = thread_group_find(group_id);
        if (!group)
            return collected;
        if (hard)
            group->hard_stopped = 1;
        for (auto& entry : group->running) {
            event_set(entry->stop_event.get());
            if (hard) {
                entry->hard_stop = 1;
                platform_thread_request_stop(entry->handle);
            }
            stopped.push_back(entry->thread_id);
            if (collect_name) {
                LockGuard data(lock_thread_data, unlock_thread_data);
                if (ThreadDataEntry* item = find_item(entry.get(), collect_name)) {
                    item->handed_out = 1;
                    collected.push_back(item->data);
                }
            }
        }
    }
    // The groups that the stopped threads created go with them. Waiting for
    // those happens outside lock_thread_pool, which their ending threads
    // need.
    for (uint32_t creator : stopped) {
        for (;;) {
            const int child_id = group_id_by_creator(creator, group_id);
            if (child_id < 0)
                break;
            thread_group_stop(nullptr, hard, 0, child_id);
            thread_group_destroy(child_id);
        }
    }
    thread_group_wait(group_id);
    return collected;
}

// ---- per-thread data ---------------------------------------------------------------

int thread_data_add(void* data, const char* name, ThreadDataDestructor destructor, uint32_t thread_id,
                    int group_id)
{
    LockGuard lock(lock_thread_data, unlock_thread_data);
    std::string item_name;
    if (name) {
        item_name = name;
    } else {
        int& counter = thread_state().thread_data_counter;
        item_name = "ThreadData_" + std::to_string(counter);
        ++counter;
    }
    ThreadManager& m = manager();
    auto it = m.running_index.find({thread_id, group_id});
    if (it == m.running_index.end())
        return 0;
    ThreadDataEntry item;
    item.name = std::move(item_name);
    item.data = data;
    item.destructor = destructor;
    it->second->data.push_back(std::move(item));
    return 1;
}

int thread_data_get(void** out, const char* name, int hand_out, uint32_t thread_id, int group_id)
{
    LockGuard lock(lock_thread_data, unlock_thread_data);
    ThreadManager& m = manager();
    auto it = m.running_index.find({thread_id, group_id});
    if (it == m.running_index.end())
        return 0;
    ThreadDataEntry* item = find_item(it->second, name);
    if (!item)
        return 0;
    if (out)
        *out = item->data;
    if (hand_out)
        item->handed_out = 1;
    return 1;
}

std::vector<void*> thread_data_collect(const char* name, int hand_out, int group_id)
{
    std::vector<void*> collected;
    if (!name)
        return collected;
    LockGuard pool(lock_thread_pool, unlock_thread_pool);
    ThreadGroup* group = thread_group_find(group_id);
    if (!group)
        return collected;
    LockGuard data(lock_thread_data, unlock_thread_data);
    for (auto& entry : group->running) {
        if (ThreadDataEntry* item = find_item(entry.get(), name)) {
            if (hand_out)
                item->handed_out = 1;
            collected.push_back(item->data);
        }
    }
    return collected;
}

int thread_data_remove(const char* name, uint32_t thread_id, int group_id)
{
    if (!name)
        return 0;
    LockGuard lock(lock_thread_data, unlock_thread_data);
    ThreadManager& m = manager();
    auto it = m.running_index.find({thread_id, group_id});
    if (it == m.running_index.end())
        return 0;
    std::vector<ThreadDataEntry>& items = it->second->data;
    for (auto item = items.begin(); item != items.end(); ++item) {
        if (item->name == name) {
            const int handed_out = item->handed_out;
            items.erase(item);
            return handed_out ? 2 : 1;
        }
    }
    return 0;
}
