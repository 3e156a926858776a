// Terminal access: colours, title, cursor and raw keyboard input over ANSI
// sequences and termios. When standard output is not a terminal nothing
// here writes an escape sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// One key event as the keyboard thread sees it.
struct KeyEvent {
    uint32_t key_down = 0;           // 1 for a key press
    uint16_t repeat_count = 0;
    uint16_t virtual_key_code = 0;   // the character's upper-case code, or a KEY_* code below
    uint16_t virtual_scan_code = 0;
    uint16_t character = 0;          // low byte: the character typed (0 for special keys)
    uint32_t control_key_state = 0;  // KEY_STATE_* bits
};

constexpr uint32_t KEY_STATE_RIGHT_ALT = 0x1;
constexpr uint32_t KEY_STATE_LEFT_ALT = 0x2;
constexpr uint32_t KEY_STATE_RIGHT_CTRL = 0x4;
constexpr uint32_t KEY_STATE_LEFT_CTRL = 0x8;

// Virtual-key-like codes of keys that carry no character.
constexpr uint16_t KEY_CODE_ESCAPE = 0x1B;
constexpr uint16_t KEY_CODE_UP = 0x26;
constexpr uint16_t KEY_CODE_DOWN = 0x28;
constexpr uint16_t KEY_CODE_RIGHT = 0x27;
constexpr uint16_t KEY_CODE_LEFT = 0x25;

// Whether the descriptor is a terminal.
bool terminal_is_tty(int fd);

// Whether this process may use the terminal on `fd` without being stopped
// (a job in the background may not); true for anything but a terminal.
bool terminal_in_foreground(int fd);

// Columns of the terminal on `fd`; 80 when it cannot be read.
int terminal_width(int fd);

// Escape sequences. Colours are the 16 classic console colours (bit 0 blue,
// bit 1 green, bit 2 red, bit 3 bright); an attribute holds the foreground
// in its low 4 bits and the background in the next 4.
std::string terminal_colour_sequence(uint16_t attributes);
inline constexpr const char* TERMINAL_RESET_COLOURS = "\x1b[0m";
inline constexpr const char* TERMINAL_SAVE_CURSOR = "\x1b" "7";
inline constexpr const char* TERMINAL_RESTORE_CURSOR = "\x1b" "8";
// Moves the cursor; column and row 1-based, counted in the visible window.
std::string terminal_goto_sequence(int column, int row);
// Sets the window title. The title's text is made visible by the caller;
// a control character left in it (C0, DEL and the UTF-8 form of C1) is
// dropped, so that it can never end the sequence early.
std::string terminal_title_sequence(const std::string& title);

// Keyboard mode for reading single keys: no line editing, no echo; Ctrl+C
// still interrupts. The previous mode comes back through terminal_raw_end,
// which also runs at every exit of the program (platform/process.h).
bool terminal_raw_begin(int fd);
void terminal_raw_end();
// Drops keys typed but not yet read.
void terminal_discard_input(int fd);

// Reads one key press from `fd` (a terminal in raw mode, or any byte
// stream). An ESC followed at once by a key is that key with Alt held;
// ESC [ and ESC O sequences are cursor and function keys; Ctrl with a
// letter comes as its control character. Returns 1 with *out filled, 0 at
// the end of input, -1 when the calling thread was asked to stop.
int terminal_read_key(int fd, KeyEvent* out);
