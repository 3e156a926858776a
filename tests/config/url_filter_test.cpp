#include "config/url_filter.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "engine/fetch.h"
#include "config/regex.h"
#include "tests/support/address.h"
#include "tests/support/scripted_plugin.h"

namespace {

using testsupport::address_of;

// Job modes as the filter is handed them.
constexpr int kGetWeb = 0;
constexpr int kGetPage = 1;

// The link under test and the page it was found on.
struct Link {
    const char* scheme = "HTTP";
    const char* host = "h";
    int port = 80;
    const char* path = "/a/b/x.html";
    const char* query = nullptr;
    const char* post_data = nullptr;
    const char* page_scheme = "HTTP";
    const char* page_host = "h";
    int page_port = 80;
};

struct FilterCase {
    const char* name;
    std::function<void(Config&)> setup;
    Link link;
    int expected;
    const char* method_in;
    const char* method_out;
};

class UrlFilter : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_set_defaults(&cfg, 1);
        start_path_depth = 2;  // start address /a/b/index.html
    }
    void TearDown() override
    {
        config_of_thread() = config_main();
        config_free();
    }
    // Compiles a pattern owned by the configuration.
    const Regex* regex(const char* pattern)
    {
        cfg->store->regexes.emplace_back(regex_compile(pattern), regex_free);
        return cfg->store->regexes.back().get();
    }
    // Default ports come from the plug-in table: the scripted web row serves them.
    testsupport::ScriptedPluginScope plugin;
    Config* cfg = nullptr;
};

// The site is kept only by the settings a case turns off.
void open_site(Config& c)
{
    c.follow_outside = 0;
    c.follow_outside_in_domain = 0;
    c.follow_outside_in_protocol = 0;
    c.follow_outside_in_port = 0;
}

Link with_path(const char* path)
{
    Link l;
    l.path = path;
    return l;
}

TEST_F(UrlFilter, Table)
{
    const char* G = kMethodGet;
    const char* P = kMethodPost;
    const char* H = kMethodHead;
    auto none = [](Config&) {};
    auto other_host = [] { Link l; l.host = "other"; return l; }();
    auto other_port = [] { Link l; l.port = 8080; return l; }();
    auto other_scheme = [] { Link l; l.scheme = "HTTPS"; l.port = 443; l.page_port = 443; return l; }();
    auto post = [] { Link l; l.path = "/x.html"; l.post_data = "a=1"; return l; }();

    const FilterCase cases[] = {
        {"same site passes", none, Link{}, 1, G, G},
        {"other host is skipped", none, other_host, 0, G, G},
        {"other port is skipped", none, other_port, 0, G, G},
        {"other scheme is skipped", none, other_scheme, 0, G, G},
        {"scheme compared without case", none, [] { Link l; l.scheme = "http"; return l; }(), 1, G, G},
        {"open site follows other hosts", open_site, other_host, 1, G, G},
        {"MMS passes unconditionally", none,
         [] { Link l; l.scheme = "mms"; l.host = "other"; return l; }(), 1, G, G},
        {"MMST is not covered by the MMS rule", none,
         [] { Link l; l.scheme = "MMST"; l.host = "other"; return l; }(), 0, G, G},
        {"port list: the scheme's default port passes",
         [](Config& c) { open_site(c); c.follow_outside_in_port = 1; c.allowed_ports->push_back(8000); },
         Link{}, 1, G, G},
        {"port list: another port is skipped",
         [](Config& c) { open_site(c); c.follow_outside_in_port = 1; c.allowed_ports->push_back(8000); },
         other_port, 0, G, G},
        {"port list: a listed port passes",
         [](Config& c) { open_site(c); c.follow_outside_in_port = 1; c.allowed_ports->push_back(8080); },
         other_port, 1, G, G},
        {"port list: default port needs the scheme rule off",
         [](Config& c) {
             open_site(c);
             c.follow_outside_in_port = 1;
             c.follow_outside_in_protocol = 1;
             c.allowed_ports->push_back(8000);
         },
         Link{}, 0, G, G},
        {"domain \"/a.b\" admits a.b",
         [](Config& c) { open_site(c); c.follow_outside_in_domain = 1; c.allowed_domains->push_back("/a.b"); },
         [] { Link l; l.host = "a.b"; return l; }(), 1, G, G},
        {"domain \"/a.b\" refuses x.a.b",
         [](Config& c) { open_site(c); c.follow_outside_in_domain = 1; c.allowed_domains->push_back("/a.b"); },
         [] { Link l; l.host = "x.a.b"; return l; }(), 0, G, G},
        {"domain a.b admits x.a.b",
         [](Config& c) { open_site(c); c.follow_outside_in_domain = 1; c.allowed_domains->push_back("a.b"); },
         [] { Link l; l.host = "x.a.b"; return l; }(), 1, G, G},
        {"domain a.b admits a.b.c",
         [](Config& c) { open_site(c); c.follow_outside_in_domain = 1; c.allowed_domains->push_back("a.b"); },
         [] { Link l; l.host = "a.b.c"; return l; }(), 1, G, G},
        {"not for download: path",
         [this](Config& c) { c.url_regexp_not_for_download = regex("cgi"); }, with_path("/cgi/x"), 0, G, G},
        {"not for download: query",
         [this](Config& c) { c.url_regexp_not_for_download = regex("^sort="); },
         [] { Link l; l.query = "sort=1"; return l; }(), 0, G, G},
        {"add type: listed ending downloads",
         [](Config& c) { c.add_file_types->assign({".html", "/"}); }, with_path("/x.html"), 1, H, G},
        {"add type: with POST data",
         [](Config& c) { c.add_file_types->assign({".html", "/"}); }, post, 1, H, P},
        {"add type: other ending is probed",
         [](Config& c) { c.add_file_types->assign({".html", "/"}); }, with_path("/x.png"), 1, G, H},
        {"add type: ending tested before a line break",
         [](Config& c) { c.add_file_types->assign({".html", "/"}); }, with_path("/x.html\r\n"), 1, H, G},
        {"add type and UrlRegExp: both must fit",
         [this](Config& c) { c.add_file_types->assign({".html", "/"}); c.url_regexp = regex("keep"); },
         with_path("/x.html"), 1, G, H},
        {"add type and UrlRegExp: matching",
         [this](Config& c) { c.add_file_types->assign({".html", "/"}); c.url_regexp = regex("keep"); },
         with_path("/keep.html"), 1, H, G},
        {"UrlRegExp alone: no match probes",
         [this](Config& c) { c.url_regexp = regex("\\.pdf$"); }, with_path("/x.html"), 1, G, H},
        {"method_head leaves the method alone",
         [](Config& c) { c.method_head = 1; c.add_file_types->assign({".html", "/"}); }, with_path("/x.png"), 1,
         G, G},
        {"remove type: listed ending is probed",
         [](Config& c) { c.remove_file_types->push_back(".zip"); }, with_path("/x.zip"), 1, G, H},
        {"remove type: other ending stays",
         [](Config& c) { c.remove_file_types->push_back(".zip"); }, with_path("/x.html"), 1, G, G},
        {"UrlNotRegExp: match probes",
         [this](Config& c) { c.url_not_regexp = regex("big"); }, with_path("/big.iso"), 1, G, H},
        {"UrlNotRegExp: no match downloads",
         [this](Config& c) { c.url_not_regexp = regex("big"); }, post, 1, G, P},
        {"UrlNotRegExp: no match keeps HEAD",
         [this](Config& c) { c.url_not_regexp = regex("big"); }, with_path("/x"), 1, H, H},
        {"ForceDirectory is a substring test",
         [](Config& c) { c.force_directories->push_back("/docs/"); }, with_path("/a/docs/x"), 1, G, G},
        {"ForceDirectory missing",
         [](Config& c) { c.force_directories->push_back("/docs/"); }, with_path("/docsx/y"), 0, G, G},
        {"ForbidDirectory",
         [](Config& c) { c.forbid_directories->push_back("/private/"); }, with_path("/a/private/x"), 0, G, G},
        {"dirs up 1: one level up",
         [](Config& c) { c.nbof_dirs_up = 1; }, with_path("/a/x.html"), 1, G, G},
        {"dirs up 1: two levels up",
         [](Config& c) { c.nbof_dirs_up = 1; }, with_path("/x.html"), 0, G, G},
        {"dirs down 0: same directory",
         [](Config& c) { c.nbof_dirs_down = 0; }, with_path("/a/b/x.html"), 1, G, G},
        {"dirs down 0: one level down",
         [](Config& c) { c.nbof_dirs_down = 0; }, with_path("/a/b/c/x.html"), 0, G, G},
        {"dirs down 1: one level down",
         [](Config& c) { c.nbof_dirs_down = 1; }, with_path("/a/b/c/x.html"), 1, G, G},
        // The largest counts the configuration takes: no arithmetic overflow.
        {"dirs down at the int limit",
         [](Config& c) { c.nbof_dirs_down = INT_MAX; }, with_path("/a/b/c/d/e/x.html"), 1, G, G},
        {"dirs up at the int limit",
         [](Config& c) { c.nbof_dirs_up = INT_MAX; }, with_path("/x.html"), 1, G, G},
        {"dirs up 0 refuses a level up",
         [](Config& c) { c.nbof_dirs_up = 0; }, with_path("/a/x.html"), 0, G, G},
        {"outside link: below the minimum",
         [](Config& c) { open_site(c); c.nbof_out_dirs_min = 3; },
         [] { Link l; l.host = "other"; l.path = "/a/x"; return l; }(), 0, G, G},
        {"outside link: within the bounds",
         [](Config& c) { open_site(c); c.nbof_out_dirs_min = 2; c.nbof_out_dirs_max = 2; },
         [] { Link l; l.host = "other"; l.path = "/a/x"; return l; }(), 1, G, G},
        {"outside link: above the maximum",
         [](Config& c) { open_site(c); c.nbof_out_dirs_max = 1; },
         [] { Link l; l.host = "other"; l.path = "/a/x"; return l; }(), 0, G, G},
        {"another GetWeb site counts as inside",
         [](Config& c) {
             open_site(c);
             c.nbof_dirs_up = 1;
             c.nbof_out_dirs_max = 0;
             StartUrl web;
             web.address.scheme = "HTTP";
             web.address.host = "other";
             web.address.port = 80;
             c.get_webs->push_back(web);
         },
         [] { Link l; l.host = "other"; l.path = "/a/x"; return l; }(), 1, G, G},
    };

    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        Config saved = *cfg;
        c.setup(*cfg);
        const char* method = c.method_in;
        const Link& l = c.link;
        EXPECT_EQ(url_filter(&method, address_of(l.page_scheme, l.page_host, l.page_port),
                             address_of(l.scheme, l.host, l.port, l.path, l.query, l.post_data), kGetWeb),
                  c.expected);
        EXPECT_EQ(method, c.method_out);
        // Lists are shared by the copy: empty them again.
        cfg->allowed_ports->clear();
        cfg->allowed_domains->clear();
        cfg->add_file_types->clear();
        cfg->remove_file_types->clear();
        cfg->force_directories->clear();
        cfg->forbid_directories->clear();
        cfg->get_webs->clear();
        *cfg = saved;
    }
}

TEST_F(UrlFilter, GetPageRunFollowsEverything)
{
    cfg->add_file_types->assign({".html", "/"});
    cfg->forbid_directories->push_back("/a/");
    const Address page = address_of("HTTP", "h", 80);
    const Address link = address_of("FTP", "elsewhere", 21, "/a/x.png");
    const char* method = kMethodGet;
    EXPECT_EQ(url_filter(&method, page, link, kGetPage), 1);
    EXPECT_EQ(method, kMethodGet);
    // The mode handed in decides, not the calling thread: the same link
    // found by a web or a file job is held to the site.
    for (const int mode : {kGetWeb, 2}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(url_filter(&method, page, link, mode), 0);
    }
}

TEST_F(UrlFilter, LocalFilesAreReadOnlyFromLocalPagesAndInsideTheStartTree)
{
    const struct {
        const char* name;
        int mode;  // job mode: 1 GetPage, 0 GetWeb
        const char* page_scheme;
        const char* path;
        bool open;  // FollowOutside and FollowOutsideInDomain off
        int up;     // NbofDirs "+"
        int expected;
    } cases[] = {
        {"web page, GetPage", 1, "HTTP", "/site/x.html", false, -1, 0},
        {"web page, GetWeb", 0, "HTTPS", "/site/x.html", true, -1, 0},
        {"local page, GetPage", 1, "FILE", "/etc/hostname", false, -1, 1},
        {"inside the start tree", 0, "FILE", "/site/sub/x.html", false, -1, 1},
        {"beside the start tree", 0, "FILE", "/sitex/x.html", false, -1, 0},
        {"above the start tree", 0, "FILE", "/etc/hostname", false, -1, 0},
        {"one level up with NbofDirs +1", 0, "FILE", "/up.html", false, 1, 1},
        {"the site left open", 0, "FILE", "/etc/hostname", true, -1, 1},
    };
    StartUrl web;
    web.address.scheme = "FILE";
    web.address.path = "/site/index.html";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cfg->get_webs->assign({web});
        start_path_depth = 1;
        if (c.open)
            open_site(*cfg);
        cfg->nbof_dirs_up = c.up;
        const char* method = kMethodGet;
        const bool web_page = std::string(c.page_scheme) != "FILE";
        EXPECT_EQ(url_filter(&method, address_of(c.page_scheme, web_page ? "h" : "", web_page ? 80 : 0),
                             address_of("FILE", "", 0, c.path), c.mode),
                  c.expected);
        cfg->get_webs->clear();
        config_set_defaults(&cfg, 1);
    }
}

TEST_F(UrlFilter, ReadsTheCallingThreadsCopy)
{
    std::unique_ptr<Config> copy = config_copy(*cfg);
    copy->follow_outside = 0;
    copy->follow_outside_in_domain = 0;
    copy->follow_outside_in_protocol = 0;
    copy->follow_outside_in_port = 0;
    config_of_thread() = copy.get();
    const char* method = kMethodGet;
    EXPECT_EQ(url_filter(&method, address_of("HTTP", "h", 80), address_of("HTTP", "other", 80, "/x"), kGetWeb), 1);
    config_of_thread() = cfg;
    EXPECT_EQ(url_filter(&method, address_of("HTTP", "h", 80), address_of("HTTP", "other", 80, "/x"), kGetWeb), 0);
}

}  // namespace
