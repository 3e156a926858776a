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
#include <vector>

#include "runtime/fetch_types.h"  // SourceUrl

struct Regex;        // compiled regular expression (engine/regex.h)
struct ConfigStore;  // owner of everything the record points at (config.cpp)

// Shared method constants, compared by identity: `cfg->method == kMethodHead`.
extern const char kMethodGet[];   // "GET"
extern const char kMethodPost[];  // "POST"
extern const char kMethodHead[];  // "HEAD"

// One configured start entry (get_pages, get_webs, get_files).
struct StartUrl {
    std::string scheme;                    // upper case, as url_split gives it ("HTTP")
    std::string host;
    std::string path;
    std::string charset;                   // conf_file_encoding when the entry was read
    std::optional<std::string> query;
    std::optional<std::string> post_data;  // text after the value's last blank
    std::string display_url;               // display form of url_format_line
    const char* method = kMethodGet;       // kMethodPost / kMethodHead / kMethodGet
    int port = 0;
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

struct Credential {
    std::string user;
    std::string password;
    std::string realm;  // AuthentRealm value, or host ":" port for credentials from an address
};

struct FtpAccount {
    std::string user;
    std::string password;
    std::string server;  // host ":" port; ":21" appended to a value without ":"
};

// A list that worker threads append to at run time (credentials and FTP
// accounts learnt from addresses). Every Config copy points at the same list,
// so what one thread adds all see. Records never move once appended.
template <class T>
struct LockedList {
    mutable std::mutex lock;
    std::deque<T> items;

    void append(T item)
    {
        std::lock_guard<std::mutex> g(lock);
        items.push_back(std::move(item));
    }
    // Appends unless a record with the same key is already there; true when appended.
    template <class Key>
    bool append_unique(T item, Key key)
    {
        std::lock_guard<std::mutex> g(lock);
        for (const T& it : items)
            if (key(it) == key(item)) return false;
        items.push_back(std::move(item));
        return true;
    }
    // First record for which `pred` holds, copied out under the lock.
    std::optional<T> find_first(const std::function<bool(const T&)>& pred) const
    {
        std::lock_guard<std::mutex> g(lock);
        for (const T& it : items)
            if (pred(it)) return it;
        return std::nullopt;
    }
    std::vector<T> snapshot() const
    {
        std::lock_guard<std::mutex> g(lock);
        return std::vector<T>(items.begin(), items.end());
    }
    size_t size() const
    {
        std::lock_guard<std::mutex> g(lock);
        return items.size();
    }
};

using CredentialList = LockedList<Credential>;
using FtpAccountList = LockedList<FtpAccount>;
using StringList = std::vector<std::string>;
using PortList = std::vector<uint16_t>;
using StartList = std::deque<StartUrl>;
using ProxyList = std::deque<ProxyEntry>;
using FormValueList = std::deque<FormValue>;

// Sizes of the fixed character fields (each holds that many bytes with its NUL).
constexpr size_t kSchemeFieldSize = 10;
constexpr size_t kHttpVersionSize = 9;
constexpr size_t kHeaderEndSize = 10;
constexpr size_t kStateFileNameSize = 1001;
constexpr size_t kEncodingNameSize = 1004;

// Every setting of a run. Field order follows the configuration's reference
// table; "inv" flags hold 0 when the key's value was exactly "on", 1 otherwise
// (only adjust_html and url_patterns hold 1 for on).
struct Config {
    CredentialList* auth_credentials;       // AuthentRealm/User/Pass; config_keep_address_credentials adds those of addresses
    CredentialList* auth_credentials_head;  // the same program-wide list (handle kept for every thread)
    FtpAccountList* ftp_accounts;           // FTPServer/UserName/Password; config_keep_address_credentials adds those of ftp addresses
    FtpAccountList* ftp_accounts_head;      // the same program-wide list
    ProxyList* proxies;                     // proxy servers in configuration order
    ProxyEntry* current_proxy;              // proxy in use (nullptr = direct); use the main record's
    int rotate_proxies;                     // 1: a failed proxy connection moves on to the next
    char current_scheme[kSchemeFieldSize];  // per-thread scratch of the connection layer
    char http_version[kHttpVersionSize];    // "HTTP/1.1" or "HTTP/1.0"
    int max_doc_size;                       // MaxDocSize, bytes
    int min_doc_size;                       // MinDocSize, bytes
    char header_end[kHeaderEndSize];        // per-thread scratch of the HTTP get operation
    int header_end_extra;                   // per-thread scratch: length of header_end minus 1
    uint8_t adjust_html;                    // AdjustHTML, 1 = on
    uint8_t url_patterns;                   // RegExp, 1 = on
    int max_hops;                           // MaxHops, at most 2048
    int max_attempts;                       // connection attempts
    const char* method;                     // Method / AddFileType: kMethodGet/Post/Head
    const char* file_root;                  // FileRoot: absolute, ends in "/"
    const char* default_page;               // DefaultPage
    const char* force_referer;              // ForceReferer
    int accept_compressed;                  // AcceptCompressedData, inv (compared without case)
    int number_of_threads;                  // NumberOfThreads, 1..500
    int connection_timeout;                 // ConnectionTimeout, seconds; 0 = none
    int one_file_threads;                   // OneFileDownloadThreads
    int one_file_max_pieces;                // OneFileMaxNrOfPieces, never below 1
    int one_file_piece_min_size;            // OneFilePieceMinSize
    int one_file_min_size;                  // OneFileMinSize
    int save_partial;                       // SavePartialDownloadedFiles, inv
    const Regex* compare_regexp;            // CompareRegExp
    const Regex* url_regexp;                // UrlRegExp
    const Regex* url_not_regexp;            // UrlNotRegExp
    const Regex* url_regexp_not_for_download;  // UrlRegExpNotForDownload
    int follow_outside;                     // FollowOutside, inv
    int save_errors;                        // SaveErrors, inv
    int follow_outside_in_domain;           // FollowOutsideInDomain, inv
    int follow_outside_in_protocol;         // FollowOutsideInProtocol, inv
    int follow_outside_in_port;             // FollowOutsideInPort, inv
    int method_head;                        // Method: 1 = only probe (HEAD)
    int nbof_dirs_down;                     // NbofDirs without "+"; -1 = no limit
    int nbof_dirs_up;                       // NbofDirs with "+"; -1 = no limit
    int nbof_out_dirs_min;                  // NbofOutDirs with "+"; -1 = no limit
    int nbof_out_dirs_max;                  // NbofOutDirs without "+"; -1 = no limit
    PortList* allowed_ports;                // AllowedPort and the port of every GetWeb entry
    StringList* allowed_domains;            // AllowedDomain and the host of every GetWeb entry
    StringList* add_file_types;             // AddFileType (+ "/" when not empty after loading)
    StringList* remove_file_types;          // RemoveFileType
    StringList* forbid_directories;         // ForbidDirectory, each "/dir/"
    StringList* force_directories;          // ForceDirectory, each "/dir/"
    int info_source_page;                   // InfoSourcePage, inv
    int parse_forms;                        // ParseForms, inv
    int form_generate_variants;             // FormGenerateVariants, inv
    int server_side_cache;                  // ServerSideCache, inv
    int preserve_files;                     // PreserveFiles, inv
    int save_links_relative;                // SaveLinksRelative, inv
    int file_part_start;                    // FilePart first number
    int file_part_end;                      // FilePart second number
    int file_resume;                        // FileResume, inv
    int only_after_creation_time;           // OnlyAfterCreationTime, inv
    int create_directory_structure;         // CreateDirectoryStructure, inv
    int make_web_browsable;                 // MakeWebBrowsable, inv
    int follow_all_mms;                     // FollowAllMMS, inv
    const char* stats_file;                 // SaveStatsToFile
    FormValueList* form_values;             // FormGetData, FormPostData
    int range_queue_threshold;              // bytes of one split download beyond which range jobs are queued
    int max_stream_size;                    // size bound of the MMS get operation
    int max_bandwidth;                      // MaxBandWidth, bytes/s; 0 = no limit
    int process_pdf;                        // ProcessPDFFiles, inv
    int process_flash;                      // ProcessFlashFiles, inv
    int mms_video_save;                     // MMSVideoSave: 0 full, 1 no, 2 best
    int quiet;                              // VerboseOutput inverted; 0 = verbose
    char saved_url_file[kStateFileNameSize];     // SavedUrlFileRun
    char for_save_url_file[kStateFileNameSize];  // ForSaveUrlFileRun
    char stats_file_run[kStateFileNameSize];     // StatsFileRun
    int ftp_save_dir_index;                 // FTPSaveDirIndex, inv
    int save_state_on_interrupt;            // DoNotSaveFilesRun inverted: "on" gives 0
    int thread_online_changes;              // ThreadOnlineChanges, inv; 1 when number_of_threads < 2
    int form_variants_number;               // FormVariantsNumber; 0 = no bound
    char conf_file_encoding[kEncodingNameSize];  // ConfFileEncoding
    int server_overloaded_timeout_ms;       // ServerOverloadedTimeOut, milliseconds
    char default_server_encoding[kEncodingNameSize];  // DefaultServerEncoding
    int default_server_codepage;
    char default_page_encoding[kEncodingNameSize];  // DefaultPageEncoding
    int default_page_codepage;              // also the code page of local file names
    int ftp_active_mode;                    // 0: FTP always passive
    int max_cookies_length;                 // MaxCookiesLength, never below 2048
    StringList* ignore_post_params;         // IgnorePostParam
    StringList* ignore_get_params;          // IgnoreGetParam
    int autosave_minutes;                   // AutoSave; 0 = no autosave thread
    StartList* get_pages;                   // GetPage
    StartList* get_webs;                    // GetWeb
    StartList* get_files;                   // GetFile
    const char* const* protocols;           // nullptr-terminated scheme names a start entry may name

    ConfigStore* store;  // owner of the shared parts; only the main record's store is freed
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

// The default schemes a start entry may name.
extern const char* const kDefaultProtocols[];

// Creates the main record with its defaults, makes it the program-wide main
// record and the calling thread's Config, and sets statistics level 3.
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

// Bounded copy into a fixed character field (always NUL-terminated).
template <size_t N>
void config_set_field(char (&field)[N], const char* value)
{
    size_t i = 0;
    if (value)
        for (; i + 1 < N && value[i]; ++i) field[i] = value[i];
    field[i] = '\0';
}

// Moves current_proxy of the main record on to the next proxy, wrapping, when
// rotate_proxies is 1; returns the new current proxy (nullptr when none).
ProxyEntry* config_next_proxy(Config* cfg);

// Convenience for readers of the credential lists.
std::optional<Credential> credential_find(const Config* cfg, const std::function<bool(const Credential&)>& pred);
std::optional<FtpAccount> ftp_account_find(const Config* cfg, const std::function<bool(const FtpAccount&)>& pred);
