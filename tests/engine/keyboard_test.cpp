// The keyboard thread through a pseudo-terminal: Alt with "+" or "-"
// (typed as ESC and the key) changes the number of workers within 2 to 20.
#include "engine/keyboard.h"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/terminal.h"
#include "runtime/threads.h"
#include "tests/support/pty.h"

namespace {

std::mutex g_mutex;
std::vector<int> g_deltas;

// Stands in for main's change routine: records the change and applies it.
int record_change(int delta)
{
    std::atomic_ref<int>(config_main()->number_of_threads).fetch_add(delta);
    std::lock_guard<std::mutex> hold(g_mutex);
    g_deltas.push_back(delta);
    return delta > 0 ? 1 : 0;
}

size_t changes_seen()
{
    std::lock_guard<std::mutex> hold(g_mutex);
    return g_deltas.size();
}

TEST(KeyboardThread, AltPlusAndAltMinusChangeTheCountWithinItsBounds)
{
    testsupport::Pty pty;
    ASSERT_GE(pty.slave, 0);
    Config* cfg = nullptr;
    config_set_defaults(&cfg, 1);
    cfg->number_of_threads = 2;

    keyboard_reader_start(record_change, pty.slave);
    // Raw mode keeps the signal keys: Ctrl+C still interrupts.
    termios mode{};
    ASSERT_EQ(tcgetattr(pty.slave, &mode), 0);
    EXPECT_NE(mode.c_lflag & ISIG, 0u);
    EXPECT_EQ(mode.c_lflag & ICANON, 0u);

    // At 2 "-" does nothing; "+" without Alt does nothing; then up to 20,
    // where "+" stops, and one step down.
    std::string keys = "\x1b-+-\x1b+\x1b-";
    std::vector<int> want = {1, -1};
    for (int n = 2; n < 20; ++n) {
        keys += "\x1b+";
        want.push_back(1);
    }
    keys += "\x1b+\x1b+\x1b-";
    want.push_back(-1);
    for (const char c : keys) {
        // One key at a time, so that ESC and its key arrive together and
        // apart from the next key.
        ASSERT_EQ(write(pty.master, &c, 1), 1);
        if (c != '\x1b')
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (changes_seen() < want.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        EXPECT_EQ(g_deltas, want);
    }
    EXPECT_EQ(cfg->number_of_threads, 19);

    const int gid = thread_group_open("KEYBOARD_READER");
    thread_group_stop(nullptr, 1, 0, gid);
    thread_group_destroy(gid);
    terminal_raw_end();
    config_free();
}

TEST(KeyboardThread, KeyMatchesNeedTheCharacterAndExactlyTheModifiersAsked)
{
    struct Case {
        uint32_t down;
        char ch;
        uint32_t state;
        int ctrl, alt, want;
    };
    const Case cases[] = {
        {1, '+', KEY_STATE_LEFT_ALT, 0, 1, 1},
        {1, '+', KEY_STATE_RIGHT_ALT, 0, 1, 1},
        {1, '+', 0, 0, 1, 0},
        {1, '+', KEY_STATE_LEFT_ALT | KEY_STATE_LEFT_CTRL, 0, 1, 0},
        {1, '+', KEY_STATE_RIGHT_CTRL | KEY_STATE_RIGHT_ALT, 1, 1, 1},
        {0, '+', KEY_STATE_LEFT_ALT, 0, 1, 0},  // key up
        {1, '-', KEY_STATE_LEFT_ALT, 0, 1, 0},
    };
    for (const Case& c : cases) {
        KeyEvent k;
        k.key_down = c.down;
        k.character = static_cast<uint16_t>(0x2B00 | static_cast<unsigned char>(c.ch));
        k.control_key_state = c.state;
        EXPECT_EQ(key_event_matches(k, '+', c.ctrl, c.alt), c.want) << c.ch << " " << c.state << " " << c.down;
    }
}

}  // namespace
