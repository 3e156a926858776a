// A map from non-zero 32-bit keys (CRC-32 identities) to pointers, used by
// the job queue and the visited set. None of its operations locks: each map
// is guarded by the lock of the structure that owns it. Look-ups and the
// count write nothing, so several may run at once while nothing changes.
//
// An open-addressing hash table with linear probing: a key lives in the first
// free slot at or after its home slot (wrapping at the end), and no free slot
// ever lies between a key's home slot and its slot. Removal shifts the keys
// that follow back over the freed slot instead of leaving a marker, so a
// long-lived map that sees many inserts and removals (the queue) keeps its
// probe runs short. Insert, lookup, removal and count cost the same whatever
// the size of the map; the key order is not kept (nothing walks a map in key
// order: the state files walk the queue and the visited list instead).
//
// The home slot comes from the key mixed with a seed drawn for each map, so
// that a site cannot choose addresses whose CRCs pile up in one run of slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// A key beside its value, so that a look-up reads one cache line.
struct IntMapSlot {
    uint32_t key = 0;  // 0 marks a free slot
    void* value = nullptr;
};

struct IntMap {
    std::vector<IntMapSlot> slots;  // a power of two of them
    std::size_t count = 0;          // occupied slots
    uint32_t seed = 0;              // mixed into every key's home slot
};

// A new empty map with room for about `size_hint` keys before it first grows.
std::unique_ptr<IntMap> intmap_new(int size_hint);

// Stores `value` under `key`, overwriting an existing value, and returns 1.
// Key 0 cannot be stored (it marks free slots): it is refused with 0.
int intmap_put(IntMap* m, uint32_t key, void* value);

// The value stored under `key`, nullptr when absent.
void* intmap_get(const IntMap* m, uint32_t key);

// Removes `key` and returns its value; nullptr when the key is absent.
void* intmap_remove(IntMap* m, uint32_t key);

// The number of keys held; 0 for a null map.
int intmap_count(const IntMap* m);

// The slot where `key`'s probe starts, exposed for tests.
std::size_t intmap_home_slot(const IntMap* m, uint32_t key);
