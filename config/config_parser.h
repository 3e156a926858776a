// The configuration file: lines "key value" read into the main Config, nested
// files (IncludeConfigPart), the start lists, proxies, credential groups and
// form values, plus the loader that start-up calls and the lookup of
// configured form values.
//
// The work is spread over modules named for what they hold: key_table (one
// row per key, generic setters), config_files (line reading and includes),
// start_entries (GetPage/GetWeb/GetFile and URL templates), accounts
// (credential and FTP groups, proxies) and form_values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

// The state that one config_load passes through every file it reads: the two
// group states (bit sets of the keys seen: realm/server 1, user 2, password 4;
// 8 is the permanent error state), the group records under construction, the
// current proxy, the unknown-line total and the chain of files being read.
struct ConfigParseContext {
    int create_root = 1;       // 1: FileRoot is created
    int unknown_total = 0;
    char auth_state = 0;
    char ftp_state = 0;
    Credential auth_record;    // under construction while auth_state is 1..6
    FtpAccount ftp_record;     // under construction while ftp_state is 1..6
    ProxyEntry* current_proxy = nullptr;
    std::vector<std::string> file_chain;  // resolved paths of the files being read, outermost first
};

// Deepest nesting of IncludeConfigPart files.
constexpr int kConfigMaxIncludeDepth = 16;

// Fills a fresh main Config with its defaults, reads `path` (absolute, or
// relative to `dir`, the program's directory ending in "/") into it and
// finishes the derived settings. `create_root` 1 makes FileRoot be created;
// `quiet` is 0 when the command line asked for verbose output. Returns 1, or
// -1 when the file cannot be opened (the open message has been printed).
int config_load(Config** out, const char* dir, const char* path, int create_root, int quiet);

// Parses one file into `*cfg`: 1 at its end, -1 when it cannot be opened.
// Relative names in the file are taken relative to `dir`.
int config_parse_file(const char* dir, const char* path, Config** cfg, ConfigParseContext& ctx);

// The callback that expands URL templates: the first generated address of a
// template becomes a start entry (`*first` := 0), every later one is handed
// to the queue hook at once. `web` 1 for GetWeb, 0 for GetPage.
// Fits PatternUrlCallback (config/url_template.h).
void config_add_generated_url(char** url, const char* post_data, Config** cfg, char web, int* first);

// What loading needs from the crawl engine's queue, which lies above the
// configuration: the addresses of a URL template after its first become
// jobs as they are generated (`queue_start`, `web` as above), and after
// loading the display line of every queued job is listed (`queued_lines`).
// The engine installs them before loading; without them those addresses
// are dropped and the listing holds only the start entries.
struct ConfigQueueHooks {
    void (*queue_start)(const StartUrl& entry, bool web) = nullptr;
    std::vector<std::string> (*queued_lines)() = nullptr;
};
void config_set_queue_hooks(const ConfigQueueHooks& hooks);

// The configured value of a form field: the first FormValue of that `kind`
// (0 GET, 2 POST) whose name equals `name` exactly. A use-once value is
// handed out once. nullptr when none. Callers hold lock_form_values.
const char* form_data_lookup(const char* name, int kind);

// Start-up's loader: reads the configuration named by the confpath option
// (`confpath`, may be nullptr) or else `program_dir` + "Harvel.conf".
// Ends the process through config_exit with 1 when the file cannot be opened
// (after the message, and the usage text through `usage` for the default
// file), 15 without FileRoot, 16 without DefaultPage. Returns the main record.
using ConfigUsageFn = void (*)();
Config* config_startup_load(const char* program_dir, const char* confpath, int quiet, ConfigUsageFn usage);

// Every end of the process that configuration reading causes goes through
// config_exit, which calls the installed handler (start-up installs one that
// restores the console first and does not return) and then platform_exit.
using ConfigExitHandler = void (*)(int code);
void config_set_exit_handler(ConfigExitHandler handler);
[[noreturn]] void config_exit(int code);
