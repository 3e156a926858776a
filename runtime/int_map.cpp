#include "runtime/int_map.h"

#include <atomic>
#include <random>

namespace {

constexpr std::size_t kMinSlots = 16;

// At most three quarters of the slots are taken: linear probing stays at a
// few probes per lookup, and four slots share a cache line.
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

std::size_t mask_of(const IntMap& m) { return m.slots.size() - 1; }

std::size_t home_of(const IntMap& m, uint32_t key) { return mix(key ^ m.seed) & mask_of(m); }

// The slot holding `key`, or the free slot that ends its probe run. The map
// has slots, and at least one of them is free.
std::size_t probe(const IntMap& m, uint32_t key)
{
    const std::size_t mask = mask_of(m);
    std::size_t i = home_of(m, key);
    while (m.slots[i].key != 0 && m.slots[i].key != key) i = (i + 1) & mask;
    return i;
}

void rebuild(IntMap& m, std::size_t slots)
{
    std::vector<IntMapSlot> old(slots);
    old.swap(m.slots);
    for (const IntMapSlot& s : old)
        if (s.key != 0) m.slots[probe(m, s.key)] = s;
}

// The system's random source is asked once a run (opening it costs more than
// many look-ups, and the sharded sets make maps by the hundred); each map's
// seed is then the next value of a well-mixed sequence from that draw.
uint32_t fresh_seed()
{
    static const uint64_t base = [] {
        std::random_device source;
        return static_cast<uint64_t>(source()) << 32 | source();
    }();
    static std::atomic<uint64_t> drawn{0};
    uint64_t z = base + 0x9E3779B97F4A7C15ULL * (drawn.fetch_add(1) + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return static_cast<uint32_t>(z ^ (z >> 31));
}

}  // namespace

std::unique_ptr<IntMap> intmap_new(int size_hint)
{
    auto m = std::make_unique<IntMap>();
    m->slots.resize(slots_for(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 0));
    m->seed = fresh_seed();
    return m;
}

std::size_t intmap_home_slot(const IntMap* m, uint32_t key)
{
    return m && !m->slots.empty() ? home_of(*m, key) : 0;
}

int intmap_put(IntMap* m, uint32_t key, void* value)
{
    if (!m || key == 0) return 0;
    if (m->slots.empty()) rebuild(*m, kMinSlots);
    std::size_t slot = probe(*m, key);
    if (m->slots[slot].key == 0) {
        if (too_full(m->count + 1, m->slots.size())) {
            rebuild(*m, m->slots.size() * 2);
            slot = probe(*m, key);
        }
        m->slots[slot].key = key;
        ++m->count;
    }
    m->slots[slot].value = value;
    return 1;
}

void* intmap_get(const IntMap* m, uint32_t key)
{
    if (!m || key == 0 || m->slots.empty()) return nullptr;
    const IntMapSlot& s = m->slots[probe(*m, key)];
    return s.key == key ? s.value : nullptr;
}

void* intmap_remove(IntMap* m, uint32_t key)
{
    if (!m || key == 0 || m->slots.empty()) return nullptr;
    std::size_t hole = probe(*m, key);
    if (m->slots[hole].key != key) return nullptr;
    void* value = m->slots[hole].value;
    // Every later key of the run whose home slot does not lie between the
    // hole and itself moves back into the hole, which keeps all of them
    // reachable from their home slots.
    const std::size_t mask = mask_of(*m);
    for (std::size_t j = (hole + 1) & mask; m->slots[j].key != 0; j = (j + 1) & mask) {
        const std::size_t home = home_of(*m, m->slots[j].key);
        if (((j - home) & mask) >= ((j - hole) & mask)) {
            m->slots[hole] = m->slots[j];
            hole = j;
        }
    }
    m->slots[hole] = IntMapSlot{};
    --m->count;
    return value;
}

int intmap_count(const IntMap* m) { return m ? static_cast<int>(m->count) : 0; }
