// Proxy handshakes driven by memory scripts: the exact request bytes, the
// answers each handshake accepts or refuses, the bounds on what a proxy can
// make it read, and the password sources.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "http/proxy.h"
#include "tests/http/http_fixture.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::string_literals;

// The proxy's side as a list of answers, one per connection; what the
// handshake sends is recorded per connection too.
class ScriptStream final : public RelayStream {
public:
    explicit ScriptStream(std::vector<std::string> answers, bool fail_at_end = false)
        : answers_(std::move(answers)), fail_at_end_(fail_at_end)
    {
        sent.emplace_back();
    }

    long send(const char* data, size_t length) override
    {
        sent.back().append(data, length);
        return static_cast<long>(length);
    }

    long recv(char* buffer, size_t size) override
    {
        const std::string& in = current();
        if (offset_ >= in.size())
            return fail_at_end_ ? -1 : 0;
        size_t n = std::min(size, in.size() - offset_);
        in.copy(buffer, n, offset_);
        offset_ += n;
        return static_cast<long>(n);
    }

    void print_pending(const char*) override {}

    bool reconnect() override
    {
        ++reconnects;
        ++connection_;
        offset_ = 0;
        sent.emplace_back();
        return true;
    }

    // Bytes of the current answer not read by the handshake.
    size_t unread() const { return current().size() - std::min(offset_, current().size()); }

    std::vector<std::string> sent;
    int reconnects = 0;

private:
    const std::string& current() const
    {
        static const std::string empty;
        // The last answer repeats for every further connection.
        if (answers_.empty())
            return empty;
        return answers_[std::min(connection_, answers_.size() - 1)];
    }

    std::vector<std::string> answers_;
    bool fail_at_end_;
    size_t connection_ = 0;
    size_t offset_ = 0;
};

// Sets or clears an environment variable for one test.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvVar()
    {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

ProxyEntry make_proxy(int type, std::optional<std::string> user = std::nullopt,
                      std::optional<std::string> password = std::nullopt)
{
    ProxyEntry p;
    p.host = "proxy.test";
    p.port = 3128;
    p.type = type;
    p.user = std::move(user);
    p.password = std::move(password);
    return p;
}

RelayState socks_state(int version, const std::string& host, uint16_t port, const char* address = nullptr)
{
    RelayState r;
    r.relay_method = kRelaySocks;
    r.socks_version = version;
    r.relay_user = "bob";
    r.relay_host = "proxy.test";
    r.destination_host = host;
    r.destination_port = port;
    if (address != nullptr) {
        in_addr a{};
        inet_aton(address, &a);
        r.destination_address = a;
    }
    return r;
}

class ProxyTest : public HttpTest {
protected:
    void SetUp() override
    {
        HttpTest::SetUp();
        relay_reset();
    }
    void TearDown() override
    {
        relay_reset();
        HttpTest::TearDown();
    }
    // No password source of the environment leaks into a test.
    EnvVar askpass_{"SSH_ASKPASS", nullptr};
    EnvVar connect_password_{"CONNECT_PASSWORD", nullptr};
    EnvVar http_password_{"HTTP_PROXY_PASSWORD", nullptr};
    EnvVar socks_passwd_{"SOCKS5_PASSWD", nullptr};
    EnvVar socks_password_{"SOCKS5_PASSWORD", nullptr};
    EnvVar socks_auth_{"SOCKS5_AUTH", nullptr};
};

// ---------------------------------------------------------------------------
// Requests

TEST(ProxyRequests, Socks4RequestsAreSizedToTheirContents)
{
    struct Case {
        const char* address;  // resolved locally, or nullptr for SOCKS4A
        std::string user;
        std::string bytes;
    } cases[] = {
        {"127.0.0.1", "bob", "\x04\x01\x1f\x90\x7f\x00\x00\x01" "bob\0"s},
        {"10.1.2.3", "", "\x04\x01\x1f\x90\x0a\x01\x02\x03\0"s},
        {nullptr, "bob", "\x04\x01\x1f\x90\x00\x00\x00\x01" "bob\0dest.example\0"s},
        {nullptr, std::string(300, 'u'), "\x04\x01\x1f\x90\x00\x00\x00\x01"s + std::string(300, 'u') + "\0dest.example\0"s},
    };
    for (const Case& c : cases) {
        RelayState r = socks_state(4, "dest.example", 8080, c.address);
        r.relay_user = c.user;
        EXPECT_EQ(socks4_request(r), c.bytes) << (c.address ? c.address : "4A");
    }
}

TEST(ProxyRequests, Socks5HostNamesBeyondOneLengthByteAreRefused)
{
    for (size_t length : {1u, 200u, 255u}) {
        const std::string host(length, 'h');
        std::optional<std::string> request = socks5_connect_request(socks_state(5, host, 443));
        ASSERT_TRUE(request.has_value()) << length;
        EXPECT_EQ(*request, "\x05\x01\x00\x03"s + static_cast<char>(length) + host + "\x01\xbb");
    }
    for (size_t length : {0u, 256u, 300u, 511u})
        EXPECT_FALSE(socks5_connect_request(socks_state(5, std::string(length, 'h'), 443)).has_value()) << length;
    EXPECT_EQ(socks5_connect_request(socks_state(5, "x", 80, "192.168.0.9")), "\x05\x01\x00\x01\xc0\xa8\x00\x09\x00\x50"s);
}

TEST(ProxyRequests, UserPasswordRequestCarriesNothingOver255Bytes)
{
    EXPECT_EQ(socks5_userpass_request("bob", "secret"), "\x01\x03" "bob\x06" "secret"s);
    const std::string max(255, 'a');
    EXPECT_EQ(socks5_userpass_request(max, max), "\x01\xff"s + max + "\xff" + max);
    EXPECT_FALSE(socks5_userpass_request(std::string(256, 'a'), "pw").has_value());
    EXPECT_FALSE(socks5_userpass_request("bob", std::string(256, 'p')).has_value());
}

TEST(ProxyRequests, ResolveModesAuthMethodsAndReplyTexts)
{
    const std::pair<const char*, int> modes[] = {{"both", 3},  {"REMOTE", 2},     {"Local", 1}, {"10.0.0.1", 1},
                                                 {"123", 1},   {"remote ", 0},    {"", 0},      {"dns", 0}};
    for (const auto& [text, mode] : modes)
        EXPECT_EQ(parse_resolve_mode(text), mode) << text;

    using Codes = std::vector<uint8_t>;
    const std::pair<const char*, std::optional<Codes>> methods[] = {
        {"none,userpass", Codes{0, 2}},
        {" u ,\tn", Codes{2, 0}},
        {"GSS, chap", Codes{1, 3}},
        {"n,n,n,n,n,n,n,n,n,n", Codes(10, 0)},
        {"n,n,n,n,n,n,n,n,n,n,n", std::nullopt},
        {"none,,userpass", std::nullopt},
        {"", std::nullopt},
        {"kerberos", std::nullopt},
    };
    for (const auto& [text, codes] : methods)
        EXPECT_EQ(parse_auth_methods(text), codes) << text;

    const std::pair<int, const char*> replies[] = {{0, "succeeded"},          {1, "general SOCKS server failure"},
                                                   {5, "connection refused"}, {9, "Invalid address"},
                                                   {10, "(unknown)"},         {255, "(unknown)"}};
    for (const auto& [code, text] : replies)
        EXPECT_STREQ(socks5_reply_text(code), text) << code;
}

// ---------------------------------------------------------------------------
// SOCKS answers

TEST_F(ProxyTest, Socks5AnswersAreReadExactlyOrRefused)
{
    const std::string ok_method = "\x05\x00"s;
    struct Case {
        std::string answer;
        int result;
        const char* message;  // printed, or nullptr
    } cases[] = {
        {ok_method + "\x05\x00\x00\x01" "\x7f\x00\x00\x01\x00\x50"s, 0, nullptr},
        {ok_method + "\x05\x00\x00\x03\x04" "host\x00\x50"s, 0, nullptr},
        {ok_method + "\x05\x00\x00\x04"s + std::string(18, '\x01'), 0, nullptr},
        {ok_method + "\x05\x00\x00\x07" "\x7f\x00\x00\x01\x00\x50"s, -1, nullptr},
        {ok_method + "\x05\x00\x00\x01" "\x7f\x00"s, -1, nullptr},
        {ok_method + "\x05\x05\x00\x01" "\x7f\x00\x00\x01\x00\x50"s, -109, "Odpoved z SOCKS serveru: 5 (connection refused).\n"},
        {ok_method + "\x05\x0c\x00\x01"s, -109, "Odpoved z SOCKS serveru: 12 ((unknown)).\n"},
        {"\x05\xff"s, -107, nullptr},
        {"\x05\x01"s, -103, nullptr},
        {"\x04\x00"s, -109, nullptr},
        {"\x05"s, -1, nullptr},
    };
    for (const Case& c : cases) {
        ScriptStream s({c.answer});
        RelayState r = socks_state(5, "dest.example", 80);
        const size_t printed_before = console_text().size();
        EXPECT_EQ(socks5_connect(r, make_proxy(kProxySocks5), s), c.result) << testing::PrintToString(c.answer);
        if (c.result == 0) {
            EXPECT_EQ(s.unread(), 0u) << testing::PrintToString(c.answer);
        }
        if (c.message != nullptr) {
            EXPECT_EQ(console_text().substr(printed_before), c.message);
        }
    }
}

TEST_F(ProxyTest, Socks5OffersNoneAndUserpassAndAuthenticates)
{
    ScriptStream s({"\x05\x02" "\x01\x00" "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50"s});
    RelayState r = socks_state(5, "dest.example", 80);
    ASSERT_EQ(socks5_connect(r, make_proxy(kProxySocks5, "bob", "secret"), s), 0);
    EXPECT_EQ(s.sent[0], "\x05\x02\x00\x02" "\x01\x03" "bob\x06" "secret" "\x05\x01\x00\x03\x0c" "dest.example\x00\x50"s);

    EnvVar only_userpass("SOCKS5_AUTH", "userpass");
    ScriptStream t({"\x05\x02" "\x01\x01"s});
    EXPECT_EQ(socks5_connect(r, make_proxy(kProxySocks5, "bob", "wrong"), t), -102);
    EXPECT_EQ(t.sent[0], "\x05\x01\x02" "\x01\x03" "bob\x05" "wrong"s);
    EXPECT_NE(console_text().find("Pripojeni s Proxy serverem se nezdarilo."), std::string::npos);
}

TEST_F(ProxyTest, OverlongCredentialsAndHostsAreRefusedWithoutSending)
{
    // The credentials are refused before they go out; the greeting is all
    // the proxy sees.
    for (const auto& [user, password] : {std::pair{std::string(256, 'u'), "pw"s}, {"bob"s, std::string(256, 'p')}}) {
        ScriptStream s({"\x05\x02\x01\x00\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50"s});
        RelayState r = socks_state(5, "dest.example", 80);
        r.relay_user = user;
        EXPECT_EQ(socks5_connect(r, make_proxy(kProxySocks5, user, password), s), -102);
        EXPECT_EQ(s.sent[0], "\x05\x02\x00\x02"s);
    }
    ScriptStream s({"\x05\x00"s});
    RelayState r = socks_state(5, std::string(256, 'h'), 80);
    EXPECT_EQ(socks5_connect(r, make_proxy(kProxySocks5), s), -1);
    EXPECT_TRUE(s.sent[0].empty());
}

TEST_F(ProxyTest, Socks4GrantsOnlyCode90)
{
    const std::pair<std::string, int> cases[] = {
        {"\x00\x5a\x00\x00\x00\x00\x00\x00"s, 1},
        {"\x00\x5b\x00\x00\x00\x00\x00\x00"s, -108},
        {"\x00\x5a\x00"s, -1},
        {""s, -1},
    };
    for (const auto& [answer, result] : cases) {
        ScriptStream s({answer});
        RelayState r = socks_state(4, "dest.example", 80, "127.0.0.1");
        EXPECT_EQ(socks4_connect(r, s), result) << testing::PrintToString(answer);
    }
}

// ---------------------------------------------------------------------------
// CONNECT answers

TEST_F(ProxyTest, ConnectHeadsEndAtTheBlankLineTheEndOfStreamOrAFailure)
{
    const std::string challenge = "Proxy-Authenticate: Basic realm=\"p\"\r\n";
    struct Case {
        std::string answer;
        bool fail_at_end;
        int result;
        int armed;
    } cases[] = {
        {"HTTP/1.0 200 Connection established\r\nVia: p\r\n\r\nTUNNEL", false, 0, 0},
        {"HTTP/1.0 200 Connection established\r\nVia: p\r\n", false, -1, 0},
        {"HTTP/1.0 200 Connection established\r\nVia: p\r\n", true, -1, 0},
        {"HTTP/1.0 302 Found\r\nLocation: /x\r\n\r\n", false, 1, 0},
        {"HTTP/1.0 302 Found\r\nLocation: /x\r\n", false, -1, 0},
        {"HTTP/1.0 407 Auth\r\nServer: p\r\n" + challenge + "\r\n", false, 1, 1},
        {"HTTP/1.0 401 Auth\r\nWWW-Authenticate: basic realm=x\r\n\r\n", false, 1, 1},
        {"HTTP/1.0 407 Auth\r\nServer: p\r\n\r\n" + challenge, false, -1, 0},
        {"HTTP/1.0 407 Auth\r\nServer: p\r\n", false, -1, 0},
        {"HTTP/1.0 407 Auth\r\nServer: p\r\n", true, -1, 0},
        {"HTTP/1.0 407 Auth\r\nProxy-Authenticate: Basic\r\n\r\n", false, -1, 0},
        {"HTTP/1.0 407 Auth\r\nProxy-Authenticate: Digest realm=x\r\n\r\n", false, -1, 0},
        {"HTTP/1.0 403 Forbidden\r\n\r\n", false, -1, 0},
        {"garbage\r\n", false, -1, 0},
        {"", false, -1, 0},
    };
    for (const Case& c : cases) {
        ScriptStream s({c.answer}, c.fail_at_end);
        RelayState r;
        proxy_configure(r, make_proxy(kProxyWeb, "bob"), "dest.example", 443, false);
        EXPECT_EQ(http_connect_handshake(r, make_proxy(kProxyWeb, "bob"), s), c.result) << c.answer;
        EXPECT_EQ(r.auth_armed, c.armed) << c.answer;
        EXPECT_EQ(s.sent[0], "CONNECT dest.example:443 HTTP/1.0\r\n\r\n");
    }
    EXPECT_NE(console_text().find("Neocekavana http odpoved: 'garbage\r\n'.\n"), std::string::npos);
}

TEST_F(ProxyTest, AHeadWithoutEndIsNotReadForEver)
{
    std::string endless = "HTTP/1.0 200 OK\r\n";
    while (endless.size() < 200 * 1024)
        endless += "X-Filler: " + std::string(100, 'f') + "\r\n";
    ScriptStream s({endless + "\r\n"});
    RelayState r;
    proxy_configure(r, make_proxy(kProxyWeb), "dest.example", 80, false);
    EXPECT_EQ(http_connect_handshake(r, make_proxy(kProxyWeb), s), -1);
    EXPECT_GT(s.unread(), 0u);
}

TEST_F(ProxyTest, ARedirectingProxyIsGivenUpAfterAFewRounds)
{
    ScriptStream s({"HTTP/1.0 302 Found\r\nLocation: http://elsewhere/\r\n\r\n"});
    RelayState r;
    const ProxyEntry proxy = make_proxy(kProxyWeb);
    proxy_configure(r, proxy, "dest.example", 80, false);
    EXPECT_EQ(relay_handshake(r, proxy, s), -1);
    EXPECT_GE(s.reconnects, 1);
    EXPECT_LE(s.reconnects, 10);
}

TEST_F(ProxyTest, A407IsAnsweredOnceWithCredentials)
{
    const std::string challenge = "HTTP/1.0 407 Auth\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n";
    EnvVar password("HTTP_PROXY_PASSWORD", "secret");
    {
        ScriptStream s({challenge, "HTTP/1.0 200 OK\r\n\r\n"});
        RelayState r;
        const ProxyEntry proxy = make_proxy(kProxyWeb, "bob");
        proxy_configure(r, proxy, "dest.example", 443, false);
        EXPECT_EQ(relay_handshake(r, proxy, s), 1);
        ASSERT_EQ(s.sent.size(), 2u);
        EXPECT_EQ(s.sent[1], "CONNECT dest.example:443 HTTP/1.0\r\nProxy-Authorization: Basic Ym9iOnNlY3JldA==\r\n\r\n");
    }
    {
        ScriptStream s({challenge, challenge});
        RelayState r;
        const ProxyEntry proxy = make_proxy(kProxyWeb, "bob");
        proxy_configure(r, proxy, "dest.example", 443, false);
        EXPECT_EQ(relay_handshake(r, proxy, s), -1);
        EXPECT_EQ(s.reconnects, 1);
    }
}

TEST_F(ProxyTest, NonAsciiCredentialsSendNoAuthorisationLine)
{
    ScriptStream s({"HTTP/1.0 200 OK\r\n\r\n"});
    RelayState r;
    const ProxyEntry proxy = make_proxy(kProxyWeb, "bob", "p\xc3\xa1ss");
    proxy_configure(r, proxy, "dest.example", 443, false);
    EXPECT_EQ(http_connect_handshake(r, proxy, s), -1);
    EXPECT_EQ(s.sent[0].find("Proxy-Authorization"), std::string::npos) << s.sent[0];
    EXPECT_NE(console_text().find("neni 7-Bitovy ASCII retezec."), std::string::npos) << console_text();
    EXPECT_EQ(console_text().find("(null)"), std::string::npos);
}

TEST_F(ProxyTest, APlainProxyTunnelsHttpsAndRewritesHttp)
{
    RelayState r;
    proxy_configure(r, make_proxy(kProxyDirect), "dest.example", 443, true);
    EXPECT_EQ(r.relay_method, kRelayHttpConnect);
    proxy_configure(r, make_proxy(kProxyDirect), "dest.example", 80, false);
    EXPECT_EQ(r.relay_method, kRelayPlainProxy);
}

TEST_F(ProxyTest, ConfigurationPicksMethodResolutionAndHost)
{
    EnvVar socks4_resolve("SOCKS4_RESOLVE", nullptr);
    EnvVar socks5_resolve("SOCKS5_RESOLVE", nullptr);
    EnvVar socks_resolve("SOCKS_RESOLVE", nullptr);
    RelayState r;
    ProxyEntry p = make_proxy(kProxySocks4);
    proxy_configure(r, p, "dest.example", 80, false);
    EXPECT_EQ(r.relay_method, kRelaySocks);
    EXPECT_EQ(r.socks_version, 4);
    EXPECT_EQ(r.resolve_mode, kResolveLocal);
    EXPECT_EQ(r.relay_port, 3128);

    RelayState s;
    proxy_configure(s, make_proxy(kProxySocks5), "dest.example", 80, false);
    EXPECT_EQ(s.resolve_mode, kResolveRemote);

    EnvVar mode("SOCKS_RESOLVE", "BOTH");
    RelayState t;
    proxy_configure(t, make_proxy(kProxySocks4), "dest.example", 80, false);
    EXPECT_EQ(t.resolve_mode, kResolveBoth);

    ProxyEntry unnamed = make_proxy(kProxyWeb);
    unnamed.host.clear();
    EnvVar http_proxy("HTTP_PROXY", "http://cache.example:3128/path");
    RelayState u;
    proxy_configure(u, unnamed, "dest.example", 80, false);
    EXPECT_EQ(u.relay_host, "cache.example:3128");
}

// ---------------------------------------------------------------------------
// Passwords

class AskPassword : public ProxyTest {
protected:
    // A program that records its arguments and prints `output`.
    std::string program(const std::string& output)
    {
        const std::filesystem::path path = tmp.path() / "askpass";
        testsupport::write_file(path, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" + (tmp.path() / "args").string() +
                                          "'\nprintf '" + output + "'\n");
        chmod(path.c_str(), 0700);
        return path.string();
    }
    std::string recorded() const { return testsupport::read_file(tmp.path() / "args"); }

    testsupport::TempDir tmp{"harvel-askpass"};
};

TEST_F(AskPassword, RunsTheProgramWithThePromptAsOneArgumentAndNoShell)
{
    const std::string marker = (tmp.path() / "marker").string();
    const std::string prompt = "Enter password for $(touch " + marker + ") \"x\" ; `touch " + marker + "`: ";
    EnvVar askpass("SSH_ASKPASS", program("secret\\r\\nsecond line\\n").c_str());
    EXPECT_EQ(ask_password(make_proxy(kProxyWeb, "bob"), prompt), "secret");
    EXPECT_EQ(recorded(), "1\n" + prompt + "\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(AskPassword, ReadsOneBoundedLineOrNothing)
{
    {
        EnvVar askpass("SSH_ASKPASS", program("").c_str());
        EXPECT_FALSE(ask_password(make_proxy(kProxyWeb), "p").has_value());
    }
    {
        EnvVar askpass("SSH_ASKPASS", program(std::string(5000, 'x')).c_str());
        std::optional<std::string> got = ask_password(make_proxy(kProxyWeb), "p");
        ASSERT_TRUE(got.has_value());
        EXPECT_GT(got->size(), 255u);
        EXPECT_LT(got->size(), 5000u);
    }
    {
        EnvVar askpass("SSH_ASKPASS", (tmp.path() / "missing").c_str());
        EXPECT_FALSE(ask_password(make_proxy(kProxyWeb), "p").has_value());
    }
    // The entry's own password comes first.
    EnvVar askpass("SSH_ASKPASS", program("other\\n").c_str());
    std::filesystem::remove(tmp.path() / "args");
    EXPECT_EQ(ask_password(make_proxy(kProxyWeb, "bob", "mine"), "p"), "mine");
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "args"));
}

TEST_F(AskPassword, AnsweredChallengeTakesThePasswordFromTheProgram)
{
    EnvVar askpass("SSH_ASKPASS", program("fromprogram\\n").c_str());
    ScriptStream s({"HTTP/1.0 407 Auth\r\nProxy-Authenticate: Basic realm=x\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\n"});
    RelayState r;
    const ProxyEntry proxy = make_proxy(kProxyWeb, "bob");
    proxy_configure(r, proxy, "dest.example", 443, false);
    ASSERT_EQ(relay_handshake(r, proxy, s), 1);
    EXPECT_NE(s.sent[1].find("Proxy-Authorization: Basic Ym9iOmZyb21wcm9ncmFt\r\n"), std::string::npos);
    EXPECT_EQ(recorded(), "1\nEnter proxy authentication password for bob@proxy.test: \n");
}

}  // namespace
