// Console output: three coloured printers, the window title, the box with
// the number of workers in the top right corner, and key input for the
// keyboard thread. Printers may be called from any thread; lines of
// different threads never interleave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/terminal.h"


// Colours (the 16 classic console colours).
constexpr int CONSOLE_WHITE = 15;      // normal messages
constexpr int CONSOLE_LIGHT_RED = 12;  // errors and most messages
constexpr int CONSOLE_GREY = 8;        // notices
constexpr int CONSOLE_DARK_RED = 4;    // the thread-count box

// The banner that starts the window title.
inline constexpr const char* CONSOLE_BANNER = "Harvel v0.11 Brenvik. ";

struct ConsoleState {
    int output_fd = 1;
    int input_fd = 0;
    uint16_t current_attributes = 0x07;
    uint16_t default_attributes = 0x07;
    uint16_t buffer_width = 80;
    int no_console = 1;                 // 1 when output is not a terminal (plain until console_init)
    unsigned saved_output_code_page = 65001;
    int box_row = 0;                    // 0-based row of the last drawn box
    int column = 0;                     // bytes written since the last CR or LF
    int row = 0;                        // lines written since start-up (capped by the window)
    int box_drawn = 0;                  // a box stands on the screen
};

ConsoleState& console_state();

// Set-up and restore.
void console_init();
void console_restore();

// Printers. Each writes the formatted text in its colour, under lock_console.
void print_msg(const char* format, ...) __attribute__((format(printf, 1, 2)));
void print_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void print_info(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Colours and cursor (rows and columns 1-based).
void console_set_foreground(int colour);
void console_set_background(int colour);
void console_reset_colors();
int console_cursor_x();
int console_cursor_y();
int console_goto_xy(int column, int row);
int console_window_top();
int console_buffer_width();
void console_clear_box(int old_row, int new_row, int width, int height);

// Blocks until a key event arrives; copies it to *out and returns out.
// Returns nullptr when input has ended or the calling thread was asked to stop.
KeyEvent* console_wait_key(KeyEvent* out);

// Window title. Usable as a line writer: called as ("%s", address); the
// format itself is not read. A null format or a null address shows the
// banner alone.
void console_set_title(const char* format, ...);

// Redraws the box with the configured number of workers (thread_configured_count); returns 0.
int show_thread_count();

// Whether the calling thread follows its messages with the box: the
// configuration installs the rule (its ThreadOnlineChanges setting, for
// threads that work on a configuration). No box while none is installed.
using ConsoleBoxHook = bool (*)();
void console_set_box_hook(ConsoleBoxHook box_wanted);

// Hooks set by the modules that own the counts; each returns 0 while unset.
// The title shows visited/queued from them.
using ConsoleCountHook = int64_t (*)();
void console_set_count_hooks(ConsoleCountHook visited_count, ConsoleCountHook queued_count);

// The caption console_set_title shows for `url` (nullptr: the banner alone).
std::string console_title_text(const char* url);

// Redirects console output and key input (tests): output goes to `fd`,
// treated as a terminal when `is_terminal`; keys are read from `input_fd`.
void console_set_output(int fd, bool is_terminal);
void console_set_input(int input_fd);
