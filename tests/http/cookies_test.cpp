#include "http/cookies.h"

#include <gtest/gtest.h>

#include <ctime>

#include "http/response.h"
#include "http_fixture.h"

namespace {

time_t utc(int year, int month, int day, int hour, int minute, int second)
{
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

time_t g_now = 0;
time_t test_clock()
{
    return g_now;
}

class CookiesTest : public HttpTest {
protected:
    void SetUp() override
    {
        HttpTest::SetUp();
        g_now = utc(2018, 6, 15, 12, 0, 0);
        cookie_set_clock(test_clock);
        jar = cookie_jar();
    }
    void TearDown() override
    {
        cookie_set_clock(nullptr);
        HttpTest::TearDown();
    }

    void set(const char* host, const char* value)
    {
        ResponseState r;
        r.request.host = host;
        r.request.path = "/";
        cookie_store(jar, r, value);
    }

    std::optional<std::string> header(const char* host, const char* path, long max_length = 4096)
    {
        return cookie_header_value_for(jar, host, path, max_length, g_now);
    }

    CookieJar* jar = nullptr;
};

}  // namespace

TEST_F(CookiesTest, SameNameReplacesTheEntryInPlace)
{
    set("h", "first=0");
    set("h", "a=1; path=/x");
    set("h", "A=2");
    ASSERT_EQ(jar->cookies.size(), 2u);
    const Cookie& c = jar->cookies[1];
    EXPECT_EQ(c.text, "A=2");
    EXPECT_FALSE(c.path.has_value());
    EXPECT_EQ(c.domain, "h");
}

TEST_F(CookiesTest, HeaderLengthBound)
{
    set("h", "aa=111");
    set("h", "bb=222");
    EXPECT_EQ(header("h", "/", 10), "aa=111");
    EXPECT_EQ(header("h", "/", 12), "aa=111;bb=222");
    // The first cookie goes out whatever its length.
    EXPECT_EQ(header("h", "/", 3), "aa=111");
    EXPECT_FALSE(header("other", "/").has_value());
}

TEST_F(CookiesTest, DomainMatchesAtLabelBoundaries)
{
    struct Case {
        const char* domain;
        const char* host;
        int matches;
    } cases[] = {
        {".example.com", "www.example.com", 1},
        {".example.com", "a.b.example.com", 1},
        {".example.com", "example.com", 0},
        {".example.com", "badexample.com", 0},
        {"example.com", "example.com", 1},
        {"example.com", "www.example.com", 1},
        {"example.com", "notexample.com", 0},
        {"example.com", "example.com.evil.org", 0},
        {"EXAMPLE.com", "www.example.COM", 1},
        {"", "anything", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cookie_domain_matches(c.domain, c.host), c.matches) << c.domain << " / " << c.host;
}

TEST_F(CookiesTest, DomainAttributeMustCoverTheSettingHost)
{
    set("www.example.com", "ok1=1; domain=.example.com");
    set("www.example.com", "ok2=2; Domain=example.com");
    set("www.example.com", "bad1=3; domain=other.org");
    set("www.example.com", "bad2=4; domain=ample.com");
    set("example.com", "ok3=5; domain=.example.com");
    std::vector<std::string> texts;
    for (const Cookie& c : jar->cookies)
        texts.push_back(c.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"ok1=1", "ok2=2", "ok3=5"}));
    EXPECT_EQ(header("shop.example.com", "/"), "ok1=1;ok2=2;ok3=5");
    EXPECT_EQ(header("example.com", "/"), "ok2=2");
    EXPECT_FALSE(header("other.org", "/").has_value());
}

TEST_F(CookiesTest, IdentityIncludesTheDomain)
{
    set("a.test", "id=1");
    set("b.test", "id=2");
    set("a.test", "ID=3");
    ASSERT_EQ(jar->cookies.size(), 2u);
    EXPECT_EQ(header("a.test", "/"), "ID=3");
    EXPECT_EQ(header("b.test", "/"), "id=2");
}

TEST_F(CookiesTest, PathPrefixWithoutRegardToCase)
{
    set("h", "p=1; path=/a");
    EXPECT_EQ(header("h", "/a/b.html"), "p=1");
    EXPECT_EQ(header("h", "/A/x"), "p=1");
    EXPECT_FALSE(header("h", "/b").has_value());
}

TEST_F(CookiesTest, CookiesWithoutNameOrWithLineBreaksAreDropped)
{
    set("h", "justtext");
    set("h", "a=1\r\nX-Injected: yes");
    EXPECT_TRUE(jar->cookies.empty());
}

TEST_F(CookiesTest, ExpiryAgainstTheInjectedClock)
{
    struct Case {
        const char* expires;
        int expired;
    } cases[] = {
        {"Wed, 13-Jun-2018 10:00:00 GMT", 1},   // two days ago
        {"Sun, 15-Jul-2018 10:00:00 GMT", 0},   // next month
        {"Fri, 15-Jun-2018 11:59:59 GMT", 1},   // a second ago
        {"Fri, 15-Jun-2018 12:00:01 GMT", 0},   // in a second
        {"Fri, 15-Jun-18 11:00:00 GMT", 1},     // two-digit year
        {"Fri, 01-Jan-99 00:00:00 GMT", 0},     // 99 is 2099
        {"Wed, 13 Jun 2018 10:00:00 GMT", 0},   // blanks: never expires
        {"Wed, 13-Xyz-2017 10:00:00 GMT", 0},   // no month: never expires
        {"Wed,", 0},
        {"Sat, 01-Jan-2000 00:00:00 GMT", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cookie_expired_at(c.expires, g_now), c.expired) << c.expires;
    EXPECT_EQ(month_index("dec"), 11);
    EXPECT_EQ(month_index("Foo"), -1);
}

TEST_F(CookiesTest, ExpiredCookieLeavesTheJarAtTheNextRequest)
{
    set("h", "old=1; expires=Wed, 13-Jun-2018 10:00:00 GMT");
    set("h", "new=2; expires=Wed, 13 Jun 2018 10:00:00 GMT");
    ASSERT_EQ(jar->cookies.size(), 2u);
    EXPECT_EQ(header("h", "/"), "new=2");
    ASSERT_EQ(jar->cookies.size(), 1u);
    EXPECT_EQ(jar->cookies[0].text, "new=2");
}

TEST_F(CookiesTest, ReplyKeepsItsOwnCookies)
{
    ResponseState r;
    r.request.host = "h";
    cookie_store(jar, r, "a=1");
    cookie_store(jar, r, "b=2; path=/");
    cookie_store(jar, r, "a=3");
    ASSERT_EQ(r.reply_cookies.size(), 2u);
    EXPECT_EQ(r.reply_cookies[0].text, "a=3");
    EXPECT_EQ(r.reply_cookies[1].path, std::optional<std::string>("/"));
}
