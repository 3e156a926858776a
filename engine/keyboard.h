// The keyboard thread ("KEYBOARD_READER"): Alt and "+" adds a crawl worker,
// Alt and "-" removes one, through the change routine main hands it, and the
// box with the number of workers is drawn again. The keyboard moves the
// number only within 2 to 20; a number configured outside that range is
// left alone.
//
// Keys come from the terminal in raw mode (no line editing, no echo; Ctrl+C
// still interrupts); ESC directly followed by a key is that key with Alt.
#pragma once

#include <unistd.h>

struct KeyEvent;

// The change routine: called with +1 or -1; returns the number of workers
// started.
using ThreadCountChange = int (*)(int delta);

// Bounds within which the keyboard changes the number of workers.
constexpr int KEYBOARD_MIN_WORKERS = 2;
constexpr int KEYBOARD_MAX_WORKERS = 20;

// Starts the thread reading keys from `fd` (a terminal is put into raw mode
// first; input of another kind is read as it comes, and its end ends the
// thread). 0.
int keyboard_reader_start(ThreadCountChange change, int fd = STDIN_FILENO);

// 1 when `key` is a key press of the character `ch` with an Alt key held
// exactly when `alt` is 1 and a Ctrl key held exactly when `ctrl` is 1.
int key_event_matches(const KeyEvent& key, char ch, int ctrl, int alt);
