#include "engine/visited.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "runtime/crc32.h"
#include "runtime/locks.h"
#include "runtime/thread_state.h"
#include "tests/support/identity_collision.h"
#include "config/url_identity.h"

namespace {

class VisitedSet : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_set_defaults(&cfg, 1);
        visited_free_all();
    }
    void TearDown() override
    {
        visited_free_all();
        config_of_thread() = config_main();
        config_free();
    }
    Config* cfg = nullptr;
};

struct IdentityCase {
    const char* scheme;
    const char* host;
    int port;
    const char* path;
    const char* query;
    const char* post;
    const char* expected;
};

TEST_F(VisitedSet, IdentityText)
{
    cfg->store->ignore_get_params.push_back("sid");
    cfg->store->ignore_post_params.push_back("token");
    const IdentityCase cases[] = {
        {"HTTP", "server", 80, "/a%20b", "y=2&x=1", "n=v", "http://server:80/a b?x=1&y=2&P&n=v"},
        {"HTTP", "server", 80, "/a+b%2Bc", nullptr, nullptr, "http://server:80/a+b+c"},
        {"HTTP", "server", 80, "/a+b%2Bc", "q=a+b", nullptr, "http://server:80/a+b+c?q=a b"},
        {"HTTP", "server", 80, "/p", nullptr, "a=1", "http://server:80/p?P&a=1"},
        {"HTTP", "server", 80, "/p", "b=2", "a=1", "http://server:80/p?b=2&P&a=1"},
        {"HTTP", "server", 80, "/p", nullptr, "", "http://server:80/p"},
        {"HTTP", "server", 80, "/p", "", nullptr, "http://server:80/p?"},
        {"https", "Server", 443, "/p", nullptr, nullptr, "https://Server:443/p"},
        {"FILE", "", 0, "/x", nullptr, nullptr, "file://:0/x"},
        // A path's '&' is a byte of the server's name, not a reference.
        {"HTTP", "h", 8080, "/a&amp;b", nullptr, nullptr, "http://h:8080/a&amp;b"},
        {"HTTP", "h", 80, "/x%26lt;y", nullptr, nullptr, "http://h:80/x&lt;y"},
        {"HTTP", "h", 80, "/p", "x=1&amp;a=%41", nullptr, "http://h:80/p?a=A&x=1"},
        // Ignored names are dropped without regard to case; a dropped last
        // parameter leaves its separator behind.
        {"HTTP", "h", 80, "/p", "SID=7&a=1", nullptr, "http://h:80/p?a=1"},
        {"HTTP", "h", 80, "/p", "a=1&sid=7", nullptr, "http://h:80/p?a=1&"},
        {"HTTP", "h", 80, "/p", nullptr, "token=1&z=2", "http://h:80/p?P&z=2"},
    };
    for (const IdentityCase& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(url_identity_text(c.scheme, c.host, c.port, c.path, c.query, c.post), c.expected);
        EXPECT_EQ(url_identity(c.scheme, c.host, c.port, c.path, c.query, c.post), crc32_string(c.expected));
    }
}

TEST_F(VisitedSet, EquivalentAddressesShareTheirIdentity)
{
    cfg->store->ignore_get_params.push_back("sid");
    EXPECT_EQ(url_identity("HTTP", "h", 80, "/p", "b=2&a=1", nullptr),
              url_identity("HTTP", "h", 80, "/p", "a=1&b=2", nullptr));
    EXPECT_EQ(url_identity("HTTP", "h", 80, "/p", "a=1&sid=5", nullptr),
              url_identity("HTTP", "h", 80, "/p", "a=1&sid=9", nullptr));
    EXPECT_EQ(url_identity("HTTP", "h", 80, "/a%20b", nullptr, nullptr),
              url_identity("http", "h", 80, "/a b", nullptr, nullptr));
    EXPECT_NE(url_identity("HTTP", "h", 80, "/p", nullptr, nullptr),
              url_identity("HTTP", "H", 80, "/p", nullptr, nullptr));
    EXPECT_NE(url_identity("HTTP", "h", 80, "/p", nullptr, nullptr),
              url_identity("HTTP", "h", 80, "/p", "", nullptr));
}

// Two paths share an identity exactly when their bytes are the same once
// their escapes are read: an escaped '&' followed by what reads as a
// character reference names other bytes than the character it would stand
// for.
TEST_F(VisitedSet, PathsShareAnIdentityOnlyWhenTheirBytesAreTheSame)
{
    struct PathPair {
        const char* a;
        const char* b;
        bool same;
    };
    const PathPair pairs[] = {
        {"/x%26lt;y", "/x%3Cy", false},
        {"/x%26lt;y", "/x<y", false},
        {"/x&lt;y", "/x%3Cy", false},
        {"/a%26amp;b", "/a%26b", false},
        {"/a&amp;b", "/a&b", false},
        {"/caf%26eacute;", "/caf%E9", false},
        {"/caf%26%23233;", "/caf%E9", false},
        {"/caf%E9", "/caf%e9", true},
        {"/caf%E9", "/caf\xe9", true},
        {"/x%26lt;y", "/x&lt;y", true},
        {"/x%3Cy", "/x%3cy", true},
        {"/x%3Cy", "/x<y", true},
        {"/a%26b", "/a&b", true},
    };
    for (const PathPair& p : pairs) {
        const std::string a = p.a;
        const std::string b = p.b;
        SCOPED_TRACE(a + " / " + b);
        EXPECT_EQ(url_identity_text("http", "h", 80, a.c_str(), nullptr, nullptr) ==
                      url_identity_text("http", "h", 80, b.c_str(), nullptr, nullptr),
                  p.same);
        EXPECT_EQ(url_identity("http", "h", 80, a.c_str(), nullptr, nullptr) ==
                      url_identity("http", "h", 80, b.c_str(), nullptr, nullptr),
                  p.same);
    }
}

// An address's identity counts a present query or POST data even when it is
// empty; the seen check's form leaves an empty one out.
TEST_F(VisitedSet, AddressIdentityAndTheSeenChecksForm)
{
    struct Case {
        Address address;
        const char* identity;
        const char* seen_identity;
    };
    const std::vector<Case> cases = {
        {{"HTTP", "h", 80, "/p", std::nullopt, std::nullopt}, "http://h:80/p", "http://h:80/p"},
        {{"HTTP", "h", 80, "/p", "", std::nullopt}, "http://h:80/p?", "http://h:80/p"},
        {{"HTTP", "h", 80, "/p", "b=2&a=1", std::nullopt}, "http://h:80/p?a=1&b=2", "http://h:80/p?a=1&b=2"},
        {{"HTTP", "h", 80, "/p", std::nullopt, ""}, "http://h:80/p", "http://h:80/p"},
        {{"HTTP", "h", 80, "/p", "", "x=1"}, "http://h:80/p?&P&x=1", "http://h:80/p?P&x=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identity);
        const UrlIdentity id = address_identity(c.address);
        EXPECT_EQ(id.text, c.identity);
        EXPECT_EQ(id.crc, crc32_string(c.identity));
        const UrlIdentity seen = address_seen_identity(c.address);
        EXPECT_EQ(seen.text, c.seen_identity);
        EXPECT_EQ(seen.crc, crc32_string(c.seen_identity));
    }
}

TEST_F(VisitedSet, SharedRecordLivesUntilItsLastIdentityIsRemoved)
{
    auto record = visited_add({11, 22}, nullptr, VISIT_DOWNLOADED);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->refs, 2);
    EXPECT_EQ(visited_count(), 2);
    std::weak_ptr<VisitRecord> watch = record;
    record.reset();

    EXPECT_EQ(visited_remove({11}), 1);
    VisitCheck b = visited_check(22, VISIT_DOWNLOADED);
    ASSERT_EQ(b.not_seen, 0);
    EXPECT_EQ(b.record->refs, 1);
    b.record.reset();

    EXPECT_EQ(visited_remove({22, 33}), 1);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(visited_count(), 0);
    EXPECT_EQ(visited_remove({22}), 0);
}

TEST_F(VisitedSet, KnownIdentitiesKeepTheirRecord)
{
    auto first = visited_add({5}, nullptr, VISIT_DOWNLOADED);
    first->code = 7;
    auto mine = std::make_shared<VisitRecord>();
    auto got = visited_add({5}, mine, VISIT_DOWNLOADED);
    EXPECT_EQ(got, first);
    EXPECT_EQ(mine->refs, 0);

    // A list mixing a new identity and a known last one answers the known record.
    auto mixed = visited_add({6, 5}, nullptr, VISIT_DOWNLOADED);
    EXPECT_EQ(mixed, first);
    EXPECT_EQ(visited_check(6, VISIT_ANY).record->refs, 1);

    EXPECT_EQ(visited_add({}, nullptr, 1), nullptr);
}

TEST_F(VisitedSet, ProbesAndDownloadsByKind)
{
    visited_add({40}, nullptr, VISIT_PROBED);
    EXPECT_EQ(visited_check(40, VISIT_DOWNLOADED).not_seen, 1);
    EXPECT_EQ(visited_check(40, VISIT_ANY).not_seen, 0);
    EXPECT_EQ(visited_check(40, VISIT_PROBED).not_seen, 0);

    visited_add({40}, nullptr, VISIT_DOWNLOADED);
    EXPECT_EQ(visited_check(40, VISIT_DOWNLOADED).not_seen, 0);
    // A later probe does not lower a download.
    visited_add({40}, nullptr, VISIT_PROBED);
    EXPECT_EQ(visited_check(40, VISIT_DOWNLOADED).not_seen, 0);

    EXPECT_EQ(visited_check(41, VISIT_ANY).not_seen, 1);
}

TEST_F(VisitedSet, SetKindSkipsUnknownIdentities)
{
    visited_add({1, 2}, nullptr, VISIT_DOWNLOADED);
    EXPECT_EQ(visited_set_kind({1, 99, 2}, VISIT_PROBED), 1);
    EXPECT_EQ(visited_check(1, VISIT_DOWNLOADED).not_seen, 1);
    EXPECT_EQ(visited_check(2, VISIT_PROBED).not_seen, 0);
    EXPECT_EQ(visited_set_kind({98, 99}, VISIT_PROBED), 0);
}

TEST_F(VisitedSet, ListHoldsEveryEntryNewestFirst)
{
    visited_add({100}, nullptr, 1);
    visited_add({200, 300}, nullptr, 1);
    visited_add({0}, nullptr, 1);  // an identity of 0 cannot be recorded
    std::vector<std::uint32_t> seen;
    {
        LockGuard guard(lock_visited, unlock_visited);
        for (const VisitEntry* e = visited_list_head(); e; e = e->next) seen.push_back(e->crc);
    }
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{300, 200, 100}));

    visited_remove({200});
    seen.clear();
    for (const VisitEntry* e = visited_list_head(); e; e = e->next) seen.push_back(e->crc);
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{300, 100}));
}

TEST_F(VisitedSet, ManyIdentities)
{
    std::vector<UrlIdentity> all;
    for (std::uint32_t i = 1; i <= 20000; ++i) all.push_back(crc32_string(std::to_string(i)));
    visited_add(all, nullptr, VISIT_DOWNLOADED);
    EXPECT_EQ(visited_count(), 20000);
    for (const UrlIdentity& id : all) ASSERT_EQ(visited_check(id, VISIT_DOWNLOADED).not_seen, 0);
    visited_free_all();
    EXPECT_EQ(visited_count(), 0);
    EXPECT_EQ(visited_list_head(), nullptr);
}

std::vector<UrlIdentity> identities(const std::string& prefix, int n)
{
    std::vector<UrlIdentity> ids;
    for (int i = 0; i < n; ++i) {
        const std::string text = prefix + std::to_string(i);
        ids.emplace_back(crc32_string(text), text);
    }
    return ids;
}

// Look-ups from several threads run beside the additions, kind changes and
// removals of other identities: what is there throughout is always found,
// what never was is never found, and the count comes out right.
TEST_F(VisitedSet, LookupsRunBesideChanges)
{
    const std::vector<UrlIdentity> steady = identities("http://h:80/steady/", 1500);
    const std::vector<UrlIdentity> never = identities("http://h:80/never/", 500);
    visited_add(steady, nullptr, VISIT_DOWNLOADED);

    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            do {
                for (const UrlIdentity& id : steady)
                    if (visited_check(id, VISIT_DOWNLOADED).not_seen) ++wrong;
                for (const UrlIdentity& id : never)
                    if (!visited_check(id, VISIT_ANY).not_seen) ++wrong;
                if (visited_count() < static_cast<int>(steady.size())) ++wrong;
            } while (!done.load());
        });
    }
    for (int round = 0; round < 20; ++round) {
        const std::vector<UrlIdentity> churn = identities("http://h:80/churn" + std::to_string(round) + "/", 400);
        visited_add(churn, nullptr, VISIT_DOWNLOADED);
        visited_set_kind(churn, VISIT_PROBED);
        visited_remove(churn);
    }
    done = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(visited_count(), static_cast<int>(steady.size()));
}

// Removals from the front, the middle and the end of the list leave every
// other identity findable, the list in its order and the count exact.
TEST_F(VisitedSet, RemovalsKeepTheRestFindableAndInOrder)
{
    const std::vector<UrlIdentity> all = identities("http://h:80/p", 3000);
    for (const UrlIdentity& id : all) visited_add({id}, nullptr, VISIT_DOWNLOADED);
    std::vector<UrlIdentity> gone;
    std::vector<UrlIdentity> kept;
    for (std::size_t i = 0; i < all.size(); ++i) (i % 3 == 0 || i < 100 || i >= 2900 ? gone : kept).push_back(all[i]);
    EXPECT_EQ(visited_remove(gone), 1);
    EXPECT_EQ(visited_count(), static_cast<int>(kept.size()));
    for (const UrlIdentity& id : gone) EXPECT_EQ(visited_check(id, VISIT_ANY).not_seen, 1) << id.text;
    for (const UrlIdentity& id : kept) EXPECT_EQ(visited_check(id, VISIT_DOWNLOADED).not_seen, 0) << id.text;
    std::vector<std::string> listed;
    for (const VisitEntry* e = visited_list_head(); e; e = e->next) listed.push_back(e->text);
    ASSERT_EQ(listed.size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(listed[i], kept[kept.size() - 1 - i].text);
    EXPECT_EQ(visited_remove(gone), 0);
}

// Two addresses whose CRC-32s are equal, and a bare CRC (an identity handed
// on without its text).
struct CollidingPair {
    UrlIdentity a;
    UrlIdentity b;
    UrlIdentity bare;
};

CollidingPair colliding_pair()
{
    auto [path_a, path_b] = testsupport::colliding_paths("HTTP", "h", 80);
    CollidingPair p{url_identity_of("HTTP", "h", 80, path_a.c_str(), nullptr, nullptr),
                    url_identity_of("HTTP", "h", 80, path_b.c_str(), nullptr, nullptr), UrlIdentity()};
    p.bare = UrlIdentity(p.a.crc);
    return p;
}

TEST_F(VisitedSet, AddressesWithEqualCrcsAreRecordedApart)
{
    const CollidingPair p = colliding_pair();
    ASSERT_EQ(p.a.crc, p.b.crc);
    ASSERT_NE(p.a.text, p.b.text);

    auto record_a = visited_add({p.a}, nullptr, VISIT_DOWNLOADED);
    record_a->code = 1;
    EXPECT_EQ(visited_check(p.b, VISIT_ANY).not_seen, 1) << "the other address is not known yet";

    auto record_b = visited_add({p.b}, nullptr, VISIT_PROBED);
    ASSERT_NE(record_b, nullptr);
    EXPECT_NE(record_b, record_a);
    EXPECT_EQ(record_b->refs, 1);
    EXPECT_EQ(visited_check(p.a, VISIT_ANY).record, record_a);
    EXPECT_EQ(visited_check(p.b, VISIT_ANY).record, record_b);
    // Kinds stay each address's own.
    EXPECT_EQ(visited_check(p.b, VISIT_DOWNLOADED).not_seen, 1);
    EXPECT_EQ(visited_check(p.a, VISIT_DOWNLOADED).not_seen, 0);
    EXPECT_EQ(visited_set_kind({p.b}, VISIT_DOWNLOADED), 1);
    EXPECT_EQ(visited_check(p.b, VISIT_DOWNLOADED).record, record_b);

    // Registering one again finds its own entry.
    EXPECT_EQ(visited_add({p.b}, nullptr, VISIT_DOWNLOADED), record_b);
    std::vector<std::string> texts;
    for (const VisitEntry* e = visited_list_head(); e; e = e->next) {
        EXPECT_EQ(e->crc, p.a.crc);
        texts.push_back(e->text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{p.b.text, p.a.text}));
    EXPECT_EQ(visited_count(), 1);  // one CRC

    // A bare CRC answers with the first address of that CRC.
    EXPECT_EQ(visited_check(p.bare, VISIT_ANY).record, record_a);

    // Removing one leaves the other.
    EXPECT_EQ(visited_remove({p.a}), 1);
    EXPECT_EQ(visited_check(p.a, VISIT_ANY).not_seen, 1);
    EXPECT_EQ(visited_check(p.b, VISIT_ANY).record, record_b);
    EXPECT_EQ(visited_check(p.bare, VISIT_ANY).record, record_b);
    EXPECT_EQ(visited_remove({p.a}), 0);
    EXPECT_EQ(visited_remove({p.b}), 1);
    EXPECT_EQ(visited_check(p.bare, VISIT_ANY).not_seen, 1);
    EXPECT_EQ(visited_count(), 0);
    EXPECT_EQ(visited_list_head(), nullptr);
}

TEST_F(VisitedSet, AnIdentityWithoutItsTextStandsForItsCrc)
{
    const CollidingPair p = colliding_pair();
    const struct {
        const char* name;
        UrlIdentity registered;
        UrlIdentity asked;
        bool found;
    } cases[] = {
        {"same text", p.a, p.a, true},
        {"other text", p.a, p.b, false},
        {"asked without text", p.a, p.bare, true},
        {"registered without text", p.bare, p.b, true},
        {"both without text", p.bare, p.bare, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        visited_add({c.registered}, nullptr, VISIT_DOWNLOADED);
        EXPECT_EQ(visited_check(c.asked, VISIT_DOWNLOADED).not_seen, c.found ? 0 : 1);
        // Registering the asked identity makes a second entry only for another address.
        visited_add({c.asked}, nullptr, VISIT_DOWNLOADED);
        int entries = 0;
        for (const VisitEntry* e = visited_list_head(); e; e = e->next) ++entries;
        EXPECT_EQ(entries, c.found ? 1 : 2);
        visited_free_all();
    }
}

TEST_F(VisitedSet, IdentityListsKeepEachAddressOnce)
{
    const CollidingPair p = colliding_pair();
    std::vector<UrlIdentity> list;
    identity_list_add_unique(p.a, list);
    identity_list_add_unique(p.b, list);  // another address under the same CRC
    identity_list_add_unique(p.a, list);
    identity_list_add_unique(p.bare, list);
    identity_list_add_unique(UrlIdentity(0, "x"), list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].text, p.a.text);
    EXPECT_EQ(list[1].text, p.b.text);
}

TEST_F(VisitedSet, IdentityBehindASeenCheckCrc)
{
    const UrlIdentity plain = url_identity_of("HTTP", "h", 80, "/p", nullptr, nullptr);
    EXPECT_EQ(plain.text, "http://h:80/p");
    EXPECT_EQ(plain.crc, crc32_string(plain.text));
    // An empty query or POST data leaves its part out, as the seen check forms it.
    const UrlIdentity found = address_identity_for_crc(plain.crc, Address{"HTTP", "h", 80, "/p", "", ""});
    EXPECT_EQ(found.crc, plain.crc);
    EXPECT_EQ(found.text, plain.text);
    // A number that is not this address's CRC stays a bare CRC.
    const UrlIdentity other = address_identity_for_crc(12345, Address{"HTTP", "h", 80, "/p", std::nullopt, std::nullopt});
    EXPECT_EQ(other.crc, 12345u);
    EXPECT_TRUE(other.text.empty());
}

}  // namespace
