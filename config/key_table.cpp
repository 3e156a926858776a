#include "config/key_table.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <variant>

#include "config/accounts.h"
#include "config/config_files.h"
#include "config/form_values.h"
#include "config/regex.h"
#include "config/runtime_settings.h"
#include "config/start_entries.h"
#include "runtime/ascii.h"
#include "runtime/charsets.h"
#include "runtime/console.h"
#include "runtime/file_store.h"
#include "runtime/strings.h"

namespace {

// ---------------------------------------------------------------------------
// Rows

// Everything one line's setter needs.
struct KeyEnv {
    const char* dir;          // directory of relative names in the file being read
    Config** cfg;             // handle passed on to nested files
    Config* c;                // *cfg
    ConfigParseContext& ctx;
    const char* literal;      // the matched key literal, for messages
};

// A side of a range whose values leave the field as it is.
constexpr int kKeep = INT_MIN;

// Upper bounds of numbers whose keys name none of their own. Each is far
// above any useful value and low enough that what the program computes from
// the number (a limit plus or minus one, seconds in milliseconds, a size plus
// a header) still fits an int.
constexpr int kMaxDepthLimit = 1 << 20;      // "/" in a path: one that deep is over a megabyte long
constexpr int kMaxSize = 1073741823;         // bytes: MaxDocSize's "no limit"
constexpr int kMaxTimeoutSeconds = 86400;    // a day
constexpr int kMaxThreads = 500;             // as NumberOfThreads
constexpr int kMaxPieces = 65536;
constexpr int kMaxFormVariants = INT_MAX - 1;  // this number plus one combinations

// How a number key takes its value n: from `min` to `max` the field becomes
// n times `scale`; below `min` it becomes `low`, above `max` `high` (kKeep:
// the field stays as it is).
struct NumberRange {
    int min = INT_MIN;
    int max = INT_MAX;
    int low = kKeep;
    int high = kKeep;
    int scale = 1;
};

using StateFileField = char (Config::*)[kStateFileNameSize];
using KeyField = std::variant<std::monostate, int Config::*, const char* Config::*, StringList* Config::*,
                              const Regex* Config::*, StateFileField>;

struct KeyRow;
using KeySetter = void (*)(KeyEnv& env, const KeyRow& row, const std::string& value);
using KeyGate = bool (*)(const KeyEnv& env);

struct KeyRow {
    const char* literal;  // matched case-blind at the line's start
    KeySetter set;
    KeyField field = {};  // the field of a generic setter
    NumberRange range = {};
    KeyGate open = nullptr;  // when set, the key is only tested while this holds
};

// Decimal conversion: optional leading blanks and sign, then the leading
// digits; 0 when there are none. Values beyond int saturate.
int parse_number(const char* s)
{
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\v' || *s == '\f') ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = (*s++ == '-');
    long long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + (*s - '0');
        if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) return static_cast<int>(-v < INT_MIN ? INT_MIN : -v);
    return static_cast<int>(v > INT_MAX ? INT_MAX : v);
}

int parse_number(const std::string& s)
{
    return parse_number(s.c_str());
}

// What a number key sets for `n`; nothing when the field stays as it is.
std::optional<int> range_value(const NumberRange& r, int n)
{
    int v = n < r.min ? r.low : (n > r.max ? r.high : n * r.scale);
    if (v == kKeep) return std::nullopt;
    return v;
}

// ---------------------------------------------------------------------------
// Generic setters

// Most flags hold 0 when the value is exactly "on" and 1 for any other value.
void set_flag(KeyEnv& e, const KeyRow& row, const std::string& v)
{
    e.c->*std::get<int Config::*>(row.field) = v == "on" ? 0 : 1;
}

void set_flag_any_case(KeyEnv& e, const KeyRow& row, const std::string& v)
{
    e.c->*std::get<int Config::*>(row.field) = ascii_equal_ci(v, "on") ? 0 : 1;
}

void set_number(KeyEnv& e, const KeyRow& row, const std::string& v)
{
    if (std::optional<int> n = range_value(row.range, parse_number(v))) e.c->*std::get<int Config::*>(row.field) = *n;
}

// Split-download numbers only count with two threads or more: with fewer the
// field takes its range's `low`.
void set_split_number(KeyEnv& e, const KeyRow& row, const std::string& v)
{
    int& field = e.c->*std::get<int Config::*>(row.field);
    if (e.c->one_file_threads < 2) field = row.range.low;
    else if (std::optional<int> n = range_value(row.range, parse_number(v))) field = *n;
}

void set_text(KeyEnv& e, const KeyRow& row, const std::string& v)
{
    e.c->*std::get<const char* Config::*>(row.field) = e.c->store->keep(v);
}

void set_state_file(KeyEnv& e, const KeyRow& row, const std::string& v)
{
    copy_bounded(e.c->*std::get<StateFileField>(row.field), v.c_str());
}

void add_text(KeyEnv& e, const KeyRow& row, const std::string& v)
{
    (e.c->*std::get<StringList* Config::*>(row.field))->push_back(v);
}

// A directory is kept as "/dir/".
void add_directory(KeyEnv& e, const KeyRow& row, const std::string& v)
{
    std::string d = v;
    if (d.empty() || d.front() != '/') d.insert(d.begin(), '/');
    if (d.back() != '/') d += '/';
    (e.c->*std::get<StringList* Config::*>(row.field))->push_back(d);
}

// An expression that does not compile leaves the field empty.
void set_regex(KeyEnv& e, const KeyRow& row, const std::string& v)
{
    const Regex*& field = e.c->*std::get<const Regex* Config::*>(row.field);
    field = nullptr;
    Regex* re = regex_compile(v.c_str());
    if (!re) return;
    e.c->store->regexes.emplace_back(re, regex_free);
    field = re;
}

// ---------------------------------------------------------------------------
// Keys with rules of their own

void set_get_page(KeyEnv& e, const KeyRow&, const std::string& v) { start_add_page_or_web(e.c, v, false); }
void set_get_web(KeyEnv& e, const KeyRow&, const std::string& v) { start_add_page_or_web(e.c, v, true); }
void set_get_file(KeyEnv& e, const KeyRow&, const std::string& v) { start_add_file(e.c, v); }

// A directory limit: "+n" sets the `plus` field, any other first character
// the `plain` one; "off" and negative numbers change nothing.
void set_dirs_limit(const std::string& v, int& plain, int& plus)
{
    std::string rest = v.substr(1);
    int n = parse_number(rest);
    if (rest == "off" || n < 0) return;
    (v[0] == '+' ? plus : plain) = n < kMaxDepthLimit ? n : kMaxDepthLimit;
}

void set_nbof_dirs(KeyEnv& e, const KeyRow&, const std::string& v)
{
    set_dirs_limit(v, e.c->nbof_dirs_down, e.c->nbof_dirs_up);
}

void set_nbof_out_dirs(KeyEnv& e, const KeyRow&, const std::string& v)
{
    set_dirs_limit(v, e.c->nbof_out_dirs_max, e.c->nbof_out_dirs_min);
}

// Adding file types makes every address probed first.
void add_file_type(KeyEnv& e, const KeyRow&, const std::string& v)
{
    e.c->add_file_types->push_back(v);
    e.c->method = kMethodHead;
}

void set_auth_realm(KeyEnv& e, const KeyRow&, const std::string& v) { auth_group_line(e.ctx, e.c, kGroupKey, v); }
void set_auth_user(KeyEnv& e, const KeyRow&, const std::string& v) { auth_group_line(e.ctx, e.c, kGroupUser, v); }
void set_auth_pass(KeyEnv& e, const KeyRow&, const std::string& v) { auth_group_line(e.ctx, e.c, kGroupPass, v); }
void set_ftp_server(KeyEnv& e, const KeyRow&, const std::string& v) { ftp_group_line(e.ctx, e.c, kGroupKey, v); }
void set_ftp_user(KeyEnv& e, const KeyRow&, const std::string& v) { ftp_group_line(e.ctx, e.c, kGroupUser, v); }
void set_ftp_password(KeyEnv& e, const KeyRow&, const std::string& v) { ftp_group_line(e.ctx, e.c, kGroupPass, v); }

// A root that does not begin with "/" lies in the program's directory; it is
// created unless loading was asked not to.
void set_file_root(KeyEnv& e, const KeyRow&, const std::string& v)
{
    std::string dir = config_absolute_dir(e.dir);
    std::string root = config_join_path(dir, v);
    if (e.ctx.create_root && !directory_create(root.c_str()) && file_last_error() != EEXIST) {
        print_error("Adresar pro ukladani neexistuje.\r\nVytvorte jej prosim a program spustte znovu.\r\n");
        config_exit(3);
    }
    if (root.empty() || root.back() != '/') root += '/';
    e.c->file_root = e.c->store->keep(root);
    file_store_set_root(root);
}

// A size limit that is not above the lower one means "no limit" (1 GiB - 1),
// and no limit is higher.
void set_max_doc_size(KeyEnv& e, const KeyRow&, const std::string& v)
{
    int n = parse_number(v);
    e.c->max_doc_size = (n > 0 && n > e.c->min_doc_size && n < kMaxSize) ? n : kMaxSize;
}

void set_min_doc_size(KeyEnv& e, const KeyRow&, const std::string& v)
{
    int n = parse_number(v);
    e.c->min_doc_size = (n > 0 && n < e.c->max_doc_size) ? n : 0;
}

// Only "off" acts: unadjusted HTML cannot be browsable.
void set_adjust_html(KeyEnv& e, const KeyRow&, const std::string& v)
{
    if (v != "off") return;
    e.c->adjust_html = 0;
    e.c->make_web_browsable = 1;
}

void set_method(KeyEnv& e, const KeyRow&, const std::string& v)
{
    if (v == "Get") {
        e.c->method = kMethodGet;
        e.c->method_head = 0;
    } else if (v == "Head") {
        e.c->method = kMethodHead;
        e.c->method_head = 1;
        e.c->make_web_browsable = 1;
    }
}

void set_url_patterns(KeyEnv& e, const KeyRow&, const std::string& v)
{
    if (v == "on") e.c->url_patterns = 1;
}

// Ports and domains of the GetWeb entries so far join the first explicit one.
void add_allowed_domain(KeyEnv& e, const KeyRow&, const std::string& v)
{
    if (e.c->allowed_domains->empty())
        for (const StartUrl& s : *e.c->get_webs) e.c->allowed_domains->push_back(s.address.host);
    e.c->allowed_domains->push_back(v);
}

void add_allowed_port(KeyEnv& e, const KeyRow&, const std::string& v)
{
    if (e.c->allowed_ports->empty())
        for (const StartUrl& s : *e.c->get_webs) start_allow_port(e.c, s.address.port);
    start_allow_port(e.c, parse_number(v));
}

void set_statistics(KeyEnv& e, const KeyRow&, const std::string& v)
{
    e.c->statistics_level = stats_level_of(v.c_str());
}

// One thread cannot take changes of the thread count while it runs.
void set_thread_count(KeyEnv& e, const KeyRow&, const std::string& v)
{
    int n = parse_number(v);
    if (n <= 0) return;
    e.c->number_of_threads = n > kMaxThreads ? kMaxThreads : n;
    if (n == 1) e.c->thread_online_changes = 1;
}

void set_thread_online_changes(KeyEnv& e, const KeyRow&, const std::string& v)
{
    e.c->thread_online_changes = e.c->number_of_threads < 2 ? 1 : (v == "on" ? 0 : 1);
}

void add_form_get_value(KeyEnv& e, const KeyRow&, const std::string& v) { form_value_add(e.c, v, 0); }
void add_form_post_value(KeyEnv& e, const KeyRow&, const std::string& v) { form_value_add(e.c, v, 2); }

// "first last": a first part below 0 becomes -1, a last part below 1 30000,
// and a range that is not one leaves both 0.
void set_file_part(KeyEnv& e, const KeyRow&, const std::string& v)
{
    size_t blank = v.find(' ');
    if (blank == std::string::npos) return;
    int start = parse_number(v);
    int end = parse_number(v.c_str() + blank + 1);
    start = start < 0 ? -1 : start;
    end = end < 1 ? 30000 : end;
    if (start >= end) start = end = 0;
    e.c->file_part_start = start;
    e.c->file_part_end = end;
}

// Browsable copies need adjusted HTML and whole bodies (no HEAD-only run).
void set_make_web_browsable(KeyEnv& e, const KeyRow&, const std::string& v)
{
    e.c->make_web_browsable = (e.c->adjust_html != 0 && e.c->method != kMethodHead && v == "on") ? 0 : 1;
}

void set_stats_file(KeyEnv& e, const KeyRow&, const std::string& v)
{
    e.c->stats_file = e.c->store->keep(v == "on" ? std::string("statistics.txt") : v);
}

void add_proxy(KeyEnv& e, const KeyRow&, const std::string& v) { proxy_add(e.c, e.ctx, v); }
void set_proxy_user(KeyEnv& e, const KeyRow&, const std::string& v) { proxy_set_user(*e.ctx.current_proxy, v); }
void set_proxy_pass(KeyEnv& e, const KeyRow&, const std::string& v) { proxy_set_password(*e.ctx.current_proxy, v); }
void set_proxy_type(KeyEnv& e, const KeyRow&, const std::string& v) { proxy_set_type(e.c, e.ctx.current_proxy, v); }

void set_proxy_port(KeyEnv& e, const KeyRow& row, const std::string& v)
{
    if (std::optional<int> n = range_value(row.range, parse_number(v))) e.ctx.current_proxy->port = *n;
}

// Any limit is at least 10240 bytes per second.
void set_max_bandwidth(KeyEnv& e, const KeyRow&, const std::string& v)
{
    int n = parse_number(v);
    if (n > 10239) e.c->max_bandwidth = n < kMaxSize ? n : kMaxSize;
    else if (n >= 1) e.c->max_bandwidth = 10240;
}

void set_mms_video_save(KeyEnv& e, const KeyRow&, const std::string& v)
{
    if (v == "full") e.c->mms_video_save = 0;
    else if (v == "best") e.c->mms_video_save = 2;
    else if (v == "no") e.c->mms_video_save = 1;
}

// The command line's request for verbose output wins over the file.
void set_verbose_output(KeyEnv& e, const KeyRow&, const std::string& v)
{
    if (e.c->quiet == 1) e.c->quiet = v == "on" ? 0 : 1;
}

void include_config_part(KeyEnv& e, const KeyRow&, const std::string& v)
{
    config_parse_file(e.dir, v.c_str(), e.cfg, e.ctx);
}

// An unknown charset keeps the previous one, with a message saying which.
template <size_t N>
void set_charset(KeyEnv& e, const std::string& value, char (&name)[N], int* codepage, const char* kept_note)
{
    int cp = charset_codepage(value.c_str());
    if (cp != 0) {
        copy_bounded(name, value.c_str());
        if (codepage) *codepage = cp;
        config_publish_runtime_settings();
        return;
    }
    print_error("Zadane kodovani %s v parametru %s neni podporovano.\nZadejte prosim jine kodovani.\n%s %s\n",
                value.c_str(), e.literal, kept_note, name);
}

void set_conf_file_encoding(KeyEnv& e, const KeyRow&, const std::string& v)
{
    set_charset(e, v, e.c->conf_file_encoding, nullptr, "Pro praci s konfiguracnim souborem bude vyuzito kodovani");
}

void set_server_encoding(KeyEnv& e, const KeyRow&, const std::string& v)
{
    set_charset(e, v, e.c->default_server_encoding, &e.c->default_server_codepage, "Defaultni kodovani je nastaveno na");
}

void set_page_encoding(KeyEnv& e, const KeyRow&, const std::string& v)
{
    set_charset(e, v, e.c->default_page_encoding, &e.c->default_page_codepage, "Defaultni kodovani je nastaveno na");
}

// ---------------------------------------------------------------------------
// Gates: keys that are not tested at all in some states (their lines then
// count as unknown unless a later key matches)

bool auth_open(const KeyEnv& e) { return e.ctx.auth_state != 8; }
bool ftp_open(const KeyEnv& e) { return e.ctx.ftp_state != 8; }
bool forms_open(const KeyEnv& e) { return e.c->parse_forms == 0; }
bool proxy_open(const KeyEnv& e) { return e.ctx.current_proxy != nullptr; }

// ---------------------------------------------------------------------------
// The table, in test order: the first literal that begins the line wins.
// Most literals end in a blank, so "Key value" needs the blank (a tab does
// not do); four have none.

const KeyRow kKeys[] = {
    {"GetPage ", set_get_page},
    {"GetWeb ", set_get_web},
    {"FollowOutside ", set_flag, &Config::follow_outside},
    {"NbofDirs ", set_nbof_dirs},
    {"NbofOutDirs ", set_nbof_out_dirs},
    {"AddFileType ", add_file_type},
    {"RemoveFileType ", add_text, &Config::remove_file_types},
    {"DefaultPage ", set_text, &Config::default_page},
    {"AuthentRealm ", set_auth_realm, {}, {}, auth_open},
    {"AuthentUser ", set_auth_user},
    {"AuthentPass ", set_auth_pass},
    {"FileRoot ", set_file_root},
    {"MaxDocSize ", set_max_doc_size},
    {"AdjustHTML ", set_adjust_html},
    {"ForbidDirectory ", add_directory, &Config::forbid_directories},
    {"ForceDirectory ", add_directory, &Config::force_directories},
    {"MaxHops ", set_number, &Config::max_hops, {.min = 0, .max = 2048, .high = 2048}},
    {"Method ", set_method},
    {"RegExp ", set_url_patterns},
    {"FollowOutsideInDomain ", set_flag, &Config::follow_outside_in_domain},
    {"FollowOutsideInProtocol ", set_flag, &Config::follow_outside_in_protocol},
    {"SaveErrors ", set_flag, &Config::save_errors},
    {"FollowOutsideInPort ", set_flag, &Config::follow_outside_in_port},
    {"AllowedDomain ", add_allowed_domain},
    {"AllowedPort ", add_allowed_port},
    {"CompareRegExp ", set_regex, &Config::compare_regexp},
    {"UrlRegExp ", set_regex, &Config::url_regexp},
    {"UrlNotRegExp ", set_regex, &Config::url_not_regexp},
    {"UrlRegExpNotForDownload ", set_regex, &Config::url_regexp_not_for_download},
    {"Statistics ", set_statistics},
    {"ForceReferer ", set_text, &Config::force_referer},
    {"AcceptCompressedData ", set_flag_any_case, &Config::accept_compressed},
    {"InfoSourcePage ", set_flag, &Config::info_source_page},
    {"NumberOfThreads ", set_thread_count},
    {"SavePartialDownloadedFiles ", set_flag, &Config::save_partial},
    {"ParseForms", set_flag, &Config::parse_forms},
    {"FormGetData", add_form_get_value, {}, {}, forms_open},
    {"FormPostData", add_form_post_value, {}, {}, forms_open},
    {"ConnectionTimeout", set_number, &Config::connection_timeout,
     {.min = 1, .max = kMaxTimeoutSeconds, .low = 0, .high = kMaxTimeoutSeconds}},
    {"OneFileDownloadThreads ", set_number, &Config::one_file_threads,
     {.min = 1, .max = kMaxThreads, .low = 1, .high = kMaxThreads}},
    {"OneFileMaxNrOfPieces ", set_split_number, &Config::one_file_max_pieces,
     {.min = 1, .max = kMaxPieces, .low = 1, .high = kMaxPieces}},
    {"OneFilePieceMinSize ", set_split_number, &Config::one_file_piece_min_size,
     {.min = 20481, .max = kMaxSize, .low = 20480, .high = kMaxSize}},
    {"OneFileMinSize ", set_split_number, &Config::one_file_min_size,
     {.min = 20481, .max = kMaxSize, .low = 100000, .high = kMaxSize}},
    // Bytes of one file laid out in pieces at once; the far end beyond them
    // is fetched by the same split download, range after range of about
    // this size as its threads come to it (a split part is held in memory
    // while it is merged).
    {"RangeQueueThreshold ", set_number, &Config::range_queue_threshold,
     {.min = 1, .max = kMaxSize, .high = kMaxSize}},
    {"GetFile ", set_get_file},
    {"ServerSideCache ", set_flag, &Config::server_side_cache},
    {"PreserveFiles ", set_flag, &Config::preserve_files},
    {"SaveLinksRelative ", set_flag, &Config::save_links_relative},
    {"FileResume ", set_flag, &Config::file_resume},
    {"FilePart ", set_file_part},
    {"OnlyAfterCreationTime ", set_flag, &Config::only_after_creation_time},
    {"CreateDirectoryStructure ", set_flag, &Config::create_directory_structure},
    {"MakeWebBrowsable ", set_make_web_browsable},
    {"MinDocSize ", set_min_doc_size},
    {"SaveStatsToFile ", set_stats_file},
    {"FollowAllMMS ", set_flag, &Config::follow_all_mms},
    {"ProxyIP ", add_proxy},
    {"ProxyAdress ", add_proxy},
    {"ProxyPort ", set_proxy_port, {}, {.min = 1, .max = 65535}, proxy_open},
    {"ProxyUser ", set_proxy_user, {}, {}, proxy_open},
    {"ProxyPass ", set_proxy_pass, {}, {}, proxy_open},
    {"ProxyType ", set_proxy_type, {}, {}, proxy_open},
    {"MaxBandWidth ", set_max_bandwidth},
    {"ProcessPDFFiles ", set_flag, &Config::process_pdf},
    {"ProcessFlashFiles ", set_flag, &Config::process_flash},
    {"MMSVideoSave ", set_mms_video_save},
    {"FTPServer ", set_ftp_server, {}, {}, ftp_open},
    {"FTPUserName ", set_ftp_user},
    {"FTPPassword ", set_ftp_password},
    {"VerboseOutput ", set_verbose_output},
    {"SavedUrlFileRun ", set_state_file, &Config::saved_url_file},
    {"ForSaveUrlFileRun ", set_state_file, &Config::for_save_url_file},
    {"StatsFileRun ", set_state_file, &Config::stats_file_run},
    {"FTPSaveDirIndex ", set_flag, &Config::ftp_save_dir_index},
    {"FormGenerateVariants ", set_flag, &Config::form_generate_variants},
    {"DoNotSaveFilesRun ", set_flag, &Config::save_state_on_interrupt},
    {"IncludeConfigPart ", include_config_part},
    {"FormVariantsNumber ", set_number, &Config::form_variants_number,
     {.min = 1, .max = kMaxFormVariants, .low = 0, .high = kMaxFormVariants}},
    {"ThreadOnlineChanges ", set_thread_online_changes},
    {"ConfFileEncoding ", set_conf_file_encoding},
    // Seconds, kept in milliseconds.
    {"ServerOverloadedTimeOut ", set_number, &Config::server_overloaded_timeout_ms, {.min = 1, .max = 600, .scale = 1000}},
    {"DefaultServerEncoding ", set_server_encoding},
    {"DefaultPageEncoding ", set_page_encoding},
    {"MaxCookiesLength ", set_number, &Config::max_cookies_length, {.min = 2048, .max = kMaxSize, .high = kMaxSize}},
    {"IgnorePostParam ", add_text, &Config::ignore_post_params},
    {"IgnoreGetParam ", add_text, &Config::ignore_get_params},
    // Bounded so that the interval in milliseconds still fits an int.
    {"AutoSave ", set_number, &Config::autosave_minutes,
     {.min = 1, .max = INT_MAX / 60000, .low = 0, .high = INT_MAX / 60000}},
};

} // namespace

bool key_table_apply(const char* dir, Config** cfg, ConfigParseContext& ctx, const std::string& line)
{
    KeyEnv env{dir, cfg, *cfg, ctx, nullptr};
    for (const KeyRow& row : kKeys) {
        if (row.open && !row.open(env)) continue;
        const char* rest = starts_with_ci(line.c_str(), row.literal);
        if (!rest) continue;
        while (*rest == ' ' || *rest == '\t' || *rest == '\n') ++rest;
        std::string value(rest, std::strcspn(rest, "\r\n"));
        if (value.empty()) return true;
        env.literal = row.literal;
        row.set(env, row, value);
        return true;
    }
    return false;
}
