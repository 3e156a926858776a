#include "config/config.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "config/regex.h"
#include "config/runtime_settings.h"
#include "runtime/ascii.h"
#include "runtime/charsets.h"
#include "runtime/codecs.h"
#include "runtime/console.h"
#include "runtime/file_store.h"
#include "runtime/local_name.h"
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

// Points the record at the lists its store owns and sets the defaults that
// depend on the run; every other default is a member initialiser of Config.
void fill_defaults(ConfigStore& s, int quiet)
{
    Config& c = s.record;
    c = Config{};
    c.auth_credentials = &s.credentials;
    c.auth_credentials_head = &s.credentials;
    c.ftp_accounts = &s.ftp_accounts;
    c.ftp_accounts_head = &s.ftp_accounts;
    c.proxies = &s.proxies;
    c.allowed_ports = &s.allowed_ports;
    c.allowed_domains = &s.allowed_domains;
    c.add_file_types = &s.add_file_types;
    c.remove_file_types = &s.remove_file_types;
    c.forbid_directories = &s.forbid_directories;
    c.force_directories = &s.force_directories;
    c.form_values = &s.form_values;
    c.ignore_post_params = &s.ignore_post_params;
    c.ignore_get_params = &s.ignore_get_params;
    c.get_pages = &s.get_pages;
    c.get_webs = &s.get_webs;
    c.get_files = &s.get_files;
    c.store = &s;
    c.quiet = quiet;
    c.default_server_codepage = charset_codepage(c.default_server_encoding);
    c.default_page_codepage = charset_codepage(c.default_page_encoding);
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
    file_store_set_root("");
    config_of_thread() = g_main;
    config_publish_runtime_settings();
    if (out) *out = g_main;
}

void config_free()
{
    Config*& mine = config_of_thread();
    if (mine && g_main && mine == g_main) {
        g_main = nullptr;
        g_store.reset();
        mine = nullptr;
        config_publish_runtime_settings();
        host_dirs_free();
        local_names_forget();
        file_store_set_root("");
        return;
    }
    mine = nullptr;
}

Config* config_main()
{
    return g_main;
}

namespace {

// Guards the main record's fields that change while threads copy it.
std::mutex g_shared_fields;

ProxyEntry* next_proxy(Config* cfg)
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

}  // namespace

std::unique_ptr<Config> config_copy(const Config& src)
{
    std::lock_guard<std::mutex> guard(g_shared_fields);
    return std::make_unique<Config>(src);
}

Config*& config_of_thread()
{
    thread_local Config* mine = nullptr;
    return mine;
}

Config* config_current()
{
    Config* c = config_of_thread();
    return c ? c : g_main;
}

ProxyEntry* config_next_proxy(Config* cfg)
{
    std::lock_guard<std::mutex> guard(g_shared_fields);
    return next_proxy(cfg);
}

bool config_proxy_rotate(Config* cfg)
{
    std::lock_guard<std::mutex> guard(g_shared_fields);
    if (!cfg || cfg->rotate_proxies != 1) return false;
    const ProxyEntry* before = cfg->current_proxy;
    return next_proxy(cfg) != before;
}

ProxyEntry* config_proxy_current(const Config* cfg)
{
    std::lock_guard<std::mutex> guard(g_shared_fields);
    return cfg ? cfg->current_proxy : nullptr;
}

void config_set_method(Config* cfg, const char* method)
{
    std::lock_guard<std::mutex> guard(g_shared_fields);
    if (cfg) cfg->method = method;
}

void config_proxy_rotation_stop(Config* cfg)
{
    std::lock_guard<std::mutex> guard(g_shared_fields);
    if (cfg) cfg->rotate_proxies = 0;
}

int config_worker_count_add(Config* cfg, int delta)
{
    std::lock_guard<std::mutex> guard(g_shared_fields);
    // Readers that take no lock load it atomically.
    return std::atomic_ref<int>(cfg->number_of_threads).fetch_add(delta) + delta;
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

std::optional<std::string> base64_credentials(const char* user, const char* password)
{
    std::string joined = std::string(user != nullptr ? user : "") + ":" + (password != nullptr ? password : "");
    if (!is_ascii(joined)) {
        print_error("\"%s\" neni 7-Bitovy ASCII retezec.\n", joined.c_str());
        return std::nullopt;
    }
    return base64_encode(joined);
}
