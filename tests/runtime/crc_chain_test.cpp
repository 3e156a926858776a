#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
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

}  // namespace
