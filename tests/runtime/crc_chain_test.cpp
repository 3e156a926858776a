#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "runtime/crc_chain.h"

namespace {

struct Elem {
    std::string name;
    std::uint32_t crc = 0;
    std::string text;  // empty: identity text not known
    CrcLink<Elem> link;
};

using Chains = CrcChains<Elem, &Elem::link, &Elem::crc, &Elem::text>;

// The names along the chain of `crc`, checking that every back link matches.
std::string chain_names(const Chains& chains, std::uint32_t crc)
{
    std::string names;
    const Elem* before = nullptr;
    for (const Elem* e = chains.first(crc); e; e = e->link.next) {
        EXPECT_EQ(e->link.prev, before) << "back link of " << e->name;
        EXPECT_EQ(e->crc, crc) << e->name << " sits in a chain of another CRC";
        names += e->name;
        before = e;
    }
    return names;
}

struct Lookup {
    std::uint32_t crc;
    const char* text;    // "" : a lookup without a text
    const char* answer;  // name of the element that answers, "" for none
};

struct Case {
    const char* what;
    const char* ops;  // per element, in order: 'F' push_front, 'B' push_back, lower case: remove
    std::map<std::uint32_t, std::string> chains;  // the chains afterwards, by CRC
    int count;
    std::vector<Lookup> lookups;
};

// Elements of the table, by name: a/b/c/d share CRC 7, e has CRC 9.
std::vector<Elem> make_elements()
{
    return {
        {"a", 7, "http://h/a", {}},
        {"b", 7, "http://h/b", {}},
        {"c", 7, "", {}},
        {"d", 7, "http://h/a", {}},  // the same address as a (a forced copy)
        {"e", 9, "http://h/e", {}},
    };
}

const Case kCases[] = {
    {"the latest first with push_front",
     "Fa Fb Fc",
     {{7, "cba"}},
     1,
     {{7, "http://h/a", "a"}, {7, "http://h/b", "b"}, {7, "", "c"}, {7, "http://h/x", "c"}, {0, "", ""}}},
    {"the oldest first with push_back",
     "Ba Bb Bc Be",
     {{7, "abc"}, {9, "e"}},
     2,
     {{7, "", "a"}, {7, "http://h/b", "b"}, {7, "http://h/x", "c"}, {9, "http://h/e", "e"}, {9, "http://h/a", ""}}},
    {"the very same text beats an earlier element without one",
     "Bc Bb",
     {{7, "cb"}},
     1,
     {{7, "http://h/b", "b"}, {7, "http://h/a", "c"}, {7, "", "c"}}},
    {"different texts under one CRC stay apart",
     "Ba Bb",
     {{7, "ab"}},
     1,
     {{7, "http://h/c", ""}, {7, "", "a"}, {8, "http://h/a", ""}}},
    {"copies of one address: the first in chain order answers",
     "Fa Fd",
     {{7, "da"}},
     1,
     {{7, "http://h/a", "d"}}},
    {"removing the first element hands its slot to the next",
     "Ba Bb Bc a",
     {{7, "bc"}},
     1,
     {{7, "", "b"}, {7, "http://h/a", "c"}}},
    {"removing a middle and a last element",
     "Ba Bb Bc b c",
     {{7, "a"}},
     1,
     {{7, "http://h/b", ""}}},
    {"the CRC leaves with its last element",
     "Fa Fe a",
     {{7, ""}, {9, "e"}},
     1,
     {{7, "", ""}, {9, "", "e"}}},
    {"a removed element can join again",
     "Fa Fb a Fa",
     {{7, "ab"}},
     1,
     {{7, "http://h/a", "a"}}},
};

TEST(CrcChains, Table)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        std::vector<Elem> elems = make_elements();
        auto by_name = [&](char n) -> Elem* {
            for (Elem& e : elems)
                if (e.name[0] == n) return &e;
            return nullptr;
        };
        Chains chains;
        for (const char* op = c.ops; *op; ++op) {
            if (*op == ' ') continue;
            if (*op == 'F' || *op == 'B') {
                Elem* e = by_name(op[1]);
                ASSERT_NE(e, nullptr);
                if (*op == 'F')
                    chains.push_front(e);
                else
                    chains.push_back(e);
                ++op;
            } else {
                Elem* e = by_name(*op);
                ASSERT_NE(e, nullptr);
                chains.remove(e);
                EXPECT_EQ(e->link.next, nullptr);
                EXPECT_EQ(e->link.prev, nullptr);
            }
        }
        for (const auto& [crc, names] : c.chains) EXPECT_EQ(chain_names(chains, crc), names) << "CRC " << crc;
        EXPECT_EQ(chains.count(), c.count);
        for (const Lookup& l : c.lookups) {
            const Elem* found = chains.find(UrlIdentity(l.crc, l.text));
            EXPECT_EQ(found ? found->name : std::string(), l.answer) << "lookup " << l.crc << " \"" << l.text << "\"";
        }
    }
}

TEST(CrcChains, EmptyAndResetChainsAnswerNothing)
{
    Chains chains;
    EXPECT_EQ(chains.count(), 0);
    EXPECT_EQ(chains.first(7), nullptr);
    EXPECT_EQ(chains.find(UrlIdentity(7)), nullptr);

    std::vector<Elem> elems = make_elements();
    for (Elem& e : elems) chains.push_back(&e);
    EXPECT_EQ(chains.count(), 2);
    chains.reset();
    EXPECT_EQ(chains.count(), 0);
    EXPECT_EQ(chains.find(UrlIdentity(7, "http://h/a")), nullptr);

    // After a reset the chains start afresh.
    Elem fresh{"f", 7, "http://h/f", {}};
    chains.push_front(&fresh);
    EXPECT_EQ(chain_names(chains, 7), "f");
}

using Shards = CrcShards<Chains>;

// CRCs that fall in the first, a middle and the last shard, and one that
// shares the first shard with another CRC.
constexpr std::uint32_t kLowShard = 0x00000011u;
constexpr std::uint32_t kLowShardToo = 0x03ffff00u;
constexpr std::uint32_t kMiddleShard = 0x80000001u;
constexpr std::uint32_t kHighShard = 0xfc000002u;

TEST(CrcShards, EachCrcKeepsItsChainAndTheCountSpansTheShards)
{
    Shards shards;
    std::vector<Elem> elems = {
        {"a", kLowShard, "http://h/a", {}},     {"b", kLowShard, "http://h/b", {}},
        {"c", kLowShardToo, "http://h/c", {}},  {"d", kMiddleShard, "http://h/d", {}},
        {"e", kHighShard, "http://h/e", {}},
    };
    for (Elem& e : elems) shards.change(e.crc, [&](Chains& c) { c.push_back(&e); });
    EXPECT_EQ(shards.count(), 4);  // CRCs, not elements
    EXPECT_EQ(shards.find(UrlIdentity(kLowShard))->name, "a");
    EXPECT_EQ(shards.find(UrlIdentity(kLowShard, "http://h/b"))->name, "b");
    EXPECT_EQ(shards.find(UrlIdentity(kLowShardToo, "http://h/c"))->name, "c");
    EXPECT_EQ(shards.find(UrlIdentity(kHighShard))->name, "e");
    EXPECT_EQ(shards.find(UrlIdentity(kMiddleShard, "http://h/x")), nullptr);
    shards.read(kLowShard, [&](const Chains& c) { EXPECT_EQ(chain_names(c, kLowShard), "ab"); });

    // The count falls only when a CRC's last element leaves.
    shards.change(kLowShard, [&](Chains& c) { c.remove(&elems[0]); });
    EXPECT_EQ(shards.count(), 4);
    shards.change(kLowShard, [&](Chains& c) { c.remove(&elems[1]); });
    EXPECT_EQ(shards.count(), 3);
    EXPECT_EQ(shards.find(UrlIdentity(kLowShard)), nullptr);
    EXPECT_EQ(shards.find(UrlIdentity(kLowShardToo))->name, "c");

    shards.reset();
    EXPECT_EQ(shards.count(), 0);
    EXPECT_EQ(shards.find(UrlIdentity(kHighShard)), nullptr);
    shards.change(kHighShard, [&](Chains& c) { c.push_front(&elems[4]); });
    EXPECT_EQ(shards.count(), 1);
}

// Look-ups in every shard run beside inserts and removals in all of them:
// an element present throughout is always found, and the count ends right
// (a thread-sanitizer build checks the locking).
TEST(CrcShards, LookupsRunBesideChangesInEveryShard)
{
    Shards shards;
    constexpr int kKept = 64;
    constexpr int kChurned = 256;
    std::vector<Elem> kept(kKept), churned(kChurned);
    auto crc_of = [](int i, std::uint32_t salt) { return (static_cast<std::uint32_t>(i) << 26) | salt; };
    for (int i = 0; i < kKept; ++i) {
        kept[i] = {"k" + std::to_string(i), crc_of(i, 1), "http://h/k" + std::to_string(i), {}};
        shards.change(kept[i].crc, [&](Chains& c) { c.push_back(&kept[i]); });
    }
    for (int i = 0; i < kChurned; ++i)
        churned[i] = {"c" + std::to_string(i), crc_of(i % 64, 2 + i), "http://h/c" + std::to_string(i), {}};

    std::atomic<bool> done{false};
    std::atomic<int> misses{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load())
                for (const Elem& e : kept)
                    if (shards.find(UrlIdentity(e.crc, e.text)) != &e) misses.fetch_add(1);
        });
    }
    for (int round = 0; round < 50; ++round) {
        for (Elem& e : churned) shards.change(e.crc, [&](Chains& c) { c.push_front(&e); });
        for (Elem& e : churned) shards.change(e.crc, [&](Chains& c) { c.remove(&e); });
    }
    done.store(true);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(misses.load(), 0);
    EXPECT_EQ(shards.count(), kKept);
}

}  // namespace
