#include "runtime/url.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/address_credentials.h"
#include "config/config.h"
#include "runtime/strings.h"

namespace {

// ---------------------------------------------------------------------------
// Splitting

struct SplitCase {
    const char* url;
    const char* base_scheme;  // scheme buffer on entry
    const char* base_host;
    const char* base_path;
    int base_port;
    int result;
    const char* url_after;
    const char* host;
    const char* path;
    int port;
    const char* scheme;
    const char* query;
    const char* fragment;
    bool close;  // connection text set to "close"
};

class UrlSplitTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(UrlSplitTable, SplitsIntoParts)
{
    const SplitCase& c = GetParam();
    std::string url = c.url, host = c.base_host, path = c.base_path, query = "stale", fragment = "stale", connection;
    int port = c.base_port;
    char scheme[kUrlSchemeSize] = {};
    std::strncpy(scheme, c.base_scheme, sizeof scheme - 1);

    EXPECT_EQ(url_split(url, host, path, port, scheme, &connection, query, fragment, nullptr), c.result);
    EXPECT_EQ(url, c.url_after);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(port, c.port);
    EXPECT_STREQ(scheme, c.scheme);
    EXPECT_EQ(query, c.query);
    EXPECT_EQ(fragment, c.fragment);
    EXPECT_EQ(connection, c.close ? "close" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, UrlSplitTable,
    ::testing::Values(
        // url, scheme, host, path, port -> result, url after, host, path, port, scheme, query, fragment, close
        SplitCase{"http://Hx:8080/a/b?x=1#top", "", "", "", 0, 1, "http://Hx:8080/a/b", "Hx", "/a/b", 8080, "HTTP",
                  "x=1", "top", false},
        SplitCase{"https://h/", "HTTP", "h", "/x", 80, 1, "https://h/", "h", "/", 443, "HTTPS", "", "", true},
        SplitCase{"http://h/p", "HTTPS", "h", "/x", 443, 1, "http://h/p", "h", "/p", 80, "HTTP", "", "", true},
        SplitCase{"http://h/p", "HTTP", "h", "/x", 80, 1, "http://h/p", "h", "/p", 80, "HTTP", "", "", false},
        SplitCase{"http://other/p", "HTTP", "h", "/x", 80, 1, "http://other/p", "other", "/p", 80, "HTTP", "", "",
                  true},
        SplitCase{"//h2/p", "HTTPS", "h", "/x", 443, 1, "https://h2/p", "h2", "/p", 443, "HTTPS", "", "", true},
        SplitCase{"file://C:/dir/x", "HTTP", "", "", 0, 1, "file://C:/dir/x", "C:", "/dir/x", 0, "FILE", "", "",
                  false},
        SplitCase{"file:///home/u/x.html", "", "", "", 0, 1, "file:///home/u/x.html", "", "/home/u/x.html", 0,
                  "FILE", "", "", false},
        SplitCase{"mms://h/s", "HTTP", "h", "/", 80, 1, "mms://h/s", "h", "/s", 80, "MMS", "", "", true},
        SplitCase{"mmst://h/s", "", "", "", 0, 1, "mmst://h/s", "h", "/s", 1755, "MMST", "", "", true},
        SplitCase{"mmsh://h/s", "", "", "", 0, 1, "mmsh://h/s", "h", "/s", 1755, "MMSH", "", "", true},
        SplitCase{"mmsu://h/s", "", "", "", 0, 1, "mmsu://h/s", "h", "/s", 1755, "MMSU", "", "", true},
        SplitCase{"ftp://h/pub/", "", "", "", 0, 1, "ftp://h/pub/", "h", "/pub/", 21, "FTP", "", "", true},
        SplitCase{"HTTP:\\\\h/x", "", "", "", 0, 1, "HTTP:\\\\h/x", "h", "/x", 80, "HTTP", "", "", false},
        SplitCase{"  http://h", "", "", "", 0, 1, "  http://h", "h", "/", 80, "HTTP", "", "", false},
        SplitCase{"http://h:", "", "", "", 0, 1, "http://h:", "h", "/", 80, "HTTP", "", "", false},
        SplitCase{"http://h:65535/x", "", "", "", 0, 1, "http://h:65535/x", "h", "/x", 65535, "HTTP", "", "",
                  false},
        SplitCase{"http://[::1]:8080/x", "", "", "", 0, 1, "http://[::1]:8080/x", "[::1]", "/x", 8080, "HTTP", "",
                  "", false},
        SplitCase{"http://[::1]/x", "", "", "", 0, 1, "http://[::1]/x", "[::1]", "/x", 80, "HTTP", "", "", false},
        // Query and fragment in either order; an empty query is absent.
        SplitCase{"/p#frag?x=1", "HTTP", "h", "/", 80, 1, "/p", "h", "/p", 80, "HTTP", "x=1", "frag", false},
        SplitCase{"/p?", "HTTP", "h", "/", 80, 1, "/p", "h", "/p", 80, "HTTP", "", "", false},
        // Only a query or a fragment: the page itself.
        SplitCase{"?page=2", "HTTP", "h", "/a/b.html", 80, 1, "", "h", "/a/b.html", 80, "HTTP", "page=2", "", false},
        SplitCase{"#top", "HTTP", "h", "/a/b.html", 80, 1, "", "h", "/a/b.html", 80, "HTTP", "", "top", false},
        // Relative addresses keep host, port and scheme.
        SplitCase{"img/x.png", "HTTP", "h", "/a/b/c.html", 8080, 1, "img/x.png", "h", "/a/b/img/x.png", 8080,
                  "HTTP", "", "", false},
        SplitCase{"../x", "HTTP", "h", "/a/b/c.html", 80, 1, "../x", "h", "/a/x", 80, "HTTP", "", "", false},
        SplitCase{"../../../x", "HTTP", "h", "/a/b/c.html", 80, 1, "../../../x", "h", "/x", 80, "HTTP", "", "",
                  false},
        SplitCase{"..", "HTTP", "h", "/a/b/c.html", 80, 1, "..", "h", "/a/", 80, "HTTP", "", "", false},
        SplitCase{"/go/http://x", "HTTP", "h", "/a/", 80, 1, "/go/http://x", "h", "/go/http://x", 80, "HTTP", "",
                  "", false},
        SplitCase{"x.html", "HTTP", "h", "", 80, 1, "x.html", "h", "/x.html", 80, "HTTP", "", "", false},
        SplitCase{"x.html", "HTTP", "h", "dir/page", 80, 1, "x.html", "h", "dir/x.html", 80, "HTTP", "", "",
                  false},
        // Refused: no host, or a port outside 1..65535. Only query and
        // fragment change.
        SplitCase{"http:///x?q", "HTTP", "h", "/a", 80, 0, "http:///x", "h", "/a", 80, "HTTP", "q", "", false},
        SplitCase{"http://h:0/x", "HTTP", "h", "/a", 80, 0, "http://h:0/x", "h", "/a", 80, "HTTP", "", "", false},
        SplitCase{"http://h:65536/x", "HTTP", "h", "/a", 80, 0, "http://h:65536/x", "h", "/a", 80, "HTTP", "", "",
                  false},
        SplitCase{"https://other:99999999999999999999/", "HTTP", "h", "/a", 80, 0,
                  "https://other:99999999999999999999/", "h", "/a", 80, "HTTP", "", "", false}));

TEST(UrlSplit, ConnectionMayBeOmitted)
{
    std::string url = "ftp://h/x", host, path, query, fragment;
    int port = 0;
    char scheme[kUrlSchemeSize] = "HTTP";
    EXPECT_EQ(url_split(url, host, path, port, scheme, nullptr, query, fragment, nullptr), 1);
    EXPECT_STREQ(scheme, "FTP");
}

// ---------------------------------------------------------------------------
// Credentials written in an address are handed back, never kept here.

struct CredentialCase {
    const char* url;
    const char* base_scheme;
    int result;
    const char* url_after;
    bool found;
    const char* user;
    const char* password;
    const char* key;
    bool ftp;
};

class UrlSplitCredentialTable : public ::testing::TestWithParam<CredentialCase> {};

TEST_P(UrlSplitCredentialTable, HandsBackUserPasswordAndKey)
{
    const CredentialCase& c = GetParam();
    std::string url = c.url, host = "h", path = "/a/b.html", query, fragment;
    int port = 80;
    char scheme[kUrlSchemeSize] = {};
    std::strncpy(scheme, c.base_scheme, sizeof scheme - 1);
    // A value left from an earlier split never survives.
    std::optional<AddressCredentials> found = AddressCredentials{"stale", "stale", "stale:1", true};

    EXPECT_EQ(url_split(url, host, path, port, scheme, nullptr, query, fragment, &found), c.result);
    EXPECT_EQ(url, c.url_after);
    ASSERT_EQ(found.has_value(), c.found);
    if (!c.found) return;
    EXPECT_EQ(found->user, c.user);
    EXPECT_EQ(found->password, c.password);
    EXPECT_EQ(found->key, c.key);
    EXPECT_EQ(found->ftp, c.ftp);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, UrlSplitCredentialTable,
    ::testing::Values(
        // url, scheme on entry -> result, url after, found, user, password, key, ftp account
        CredentialCase{"ftp://anna:secret@h/pub/f.zip", "", 1, "ftp://h/pub/f.zip", true, "anna", "secret", "h:21",
                       true},
        CredentialCase{"ftp://u@h:2121/", "", 1, "ftp://h:2121/", true, "u", "", "h:2121", true},
        CredentialCase{"http://bob@h:8080/x", "", 1, "http://h:8080/x", true, "bob", "", "h:8080", false},
        CredentialCase{"https://u:p:q@h/", "", 1, "https://h/", true, "u", "p:q", "h:443", false},
        CredentialCase{"http://a@b@h/x", "", 1, "http://h/x", true, "a@b", "", "h:80", false},
        CredentialCase{"http://u:p@[::1]:81/x", "", 1, "http://[::1]:81/x", true, "u", "p", "[::1]:81", false},
        CredentialCase{"//u:p@h2/p", "HTTPS", 1, "https://h2/p", true, "u", "p", "h2:443", false},
        CredentialCase{"http://:@h/", "", 1, "http://h/", true, "", "", "h:80", false},
        // Percent escapes are decoded once; '+' stays itself.
        CredentialCase{"http://user:pa%3Ass%20w0rd@h/", "", 1, "http://h/", true, "user", "pa:ss w0rd", "h:80", false},
        CredentialCase{"http://a%40b:x%2525+y@h/", "", 1, "http://h/", true, "a@b", "x%25+y", "h:80", false},
        CredentialCase{"ftp://an%6Ea:p%3a@h/", "", 1, "ftp://h/", true, "anna", "p:", "h:21", true},
        // None written, or the address refused: nothing handed back.
        CredentialCase{"http://h/x@y", "", 1, "http://h/x@y", false, "", "", "", false},
        CredentialCase{"img/a@b.png", "HTTP", 1, "img/a@b.png", false, "", "", "", false},
        CredentialCase{"http://u:p@h:0/x", "HTTP", 0, "http://h:0/x", false, "", "", "", false},
        CredentialCase{"http://u:p@/x", "HTTP", 0, "http:///x", false, "", "", "", false}));

// A configuration with its shared credential lists, keeping what splitting
// addresses hands back.
class UrlCredentials : public ::testing::Test {
protected:
    void SetUp() override
    {
        store_.record.auth_credentials = &store_.credentials;
        store_.record.auth_credentials_head = &store_.credentials;
        store_.record.ftp_accounts = &store_.ftp_accounts;
        store_.record.ftp_accounts_head = &store_.ftp_accounts;
    }

    int split(std::string url, std::string* out_url = nullptr)
    {
        std::string host, path, query, fragment;
        int port = 0;
        char scheme[kUrlSchemeSize] = "";
        std::optional<AddressCredentials> found;
        int r = url_split(url, host, path, port, scheme, nullptr, query, fragment, &found);
        config_keep_address_credentials(&store_.record, found);
        if (out_url) *out_url = url;
        return r;
    }

    ConfigStore store_;
};

TEST_F(UrlCredentials, FtpUserAndPasswordGoToTheAccountListOnce)
{
    std::string url;
    ASSERT_EQ(split("ftp://anna:secret@h/pub/f.zip", &url), 1);
    EXPECT_EQ(url, "ftp://h/pub/f.zip");
    ASSERT_EQ(split("ftp://anna:other@h/g.zip"), 1);

    std::vector<FtpAccount> accounts = store_.ftp_accounts.snapshot();
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].user, "anna");
    EXPECT_EQ(accounts[0].password, "secret");
    EXPECT_EQ(accounts[0].server, "h:21");
    EXPECT_EQ(store_.credentials.size(), 0u);
}

TEST_F(UrlCredentials, HttpUserGoesToTheCredentialListUnderHostAndPort)
{
    ASSERT_EQ(split("http://bob@h:8080/x"), 1);
    std::vector<Credential> creds = store_.credentials.snapshot();
    ASSERT_EQ(creds.size(), 1u);
    EXPECT_EQ(creds[0].user, "bob");
    EXPECT_EQ(creds[0].password, "");
    EXPECT_EQ(creds[0].realm, "h:8080");
}

TEST_F(UrlCredentials, LongUserAndPasswordAreKeptWhole)
{
    std::string user(300, 'u'), password(1000, 'p');
    std::string url;
    ASSERT_EQ(split("http://" + user + ":" + password + "@h/x", &url), 1);
    EXPECT_EQ(url, "http://h/x");
    std::vector<Credential> creds = store_.credentials.snapshot();
    ASSERT_EQ(creds.size(), 1u);
    EXPECT_EQ(creds[0].user, user);
    EXPECT_EQ(creds[0].password, password);
}

TEST_F(UrlCredentials, ThreadsAppendingAtOnceLoseNothing)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 50; ++i)
                split("http://u:p@h" + std::to_string(t) + ":" + std::to_string(1000 + i) + "/");
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(store_.credentials.size(), 200u);
}

// ---------------------------------------------------------------------------
// Joining

struct JoinCase {
    const char* ref;
    const char* base;
    const char* expected;
};

class UrlJoinTable : public ::testing::TestWithParam<JoinCase> {};

TEST_P(UrlJoinTable, ResolvesAgainstTheBase)
{
    const JoinCase& c = GetParam();
    std::string base = c.base;
    EXPECT_EQ(url_join(c.ref, base), c.expected) << c.ref << " against " << c.base;
}

INSTANTIATE_TEST_SUITE_P(
    Links, UrlJoinTable,
    ::testing::Values(JoinCase{"x.html", "http://h/a/b.html", "http://h/a/x.html"},
                      JoinCase{"x.html", "http://h", "http://h/x.html"},
                      JoinCase{"/x", "http://h/a/b", "http://h/x"},
                      JoinCase{"/../../x", "http://h/a/", "http://h/x"},
                      JoinCase{"/..", "/a/b", "/"},
                      JoinCase{"/../x", "/a/b", "/x"},
                      JoinCase{"#top", "http://h/a", "http://h/a#top"},
                      JoinCase{"./x", "/a/b", "/a/x"},
                      JoinCase{"..", "/a/b/c", "/a/"},
                      JoinCase{"../x", "/a/b/c", "/a/x"},
                      JoinCase{"../../../x", "/a/b/c", "/x"},
                      JoinCase{"../..//../x", "http://h/a/b/c", "http://h/x"},
                      JoinCase{".", "/a/b", "/a/"},
                      JoinCase{"sub/.", "/a/b", "/a/sub/"},
                      JoinCase{"a\\b.html", "/d/e", "/d/a/b.html"},
                      JoinCase{"http://o/y", "http://h/a", "http://o/y"},
                      JoinCase{"HTTPS://o/y", "http://h/a", "HTTPS://o/y"},
                      JoinCase{"//o/y", "https://h/a", "//o/y"},
                      JoinCase{"ftp:\\\\o\\y", "http://h/a", "ftp://o/y"},
                      JoinCase{"?p=2", "http://h/a/b.php?x=1", "http://h/a/b.php?p=2"},
                      JoinCase{"?p=2", "http://h", "http://h/?p=2"},
                      JoinCase{"", "/a/b.html", "/a/b.html"},
                      JoinCase{"#t", "http://h/a#old", "http://h/a#t"},
                      JoinCase{"x", "http://h/a/b.php?u=/c/d", "http://h/a/x"},
                      JoinCase{"x", "", "x"},
                      JoinCase{"x", "page", "x"}));

TEST(UrlJoin, BackslashBaseIsRewrittenToSlashes)
{
    std::string base = "http:\\\\h/a/b";
    EXPECT_EQ(url_join("x", base), "http://h/a/x");
    EXPECT_EQ(base, "http://h/a/b");
}

// ---------------------------------------------------------------------------
// Normalising

struct NormalizeCase {
    const char* in;
    const char* out;
};

class PathNormalizeTable : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(PathNormalizeTable, Normalises)
{
    std::string s = GetParam().in;
    EXPECT_EQ(path_normalize(s), GetParam().out);
    EXPECT_EQ(s, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PathNormalizeTable,
    ::testing::Values(NormalizeCase{"a//b/./c/../d", "a/b/d"},
                      NormalizeCase{"/a/./././b/", "/a/b/"},
                      NormalizeCase{"./x", "x"},
                      NormalizeCase{"././x", "x"},
                      NormalizeCase{"./", "./"},
                      NormalizeCase{".", "."},
                      NormalizeCase{"..", ".."},
                      NormalizeCase{"../../x", "../../x"},
                      NormalizeCase{"../x/", "../x/"},
                      NormalizeCase{"..//x", "../x"},
                      NormalizeCase{"../a/./b", "../a/b"},
                      NormalizeCase{"../.x", "../.x"},
                      NormalizeCase{"../../lib/x.html?q=/./#a/../b", "../../lib/x.html?q=/./#a/../b"},
                      NormalizeCase{"../a/../../b", "../../b"},
                      NormalizeCase{"a/b/..", "a/"},
                      NormalizeCase{"a/..", "./"},
                      NormalizeCase{"/..", "/"},
                      NormalizeCase{"/../x", "/x"},
                      NormalizeCase{"a/.", "a/"},
                      NormalizeCase{"/.", "/"},
                      NormalizeCase{"", ""},
                      // Addresses: only the path after scheme and host.
                      NormalizeCase{"http://h/a/../b", "http://h/b"},
                      NormalizeCase{"https://www.example.org/x/y/../../z", "https://www.example.org/z"},
                      NormalizeCase{"http://h/../../x", "http://h/x"},
                      NormalizeCase{"http://h//a/./b", "http://h//a/b"},
                      NormalizeCase{"http://h", "http://h"},
                      NormalizeCase{"http://a.b/c/..", "http://a.b/"},
                      NormalizeCase{"//h/a/../b", "//h/b"},
                      // Query and fragment are not path segments.
                      NormalizeCase{"go.php?u=/a/../b", "go.php?u=/a/../b"},
                      NormalizeCase{"a/../b#x/../y", "b#x/../y"},
                      // Paths with nothing to normalise stand as they are.
                      NormalizeCase{"dir/page.v2.html", "dir/page.v2.html"},
                      NormalizeCase{"/a/b/", "/a/b/"},
                      NormalizeCase{"http://h/a.b/c..d/", "http://h/a.b/c..d/"},
                      NormalizeCase{"a/.hidden/x", "a/.hidden/x"},
                      NormalizeCase{"a/..b/x", "a/..b/x"}));

// ---------------------------------------------------------------------------
// Query normalisation

struct QueryCase {
    const char* in;
    std::vector<std::string> ignored;
    const char* out;
};

class QueryNormalizeTable : public ::testing::TestWithParam<QueryCase> {};

TEST_P(QueryNormalizeTable, SortsAndDropsIgnoredNames)
{
    const QueryCase& c = GetParam();
    std::string q = c.in;
    EXPECT_EQ(query_normalize(q, kQuerySeparators, 2, &c.ignored), 1);
    EXPECT_EQ(q, c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, QueryNormalizeTable,
    ::testing::Values(QueryCase{"b=2&a=1", {}, "a=1&amp;b=2"},
                      QueryCase{"b=2&a=1", {"b"}, "a=1&amp;"},
                      QueryCase{"b=2&a=1", {"a"}, "b=2"},
                      QueryCase{"x=1&amp;y=2&Z=3", {}, "Z=3&amp;x=1&amp;y=2"},
                      QueryCase{"b=1&AMP;a=2", {}, "a=2&amp;b=1"},
                      QueryCase{"sid=5&a=1", {"SID"}, "a=1&amp;"},
                      QueryCase{"utm_source=x&id=2&utm_medium=y", {"utm_"}, "id=2&amp;"},
                      QueryCase{"a=1&&b=2", {}, "a=1&amp;b=2"},
                      QueryCase{"a=1 &amp;b=2", {}, "a=1 &amp;b=2"},
                      QueryCase{"k=v", {}, "k=v"}));

TEST(QueryNormalize, RefusesEmptyTextAndMissingSeparators)
{
    std::string empty;
    EXPECT_EQ(query_normalize(empty, kQuerySeparators, 2, nullptr), 0);
    std::string q = "b&a";
    EXPECT_EQ(query_normalize(q, kQuerySeparators, 0, nullptr), 0);
    EXPECT_EQ(q, "b&a");
    EXPECT_EQ(query_normalize(q, kQuerySeparators, 2, nullptr), 1);
    EXPECT_EQ(q, "a&amp;b");
}

// ---------------------------------------------------------------------------
// Scheme names

TEST(UrlSchemeName, Table)
{
    const struct {
        const char* text;
        const char* name;
        bool known;
    } cases[] = {
        {"javascript:void(0)", "javascript", false},
        {"  gopher://g/1x", "gopher", false},
        {"data:x", "data", false},
        {"Mailto:a@h", "Mailto", false},
        {"view-source:http://h/", "view-source", false},
        {"HTTP://h/", "HTTP", true},
        {"file:///etc/x", "file", true},
        {"mmsh://h/s", "mmsh", true},
        {"C:/dir/x.html", "", false},
        {"a.html", "", false},
        {"dir/a:b.html", "", false},
        {"?q=a:b", "", false},
        {"#a:b", "", false},
        {"1a:b", "", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url_scheme_name(c.text), c.name) << c.text;
        EXPECT_EQ(url_scheme_known(url_scheme_name(c.text)), c.known) << c.text;
    }
}

// ---------------------------------------------------------------------------
// Display line

std::string g_written;

void record_writer(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    EXPECT_STREQ(format, "%s");
    g_written = va_arg(args, const char*);
    va_end(args);
}

struct LineCase {
    const char* scheme;
    const char* host;
    int port;
    const char* path;
    const char* query;
    const char* note;
    const char* line;
};

class UrlFormatLineTable : public ::testing::TestWithParam<LineCase> {};

TEST_P(UrlFormatLineTable, WritesTheLine)
{
    const LineCase& c = GetParam();
    g_written.clear();
    url_format_line(c.scheme, c.host, c.port, c.path, c.query, c.note, "", record_writer);
    EXPECT_EQ(g_written, c.line);
}

INSTANTIATE_TEST_SUITE_P(Lines, UrlFormatLineTable,
                         ::testing::Values(LineCase{"HTTP", "h", 8080, "/p", "q=1", "x", "http://h:8080/p?q=1 - x\r\n"},
                                           LineCase{"HTTP", "h", 80, "/p", "q=1", "x", "http://h/p?q=1 - x\r\n"},
                                           LineCase{"HTTPS", "h", 443, "/", "", "", "https://h/\r\n"},
                                           LineCase{"FTP", "h", 21, "/f", "", "", "ftp://h/f\r\n"},
                                           LineCase{"FILE", "", 0, "/tmp/x", "", "", "file:///tmp/x\r\n"},
                                           LineCase{"MMST", "h", 1755, "/s", "", "", "mmst://h:1755/s\r\n"}));

TEST(UrlFormatLine, AShownAddressIsCutACapturedOneKeptWhole)
{
    const std::string path = "/" + std::string(kDisplayLimit * 3, 'p');
    g_written.clear();
    url_format_line("HTTP", "h", 80, path, "", "note", "", record_writer);
    EXPECT_EQ(g_written, display_cut("http://h" + path) + " - note\r\n");
    EXPECT_LT(g_written.size(), kDisplayLimit + 100);
    url_format_line("HTTP", "h", 80, path, "", "", "", capture_line);
    ASSERT_NE(captured_line(), nullptr);
    EXPECT_EQ(captured_line(), "http://h" + path);
    captured_line_free();
}

TEST(UrlFormatLine, ConvertsFromTheGivenCharsetToUtf8)
{
    g_written.clear();
    url_format_line("HTTP", "h", 80, "/\x9A\xE8.html", "", "", "windows-1250", record_writer);
    EXPECT_EQ(g_written, "http://h/\xC5\xA1\xC4\x8D.html\r\n");
}

// An address's display line follows the rule of url_format_line; a present
// but empty query shows as none.
TEST(AddressDisplayLine, FollowsTheLineRule)
{
    struct Case {
        Address address;
        const char* line;
    };
    const std::vector<Case> cases = {
        {{"HTTP", "h", 8080, "/p", "q=1", std::nullopt}, "http://h:8080/p?q=1"},
        {{"HTTPS", "h", 443, "/", std::nullopt, "a=1"}, "https://h/"},
        {{"HTTP", "h", 80, "/p", "", std::nullopt}, "http://h/p"},
        {{"FILE", "", 0, "/tmp/x", std::nullopt, std::nullopt}, "file:///tmp/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(address_display_line(c.address), c.line);
        g_written.clear();
        address_format_line(c.address, "x", "", record_writer);
        EXPECT_EQ(g_written, std::string(c.line) + " - x\r\n");
    }
}

TEST(CapturedLine, KeepsOneTrimmedLinePerThread)
{
    captured_line_free();
    EXPECT_EQ(captured_line(), nullptr);
    url_format_line("http", "h", 8080, "/p", "q=1", "", "", capture_line);
    ASSERT_NE(captured_line(), nullptr);
    EXPECT_STREQ(captured_line(), "http://h:8080/p?q=1");

    url_format_line("http", "h2", 80, "/", "", "", "", capture_line);
    EXPECT_STREQ(captured_line(), "http://h2/");

    const char* other = "set";
    std::thread([&] { other = captured_line(); }).join();
    EXPECT_EQ(other, nullptr);

    captured_line_free();
    EXPECT_EQ(captured_line(), nullptr);
}

}  // namespace
