// The loop of a segment thread: takes the byte ranges of a split download
// one by one, fetches each with the plug-in's get operation and posts the
// outcome for the merge. The HTTP and FILE plug-ins run the same loop with
// their own get and their own reading of which answers are worth another
// try.
#pragma once

#include <cstdint>

#include "runtime/fetch_types.h"

struct SegmentJob;

struct SegmentWorkerRules {
    PluginGetFn get = nullptr;
    // The HTTP reading of an answer: a 200 of exactly the piece's bytes
    // counts as 206 for a piece that starts the file; short, chunked, empty,
    // mirror-error answers and answers refused for the server's load are
    // asked again, after a pause, keeping only the bytes of 206 answers; an
    // answer of another version than piece 0's ends the split. Without it
    // only negative codes are asked again.
    bool http_answers = false;
    // Final codes (not modified, refused redirects, ...) are asked again too.
    bool retry_final_codes = false;
    // Switches the thread's requests to the older protocol version (true)
    // and back (false). When given, the owner's late retries of a first
    // piece that keeps arriving short go out in the older version, whose
    // answers end with the connection.
    void (*older_version)(bool on) = nullptr;
    // Longest pause between two tries of a piece, in milliseconds; the
    // pauses grow up to it from a sixteenth of it. 0: no pause.
    std::int64_t pause_cap_ms = 0;
};

// A server's Retry-After obtains a pause of at most this many times the
// rules' cap.
constexpr std::int64_t SEGMENT_WORKER_RETRY_AFTER_FACTOR = 8;

// Answers refused for the server's load in a row after which a thread hands
// its piece to the others and ends.
constexpr int SEGMENT_WORKER_LOAD_REFUSALS_TO_STEP_BACK = 2;

// The retry of the owner's first piece from which the older version is used.
constexpr int SEGMENT_WORKER_OLDER_VERSION_FROM = 6;

// Retries one worker makes in all, whatever the piece.
constexpr int SEGMENT_WORKER_MAX_RETRIES = 10;

// Returns -1 when the job had no piece left at the start, else 0 (also when
// the retries ran out: the last outcome is posted and the worker ends).
int segment_worker_loop(SegmentJob* job, const SegmentWorkerRules& rules);
