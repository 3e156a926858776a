#include "runtime/console.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/process.h"
#include "platform/terminal.h"
#include "platform/thread.h"
#include "runtime/locks.h"
#include "runtime/strings.h"
#include "runtime/threads.h"

namespace {

// Box of the number of workers: three lines of 13 characters at the top
// right of the window.
constexpr int kBoxWidth = 12;
constexpr int kBoxHeight = 3;

std::atomic<ConsoleCountHook> g_visited_hook{nullptr};
std::atomic<ConsoleCountHook> g_queued_hook{nullptr};
std::atomic<ConsoleBoxHook> g_box_hook{nullptr};

std::string format_text(const char* format, va_list args)
{
    std::string text;
    if (!format)
        return text;
    char small[1024];
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0)
        return text;
    if (static_cast<size_t>(needed) < sizeof small)
        return std::string(small, static_cast<size_t>(needed));
    text.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(needed));
    return text;
}

bool is_terminal() { return console_state().no_console == 0; }

// Writes bytes as they are (escape sequences included).
void write_raw(const std::string& bytes)
{
    const int fd = console_state().output_fd;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// Follows where the cursor stands after `text`.
void track_cursor(const std::string& text)
{
    ConsoleState& state = console_state();
    for (unsigned char c : text) {
        if (c == '\n') {
            state.column = 0;
            ++state.row;
        } else if (c == '\r') {
            state.column = 0;
        } else if ((c & 0xC0) != 0x80) {
            ++state.column;
        }
    }
}

std::string attribute_sequence()
{
    return terminal_colour_sequence(console_state().current_attributes);
}

bool box_wanted()
{
    const ConsoleBoxHook hook = g_box_hook.load();
    return hook && hook();
}

int box_column()
{
    const int column = console_state().buffer_width - kBoxWidth;
    return column < 1 ? 1 : column;
}

// Blanks the box before text that may scroll the window, so that no piece
// of it scrolls away with the lines of text.
std::string box_erase_sequence()
{
    std::string seq = TERMINAL_SAVE_CURSOR;
    seq += terminal_colour_sequence(console_state().current_attributes & 0xF0);
    for (int row = 1; row <= kBoxHeight; ++row) {
        seq += terminal_goto_sequence(box_column(), row);
        seq.append(kBoxWidth + 1, ' ');
    }
    seq += TERMINAL_RESTORE_CURSOR;
    return seq;
}

void print_in(int colour, const char* format, va_list args)
{
    LockGuard guard(lock_console, unlock_console);
    ConsoleState& state = console_state();
    // Whether a terminal or a file reads it, nothing printed carries a
    // control byte that is not a line break.
    const std::string clean = display_visible(format_text(format, args), true);
    const bool box = box_wanted();
    if (!is_terminal()) {
        write_raw(clean);
        track_cursor(clean);
        return;
    }
    std::string out;
    if (box && state.box_drawn) {
        out += box_erase_sequence();
        state.box_drawn = 0;
    }
    state.current_attributes = static_cast<uint16_t>((state.current_attributes & 0xF0) | (colour & 0x0F));
    out += attribute_sequence();
    out += clean;
    write_raw(out);
    track_cursor(clean);
    if (box)
        show_thread_count();
}

std::string trim_title_address(const char* url)
{
    std::string text;
    for (const char* p = url; *p; ++p)
        if (*p != '\r' && *p != '\n')
            text += *p;
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Runs at every exit of the program, fatal ones included: colours back to
// the terminal's own, key input back to lines. Takes no lock: the exit may
// come from a thread while another holds the console.
void console_exit_hook()
{
    const ConsoleState& state = console_state();
    if (!state.no_console)
        write_raw(TERMINAL_RESET_COLOURS);
    terminal_raw_end();
}

}  // namespace

ConsoleState& console_state()
{
    static ConsoleState state;
    return state;
}

void console_init()
{
    LockGuard guard(lock_console, unlock_console);
    ConsoleState& state = console_state();
    state.output_fd = STDOUT_FILENO;
    state.input_fd = STDIN_FILENO;
    state.no_console = terminal_is_tty(state.output_fd) ? 0 : 1;
    state.buffer_width = static_cast<uint16_t>(state.no_console ? 80 : terminal_width(state.output_fd));
    state.default_attributes = 0x07;
    state.current_attributes = 0x07;
    state.saved_output_code_page = 65001;
    state.column = 0;
    state.row = 0;
    state.box_row = 0;
    state.box_drawn = 0;
    // Background black, foreground kept.
    state.current_attributes = static_cast<uint16_t>(state.current_attributes & 0x0F);
    platform_add_exit_hook(console_exit_hook);
}

void console_restore()
{
    // Held from the look at the cursor's column to the reset, so that no
    // message slips in between: the open line is ended exactly when one is
    // open.
    LockGuard guard(lock_console, unlock_console);
    ConsoleState& state = console_state();
    if (state.no_console) {
        terminal_raw_end();
        return;
    }
    if (state.column != 0)
        print_msg("\n");
    console_reset_colors();
    terminal_discard_input(state.input_fd);
    terminal_raw_end();
}

void print_msg(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    print_in(CONSOLE_WHITE, format, args);
    va_end(args);
}

void print_error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    print_in(CONSOLE_LIGHT_RED, format, args);
    va_end(args);
}

void print_info(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    print_in(CONSOLE_GREY, format, args);
    va_end(args);
}

void console_set_foreground(int colour)
{
    LockGuard guard(lock_console, unlock_console);
    ConsoleState& state = console_state();
    state.current_attributes = static_cast<uint16_t>((state.current_attributes & 0xF0) | (colour & 0x0F));
    if (is_terminal())
        write_raw(attribute_sequence());
}

void console_set_background(int colour)
{
    LockGuard guard(lock_console, unlock_console);
    ConsoleState& state = console_state();
    state.current_attributes = static_cast<uint16_t>(((colour & 0x0F) << 4) | (state.current_attributes & 0x0F));
    if (is_terminal())
        write_raw(attribute_sequence());
}

void console_reset_colors()
{
    LockGuard guard(lock_console, unlock_console);
    ConsoleState& state = console_state();
    state.current_attributes = state.default_attributes;
    if (is_terminal())
        write_raw(TERMINAL_RESET_COLOURS);
}

int console_cursor_x()
{
    LockGuard guard(lock_console, unlock_console);
    return console_state().column + 1;
}

int console_cursor_y()
{
    LockGuard guard(lock_console, unlock_console);
    return console_state().row + 1;
}

int console_goto_xy(int column, int row)
{
    LockGuard guard(lock_console, unlock_console);
    if (!is_terminal() || column < 1 || row < 1)
        return 0;
    write_raw(terminal_goto_sequence(column, row));
    console_state().column = column - 1;
    return 1;
}

// Terminal coordinates count from the top of the visible window, so the
// window's top line is always row 1.
int console_window_top() { return 1; }

int console_buffer_width() { return console_state().buffer_width; }

void console_clear_box(int old_row, int new_row, int width, int height)
{
    LockGuard guard(lock_console, unlock_console);
    if (!is_terminal())
        return;
    int first, last;  // 0-based rows
    if (new_row < old_row) {
        first = new_row - 1;
        last = old_row + height - 1;
    } else {
        first = old_row - 1;
        last = new_row - 1;
    }
    if (first < 0)
        first = 0;
    if (last < first)
        return;
    const ConsoleState& state = console_state();
    int column = state.buffer_width - width - 1;  // 0-based
    if (column < 0)
        column = 0;
    std::string seq = TERMINAL_SAVE_CURSOR;
    seq += attribute_sequence();
    for (int row = first; row <= last; ++row) {
        seq += terminal_goto_sequence(column + 1, row + 1);
        seq.append(static_cast<size_t>(state.buffer_width - column), ' ');
    }
    seq += TERMINAL_RESTORE_CURSOR;
    write_raw(seq);
}

KeyEvent* console_wait_key(KeyEvent* out)
{
    if (!out)
        return nullptr;
    const int fd = console_state().input_fd;
    if (terminal_is_tty(fd)) {
        // Keys are read one by one; a job in the background waits until it
        // is brought to the foreground.
        while (!terminal_in_foreground(fd))
            if (!platform_sleep_ms(250))
                return nullptr;
        terminal_raw_begin(fd);
    }
    return terminal_read_key(fd, out) == 1 ? out : nullptr;
}

std::string console_title_text(const char* url)
{
    std::string title = CONSOLE_BANNER;
    if (!url)
        return title;
    const ConsoleCountHook visited = g_visited_hook.load();
    const ConsoleCountHook queued = g_queued_hook.load();
    title += " - ";
    title += std::to_string(visited ? visited() : 0);
    title += "/";
    title += std::to_string(queued ? queued() : 0);
    title += " - ";
    title += display_cut(trim_title_address(url));
    return title;
}

void console_set_title(const char* format, ...)
{
    const char* url = nullptr;
    if (format) {
        va_list args;
        va_start(args, format);
        url = va_arg(args, const char*);
        va_end(args);
    }
    // Without a terminal there is no caption: the counts, which walk the
    // queue's and the visited set's maps under their locks, are not read.
    {
        LockGuard guard(lock_console, unlock_console);
        if (!is_terminal())
            return;
    }
    // The counts are read before the console lock: their owners take their
    // own locks, and nothing may wait for those while holding the console.
    const std::string title = console_title_text(url);
    LockGuard guard(lock_console, unlock_console);
    if (is_terminal())
        write_raw(terminal_title_sequence(title));
}

int show_thread_count()
{
    const int count = thread_configured_count();
    LockGuard guard(lock_console, unlock_console);
    ConsoleState& state = console_state();
    if (!is_terminal())
        return 0;
    const int top = console_window_top();
    console_clear_box(state.box_row, top - 1, kBoxWidth, kBoxHeight);
    char number[32];
    std::snprintf(number, sizeof number, "%12d ", count);
    std::string seq = TERMINAL_SAVE_CURSOR;
    seq += terminal_colour_sequence(static_cast<uint16_t>((state.current_attributes & 0xF0) | CONSOLE_DARK_RED));
    seq += terminal_goto_sequence(box_column(), top);
    seq += "-------------";
    seq += terminal_goto_sequence(box_column(), top + 1);
    seq += number;
    seq += terminal_goto_sequence(box_column(), top + 2);
    seq += "-------------";
    // Restoring the cursor also brings back the colours in use before.
    seq += TERMINAL_RESTORE_CURSOR;
    write_raw(seq);
    state.box_row = top - 1;
    state.box_drawn = 1;
    return 0;
}

void console_set_count_hooks(ConsoleCountHook visited_count, ConsoleCountHook queued_count)
{
    g_visited_hook.store(visited_count);
    g_queued_hook.store(queued_count);
}

void console_set_box_hook(ConsoleBoxHook box_wanted)
{
    g_box_hook.store(box_wanted);
}

void console_set_output(int fd, bool is_terminal_output)
{
    LockGuard guard(lock_console, unlock_console);
    ConsoleState& state = console_state();
    state.output_fd = fd;
    state.no_console = is_terminal_output ? 0 : 1;
    state.buffer_width = static_cast<uint16_t>(is_terminal_output ? terminal_width(fd) : 80);
    state.column = 0;
    state.row = 0;
    state.box_drawn = 0;
}

void console_set_input(int input_fd)
{
    LockGuard guard(lock_console, unlock_console);
    console_state().input_fd = input_fd;
}
