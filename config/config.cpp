#include "config/config.h"

#include <cstring>

#include "config/regex.h"
#include "config/runtime_settings.h"
#include "engine/statistics.h"
#include "runtime/charsets.h"
#include "runtime/file_store.h"
#include "runtime/thread_state.h"

const char kMethodGet[] = "GET";
const char kMethodPost[] = "POST";
const char kMethodHead[] = "HEAD";

const char* const kDefaultProtocols[] = {"HTTP", "HTTPS", "FILE", "MMS", "FTP", "MMST", "MMSU", "MMSH", nullptr};

namespace {

// The main record's owner. Created by config_set_defaults on the main thread
// before any other thread exists, destroyed by config_free on the main thread.
std::unique_ptr<ConfigStore> g_store;
Config* g_main = nullptr;

void fill_defaults(ConfigStore& s, int quiet)
{
    Config& c = s.record;
    c = Config{};
    c.auth_credentials = &s.credentials;
    c.auth_credentials_head = &s.credentials;
    c.ftp_accounts = &s.ftp_accounts;
    c.ftp_accounts_head = &s.ftp_accounts;
    c.proxies = &s.proxies;
    c.current_proxy = nullptr;
    c.rotate_proxies = 1;
    config_set_field(c.current_scheme, "");
    config_set_field(c.http_version, "HTTP/1.1");
    c.max_doc_size = 1048576;
    c.min_doc_size = 0;
    config_set_field(c.header_end, "");
    c.header_end_extra = 0;
    c.adjust_html = 1;
    c.url_patterns = 0;
    c.max_hops = 256;
    c.max_attempts = 10;
    c.method = kMethodGet;
    c.file_root = nullptr;
    c.default_page = s.keep("index.htm");
    c.force_referer = nullptr;
    c.accept_compressed = 0;
    c.number_of_threads = 2;
    c.connection_timeout = 8;
    c.one_file_threads = 0;
    c.one_file_max_pieces = 1;
    c.one_file_piece_min_size = 20480;
    c.one_file_min_size = 100000;
    c.save_partial = 0;
    c.compare_regexp = nullptr;
    c.url_regexp = nullptr;
    c.url_not_regexp = nullptr;
    c.url_regexp_not_for_download = nullptr;
    c.follow_outside = 1;
    c.save_errors = 1;
    c.follow_outside_in_domain = 1;
    c.follow_outside_in_protocol = 1;
    c.follow_outside_in_port = 1;
    c.method_head = 0;
    c.nbof_dirs_down = -1;
    c.nbof_dirs_up = -1;
    c.nbof_out_dirs_min = -1;
    c.nbof_out_dirs_max = -1;
    c.allowed_ports = &s.allowed_ports;
    c.allowed_domains = &s.allowed_domains;
    c.add_file_types = &s.add_file_types;
    c.remove_file_types = &s.remove_file_types;
    c.forbid_directories = &s.forbid_directories;
    c.force_directories = &s.force_directories;
    c.info_source_page = 0;
    c.parse_forms = 0;
    c.form_generate_variants = 0;
    c.server_side_cache = 1;
    c.preserve_files = 1;
    c.save_links_relative = 0;
    c.file_part_start = 0;
    c.file_part_end = 0;
    c.file_resume = 1;
    c.only_after_creation_time = 1;
    c.create_directory_structure = 0;
    c.make_web_browsable = 1;
    c.follow_all_mms = 0;
    c.stats_file = nullptr;
    c.form_values = &s.form_values;
    c.range_queue_threshold = 50000000;
    c.max_stream_size = 100000000;
    c.max_bandwidth = 0;
    c.process_pdf = 0;
    c.process_flash = 0;
    c.mms_video_save = 0;
    c.quiet = quiet;
    config_set_field(c.saved_url_file, "Harvel.crc");
    config_set_field(c.for_save_url_file, "Harvel.url");
    config_set_field(c.stats_file_run, "Harvel.stats");
    c.ftp_save_dir_index = 0;
    c.save_state_on_interrupt = 1;
    c.thread_online_changes = 0;
    c.form_variants_number = 100;
    config_set_field(c.conf_file_encoding, "UTF-8");
    c.server_overloaded_timeout_ms = 2000;
    config_set_field(c.default_server_encoding, "UTF-8");
    c.default_server_codepage = charset_codepage("UTF-8");
    config_set_field(c.default_page_encoding, "UTF-8");
    c.default_page_codepage = charset_codepage("UTF-8");
    c.ftp_active_mode = 0;
    c.max_cookies_length = 4096;
    c.ignore_post_params = &s.ignore_post_params;
    c.ignore_get_params = &s.ignore_get_params;
    c.autosave_minutes = 5;
    c.get_pages = &s.get_pages;
    c.get_webs = &s.get_webs;
    c.get_files = &s.get_files;
    c.protocols = kDefaultProtocols;
    c.store = &s;
}

} // namespace

const char* ConfigStore::keep(std::string text)
{
    texts.push_back(std::move(text));
    return texts.back().c_str();
}

void config_set_defaults(Config** out, int quiet)
{
    auto store = std::make_unique<ConfigStore>();
    fill_defaults(*store, quiet);
    g_store = std::move(store);
    g_main = &g_store->record;
    thread_state().config = g_main;
    config_publish_runtime_settings();
    if (out) *out = g_main;
    stats_init(STATS_LEVEL_ALL);
}

void config_free()
{
    Config*& mine = thread_state().config;
    if (mine && g_main && mine == g_main) {
        g_main = nullptr;
        g_store.reset();
        mine = nullptr;
        config_publish_runtime_settings();
        host_dirs_free();
        return;
    }
    mine = nullptr;
}

Config* config_main()
{
    return g_main;
}

std::unique_ptr<Config> config_copy(const Config& src)
{
    return std::make_unique<Config>(src);
}

Config* config_current()
{
    Config* c = thread_state().config;
    return c ? c : g_main;
}

ProxyEntry* config_next_proxy(Config* cfg)
{
    if (!cfg || !cfg->proxies || cfg->proxies->empty()) return nullptr;
    ProxyList& list = *cfg->proxies;
    if (!cfg->current_proxy) return nullptr;
    if (!cfg->rotate_proxies) return cfg->current_proxy;
    size_t i = 0;
    while (i < list.size() && &list[i] != cfg->current_proxy) ++i;
    cfg->current_proxy = (i + 1 < list.size()) ? &list[i + 1] : &list[0];
    return cfg->current_proxy;
}

std::optional<Credential> credential_find(const Config* cfg, const std::function<bool(const Credential&)>& pred)
{
    if (!cfg || !cfg->auth_credentials_head) return std::nullopt;
    return cfg->auth_credentials_head->find_first(pred);
}

std::optional<FtpAccount> ftp_account_find(const Config* cfg, const std::function<bool(const FtpAccount&)>& pred)
{
    if (!cfg || !cfg->ftp_accounts_head) return std::nullopt;
    return cfg->ftp_accounts_head->find_first(pred);
}
