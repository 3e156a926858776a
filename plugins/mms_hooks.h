// What the MMS plug-in needs from the crawler: the byte and file counters of
// the statistics, the agent text of requests, and the queue, into which a live
// broadcast puts its own continuation. The engine installs the record
// before the first fetch; without it nothing is counted or queued.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/address.h"

// A live broadcast fetched again under a numbered file name.
struct MmsContinuation {
    Address address;
    const char* display_url = nullptr;
    const char* referer = nullptr;
    const char* method = nullptr;         // shared method constant
    int mode = 0;                         // the asking job's run mode
    const char* content_type = nullptr;
    const char* reply_file_name = nullptr;
};

struct MmsHooks {
    void (*count_sent)(std::uint64_t bytes) = nullptr;
    void (*count_received)(std::uint64_t bytes) = nullptr;
    // The program's own part of the User-Agent text.
    std::string (*agent_text)() = nullptr;
    // Queues the job (forced: it is the same address again).
    void (*queue_again)(const MmsContinuation& job) = nullptr;
    // The file `file` (its directory, "/" and name) saved with `bytes` (a
    // stream over TCP goes straight to its local copy, never through the
    // crawler's store).
    void (*count_saved)(const std::string& file, std::uint64_t bytes) = nullptr;
};

// Installs `hooks` for every thread (null: none). The record must outlive
// every fetch.
void mms_hooks_install(const MmsHooks* hooks);
const MmsHooks& mms_hooks();
