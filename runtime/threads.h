// Thread manager: every thread of the program other than the main thread is
// started, counted, stopped and waited for here. Threads belong to named
// groups with a maximum size; each has a manual-reset termination event
// through which it is asked to stop, an optional restart predicate, and a
// list of named data items (a worker publishes its current job as
// "DataForDownload" so that autosave and the Ctrl+C handler can collect it).
//
// Locks: lock_thread_pool guards the running and finished lists and the
// counts; lock_thread_data the data items; lock_group_list the list of
// groups. Order: lock_shutdown, lock_thread_pool, lock_thread_data,
// lock_group_list. Waiting for threads is done outside every one of them.
//
// Stopping: a soft stop signals the termination event, which the worker
// polls (thread_stop_requested). A hard stop also asks the thread to stop at
// its blocking points (platform/thread.h) and waits until it has left; the
// thread then records its end with exit code 0 and no restart, and its data
// is freed (items handed out to a collector excepted).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/thread.h"

using ThreadMain = int (*)(void* arg);
using ThreadRestart = int (*)(int result);
using ThreadHook = int (*)(void* arg);
using ThreadDataDestructor = void (*)(void* data);

struct ThreadEntry;

struct ThreadDataEntry {
    std::string name;
    void* data = nullptr;
    ThreadDataDestructor destructor = nullptr;
    int handed_out = 0;  // given to a collector: the destructor is not run
};

struct ThreadParams {
    ThreadMain main = nullptr;
    ThreadRestart restart = nullptr;
    ThreadHook init = nullptr;
    ThreadHook exit = nullptr;
    uint32_t thread_id = 0;
    uint32_t creator = 0;
    int group_id = 0;
    void* main_arg = nullptr;
    void* init_arg = nullptr;
    void* exit_arg = nullptr;
    ThreadEntry* entry = nullptr;
};

struct ThreadGroup;

struct ThreadEntry {
    ThreadHandle handle;
    std::unique_ptr<Event> stop_event;
    std::string stop_event_name;  // "Termination_Event_<id>"
    uint32_t thread_id = 0;
    uint32_t creator = 0;
    int exit_code = 0;
    int state = 0;        // 1 while started, 0 once ended
    int hard_stop = 0;    // a hard stop was requested
    ThreadGroup* group = nullptr;
    std::unique_ptr<ThreadParams> params;  // null once freed
    std::vector<ThreadDataEntry> data;     // guarded by lock_thread_data
};

struct ThreadGroup {
    std::string name;
    int id = 0;
    int running_count = 0;
    int max_threads = 0;
    uint32_t creator = 0;
    int hard_stopped = 0;  // stopped hard: no thread starts in it again
    std::vector<std::unique_ptr<ThreadEntry>> finished;  // oldest first
    std::vector<std::unique_ptr<ThreadEntry>> running;   // in start order
};

// Groups.
int thread_group_open(const char* name);
ThreadGroup* thread_group_set_max(int max, int group_id);
int thread_group_count(int group_id);
int thread_group_of(uint32_t thread_id);
uint32_t thread_group_find_running(int group_id);
void thread_group_destroy(int group_id);
void thread_groups_free();
// The groups that the thread `creator` opened (the segment threads of its
// split downloads), so that a stop of that thread can reach them.
std::vector<int> thread_groups_of_creator(uint32_t creator);

// Lookups; the caller holds lock_thread_pool.
ThreadGroup* thread_group_find(int group_id);
ThreadEntry* thread_find(ThreadGroup* group, uint32_t thread_id);
ThreadEntry* thread_find_prev(ThreadGroup* group, uint32_t thread_id);
ThreadEntry* thread_find_any(uint32_t thread_id);
ThreadGroup* thread_group_find_by_creator(uint32_t creator);
void thread_retire(ThreadGroup* group, ThreadEntry* entry);

// The number of workers the configuration asks for. It is read live: the
// keyboard thread changes it while workers run. The configuration installs
// the source; 0 while there is none.
using ThreadCountSource = int (*)();
void thread_set_configured_count_source(ThreadCountSource source);
int thread_configured_count();

// Starting. Each returns the new thread's id, or 0 when refused (unknown or
// full group, a group stopped hard, or a caller that was asked to stop).
uint32_t thread_start(ThreadMain main, void* main_arg, ThreadRestart restart, ThreadHook init, void* init_arg,
                      ThreadHook exit, void* exit_arg, int group_id);
uint32_t thread_start_single(ThreadMain main, void* main_arg, ThreadHook init, void* init_arg, ThreadHook exit,
                             void* exit_arg, int group_id);
// Starts threads until the group is full; returns how many were started.
int thread_group_start(ThreadMain main, void* main_arg, ThreadRestart restart, ThreadHook init, void* init_arg,
                       ThreadHook exit, void* exit_arg, int group_id);
int thread_group_fill(ThreadMain main, void* main_arg, ThreadRestart restart, ThreadHook init, void* init_arg,
                      ThreadHook exit, void* exit_arg, int group_id);
int thread_group_top_up(int group_id);

// The procedure of every managed thread (its argument is a ThreadParams it
// owns) and the record of a thread's end. thread_on_exit runs under
// lock_thread_pool; a restart it decides on is made by the ending thread
// after it has released that lock.
int thread_entry(void* params);
int thread_on_exit(ThreadEntry* entry, int result, int no_restart, int free_data);

// Stopping and waiting.
int thread_stop(uint32_t thread_id, int hard, int wait, int group_id);
int thread_stop_requested(uint32_t thread_id, int group_id);
void thread_wait(uint32_t thread_id, int group_id);
void thread_group_wait(int group_id);
// Stops every running thread of the group (and the groups they created)
// and waits for them; with `collect_name`, returns in start order the data
// of each thread's item of that name, handed out to the caller.
std::vector<void*> thread_group_stop(const char* collect_name, int hard, int reserved, int group_id);

// Per-thread data.
// Adds an item to the thread's list; a null name becomes "ThreadData_<n>"
// with the calling thread's counter. 1 when added, 0 when the thread is not
// a running thread of the group (the caller keeps the data).
int thread_data_add(void* data, const char* name, ThreadDataDestructor destructor, uint32_t thread_id,
                    int group_id);
int thread_data_get(void** out, const char* name, int hand_out, uint32_t thread_id, int group_id);
std::vector<void*> thread_data_collect(const char* name, int hand_out, int group_id);
// Unlinks the item without destroying its data: 1 when removed, 2 when
// removed but it had been handed out (the data now belongs to the collector
// and must not be freed by the thread), 0 when there is none.
int thread_data_remove(const char* name, uint32_t thread_id, int group_id);
