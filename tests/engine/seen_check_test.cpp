#include "engine/seen_check.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "engine/queue.h"
#include "engine/visited.h"
#include "runtime/locks.h"
#include "config/url_identity.h"
#include "tests/support/address.h"

namespace {

class SeenCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_set_defaults(&cfg, 1);
        sets_init();
    }
    void TearDown() override
    {
        visited_free_all();
        sets_free();
        config_free();
    }

    // Records an outcome for http://h/<path>?<query> with the given kind.
    std::shared_ptr<VisitRecord> record(const char* path, const char* query, int kind, int code,
                                        std::optional<std::string> type = std::nullopt)
    {
        auto r = std::make_shared<VisitRecord>();
        r->code = code;
        r->status = 200;
        r->content_type = std::move(type);
        visited_add({url_identity("HTTP", "h", 80, path, query, nullptr)}, r, kind);
        return r;
    }

    static std::uint32_t check(const char* path, const char* query, const char* method, int mode = 0,
                               std::optional<std::string>* type = nullptr)
    {
        return url_seen_check(testsupport::address_of("http", "h", 80, path, query), method, type, mode);
    }

    Config* cfg = nullptr;
};

TEST_F(SeenCheck, NewAddressGivesItsIdentity)
{
    EXPECT_EQ(check("/a", nullptr, kMethodGet), url_identity("HTTP", "h", 80, "/a", nullptr, nullptr));
    // An empty query leaves its part out of the identity.
    EXPECT_EQ(check("/a", "", kMethodGet), url_identity("HTTP", "h", 80, "/a", nullptr, nullptr));
    EXPECT_EQ(url_seen_check(testsupport::address_of("http", "h", 80, "/a", nullptr, "x=1"), kMethodPost, nullptr, 0),
              url_identity("HTTP", "h", 80, "/a", nullptr, "x=1"));
}

TEST_F(SeenCheck, ProbedAddressIsKnownOnlyToHeadRequests)
{
    record("/probed", nullptr, VISIT_PROBED, 1);
    EXPECT_EQ(check("/probed", nullptr, kMethodHead), 0u);
    EXPECT_NE(check("/probed", nullptr, kMethodGet), 0u);

    record("/downloaded", nullptr, VISIT_DOWNLOADED, 1);
    EXPECT_EQ(check("/downloaded", nullptr, kMethodHead), 0u);
    EXPECT_EQ(check("/downloaded", nullptr, kMethodGet), 0u);
}

TEST_F(SeenCheck, RedirectCheckHandsBackTheStoredType)
{
    record("/page", nullptr, VISIT_DOWNLOADED, 1, "text/html");
    std::optional<std::string> type = "old";
    EXPECT_EQ(check("/page", nullptr, kMethodGet, 2, &type), 0u);
    EXPECT_EQ(type, "text/html");

    record("/untyped", nullptr, VISIT_DOWNLOADED, 1);
    EXPECT_EQ(check("/untyped", nullptr, kMethodGet, 2, &type), 0u);
    EXPECT_FALSE(type);

    // A plain check copies nothing.
    type = "kept";
    EXPECT_EQ(check("/page", nullptr, kMethodGet, 0, &type), 0u);
    EXPECT_EQ(type, "kept");
}

TEST_F(SeenCheck, WithProbingOnOnlySuccessCounts)
{
    record("/failed", nullptr, VISIT_DOWNLOADED, -1);
    record("/pending", nullptr, VISIT_DOWNLOADED, 0);
    record("/refused", nullptr, VISIT_DOWNLOADED, -202);

    cfg->make_web_browsable = 1;  // off
    EXPECT_EQ(check("/failed", nullptr, kMethodGet), 0u);
    EXPECT_EQ(check("/pending", nullptr, kMethodGet), 0u);
    EXPECT_EQ(check("/refused", nullptr, kMethodGet), 0u);

    cfg->make_web_browsable = 0;  // on
    EXPECT_NE(check("/failed", nullptr, kMethodGet), 0u);
    EXPECT_NE(check("/pending", nullptr, kMethodGet), 0u);
    EXPECT_NE(check("/refused", nullptr, kMethodGet), 0u);
}

TEST_F(SeenCheck, QueryOrderAndIgnoredParametersDoNotMatter)
{
    cfg->ignore_get_params->push_back("aid");
    record("/q", "a=1&b=2", VISIT_DOWNLOADED, 1);
    EXPECT_EQ(check("/q", "b=2&a=1", kMethodGet), 0u);
    EXPECT_EQ(check("/q", "b=2&aid=77&a=1", kMethodGet), 0u);
    EXPECT_NE(check("/q", "b=3&a=1", kMethodGet), 0u);
}

TEST_F(SeenCheck, CallableWhileHoldingTheVisitedLock)
{
    record("/x", nullptr, VISIT_DOWNLOADED, 1);
    LockGuard guard(lock_visited, unlock_visited);
    EXPECT_EQ(check("/x", nullptr, kMethodGet), 0u);
}

}  // namespace
