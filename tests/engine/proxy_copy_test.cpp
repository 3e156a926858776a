// Whole copies through real proxies: the program, run as a child process,
// copies a small site from nginx over HTTP and HTTPS through tinyproxy (as
// a CONNECT tunnel and as a plain proxy, with and without Basic
// authentication), microsocks (SOCKS5 with user and password) and danted
// (SOCKS4 and SOCKS5), each started on a loopback port by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/engine/run_harvel.h"
#include "tests/support/files.h"
#include "tests/support/nginx.h"
#include "tests/support/proxies.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::NginxServer;
using testsupport::ProxyKind;
using testsupport::ProxyServer;

const std::string kProgram = HARVEL_BINARY;

struct ProxyRun {
    const char* name;
    ProxyKind kind;
    const char* type;  // ProxyType value
    const char* user;  // proxy's own account, "" for none
    const char* password;
    bool tls;
    const char* log_mark;  // what the proxy's log shows for a connection it carried ("" when it keeps none)
};

void PrintTo(const ProxyRun& r, std::ostream* os) { *os << r.name; }

// The pages of the site and what their links reach.
const char kIndex[] = "<html><body><a href=\"a.html\">a</a><link rel=stylesheet href=\"style.css\"></body></html>";
const char kPageA[] = "<html><body><a href=\"index.html\">back</a>page a</body></html>";
const char kStyle[] = "body { color: black }";

class ProxyCopy : public ::testing::TestWithParam<ProxyRun> {
protected:
    // Runs the program through the proxy on `proxy_port` with `user` and
    // `password` as its proxy account.
    harvel_test::Ended copy(const std::string& origin, const ProxyRun& p, uint16_t proxy_port,
                            const std::string& user, const std::string& password)
    {
        const fs::path conf = tmp.path() / "harvel.conf";
        std::string lines = "FileRoot " + (tmp.path() / "out").string() +
                            "/\nNumberOfThreads 2\nThreadOnlineChanges off\nAutoSave 0\nConnectionTimeout 10\n"
                            "ProxyIP 127.0.0.1\nProxyPort " +
                            std::to_string(proxy_port) + "\nProxyType " + p.type + "\n";
        if (!user.empty())
            lines += "ProxyUser " + user + "\nProxyPass " + password + "\n";
        testsupport::write_file(conf, lines + "GetWeb " + origin + "/index.html\n");
        return harvel_test::run(kProgram, {"-f", conf.string()}, tmp.path().string(), 60000);
    }

    // The saved copy of `name` anywhere below the output directory.
    std::string saved(const std::string& name) const
    {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(tmp.path() / "out", ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file() && it->path().filename() == name)
                return testsupport::read_file(it->path());
        return "";
    }

    bool make_certificate(std::string& cert, std::string& key)
    {
        cert = (tmp.path() / "cert.pem").string();
        key = (tmp.path() / "key.pem").string();
        harvel_test::Ended e = harvel_test::run(
            "/usr/bin/openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                 "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1"},
            "", 30000);
        return e.exit_code == 0 && fs::exists(cert) && fs::exists(key);
    }

    testsupport::TempDir tmp{"harvel_proxy_copy"};
};

TEST_P(ProxyCopy, SiteIsCopiedThroughTheProxy)
{
    const ProxyRun p = GetParam();
    if (!NginxServer::available() || !ProxyServer::available(p.kind))
        GTEST_SKIP() << "nginx or the proxy server is not installed";
    NginxServer server;
    if (p.tls) {
        std::string cert, key;
        ASSERT_TRUE(make_certificate(cert, key)) << "openssl could not make a certificate";
        server.use_tls(cert, key);
    }
    ASSERT_TRUE(server.start()) << server.error();
    ASSERT_TRUE(server.write_file("index.html", kIndex));
    ASSERT_TRUE(server.write_file("a.html", kPageA));
    ASSERT_TRUE(server.write_file("style.css", kStyle));
    ProxyServer proxy(p.kind, p.user, p.password);
    ASSERT_TRUE(proxy.start()) << proxy.error();
    const std::string origin = std::string(p.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port());

    harvel_test::Ended e = copy(origin, p, proxy.port(), p.user, p.password);
    proxy.stop();
    server.stop();
    ASSERT_FALSE(e.timed_out) << e.output;
    EXPECT_EQ(e.exit_code, 0) << e.output;
    EXPECT_NE(saved("a.html").find("page a"), std::string::npos) << e.output << proxy.log();
    EXPECT_TRUE(saved("style.css").starts_with(kStyle)) << e.output;
    EXPECT_NE(saved("index.html").find("a.html"), std::string::npos) << e.output;
    if (*p.log_mark != '\0') {
        EXPECT_NE(proxy.log().find(p.log_mark), std::string::npos) << proxy.log();
    }
}

const ProxyRun kRuns[] = {
    {"TinyproxyConnectHttp", ProxyKind::Tinyproxy, "web", "", "", false, "CONNECT"},
    {"TinyproxyConnectHttps", ProxyKind::Tinyproxy, "web", "", "", true, "CONNECT"},
    {"TinyproxyConnectBasicHttp", ProxyKind::Tinyproxy, "web", "alice", "s3cret", false, "CONNECT"},
    {"TinyproxyConnectBasicHttps", ProxyKind::Tinyproxy, "web", "alice", "s3cret", true, "CONNECT"},
    {"TinyproxyPlainHttp", ProxyKind::Tinyproxy, "direct", "", "", false, "GET http://127.0.0.1"},
    {"TinyproxyPlainHttps", ProxyKind::Tinyproxy, "direct", "", "", true, "CONNECT"},
    {"TinyproxyPlainBasicHttp", ProxyKind::Tinyproxy, "direct", "alice", "s3cret", false, "GET http://127.0.0.1"},
    {"TinyproxyPlainBasicHttps", ProxyKind::Tinyproxy, "direct", "alice", "s3cret", true, "CONNECT"},
    {"MicrosocksSocks5Http", ProxyKind::Microsocks, "socks5", "bob", "pw5", false, ""},
    {"MicrosocksSocks5Https", ProxyKind::Microsocks, "socks5", "bob", "pw5", true, ""},
    {"DanteSocks4Http", ProxyKind::Dante, "socks4", "", "", false, "pass"},
    {"DanteSocks4Https", ProxyKind::Dante, "socks4", "", "", true, "pass"},
    {"DanteSocks5Http", ProxyKind::Dante, "socks5", "", "", false, "pass"},
    {"DanteSocks5Https", ProxyKind::Dante, "socks5", "", "", true, "pass"},
};

INSTANTIATE_TEST_SUITE_P(Proxies, ProxyCopy, ::testing::ValuesIn(kRuns),
                         [](const ::testing::TestParamInfo<ProxyRun>& info) { return std::string(info.param.name); });

// A proxy that wants an account the program does not have carries nothing.
TEST_F(ProxyCopy, WrongProxyPasswordCopiesNothing)
{
    if (!NginxServer::available() || !ProxyServer::available(ProxyKind::Microsocks) ||
        !ProxyServer::available(ProxyKind::Tinyproxy))
        GTEST_SKIP() << "nginx or the proxy servers are not installed";
    NginxServer server;
    ASSERT_TRUE(server.start()) << server.error();
    ASSERT_TRUE(server.write_file("index.html", kIndex));
    ASSERT_TRUE(server.write_file("a.html", kPageA));
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    const ProxyRun runs[] = {
        {"socks5", ProxyKind::Microsocks, "socks5", "bob", "pw5", false, ""},
        {"web", ProxyKind::Tinyproxy, "web", "alice", "s3cret", false, ""},
    };
    for (const ProxyRun& p : runs) {
        ProxyServer proxy(p.kind, p.user, p.password);
        ASSERT_TRUE(proxy.start()) << proxy.error();
        harvel_test::Ended e = copy(origin, p, proxy.port(), p.user, "wrong");
        proxy.stop();
        ASSERT_FALSE(e.timed_out) << e.output;
        EXPECT_EQ(saved("a.html"), "") << p.name << e.output;
    }
    server.stop();
}

}  // namespace
