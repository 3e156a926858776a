// Interrupts (SIGINT, SIGTERM) are blocked in every thread and taken by one
// thread of their own, which runs the program's handler as ordinary code:
// the handler may take locks and print. SIGPIPE is ignored, so a write to a
// closed connection fails with EPIPE instead of ending the program.
#pragma once

using InterruptHandler = void (*)(int signal);

// Blocks SIGINT and SIGTERM in the calling thread and ignores SIGPIPE. Call
// on the main thread before any other thread starts: threads inherit the
// mask.
void signals_block();

// Starts the thread that waits for SIGINT and SIGTERM and calls `handler`
// with the signal's number for each one (one at a time). Calls
// signals_block() first. Returns 1 when the thread runs, 0 otherwise. A
// second call only replaces the handler.
int signals_start(InterruptHandler handler);
