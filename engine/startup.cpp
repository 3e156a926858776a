#include "engine/startup.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/command_line.h"
#include "config/config.h"
#include "config/config_parser.h"
#include "engine/fetch.h"
#include "engine/keyboard.h"
#include "engine/queue.h"
#include "config/regex.h"
#include "engine/state_files.h"
#include "engine/statistics.h"
#include "config/url_filter.h"
#include "config/url_template.h"
#include "doclinks/pdf_links.h"
#include "engine/visited.h"
#include "engine/worker.h"
#include "http/connection.h"
#include "http/cookies.h"
#include "platform/event.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/thread.h"
#include "runtime/console.h"
#include "runtime/crc32.h"
#include "runtime/file_store.h"
#include "runtime/locks.h"
#include "runtime/strings.h"
#include "runtime/threads.h"
#include "runtime/tokenizer.h"

std::atomic<int> stop_requested{0};
std::atomic<int> idle_workers{0};
std::atomic<int> run_started{0};
std::atomic<int> current_group_id{NO_WORKER_GROUP};
std::atomic<Event*> run_wake_event{nullptr};
std::string program_dir;

namespace {

constexpr const char kContactAddress[] = "harvel-dev@example.org";
// How long Ctrl+C waits for the worker on the main thread to leave.
constexpr std::int64_t kInlineStopWaitMs = 3000;
constexpr const char kInterruptMessage[] =
    "\n***************\nBylo stisteno CTRL+C, program bude ukoncen\n***************\n\n";

// Names of a run's wake event (events are anonymous on this platform; the
// name only tells the runs apart when reading) and of its worker group.
struct RunKind {
    const char* event_name;
    const char* group_name;
};
constexpr RunKind kPageRun{"PAGEEvent", "PAGEThreads"};
constexpr RunKind kWebRun{"WEBEvent", "WEBThreads"};
constexpr RunKind kFileRun{"FILEEvent", "FILEThreads"};
constexpr RunKind kRestRun{"RESTEvent", "RESTThreads"};

std::string g_program_name = "harvel";

// Given to the start hook of every worker; lives for the whole program.
WorkerArg g_worker_arg;

// Serialises the publication and withdrawal of a run's group with the
// worker-count changes of the keyboard thread, so that no worker is added
// to a group whose run is ending (its wake event goes with the run).
std::mutex g_run_control;

[[noreturn]] void end_process(int code)
{
    console_restore();
    platform_exit(code);
}

void config_exit_handler(int code) { end_process(code); }

void usage_of_program() { usage(g_program_name.c_str()); }

std::string file_name_of(const char* path)
{
    if (!path || !*path)
        return "harvel";
    const char* slash = std::strrchr(path, '/');
    const char* back = std::strrchr(path, '\\');
    const char* cut = slash > back ? slash : back;
    return cut ? std::string(cut + 1) : std::string(path);
}

int64_t visited_count_hook() { return visited_count(); }
int64_t queued_count_hook() { return queued_count(); }

int thread_count_of(Config* cfg) { return std::atomic_ref<int>(cfg->number_of_threads).load(); }

// Stops a helper thread group (autosave, keyboard) for good, when it exists.
void stop_helper_group(const char* name)
{
    const int id = thread_group_open(name);
    thread_group_stop(nullptr, 1, 0, id);
    thread_group_destroy(id);
}

// The worker group of a start list, kept across its entries so that no
// entry pays for starting threads. A worker that finds a run over parks
// until main opens the next run (a new generation with a new wake event),
// closes the group, or the worker is asked to stop. Main holds the mutex
// only briefly; nothing holding it takes lock_thread_pool, because a hard
// stop takes it while the stopping thread holds lock_thread_pool.
struct ListGroup {
    std::mutex mutex;
    std::condition_variable changed;   // parked workers wait on it
    std::condition_variable run_done;  // main waits on it for the end of a run
    int awaited = 0;                   // workers main waits for, 0 when it does not wait
    int group = NO_WORKER_GROUP;
    std::uint64_t generation = 0;  // the current run; 0 before the first
    std::unique_ptr<Event> wake;   // its wake event (outlives every worker of the run)
    int parked = 0;                // workers parked after the current run
    std::uint64_t pokes = 0;       // counts stop requests of parked workers
    bool closing = false;
};
ListGroup g_list;

// How often a parked worker looks whether it was asked to stop.
constexpr int kParkLookMs = 1000;

// Tells parked workers and main that something they wait for may have
// changed (a new run, a stop request, a worker gone).
void list_group_poke()
{
    std::lock_guard<std::mutex> hold(g_list.mutex);
    ++g_list.pokes;
    g_list.changed.notify_all();
    g_list.run_done.notify_one();
}

// Main learns that the workers it waits for have all parked (or left); the
// caller holds the mutex.
void list_group_tell_main()
{
    if (g_list.awaited > 0 && g_list.parked >= g_list.awaited)
        g_list.run_done.notify_one();
}

// Parks the calling worker until a run is open, and returns its wake event;
// null when the worker is to end. `counted` is the run this worker was last
// counted as parked after.
Event* await_open_run(std::uint64_t& counted, std::uint32_t self, int group)
{
    StopWakeScope stop_wakes(g_list.mutex, g_list.changed);
    for (;;) {
        std::uint64_t pokes = 0;
        {
            std::lock_guard<std::mutex> hold(g_list.mutex);
            pokes = g_list.pokes;
        }
        // Read outside the mutex: the thread manager's lock is never taken
        // under it. A stop request made after this test pokes the group.
        const bool asked = worker_stopped() || thread_stop_requested(self, group);
        std::unique_lock<std::mutex> hold(g_list.mutex);
        if (asked || g_list.closing) {
            if (counted == g_list.generation)
                --g_list.parked;
            // Main counts this worker out once the thread manager has.
            g_list.run_done.notify_one();
            return nullptr;
        }
        Event* wake = g_list.wake.get();
        if (wake && !event_is_set_for_good(wake))
            return wake;
        if (counted != g_list.generation) {
            counted = g_list.generation;
            ++g_list.parked;
            list_group_tell_main();
        }
        // A soft stop through the thread manager alone (its termination
        // event) pokes nobody: it is seen at the next look, as a worker
        // waiting for a job sees it.
        g_list.changed.wait_for(hold, std::chrono::milliseconds(kParkLookMs), [&] {
            return g_list.pokes != pokes || g_list.closing || platform_stop_requested() ||
                   (g_list.wake.get() != wake);
        });
    }
}

// The thread procedure of a list's worker: crawls each run it is given, and
// between runs does what ending and starting a worker would do (the
// connection and the plug-ins' thread state are released, the Config copy
// is taken again from the main record, which the next entry may have
// changed).
int list_worker_thread(void*)
{
    const std::uint32_t self = platform_current_thread_id();
    const int group = thread_group_of(self);
    std::uint64_t counted = 0;
    int result = 0;
    // A new thread has its Config copy and its affinity tag from its start
    // hook; it renews them only for a later run.
    bool fresh = true;
    for (;;) {
        Event* wake = await_open_run(counted, self, group);
        if (!wake)
            return result;
        if (!fresh)
            worker_thread_renew(&g_worker_arg);
        fresh = false;
        result = crawl_worker(wake);
        // A run that is not over goes on without this worker: the thread
        // manager restarts it as it decides.
        if (!event_is_set_for_good(wake) || worker_stopped())
            return result;
        plugins_thread_cleanup();
    }
}

int list_workers_start(int gid)
{
    return thread_group_start(list_worker_thread, nullptr, worker_restart_check, worker_thread_init, &g_worker_arg,
                              plugins_thread_cleanup, nullptr, gid);
}

// Ends the list's worker group, when there is one: its parked workers leave.
void list_group_close()
{
    int gid = NO_WORKER_GROUP;
    {
        std::lock_guard<std::mutex> hold(g_list.mutex);
        gid = g_list.group;
        g_list.closing = true;
        g_list.changed.notify_all();
    }
    if (gid != NO_WORKER_GROUP) {
        thread_group_wait(gid);
        thread_group_destroy(gid);
    }
    run_wake_event.store(nullptr);
    std::lock_guard<std::mutex> hold(g_list.mutex);
    g_list.group = NO_WORKER_GROUP;
    g_list.wake.reset();
    g_list.parked = 0;
    g_list.closing = false;
}

// Asks parked workers beyond the run's number to end.
void list_group_shrink(int gid, int n)
{
    bool asked = false;
    while (thread_group_count(gid) > n) {
        const uint32_t id = thread_group_find_running(gid);
        if (id == 0 || thread_stop(id, 0, 0, gid) != 0)
            break;
        asked = true;
    }
    if (asked)
        list_group_poke();
}

// Waits until every worker of the group has parked after the current run
// or left. A worker that leaves is counted out by the thread manager only
// after its last word, hence the bounded waits.
void list_group_wait_run(int gid)
{
    for (;;) {
        const int running = thread_group_count(gid);
        std::unique_lock<std::mutex> hold(g_list.mutex);
        if (g_list.parked >= running) {
            g_list.awaited = 0;
            return;
        }
        g_list.awaited = running;
        g_list.run_done.wait_for(hold, std::chrono::milliseconds(10));
    }
}

// Opens the next run for the list's group (made on the first run) and
// returns the group.
int list_group_open_run(const RunKind& kind, int n, std::unique_ptr<Event> wake)
{
    int gid = NO_WORKER_GROUP;
    {
        std::lock_guard<std::mutex> hold(g_list.mutex);
        gid = g_list.group;
    }
    if (gid == NO_WORKER_GROUP) {
        // No worker of the list runs yet: nobody reads the argument.
        gid = thread_group_open(kind.group_name);
        g_worker_arg.config = config_main();
        g_worker_arg.group_id = gid;
    }
    thread_group_set_max(n, gid);
    std::lock_guard<std::mutex> hold(g_list.mutex);
    g_list.group = gid;
    g_list.wake = std::move(wake);
    ++g_list.generation;
    g_list.parked = 0;
    return gid;
}

// Crawls the queue until nothing is left for the run: inline with one
// worker, else with the list's group of NumberOfThreads workers.
void run_workers(const RunKind& kind)
{
    Config* main_cfg = config_main();
    const int n = thread_count_of(main_cfg);
    if (n <= 1) {
        list_group_close();
        crawl_worker_inline();
        return;
    }

    std::unique_ptr<Event> owned = event_create(false, false);
    Event* wake = owned.get();
    run_started.store(0);
    idle_workers.store(0);
    bool stopping = false;
    int gid = NO_WORKER_GROUP;
    {
        // Ctrl+C either sees this group (and stops it) or has set the stop
        // flag before it was published: then no worker is started.
        std::lock_guard<std::mutex> run(g_run_control);
        LockGuard shutdown(lock_shutdown, unlock_shutdown);
        stopping = stop_requested.load() != 0;
        if (!stopping) {
            queue_set_wake_event(wake);
            run_wake_event.store(wake);
            gid = list_group_open_run(kind, n, std::move(owned));
            current_group_id.store(gid);
        }
    }

    if (!stopping) {
        list_group_shrink(gid, n);
        list_group_poke();
        list_workers_start(gid);
        run_started.store(1);
        if (idle_workers.load() == thread_group_count(gid))
            // Nothing for any of them: the waiting workers learn it through
            // their wake event at once, not at their next time-out.
            event_set_for_good(wake);
        else
            list_workers_start(gid);
        list_group_wait_run(gid);
    }

    {
        std::lock_guard<std::mutex> run(g_run_control);
        current_group_id.store(NO_WORKER_GROUP);
    }
    if (stopping || stop_requested.load())
        list_group_close();
    queue_set_wake_event(nullptr);
    run_started.store(0);
    idle_workers.store(0);
}

// The path depth of a GetWeb start entry, from which NbofDirs counts.
int start_depth_of(const StartUrl& entry) { return count_slashes(entry.address.path) - 1; }

// A resumed run applies the limits of the run it continues: the start depth
// of the entry whose jobs were saved, as the files say it. Files of older
// saves do not: the first GetWeb entry's, as those were resumed.
void resume_start_depth(const Config* cfg, std::optional<int> saved)
{
    if (saved)
        start_path_depth = *saved;
    else if (cfg->get_webs && !cfg->get_webs->empty())
        start_path_depth = start_depth_of(cfg->get_webs->front());
}

// Cookie jar and network layer of one run; false when the network layer
// cannot be started.
bool prepare_run()
{
    cookie_jar_new();
    fetch_install_transport_hooks();
    if (net_startup() <= 0)
        return false;
    run_wake_event.store(nullptr);
    return true;
}

// One start entry of a normal run. Returns false when the network layer
// cannot be started.
bool run_entry(Config* cfg, const StartUrl& entry, int mode, const RunKind& kind)
{
    if (!prepare_run())
        return false;
    const char* method = entry.method;
    const Address& address = entry.address;
    if (mode == 0) {
        start_method_choice(cfg, entry);
        start_path_depth = start_depth_of(entry);
        // A start address is its own referrer.
        if (!url_filter(&method, address, address, mode))
            return true;
        host_directory(address, 0, entry.charset.c_str());
    } else {
        host_directory(address, 0, entry.charset.c_str());
        start_method_choice(cfg, entry);
    }

    QueueAddArgs a;
    a.address = entry.address;
    a.display_url = entry.display_url.c_str();
    a.mode = mode;
    a.depth = 1;
    a.attempt = 1;
    a.method = method;
    a.force = 0;
    a.sources = mode == 2 ? entry.sources : nullptr;
    a.server_charset = cfg->conf_file_encoding;
    queue_add(a);

    run_workers(kind);
    return true;
}

// The start lists in their order. Returns false when the network layer
// cannot be started.
bool normal_runs(Config* cfg)
{
    struct ListRun {
        StartList* list;
        int mode;
        const RunKind* kind;
    };
    const ListRun lists[] = {
        {cfg->get_pages, 1, &kPageRun},
        {cfg->get_webs, 0, &kWebRun},
        {cfg->get_files, 2, &kFileRun},
    };
    for (const ListRun& l : lists) {
        if (stop_requested.load())
            break;
        if (!l.list)
            continue;
        for (const StartUrl& entry : *l.list) {
            if (stop_requested.load())
                break;
            if (!run_entry(cfg, entry, l.mode, *l.kind)) {
                list_group_close();
                return false;
            }
        }
        list_group_close();
    }
    return true;
}

void shutdown_program()
{
    // Held for good, through exit() too: no thread starts after this.
    lock_shutdown_for_good();
    stop_requested.store(1);
    // The helper threads read the queue, the visited set and the
    // configuration: they end before those are freed.
    stop_helper_group("AUTOSAVE");
    stop_helper_group("KEYBOARD_READER");
    net_close();
    net_shutdown();
    cookie_jar_free();
    if (visited_count() > 0)
        visited_free_all();
    sets_free();
    g_worker_arg = WorkerArg{};
    thread_groups_free();
    stats_end_time();
    print_statistics();
    config_free();
    program_dir.clear();
    console_restore();
    stats_free();
}

}  // namespace

void usage(const char* program_name)
{
    print_msg("%s\n", CONSOLE_BANNER);
    print_msg("%s\n", program_name ? program_name : "");
    print_msg("  -h / --help       Vypise tento help\n");
    print_msg("  -g / --gencrc=    Generuje crc soucet pro retezec\n");
    print_msg("  -f / --confpath=  Tento parametr urcuje cestu a nazev konfiguracniho souboru\n");
    print_msg("  -v / --verbose    Timto je mozne zapnout podrobnejsi vypisy na obrazovku\n");
    print_msg("  -l / --load       Pri stisku Ctrl+C pri stahovani souboru dojde k ulozeni\n");
    print_msg("                    aktualniho stavu do dvou souboru. Jejich nazvy je mozne\n");
    print_msg("                    urcit v konfiguracnim souboru. Pri pouziti tohoto parametru\n");
    print_msg("                    pri dalsim spusteni dojde k jejich nahrani. Dale se pak\n");
    print_msg("                    pokracuje ve stahovani v bode preruseni.\n");
    print_msg("\nSve pripominky a dotazy muzete posilat na %s\n", kContactAddress);
}

int worker_restart_check(int /*exit_code*/)
{
    const Config* cfg = config_of_thread();
    if (!cfg)
        cfg = config_main();
    if (!cfg)
        return 0;
    // A run announced over has no work left for a new worker.
    if (event_is_set_for_good(run_wake_event.load()))
        return 0;
    return idle_workers.load() != cfg->number_of_threads ? 1 : 0;
}

int on_thread_count_change(int delta)
{
    if (delta == 0)
        return 0;
    Config* cfg = config_main();
    if (!cfg)
        return 0;
    std::lock_guard<std::mutex> run(g_run_control);
    const int now = config_worker_count_add(cfg, delta);
    const int gid = current_group_id.load();
    // Before the first run, between runs and with one worker there is no
    // group to change: the new number applies to the next run.
    if (gid == NO_WORKER_GROUP)
        return 0;
    thread_group_set_max(now, gid);
    if (delta > 0)
        return list_workers_start(gid);
    for (;;) {
        const uint32_t id = thread_group_find_running(gid);
        if (id == 0 || thread_stop(id, 0, 0, gid) == 0)
            break;
    }
    // A worker parked after the run learns of the request at once.
    list_group_poke();
    return 0;
}

int current_worker_group() { return current_group_id.load(); }

void on_interrupt(int /*signal*/)
{
    // A run stops and saves once: a later signal would save the queue again
    // without the jobs the first one took out of the visited set.
    static std::atomic<bool> handled{false};
    if (handled.exchange(true))
        return;
    // The message goes out before the flag: once the flag is up, main may
    // end the process at any moment.
    print_msg("%s", kInterruptMessage);
    stop_requested.store(1);
    LockGuard shutdown(lock_shutdown, unlock_shutdown);
    std::vector<void*> collected;
    const int gid = current_group_id.load();
    if (gid != NO_WORKER_GROUP)
        collected = thread_group_stop(kDataForDownload, 1, 0, gid);
    // The worker on the main thread has a stop of its own. One that does not
    // leave in time keeps its job, which is then saved as autosave saves one.
    const bool inline_left = worker_inline_stop(kInlineStopWaitMs);
    // Main, waiting for the run's end, sees the workers gone at once.
    list_group_poke();
    std::vector<QueueItem*> jobs;
    jobs.reserve(collected.size() + 1);
    for (void* p : collected)
        jobs.push_back(static_cast<QueueItem*>(p));
    const Config* cfg = config_main();
    const bool save = cfg && cfg->save_state_on_interrupt == 1 && sets_ready();
    if (save) {
        // The order autosave uses; state_save releases the in-flight lock.
        lock_queue();
        lock_visited();
    }
    lock_inflight_items();
    QueueItem* running = worker_inline_job();
    if (running && inline_left)
        jobs.push_back(worker_inline_take_job());
    if (!save) {
        unlock_inflight_items();
    } else {
        if (running && !inline_left)
            state_save(queue_first(), program_dir.c_str(), {running}, 0);
        else
            state_save(queue_first(), program_dir.c_str(), jobs, 1);
        unlock_visited();
        unlock_queue();
    }
    // What the stop wrote is the run's state: an autosave coming after it
    // would write the queue without the jobs it took out.
    state_seal();
    for (QueueItem* job : jobs)
        item_free(job);
}

const char* start_method_choice(Config* cfg, const StartUrl& entry)
{
    const char* get_or_post = entry.address.post_data ? kMethodPost : kMethodGet;
    std::string path = entry.address.path;
    const char* method = cfg->method;
    const bool head_only = cfg->method_head != 0;
    bool decided = false;  // steps 3 and 4 skipped
    auto ends_with_any = [&](const StringList* list) {
        if (!list)
            return false;
        for (const std::string& suffix : *list) {
            std::string p = path;
            if (string_ends_with(p, suffix.c_str()))
                return true;
        }
        return false;
    };
    if (cfg->add_file_types && !cfg->add_file_types->empty()) {
        if (!head_only) {
            method = kMethodHead;
            if (ends_with_any(cfg->add_file_types))
                method = get_or_post;
            else
                decided = true;
        }
    } else if (cfg->remove_file_types && !cfg->remove_file_types->empty()) {
        if (!head_only && ends_with_any(cfg->remove_file_types)) {
            method = kMethodHead;
            decided = true;
        }
    }
    if (!decided && cfg->url_regexp && !head_only) {
        if (!regex_match(cfg->url_regexp, path.c_str())) {
            method = kMethodHead;
            decided = true;
        } else {
            method = get_or_post;
        }
    }
    if (!decided && cfg->url_not_regexp && !head_only)
        method = regex_match(cfg->url_not_regexp, path.c_str()) ? kMethodHead : get_or_post;
    config_set_method(cfg, method);
    return method;
}

int harvel_main(int argc, char** argv)
{
    console_init();
    memory_init();
    pdf_library_init();
    tokenizer_reset();
    g_worker_arg = WorkerArg{};
    stats_start_time();

    g_program_name = file_name_of(argc > 0 ? argv[0] : nullptr);

    if (const int bad = arg_check(kArgOptions, argv, argc)) {
        print_error("Parametr %s je neznamy.\n", argv[bad]);
        usage(g_program_name.c_str());
        end_process(0);
    }
    if (arg_find_option(kArgOptions[ARG_HELP], argv, argc)) {
        usage(g_program_name.c_str());
        end_process(0);
    }

    // The directory is known before the handler can run, so that a Ctrl+C
    // at any time finds it.
    program_dir = platform_program_dir();
    signals_start(on_interrupt);
    // Relative names of the configuration (included files, a FileRoot and
    // local files of file:// addresses) are taken from here.
    set_current_directory(program_dir.c_str());

    // -g: CRC-32 of each text up to the end or the first empty argument. A
    // "-g" with nothing after it has no value: the option is absent.
    if (const char* text = arg_find_option(kArgOptions[ARG_GENCRC], argv, argc)) {
        while (text && *text) {
            print_msg("\"%s\" ma odpovidajici vystup: %u\n", text, crc32_string(text));
            text = arg_next();
        }
        end_process(0);
    }

    const int quiet = arg_find_option(kArgOptions[ARG_VERBOSE], argv, argc) ? 0 : 1;
    const char* confpath = arg_find_option(kArgOptions[ARG_CONFPATH], argv, argc);
    config_set_exit_handler(config_exit_handler);
    queue_connect_config();
    // A URL template can stand for more addresses than anyone waits for: a
    // stop request abandons it, and the program ends right after loading.
    url_template_set_stop_check([] { return stop_requested.load() != 0; });
    Config* cfg = config_startup_load(program_dir.c_str(), confpath, quiet, usage_of_program);
    stats_init(cfg->statistics_level);
    // Spools of a run that was killed hold no copy of anything.
    spools_remove_left_over();
    if (stop_requested.load()) {
        shutdown_program();
        return 0;
    }
    console_set_count_hooks(visited_count_hook, queued_count_hook);

    // The sets are ready (and link admission connected to them) before a
    // load fills them.
    sets_init();
    bool resumed = false;
    std::optional<int> saved_depth;
    if (arg_find_option(kArgOptions[ARG_LOAD], argv, argc))
        resumed = state_load(program_dir.c_str(), &saved_depth) == 1;
    if (resumed)
        worker_name_queued_copies();

    console_set_title(nullptr);
    if (cfg->thread_online_changes == 0)
        keyboard_reader_start(on_thread_count_change);
    if (cfg->autosave_minutes > 0)
        autosave_start(cfg->autosave_minutes, program_dir.c_str());

    if (!stop_requested.load()) {
        if (resumed) {
            if (!prepare_run())
                return -1;
            resume_start_depth(cfg, saved_depth);
            run_workers(kRestRun);
            list_group_close();
        }
        // After the saved jobs, the start lists as an uninterrupted run
        // takes them: the entries already handled are refused by the
        // visited set, the others run in their order with their own depth.
        if (!normal_runs(cfg))
            return -1;
    }

    shutdown_program();
    return 0;
}
