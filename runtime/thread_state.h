// The per-thread block that several modules read: the worker's affinity tag
// and the mode of its current job.
// Module-private per-thread state (parsers, connections, scratch areas) lives
// in thread_local variables of the module that owns it.
#pragma once
#include <cstdint>

struct ThreadState {
    int affinity_tag = 0;          // 0 for ordinary workers
    int job_mode = 1;              // 1 GetPage (the starting value), 0 GetWeb, 2 GetFile
    int thread_data_counter = 0;   // numbers unnamed per-thread data items
};

ThreadState& thread_state();
