#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "runtime/int_map.h"

namespace {

void* value_of(uint32_t key)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(key) * 2 + 1);
}

// Checks every structural rule of the map and that its content equals the
// model. Returns a description of the first broken rule, or "" when all hold.
std::string check_map(const IntMap& m, const std::map<uint32_t, void*>& model)
{
    const std::size_t slots = m.slots.size();
    if (slots == 0 || (slots & (slots - 1)) != 0)
        return "the slot count is not a power of two";
    if (m.count * 4 > slots * 3)
        return "more than three quarters of the slots are taken";
    std::map<uint32_t, void*> seen;
    for (std::size_t i = 0; i < slots; ++i) {
        const uint32_t k = m.slots[i].key;
        if (k == 0) {
            if (m.slots[i].value != nullptr)
                return "a free slot keeps a value at " + std::to_string(i);
            continue;
        }
        if (!seen.emplace(k, m.slots[i].value).second)
            return "key " + std::to_string(k) + " is held twice";
        // No free slot between the key's home slot and its slot, or a lookup
        // would stop before it.
        for (std::size_t j = intmap_home_slot(&m, k); j != i; j = (j + 1) % slots) {
            if (m.slots[j].key == 0)
                return "key " + std::to_string(k) + " lies beyond a free slot of its run";
        }
    }
    if (seen != model)
        return "holds " + std::to_string(seen.size()) + " keys that differ from the model's " +
               std::to_string(model.size());
    if (intmap_count(&m) != static_cast<int>(model.size()))
        return "intmap_count is " + std::to_string(intmap_count(&m));
    return "";
}

// `n` keys whose probes all start at `home` in `m` (from 1 upwards).
std::vector<uint32_t> keys_at_home(const IntMap& m, std::size_t home, int n)
{
    std::vector<uint32_t> keys;
    for (uint32_t k = 1; static_cast<int>(keys.size()) < n; ++k)
        if (intmap_home_slot(&m, k) == home) keys.push_back(k);
    return keys;
}

TEST(IntMap, NewMapAndFirstKey)
{
    auto m = intmap_new(5000);
    EXPECT_GE(m->slots.size() * 3, 5000u * 4);  // room for the hint without growing
    EXPECT_EQ(intmap_count(m.get()), 0);
    EXPECT_EQ(intmap_count(nullptr), 0);
    IntMap without_arrays;
    EXPECT_EQ(intmap_count(&without_arrays), 0);
    EXPECT_EQ(intmap_get(&without_arrays, 5), nullptr);
    EXPECT_EQ(intmap_remove(&without_arrays, 5), nullptr);

    EXPECT_EQ(intmap_put(m.get(), 12345, value_of(12345)), 1);
    EXPECT_EQ(intmap_count(m.get()), 1);
    EXPECT_EQ(intmap_get(m.get(), 12345), value_of(12345));

    // Overwriting keeps one slot.
    EXPECT_EQ(intmap_put(m.get(), 12345, value_of(1)), 1);
    EXPECT_EQ(intmap_get(m.get(), 12345), value_of(1));
    EXPECT_EQ(intmap_count(m.get()), 1);
    EXPECT_EQ(check_map(*m, {{12345, value_of(1)}}), "");

    // A map made without arrays gets them with its first key.
    EXPECT_EQ(intmap_put(&without_arrays, 7, value_of(7)), 1);
    EXPECT_EQ(intmap_get(&without_arrays, 7), value_of(7));
    EXPECT_EQ(check_map(without_arrays, {{7, value_of(7)}}), "");
}

TEST(IntMap, KeyZeroIsRefused)
{
    auto m = intmap_new(10);
    EXPECT_EQ(intmap_put(m.get(), 0, value_of(0)), 0);
    EXPECT_EQ(intmap_put(nullptr, 5, value_of(5)), 0);
    EXPECT_EQ(intmap_count(m.get()), 0);
    EXPECT_EQ(intmap_get(m.get(), 0), nullptr);
    EXPECT_EQ(intmap_remove(m.get(), 0), nullptr);
}

// Ascending, spread and crowded keys alike: the map grows past its first
// size and finds every key.
TEST(IntMap, GrowsAndFindsEveryKey)
{
    struct Case {
        const char* what;
        uint32_t first;
        uint32_t step;
    };
    const Case cases[] = {
        {"consecutive", 1, 1},
        {"spread", 1000, 50},
        {"strided by a power of two", 4096, 4096},
        {"near the top of the range", 0xFFFFFFFFU - 30000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = intmap_new(100);
        const std::size_t first_slots = m->slots.size();
        std::map<uint32_t, void*> model;
        for (uint32_t i = 0; i < 30000; ++i) {
            const uint32_t key = c.first + i * c.step;
            ASSERT_EQ(intmap_put(m.get(), key, value_of(key)), 1);
            model[key] = value_of(key);
        }
        EXPECT_GT(m->slots.size(), first_slots);
        EXPECT_EQ(check_map(*m, model), "");
        for (const auto& [k, v] : model) ASSERT_EQ(intmap_get(m.get(), k), v) << k;
    }
}

TEST(IntMap, KeysOfOneHomeSlotFormARunAndStayReachableThroughRemovals)
{
    // The last slot as home makes the run wrap round to the first slots.
    for (const bool wrap : {false, true}) {
        SCOPED_TRACE(wrap ? "wrapping" : "inside the table");
        auto m = intmap_new(100);
        const std::size_t home = wrap ? m->slots.size() - 1 : 5;
        const std::vector<uint32_t> same = keys_at_home(*m, home, 6);
        const std::vector<uint32_t> next = keys_at_home(*m, (home + 1) % m->slots.size(), 2);
        std::map<uint32_t, void*> model;
        for (uint32_t k : {same[0], same[1], next[0], same[2], same[3], next[1], same[4], same[5]}) {
            intmap_put(m.get(), k, value_of(k));
            model[k] = value_of(k);
        }
        ASSERT_EQ(check_map(*m, model), "");
        // From the front, the middle and the end of the run.
        for (uint32_t k : {same[0], same[3], next[1], same[5], next[0]}) {
            EXPECT_EQ(intmap_remove(m.get(), k), value_of(k)) << k;
            model.erase(k);
            ASSERT_EQ(check_map(*m, model), "") << "after removing " << k;
        }
        for (const auto& [k, v] : model) EXPECT_EQ(intmap_get(m.get(), k), v) << k;
    }
}

TEST(IntMap, TheSeedSpreadsKeysThatShareAHomeSlot)
{
    auto m = intmap_new(100);
    m->seed = 1;
    const std::vector<uint32_t> crowd = keys_at_home(*m, 3, 8);
    m->seed = 0x9E3779B9U;
    std::set<std::size_t> homes;
    for (uint32_t k : crowd) homes.insert(intmap_home_slot(m.get(), k));
    EXPECT_GT(homes.size(), 4u);
}

TEST(IntMap, LookupOfAbsentKeyChangesNothing)
{
    auto m = intmap_new(5000);
    for (uint32_t key : {500U, 510U, 990U, 1000U, 5000U, 70000U})
        intmap_put(m.get(), key, value_of(key));
    const IntMap before = *m;
    for (uint32_t key : {1U, 499U, 505U, 999U, 4990U, 69999U, 70001U, 0xFFFFFFFFU}) {
        EXPECT_EQ(intmap_get(m.get(), key), nullptr) << key;
        EXPECT_EQ(intmap_remove(m.get(), key), nullptr) << key;
    }
    ASSERT_EQ(m->slots.size(), before.slots.size());
    for (std::size_t i = 0; i < m->slots.size(); ++i) {
        EXPECT_EQ(m->slots[i].key, before.slots[i].key) << i;
        EXPECT_EQ(m->slots[i].value, before.slots[i].value) << i;
    }
    EXPECT_EQ(m->count, before.count);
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
    // The emptied map takes keys again.
    intmap_put(m.get(), 42, value_of(42));
    EXPECT_EQ(check_map(*m, {{42, value_of(42)}}), "");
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

// Random operations against std::map, with every structural rule checked
// along the way, over key distributions that crowd a few slots, spread over
// the whole range and crowd the top and the bottom of it; a small first size
// makes the map grow while keys come and go.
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
        auto m = intmap_new(8);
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
            ASSERT_EQ(intmap_count(m.get()), static_cast<int>(model.size())) << "step " << step;
            if (step % 97 == 0 || step > 5950) {
                const std::string broken = check_map(*m, model);
                ASSERT_EQ(broken, "") << "step " << step << " key " << key;
            }
        }
        for (const auto& [k, v] : model)
            ASSERT_EQ(intmap_get(m.get(), k), v);
    }
}

}  // namespace
