// The loop of a segment thread: takes the byte ranges of a split download
// one by one, fetches each with the plug-in's get operation and posts the
// outcome for the merge. The HTTP and FILE plug-ins run the same loop with
// their own get and their own reading of which answers are worth another
// try.
#pragma once

#include <cstdint>

#include "runtime/fetch_types.h"

struct BodyBuffer;
struct SegmentJob;
struct SegmentPiece;

struct SegmentWorkerRules {
    PluginGetFn get = nullptr;
    // The HTTP reading of an answer: a 200 of exactly the piece's bytes
    // counts as 206 for a piece that starts the file; short, chunked, empty,
    // mirror-error answers and answers refused for the server's load are
    // asked again, after a pause, keeping only the bytes of 206 answers; an
    // answer of another version than piece 0's ends the split, and so does
    // a whole answer to a piece further on unless the job keeps it as the
    // download. Both are judged at the answer's head, before its body is
    // read, and end the other threads' transfers at once. A thread
    // refused for the server's load while others hold pieces hands its
    // piece to them and ends, so the copy goes on with the connections the
    // server takes. Without it only negative codes are asked again.
    bool http_answers = false;
    // Final codes (not modified, refused redirects, ...) are asked again too.
    bool retry_final_codes = false;
    // Switches the thread's requests to the older protocol version (true)
    // and back (false). When given, the owner's late retries of a first
    // piece that keeps arriving short go out in the older version, whose
    // answers end with the connection.
    void (*older_version)(bool on) = nullptr;
    // Longest pause between two tries of a piece, in milliseconds (without
    // the HTTP reading only after a refused session); the pauses grow up to
    // it from a sixteenth of it, each spread over the upper half of its
    // length. 0: no pause.
    std::int64_t pause_cap_ms = 0;
    // Longest pause after an answer that names one (Retry-After): the pause
    // is then at least what the answer names, and never longer than this.
    std::int64_t named_pause_cap_ms = 0;
    // Most the pauses of all the job's threads add up to, in milliseconds:
    // the pause that reaches it is shortened, and once nothing is left the
    // piece is given up. Below 0: no bound.
    std::int64_t pause_budget_ms = -1;
    // Checks the bytes one try added to the body (from byte `held` on):
    // false when they are not the piece's, the server having sent them from
    // elsewhere in the file than asked. No further piece is taken then, and
    // the dispatcher fetches the file whole over one connection, as it does
    // after an answer that refused to start where asked (ranges_refused).
    // Null: no check.
    bool (*piece_bytes_check)(SegmentJob& job, const SegmentPiece& piece, const BodyBuffer* body,
                              std::int64_t held) = nullptr;
    // Called before the first try of a split's first piece where it does
    // not start the file (a part continued): what piece_bytes_check would
    // ask the server once the piece's bytes are in may be learnt now, as a
    // stop that ends the transfer leaves no time to ask. Null: nothing.
    void (*before_continuation)(SegmentJob& job, const SegmentPiece& piece) = nullptr;
};

// The retry of the owner's first piece from which the older version is used.
constexpr int SEGMENT_WORKER_OLDER_VERSION_FROM = 6;

// Retries one worker makes in all, whatever the piece, within one part of
// a file (the part split at first, or one range of its far end).
constexpr int SEGMENT_WORKER_MAX_RETRIES = 10;

// Without the HTTP reading, a try that states another version of the file
// (FetchResult::stated_version) than the job's bytes came from, or that
// the get found to be of another version (FetchResult::changed_version),
// ends the split as a changed file; a thread whose session the server
// refused (FetchResult::session_refused) hands its piece to the others at
// work and ends, as one refused for the server's load does.
//
// Returns -1 when the job had no piece left at the start, else 0 (also when
// the retries ran out: the last outcome is posted and the worker ends).
int segment_worker_loop(SegmentJob* job, const SegmentWorkerRules& rules);
