#include "config/config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "config/address_credentials.h"
#include "runtime/strings.h"
#include "runtime/thread_state.h"

namespace {

class ConfigRecord : public ::testing::Test {
protected:
    void TearDown() override
    {
        config_of_thread() = config_main();
        config_free();
    }
};

TEST_F(ConfigRecord, DefaultsWithoutAnyKey)
{
    Config* c = nullptr;
    config_set_defaults(&c, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c, config_main());
    EXPECT_EQ(config_of_thread(), c);

    const struct {
        const char* name;
        int value;
        int expected;
    } ints[] = {
        {"rotate_proxies", c->rotate_proxies, 1},
        {"max_doc_size", c->max_doc_size, 1048576},
        {"min_doc_size", c->min_doc_size, 0},
        {"header_end_extra", c->header_end_extra, 0},
        {"adjust_html", c->adjust_html, 1},
        {"url_patterns", c->url_patterns, 0},
        {"max_hops", c->max_hops, 256},
        {"max_attempts", c->max_attempts, 10},
        {"accept_compressed", c->accept_compressed, 0},
        {"number_of_threads", c->number_of_threads, 2},
        {"connection_timeout", c->connection_timeout, 8},
        {"one_file_threads", c->one_file_threads, 0},
        {"one_file_max_pieces", c->one_file_max_pieces, 1},
        {"one_file_piece_min_size", c->one_file_piece_min_size, 20480},
        {"one_file_min_size", c->one_file_min_size, 100000},
        {"save_partial", c->save_partial, 0},
        {"follow_outside", c->follow_outside, 1},
        {"save_errors", c->save_errors, 1},
        {"follow_outside_in_domain", c->follow_outside_in_domain, 1},
        {"follow_outside_in_protocol", c->follow_outside_in_protocol, 1},
        {"follow_outside_in_port", c->follow_outside_in_port, 1},
        {"method_head", c->method_head, 0},
        {"nbof_dirs_down", c->nbof_dirs_down, -1},
        {"nbof_dirs_up", c->nbof_dirs_up, -1},
        {"nbof_out_dirs_min", c->nbof_out_dirs_min, -1},
        {"nbof_out_dirs_max", c->nbof_out_dirs_max, -1},
        {"info_source_page", c->info_source_page, 0},
        {"parse_forms", c->parse_forms, 0},
        {"form_generate_variants", c->form_generate_variants, 0},
        {"server_side_cache", c->server_side_cache, 1},
        {"preserve_files", c->preserve_files, 1},
        {"save_links_relative", c->save_links_relative, 0},
        {"file_part_start", c->file_part_start, 0},
        {"file_part_end", c->file_part_end, 0},
        {"file_resume", c->file_resume, 1},
        {"only_after_creation_time", c->only_after_creation_time, 1},
        {"create_directory_structure", c->create_directory_structure, 0},
        {"make_web_browsable", c->make_web_browsable, 1},
        {"follow_all_mms", c->follow_all_mms, 0},
        {"range_queue_threshold", c->range_queue_threshold, 50000000},
        {"max_stream_size", c->max_stream_size, 100000000},
        {"max_bandwidth", c->max_bandwidth, 0},
        {"process_pdf", c->process_pdf, 0},
        {"process_flash", c->process_flash, 0},
        {"mms_video_save", c->mms_video_save, 0},
        {"quiet", c->quiet, 1},
        {"ftp_save_dir_index", c->ftp_save_dir_index, 0},
        {"save_state_on_interrupt", c->save_state_on_interrupt, 1},
        {"thread_online_changes", c->thread_online_changes, 0},
        {"form_variants_number", c->form_variants_number, 100},
        {"server_overloaded_timeout_ms", c->server_overloaded_timeout_ms, 2000},
        {"default_server_codepage", c->default_server_codepage, 65001},
        {"default_page_codepage", c->default_page_codepage, 65001},
        {"ftp_active_mode", c->ftp_active_mode, 0},
        {"max_cookies_length", c->max_cookies_length, 4096},
        {"autosave_minutes", c->autosave_minutes, 5},
    };
    for (const auto& f : ints) EXPECT_EQ(f.value, f.expected) << f.name;

    EXPECT_STREQ(c->http_version, "HTTP/1.1");
    EXPECT_STREQ(c->header_end, "");
    EXPECT_EQ(c->method, kMethodGet);
    EXPECT_EQ(c->file_root, nullptr);
    EXPECT_STREQ(c->default_page, "index.htm");
    EXPECT_EQ(c->force_referer, nullptr);
    EXPECT_EQ(c->stats_file, nullptr);
    EXPECT_EQ(c->compare_regexp, nullptr);
    EXPECT_EQ(c->url_regexp, nullptr);
    EXPECT_EQ(c->url_not_regexp, nullptr);
    EXPECT_EQ(c->url_regexp_not_for_download, nullptr);
    EXPECT_EQ(c->current_proxy, nullptr);
    EXPECT_STREQ(c->saved_url_file, "Harvel.crc");
    EXPECT_STREQ(c->for_save_url_file, "Harvel.url");
    EXPECT_STREQ(c->stats_file_run, "Harvel.stats");
    EXPECT_STREQ(c->conf_file_encoding, "UTF-8");
    EXPECT_STREQ(c->default_server_encoding, "UTF-8");
    EXPECT_STREQ(c->default_page_encoding, "UTF-8");
    EXPECT_EQ(c->statistics_level, STATS_LEVEL_ALL);
    EXPECT_EQ(c->auth_credentials, c->auth_credentials_head);
    EXPECT_EQ(c->ftp_accounts, c->ftp_accounts_head);
    EXPECT_EQ(c->auth_credentials->size(), 0u);
    EXPECT_TRUE(c->proxies->empty());
    EXPECT_TRUE(c->allowed_ports->empty());
    EXPECT_TRUE(c->allowed_domains->empty());
    EXPECT_TRUE(c->form_values->empty());
    EXPECT_TRUE(c->get_pages->empty() && c->get_webs->empty() && c->get_files->empty());

    std::string protocols;
    for (const char* const* p = c->protocols; *p; ++p) protocols += std::string(*p) + " ";
    EXPECT_EQ(protocols, "HTTP HTTPS FILE MMS FTP MMST MMSU MMSH ");
}

TEST_F(ConfigRecord, QuietFollowsTheArgument)
{
    Config* c = nullptr;
    config_set_defaults(&c, 0);
    EXPECT_EQ(c->quiet, 0);
}

TEST_F(ConfigRecord, MethodConstantsAreSharedObjects)
{
    EXPECT_STREQ(kMethodGet, "GET");
    EXPECT_STREQ(kMethodPost, "POST");
    EXPECT_STREQ(kMethodHead, "HEAD");
    Config* c = nullptr;
    config_set_defaults(&c, 1);
    auto copy = config_copy(*c);
    EXPECT_EQ(copy->method, kMethodGet);  // identity survives the flat copy
}

TEST_F(ConfigRecord, CopiesKeepScalarsPrivateAndListsShared)
{
    Config* main_cfg = nullptr;
    config_set_defaults(&main_cfg, 1);
    auto a = config_copy(*main_cfg);
    auto b = config_copy(*main_cfg);

    std::thread ta([&] {
        config_of_thread() = a.get();
        copy_bounded(config_of_thread()->http_version, "HTTP/1.0");
        config_of_thread()->number_of_threads = 7;
        config_of_thread()->auth_credentials_head->append(Credential{"u", "p", "h:80"});
    });
    ta.join();
    std::thread tb([&] {
        config_of_thread() = b.get();
        EXPECT_STREQ(config_of_thread()->http_version, "HTTP/1.1");
        EXPECT_EQ(config_of_thread()->number_of_threads, 2);
        auto found = credential_find(config_of_thread(), [](const Credential& cr) { return cr.realm == "h:80"; });
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->user, "u");
        config_of_thread()->ftp_accounts_head->append(FtpAccount{"f", "g", "ftp.h:21"});
    });
    tb.join();

    EXPECT_STREQ(a->http_version, "HTTP/1.0");
    EXPECT_STREQ(main_cfg->http_version, "HTTP/1.1");
    EXPECT_EQ(main_cfg->auth_credentials->size(), 1u);
    EXPECT_TRUE(ftp_account_find(a.get(), [](const FtpAccount& f) { return f.server == "ftp.h:21"; }).has_value());
}

TEST_F(ConfigRecord, CredentialsAppendedConcurrentlyAreAllKept)
{
    Config* main_cfg = nullptr;
    config_set_defaults(&main_cfg, 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, main_cfg] {
            auto mine = config_copy(*main_cfg);
            for (int i = 0; i < 100; ++i)
                mine->auth_credentials_head->append_unique(
                    Credential{"u", "p", "h" + std::to_string(i % 50) + ":" + std::to_string(t)});
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(main_cfg->auth_credentials->size(), 200u);
}

TEST_F(ConfigRecord, ManyAddressCredentialsAreKeptWithoutAWalkPerAddress)
{
    // A URL template or a page may hand over hundreds of thousands of
    // addresses that each carry credentials; every one is filed once, and
    // each costs the same however many are already there.
    Config* main_cfg = nullptr;
    config_set_defaults(&main_cfg, 1);
    main_cfg->auth_credentials->append(Credential{"conf", "pw", "h7:80"});
    main_cfg->ftp_accounts->append(FtpAccount{"conf", "pw", "f7:21"});
    constexpr int kHosts = 100000;
    for (int i = 0; i < kHosts; ++i) {
        config_keep_address_credentials(main_cfg, AddressCredentials{"u", "p", "h" + std::to_string(i) + ":80", false});
        config_keep_address_credentials(main_cfg, AddressCredentials{"u", "p", "f" + std::to_string(i) + ":21", true});
    }
    EXPECT_EQ(main_cfg->auth_credentials->size(), size_t{kHosts});
    EXPECT_EQ(main_cfg->ftp_accounts->size(), size_t{kHosts});
    // The configured record keeps its key; the address's credentials for it are dropped.
    auto h7 = credential_find(main_cfg, [](const Credential& c) { return c.realm == "h7:80"; });
    ASSERT_TRUE(h7.has_value());
    EXPECT_EQ(h7->user, "conf");
    auto f7 = ftp_account_find(main_cfg, [](const FtpAccount& f) { return f.server == "f7:21"; });
    ASSERT_TRUE(f7.has_value());
    EXPECT_EQ(f7->user, "conf");
}

TEST_F(ConfigRecord, FreeingACopyLeavesTheMainRecord)
{
    Config* main_cfg = nullptr;
    config_set_defaults(&main_cfg, 1);
    auto copy = config_copy(*main_cfg);
    config_of_thread() = copy.get();
    config_free();
    EXPECT_EQ(config_of_thread(), nullptr);
    EXPECT_EQ(config_main(), main_cfg);
    EXPECT_STREQ(main_cfg->default_page, "index.htm");
    EXPECT_EQ(config_current(), main_cfg);

    config_of_thread() = main_cfg;
    config_free();
    EXPECT_EQ(config_main(), nullptr);
    EXPECT_EQ(config_of_thread(), nullptr);
}

TEST_F(ConfigRecord, ProxyRotationWraps)
{
    Config* c = nullptr;
    config_set_defaults(&c, 1);
    EXPECT_EQ(config_next_proxy(c), nullptr);
    c->proxies->push_back(ProxyEntry{"a", {}, {}, {}, kProxyWeb, 8080});
    c->proxies->push_back(ProxyEntry{"b", {}, {}, {}, kProxySocks5, 1080});
    c->current_proxy = &c->proxies->front();
    EXPECT_EQ(config_next_proxy(c)->host, "b");
    EXPECT_EQ(config_next_proxy(c)->host, "a");
    c->rotate_proxies = 0;
    EXPECT_EQ(config_next_proxy(c)->host, "a");
}


} // namespace
