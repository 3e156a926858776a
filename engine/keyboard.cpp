#include "engine/keyboard.h"

#include <atomic>

#include "config/config.h"
#include "platform/terminal.h"
#include "runtime/console.h"
#include "runtime/threads.h"

namespace {

// Set before the thread starts, read only by it.
struct KeyboardSettings {
    ThreadCountChange change = nullptr;
    int fd = STDIN_FILENO;
};
KeyboardSettings g_keyboard;

int configured_workers()
{
    Config* cfg = config_main();
    return cfg ? std::atomic_ref<int>(cfg->number_of_threads).load() : 0;
}

// The change a key asks for: +1, -1, or 0 for a key that asks for none or
// a number of workers that may not move that way.
int change_for(const KeyEvent& key, int workers)
{
    if (key_event_matches(key, '+', 0, 1))
        return workers >= KEYBOARD_MIN_WORKERS && workers < KEYBOARD_MAX_WORKERS ? 1 : 0;
    if (key_event_matches(key, '-', 0, 1))
        return workers > KEYBOARD_MIN_WORKERS && workers <= KEYBOARD_MAX_WORKERS ? -1 : 0;
    return 0;
}

int keyboard_reader_thread(void*)
{
    const KeyboardSettings& s = g_keyboard;
    KeyEvent key;
    // Ends at the end of the input or when the thread is asked to stop.
    while (terminal_read_key(s.fd, &key) == 1) {
        const int delta = change_for(key, configured_workers());
        if (delta == 0 || !s.change)
            continue;
        s.change(delta);
        show_thread_count();
    }
    return 0;
}

}  // namespace

int key_event_matches(const KeyEvent& key, char ch, int ctrl, int alt)
{
    const bool alt_held = (key.control_key_state & (KEY_STATE_RIGHT_ALT | KEY_STATE_LEFT_ALT)) != 0;
    const bool ctrl_held = (key.control_key_state & (KEY_STATE_RIGHT_CTRL | KEY_STATE_LEFT_CTRL)) != 0;
    return key.key_down != 0 && (key.character & 0xFF) == static_cast<unsigned char>(ch) && alt_held == (alt == 1) &&
                   ctrl_held == (ctrl == 1)
               ? 1
               : 0;
}

int keyboard_reader_start(ThreadCountChange change, int fd)
{
    g_keyboard.change = change;
    g_keyboard.fd = fd;
    if (terminal_is_tty(fd))
        terminal_raw_begin(fd);
    const int gid = thread_group_open("KEYBOARD_READER");
    thread_group_set_max(1, gid);
    thread_start_single(keyboard_reader_thread, nullptr, nullptr, nullptr, nullptr, nullptr, gid);
    return 0;
}
