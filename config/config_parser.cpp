#include "config/config_parser.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "engine/queue.h"
#include "config/regex.h"
#include "config/runtime_settings.h"
#include "config/address_credentials.h"
#include "engine/statistics.h"
#include "config/url_template.h"
#include "http/auth.h"
#include "platform/process.h"
#include "runtime/charsets.h"
#include "runtime/codecs.h"
#include "runtime/console.h"
#include "runtime/file_store.h"
#include "runtime/locks.h"
#include "runtime/strings.h"
#include "runtime/thread_state.h"
#include "runtime/url.h"

namespace {

// ---------------------------------------------------------------------------
// Small text helpers

bool is_line_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool equals_ci(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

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

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Percent decoding with '+' kept; the escapes of the bytes in `keep` stay.
std::string percent_decode_keep(const std::string& text, const char* keep)
{
    std::string s = text;
    percent_decode(s, keep, 1);
    return s;
}

// Percent encoding with the default set that leaves alone the escapes which
// decoding kept (a '%' followed by two hexadecimal digits); any other '%'
// becomes "%25", so the result still decodes to the text given.
std::string percent_encode_default(const std::string& text)
{
    static const char kDefaultSetWithoutPercent[] = "\"<>\\^[]`+$, ";
    std::string s;
    s.reserve(text.size() + 10);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && !(i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]))) s += "%25";
        else s += text[i];
    }
    percent_encode(s, kDefaultSetWithoutPercent);
    return s;
}

// Reserved characters whose escapes survive the decode/re-encode round of a
// start address, so "%26" in a query value stays data and does not become a
// parameter separator.
constexpr const char* kStartUrlKeepEncoded = "&=?#/%";

std::string join_path(const std::string& dir, const std::string& name)
{
    if (!name.empty() && name[0] == '/') return name;
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// `dir` as an absolute directory text ending in "/".
std::string absolute_dir(const char* dir)
{
    std::string d = dir ? dir : "";
    if (d.empty() || d[0] != '/') {
        std::string cwd = current_directory();
        if (!cwd.empty()) d = join_path(cwd, d);
    }
    if (d.empty() || d.back() != '/') d += '/';
    return d;
}

// ---------------------------------------------------------------------------
// Exits

ConfigExitHandler g_exit_handler = nullptr;

// ---------------------------------------------------------------------------
// Keys, in test order

enum KeyId {
    K_GET_PAGE, K_GET_WEB, K_FOLLOW_OUTSIDE, K_NBOF_DIRS, K_NBOF_OUT_DIRS, K_ADD_FILE_TYPE,
    K_REMOVE_FILE_TYPE, K_DEFAULT_PAGE, K_AUTHENT_REALM, K_AUTHENT_USER, K_AUTHENT_PASS, K_FILE_ROOT,
    K_MAX_DOC_SIZE, K_ADJUST_HTML, K_FORBID_DIRECTORY, K_FORCE_DIRECTORY, K_MAX_HOPS, K_METHOD, K_REGEXP,
    K_FOLLOW_OUTSIDE_IN_DOMAIN, K_FOLLOW_OUTSIDE_IN_PROTOCOL, K_SAVE_ERRORS, K_FOLLOW_OUTSIDE_IN_PORT,
    K_ALLOWED_DOMAIN, K_ALLOWED_PORT, K_COMPARE_REGEXP, K_URL_REGEXP, K_URL_NOT_REGEXP,
    K_URL_REGEXP_NOT_FOR_DOWNLOAD, K_STATISTICS, K_FORCE_REFERER, K_ACCEPT_COMPRESSED, K_INFO_SOURCE_PAGE,
    K_NUMBER_OF_THREADS, K_SAVE_PARTIAL, K_PARSE_FORMS, K_FORM_GET_DATA, K_FORM_POST_DATA,
    K_CONNECTION_TIMEOUT, K_ONE_FILE_THREADS, K_ONE_FILE_MAX_PIECES, K_ONE_FILE_PIECE_MIN_SIZE,
    K_ONE_FILE_MIN_SIZE, K_GET_FILE, K_SERVER_SIDE_CACHE, K_PRESERVE_FILES, K_SAVE_LINKS_RELATIVE,
    K_FILE_RESUME, K_FILE_PART, K_ONLY_AFTER_CREATION_TIME, K_CREATE_DIRECTORY_STRUCTURE,
    K_MAKE_WEB_BROWSABLE, K_MIN_DOC_SIZE, K_SAVE_STATS_TO_FILE, K_FOLLOW_ALL_MMS, K_PROXY_IP,
    K_PROXY_ADRESS, K_PROXY_PORT, K_PROXY_USER, K_PROXY_PASS, K_PROXY_TYPE, K_MAX_BANDWIDTH,
    K_PROCESS_PDF, K_PROCESS_FLASH, K_MMS_VIDEO_SAVE, K_FTP_SERVER, K_FTP_USER_NAME, K_FTP_PASSWORD,
    K_VERBOSE_OUTPUT, K_SAVED_URL_FILE_RUN, K_FOR_SAVE_URL_FILE_RUN, K_STATS_FILE_RUN,
    K_FTP_SAVE_DIR_INDEX, K_FORM_GENERATE_VARIANTS, K_DO_NOT_SAVE_FILES_RUN, K_INCLUDE_CONFIG_PART,
    K_FORM_VARIANTS_NUMBER, K_THREAD_ONLINE_CHANGES, K_CONF_FILE_ENCODING, K_SERVER_OVERLOADED_TIMEOUT,
    K_DEFAULT_SERVER_ENCODING, K_DEFAULT_PAGE_ENCODING, K_MAX_COOKIES_LENGTH, K_IGNORE_POST_PARAM,
    K_IGNORE_GET_PARAM, K_AUTO_SAVE, K_COUNT
};

struct KeyEntry {
    const char* literal;
    KeyId id;
};

// Most literals end in a blank, so "Key value" needs the blank (a tab does
// not do); four have none.
const KeyEntry kKeys[] = {
    {"GetPage ", K_GET_PAGE},
    {"GetWeb ", K_GET_WEB},
    {"FollowOutside ", K_FOLLOW_OUTSIDE},
    {"NbofDirs ", K_NBOF_DIRS},
    {"NbofOutDirs ", K_NBOF_OUT_DIRS},
    {"AddFileType ", K_ADD_FILE_TYPE},
    {"RemoveFileType ", K_REMOVE_FILE_TYPE},
    {"DefaultPage ", K_DEFAULT_PAGE},
    {"AuthentRealm ", K_AUTHENT_REALM},
    {"AuthentUser ", K_AUTHENT_USER},
    {"AuthentPass ", K_AUTHENT_PASS},
    {"FileRoot ", K_FILE_ROOT},
    {"MaxDocSize ", K_MAX_DOC_SIZE},
    {"AdjustHTML ", K_ADJUST_HTML},
    {"ForbidDirectory ", K_FORBID_DIRECTORY},
    {"ForceDirectory ", K_FORCE_DIRECTORY},
    {"MaxHops ", K_MAX_HOPS},
    {"Method ", K_METHOD},
    {"RegExp ", K_REGEXP},
    {"FollowOutsideInDomain ", K_FOLLOW_OUTSIDE_IN_DOMAIN},
    {"FollowOutsideInProtocol ", K_FOLLOW_OUTSIDE_IN_PROTOCOL},
    {"SaveErrors ", K_SAVE_ERRORS},
    {"FollowOutsideInPort ", K_FOLLOW_OUTSIDE_IN_PORT},
    {"AllowedDomain ", K_ALLOWED_DOMAIN},
    {"AllowedPort ", K_ALLOWED_PORT},
    {"CompareRegExp ", K_COMPARE_REGEXP},
    {"UrlRegExp ", K_URL_REGEXP},
    {"UrlNotRegExp ", K_URL_NOT_REGEXP},
    {"UrlRegExpNotForDownload ", K_URL_REGEXP_NOT_FOR_DOWNLOAD},
    {"Statistics ", K_STATISTICS},
    {"ForceReferer ", K_FORCE_REFERER},
    {"AcceptCompressedData ", K_ACCEPT_COMPRESSED},
    {"InfoSourcePage ", K_INFO_SOURCE_PAGE},
    {"NumberOfThreads ", K_NUMBER_OF_THREADS},
    {"SavePartialDownloadedFiles ", K_SAVE_PARTIAL},
    {"ParseForms", K_PARSE_FORMS},
    {"FormGetData", K_FORM_GET_DATA},
    {"FormPostData", K_FORM_POST_DATA},
    {"ConnectionTimeout", K_CONNECTION_TIMEOUT},
    {"OneFileDownloadThreads ", K_ONE_FILE_THREADS},
    {"OneFileMaxNrOfPieces ", K_ONE_FILE_MAX_PIECES},
    {"OneFilePieceMinSize ", K_ONE_FILE_PIECE_MIN_SIZE},
    {"OneFileMinSize ", K_ONE_FILE_MIN_SIZE},
    {"GetFile ", K_GET_FILE},
    {"ServerSideCache ", K_SERVER_SIDE_CACHE},
    {"PreserveFiles ", K_PRESERVE_FILES},
    {"SaveLinksRelative ", K_SAVE_LINKS_RELATIVE},
    {"FileResume ", K_FILE_RESUME},
    {"FilePart ", K_FILE_PART},
    {"OnlyAfterCreationTime ", K_ONLY_AFTER_CREATION_TIME},
    {"CreateDirectoryStructure ", K_CREATE_DIRECTORY_STRUCTURE},
    {"MakeWebBrowsable ", K_MAKE_WEB_BROWSABLE},
    {"MinDocSize ", K_MIN_DOC_SIZE},
    {"SaveStatsToFile ", K_SAVE_STATS_TO_FILE},
    {"FollowAllMMS ", K_FOLLOW_ALL_MMS},
    {"ProxyIP ", K_PROXY_IP},
    {"ProxyAdress ", K_PROXY_ADRESS},
    {"ProxyPort ", K_PROXY_PORT},
    {"ProxyUser ", K_PROXY_USER},
    {"ProxyPass ", K_PROXY_PASS},
    {"ProxyType ", K_PROXY_TYPE},
    {"MaxBandWidth ", K_MAX_BANDWIDTH},
    {"ProcessPDFFiles ", K_PROCESS_PDF},
    {"ProcessFlashFiles ", K_PROCESS_FLASH},
    {"MMSVideoSave ", K_MMS_VIDEO_SAVE},
    {"FTPServer ", K_FTP_SERVER},
    {"FTPUserName ", K_FTP_USER_NAME},
    {"FTPPassword ", K_FTP_PASSWORD},
    {"VerboseOutput ", K_VERBOSE_OUTPUT},
    {"SavedUrlFileRun ", K_SAVED_URL_FILE_RUN},
    {"ForSaveUrlFileRun ", K_FOR_SAVE_URL_FILE_RUN},
    {"StatsFileRun ", K_STATS_FILE_RUN},
    {"FTPSaveDirIndex ", K_FTP_SAVE_DIR_INDEX},
    {"FormGenerateVariants ", K_FORM_GENERATE_VARIANTS},
    {"DoNotSaveFilesRun ", K_DO_NOT_SAVE_FILES_RUN},
    {"IncludeConfigPart ", K_INCLUDE_CONFIG_PART},
    {"FormVariantsNumber ", K_FORM_VARIANTS_NUMBER},
    {"ThreadOnlineChanges ", K_THREAD_ONLINE_CHANGES},
    {"ConfFileEncoding ", K_CONF_FILE_ENCODING},
    {"ServerOverloadedTimeOut ", K_SERVER_OVERLOADED_TIMEOUT},
    {"DefaultServerEncoding ", K_DEFAULT_SERVER_ENCODING},
    {"DefaultPageEncoding ", K_DEFAULT_PAGE_ENCODING},
    {"MaxCookiesLength ", K_MAX_COOKIES_LENGTH},
    {"IgnorePostParam ", K_IGNORE_POST_PARAM},
    {"IgnoreGetParam ", K_IGNORE_GET_PARAM},
    {"AutoSave ", K_AUTO_SAVE},
};
static_assert(sizeof kKeys / sizeof kKeys[0] == K_COUNT, "one literal per key");

// Everything one line's rule needs.
struct LineEnv {
    const char* dir;
    Config** cfg;
    ConfigParseContext& ctx;
    const char* literal;  // the matched key literal
};

ConfigStore& store_of(Config* c)
{
    return *c->store;
}

// Inverted flag: 0 when the value is exactly "on", 1 for any other value.
int flag_value(const std::string& v)
{
    return v == "on" ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Start entries

// When "://" begins at one of the first seven characters, the scheme in
// front of it must be one of `protocols` (else the process ends with 2);
// without it "http://" is put in front.
std::string scheme_check(const Config* c, const std::string& text)
{
    size_t p = text.find("://");
    if (p != std::string::npos && p < 7) {
        std::string scheme = text.substr(0, p);
        for (const char* const* proto = c->protocols; proto && *proto; ++proto)
            if (equals_ci(scheme, *proto)) return text;
        print_error("Protocol \"%s\" neni podporovany\n", scheme.c_str());
        config_exit(2);
    }
    return "http://" + text;
}

// Splits an address into a StartUrl; false (with a message) when the address
// has no usable host or port.
bool split_start_entry(Config* c, const std::string& address, const std::optional<std::string>& post_data,
                       StartUrl& out)
{
    std::string url = address, host, path, query, fragment;
    int port = 0;
    char scheme[kUrlSchemeSize] = {};
    // A file:// address may name no host ("file:///dir/x"): the FILE plug-in
    // reads its path alone.
    std::optional<AddressCredentials> credentials;
    const int split = url_split(url, host, path, port, scheme, nullptr, query, fragment, &credentials);
    config_keep_address_credentials(c, credentials);
    if (!split || (host.empty() && std::strcmp(scheme, "FILE") != 0)) {
        print_error("Adresa %s neni platna a bude vynechana.\n", address.c_str());
        return false;
    }
    out.scheme = scheme;
    out.host = host;
    out.path = path;
    out.port = port;
    out.charset = c->conf_file_encoding;
    if (!query.empty()) out.query = query;
    out.post_data = post_data;
    url_format_line(out.scheme, out.host, out.port, out.path, query, "", "", capture_line);
    const char* line = captured_line();
    out.display_url = line ? line : "";
    captured_line_free();
    out.method = post_data ? kMethodPost : (c->method_head ? kMethodHead : kMethodGet);
    return true;
}

void add_allowed_port(Config* c, int port)
{
    if (port <= 0 || port > 65535) return;
    for (uint16_t p : *c->allowed_ports)
        if (p == port) return;
    c->allowed_ports->push_back(static_cast<uint16_t>(port));
}

void allow_web_entry(Config* c, const StartUrl& e)
{
    add_allowed_port(c, e.port);
    c->allowed_domains->push_back(e.host);
}

void apply_page_or_web(LineEnv& env, const std::string& value, bool web)
{
    Config* c = *env.cfg;
    std::string text = scheme_check(c, value);
    std::optional<std::string> post_data;
    size_t blank = text.rfind(' ');
    std::string address = text;
    if (blank != std::string::npos) {
        address = text.substr(0, blank);
        std::string post = text.substr(blank + 1);
        // A trailing blank leaves nothing to post: that is no POST data.
        if (!post.empty()) post_data = post;
    }
    address = percent_encode_default(percent_decode_keep(address, kStartUrlKeepEncoded));

    if (c->url_patterns) {
        for_each_pattern_url(address.c_str(), post_data ? post_data->c_str() : nullptr, config_add_generated_url,
                             web ? 1 : 0);
        if (web && !c->get_webs->empty()) allow_web_entry(c, c->get_webs->back());
        return;
    }
    StartUrl entry;
    if (!split_start_entry(c, address, post_data, entry)) return;
    StartList* list = web ? c->get_webs : c->get_pages;
    list->push_back(std::move(entry));
    if (web) allow_web_entry(c, list->back());
}

void apply_get_file(LineEnv& env, const std::string& value)
{
    Config* c = *env.cfg;
    // Split first, decode each word after: "%20" inside an address is part of it.
    std::vector<std::string> addresses;
    size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && value[i] == ' ') ++i;
        size_t b = i;
        while (i < value.size() && value[i] != ' ') ++i;
        if (i > b) {
            std::string word = percent_decode_keep(value.substr(b, i - b), nullptr);
            if (!word.empty()) addresses.push_back(scheme_check(c, word));
        }
    }
    if (addresses.empty()) return;
    StartUrl entry;
    if (!split_start_entry(c, addresses.front(), std::nullopt, entry)) return;
    ConfigStore& s = store_of(c);
    SourceUrl* first = nullptr;
    SourceUrl* last = nullptr;
    for (const std::string& a : addresses) {
        s.sources.push_back(SourceUrl{a, nullptr});
        SourceUrl* node = &s.sources.back();
        if (last) last->next = node;
        else first = node;
        last = node;
    }
    last->next = first;
    entry.sources = first;
    c->get_files->push_back(std::move(entry));
}

// ---------------------------------------------------------------------------
// Credential and FTP groups

constexpr int kGroupKey = 1, kGroupUser = 2, kGroupPass = 4;

// Returns true when the record became complete.
template <class Record>
bool group_step(char& state, Record& record, int key, const std::string& value,
                std::string Record::*key_field)
{
    if (state == 8) return false;  // user and password lines are ignored for good
    if (state == 0) record = Record{};
    switch (key) {
    case kGroupKey:
        if (state % 2 == 0) {
            record.*key_field = value;
            state += 1;
        } else {
            state = 8;
        }
        break;
    case kGroupUser:
        if (state == 1 || state == 4 || state == 5) {
            record.user = value;
            state += 2;
        } else {
            state = 8;
        }
        break;
    case kGroupPass:
        if (state >= 0 && state <= 3) {
            record.password = value;
            state += 4;
        } else {
            state = 8;
        }
        break;
    }
    if (state == 7) {
        state = 0;
        return true;
    }
    return false;
}

void auth_line(LineEnv& env, int key, const std::string& value)
{
    ConfigParseContext& ctx = env.ctx;
    if (group_step(ctx.auth_state, ctx.auth_record, key, value, &Credential::realm))
        (*env.cfg)->auth_credentials->append(std::move(ctx.auth_record));
}

void ftp_line(LineEnv& env, int key, const std::string& value)
{
    ConfigParseContext& ctx = env.ctx;
    std::string v = value;
    if (key == kGroupKey && v.find(':') == std::string::npos) v += ":21";
    if (group_step(ctx.ftp_state, ctx.ftp_record, key, v, &FtpAccount::server))
        (*env.cfg)->ftp_accounts->append(std::move(ctx.ftp_record));
}

// ---------------------------------------------------------------------------
// Proxies

void proxy_token(ProxyEntry& p)
{
    if (p.user && p.password) p.token = base64_credentials(p.user->c_str(), p.password->c_str());
}

void proxy_type(Config* c, ProxyEntry* p, const std::string& value)
{
    if (equals_ci(value, "socks4") || equals_ci(value, "socks5")) {
        p->type = equals_ci(value, "socks4") ? kProxySocks4 : kProxySocks5;
        if (p->port == 0) p->port = 1080;
        return;
    }
    if (equals_ci(value, "web") || equals_ci(value, "direct")) {
        p->type = equals_ci(value, "web") ? kProxyWeb : kProxyDirect;
        if (p->port == 0) p->port = 8080;
        return;
    }
    // Any other value: every kind of proxy on that host, one after another.
    bool port_given = p->port != 0;
    p->type = kProxySocks4;
    if (!port_given) p->port = 1080;
    const struct {
        int type;
        int port;
    } kCopies[] = {{kProxySocks5, 1080}, {kProxyWeb, 8080}, {kProxyDirect, 8080}};
    ProxyEntry original = *p;  // deep copy of the texts; `p` stays the current proxy
    for (const auto& k : kCopies) {
        ProxyEntry copy;
        copy.host = original.host;
        copy.user = original.user;
        copy.password = original.password;
        copy.token = original.token;
        copy.type = k.type;
        copy.port = port_given ? original.port : k.port;
        c->proxies->push_back(std::move(copy));
    }
}

// ---------------------------------------------------------------------------
// Form values

void form_value_line(Config* c, const std::string& value, int kind)
{
    std::string text = value;
    int use = 0;
    size_t blank = text.find(' ');
    if (blank != std::string::npos) {
        use = equals_ci(text.substr(blank + 1), "noreuse") ? 1 : 0;
        text.resize(blank);
    }
    FormValue f;
    size_t eq = text.find('=');
    if (eq == std::string::npos) {
        f.name = text;
    } else {
        f.name = text.substr(0, eq);
        f.value = text.substr(eq + 1);
    }
    f.use = use;
    f.kind = kind;
    c->form_values->push_back(std::move(f));
}

// ---------------------------------------------------------------------------
// Charsets

template <size_t N>
void charset_key(LineEnv& env, const std::string& value, char (&name)[N], int* codepage, const char* kept_note)
{
    int cp = charset_codepage(value.c_str());
    if (cp != 0) {
        config_set_field(name, value.c_str());
        if (codepage) *codepage = cp;
        config_publish_runtime_settings();
        return;
    }
    print_error("Zadane kodovani %s v parametru %s neni podporovano.\nZadejte prosim jine kodovani.\n%s %s\n",
                value.c_str(), env.literal, kept_note, name);
}

// ---------------------------------------------------------------------------
// FileRoot

void apply_file_root(LineEnv& env, const std::string& value)
{
    Config* c = *env.cfg;
    std::string dir = absolute_dir(env.dir);
    if (env.ctx.create_root) {
        std::string target = join_path(dir, value);
        if (!directory_create(target.c_str()) && file_last_error() != EEXIST) {
            print_error("Adresar pro ukladani neexistuje.\r\nVytvorte jej prosim a program spustte znovu.\r\n");
            config_exit(3);
        }
    }
    // A root that does not begin with "/" lies in the program's directory.
    std::string root = join_path(dir, value);
    if (root.empty() || root.back() != '/') root += '/';
    c->file_root = store_of(c).keep(root);
}

// ---------------------------------------------------------------------------
// Regular expressions

void set_regex(Config* c, const Regex*& field, const std::string& value)
{
    field = nullptr;
    Regex* re = regex_compile(value.c_str());
    if (!re) return;
    store_of(c).regexes.emplace_back(re, regex_free);
    field = re;
}

// ---------------------------------------------------------------------------
// Applying one matched key

void append_directory(StringList* list, const std::string& value)
{
    std::string d = value;
    if (d.empty() || d.front() != '/') d.insert(d.begin(), '/');
    if (d.back() != '/') d += '/';
    list->push_back(d);
}

void apply_key(LineEnv& env, KeyId id, const std::string& v)
{
    Config* c = *env.cfg;
    ConfigStore& s = store_of(c);
    const char* value = v.c_str();
    switch (id) {
    case K_GET_PAGE: apply_page_or_web(env, v, false); break;
    case K_GET_WEB: apply_page_or_web(env, v, true); break;
    case K_FOLLOW_OUTSIDE: c->follow_outside = flag_value(v); break;
    case K_NBOF_DIRS:
    case K_NBOF_OUT_DIRS: {
        std::string rest = v.substr(1);
        int n = parse_number(rest.c_str());
        if (rest == "off" || n < 0) break;
        bool up = v[0] == '+';
        if (id == K_NBOF_DIRS) (up ? c->nbof_dirs_up : c->nbof_dirs_down) = n;
        else (up ? c->nbof_out_dirs_min : c->nbof_out_dirs_max) = n;
        break;
    }
    case K_ADD_FILE_TYPE:
        c->add_file_types->push_back(v);
        c->method = kMethodHead;
        break;
    case K_REMOVE_FILE_TYPE: c->remove_file_types->push_back(v); break;
    case K_DEFAULT_PAGE: c->default_page = s.keep(v); break;
    case K_AUTHENT_REALM: auth_line(env, kGroupKey, v); break;
    case K_AUTHENT_USER: auth_line(env, kGroupUser, v); break;
    case K_AUTHENT_PASS: auth_line(env, kGroupPass, v); break;
    case K_FILE_ROOT: apply_file_root(env, v); break;
    case K_MAX_DOC_SIZE: {
        int n = parse_number(value);
        c->max_doc_size = (n > 0 && n > c->min_doc_size) ? n : 1073741823;
        break;
    }
    case K_ADJUST_HTML:
        if (v == "off") {
            c->adjust_html = 0;
            c->make_web_browsable = 1;
        }
        break;
    case K_FORBID_DIRECTORY: append_directory(c->forbid_directories, v); break;
    case K_FORCE_DIRECTORY: append_directory(c->force_directories, v); break;
    case K_MAX_HOPS: {
        int n = parse_number(value);
        if (n >= 0) c->max_hops = n > 2048 ? 2048 : n;
        break;
    }
    case K_METHOD:
        if (v == "Get") {
            c->method = kMethodGet;
            c->method_head = 0;
        } else if (v == "Head") {
            c->method = kMethodHead;
            c->method_head = 1;
            c->make_web_browsable = 1;
        }
        break;
    case K_REGEXP:
        if (v == "on") c->url_patterns = 1;
        break;
    case K_FOLLOW_OUTSIDE_IN_DOMAIN: c->follow_outside_in_domain = flag_value(v); break;
    case K_FOLLOW_OUTSIDE_IN_PROTOCOL: c->follow_outside_in_protocol = flag_value(v); break;
    case K_SAVE_ERRORS: c->save_errors = flag_value(v); break;
    case K_FOLLOW_OUTSIDE_IN_PORT: c->follow_outside_in_port = flag_value(v); break;
    case K_ALLOWED_DOMAIN:
        if (c->allowed_domains->empty())
            for (const StartUrl& e : *c->get_webs) c->allowed_domains->push_back(e.host);
        c->allowed_domains->push_back(v);
        break;
    case K_ALLOWED_PORT:
        if (c->allowed_ports->empty())
            for (const StartUrl& e : *c->get_webs) add_allowed_port(c, e.port);
        add_allowed_port(c, parse_number(value));
        break;
    case K_COMPARE_REGEXP: set_regex(c, c->compare_regexp, v); break;
    case K_URL_REGEXP: set_regex(c, c->url_regexp, v); break;
    case K_URL_NOT_REGEXP: set_regex(c, c->url_not_regexp, v); break;
    case K_URL_REGEXP_NOT_FOR_DOWNLOAD: set_regex(c, c->url_regexp_not_for_download, v); break;
    case K_STATISTICS:
        stats_init(stats_level_of(value));
        break;
    case K_FORCE_REFERER: c->force_referer = s.keep(v); break;
    case K_ACCEPT_COMPRESSED: c->accept_compressed = equals_ci(v, "on") ? 0 : 1; break;
    case K_INFO_SOURCE_PAGE: c->info_source_page = flag_value(v); break;
    case K_NUMBER_OF_THREADS: {
        int n = parse_number(value);
        if (n > 0) {
            c->number_of_threads = n > 500 ? 500 : n;
            if (n == 1) c->thread_online_changes = 1;
        }
        break;
    }
    case K_SAVE_PARTIAL: c->save_partial = flag_value(v); break;
    case K_PARSE_FORMS: c->parse_forms = flag_value(v); break;
    case K_FORM_GET_DATA: form_value_line(c, v, 0); break;
    case K_FORM_POST_DATA: form_value_line(c, v, 2); break;
    case K_CONNECTION_TIMEOUT: {
        int n = parse_number(value);
        c->connection_timeout = n < 1 ? 0 : n;
        break;
    }
    case K_ONE_FILE_THREADS: {
        int n = parse_number(value);
        c->one_file_threads = n < 1 ? 1 : n;
        break;
    }
    case K_ONE_FILE_MAX_PIECES: {
        // Never below 1: a split download divides by it.
        int n = parse_number(value);
        c->one_file_max_pieces = (c->one_file_threads < 2 || n < 1) ? 1 : n;
        break;
    }
    case K_ONE_FILE_PIECE_MIN_SIZE: {
        int n = parse_number(value);
        c->one_file_piece_min_size = (c->one_file_threads < 2 || n < 20481) ? 20480 : n;
        break;
    }
    case K_ONE_FILE_MIN_SIZE: {
        int n = parse_number(value);
        c->one_file_min_size = (c->one_file_threads < 2 || n < 20481) ? 100000 : n;
        break;
    }
    case K_GET_FILE: apply_get_file(env, v); break;
    case K_SERVER_SIDE_CACHE: c->server_side_cache = flag_value(v); break;
    case K_PRESERVE_FILES: c->preserve_files = flag_value(v); break;
    case K_SAVE_LINKS_RELATIVE: c->save_links_relative = flag_value(v); break;
    case K_FILE_RESUME: c->file_resume = flag_value(v); break;
    case K_FILE_PART: {
        size_t blank = v.find(' ');
        if (blank == std::string::npos) break;
        int start = parse_number(value);
        int end = parse_number(value + blank + 1);
        start = start < 0 ? -1 : start;
        end = end < 1 ? 30000 : end;
        if (start >= end) start = end = 0;
        c->file_part_start = start;
        c->file_part_end = end;
        break;
    }
    case K_ONLY_AFTER_CREATION_TIME: c->only_after_creation_time = flag_value(v); break;
    case K_CREATE_DIRECTORY_STRUCTURE: c->create_directory_structure = flag_value(v); break;
    case K_MAKE_WEB_BROWSABLE:
        c->make_web_browsable = (c->adjust_html != 0 && c->method != kMethodHead && v == "on") ? 0 : 1;
        break;
    case K_MIN_DOC_SIZE: {
        int n = parse_number(value);
        c->min_doc_size = (n > 0 && n < c->max_doc_size) ? n : 0;
        break;
    }
    case K_SAVE_STATS_TO_FILE: c->stats_file = s.keep(v == "on" ? std::string("statistics.txt") : v); break;
    case K_FOLLOW_ALL_MMS: c->follow_all_mms = flag_value(v); break;
    case K_PROXY_IP:
    case K_PROXY_ADRESS: {
        ProxyEntry p;
        p.host = v;
        c->proxies->push_back(std::move(p));
        env.ctx.current_proxy = &c->proxies->back();
        break;
    }
    case K_PROXY_PORT: {
        int n = parse_number(value);
        if (n > 0 && n <= 65535) env.ctx.current_proxy->port = n;
        break;
    }
    case K_PROXY_USER:
        env.ctx.current_proxy->user = v;
        proxy_token(*env.ctx.current_proxy);
        break;
    case K_PROXY_PASS:
        env.ctx.current_proxy->password = v;
        proxy_token(*env.ctx.current_proxy);
        break;
    case K_PROXY_TYPE: proxy_type(c, env.ctx.current_proxy, v); break;
    case K_MAX_BANDWIDTH: {
        int n = parse_number(value);
        if (n > 10239) c->max_bandwidth = n;
        else if (n >= 1) c->max_bandwidth = 10240;
        break;
    }
    case K_PROCESS_PDF: c->process_pdf = flag_value(v); break;
    case K_PROCESS_FLASH: c->process_flash = flag_value(v); break;
    case K_MMS_VIDEO_SAVE:
        if (v == "full") c->mms_video_save = 0;
        else if (v == "best") c->mms_video_save = 2;
        else if (v == "no") c->mms_video_save = 1;
        break;
    case K_FTP_SERVER: ftp_line(env, kGroupKey, v); break;
    case K_FTP_USER_NAME: ftp_line(env, kGroupUser, v); break;
    case K_FTP_PASSWORD: ftp_line(env, kGroupPass, v); break;
    case K_VERBOSE_OUTPUT:
        if (c->quiet == 1) c->quiet = v == "on" ? 0 : 1;
        break;
    case K_SAVED_URL_FILE_RUN: config_set_field(c->saved_url_file, value); break;
    case K_FOR_SAVE_URL_FILE_RUN: config_set_field(c->for_save_url_file, value); break;
    case K_STATS_FILE_RUN: config_set_field(c->stats_file_run, value); break;
    case K_FTP_SAVE_DIR_INDEX: c->ftp_save_dir_index = flag_value(v); break;
    case K_FORM_GENERATE_VARIANTS: c->form_generate_variants = flag_value(v); break;
    case K_DO_NOT_SAVE_FILES_RUN: c->save_state_on_interrupt = flag_value(v); break;
    case K_INCLUDE_CONFIG_PART: config_parse_file(env.dir, value, env.cfg, env.ctx); break;
    case K_FORM_VARIANTS_NUMBER: {
        int n = parse_number(value);
        c->form_variants_number = n < 1 ? 0 : n;
        break;
    }
    case K_THREAD_ONLINE_CHANGES: c->thread_online_changes = c->number_of_threads < 2 ? 1 : flag_value(v); break;
    case K_CONF_FILE_ENCODING:
        charset_key(env, v, c->conf_file_encoding, nullptr, "Pro praci s konfiguracnim souborem bude vyuzito kodovani");
        break;
    case K_SERVER_OVERLOADED_TIMEOUT: {
        int n = parse_number(value);
        if (n >= 1 && n <= 600) c->server_overloaded_timeout_ms = n * 1000;
        break;
    }
    case K_DEFAULT_SERVER_ENCODING:
        charset_key(env, v, c->default_server_encoding, &c->default_server_codepage, "Defaultni kodovani je nastaveno na");
        break;
    case K_DEFAULT_PAGE_ENCODING:
        charset_key(env, v, c->default_page_encoding, &c->default_page_codepage, "Defaultni kodovani je nastaveno na");
        break;
    case K_MAX_COOKIES_LENGTH: {
        int n = parse_number(value);
        if (n >= 2048) c->max_cookies_length = n;
        break;
    }
    case K_IGNORE_POST_PARAM: c->ignore_post_params->push_back(v); break;
    case K_IGNORE_GET_PARAM: c->ignore_get_params->push_back(v); break;
    case K_AUTO_SAVE: {
        // Bounded so that the interval in milliseconds still fits an int.
        int n = parse_number(value);
        c->autosave_minutes = n < 1 ? 0 : (n > INT_MAX / 60000 ? INT_MAX / 60000 : n);
        break;
    }
    case K_COUNT: break;
    }
}

// Whether a key is tested at all in the present state.
bool key_open(const LineEnv& env, KeyId id)
{
    const Config* c = *env.cfg;
    switch (id) {
    case K_AUTHENT_REALM: return env.ctx.auth_state != 8;
    case K_FTP_SERVER: return env.ctx.ftp_state != 8;
    case K_FORM_GET_DATA:
    case K_FORM_POST_DATA: return c->parse_forms == 0;
    case K_PROXY_PORT:
    case K_PROXY_USER:
    case K_PROXY_PASS:
    case K_PROXY_TYPE: return env.ctx.current_proxy != nullptr;
    default: return true;
    }
}

bool is_comment(const std::string& line)
{
    size_t i = 0;
    while (i < line.size() && is_line_blank(line[i])) ++i;
    return i < line.size() && line[i] == '#';
}

} // namespace

// ---------------------------------------------------------------------------

void config_set_exit_handler(ConfigExitHandler handler)
{
    g_exit_handler = handler;
}

void config_exit(int code)
{
    if (g_exit_handler) g_exit_handler(code);
    platform_exit(code);
}

// Applies one line (with or without its line end); `file` names the file in
// the unknown-line heading. 1 when the line was recognised or blank, 0 when unknown.
static int config_parse_line(const char* dir, const char* file, std::string line, Config** cfg,
                             ConfigParseContext& ctx, int& unknown_in_file)
{
    if (is_comment(line)) return 1;
    if (line.size() >= 3 && static_cast<unsigned char>(line[0]) == 0xEF &&
        static_cast<unsigned char>(line[1]) == 0xBB && static_cast<unsigned char>(line[2]) == 0xBF) {
        if (line.size() > 3 && line[3] == '#') return 1;
        line.erase(0, 3);
        if (is_comment(line)) return 1;
    }
    LineEnv env{dir, cfg, ctx, nullptr};
    for (const KeyEntry& k : kKeys) {
        if (!key_open(env, k.id)) continue;
        const char* rest = starts_with_ci(line.c_str(), k.literal);
        if (!rest) continue;
        while (*rest == ' ' || *rest == '\t' || *rest == '\n') ++rest;
        std::string value(rest, std::strcspn(rest, "\r\n"));
        if (value.empty()) return 1;
        env.literal = k.literal;
        apply_key(env, k.id, value);
        return 1;
    }
    bool blank = true;
    for (char ch : line)
        if (!is_line_blank(ch)) blank = false;
    if (blank) return 1;
    if (unknown_in_file == 0) print_msg("V konfiguracnim souboru %s jsou nezname parametry:\n", file);
    ++unknown_in_file;
    if (line.find('\n') != std::string::npos) print_msg("%s", line.c_str());
    else print_msg("%s\n", line.c_str());
    return 0;
}

int config_parse_file(const char* dir, const char* path, Config** cfg, ConfigParseContext& ctx)
{
    if (!path || !cfg || !*cfg) return -1;
    std::string full = join_path(dir ? dir : "", path);
    char resolved_buf[PATH_MAX];
    std::string resolved = realpath(full.c_str(), resolved_buf) ? std::string(resolved_buf) : full;
    for (const std::string& open_file : ctx.file_chain) {
        if (open_file == resolved) {
            print_error("Soubor %s vklada sam sebe, parametr IncludeConfigPart bude ignorovan.\n", path);
            return -1;
        }
    }
    if (static_cast<int>(ctx.file_chain.size()) >= kConfigMaxIncludeDepth) {
        print_error("Soubor %s je vnoren prilis hluboko, parametr IncludeConfigPart bude ignorovan.\n", path);
        return -1;
    }
    FileHandle f = open_for_read(full.c_str());
    if (!f) return -1;
    ctx.file_chain.push_back(resolved);
    int unknown_in_file = 0;
    std::string line;
    char buf[4096];
    int64_t n;
    // Lines are read whole, however long; a last line without a line end counts too.
    while ((n = file_read(f, buf, sizeof buf)) > 0) {
        for (int64_t i = 0; i < n; ++i) {
            line += buf[i];
            if (buf[i] == '\n') {
                config_parse_line(dir, path, line, cfg, ctx, unknown_in_file);
                line.clear();
            }
        }
    }
    if (!line.empty()) config_parse_line(dir, path, line, cfg, ctx, unknown_in_file);
    file_close(f);
    ctx.file_chain.pop_back();
    ctx.unknown_total += unknown_in_file;
    return 1;
}

int config_load(Config** out, const char* dir, const char* path, int create_root, int quiet)
{
    config_set_defaults(out, quiet);
    ConfigParseContext ctx;
    ctx.create_root = create_root;
    if (config_parse_file(dir, path, out, ctx) == -1) return -1;
    Config* c = *out;
    if (ctx.unknown_total > 0) print_msg("Toto nastaveni bude ignorovano.\n\n");
    if (c->url_patterns == 1) {
        if (!c->quiet) {
            print_msg("Stranky vygenerovane dle regularniho vyrazu:\n");
            print_msg("============================================\n");
        }
        for (StartList* list : {c->get_pages, c->get_webs, c->get_files})
            for (const StartUrl& e : *list) print_msg("%s\n", e.display_url.c_str());
        lock_queue();
        for (QueueItem* item = queue_peek(); item; item = item->next) print_msg("%s\n", item->display_url.c_str());
        unlock_queue();
        if (!c->quiet) print_msg("============================================\n");
    }
    if (!c->add_file_types->empty()) c->add_file_types->push_back("/");
    c->current_proxy = c->proxies->empty() ? nullptr : &c->proxies->front();
    return 1;
}

void config_add_generated_url(char** url, const char* post_data, Config** cfg, char web, int* first)
{
    if (!url || !*url || !cfg || !*cfg || !first) return;
    Config* c = *cfg;
    std::optional<std::string> post;
    if (post_data) post = std::string(post_data);
    StartUrl entry;
    if (!split_start_entry(c, *url, post, entry)) return;
    if (*first == 1) {
        (web ? c->get_webs : c->get_pages)->push_back(std::move(entry));
        *first = 0;
        return;
    }
    QueueAddArgs a;
    a.scheme = entry.scheme.c_str();
    a.host = entry.host.c_str();
    a.port = entry.port;
    a.path = entry.path.c_str();
    a.query = entry.query ? entry.query->c_str() : nullptr;
    a.post_data = post_data;
    a.display_url = entry.display_url.c_str();
    a.mode = web ? 0 : 1;
    a.depth = 1;
    a.attempt = 1;
    a.method = post_data ? kMethodPost : kMethodGet;
    queue_add(a);
}

const char* form_data_lookup(const char* name, int kind)
{
    Config* c = config_current();
    if (!c || !name || !c->form_values) return nullptr;
    for (FormValue& f : *c->form_values) {
        if (f.kind != kind || f.name != name) continue;
        if (f.use == 2) continue;
        if (f.use == 1) f.use = 2;
        return f.value ? f.value->c_str() : nullptr;
    }
    return nullptr;
}

Config* config_startup_load(const char* program_dir, const char* confpath, int quiet, ConfigUsageFn usage)
{
    std::string path = confpath ? std::string(confpath) : std::string(program_dir ? program_dir : "") + "Harvel.conf";
    Config* cfg = nullptr;
    if (config_load(&cfg, program_dir, path.c_str(), 1, quiet) == -1) {
        print_error("Nepodarilo se otevrit konfiguracni soubor\r\n");
        if (!confpath && usage) usage();
        config_exit(1);
    }
    if (!cfg->file_root || !*cfg->file_root) {
        print_error("Nekorektne zadany parametr FileRoot v konfiguracnim souboru\n");
        config_exit(15);
    }
    if (!cfg->default_page || !*cfg->default_page) {
        print_error("Nekorektne zadany parametr DefaultPage v konfiguracnim souboru\n");
        config_exit(16);
    }
    return cfg;
}
