// The program's own directory and its exits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// Runs the program argv[0] (looked up on PATH when it has no "/") with the
// given argument vector, no shell in between, its standard input on
// /dev/null, and reads the first line of its standard output: at most
// `max_length` bytes, without the CR and LF that end it. Nothing when the
// program cannot be started or prints nothing. The program is waited for;
// one that lingers after its line is killed.
std::optional<std::string> platform_run_first_line(const std::vector<std::string>& argv, size_t max_length);

// Asks the memory allocator to serve blocks of up to `bytes` from its heap
// and to keep up to twice that much freed memory there for the next blocks,
// instead of mapping each large block afresh (every page of a fresh mapping
// is faulted in and cleared by the system, every time). Nothing where the
// allocator has no such settings.
void platform_reuse_blocks_up_to(size_t bytes);

// The id of the running process, and whether a process of that id runs
// (false for ids no process can have).
int64_t platform_process_id();
bool platform_process_running(int64_t pid);

// The name of the user running the program (at most 1024 bytes); empty
// when it cannot be found.
std::string platform_login_name();
