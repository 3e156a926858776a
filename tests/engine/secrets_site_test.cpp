// The whole program against scripted servers that set cookies, ask for
// passwords and send pages with bytes a scanner may not like: what each
// request carries (the Cookie and Authorization headers) and what is stored.
// Servers under several host names are reached through the scripted server
// acting as a plain proxy, which sees every request with its full address.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/codecs.h"
#include "tests/engine/run_harvel.h"
#include "tests/support/files.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::header_of;
using testsupport::http_response;
using testsupport::read_file;
using testsupport::ScriptedReply;
using testsupport::ScriptedServer;
using testsupport::TlsVersion;
using testsupport::write_file;

namespace {

const std::string kProgram = HARVEL_BINARY;
const int kRunLimitMs = 60000;

// The address a request asks for, "host/path" (with ":port" unless it is
// 80): the request line's full address when it came through the proxy, else
// the Host header and the path.
std::string target_of(const std::string& request)
{
    const std::string line = request.substr(0, request.find("\r\n"));
    const size_t from = line.find(' ') + 1;
    std::string uri = line.substr(from, line.find(' ', from) - from);
    if (uri.starts_with("http://")) {
        // The proxy is told the port even when it is the default one.
        uri.erase(0, 7);
        const size_t port = uri.find(":80/");
        if (port != std::string::npos && port < uri.find('/'))
            uri.erase(port, 3);
        return uri;
    }
    const size_t host = request.find("\r\nHost: ");
    if (host == std::string::npos)
        return uri;
    const size_t value = host + 8;
    return request.substr(value, request.find("\r\n", value) - value) + uri;
}

ScriptedReply page(const std::vector<std::string>& headers, const std::string& body,
                   const std::string& type = "text/html")
{
    std::vector<std::string> all = {"Content-Type: " + type};
    all.insert(all.end(), headers.begin(), headers.end());
    return ScriptedReply(http_response(200, "OK", all, body));
}

class SecretsSite : public ::testing::Test {
protected:
    // Runs the program over `starts` (GetPage entries, in order) with
    // `lines` added to the common settings; through `proxy_port` when given.
    harvel_test::Ended run(const std::vector<std::string>& starts, const std::string& lines = "",
                           int proxy_port = 0)
    {
        std::string conf = "FileRoot " + out().string() +
                           "/\nNumberOfThreads 1\nThreadOnlineChanges off\nAutoSave 0\nConnectionTimeout 10\n"
                           "AdjustHTML on\nSaveLinksRelative on\n" +
                           lines;
        if (proxy_port != 0)
            conf += "ProxyIP 127.0.0.1\nProxyPort " + std::to_string(proxy_port) + "\nProxyType direct\n";
        for (const std::string& s : starts)
            conf += "GetPage " + s + "\n";
        write_file(tmp.path() / "harvel.conf", conf);
        return harvel_test::run(kProgram, {"-f", (tmp.path() / "harvel.conf").string()}, tmp.path().string(),
                                kRunLimitMs);
    }

    // Serves `reply_of(target)` for every request and records the requests
    // by their target.
    void serve(ScriptedServer& server, std::function<ScriptedReply(const std::string& target, const std::string& request)> reply_of)
    {
        server.set_handler([reply_of](const std::string& request, int) { return reply_of(target_of(request), request); });
    }

    // The first recorded request for `target`.
    static std::optional<std::string> request_for(const ScriptedServer& server, const std::string& target)
    {
        for (const std::string& r : server.requests())
            if (target_of(r) == target)
                return r;
        return std::nullopt;
    }

    // The Cookie header sent for `target` ("" when none was sent; "unasked"
    // when the target was never asked for).
    static std::string cookie_sent(const ScriptedServer& server, const std::string& target)
    {
        std::optional<std::string> r = request_for(server, target);
        return r ? header_of(*r, "Cookie").value_or("") : "unasked";
    }

    // The saved copy of `name` anywhere below the output directory.
    std::string saved(const std::string& name) const
    {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(out(), ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file() && it->path().filename() == name)
                return read_file(it->path());
        return "";
    }

    fs::path out() const { return tmp.path() / "out"; }

    testsupport::TempDir tmp{"harvel_secrets"};
};

// ---------------------------------------------------------------------------
// Secrets

TEST_F(SecretsSite, SecureCookieGoesOverHttpsOnly)
{
    ScriptedServer tls(TlsVersion::Tls12);
    ScriptedServer plain;
    ASSERT_TRUE(tls.ok() && plain.ok());
    const std::string host = "127.0.0.1";
    serve(tls, [](const std::string& target, const std::string&) {
        if (target.ends_with("/set.html"))
            return page({"Set-Cookie: sec=1; Secure; Path=/", "Set-Cookie: open=2; Path=/"}, "<p>set</p>");
        return page({}, "<p>again</p>");
    });
    serve(plain, [](const std::string&, const std::string&) { return page({}, "<p>plain</p>"); });
    const std::string https = "https://" + host + ":" + std::to_string(tls.port());
    const std::string http = "http://" + host + ":" + std::to_string(plain.port());
    harvel_test::Ended e = run({https + "/set.html", http + "/plain.html", https + "/again.html"});
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(cookie_sent(plain, host + ":" + std::to_string(plain.port()) + "/plain.html"), "open=2") << e.output;
    EXPECT_EQ(cookie_sent(tls, host + ":" + std::to_string(tls.port()) + "/again.html"), "sec=1;open=2") << e.output;
}

// Through the proxy: each host sets cookies, later requests show where they go.
TEST_F(SecretsSite, CookiesKeepToTheirHostsAndToRealDomains)
{
    ScriptedServer proxy;
    ASSERT_TRUE(proxy.ok());
    serve(proxy, [](const std::string& target, const std::string&) {
        if (target == "alpha.example/set.html")
            return page({"Set-Cookie: hostonly=1"}, "<p>a</p>");
        if (target == "alpha.hc.test/set.html")
            return page({"Set-Cookie: tld=1; Domain=test", "Set-Cookie: dottld=2; Domain=.test",
                         "Set-Cookie: site=3; Domain=hc.test", "Set-Cookie: foreign=4; Domain=other.test"},
                        "<p>b</p>");
        return page({}, "<p>other</p>");
    });
    harvel_test::Ended e = run({"http://alpha.example/set.html", "http://sub.alpha.example/x.html",
                                "http://alpha.example/y.html", "http://alpha.hc.test/set.html",
                                "http://beta.hc.test/z.html", "http://other.test/w.html"},
                               "", proxy.port());
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(cookie_sent(proxy, "sub.alpha.example/x.html"), "") << e.output;
    EXPECT_EQ(cookie_sent(proxy, "alpha.example/y.html"), "hostonly=1") << e.output;
    EXPECT_EQ(cookie_sent(proxy, "beta.hc.test/z.html"), "site=3") << e.output;
    EXPECT_EQ(cookie_sent(proxy, "other.test/w.html"), "") << e.output;
}

// A redirect leads to another host that names the same realm: it gets no
// password, and the run says so once; the start server gets it.
TEST_F(SecretsSite, RealmPasswordStaysWithTheStartServers)
{
    ScriptedServer proxy;
    ASSERT_TRUE(proxy.ok());
    const std::string token = base64_encode("alice:s3cret");
    serve(proxy, [token](const std::string& target, const std::string& request) {
        const bool authorized = header_of(request, "Authorization") == "Basic " + token;
        if (target == "site.test/go.html")
            return ScriptedReply(http_response(302, "Found", {"Location: http://evil.test/grab.html"}, ""));
        if (!authorized)
            return ScriptedReply(http_response(401, "Unauthorized", {"WWW-Authenticate: Basic realm=\"Members\""},
                                               "<p>no</p>"));
        return page({}, "<p>members " + target + "</p>");
    });
    harvel_test::Ended e = run({"http://site.test/go.html", "http://www.site.test/in.html"},
                               "AuthentRealm Members\nAuthentUser alice\nAuthentPass s3cret\n", proxy.port());
    ASSERT_FALSE(e.timed_out) << e.output;
    int evil = 0;
    for (const std::string& r : proxy.requests()) {
        if (target_of(r) == "evil.test/grab.html") {
            ++evil;
            EXPECT_FALSE(header_of(r, "Authorization").has_value()) << r;
        }
    }
    EXPECT_GE(evil, 1);
    EXPECT_EQ(saved("in.html").find("members www.site.test/in.html"), 3u) << e.output;
    const std::string told = "Heslo pro oblast \"Members\" se neposila serveru evil.test:80";
    const size_t first = e.output.find(told);
    EXPECT_NE(first, std::string::npos) << e.output;
    EXPECT_EQ(e.output.find(told, first + 1), std::string::npos) << e.output;
}

TEST_F(SecretsSite, PercentEncodedPasswordLogsIn)
{
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    const std::string token = base64_encode("user:pa:ss w0rd");
    serve(server, [token](const std::string&, const std::string& request) {
        if (header_of(request, "Authorization") != "Basic " + token)
            return ScriptedReply(http_response(401, "Unauthorized", {"WWW-Authenticate: Basic realm=\"Any\""}, "no"));
        return page({}, "<p>inside</p>");
    });
    harvel_test::Ended e =
        run({"http://user:pa%3Ass%20w0rd@127.0.0.1:" + std::to_string(server.port()) + "/secret.html"});
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_TRUE(saved("secret.html").starts_with("<p>inside</p>")) << e.output;
}

// ---------------------------------------------------------------------------
// Cookies that servers set and delete

TEST_F(SecretsSite, CookiesAreSetReplacedAndDeletedAsTheServerSays)
{
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    const std::string big = "big=" + std::string(5000, 'x');
    serve(server, [big](const std::string& target, const std::string&) {
        if (target.ends_with("/set.html"))
            return page({"Set-Cookie: k1=1", "Set-Cookie: k2=2", "Set-Cookie: k3=3", "Set-Cookie: Tok=A",
                         "Set-Cookie: tok=B", "Set-Cookie: pp=root; Path=/", "Set-Cookie: pp=sub; Path=/priv",
                         "Set-Cookie: " + big, "Set-Cookie: after=1"},
                        "<p>set</p>");
        if (target.ends_with("/delete.html"))
            return page({"Set-Cookie: k1=; Max-Age=0", "Set-Cookie: k2=; Expires=Thu, 01 Jan 1970 00:00:00 GMT",
                         "Set-Cookie: k3=; expires=Thu, 01-Jan-1970 00:00:00 GMT"},
                        "<p>gone</p>");
        return page({}, "<p>page</p>");
    });
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    harvel_test::Ended e = run({origin + "/set.html", origin + "/before.html", origin + "/delete.html",
                                origin + "/index.html", origin + "/priv/a.html", origin + "/private.html"});
    ASSERT_FALSE(e.timed_out) << e.output;
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(cookie_sent(server, host + "/before.html"), "k1=1;k2=2;k3=3;Tok=A;tok=B;pp=root;after=1");
    EXPECT_EQ(cookie_sent(server, host + "/index.html"), "Tok=A;tok=B;pp=root;after=1");
    EXPECT_EQ(cookie_sent(server, host + "/priv/a.html"), "Tok=A;tok=B;pp=root;pp=sub;after=1");
    EXPECT_EQ(cookie_sent(server, host + "/private.html"), "Tok=A;tok=B;pp=root;after=1");
}

// ---------------------------------------------------------------------------
// Pages stored as sent

TEST_F(SecretsSite, PagesKeepTheirNulBytesAndWideUnicodeStaysUnscanned)
{
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    const std::string nul_page("<html><body>a\0b\0\0c<img src=\"pic.png\">\0</body></html>", 52);
    std::string wide = "\xFF\xFE";
    for (char c : std::string("<html><body><img src=\"wide.png\"></body></html>")) {
        wide += c;
        wide += '\0';
    }
    const std::string labelled(wide.substr(2));
    serve(server, [&](const std::string& target, const std::string&) {
        if (target.ends_with("/nul.html"))
            return page({}, nul_page);
        if (target.ends_with("/bom.html"))
            return page({}, wide);
        if (target.ends_with("/labelled.html"))
            return page({}, labelled, "text/html; charset=utf-16le");
        return page({}, "PNG", "image/png");
    });
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    harvel_test::Ended e =
        run({origin + "/nul.html", origin + "/bom.html", origin + "/labelled.html"}, "InfoSourcePage off\n");
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(saved("nul.html"), std::string("<html><body>a\0b\0\0c<img src=\"pic.png\">\0</body></html>", 52))
        << e.output;
    EXPECT_TRUE(request_for(server, "127.0.0.1:" + std::to_string(server.port()) + "/pic.png").has_value());
    EXPECT_EQ(saved("bom.html"), wide) << e.output;
    EXPECT_EQ(saved("labelled.html"), labelled) << e.output;
    EXPECT_FALSE(request_for(server, "127.0.0.1:" + std::to_string(server.port()) + "/wide.png").has_value());
}

}  // namespace
