#include "engine/startup.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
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

// Crawls the queue until nothing is left for the run: inline with one
// worker, else with a group of NumberOfThreads workers.
void run_workers(const RunKind& kind)
{
    Config* main_cfg = config_main();
    const int n = thread_count_of(main_cfg);
    if (n <= 1) {
        crawl_worker(nullptr);
        return;
    }

    std::unique_ptr<Event> wake = event_create(false, false);
    run_started.store(0);
    const int gid = thread_group_open(kind.group_name);
    g_worker_arg.config = main_cfg;
    g_worker_arg.group_id = gid;
    thread_group_set_max(n, gid);

    bool stopping = false;
    {
        // Ctrl+C either sees this group (and stops it) or has set the stop
        // flag before it was published: then no worker is started.
        std::lock_guard<std::mutex> run(g_run_control);
        LockGuard shutdown(lock_shutdown, unlock_shutdown);
        run_wake_event.store(wake.get());
        queue_set_wake_event(wake.get());
        current_group_id.store(gid);
        stopping = stop_requested.load() != 0;
    }

    if (!stopping) {
        crawl_workers_start(wake.get(), &g_worker_arg, gid);
        run_started.store(1);
        if (idle_workers.load() == thread_group_count(gid)) {
            // Nothing for any of them: the waiting workers learn it through
            // their wake event at once, not at their next time-out.
            event_set_for_good(wake.get());
            thread_group_stop(nullptr, 0, 0, gid);
            idle_workers.store(0);
        } else {
            crawl_workers_start(wake.get(), &g_worker_arg, gid);
            thread_group_wait(gid);
        }
    }

    {
        std::lock_guard<std::mutex> run(g_run_control);
        current_group_id.store(NO_WORKER_GROUP);
    }
    // Workers a count change added before the group was withdrawn.
    thread_group_wait(gid);
    thread_group_destroy(gid);
    queue_set_wake_event(nullptr);
    run_wake_event.store(nullptr);
    run_started.store(0);
    idle_workers.store(0);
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
        start_path_depth = count_slashes(address.path) - 1;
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
                return true;
            if (!run_entry(cfg, entry, l.mode, *l.kind))
                return false;
        }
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
        return crawl_workers_start(run_wake_event.load(), &g_worker_arg, gid);
    for (;;) {
        const uint32_t id = thread_group_find_running(gid);
        if (id == 0 || thread_stop(id, 0, 0, gid) == 0)
            break;
    }
    return 0;
}

int current_worker_group() { return current_group_id.load(); }

void on_interrupt(int /*signal*/)
{
    // The message goes out before the flag: once the flag is up, main may
    // end the process at any moment.
    print_msg("%s", kInterruptMessage);
    stop_requested.store(1);
    LockGuard shutdown(lock_shutdown, unlock_shutdown);
    std::vector<void*> collected;
    const int gid = current_group_id.load();
    if (gid != NO_WORKER_GROUP)
        collected = thread_group_stop(kDataForDownload, 1, 0, gid);
    std::vector<QueueItem*> jobs;
    jobs.reserve(collected.size());
    for (void* p : collected)
        jobs.push_back(static_cast<QueueItem*>(p));
    const Config* cfg = config_main();
    if (cfg && cfg->save_state_on_interrupt == 1 && sets_ready()) {
        // The order autosave uses; state_save releases the in-flight lock.
        LockGuard queue(lock_queue, unlock_queue);
        LockGuard visited(lock_visited, unlock_visited);
        lock_inflight_items();
        // The worker on the main thread is not stopped: its job is saved
        // as autosave saves one, staying in the visited set for the rest
        // of this run and left out of the visited file.
        if (QueueItem* running = worker_inline_job()) {
            state_save(queue_first(), program_dir.c_str(), {running}, 0);
        } else {
            state_save(queue_first(), program_dir.c_str(), jobs, 1);
        }
    }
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
    cfg->method = method;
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
    if (stop_requested.load()) {
        shutdown_program();
        return 0;
    }
    console_set_count_hooks(visited_count_hook, queued_count_hook);

    // The sets are ready (and link admission connected to them) before a
    // load fills them.
    sets_init();
    bool resumed = false;
    if (arg_find_option(kArgOptions[ARG_LOAD], argv, argc))
        resumed = state_load(program_dir.c_str()) == 1;

    console_set_title(nullptr);
    if (cfg->thread_online_changes == 0)
        keyboard_reader_start(on_thread_count_change);
    if (cfg->autosave_minutes > 0)
        autosave_start(cfg->autosave_minutes, program_dir.c_str());

    if (!stop_requested.load()) {
        if (resumed) {
            if (!prepare_run())
                return -1;
            run_workers(kRestRun);
        } else {
            if (!normal_runs(cfg))
                return -1;
        }
    }

    shutdown_program();
    return 0;
}
