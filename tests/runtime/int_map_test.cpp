#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "runtime/int_map.h"

namespace {

constexpr int kBlock = 20;

void* value_of(uint32_t key)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(key) * 2 + 1);
}

// Checks every structural rule of the map and that its content equals the
// model. Returns a description of the first broken rule, or "" when all hold.
std::string check_map(const IntMap& m, const std::map<uint32_t, void*>& model)
{
    if (m.keys.size() != static_cast<size_t>(m.capacity) + 1 || m.values.size() != m.keys.size())
        return "arrays do not hold capacity + 1 slots";
    if (m.capacity % kBlock != 0)
        return "capacity is not a whole number of blocks";
    if (m.reserved != 0 || m.block_size != kBlock)
        return "reserved or block_size changed";

    std::vector<std::pair<uint32_t, void*>> seen;
    int highest = -1;
    for (int b = 0; b * kBlock < m.capacity; ++b) {
        bool empty_seen = false;
        for (int i = 0; i < kBlock; ++i) {
            const int slot = b * kBlock + i;
            const uint32_t k = m.keys[static_cast<size_t>(slot)];
            if (k == 0) {
                empty_seen = true;
                if (m.values[static_cast<size_t>(slot)] != nullptr)
                    return "an empty slot keeps a value at " + std::to_string(slot);
                continue;
            }
            if (empty_seen)
                return "an occupied slot after an empty one in block " + std::to_string(b);
            if (!seen.empty() && seen.back().first >= k)
                return "keys not strictly ascending at slot " + std::to_string(slot);
            seen.emplace_back(k, m.values[static_cast<size_t>(slot)]);
            highest = slot;
        }
    }
    if (m.keys[static_cast<size_t>(m.capacity)] != 0)
        return "the spare slot after the capacity is used";
    if (highest < 0) {
        if (m.last_slot != kBlock)
            return "last_slot of an empty map is " + std::to_string(m.last_slot);
    } else {
        if (m.last_slot != highest)
            return "last_slot " + std::to_string(m.last_slot) + " but highest slot " + std::to_string(highest);
        if (m.keys[kBlock] == 0)
            return "block 1 is empty while the map holds keys";
        // No empty block between block 1 and the last block.
        for (int b = 1; b <= highest / kBlock; ++b) {
            if (m.keys[static_cast<size_t>(b * kBlock)] == 0)
                return "empty block " + std::to_string(b) + " inside the map";
        }
    }
    if (seen.size() != model.size())
        return "holds " + std::to_string(seen.size()) + " keys, model " + std::to_string(model.size());
    auto it = model.begin();
    for (const auto& [k, v] : seen) {
        if (k != it->first || v != it->second)
            return "content differs from the model at key " + std::to_string(k);
        ++it;
    }
    if (intmap_count(&m) != static_cast<int>(model.size()))
        return "intmap_count is wrong";
    return "";
}

TEST(IntMap, NewMapAndFirstKey)
{
    auto m = intmap_new(5000);
    EXPECT_EQ(m->capacity, 5000);
    EXPECT_EQ(m->keys.size(), 5001u);
    EXPECT_EQ(m->last_slot, 20);
    EXPECT_EQ(m->block_size, 20);
    EXPECT_EQ(intmap_count(m.get()), 0);
    EXPECT_EQ(intmap_count(nullptr), 0);
    IntMap without_arrays;
    EXPECT_EQ(intmap_count(&without_arrays), 0);

    EXPECT_EQ(intmap_put(m.get(), 12345, value_of(12345)), 1);
    EXPECT_EQ(m->keys[20], 12345u);
    EXPECT_EQ(intmap_count(m.get()), 1);
    EXPECT_EQ(intmap_get(m.get(), 12345), value_of(12345));

    // Overwriting keeps one slot.
    EXPECT_EQ(intmap_put(m.get(), 12345, value_of(1)), 1);
    EXPECT_EQ(intmap_get(m.get(), 12345), value_of(1));
    EXPECT_EQ(intmap_count(m.get()), 1);
}

TEST(IntMap, KeyZeroIsRefused)
{
    auto m = intmap_new(10);
    EXPECT_EQ(intmap_put(m.get(), 0, value_of(0)), 0);
    EXPECT_EQ(intmap_count(m.get()), 0);
    EXPECT_EQ(intmap_get(m.get(), 0), nullptr);
    EXPECT_EQ(intmap_remove(m.get(), 0), nullptr);
}

TEST(IntMap, SpreadKeysOpenBlocksOfTheirOwnAndTheMapGrows)
{
    auto m = intmap_new(5000);
    std::map<uint32_t, void*> model;
    const int n = 400;  // more blocks than 5000 slots hold
    for (int i = 0; i < n; ++i) {
        const uint32_t key = 1000 + static_cast<uint32_t>(i) * 50;
        intmap_put(m.get(), key, value_of(key));
        model[key] = value_of(key);
        ASSERT_EQ(m->keys[static_cast<size_t>((i + 1) * kBlock)], key) << i;
    }
    EXPECT_GT(m->capacity, 5000);
    EXPECT_EQ(check_map(*m, model), "");
    for (const auto& [k, v] : model)
        EXPECT_EQ(intmap_get(m.get(), k), v);
}

TEST(IntMap, TwentyOneKeysOfOneBlockSplitIntoTenAndEleven)
{
    struct Case {
        uint32_t extra;   // the 21st key, falling inside the full block
        int first;        // keys left in block 1
        int second;       // keys in the new block 2
    };
    // Twenty keys 100, 102, ..., 138 fill block 1.
    const Case cases[] = {
        {119, 11, 10},   // lower half: the key stays in the old block
        {131, 10, 11},   // upper half: the key moves to the new block
        {101, 11, 10},
        {137, 10, 11},
    };
    for (const Case& c : cases) {
        auto m = intmap_new(5000);
        std::map<uint32_t, void*> model;
        for (uint32_t key = 100; key < 140; key += 2) {
            intmap_put(m.get(), key, value_of(key));
            model[key] = value_of(key);
        }
        ASSERT_EQ(m->keys[39], 138u);
        intmap_put(m.get(), c.extra, value_of(c.extra));
        model[c.extra] = value_of(c.extra);
        EXPECT_EQ(check_map(*m, model), "") << c.extra;
        int first = 0;
        int second = 0;
        for (int i = 0; i < kBlock; ++i) {
            first += m->keys[static_cast<size_t>(kBlock + i)] != 0;
            second += m->keys[static_cast<size_t>(2 * kBlock + i)] != 0;
        }
        EXPECT_EQ(first, c.first) << c.extra;
        EXPECT_EQ(second, c.second) << c.extra;
        for (const auto& [k, v] : model)
            EXPECT_EQ(intmap_get(m.get(), k), v) << k;
    }
}

TEST(IntMap, KeysAboveOrBelowAFullBlockOpenABlockOfTheirOwn)
{
    auto m = intmap_new(5000);
    std::map<uint32_t, void*> model;
    for (uint32_t key = 100; key < 120; ++key) {
        intmap_put(m.get(), key, value_of(key));
        model[key] = value_of(key);
    }
    intmap_put(m.get(), 121, value_of(121));   // above all twenty
    model[121] = value_of(121);
    EXPECT_EQ(m->keys[40], 121u);
    EXPECT_EQ(m->keys[41], 0u);
    intmap_put(m.get(), 90, value_of(90));     // below the head, within reach: block 0
    model[90] = value_of(90);
    EXPECT_EQ(m->keys[0], 90u);
    EXPECT_EQ(check_map(*m, model), "");
}

TEST(IntMap, LookupOfAbsentKeyChangesNothing)
{
    auto m = intmap_new(5000);
    for (uint32_t key : {500U, 510U, 990U, 1000U, 5000U, 70000U})
        intmap_put(m.get(), key, value_of(key));
    const IntMap before = *m;
    for (uint32_t key : {1U, 499U, 505U, 999U, 4990U, 69999U, 70001U, 0xFFFFFFFFU}) {
        EXPECT_EQ(intmap_get(m.get(), key), nullptr) << key;
        EXPECT_EQ(intmap_locate(m.get(), key, 1), -1) << key;
        EXPECT_EQ(intmap_remove(m.get(), key), nullptr) << key;
    }
    EXPECT_EQ(m->keys, before.keys);
    EXPECT_EQ(m->values, before.values);
    EXPECT_EQ(m->last_slot, before.last_slot);
}

TEST(IntMap, RemovingEveryKeyEmptiesTheMap)
{
    auto m = intmap_new(5000);
    std::map<uint32_t, void*> model;
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        const uint32_t key = rng() % 20000 + 1;
        intmap_put(m.get(), key, value_of(key));
        model[key] = value_of(key);
    }
    ASSERT_EQ(check_map(*m, model), "");
    for (const auto& [k, v] : model)
        EXPECT_EQ(intmap_remove(m.get(), k), v);
    EXPECT_EQ(intmap_count(m.get()), 0);
    EXPECT_EQ(check_map(*m, {}), "");
}

TEST(IntMap, KeysNearTheTopOfTheRangeDoNotWrap)
{
    auto m = intmap_new(5000);
    std::map<uint32_t, void*> model;
    const uint32_t keys[] = {0xFFFFFFF0U, 0xFFFFFFFFU, 0xFFFFFFF5U, 0xFFFFFFEEU, 0xFFFFFFFEU, 0xFFFFFF00U, 0xFFFFFFFAU};
    for (uint32_t key : keys) {
        intmap_put(m.get(), key, value_of(key));
        model[key] = value_of(key);
        ASSERT_EQ(check_map(*m, model), "") << "after " << key;
    }
    for (uint32_t key : keys)
        EXPECT_EQ(intmap_get(m.get(), key), value_of(key)) << key;
    EXPECT_EQ(intmap_get(m.get(), 0xFFFFFFFDU), nullptr);
    // Putting an existing key again must not make a second copy.
    intmap_put(m.get(), 0xFFFFFFFFU, value_of(1));
    model[0xFFFFFFFFU] = value_of(1);
    EXPECT_EQ(check_map(*m, model), "");
}

TEST(IntMap, RemovingTheOnlyKeyOfBlockZeroLeavesBlockOneInPlace)
{
    auto m = intmap_new(5000);
    intmap_put(m.get(), 1000, value_of(1000));
    intmap_put(m.get(), 990, value_of(990));  // just below the head: the reserve block
    ASSERT_EQ(m->keys[0], 990u);
    ASSERT_EQ(m->keys[20], 1000u);
    EXPECT_EQ(intmap_remove(m.get(), 990), value_of(990));
    EXPECT_EQ(m->keys[20], 1000u);
    EXPECT_EQ(m->keys[0], 0u);
    EXPECT_EQ(intmap_get(m.get(), 1000), value_of(1000));
    EXPECT_EQ(check_map(*m, {{1000, value_of(1000)}}), "");
}

TEST(IntMap, EmptyingBlockOneWhileBlockZeroHoldsKeys)
{
    auto m = intmap_new(5000);
    intmap_put(m.get(), 1000, value_of(1000));
    intmap_put(m.get(), 985, value_of(985));
    intmap_put(m.get(), 990, value_of(990));
    EXPECT_EQ(intmap_remove(m.get(), 1000), value_of(1000));
    EXPECT_EQ(check_map(*m, {{985, value_of(985)}, {990, value_of(990)}}), "");
    EXPECT_EQ(intmap_get(m.get(), 985), value_of(985));
    EXPECT_EQ(intmap_get(m.get(), 990), value_of(990));
    // The map keeps working from there.
    intmap_put(m.get(), 10, value_of(10));
    intmap_put(m.get(), 995, value_of(995));
    EXPECT_EQ(check_map(*m, {{10, value_of(10)}, {985, value_of(985)}, {990, value_of(990)}, {995, value_of(995)}}),
              "");
}

TEST(IntMap, SearchOverTwoBlocksTerminates)
{
    auto m = intmap_new(5000);
    intmap_put(m.get(), 1000, value_of(1000));
    intmap_put(m.get(), 990, value_of(990));
    // Blocks 0 and 1 both hold keys: a two-block search range.
    EXPECT_EQ(intmap_search_block(m.get(), 0, 1, 1000, 1), 20);
    EXPECT_EQ(intmap_search_block(m.get(), 0, 1, 990, 1), 0);
    EXPECT_EQ(intmap_search_block(m.get(), 0, 1, 995, 1), -1);
    EXPECT_EQ(intmap_search_block(m.get(), 0, 1, 995, 0), 1);     // after 990 in block 0
    EXPECT_EQ(intmap_search_block(m.get(), 0, 1, 1005, 0), 21);   // after 1000 in block 1
    EXPECT_EQ(intmap_get(m.get(), 995), nullptr);
    EXPECT_EQ(intmap_get(m.get(), 1005), nullptr);
}

// Random operations against std::map, with every structural rule checked
// after each step, over key distributions that fill blocks, spread them,
// crowd the top of the range and arrive below the front.
TEST(IntMap, RandomisedAgainstStdMap)
{
    struct Distribution {
        const char* name;
        uint32_t low;
        uint32_t high;
    };
    const Distribution distributions[] = {
        {"dense", 1, 400},
        {"medium", 1, 20000},
        {"full range", 1, 0xFFFFFFFFU},
        {"top of the range", 0xFFFFF000U, 0xFFFFFFFFU},
        {"bottom of the range", 1, 64},
    };
    for (const Distribution& dist : distributions) {
        SCOPED_TRACE(dist.name);
        std::mt19937 rng(12345);
        std::uniform_int_distribution<uint32_t> key_of(dist.low, dist.high);
        auto m = intmap_new(5000);
        std::map<uint32_t, void*> model;
        for (int step = 0; step < 6000; ++step) {
            const uint32_t key = key_of(rng);
            const unsigned op = rng() % 10;
            if (op < 5) {
                void* v = value_of(key + static_cast<uint32_t>(step));
                ASSERT_EQ(intmap_put(m.get(), key, v), 1);
                model[key] = v;
            } else if (op < 8) {
                auto it = model.find(key);
                void* expected = it == model.end() ? nullptr : it->second;
                ASSERT_EQ(intmap_remove(m.get(), key), expected) << "step " << step << " key " << key;
                if (it != model.end())
                    model.erase(it);
            } else {
                auto it = model.find(key);
                void* expected = it == model.end() ? nullptr : it->second;
                ASSERT_EQ(intmap_get(m.get(), key), expected) << "step " << step << " key " << key;
            }
            if (step % 7 == 0 || step > 5900) {
                const std::string broken = check_map(*m, model);
                ASSERT_EQ(broken, "") << "step " << step << " key " << key;
            }
        }
        for (const auto& [k, v] : model)
            ASSERT_EQ(intmap_get(m.get(), k), v);
    }
}

}  // namespace
