// The end of the program, run in this process: the helper threads that read
// the queue, the visited set and the configuration (autosave, keyboard) are
// ended before any of those is freed.
//
// The program keeps the shutdown lock once it has ended, so this file holds
// one test only.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "engine/startup.h"
#include "engine/visited.h"
#include "platform/thread.h"
#include "runtime/threads.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// What a helper thread saw when it was asked to stop.
struct HelperSeen {
    std::atomic<int> ended{0};
    std::atomic<int> config_alive{0};
    std::atomic<int> visited_entries{-1};
};

HelperSeen g_seen[2];

// A stand-in for a helper thread: it waits until it is stopped and then
// looks at what it would read.
int helper_thread(void* arg)
{
    HelperSeen& seen = *static_cast<HelperSeen*>(arg);
    while (platform_sleep_ms(2)) {
    }
    seen.config_alive = config_main() != nullptr ? 1 : 0;
    seen.visited_entries = visited_count();
    seen.ended = 1;
    return 0;
}

using testsupport::write_file;

TEST(Shutdown, HelperThreadsEndBeforeTheSetsAndTheConfigurationAreFreed)
{
    const testsupport::TempDir tmp("harvel_shutdown");
    const fs::path dir = tmp.path();
    const fs::path page = dir / "site" / "a.html";
    write_file(page, "<html><body>a</body></html>\n");
    const fs::path conf = dir / "h.conf";
    write_file(conf, "FileRoot " + (dir / "out").string() +
                         "/\nNumberOfThreads 1\nThreadOnlineChanges off\nAutoSave 0\nGetPage file://" +
                         page.string() + "\n");

    const char* names[] = {"AUTOSAVE", "KEYBOARD_READER"};
    for (int i = 0; i < 2; ++i) {
        const int gid = thread_group_open(names[i]);
        thread_group_set_max(1, gid);
        ASSERT_NE(thread_start_single(helper_thread, &g_seen[i], nullptr, nullptr, nullptr, nullptr, gid), 0u);
    }

    std::vector<std::string> args = {"harvel", "-f", conf.string()};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(harvel_main(static_cast<int>(args.size()), argv.data()), 0);

    EXPECT_TRUE(fs::exists(dir / "out" / "FILE" / page.relative_path()));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(g_seen[i].ended.load(), 1) << names[i];
        EXPECT_EQ(g_seen[i].config_alive.load(), 1) << names[i];
        EXPECT_GT(g_seen[i].visited_entries.load(), 0) << names[i];
    }
}

}  // namespace
