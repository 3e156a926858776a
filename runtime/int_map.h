// A map from non-zero 32-bit keys (CRC-32 identities) to pointers, used by
// the job queue, the visited set and the statistics report. None of its
// operations locks: each map is guarded by the lock of the structure that
// owns it.
//
// The slots are cut into blocks of 20. Within a block the occupied slots come
// first, in strictly ascending key order; every key of a block is smaller than
// every key of a later block. Block 1 is the first block of the map proper
// (its first slot is the reference head); block 0 is a reserve block in front
// of it for keys that arrive below that head. Blocks after the last occupied
// one are empty, and at least one free block always follows `last_slot`.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct IntMap {
    std::vector<uint32_t> keys;  // capacity + 1 slots; 0 marks an empty slot
    std::vector<void*> values;   // parallel to keys
    uint32_t reserved = 0;       // always 0
    int capacity = 0;            // usable slots: 5000 at creation, +5000 at each growth
    int last_slot = 20;          // highest occupied slot; 20 when the map is empty
    int block_size = 20;
};

// A new empty map (capacity 5000). The hint is not used.
std::unique_ptr<IntMap> intmap_new(int size_hint);

// Stores `value` under `key`, overwriting an existing value, and returns 1.
// Key 0 cannot be stored (it marks empty slots): it is refused with 0.
int intmap_put(IntMap* m, uint32_t key, void* value);

// The value stored under `key`, nullptr when absent.
void* intmap_get(IntMap* m, uint32_t key);

// Removes `key` and returns its value; nullptr when the key is absent.
void* intmap_remove(IntMap* m, uint32_t key);

// The number of occupied slots; 0 for a null map or one without arrays.
int intmap_count(const IntMap* m);

// Internal search, exposed for tests. Returns the slot holding `key`; when
// absent, -1 for a lookup (nothing changes), while an insert makes room,
// writes the key into its slot (with a null value) and returns that slot.
int intmap_locate(IntMap* m, uint32_t key, int lookup_only);

// Binary search over the blocks `first` to `end` (block numbers, both
// included), then a scan of the chosen block. Returns the slot holding `key`;
// when absent, -1 for a lookup, else the slot where the key belongs (which
// is the first slot after the chosen block when that block is full and every
// key in it is smaller). Changes nothing.
int intmap_search_block(const IntMap* m, int first, int end, uint32_t key, int lookup_only);
