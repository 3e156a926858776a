#include "runtime/int_map.h"

#include <algorithm>

namespace {

constexpr int kBlock = 20;
constexpr int kGrowth = 5000;

void set_up(IntMap& m)
{
    m.capacity = kGrowth;
    m.keys.assign(static_cast<std::size_t>(m.capacity) + 1, 0);
    m.values.assign(static_cast<std::size_t>(m.capacity) + 1, nullptr);
    m.reserved = 0;
    m.last_slot = kBlock;
    m.block_size = kBlock;
}

void grow(IntMap& m)
{
    m.capacity += kGrowth;
    m.keys.resize(static_cast<std::size_t>(m.capacity) + 1, 0);
    m.values.resize(static_cast<std::size_t>(m.capacity) + 1, nullptr);
}

// Makes sure that one more block fits after the last one.
void ensure_room(IntMap& m)
{
    while (m.last_slot + kBlock >= m.capacity || (m.last_slot / kBlock + 2) * kBlock > m.capacity)
        grow(m);
}

int block_occupied(const IntMap& m, int block)
{
    const int base = block * kBlock;
    int n = 0;
    while (n < kBlock && m.keys[static_cast<std::size_t>(base + n)] != 0)
        ++n;
    return n;
}

void clear_slots(IntMap& m, int from, int count)
{
    std::fill_n(m.keys.begin() + from, count, 0U);
    std::fill_n(m.values.begin() + from, count, nullptr);
}

// Moves the slots [from, from + count) to `to` (ranges may overlap).
void move_slots(IntMap& m, int from, int count, int to)
{
    if (count <= 0 || from == to)
        return;
    auto key_begin = m.keys.begin() + from;
    auto value_begin = m.values.begin() + from;
    if (to > from) {
        std::move_backward(key_begin, key_begin + count, m.keys.begin() + to + count);
        std::move_backward(value_begin, value_begin + count, m.values.begin() + to + count);
    } else {
        std::move(key_begin, key_begin + count, m.keys.begin() + to);
        std::move(value_begin, value_begin + count, m.values.begin() + to);
    }
}

// Blocks from `from_block` up to the last one move up by one block; block
// `from_block` is left empty. Room must have been made.
void shift_blocks_up(IntMap& m, int from_block)
{
    const int last_block = m.last_slot / kBlock;
    if (from_block <= last_block) {
        const int from = from_block * kBlock;
        move_slots(m, from, (last_block + 1) * kBlock - from, from + kBlock);
    }
    clear_slots(m, from_block * kBlock, kBlock);
}

// Blocks after `block` move down by one block over it; the old last block is
// emptied.
void shift_blocks_down(IntMap& m, int block)
{
    const int last_block = m.last_slot / kBlock;
    const int from = (block + 1) * kBlock;
    move_slots(m, from, (last_block + 1) * kBlock - from, block * kBlock);
    clear_slots(m, last_block * kBlock, kBlock);
}

// The highest occupied slot, looking down from block `top_block`; 20 for an
// empty map.
int find_last_slot(const IntMap& m, int top_block)
{
    top_block = std::min(top_block, m.capacity / kBlock - 1);
    for (int b = top_block; b >= 1; --b) {
        const int n = block_occupied(m, b);
        if (n > 0)
            return b * kBlock + n - 1;
    }
    return kBlock;
}

struct Position {
    int block = 0;
    int d = 0;            // position in the block, 0-20 (20: after a full block)
    bool found = false;   // the key is there
};

Position search(const IntMap& m, int first, int end, uint32_t key)
{
    int lo = first;
    int hi = end;
    while (hi > lo) {
        // The upper middle, so that every step shrinks the range (a range of
        // two blocks included).
        const int mid = lo + (hi - lo + 1) / 2;
        const uint32_t head = m.keys[static_cast<std::size_t>(mid * kBlock)];
        if (head == key)
            return {mid, 0, true};
        if (head != 0 && head > key)
            hi = mid - 1;
        else
            lo = mid;
    }
    const int base = lo * kBlock;
    for (int i = 0; i < kBlock; ++i) {
        const uint32_t k = m.keys[static_cast<std::size_t>(base + i)];
        if (k == key)
            return {lo, i, true};
        if (k == 0 || k > key)
            return {lo, i, false};
    }
    return {lo, kBlock, false};
}

// Makes room for `key` at position d of `block` (see Position), writes the
// key there and returns its slot.
int insert_at(IntMap& m, int block, int d, uint32_t key)
{
    const int base = block * kBlock;
    const int last_block = m.last_slot / kBlock;
    int slot;
    if (m.keys[static_cast<std::size_t>(base + kBlock - 1)] == 0) {
        // Room in the block: the keys from d on move up one slot.
        slot = base + d;
        move_slots(m, slot, base + kBlock - 1 - slot, slot + 1);
    } else {
        ensure_room(m);
        if (d == 0) {
            // Below every key of the block: a block of its own in front of it.
            shift_blocks_up(m, block);
            slot = base;
        } else if (d == kBlock) {
            // Above every key of the block: a block of its own after it.
            shift_blocks_up(m, block + 1);
            slot = base + kBlock;
        } else if (d > kBlock / 2) {
            // The block keeps its first 10 keys; the new block gets slots
            // 10..d-1, the key, then the rest.
            shift_blocks_up(m, block + 1);
            const int next = base + kBlock;
            const int before = d - kBlock / 2;
            move_slots(m, base + kBlock / 2, before, next);
            slot = next + before;
            move_slots(m, base + d, kBlock - d, slot + 1);
            clear_slots(m, base + kBlock / 2, kBlock / 2);
        } else {
            // The upper 10 keys open the new block; the key goes into this one.
            shift_blocks_up(m, block + 1);
            const int next = base + kBlock;
            move_slots(m, base + kBlock / 2, kBlock / 2, next);
            clear_slots(m, base + kBlock / 2, kBlock / 2);
            slot = base + d;
            move_slots(m, slot, base + kBlock / 2 - slot, slot + 1);
        }
    }
    m.keys[static_cast<std::size_t>(slot)] = key;
    m.values[static_cast<std::size_t>(slot)] = nullptr;
    m.last_slot = find_last_slot(m, std::max(last_block, block) + 1);
    return slot;
}

}  // namespace

std::unique_ptr<IntMap> intmap_new(int size_hint)
{
    (void)size_hint;
    auto m = std::make_unique<IntMap>();
    set_up(*m);
    return m;
}

int intmap_search_block(const IntMap* m, int first, int end, uint32_t key, int lookup_only)
{
    if (!m || m->keys.empty() || first < 0 || end < first || (end + 1) * kBlock > m->capacity)
        return -1;
    const Position p = search(*m, first, end, key);
    if (p.found)
        return p.block * kBlock + p.d;
    return lookup_only ? -1 : p.block * kBlock + p.d;
}

int intmap_locate(IntMap* m, uint32_t key, int lookup_only)
{
    if (!m || key == 0)
        return -1;
    if (m->keys.empty()) {
        if (lookup_only)
            return -1;
        set_up(*m);
    }
    const int64_t k = key;
    const int64_t h1 = m->keys[kBlock];
    const int64_t h0 = m->keys[0];
    const int64_t last = m->keys[static_cast<std::size_t>(m->last_slot)];

    // All differences in 64 bits, so that keys near 0xFFFFFFFF never wrap.
    const bool near = h1 != 0 && (k >= h1 || h1 - k <= kBlock || (h0 != 0 && (k >= h0 || h0 - k <= kBlock)));
    if (near) {
        if (k < last + kBlock) {
            const Position p = search(*m, 0, m->last_slot / kBlock, key);
            if (p.found)
                return p.block * kBlock + p.d;
            if (lookup_only)
                return -1;
            return insert_at(*m, p.block, p.d, key);
        }
        // At least 20 above the largest key: a block of its own after the last.
        if (lookup_only)
            return -1;
        ensure_room(*m);
        const int slot = (m->last_slot / kBlock + 1) * kBlock;
        m->keys[static_cast<std::size_t>(slot)] = key;
        m->values[static_cast<std::size_t>(slot)] = nullptr;
        m->last_slot = slot;
        return slot;
    }

    if (lookup_only)
        return -1;
    if (h1 == 0) {
        // Empty map.
        m->keys[kBlock] = key;
        m->values[kBlock] = nullptr;
        m->last_slot = kBlock;
        return kBlock;
    }
    // Far below the front: every block moves up by one, which empties block 0.
    ensure_room(*m);
    const int last_block = m->last_slot / kBlock;
    shift_blocks_up(*m, 0);
    const int slot = m->keys[kBlock] == 0 ? kBlock : 0;
    m->keys[static_cast<std::size_t>(slot)] = key;
    m->values[static_cast<std::size_t>(slot)] = nullptr;
    m->last_slot = find_last_slot(*m, last_block + 1);
    return slot;
}

int intmap_put(IntMap* m, uint32_t key, void* value)
{
    if (!m || key == 0)
        return 0;
    const int slot = intmap_locate(m, key, 0);
    if (slot < 0)
        return 0;
    m->values[static_cast<std::size_t>(slot)] = value;
    return 1;
}

void* intmap_get(IntMap* m, uint32_t key)
{
    const int slot = intmap_locate(m, key, 1);
    return slot < 0 ? nullptr : m->values[static_cast<std::size_t>(slot)];
}

void* intmap_remove(IntMap* m, uint32_t key)
{
    const int slot = intmap_locate(m, key, 1);
    if (slot < 0)
        return nullptr;
    IntMap& map = *m;
    void* value = map.values[static_cast<std::size_t>(slot)];
    const int block = slot / kBlock;
    const int base = block * kBlock;
    const int last_block = map.last_slot / kBlock;
    const int occupied = block_occupied(map, block);

    if (occupied == 1) {
        clear_slots(map, slot, 1);
        if (block == 0) {
            // The reserve block may stand empty; nothing moves over it.
            return value;
        }
        if (block == last_block) {
            if (block == 1 && map.keys[0] != 0) {
                // Block 1 must not be empty while block 0 holds keys: they
                // become block 1.
                move_slots(map, 0, kBlock, kBlock);
                clear_slots(map, 0, kBlock);
            }
            map.last_slot = find_last_slot(map, block);
        } else {
            shift_blocks_down(map, block);
            map.last_slot -= kBlock;
        }
        return value;
    }

    move_slots(map, slot + 1, base + kBlock - 1 - slot, slot);
    clear_slots(map, base + kBlock - 1, 1);
    if (block == last_block)
        map.last_slot -= 1;
    return value;
}

int intmap_count(const IntMap* m)
{
    if (!m || m->keys.empty())
        return 0;
    int n = 0;
    const int top = std::min(m->last_slot, m->capacity);
    for (int i = 0; i <= top; ++i)
        n += m->keys[static_cast<std::size_t>(i)] != 0;
    return n;
}
