#include "runtime/int_map.h"

#include <random>

namespace {

constexpr std::size_t kMinSlots = 16;

// At most three quarters of the slots are taken: linear probing stays at a
// few probes per lookup, and 16 keys share a cache line.
bool too_full(std::size_t keys, std::size_t slots) { return keys * 4 > slots * 3; }

std::size_t slots_for(std::size_t keys)
{
    std::size_t slots = kMinSlots;
    while (too_full(keys, slots)) slots *= 2;
    return slots;
}

// A bijective mix of all 32 bits into the low ones that pick the slot: CRCs
// of similar addresses must not crowd neighbouring slots.
uint32_t mix(uint32_t k)
{
    k ^= k >> 16;
    k *= 0x85ebca6bU;
    k ^= k >> 13;
    k *= 0xc2b2ae35U;
    k ^= k >> 16;
    return k;
}

std::size_t mask_of(const IntMap& m) { return m.keys.size() - 1; }

std::size_t home_of(const IntMap& m, uint32_t key) { return mix(key ^ m.seed) & mask_of(m); }

// The slot holding `key`, or the free slot that ends its probe run. The map
// has slots, and at least one of them is free.
std::size_t probe(const IntMap& m, uint32_t key)
{
    const std::size_t mask = mask_of(m);
    std::size_t i = home_of(m, key);
    while (m.keys[i] != 0 && m.keys[i] != key) i = (i + 1) & mask;
    return i;
}

void rebuild(IntMap& m, std::size_t slots)
{
    std::vector<uint32_t> old_keys(slots, 0);
    std::vector<void*> old_values(slots, nullptr);
    old_keys.swap(m.keys);
    old_values.swap(m.values);
    for (std::size_t i = 0; i < old_keys.size(); ++i) {
        if (old_keys[i] == 0) continue;
        const std::size_t slot = probe(m, old_keys[i]);
        m.keys[slot] = old_keys[i];
        m.values[slot] = old_values[i];
    }
}

uint32_t fresh_seed()
{
    std::random_device source;
    return source();
}

}  // namespace

std::unique_ptr<IntMap> intmap_new(int size_hint)
{
    auto m = std::make_unique<IntMap>();
    const std::size_t slots = slots_for(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 0);
    m->keys.assign(slots, 0);
    m->values.assign(slots, nullptr);
    m->seed = fresh_seed();
    return m;
}

std::size_t intmap_home_slot(const IntMap* m, uint32_t key)
{
    return m && !m->keys.empty() ? home_of(*m, key) : 0;
}

int intmap_put(IntMap* m, uint32_t key, void* value)
{
    if (!m || key == 0) return 0;
    if (m->keys.empty()) rebuild(*m, kMinSlots);
    std::size_t slot = probe(*m, key);
    if (m->keys[slot] == 0) {
        if (too_full(m->count + 1, m->keys.size())) {
            rebuild(*m, m->keys.size() * 2);
            slot = probe(*m, key);
        }
        m->keys[slot] = key;
        ++m->count;
    }
    m->values[slot] = value;
    return 1;
}

void* intmap_get(const IntMap* m, uint32_t key)
{
    if (!m || key == 0 || m->keys.empty()) return nullptr;
    const std::size_t slot = probe(*m, key);
    return m->keys[slot] == key ? m->values[slot] : nullptr;
}

void* intmap_remove(IntMap* m, uint32_t key)
{
    if (!m || key == 0 || m->keys.empty()) return nullptr;
    std::size_t hole = probe(*m, key);
    if (m->keys[hole] != key) return nullptr;
    void* value = m->values[hole];
    // Every later key of the run whose home slot does not lie between the
    // hole and itself moves back into the hole, which keeps all of them
    // reachable from their home slots.
    const std::size_t mask = mask_of(*m);
    for (std::size_t j = (hole + 1) & mask; m->keys[j] != 0; j = (j + 1) & mask) {
        const std::size_t home = home_of(*m, m->keys[j]);
        if (((j - home) & mask) >= ((j - hole) & mask)) {
            m->keys[hole] = m->keys[j];
            m->values[hole] = m->values[j];
            hole = j;
        }
    }
    m->keys[hole] = 0;
    m->values[hole] = nullptr;
    --m->count;
    return value;
}

int intmap_count(const IntMap* m) { return m ? static_cast<int>(m->count) : 0; }
