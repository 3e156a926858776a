#include "http/cookies.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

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

    std::optional<std::string> header(const char* host, const char* path, long max_length = 4096,
                                      bool secure_channel = false)
    {
        return cookie_header_value_for(jar, host, path, secure_channel, max_length, g_now);
    }

    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const Cookie& c : jar->cookies)
            out.push_back(c.text);
        return out;
    }

    CookieJar* jar = nullptr;
};

}  // namespace

TEST_F(CookiesTest, IdentityIsExactNameDomainAndPath)
{
    set("h", "first=0");
    set("h", "Tok=A");
    set("h", "tok=B");
    set("h", "pp=root; Path=/");
    set("h", "pp=sub; Path=/priv");
    set("h", "first=1");
    set("h", "pp=ROOT; path=/");
    EXPECT_EQ(texts(), (std::vector<std::string>{"first=1", "Tok=A", "tok=B", "pp=ROOT", "pp=sub"}));
    EXPECT_EQ(header("h", "/index.html"), "first=1;Tok=A;tok=B;pp=ROOT");
    EXPECT_EQ(header("h", "/priv/a.html"), "first=1;Tok=A;tok=B;pp=ROOT;pp=sub");
    const Cookie& c = jar->cookies[0];
    EXPECT_FALSE(c.path.has_value());
    EXPECT_EQ(c.domain, "h");
    EXPECT_TRUE(c.host_only);
}

TEST_F(CookiesTest, CookieThatDoesNotFitIsLeftOutAlone)
{
    set("h", "aa=111");
    set("h", "bb=222");
    EXPECT_EQ(header("h", "/", 10), "aa=111");
    EXPECT_EQ(header("h", "/", 12), "aa=111;bb=222");
    EXPECT_FALSE(header("h", "/", 3).has_value());
    set("h", ("big=" + std::string(5000, 'x')).c_str());
    set("h", "cc=333");
    EXPECT_EQ(header("h", "/"), "aa=111;bb=222;cc=333");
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
        // An address is in no domain, whatever its text ends in.
        {"0.0.1", "127.0.0.1", 0},
        {".0.0.1", "127.0.0.1", 0},
        {"127.0.0.1", "127.0.0.1", 0},
        {"0.1", "127.1", 0},
        {"0.0.1", "0x7f.0.0.1", 0},
        {"0.0.1", "2130706433", 0},
        {"0.1", "::ffff:127.0.0.1", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cookie_domain_matches(c.domain, c.host), c.matches) << c.domain << " / " << c.host;
}

TEST_F(CookiesTest, DomainAttributeMustCoverTheSettingHostAndBeNoTopLevelDomain)
{
    set("www.example.com", "ok1=1; domain=.example.com");
    set("www.example.com", "ok2=2; Domain=example.com");
    set("www.example.com", "bad1=3; domain=other.org");
    set("www.example.com", "bad2=4; domain=ample.com");
    set("example.com", "ok3=5; domain=.example.com");
    set("alpha.hc.test", "bad3=6; Domain=test");
    set("alpha.hc.test", "bad4=7; Domain=.test");
    set("alpha.hc.test", "bad5=8; Domain=hc.test.");
    set("127.0.0.1", "bad6=9; Domain=0.0.1");
    set("localhost", "own=10; Domain=localhost");
    EXPECT_EQ(texts(), (std::vector<std::string>{"ok1=1", "ok2=2", "ok3=5", "own=10"}));
    EXPECT_EQ(header("shop.example.com", "/"), "ok1=1;ok2=2;ok3=5");
    EXPECT_EQ(header("example.com", "/"), "ok2=2");
    EXPECT_FALSE(header("other.org", "/").has_value());
    EXPECT_FALSE(header("beta.hc.test", "/").has_value());
    EXPECT_EQ(header("localhost", "/"), "own=10");
    EXPECT_FALSE(header("sub.localhost", "/").has_value());
}

// A cookie with a Domain never reaches a host given as an address, however
// its text ends; an address gets back only the host-only cookies it set.
TEST_F(CookiesTest, AnAddressGetsOnlyItsOwnHostOnlyCookies)
{
    const struct {
        const char* setter;
        const char* value;
        bool stored;
    } sets[] = {
        {"evil.0.0.1", "d1=1; Domain=0.0.1", false},      // a domain that is an address
        {"evil.0.0.1", "d2=2; Domain=.0.0.1", false},
        {"x.127.0.0.1", "d3=3; Domain=127.0.0.1", false},
        {"a.hc.test", "d4=4; Domain=hc.test", true},      // a name: the hosts of its domain
        {"127.0.0.1", "own=5", true},                     // host-only
        {"127.0.0.1", "named=6; Domain=127.0.0.1", true}, // its own address: host-only
        {"127.0.0.1", "up=7; Domain=.0.0.1", false},
        {"127.0.0.2", "other=8", true},
    };
    for (const auto& s : sets) {
        const size_t before = jar->cookies.size();
        set(s.setter, s.value);
        EXPECT_EQ(jar->cookies.size() > before, s.stored) << s.setter << " " << s.value;
    }
    const struct {
        const char* host;
        std::optional<std::string> header;
    } requests[] = {
        {"127.0.0.1", "own=5;named=6"},
        {"127.0.0.2", "other=8"},
        {"0x7f.0.0.1", std::nullopt},
        {"b.hc.test", "d4=4"},
        {"evil.0.0.1", std::nullopt},
    };
    for (const auto& r : requests)
        EXPECT_EQ(header(r.host, "/"), r.header) << r.host;
    for (const Cookie& c : jar->cookies)
        EXPECT_TRUE(c.host_only || c.text == "d4=4") << c.text;
}

TEST_F(CookiesTest, CookieWithoutDomainGoesToItsHostAlone)
{
    set("alpha.example", "h=1");
    set("a.test", "id=1");
    set("b.test", "id=2");
    EXPECT_EQ(header("alpha.example", "/"), "h=1");
    EXPECT_EQ(header("ALPHA.example", "/"), "h=1");
    EXPECT_FALSE(header("sub.alpha.example", "/").has_value());
    EXPECT_EQ(header("a.test", "/"), "id=1");
    EXPECT_EQ(header("b.test", "/"), "id=2");
}

TEST_F(CookiesTest, SecureCookieGoesOverTlsOnly)
{
    set("h", "s=1; Secure");
    set("h", "p=2; secure=yes");
    set("h", "q=3");
    EXPECT_EQ(header("h", "/", 4096, false), "q=3");
    EXPECT_EQ(header("h", "/", 4096, true), "s=1;p=2;q=3");
}

TEST_F(CookiesTest, PathMatchesAtSlashBoundaries)
{
    set("h", "p=1; path=/priv");
    set("h", "d=2; Path=/dir/");
    set("h", "n=3; Path=nowhere");  // not a path: every page
    struct Case {
        const char* path;
        const char* header;
    } cases[] = {
        {"/priv", "p=1;n=3"},     {"/priv/a.html", "p=1;n=3"}, {"/PRIV/x", "p=1;n=3"},
        {"/private.html", "n=3"}, {"/priva", "n=3"},           {"/dir/x", "d=2;n=3"},
        {"/dir", "n=3"},          {"  /priv/", "p=1;n=3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(header("h", c.path).value_or(""), c.header) << c.path;
}

TEST_F(CookiesTest, CookiesWithoutNameOrWithLineBreaksAreDropped)
{
    set("h", "justtext");
    set("h", "a=1\r\nX-Injected: yes");
    set("h", "expires=x");
    EXPECT_EQ(texts(), (std::vector<std::string>{"expires=x"}));
    EXPECT_FALSE(jar->cookies[0].expiry.has_value());
}

TEST_F(CookiesTest, DatesInEveryFormServersWrite)
{
    struct Case {
        const char* text;
        std::optional<time_t> when;
    } cases[] = {
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
        {"Thu, 01-Jan-1970 00:00:01 GMT", 1},
        {"Thu Jan  1 00:00:00 1970", 0},
        {"Wed, 13 Jun 2018 10:00:00 GMT", utc(2018, 6, 13, 10, 0, 0)},
        {"Fri, 15-Jun-18 11:00:00 GMT", utc(2018, 6, 15, 11, 0, 0)},
        {"Fri, 01-Jan-99 00:00:00 GMT", utc(1999, 1, 1, 0, 0, 0)},
        {"Fri, 01-Jan-69 00:00:00 GMT", utc(2069, 1, 1, 0, 0, 0)},
        {"Wed, 13-Xyz-2017 10:00:00 GMT", std::nullopt},
        {"Wed, 32 Jun 2018 10:00:00 GMT", std::nullopt},
        {"Wed, 13 Jun 2018 24:00:00 GMT", std::nullopt},
        {"Wed, 13 Jun 2018", std::nullopt},
        {"Wed,", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cookie_date_parse(c.text), c.when) << c.text;
    EXPECT_EQ(cookie_expired_at("Fri, 15-Jun-2018 11:59:59 GMT", g_now), 1);
    EXPECT_EQ(cookie_expired_at("Fri, 15 Jun 2018 12:00:01 GMT", g_now), 0);
    EXPECT_EQ(cookie_expired_at("never", g_now), 0);
    EXPECT_EQ(month_index("dec"), 11);
    EXPECT_EQ(month_index("Foo"), -1);
}

TEST_F(CookiesTest, ServerDeletesWithMaxAgeOrEitherExpiresForm)
{
    const char* deletions[] = {
        "k=; Max-Age=0",
        "k=; Max-Age=-1",
        "k=; Expires=Thu, 01 Jan 1970 00:00:00 GMT",
        "k=; expires=Thu, 01-Jan-1970 00:00:00 GMT",
        "k=; Expires=Sun, 15 Jul 2018 10:00:00 GMT; Max-Age=0",  // Max-Age wins
    };
    for (const char* deletion : deletions) {
        set("h", "k=1");
        set("h", "other=2");
        set("h", deletion);
        EXPECT_EQ(texts(), (std::vector<std::string>{"other=2"})) << deletion;
        EXPECT_EQ(header("h", "/"), "other=2") << deletion;
        jar->cookies.clear();
    }
    // A deletion for another path leaves the cookie of "/" alone.
    set("h", "k=1; Path=/");
    set("h", "k=; Path=/a; Max-Age=0");
    EXPECT_EQ(header("h", "/a/x"), "k=1");
}

TEST_F(CookiesTest, MaxAgeCountsFromTheMomentItWasSet)
{
    set("h", "short=1; Max-Age=60; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
    set("h", "dated=2; Expires=Fri, 15 Jun 2018 12:00:30 GMT");
    set("h", "session=3; Max-Age=soon");
    EXPECT_EQ(header("h", "/"), "short=1;dated=2;session=3");
    g_now += 31;
    EXPECT_EQ(header("h", "/"), "short=1;session=3");
    g_now += 30;
    EXPECT_EQ(header("h", "/"), "session=3");
    EXPECT_EQ(texts(), (std::vector<std::string>{"session=3"}));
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
