// The per-thread block that several modules read: the worker's affinity tag.
// What a job needs (its mode, its method) travels as arguments instead.
// Module-private per-thread state (parsers, connections, scratch areas) lives
// in thread_local variables of the module that owns it.
#pragma once
#include <cstdint>

struct ThreadState {
    int affinity_tag = 0;          // 0 for ordinary workers
    int thread_data_counter = 0;   // numbers unnamed per-thread data items
};

ThreadState& thread_state();
