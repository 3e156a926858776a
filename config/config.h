// The run's configuration: one record holding every setting, the lists built
// from the configuration file, a few fixed settings and a little per-thread
// scratch text of the HTTP transport.
//
// The record is trivially copyable on purpose: every crawl worker and segment
// thread works on a flat copy of it (config_copy), in which numbers, flags
// and character arrays are private to the thread, while texts, lists and
// compiled expressions stay shared with the main thread's record. Texts are
// `const char*` (nullptr = absent) owned by the ConfigStore of the main
// record; lists are pointers to containers owned by that store. Only the main
// record frees the shared parts (config_free); a copy owns nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "config/statistics_level.h"
#include "runtime/fetch_types.h"  // SourceUrl, Address
#include "runtime/url.h"          // kUrlSchemeSize

struct Regex;        // compiled regular expression (config/regex.h)
struct ConfigStore;  // owner of everything the record points at (config.cpp)

// Shared method constants, compared by identity: `cfg->method == kMethodHead`.
extern const char kMethodGet[];   // "GET"
extern const char kMethodPost[];  // "POST"
extern const char kMethodHead[];  // "HEAD"

// One configured start entry (get_pages, get_webs, get_files).
struct StartUrl {
    Address address;                       // POST data: the text after the value's last blank
    std::string charset;                   // conf_file_encoding when the entry was read
    std::string display_url;               // address_display_line
    const char* method = kMethodGet;       // kMethodPost / kMethodHead / kMethodGet
    SourceUrl* sources = nullptr;          // GetFile only: the mirror ring, first node = own address
};

// A configured form-field value (FormGetData kind 0, FormPostData kind 2).
// `use` is changed by workers under lock_form_values.
struct FormValue {
    std::string name;
    std::optional<std::string> value;  // absent when the line had no "="
    int use = 0;                       // 0 any number of times, 1 once, 2 used
    int kind = 0;                      // 0 GET form, 2 POST form
};

// Proxy types.
enum : int {
    kProxyWeb = 0,     // HTTP CONNECT tunnel ("web")
    kProxyDirect = 1,  // plain HTTP proxy given absolute addresses ("direct")
    kProxySocks4 = 2,
    kProxySocks5 = 3,
};

struct ProxyEntry {
    std::string host;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> token;  // Base64 of user ":" password once both are known
    int type = kProxyWeb;
    int port = 0;                      // 0 until set
};

// The Basic token of user ":" password (Base64), or nothing (with a message)
// when the joined text is not 7-bit ASCII. Proxy entries and the transport's
// Basic authentication both use it.
std::optional<std::string> base64_credentials(const char* user, const char* password);

struct Credential {
    std::string user;
    std::string password;
    std::string realm;  // AuthentRealm value, or host ":" port for credentials from an address
    bool from_address = false;  // written in an address: answers that host and port alone
};

struct FtpAccount {
    std::string user;
    std::string password;
    std::string server;  // host ":" port; ":21" appended to a value without ":"
};

// A list that worker threads append to at run time (credentials and FTP
// accounts learnt from addresses). Every Config copy points at the same list,
// so what one thread adds all see. Records never move once appended. `Key`
// names the field that append_unique compares; the keys are kept in a set,
// because a template or a page may hand over a great many addresses that
// each carry credentials, and a walk over the list per address would make
// that quadratic.
template <class T, std::string T::*Key>
class LockedList {
public:
    void append(T item)
    {
        std::lock_guard<std::mutex> g(lock_);
        keys_.insert(item.*Key);
        items_.push_back(std::move(item));
    }
    // Appends unless a record with the same key is already there; true when appended.
    bool append_unique(T item)
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!keys_.insert(item.*Key).second) return false;
        items_.push_back(std::move(item));
        return true;
    }
    // First record for which `pred` holds, copied out under the lock.
    std::optional<T> find_first(const std::function<bool(const T&)>& pred) const
    {
        std::lock_guard<std::mutex> g(lock_);
        for (const T& it : items_)
            if (pred(it)) return it;
        return std::nullopt;
    }
    std::vector<T> snapshot() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return std::vector<T>(items_.begin(), items_.end());
    }
    size_t size() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return items_.size();
    }

private:
    mutable std::mutex lock_;
    std::deque<T> items_;
    std::unordered_set<std::string> keys_;  // the Key of every record in items_
};

using CredentialList = LockedList<Credential, &Credential::realm>;
using FtpAccountList = LockedList<FtpAccount, &FtpAccount::server>;
using StringList = std::vector<std::string>;
using PortList = std::vector<uint16_t>;
using StartList = std::deque<StartUrl>;
using ProxyList = std::deque<ProxyEntry>;
using FormValueList = std::deque<FormValue>;

// The default schemes a start entry may name.
extern const char* const kDefaultProtocols[];

// Sizes of the fixed character fields (each holds that many bytes with its NUL).
constexpr size_t kHttpVersionSize = 9;
constexpr size_t kHeaderEndSize = 10;
constexpr size_t kStateFileNameSize = 1001;
constexpr size_t kEncodingNameSize = 1004;

// Every setting of a run. Field order follows the configuration's reference
// table; "inv" flags hold 0 when the key's value was exactly "on", 1 otherwise
// (only adjust_html and url_patterns hold 1 for on).
struct Config {
    CredentialList* auth_credentials = nullptr;         // AuthentRealm/User/Pass; config_keep_address_credentials adds those of addresses
    CredentialList* auth_credentials_head = nullptr;    // the same program-wide list (handle kept for every thread)
    FtpAccountList* ftp_accounts = nullptr;             // FTPServer/UserName/Password; config_keep_address_credentials adds those of ftp addresses
    FtpAccountList* ftp_accounts_head = nullptr;        // the same program-wide list
    ProxyList* proxies = nullptr;                       // proxy servers in configuration order
    ProxyEntry* current_proxy = nullptr;                // proxy in use (nullptr = direct); use the main record's
    int rotate_proxies = 1;                             // 1: a failed proxy connection moves on to the next
    char http_version[kHttpVersionSize] = "HTTP/1.1";   // "HTTP/1.1" or "HTTP/1.0"
    int max_doc_size = 1048576;                         // MaxDocSize, bytes
    int min_doc_size = 0;                               // MinDocSize, bytes
    char header_end[kHeaderEndSize] = "";               // per-thread scratch of the HTTP get operation
    int header_end_extra = 0;                           // per-thread scratch: length of header_end minus 1
    uint8_t adjust_html = 1;                            // AdjustHTML, 1 = on
    uint8_t url_patterns = 0;                           // RegExp, 1 = on
    int max_hops = 256;                                 // MaxHops, at most 2048
    int max_attempts = 10;                              // connection attempts
    const char* method = kMethodGet;                    // Method / AddFileType: kMethodGet/Post/Head
    const char* file_root = nullptr;                    // FileRoot: absolute, ends in "/"
    const char* default_page = "index.htm";             // DefaultPage
    const char* force_referer = nullptr;                // ForceReferer
    int accept_compressed = 0;                          // AcceptCompressedData, inv (compared without case)
    int number_of_threads = 2;                          // NumberOfThreads, 1..500
    int connection_timeout = 8;                         // ConnectionTimeout, seconds; 0 = none
    int one_file_threads = 0;                           // OneFileDownloadThreads
    int one_file_max_pieces = 1;                        // OneFileMaxNrOfPieces, never below 1
    int one_file_piece_min_size = 20480;                // OneFilePieceMinSize
    int one_file_min_size = 100000;                     // OneFileMinSize
    int save_partial = 0;                               // SavePartialDownloadedFiles, inv
    const Regex* compare_regexp = nullptr;              // CompareRegExp
    const Regex* url_regexp = nullptr;                  // UrlRegExp
    const Regex* url_not_regexp = nullptr;              // UrlNotRegExp
    const Regex* url_regexp_not_for_download = nullptr;  // UrlRegExpNotForDownload
    int follow_outside = 1;                             // FollowOutside, inv
    int save_errors = 1;                                // SaveErrors, inv
    int follow_outside_in_domain = 1;                   // FollowOutsideInDomain, inv
    int follow_outside_in_protocol = 1;                 // FollowOutsideInProtocol, inv
    int follow_outside_in_port = 1;                     // FollowOutsideInPort, inv
    int method_head = 0;                                // Method: 1 = only probe (HEAD)
    int nbof_dirs_down = -1;                            // NbofDirs without "+"; -1 = no limit
    int nbof_dirs_up = -1;                              // NbofDirs with "+"; -1 = no limit
    int nbof_out_dirs_min = -1;                         // NbofOutDirs with "+"; -1 = no limit
    int nbof_out_dirs_max = -1;                         // NbofOutDirs without "+"; -1 = no limit
    PortList* allowed_ports = nullptr;                  // AllowedPort and the port of every GetWeb entry
    StringList* allowed_domains = nullptr;              // AllowedDomain and the host of every GetWeb entry
    StringList* add_file_types = nullptr;               // AddFileType (+ "/" when not empty after loading)
    StringList* remove_file_types = nullptr;            // RemoveFileType
    StringList* forbid_directories = nullptr;           // ForbidDirectory, each "/dir/"
    StringList* force_directories = nullptr;            // ForceDirectory, each "/dir/"
    int info_source_page = 0;                           // InfoSourcePage, inv
    int parse_forms = 0;                                // ParseForms, inv
    int form_generate_variants = 0;                     // FormGenerateVariants, inv
    int server_side_cache = 1;                          // ServerSideCache, inv
    int preserve_files = 1;                             // PreserveFiles, inv
    int save_links_relative = 0;                        // SaveLinksRelative, inv
    int file_part_start = 0;                            // FilePart first number
    int file_part_end = 0;                              // FilePart second number
    int file_resume = 1;                                // FileResume, inv
    int only_after_creation_time = 1;                   // OnlyAfterCreationTime, inv
    int create_directory_structure = 0;                 // CreateDirectoryStructure, inv
    int make_web_browsable = 1;                         // MakeWebBrowsable, inv
    int follow_all_mms = 0;                             // FollowAllMMS, inv
    const char* stats_file = nullptr;                   // SaveStatsToFile
    FormValueList* form_values = nullptr;               // FormGetData, FormPostData
    int range_queue_threshold = 50000000;               // bytes split at once; the far end of a file comes in ranges of this size
    int max_stream_size = 100000000;                    // size bound of the MMS get operation
    int max_bandwidth = 0;                              // MaxBandWidth, bytes/s; 0 = no limit
    int process_pdf = 0;                                // ProcessPDFFiles, inv
    int process_flash = 0;                              // ProcessFlashFiles, inv
    int mms_video_save = 0;                             // MMSVideoSave: 0 full, 1 no, 2 best
    int quiet = 1;                                      // VerboseOutput inverted; 0 = verbose
    char saved_url_file[kStateFileNameSize] = "Harvel.crc";  // SavedUrlFileRun
    char for_save_url_file[kStateFileNameSize] = "Harvel.url";  // ForSaveUrlFileRun
    char stats_file_run[kStateFileNameSize] = "Harvel.stats";  // StatsFileRun
    int ftp_save_dir_index = 0;                         // FTPSaveDirIndex, inv
    int save_state_on_interrupt = 1;                    // DoNotSaveFilesRun inverted: "on" gives 0
    int thread_online_changes = 0;                      // ThreadOnlineChanges, inv; 1 when number_of_threads < 2
    int form_variants_number = 100;                     // FormVariantsNumber; 0 = no bound
    char conf_file_encoding[kEncodingNameSize] = "UTF-8";  // ConfFileEncoding
    int server_overloaded_timeout_ms = 2000;            // ServerOverloadedTimeOut, milliseconds
    char default_server_encoding[kEncodingNameSize] = "UTF-8";  // DefaultServerEncoding
    int default_server_codepage = 0;                    // code page of default_server_encoding (set with the defaults)
    char default_page_encoding[kEncodingNameSize] = "UTF-8";  // DefaultPageEncoding
    int default_page_codepage = 0;                      // set with the defaults; also the code page of local file names
    int ftp_active_mode = 0;                            // 0: FTP always passive
    int max_cookies_length = 4096;                      // MaxCookiesLength, never below 2048
    StringList* ignore_post_params = nullptr;           // IgnorePostParam
    StringList* ignore_get_params = nullptr;            // IgnoreGetParam
    int autosave_minutes = 5;                           // AutoSave; 0 = no autosave thread
    int statistics_level = STATS_LEVEL_ALL;             // Statistics: the reporter level the engine selects
    StartList* get_pages = nullptr;                     // GetPage
    StartList* get_webs = nullptr;                      // GetWeb
    StartList* get_files = nullptr;                     // GetFile
    const char* const* protocols = kDefaultProtocols;   // nullptr-terminated scheme names a start entry may name

    ConfigStore* store = nullptr;                       // owner of the shared parts; only the main record's store is freed
};

static_assert(std::is_trivially_copyable_v<Config>, "Config is copied flat per thread");

// Owner of every shared part of the main configuration. Texts never move once
// stored, so the `const char*` fields stay valid until config_free.
struct ConfigStore {
    Config record{};
    std::deque<std::string> texts;
    CredentialList credentials;
    FtpAccountList ftp_accounts;
    ProxyList proxies;
    PortList allowed_ports;
    StringList allowed_domains;
    StringList add_file_types;
    StringList remove_file_types;
    StringList forbid_directories;
    StringList force_directories;
    FormValueList form_values;
    StringList ignore_post_params;
    StringList ignore_get_params;
    StartList get_pages;
    StartList get_webs;
    StartList get_files;
    std::deque<SourceUrl> sources;  // nodes of every GetFile ring
    std::vector<std::unique_ptr<Regex, void (*)(Regex*)>> regexes;

    // Copies `text` into the store and returns the stable copy.
    const char* keep(std::string text);
};

// Creates the main record with its defaults, makes it the program-wide main
// record and the calling thread's Config. The statistics are the engine's:
// it selects their reporter from statistics_level once the record is loaded.
// `quiet` is 1 unless the command line asked for verbose output.
void config_set_defaults(Config** out, int quiet);

// Frees the calling thread's Config. For the main record this frees every
// shared part and the host-directory registry; a copy is only detached (its
// owner frees the flat copy). The thread's Config pointer becomes nullptr.
void config_free();

// The main thread's record (nullptr before config_set_defaults). The keyboard
// and autosave threads, which have no copy, read this one.
Config* config_main();

// A flat per-thread copy of `src`: scalars private, shared parts shared.
std::unique_ptr<Config> config_copy(const Config& src);

// The calling thread's Config, else the main record.
Config* config_current();

// The calling thread's own record: nullptr for threads that have no copy
// (autosave, keyboard), which read the main record.
Config*& config_of_thread();

// Fields of the main record that threads change while new threads copy the
// record (the proxy rotation, the worker count): changed only through these,
// under the lock that config_copy holds while it copies.

// Moves current_proxy of the main record on to the next proxy, wrapping, when
// rotate_proxies is 1; returns the new current proxy (nullptr when none).
ProxyEntry* config_next_proxy(Config* cfg);
// config_next_proxy; true when the current proxy changed.
bool config_proxy_rotate(Config* cfg);
ProxyEntry* config_proxy_current(const Config* cfg);
// A proxy that answered stays the current one.
void config_proxy_rotation_stop(Config* cfg);
// Adds `delta` to number_of_threads; returns the new count.
int config_worker_count_add(Config* cfg, int delta);
// The default method of the links a run admits (a start entry's choice):
// workers kept between runs copy the record again when the next run opens.
void config_set_method(Config* cfg, const char* method);

// Convenience for readers of the credential lists.
std::optional<Credential> credential_find(const Config* cfg, const std::function<bool(const Credential&)>& pred);
std::optional<FtpAccount> ftp_account_find(const Config* cfg, const std::function<bool(const FtpAccount&)>& pred);
