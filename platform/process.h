// The program's own directory and its exits.
#pragma once

#include <string>

// Directory of the running program, ending in "/"; the current directory
// (with "/" appended) when the program's path cannot be read.
std::string platform_program_dir();

// Routines run once before the program ends through platform_exit or by
// returning from main (for instance: put the terminal back). Run in the
// reverse order of registration.
void platform_add_exit_hook(void (*hook)());

// Runs the exit hooks, flushes standard output and ends the process with
// `code` at once, without running destructors of static objects (other
// threads may still be using them). Every fatal exit goes through here.
[[noreturn]] void platform_exit(int code);

// Runs the exit hooks now (idempotent); for orderly ends.
void platform_run_exit_hooks();
