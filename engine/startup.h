// The program's entry and its outermost control: console set-up, the
// command line, the configuration, the runs over the start lists (one start
// address at a time, each crawled to its end before the next is queued,
// inline on the main thread or by the list's worker group, whose workers
// wait between the entries instead of ending), Ctrl+C / SIGTERM, and the
// shutdown with the statistics report.
#pragma once

#include <atomic>
#include <string>

struct Event;
struct Config;
struct StartUrl;

// Group id meaning "no run's worker group" (before the first run, between
// runs, and while a run has one worker running inline on the main thread).
constexpr int NO_WORKER_GROUP = -1;

// Process-wide state of the runs.
extern std::atomic<int> stop_requested;      // set by on_interrupt, never cleared
extern std::atomic<int> idle_workers;        // workers of the current run waiting for a job
extern std::atomic<int> run_started;         // 1 once main has started the run's workers
extern std::atomic<int> current_group_id;    // the current run's worker group, or NO_WORKER_GROUP
extern std::atomic<Event*> run_wake_event;   // the run's auto-reset wake event (null: one worker)
extern std::string program_dir;              // the program's directory, ending in "/"

// The program (engine/main.cpp calls it). Returns 0 after a normal shutdown
// (also after Ctrl+C), -1 when the network layer cannot be started; the
// other ends are process exits (1, 15, 16; 0 for the usage text and -g).
int harvel_main(int argc, char** argv);

// The handler of SIGINT and SIGTERM (runs on the signal thread).
void on_interrupt(int signal);

// Prints the usage text with the program's file name.
void usage(const char* program_name);

// Restart predicate of every crawl worker: 1 when the number of idle workers
// differs from the calling thread's own NumberOfThreads.
int worker_restart_check(int exit_code);

// Called by the keyboard thread with +1 or -1: changes NumberOfThreads of
// the main record and grows or shrinks the current run's group. Returns the
// number of workers started.
int on_thread_count_change(int delta);

// The current run's worker group (NO_WORKER_GROUP when none).
int current_worker_group();

// The method of a start entry: sets `method` of `cfg` (the default method of
// the links the run admits) from Method, AddFileType, RemoveFileType,
// UrlRegExp and UrlNotRegExp, and returns it.
const char* start_method_choice(Config* cfg, const StartUrl& entry);
