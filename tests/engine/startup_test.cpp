#include "engine/startup.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_parser.h"
#include "engine/queue.h"
#include "config/regex.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "runtime/console.h"
#include "runtime/crc32.h"
#include "runtime/locks.h"
#include "runtime/thread_state.h"
#include "runtime/threads.h"
#include "tests/engine/run_harvel.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kProgram = HARVEL_BINARY;
const char kUsageContact[] = "Sve pripominky a dotazy muzete posilat na harvel-dev@example.org\n";
const char kInterrupt[] = "Bylo stisteno CTRL+C, program bude ukoncen";

std::string program_file_name() { return kProgram.substr(kProgram.rfind('/') + 1); }

using testsupport::TempDir;

void write_text(const fs::path& p, const std::string& text)
{
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// ---------------------------------------------------------------------------
// The command line (the program as a child process)

TEST(StartupCommandLine, HelpPrintsTheUsageTextAndEndsWithZero)
{
    harvel_test::Ended e = harvel_test::run(kProgram, {"-h"});
    EXPECT_EQ(e.exit_code, 0);
    EXPECT_EQ(e.output.rfind("Harvel v0.11 Brenvik. \n" + program_file_name() + "\n", 0), 0u) << e.output;
    EXPECT_NE(e.output.find("  -g / --gencrc=    Generuje crc soucet pro retezec\n"), std::string::npos);
    EXPECT_NE(e.output.find(kUsageContact), std::string::npos);
}

TEST(StartupCommandLine, GencrcPrintsOneLinePerTextUpToTheFirstEmptyOne)
{
    harvel_test::Ended e = harvel_test::run(kProgram, {"-g", "a", "b", "c"});
    EXPECT_EQ(e.exit_code, 0);
    std::string expected;
    for (const char* t : {"a", "b", "c"})
        expected += "\"" + std::string(t) + "\" ma odpovidajici vystup: " + std::to_string(crc32_string(t)) + "\n";
    EXPECT_EQ(e.output, expected);

    e = harvel_test::run(kProgram, {"--gencrc=x", "", "y"});
    EXPECT_EQ(e.exit_code, 0);
    EXPECT_EQ(e.output, "\"x\" ma odpovidajici vystup: " + std::to_string(crc32_string("x")) + "\n");
}

TEST(StartupCommandLine, UnknownArgumentIsNamedBeforeTheUsageText)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--bogus"},
                                                 std::vector<std::string>{"-h", "--bogus"}}) {
        harvel_test::Ended e = harvel_test::run(kProgram, args);
        EXPECT_EQ(e.exit_code, 0);
        EXPECT_EQ(e.output.rfind("Parametr --bogus je neznamy.\nHarvel v0.11 Brenvik. \n", 0), 0u) << e.output;
        EXPECT_NE(e.output.find(kUsageContact), std::string::npos);
    }
}

TEST(StartupCommandLine, MissingDefaultConfigurationShowsTheUsageText)
{
    const fs::path beside = fs::path(kProgram).parent_path() / "Harvel.conf";
    if (fs::exists(beside))
        GTEST_SKIP() << "a Harvel.conf lies beside the program";
    harvel_test::Ended e = harvel_test::run(kProgram, {});
    EXPECT_EQ(e.exit_code, 1);
    EXPECT_NE(e.output.find("Nepodarilo se otevrit konfiguracni soubor\r\n"), std::string::npos) << e.output;
    EXPECT_NE(e.output.find(kUsageContact), std::string::npos);
}

TEST(StartupCommandLine, NamedConfigurationThatCannotBeOpenedEndsWithOne)
{
    TempDir tmp;
    harvel_test::Ended e = harvel_test::run(kProgram, {"-f", (tmp.path() / "none.conf").string()});
    EXPECT_EQ(e.exit_code, 1);
    EXPECT_NE(e.output.find("Nepodarilo se otevrit konfiguracni soubor\r\n"), std::string::npos);
    EXPECT_EQ(e.output.find(kUsageContact), std::string::npos);
}

TEST(StartupCommandLine, ConfigurationWithoutFileRootEndsWithFifteen)
{
    TempDir tmp;
    const fs::path conf = tmp.path() / "h.conf";
    write_text(conf, "GetPage file:///nonexistent/x.html\nAutoSave 0\nThreadOnlineChanges off\n");
    harvel_test::Ended e = harvel_test::run(kProgram, {"--confpath=" + conf.string()});
    EXPECT_EQ(e.exit_code, 15);
    EXPECT_NE(e.output.find("Nekorektne zadany parametr FileRoot v konfiguracnim souboru\n"), std::string::npos);
}

TEST(StartupCommandLine, GencrcWithoutTextIsAnOptionWithoutAValue)
{
    // The configuration is loaded as without the "-g": this one lacks FileRoot.
    TempDir tmp;
    const fs::path conf = tmp.path() / "h.conf";
    write_text(conf, "GetPage file:///nonexistent/x.html\nAutoSave 0\nThreadOnlineChanges off\n");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-f", conf.string(), "-g"},
                                                 std::vector<std::string>{"--confpath=" + conf.string(), "-v", "-g"}}) {
        harvel_test::Ended e = harvel_test::run(kProgram, args);
        EXPECT_EQ(e.exit_code, 15) << e.output;
        EXPECT_NE(e.output.find("Nekorektne zadany parametr FileRoot v konfiguracnim souboru\n"), std::string::npos);
    }
}

TEST(StartupConfiguration, StopRequestDuringLoadingEndsTheProgram)
{
    // Each template line costs the expansion's whole work bound (ten million
    // ways to one address), a thousand of them far longer than the wait below.
    TempDir tmp;
    const fs::path conf = tmp.path() / "h.conf";
    // A state saved by an earlier run survives the stop: nothing is loaded
    // yet, so there is nothing to save over it.
    const fs::path saved_queue = tmp.path() / "state.url";
    write_text(saved_queue, "an earlier run's queue\n");
    std::string text = "FileRoot " + (tmp.path() / "out").string() +
                       "/\nRegExp on\nAutoSave 0\nThreadOnlineChanges off\nForSaveUrlFileRun " + saved_queue.string() +
                       "\nSavedUrlFileRun " + (tmp.path() / "state.crc").string() + "\n";
    for (int i = 0; i < 1000; ++i)
        text += "GetPage http://127.0.0.1:9/" + std::to_string(i) +
                "[aaaaaaaaaa][aaaaaaaaaa][aaaaaaaaaa][aaaaaaaaaa][aaaaaaaaaa][aaaaaaaaaa][aaaaaaaaaa]\n";
    write_text(conf, text);
    const std::string bound = "Sablona adresy vyzaduje prilis mnoho prace";

    harvel_test::Child child = harvel_test::start(kProgram, {"-f", conf.string()});
    ASSERT_TRUE(harvel_test::wait_for_output(child, bound, 30000)) << child.output;
    kill(child.pid, SIGTERM);
    harvel_test::Ended e = harvel_test::finish(child, 20000);
    ASSERT_FALSE(e.timed_out) << "still loading after the stop request";
    EXPECT_EQ(e.exit_code, 0);
    EXPECT_NE(e.output.find(kInterrupt), std::string::npos) << e.output.substr(0, 2000);
    size_t bounded = 0;
    for (size_t at = e.output.find(bound); at != std::string::npos; at = e.output.find(bound, at + 1))
        ++bounded;
    EXPECT_LT(bounded, 100u) << "the loading went on after the stop request";
    EXPECT_EQ(testsupport::read_file(saved_queue), "an earlier run's queue\n");
    EXPECT_FALSE(fs::exists(tmp.path() / "state.crc"));
}

TEST(StartupConfiguration, FileAddressesWithoutAHostAreStartEntries)
{
    TempDir tmp;
    const fs::path conf = tmp.path() / "h.conf";
    write_text(conf, "FileRoot " + (tmp.path() / "out").string() +
                         "\nGetPage file:///abs/page.html\nGetWeb http:///nohost.html\nAutoSave 0\n");
    Config* cfg = nullptr;
    FILE* out = tmpfile();
    console_set_output(fileno(out), false);
    ASSERT_EQ(config_load(&cfg, (tmp.path().string() + "/").c_str(), conf.c_str(), 1, 1), 1);
    console_set_output(STDOUT_FILENO, false);
    fclose(out);
    ASSERT_EQ(cfg->get_pages->size(), 1u);
    EXPECT_EQ(cfg->get_pages->front().address.scheme, "FILE");
    EXPECT_EQ(cfg->get_pages->front().address.host, "");
    EXPECT_EQ(cfg->get_pages->front().address.path, "/abs/page.html");
    EXPECT_TRUE(cfg->get_webs->empty()) << "other schemes still need a host";
    config_free();
}

// ---------------------------------------------------------------------------
// Method choice of a start entry

struct MethodCase {
    const char* name;
    std::vector<std::string> add;
    std::vector<std::string> remove;
    const char* url_regexp;
    const char* url_not_regexp;
    int method_head;
    const char* path;
    bool post;
    const char* expected;
};

class StartMethod : public ::testing::TestWithParam<MethodCase> {
protected:
    void SetUp() override { config_set_defaults(&cfg, 1); }
    void TearDown() override { config_free(); }
    Config* cfg = nullptr;
};

TEST_P(StartMethod, ChoosesFromTheConfiguredRules)
{
    const MethodCase& c = GetParam();
    *cfg->add_file_types = c.add;
    if (!c.add.empty())
        cfg->add_file_types->push_back("/");
    *cfg->remove_file_types = c.remove;
    Regex* re = c.url_regexp ? regex_compile(c.url_regexp) : nullptr;
    Regex* not_re = c.url_not_regexp ? regex_compile(c.url_not_regexp) : nullptr;
    cfg->url_regexp = re;
    cfg->url_not_regexp = not_re;
    cfg->method_head = c.method_head;
    if (c.method_head)
        cfg->method = kMethodHead;
    StartUrl entry;
    entry.address.scheme = "HTTP";
    entry.address.host = "h";
    entry.address.path = c.path;
    if (c.post)
        entry.address.post_data = "a=1";
    const char* chosen = start_method_choice(cfg, entry);
    EXPECT_EQ(chosen, c.expected == std::string("GET")    ? kMethodGet
                      : c.expected == std::string("POST") ? kMethodPost
                                                          : kMethodHead);
    EXPECT_EQ(cfg->method, chosen);
    cfg->url_regexp = nullptr;
    cfg->url_not_regexp = nullptr;
    regex_free(re);
    regex_free(not_re);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartMethod,
    ::testing::Values(MethodCase{"NoRules", {}, {}, nullptr, nullptr, 0, "/a.html", false, "GET"},
                      MethodCase{"AddedTypeMatches", {".zip"}, {}, nullptr, nullptr, 0, "/a.zip", true, "POST"},
                      MethodCase{"AddedTypeMisses", {".zip"}, {}, "a", nullptr, 0, "/a.html", false, "HEAD"},
                      MethodCase{"DirectoryCountsAsAdded", {".zip"}, {}, nullptr, nullptr, 0, "/d/", false, "GET"},
                      MethodCase{"RemovedTypeMatches", {}, {".jpg"}, nullptr, "x", 0, "/a.jpg", false, "HEAD"},
                      MethodCase{"UrlRegexpMisses", {}, {}, "only", "never", 0, "/a.html", false, "HEAD"},
                      MethodCase{"UrlNotRegexpMatches", {}, {}, "a", "html", 0, "/a.html", false, "HEAD"},
                      MethodCase{"UrlNotRegexpMisses", {}, {}, nullptr, "zip", 0, "/a.html", true, "POST"},
                      MethodCase{"HeadOnlyKeepsHead", {".zip"}, {}, "a", nullptr, 1, "/a.zip", false, "HEAD"}),
    [](const ::testing::TestParamInfo<MethodCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Ctrl+C and worker-count changes without a run's group

int wait_until_stopped(void* group)
{
    const int gid = *static_cast<int*>(group);
    const uint32_t self = platform_current_thread_id();
    while (!platform_stop_requested() && !thread_stop_requested(self, gid))
        platform_sleep_ms(5);
    return 0;
}

// Registers a job and waits until stopped.
int worker_with_job(void* group)
{
    const int gid = *static_cast<int*>(group);
    std::unique_ptr<QueueItem> item;
    item_new(item);
    item->address.path = "/in-flight";
    thread_data_add(item.release(), "DataForDownload", item_free_data, platform_current_thread_id(), gid);
    return wait_until_stopped(group);
}

class Interrupts : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_set_defaults(&cfg, 1);
        cfg->number_of_threads = 4;
        sets_init();
        // Ctrl+C saves the state next to the program: here, a directory of
        // the test's own.
        program_dir = state_dir.path().string() + "/";
        out = tmpfile();
        console_set_output(fileno(out), false);
        stop_requested = 0;
        current_group_id = NO_WORKER_GROUP;
        helper_group = thread_group_open("AUTOSAVE");
        thread_group_set_max(1, helper_group);
        helper = thread_start_single(wait_until_stopped, &helper_group, nullptr, nullptr, nullptr, nullptr,
                                     helper_group);
        ASSERT_NE(helper, 0u);
    }

    void TearDown() override
    {
        thread_group_stop(nullptr, 1, 0, helper_group);
        thread_group_destroy(helper_group);
        console_set_output(STDOUT_FILENO, false);
        fclose(out);
        stop_requested = 0;
        current_group_id = NO_WORKER_GROUP;
        sets_free();
        config_free();
        program_dir.clear();
    }

    std::string console_text()
    {
        fflush(out);
        std::string text;
        rewind(out);
        char buffer[1024];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, out)) > 0)
            text.append(buffer, n);
        return text;
    }

    bool helper_untouched()
    {
        return thread_group_count(helper_group) == 1 && thread_stop_requested(helper, helper_group) == 0;
    }

    testsupport::TempDir state_dir{"harvel-interrupt"};
    Config* cfg = nullptr;
    FILE* out = nullptr;
    int helper_group = -1;
    uint32_t helper = 0;
};

// Group ids start at 0, so "no group" must be a value no group can have:
// before the first run Ctrl+C would otherwise stop the first group opened.
TEST(RunGroup, NoRunsGroupIsKnownAtStartUp)
{
    EXPECT_EQ(current_worker_group(), NO_WORKER_GROUP);
    EXPECT_LT(NO_WORKER_GROUP, 0);
}

TEST_F(Interrupts, NoRunsGroupIsKnownBeforeTheFirstRun) { EXPECT_EQ(current_worker_group(), NO_WORKER_GROUP); }

TEST_F(Interrupts, CtrlCWithoutARunsGroupStopsNoOtherGroup)
{
    on_interrupt(SIGINT);
    EXPECT_EQ(stop_requested.load(), 1);
    EXPECT_TRUE(helper_untouched());
    const std::string text = console_text();
    EXPECT_NE(text.find(kInterrupt), std::string::npos);
    // The queue is written; the visited set is empty, so its file is not.
    EXPECT_TRUE(std::filesystem::exists(state_dir.path() / "Harvel.url"));
}

TEST_F(Interrupts, CtrlCReleasesTheInFlightLockItTook)
{
    on_interrupt(SIGTERM);
    std::future<void> other = std::async(std::launch::async, [] {
        lock_inflight_items();
        unlock_inflight_items();
    });
    EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(Interrupts, DoNotSaveFilesRunSkipsTheSave)
{
    cfg->save_state_on_interrupt = 0;
    on_interrupt(SIGINT);
    EXPECT_FALSE(std::filesystem::exists(state_dir.path() / "Harvel.url"));
    EXPECT_FALSE(std::filesystem::exists(state_dir.path() / "Harvel.crc"));
}

TEST_F(Interrupts, CountChangesWithoutARunsGroupOnlyChangeTheNumber)
{
    EXPECT_EQ(on_thread_count_change(+1), 0);
    EXPECT_EQ(cfg->number_of_threads, 5);
    EXPECT_EQ(on_thread_count_change(-1), 0);
    EXPECT_EQ(cfg->number_of_threads, 4);
    EXPECT_EQ(on_thread_count_change(0), 0);
    EXPECT_TRUE(helper_untouched());
}

TEST_F(Interrupts, CtrlCStopsTheRunsWorkersAndCollectsTheirJobs)
{
    int run_group = thread_group_open("WEBThreads");
    thread_group_set_max(2, run_group);
    ASSERT_NE(thread_start(worker_with_job, &run_group, nullptr, nullptr, nullptr, nullptr, nullptr, run_group), 0u);
    ASSERT_NE(thread_start(worker_with_job, &run_group, nullptr, nullptr, nullptr, nullptr, nullptr, run_group), 0u);
    current_group_id = run_group;
    on_interrupt(SIGINT);
    EXPECT_EQ(thread_group_count(run_group), 0);
    EXPECT_TRUE(helper_untouched());
    current_group_id = NO_WORKER_GROUP;
    thread_group_destroy(run_group);
}

TEST_F(Interrupts, CountChangeGrowsAndShrinksTheRunsGroup)
{
    int run_group = thread_group_open("PAGEThreads");
    thread_group_set_max(1, run_group);
    ASSERT_NE(thread_start(wait_until_stopped, &run_group, nullptr, nullptr, nullptr, nullptr, nullptr, run_group),
              0u);
    current_group_id = run_group;
    std::unique_ptr<Event> wake = event_create(false, false);
    run_wake_event = wake.get();
    // Growing starts crawl workers; with an empty queue and no run started
    // they wait, so they are asked to stop softly afterwards.
    cfg->number_of_threads = 1;
    EXPECT_EQ(on_thread_count_change(+1), 1);
    EXPECT_EQ(thread_group_count(run_group), 2);
    EXPECT_EQ(on_thread_count_change(-1), 0);
    EXPECT_EQ(cfg->number_of_threads, 1);
    current_group_id = NO_WORKER_GROUP;
    thread_group_stop(nullptr, 0, 0, run_group);
    EXPECT_EQ(thread_group_count(run_group), 0);
    thread_group_destroy(run_group);
    run_wake_event = nullptr;
    EXPECT_TRUE(helper_untouched());
}

TEST(WorkerRestart, ComparesIdleWorkersWithTheThreadsOwnCount)
{
    Config* cfg = nullptr;
    config_set_defaults(&cfg, 1);
    cfg->number_of_threads = 3;
    idle_workers = 3;
    EXPECT_EQ(worker_restart_check(1), 0);
    idle_workers = 2;
    EXPECT_EQ(worker_restart_check(0), 1);
    idle_workers = 0;
    config_free();
}

}  // namespace
