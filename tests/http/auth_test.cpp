#include "http/auth.h"

#include <gtest/gtest.h>

#include "config/address_credentials.h"
#include "config/config.h"
#include "http/response.h"
#include "runtime/codecs.h"
#include "http_fixture.h"

TEST(Base64, Rfc4648Vectors)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
    };
    for (const Case& c : cases)
        EXPECT_EQ(base64_encode(c.in), c.out) << c.in;
    EXPECT_EQ(base64_encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

class AuthTest : public HttpTest {
protected:
    void add_credential(const char* user, const char* password, const char* realm)
    {
        cfg->auth_credentials_head->append(Credential{user, password, realm});
    }
    ResponseState challenge(const char* header, const char* host = "h", uint16_t port = 80,
                            const char* path = "/a/index.html")
    {
        ResponseState r;
        r.request.host = host;
        r.request.port = port;
        r.request.path = path;
        if (header != nullptr)
            r.www_authenticate = header;
        return r;
    }
};

TEST_F(AuthTest, CredentialsAreJoinedAndEncoded)
{
    EXPECT_EQ(base64_credentials("Aladdin", "open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(base64_credentials("u", ""), "dTo=");
    EXPECT_FALSE(base64_credentials("user", "p\xc3\xa1ss").has_value());
    EXPECT_NE(console_text().find("\"user:p\xc3\xa1ss\" neni 7-Bitovy ASCII retezec.\n"), std::string::npos);
}

TEST_F(AuthTest, RealmIsReadOnlyWhenTheHeaderHasIt)
{
    struct Case {
        const char* header;
        std::optional<std::string> realm;
    } cases[] = {
        {"Basic realm=\"Members\"", "\"Members\""},
        {"Basic REALM=\"x\"", "\"x\""},
        {"Basic", std::nullopt},
        {"Basic re", std::nullopt},
        {"Basic charset=\"UTF-8\"", std::nullopt},
        {"Digest realm=\"x\"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(basic_challenge_realm(c.header), c.realm) << c.header;
}

TEST_F(AuthTest, ChallengeMatchesRealmOrHostAndPort)
{
    add_start_entry("h", 80);
    add_credential("m", "pw", "Members");
    CookieJar* jar = cookie_jar();
    EXPECT_EQ(auth_store_basic(jar, challenge("Basic realm=\"Members\"")), 1);
    EXPECT_EQ(auth_store_basic(jar, challenge("Basic realm=\"Members\", charset=\"UTF-8\"")), 0);
    EXPECT_EQ(auth_store_basic(jar, challenge("Basic")), 0);
    EXPECT_EQ(auth_store_basic(jar, challenge("Digest realm=\"Members\"")), 0);

    add_credential("addr", "secret", "h:8080");
    EXPECT_EQ(auth_store_basic(jar, challenge("Basic realm=\"Anything\"", "h", 8080)), 1);
    EXPECT_EQ(auth_store_basic(jar, challenge("Basic realm=\"Anything\"", "h", 8081)), 0);
}

TEST_F(AuthTest, CachedCredentialCoversItsPathOnly)
{
    add_start_entry("h", 80);
    add_credential("m", "pw", "Members");
    CookieJar* jar = cookie_jar();
    ASSERT_EQ(auth_store_basic(jar, challenge("Basic realm=\"Members\"")), 1);
    const std::string expected = "Authorization: Basic " + base64_encode("m:pw") + "\r\n";
    EXPECT_EQ(auth_basic_header(jar, challenge(nullptr, "h", 80, "/a/index.html")), expected);
    EXPECT_EQ(auth_basic_header(jar, challenge(nullptr, "h", 80, "/A/INDEX.html")), expected);
    EXPECT_FALSE(auth_basic_header(jar, challenge(nullptr, "h", 80, "/a/other.html")).has_value());
    EXPECT_FALSE(auth_basic_header(jar, challenge(nullptr, "H", 80, "/a/index.html")).has_value());
    EXPECT_FALSE(auth_basic_header(jar, challenge(nullptr, "h", 8080, "/a/index.html")).has_value());
}

// A realm is named by the server, so any server can name it: its password
// answers the start entries' servers and their subdomains only, and the run
// says once that it kept it from the others. A password written in an
// address answers its own host and port whatever realm they name.
TEST_F(AuthTest, RealmPasswordAnswersTheStartServersOnly)
{
    add_start_entry("site.test", 8080);
    add_credential("m", "pw", "Members");
    config_keep_address_credentials(cfg, AddressCredentials{"a", "b", "other.test:80", false});
    CookieJar* jar = cookie_jar();
    struct Case {
        const char* host;
        uint16_t port;
        const char* challenge;
        int answered;
    } cases[] = {
        {"site.test", 8080, "Basic realm=\"Members\"", 1},
        {"SITE.test", 8080, "Basic realm=\"Members\"", 1},
        {"www.site.test", 8080, "Basic realm=\"Members\"", 1},
        {"site.test", 443, "Basic realm=\"Members\"", 1},
        {"site.test", 9090, "Basic realm=\"Members\"", 0},
        {"evilsite.test", 8080, "Basic realm=\"Members\"", 0},
        {"site.test.evil", 8080, "Basic realm=\"Members\"", 0},
        {"elsewhere.test", 80, "Basic realm=\"other.test:80\"", 0},
        {"other.test", 80, "Basic realm=\"Members\"", 1},  // its own address password
    };
    for (const Case& c : cases) {
        jar->auth_cache.clear();
        EXPECT_EQ(auth_store_basic(jar, challenge(c.challenge, c.host, c.port)), c.answered) << c.host << ":" << c.port;
        if (c.answered == 0) {
            EXPECT_TRUE(jar->auth_cache.empty());
        }
    }
    EXPECT_EQ(auth_basic_header(jar, challenge(nullptr, "other.test", 80)),
              "Authorization: Basic " + base64_encode("a:b") + "\r\n");
    const std::string told = "Heslo pro oblast \"Members\" se neposila serveru site.test:9090, ktery neni mezi startovnimi adresami.\n";
    const std::string console = console_text();
    EXPECT_NE(console.find(told), std::string::npos) << console;
    EXPECT_EQ(console.find("Heslo pro oblast", console.find(told) + 1), std::string::npos) << console;
}

TEST_F(AuthTest, NonAsciiPasswordCachesNothing)
{
    add_credential("user", "p\xc3\xa1ss", "Members");
    CookieJar* jar = cookie_jar();
    EXPECT_EQ(auth_store_basic(jar, challenge("Basic realm=\"Members\"")), 0);
    EXPECT_TRUE(jar->auth_cache.empty());
}
