#include "runtime/file_store.h"
#include "html/link_admit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "engine/fetch.h"
#include "engine/queue.h"
#include "engine/visited.h"
#include "http/connection.h"
#include "http/cookies.h"
#include "http/http_get.h"
#include "runtime/console.h"
#include "runtime/crc32.h"
#include "runtime/locks.h"
#include "runtime/strings.h"
#include "tests/support/files.h"
#include "tests/support/scripted_plugin.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "config/url_identity.h"

namespace {

// ---------------------------------------------------------------------------
// The scripted plug-in for HTTP and HTTPS records every probe and answers it
// through `g_answer` (200 with no type when unset).

using Probe = testsupport::ScriptedCall;
using testsupport::answer;

std::vector<Probe>& g_probes = testsupport::scripted_plugin().calls;
std::function<FetchResult(UrlParts&)> g_answer;
std::string& g_reply_charset = testsupport::scripted_plugin().reply_charset;  // the answer's charset

FetchResult answer_probe(BodyBuffer**, UrlParts& parts, const GetRequest&)
{
    return g_answer ? g_answer(parts) : answer(200, FETCH_OK, nullptr);
}

std::string signed_crc(const char* text) { return std::to_string(static_cast<std::int32_t>(crc32_string(text))); }

struct Admitted {
    int rc = 0;
    std::string scheme;
    std::string host;
    int port = 0;
    std::string url;
    std::optional<std::string> post;
};

// The page job's mode that call_admit hands to admission: 1 GetPage (the
// URL filter lets every link pass), 0 GetWeb (the crawl stays on its host).
int g_mode = 1;

// link_admit on the page named by `a`'s scheme, host and port; `a` receives
// the link's scheme, host and port, its local path text and POST data.
int call_admit(Admitted& a, const char* page_url, int depth, int force, int base, const char* charset,
               const char* pass_through)
{
    const Address page{a.scheme, a.host, a.port, "", std::nullopt, std::nullopt};
    Address link;
    const int rc = link_admit(page, g_mode, link, a.url, &a.post, page_url, depth, kMethodGet, force, base, charset,
                              pass_through);
    a.scheme = link.scheme;
    a.host = link.host;
    a.port = link.port;
    return rc;
}

struct Job {
    std::string scheme;
    std::string host;
    int port = 0;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> referer;
    std::string method;
    int force = 0;
    int mode = 0;
    int depth = 0;
    std::optional<std::string> reply_file_name;
    std::optional<std::string> content_type;
    std::string server_charset;
    std::string page_charset;
};

class LinkAdmission : public ::testing::Test {
protected:
    void SetUp() override
    {
        cfg = mirror.cfg;
        root = mirror.dir().string();
        sets_init();
        g_mode = 1;
        g_answer = nullptr;
        testsupport::scripted_plugin().script = answer_probe;
    }
    void TearDown() override
    {
        g_answer = nullptr;
        visited_free_all();
        sets_free();
        g_mode = 1;
    }

    // The text of a file below the mirror root ("" when there is none).
    std::string mirror_file(const std::string& relative) const
    {
        return testsupport::read_file(root + "/" + relative);
    }

    static Admitted admit(const std::string& address, const char* charset = nullptr, int base = 0, int force = 0,
                          std::optional<std::string> post = std::nullopt, const char* pass_through = nullptr)
    {
        Admitted a;
        a.scheme = "http";
        a.host = "h";
        a.port = 80;
        a.url = address;
        a.post = std::move(post);
        a.rc = call_admit(a, "http://h/dir/page.html", 3, force, base, charset, pass_through);
        return a;
    }

    static std::vector<Job> jobs()
    {
        std::vector<Job> out;
        while (QueueItemPtr item{queue_take()}) {
            Job j;
            j.scheme = item->address.scheme;
            j.host = item->address.host;
            j.port = item->address.port;
            j.path = item->address.path;
            j.query = item->address.query;
            j.referer = item->referer;
            j.method = item->method ? item->method : "";
            j.force = item->force;
            j.mode = item->mode;
            j.depth = item->depth;
            j.reply_file_name = item->reply_file_name;
            j.content_type = item->content_type;
            j.server_charset = item->server_charset;
            j.page_charset = item->page_charset;
            out.push_back(std::move(j));
        }
        return out;
    }

    static std::vector<std::string> job_paths()
    {
        std::vector<std::string> out;
        for (const Job& j : jobs()) out.push_back(j.host + ":" + std::to_string(j.port) + " " + j.path);
        return out;
    }

    void probing_on() { cfg->make_web_browsable = 0; }

    testsupport::ScriptedPluginScope plugin;
    testsupport::TempMirror mirror{"harvel-links-root"};
    Config* cfg = nullptr;
    std::string root;
};

// ---------------------------------------------------------------------------
// Without probing

TEST_F(LinkAdmission, DirectoryAddressNamesItsDefaultPage)
{
    Admitted a = admit("http://h/dir/");
    EXPECT_EQ(a.rc, 1);
    EXPECT_EQ(a.url, "/dir/index.htm");
    EXPECT_EQ(job_paths(), std::vector<std::string>{"h:80 /dir/"});
    EXPECT_TRUE(g_probes.empty());
}

TEST_F(LinkAdmission, CredentialsInALinkAreKeptOnceAndLeftOutOfTheJob)
{
    EXPECT_EQ(admit("http://joe:pw@h:8080/a.html").rc, 1);
    EXPECT_EQ(admit("http://ann:other@h:8080/b.html").rc, 1);
    EXPECT_EQ(admit("ftp://anna:secret@h/pub/x.bin").rc, 1);
    auto creds = cfg->auth_credentials_head->snapshot();
    ASSERT_EQ(creds.size(), 1u);
    EXPECT_EQ(creds[0].realm, "h:8080");
    EXPECT_EQ(creds[0].user, "joe");
    EXPECT_EQ(creds[0].password, "pw");
    auto ftp = cfg->ftp_accounts_head->snapshot();
    ASSERT_EQ(ftp.size(), 1u);
    EXPECT_EQ(ftp[0].server, "h:21");
    EXPECT_EQ(ftp[0].user, "anna");
    EXPECT_EQ(ftp[0].password, "secret");
    EXPECT_EQ(job_paths(), (std::vector<std::string>{"h:8080 /a.html", "h:8080 /b.html", "h:21 /pub/x.bin"}));
}

TEST_F(LinkAdmission, TheNewJobCarriesTheLinkContext)
{
    g_mode = 1;
    char charset[PAGE_CHARSET_SIZE] = "iso-8859-2";
    char pass[CHARSET_NAME_SIZE] = "windows-1250";
    Admitted a = admit("https://Other:8443/p/x.css", charset, 0, 0, std::nullopt, pass);
    EXPECT_EQ(a.rc, 1);
    EXPECT_EQ(a.scheme, "HTTPS");
    EXPECT_EQ(a.host, "Other");
    EXPECT_EQ(a.port, 8443);
    EXPECT_EQ(a.url, "/p/x.css");
    std::vector<Job> j = jobs();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].scheme, "HTTPS");
    EXPECT_EQ(j[0].host, "Other");
    EXPECT_EQ(j[0].port, 8443);
    EXPECT_EQ(j[0].method, "GET");
    EXPECT_EQ(j[0].mode, 1);
    EXPECT_EQ(j[0].depth, 3);
    EXPECT_EQ(j[0].force, 0);
    EXPECT_TRUE(j[0].referer.has_value());
    EXPECT_EQ(j[0].server_charset, "iso-8859-2");
    EXPECT_EQ(j[0].page_charset, "windows-1250");
    EXPECT_FALSE(j[0].reply_file_name);
}

// The page job's mode is handed to admission, and the job queued for the
// link belongs to the same run.
TEST_F(LinkAdmission, TheNewJobKeepsThePagesMode)
{
    for (const int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        g_mode = mode;
        EXPECT_EQ(admit("http://h/x.html").rc, 1);
        std::vector<Job> j = jobs();
        ASSERT_EQ(j.size(), 1u);
        EXPECT_EQ(j[0].mode, mode);
        visited_free_all();
    }
}

TEST_F(LinkAdmission, MethodFollowsPostDataAndTheHeadSetting)
{
    admit("http://h/form.php", nullptr, 0, 0, std::string("a=1"));
    cfg->method_head = 1;
    cfg->method = kMethodHead;
    admit("http://h/only-probed.html");
    std::vector<Job> j = jobs();
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0].method, "POST");
    EXPECT_EQ(j[1].method, "HEAD");
}

TEST_F(LinkAdmission, QueryOrderAndIgnoredParametersGiveOneName)
{
    cfg->ignore_get_params->push_back("aid");
    const std::string expected = "/a/" + signed_crc("a=2&amp;z=1") + "b.php";
    EXPECT_EQ(admit("http://h/a/b.php?z=1&a=2").url, expected);
    EXPECT_EQ(admit("http://h/a/b.php?a=2&z=1").url, expected);
    EXPECT_EQ(admit("http://h/a/b.php?a=2&aid=9&z=1").url, expected);
}

TEST_F(LinkAdmission, LargeCrcIsWrittenAsANegativeNumber)
{
    // Find a query whose CRC-32 has its top bit set.
    std::string query;
    for (int i = 0;; ++i) {
        query = "p=" + std::to_string(i);
        if (crc32_string(query) >= 0x80000000u) break;
    }
    Admitted a = admit("http://h/x.php?" + query);
    const std::string number = signed_crc(query.c_str());
    ASSERT_EQ(number[0], '-');
    EXPECT_EQ(a.url, "/" + number + "x.php");
}

TEST_F(LinkAdmission, PostDataAloneNamesByItsCrc)
{
    Admitted a = admit("http://h/send.php", nullptr, 0, 0, std::string("b=2&a=1"));
    EXPECT_EQ(a.url, "/" + signed_crc("a=1&amp;b=2") + "send.php");
    Admitted both = admit("http://h/send.php?q=1", nullptr, 0, 0, std::string("b=2&a=1"));
    EXPECT_EQ(both.url, "/" + signed_crc("q=1") + signed_crc("a=1&amp;b=2") + "send.php");
    EXPECT_EQ(both.post, "b=2&a=1");
}

TEST_F(LinkAdmission, AdjustHtmlOffKeepsThePathFragmentAndQuery)
{
    cfg->adjust_html = 0;
    cfg->make_web_browsable = 1;
    EXPECT_EQ(admit("http://h/a/b.php?z=1&a=2#frag").url, "/a/b.php#frag_a=2&amp;z=1");
    EXPECT_EQ(admit("http://h/a/c.html").url, "/a/c.html");
}

TEST_F(LinkAdmission, FragmentDoesNotMoveTheDirectoryCut)
{
    EXPECT_EQ(admit("http://h/a/b.php?x=1#/home").url, "/a/" + signed_crc("x=1") + "b.php#/home");
    EXPECT_EQ(admit("http://h/a/c.html#/x/y").url, "/a/c.html#/x/y");
}

TEST_F(LinkAdmission, EightBitPathIsAlsoQueuedInTheServerCharset)
{
    copy_bounded(cfg->default_server_encoding, "windows-1250");
    Admitted a = admit("http://h/\xC3\xA9.html", "UTF-8");
    EXPECT_EQ(a.rc, 1);
    std::vector<Job> j = jobs();
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0].path, "/\xC3\xA9.html");
    EXPECT_EQ(j[0].server_charset, "UTF-8");
    EXPECT_EQ(j[1].path, "/\xE9.html");
    EXPECT_EQ(j[1].server_charset, "windows-1250");
}

TEST_F(LinkAdmission, BaseAddressIsOnlyFiltered)
{
    Admitted a = admit("http://other:81/x?q=1#f", nullptr, 1);
    EXPECT_EQ(a.rc, 1);
    EXPECT_EQ(a.scheme, "http");
    EXPECT_EQ(a.host, "h");
    EXPECT_EQ(a.port, 81);
    EXPECT_EQ(a.url, "http://other:81/x");
    EXPECT_TRUE(jobs().empty());
}

TEST_F(LinkAdmission, RefusedUnlessForced)
{
    g_mode = 0;  // GetWeb: the crawl stays on its host
    Admitted refused = admit("http://elsewhere/x.html");
    EXPECT_EQ(refused.rc, 0);
    EXPECT_EQ(refused.scheme, "http");
    EXPECT_EQ(refused.host, "h");
    EXPECT_TRUE(jobs().empty());

    // Forcing passes the filter's choice of what to copy...
    cfg->forbid_directories->push_back("/private/");
    Admitted forced = admit("http://h/private/x.html", nullptr, 0, 1);
    EXPECT_EQ(forced.rc, 1);
    std::vector<Job> j = jobs();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].force, 1);

    // ...never its bounds: another site with FollowOutside off, and local
    // files from a page of the network.
    for (const char* bound : {"http://elsewhere/x.html", "file:///etc/passwd", "ftp://h/x"}) {
        SCOPED_TRACE(bound);
        EXPECT_EQ(admit(bound, nullptr, 0, 1).rc, 0);
        EXPECT_TRUE(jobs().empty());
    }
    cfg->follow_outside = 0;
    cfg->follow_outside_in_domain = 0;
    EXPECT_EQ(admit("http://elsewhere/x.html", nullptr, 0, 1).rc, 1);
    EXPECT_EQ(admit("file:///etc/passwd", nullptr, 0, 1).rc, 0);
    EXPECT_EQ(jobs().size(), 1u);
}

TEST_F(LinkAdmission, UnsplittableAddressIsRefused)
{
    Admitted a = admit("http://h:99999/x");
    EXPECT_EQ(a.rc, 0);
    EXPECT_TRUE(jobs().empty());
}

// ---------------------------------------------------------------------------
// With probing (MakeWebBrowsable on)

TEST_F(LinkAdmission, PhpServedAsHtmlGetsHtmlAppended)
{
    probing_on();
    g_answer = [](UrlParts&) { return answer(200, FETCH_OK, "text/html; charset=utf-8"); };
    char charset[PAGE_CHARSET_SIZE] = "iso-8859-2";
    Admitted a = admit("http://h/a/x.php", charset);
    EXPECT_EQ(a.url, "/a/x.php.html");
    ASSERT_EQ(g_probes.size(), 1u);
    EXPECT_STREQ(g_probes[0].method, kMethodHead);
    EXPECT_EQ(g_probes[0].path, "/a/x.php");
    EXPECT_EQ(g_probes[0].referer, "http://h/dir/page.html");
    EXPECT_EQ(g_probes[0].charset_in, "iso-8859-2");
    std::vector<Job> j = jobs();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].path, "/a/x.php");
    EXPECT_EQ(j[0].reply_file_name, "x.php.html");
    EXPECT_EQ(j[0].content_type, "text/html; charset=utf-8");
}

// The page's charset area is read within its size even when it holds no
// NUL (the sanitizer build checks), also where the answer's charset differs.
TEST_F(LinkAdmission, CharsetAreaIsReadWithinItsSize)
{
    probing_on();
    g_answer = [](UrlParts&) { return answer(200, FETCH_OK, "text/html"); };
    g_reply_charset = "iso-8859-2";
    char charset[PAGE_CHARSET_SIZE];
    std::memset(charset, 'a', sizeof charset);
    Admitted a = admit("http://h/a/x.htm", charset);
    g_reply_charset.clear();
    EXPECT_EQ(a.rc, 1);
    ASSERT_EQ(g_probes.size(), 1u);
    EXPECT_EQ(g_probes[0].charset_in, std::string(PAGE_CHARSET_SIZE - 1, 'a'));
    std::vector<Job> j = jobs();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].server_charset, std::string(PAGE_CHARSET_SIZE - 1, 'a'));
}

TEST_F(LinkAdmission, NameFromThePathStaysWhenTheTypeListsItsExtension)
{
    probing_on();
    g_answer = [](UrlParts&) { return answer(200, FETCH_OK, "text/html"); };
    EXPECT_EQ(admit("http://h/a/x.htm").url, "/a/x.htm");
    EXPECT_EQ(admit("http://h/a/page").url, "/a/page.html");
    EXPECT_EQ(admit("http://h/a/").url, "/a/index.htm");
    std::vector<Job> j = jobs();
    ASSERT_EQ(j.size(), 3u);
    EXPECT_FALSE(j[0].reply_file_name);
    EXPECT_EQ(j[1].reply_file_name, "page.html");
}

TEST_F(LinkAdmission, FragmentFollowsTheLocalName)
{
    probing_on();
    g_answer = [](UrlParts&) { return answer(200, FETCH_OK, "text/html"); };
    EXPECT_EQ(admit("http://h/a/x.php#/home").url, "/a/x.php.html#/home");
}

TEST_F(LinkAdmission, RedirectQueuesOnlyTheFinalAddress)
{
    probing_on();
    g_answer = [](UrlParts& p) {
        FetchResult r = answer(200, FETCH_OK, "text/html");
        r.redirect_crcs.push_back(url_identity("HTTP", "h2", 80, "/new/page.php", nullptr, nullptr));
        r.redirect_hops.push_back(RedirectHop{"http://h/old", std::nullopt, std::nullopt});
        p.address.host = "h2";
        p.address.path = "/new/page.php";
        return r;
    };
    Admitted a = admit("http://h/old");
    EXPECT_EQ(a.rc, 1);
    EXPECT_EQ(a.host, "h2");
    EXPECT_EQ(a.scheme, "HTTP");
    EXPECT_EQ(a.url, "/new/page.php.html");
    std::vector<Job> j = jobs();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].host, "h2");
    EXPECT_EQ(j[0].path, "/new/page.php");
    EXPECT_EQ(j[0].reply_file_name, "page.php.html");

    // The first address got a page that leads on to the final copy.
    const std::string page = mirror_file("HTTP/h/old.html");
    EXPECT_NE(page.find("url=../h2/new/page.php.html"), std::string::npos) << page;

    // Both identities of the chain now share the recorded outcome.
    VisitCheck old_id = visited_check(url_identity("HTTP", "h", 80, "/old", nullptr, nullptr), VISIT_ANY);
    VisitCheck new_id = visited_check(url_identity("HTTP", "h2", 80, "/new/page.php", nullptr, nullptr), VISIT_ANY);
    ASSERT_FALSE(old_id.not_seen);
    ASSERT_FALSE(new_id.not_seen);
    EXPECT_EQ(old_id.record, new_id.record);
    EXPECT_EQ(old_id.record->address.path, "/new/page.php");
    EXPECT_EQ(old_id.record->address.host, "h2");
}

TEST_F(LinkAdmission, UnfollowedRedirectGetsHtmlUnlessItsTargetWasKnown)
{
    probing_on();
    g_answer = [](UrlParts&) { return answer(301, FETCH_OK, nullptr); };
    EXPECT_EQ(admit("http://h/a/moved").url, "/a/moved.html");
    g_answer = [](UrlParts&) { return answer(301, FETCH_REDIRECT_SEEN, nullptr); };
    EXPECT_EQ(admit("http://h/a/known").url, "/a/known");
}

TEST_F(LinkAdmission, RefusedRedirectTargetKeepsTheLinkItself)
{
    probing_on();
    g_answer = [](UrlParts& p) {
        FetchResult r = answer(302, FETCH_REDIRECT_REFUSED, nullptr);
        p.address.host = "refused";
        p.address.path = "/target";
        return r;
    };
    Admitted a = admit("http://h/a/x");
    EXPECT_EQ(a.host, "h");
    // The link's own copy is the redirect page that leads on to the target.
    EXPECT_EQ(a.url, "/a/x.html");
    EXPECT_EQ(job_paths(), std::vector<std::string>{"h:80 /a/x"});
}

TEST_F(LinkAdmission, ProbeOutcomeIsRecordedAndSavesTheNextRequest)
{
    probing_on();
    g_answer = [](UrlParts&) { return answer(200, FETCH_OK, "text/html"); };
    admit("http://h/a/x.php");
    ASSERT_EQ(jobs().size(), 1u);

    const std::uint32_t id = url_identity("HTTP", "h", 80, "/a/x.php", nullptr, nullptr);
    VisitCheck probed = visited_check(id, VISIT_ANY);
    ASSERT_FALSE(probed.not_seen);
    EXPECT_TRUE(visited_check(id, VISIT_DOWNLOADED).not_seen);  // a probe never blocks a download
    EXPECT_EQ(probed.record->code, 1);
    EXPECT_EQ(probed.record->status, 200);
    EXPECT_EQ(probed.record->content_type, "text/html");
    EXPECT_EQ(probed.record->address.path, "/a/x.php");
    EXPECT_EQ(probed.record->error, 0);
    EXPECT_EQ(probed.record->state, 0);

    Admitted again = admit("http://h/a/x.php");
    EXPECT_EQ(again.url, "/a/x.php.html");
    EXPECT_EQ(g_probes.size(), 1u);
    EXPECT_TRUE(jobs().empty());
}

TEST_F(LinkAdmission, RecordedLocalNameIsUsedAndConfinedToOneLevel)
{
    probing_on();
    auto r = std::make_shared<VisitRecord>();
    r->address.path = "/a/x.php";
    r->address.scheme = "HTTP";
    r->address.host = "h";
    r->address.port = 80;
    r->local_name = "x.php.html";
    r->content_type = "text/html";
    r->code = 1;
    r->status = 200;
    visited_add({url_identity("HTTP", "h", 80, "/a/x.php", nullptr, nullptr)}, r, VISIT_DOWNLOADED);

    EXPECT_EQ(admit("http://h/a/x.php").url, "/a/x.php.html");
    EXPECT_TRUE(g_probes.empty());
    EXPECT_TRUE(jobs().empty());

    auto bad = std::make_shared<VisitRecord>(*r);
    bad->address.path = "/b/y.php";
    bad->local_name = "../../etc/passwd";
    visited_add({url_identity("HTTP", "h", 80, "/b/y.php", nullptr, nullptr)}, bad, VISIT_DOWNLOADED);
    std::string url = admit("http://h/b/y.php").url;
    EXPECT_EQ(url.rfind("/b/", 0), 0u) << url;
    EXPECT_EQ(url.find('/', 3), std::string::npos) << url;
}

TEST_F(LinkAdmission, PendingRecordOfAnotherWorkerIsNotOverwritten)
{
    probing_on();
    auto pending = std::make_shared<VisitRecord>();
    pending->state = -1;
    pending->address.path = "/a/x.php";
    pending->address.scheme = "HTTP";
    pending->address.host = "h";
    visited_add({url_identity("HTTP", "h", 80, "/a/x.php", nullptr, nullptr)}, pending, VISIT_DOWNLOADED);

    g_answer = [](UrlParts&) { return answer(200, FETCH_OK, "text/html"); };
    EXPECT_EQ(admit("http://h/a/x.php").url, "/a/x.php.html");
    EXPECT_EQ(g_probes.size(), 1u);  // a pending outcome is not final
    EXPECT_EQ(pending->state, -1);
    EXPECT_EQ(pending->code, 0);
    EXPECT_EQ(pending->status, 0);
    EXPECT_FALSE(pending->content_type);
    VisitCheck still = visited_check(url_identity("HTTP", "h", 80, "/a/x.php", nullptr, nullptr), VISIT_ANY);
    EXPECT_EQ(still.record, pending);
}

// Another worker completes a record while it holds the visited set: the
// lookup waits for it and then uses the completed outcome, so nothing is
// probed or queued.
TEST_F(LinkAdmission, RecordBeingCompletedIsReadOnceComplete)
{
    probing_on();
    auto record = std::make_shared<VisitRecord>();
    record->state = -1;
    record->address.path = "/a/x.php";
    record->address.scheme = "HTTP";
    record->address.host = "h";
    record->address.port = 80;
    visited_add({url_identity("HTTP", "h", 80, "/a/x.php", nullptr, nullptr)}, record, VISIT_DOWNLOADED);

    std::atomic<bool> holding{false};
    std::thread other([&] {
        LockGuard guard(lock_visited, unlock_visited);
        holding = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        record->local_name = "x.php.html";
        record->content_type = "text/html";
        record->status = 200;
        record->state = 1;
        record->code = 1;
    });
    while (!holding) std::this_thread::yield();

    g_answer = [](UrlParts&) { return answer(200, FETCH_OK, "text/plain"); };
    Admitted a = admit("http://h/a/x.php");
    other.join();
    EXPECT_EQ(a.url, "/a/x.php.html");
    EXPECT_TRUE(g_probes.empty());
    EXPECT_TRUE(jobs().empty());
}

TEST_F(LinkAdmission, FailedProbeIsRecordedButAskedAgain)
{
    probing_on();
    g_answer = [](UrlParts&) { return answer(0, FETCH_FAILED, nullptr); };
    EXPECT_EQ(admit("http://h/a/x.php").url, "/a/x.php");
    EXPECT_EQ(admit("http://h/a/x.php").url, "/a/x.php");
    EXPECT_EQ(g_probes.size(), 2u);
    EXPECT_EQ(job_paths(), std::vector<std::string>{"h:80 /a/x.php"});  // the second is already queued
}

TEST_F(LinkAdmission, NotFoundEightBitPathIsProbedInTheServerCharset)
{
    probing_on();
    copy_bounded(cfg->default_server_encoding, "windows-1250");
    g_answer = [](UrlParts& p) {
        return p.address.path == "/\xE9.php" ? answer(200, FETCH_OK, "text/html") : answer(404, FETCH_OK, "text/html");
    };
    Admitted a = admit("http://h/\xC3\xA9.php", "UTF-8");
    ASSERT_EQ(g_probes.size(), 2u);
    EXPECT_EQ(g_probes[0].charset_in, "UTF-8");
    EXPECT_EQ(g_probes[1].path, "/\xE9.php");
    EXPECT_EQ(g_probes[1].charset_in, "windows-1250");
    std::vector<Job> j = jobs();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].path, "/\xE9.php");
    EXPECT_EQ(j[0].server_charset, "windows-1250");
    EXPECT_EQ(a.url, "/\xE9.php.html");
}

// The file name a probe's answer gave (Content-Location, as a server that
// negotiates "/data" to "data.json" sends it) names the copy for every page
// that links the address, not only for the first: the recorded outcome
// carries it, with the query's number in front where the address has one.
TEST_F(LinkAdmission, AReplysFileNameNamesTheCopyForEveryPage)
{
    probing_on();
    struct Case {
        std::string address;
        const char* reply_name;
        const char* type;
        std::string url;
    } cases[] = {
        {"http://h/a/data", "data.json", "application/json", "/a/data.json"},
        {"http://h/a/get?id=7", "data.json", "application/json", "/a/" + signed_crc("id=7") + "data.json"},
        // A name whose extension the type does not list stays as given.
        {"http://h/a/download", "setup.msi", "application/octet-stream", "/a/setup.msi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        g_probes.clear();
        g_answer = [&c](UrlParts&) {
            FetchResult r = answer(200, FETCH_OK, c.type);
            r.response_file_name = c.reply_name;
            return r;
        };
        EXPECT_EQ(admit(c.address).url, c.url);
        EXPECT_EQ(admit(c.address).url, c.url);
        EXPECT_EQ(g_probes.size(), 1u);
        std::vector<Job> j = jobs();
        ASSERT_EQ(j.size(), 1u);
        EXPECT_EQ(j[0].reply_file_name, c.reply_name);
    }
}

// Where links keep the address's own name, a probe that learns whether a
// link leads into a directory takes no name from the answer: the copy is
// stored under the address's name, and so is the link written.
TEST_F(LinkAdmission, AReplysFileNameIsNotTakenWhereLinksKeepTheirOwnNames)
{
    g_answer = [](UrlParts&) {
        FetchResult r = answer(200, FETCH_OK, "application/octet-stream");
        r.response_file_name = "report.bin";
        return r;
    };
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(admit("http://h/a/get").url, "/a/get");
    ASSERT_EQ(g_probes.size(), 1u);
    VisitCheck probed = visited_check(url_identity("HTTP", "h", 80, "/a/get", nullptr, nullptr), VISIT_ANY);
    ASSERT_FALSE(probed.not_seen);
    EXPECT_FALSE(probed.record->local_name);
    std::vector<Job> j = jobs();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_FALSE(j[0].reply_file_name);
}

// A server that refuses the HEAD method says nothing of the address: the
// probe asks by GET, read to the head of its answer, and names the copy by
// what that says, as the address's job will store it. Other refusals are
// answers about the address.
TEST_F(LinkAdmission, AProbeWhoseHeadIsRefusedAsksByGet)
{
    probing_on();
    struct Case {
        int head_status;
        bool asks_again;
        const char* url;
    } cases[] = {
        {405, true, "/a/page.html"},
        {501, true, "/a/page.html"},
        {404, false, "/a/page"},
        {403, false, "/a/page"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head_status);
        visited_free_all();
        g_probes.clear();
        g_answer = [&c](UrlParts&) {
            FetchResult r = g_probes.back().method == kMethodHead ? answer(c.head_status, FETCH_OK, "text/html")
                                                                  : answer(200, FETCH_OK, "text/html");
            r.requests_made = 1;
            return r;
        };
        EXPECT_EQ(admit("http://h/a/page").url, c.url);
        ASSERT_EQ(g_probes.size(), c.asks_again ? 2u : 1u);
        EXPECT_STREQ(g_probes[0].method, kMethodHead);
        EXPECT_FALSE(g_probes[0].request.head_only);
        if (c.asks_again) {
            EXPECT_STREQ(g_probes[1].method, kMethodGet);
            EXPECT_TRUE(g_probes[1].request.head_only);
            EXPECT_EQ(g_probes[1].path, "/a/page");
            // The second request draws on what the first left of the budget.
            EXPECT_EQ(g_probes[1].request.requests_left, FETCH_REQUESTS_PER_ADDRESS - 1);
        }
        std::vector<Job> j = jobs();
        ASSERT_EQ(j.size(), 1u);
        EXPECT_EQ(j[0].reply_file_name.value_or(""), c.asks_again ? "page.html" : "");
        // A later page's link is named alike, without asking again.
        const size_t asked = g_probes.size();
        EXPECT_EQ(admit("http://h/a/page").url, c.url);
        EXPECT_EQ(g_probes.size(), asked);
    }
}

// Where links keep the address's own name, a path with 8-bit bytes is
// queued as found and in the server's charset. When the server knows it
// only in its own charset, the link names that copy, and only that is
// queued; otherwise both are, and the link names the path as found.
TEST_F(LinkAdmission, EightBitPathTheServerKnowsOnlyInItsCharsetIsLinkedThere)
{
    copy_bounded(cfg->default_server_encoding, "UTF-8");
    const std::string raw = "/cs/strana-\xE8";
    const std::string utf8 = "/cs/strana-\xC4\x8D";
    struct Case {
        const char* name;
        const char* extension;
        bool raw_found;
        bool utf8_found;
        bool linked_in_utf8;
    } cases[] = {
        {"only the server's spelling", "", false, true, true},
        {"only the server's spelling, with an extension", ".html", false, true, true},
        {"both spellings", "", true, true, false},
        {"neither", "", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        visited_free_all();
        g_probes.clear();
        g_answer = [&](UrlParts& p) {
            const bool found = p.address.path == raw + c.extension ? c.raw_found : c.utf8_found;
            return answer(found ? 200 : 404, FETCH_OK, "text/html");
        };
        char charset[PAGE_CHARSET_SIZE] = "windows-1250";
        const std::string expected = (c.linked_in_utf8 ? utf8 : raw) + c.extension;
        EXPECT_EQ(admit("http://h" + raw + c.extension, charset).url, expected);
        std::vector<Job> j = jobs();
        if (c.linked_in_utf8) {
            ASSERT_EQ(j.size(), 1u);
            EXPECT_EQ(j[0].path, utf8 + c.extension);
            EXPECT_EQ(j[0].server_charset, "UTF-8");
        } else {
            ASSERT_EQ(j.size(), 2u);
            EXPECT_EQ(j[0].path, raw + c.extension);
            EXPECT_EQ(j[1].path, utf8 + c.extension);
        }
        // A later page's link is named alike, without asking again.
        const size_t asked = g_probes.size();
        EXPECT_EQ(admit("http://h" + raw + c.extension, charset).url, expected);
        EXPECT_EQ(g_probes.size(), asked);
        jobs();
    }
}

// A page's link to an FTP directory names the directory's listing page,
// and a link to the server's file of that page's name names the file's own
// copy beside it (as the worker stores both), with or without probes.
TEST_F(LinkAdmission, FtpDirectoryAndItsIndexHtmHaveNamesOfTheirOwn)
{
    for (const bool probing : {false, true}) {
        if (probing) probing_on();
        EXPECT_EQ(admit("ftp://h/pub/a/").url, "/pub/a/index.htm") << probing;
        EXPECT_EQ(admit("ftp://h/pub/a/index.htm").url, "/pub/a/1.index.htm") << probing;
        EXPECT_EQ(admit("ftp://h/pub/a/1.index.htm#top").url, "/pub/a/2.index.htm#top") << probing;
        // Other schemes keep the page's name for both.
        EXPECT_EQ(admit("http://h/pub/a/index.htm").url.rfind("/pub/a/index.htm", 0), 0u) << probing;
    }
}

TEST_F(LinkAdmission, FtpAndFileLinksAreNeverProbed)
{
    probing_on();
    EXPECT_EQ(admit("ftp://h/pub/x.bin").url, "/pub/x.bin");
    // A file link is admitted from a local page only (a page from the
    // network never reads local files).
    std::string url = "file:///tmp/x.txt";
    Address link;
    EXPECT_EQ(link_admit(Address{"FILE", "", 0, "", std::nullopt, std::nullopt}, g_mode, link, url, nullptr,
                         "file:///dir/page.html", 3, kMethodGet, 0, 0, nullptr, nullptr),
              1);
    EXPECT_EQ(url, "/tmp/x.txt");
    EXPECT_TRUE(g_probes.empty());
    EXPECT_EQ(jobs().size(), 2u);
}

TEST_F(LinkAdmission, ProbeSendsForceRefererWithoutAPage)
{
    probing_on();
    cfg->force_referer = cfg->store->keep("http://ref/");
    std::string url = "http://h/x.html";
    Address link;
    ASSERT_EQ(link_admit(Address{"HTTP", "h", 80, "", std::nullopt, std::nullopt}, g_mode, link, url, nullptr, nullptr, 1,
                         kMethodGet, 0, 0, nullptr, nullptr),
              1);
    ASSERT_EQ(g_probes.size(), 1u);
    EXPECT_EQ(g_probes[0].referer, "http://ref/");
}

// ---------------------------------------------------------------------------
// With probing, over HTTP to a scripted server on 127.0.0.1

const ProtocolPlugin kHttpOnly = {"HTML plugin", {"HTTP", "HTTPS"}, {80, 443}, http_get, nullptr, nullptr,
                                  nullptr,       nullptr,            nullptr};
const ProtocolPlugin* const kHttpTable[] = {&kHttpOnly, nullptr};

class LinkAdmissionOverHttp : public LinkAdmission {
protected:
    void SetUp() override
    {
        LinkAdmission::SetUp();
        plugin_table_override(kHttpTable);
        net_startup();
        cookie_jar_new();
        char pattern[] = "/tmp/harvel-links-console-XXXXXX";
        console_fd = mkstemp(pattern);
        console_path = pattern;
        console_set_output(console_fd, false);
        probing_on();
    }
    void TearDown() override
    {
        net_close();
        http_thread_state_free();
        cookie_jar_free();
        console_set_output(1, false);
        close(console_fd);
        unlink(console_path.c_str());
        LinkAdmission::TearDown();
    }

    Admitted admit_local(const std::string& path)
    {
        Admitted a;
        a.scheme = "HTTP";
        a.host = "127.0.0.1";
        a.port = server.port();
        a.url = "http://127.0.0.1:" + std::to_string(server.port()) + path;
        a.rc = call_admit(a, "http://127.0.0.1/page.html", 1, 0, 0, nullptr, nullptr);
        return a;
    }

    static std::string first_line(const std::string& request) { return request.substr(0, request.find("\r\n")); }

    testsupport::ScriptedServer server;
    int console_fd = -1;
    std::string console_path;
};

TEST_F(LinkAdmissionOverHttp, PhpServedAsHtmlIsProbedWithHead)
{
    ASSERT_TRUE(server.ok());
    server.add_reply(testsupport::http_response(200, "OK", {"Content-Type: text/html"}, ""));
    Admitted a = admit_local("/a.php");
    EXPECT_EQ(a.rc, 1);
    EXPECT_EQ(a.url, "/a.php.html");
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(first_line(requests[0]), "HEAD /a.php HTTP/1.1");
    std::vector<Job> j = jobs();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].path, "/a.php");
    EXPECT_EQ(j[0].reply_file_name, "a.php.html");
}

TEST_F(LinkAdmissionOverHttp, RedirectQueuesTheFinalAddress)
{
    ASSERT_TRUE(server.ok());
    const std::string target = "http://127.0.0.1:" + std::to_string(server.port()) + "/b.html";
    server.add_reply(testsupport::http_response(301, "Moved", {"Location: " + target}, ""));
    server.add_reply(testsupport::http_response(200, "OK", {"Content-Type: text/html"}, ""));
    Admitted a = admit_local("/old");
    EXPECT_EQ(a.rc, 1);
    EXPECT_EQ(a.url, "/b.html");
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(first_line(requests[0]), "HEAD /old HTTP/1.1");
    EXPECT_EQ(first_line(requests[1]), "HEAD /b.html HTTP/1.1");
    std::vector<Job> j = jobs();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].path, "/b.html");
    const std::string page = mirror_file("HTTP/127.0.0.1_" + std::to_string(server.port()) + "/old.html");
    EXPECT_NE(page.find("url=b.html"), std::string::npos) << page;
}

TEST_F(LinkAdmissionOverHttp, RecordedOutcomeSendsNothing)
{
    ASSERT_TRUE(server.ok());
    server.add_reply(testsupport::http_response(200, "OK", {"Content-Type: text/css"}, ""));
    EXPECT_EQ(admit_local("/s.css").url, "/s.css");
    ASSERT_TRUE(server.wait_for_requests(1));
    EXPECT_EQ(admit_local("/s.css").url, "/s.css");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(jobs().size(), 1u);
}

}  // namespace
