#include "config/url_filter.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "config/config.h"
#include "runtime/ascii.h"
#include "runtime/fetch_types.h"
#include "runtime/strings.h"
#include "runtime/url.h"
#include "config/regex.h"
#include "config/start_entries.h"

int start_path_depth = 0;

namespace {

std::string_view text_of(const char* s) { return s ? std::string_view(s) : std::string_view(); }

// The suffix test cuts the subject at its first CR or LF before comparing.
void cut_at_line_end(std::string_view& path)
{
    size_t end = path.find_first_of("\r\n");
    if (end != std::string_view::npos) path = path.substr(0, end);
}

bool ends_with_any(std::string_view& path, const StringList* suffixes)
{
    cut_at_line_end(path);
    if (!suffixes) return false;
    for (const std::string& s : *suffixes)
        if (path.size() >= s.size() && path.substr(path.size() - s.size()) == s) return true;
    return false;
}

bool contains_any(std::string_view path, const StringList* parts)
{
    if (!parts) return false;
    for (const std::string& s : *parts)
        if (path.find(s) != std::string_view::npos) return true;
    return false;
}

bool list_empty(const StringList* l) { return !l || l->empty(); }

int count_slashes(std::string_view s)
{
    int n = 0;
    for (char c : s) n += c == '/';
    return n;
}

bool regex_matches(const Regex* re, std::string_view subject)
{
    std::string copy(subject);
    return regex_match(re, copy.c_str()) != 0;
}

const char* download_method(const char* post_data)
{
    return post_data && *post_data ? kMethodPost : kMethodGet;
}

bool port_allowed(const Config& cfg, const char* scheme, int referrer_port, int port)
{
    if (!cfg.allowed_ports || cfg.allowed_ports->empty()) return port == referrer_port;
    for (uint16_t p : *cfg.allowed_ports)
        if (p == port) return true;
    // A scheme's own default port stays reachable unless the site is strictly kept.
    return cfg.follow_outside == 0 && cfg.follow_outside_in_protocol == 0 &&
           port == url_scheme_default_port(scheme);
}

bool host_allowed(const Config& cfg, const char* referrer_host, const char* host)
{
    std::string_view h = text_of(host);
    if (!cfg.allowed_domains || cfg.allowed_domains->empty()) return h == text_of(referrer_host);
    for (const std::string& entry : *cfg.allowed_domains) {
        if (!entry.empty() && entry[0] == '/') {
            if (h == std::string_view(entry).substr(1)) return true;
        } else if (h.find(entry) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

bool inside_site(const Config& cfg, const char* host, const char* scheme, int port)
{
    if (cfg.follow_outside == 1) return true;
    if (!cfg.get_webs) return false;
    for (const StartUrl& web : *cfg.get_webs)
        if (web.address.host == text_of(host) && web.address.scheme == text_of(scheme) && web.address.port == port)
            return true;
    return false;
}

// Whether the address lies outside what a page may lead to: another scheme,
// port or domain than the page it was found on (each only when the run
// keeps to it).
bool outside_followed_web(const Config& cfg, const char* referrer_host, const char* host, const char* referrer_scheme,
                          const char* scheme, int referrer_port, int port)
{
    if ((cfg.follow_outside == 1 || cfg.follow_outside_in_protocol == 1) &&
        !ascii_equal_ci(text_of(scheme), text_of(referrer_scheme)))
        return true;

    if ((cfg.follow_outside == 1 || cfg.follow_outside_in_port == 1) &&
        !port_allowed(cfg, scheme, referrer_port, port))
        return true;

    return (cfg.follow_outside == 1 || cfg.follow_outside_in_domain == 1) && !host_allowed(cfg, referrer_host, host);
}

// Whether the exclusion pattern names the address.
bool excluded_by_pattern(const Config& cfg, std::string_view p, const char* query)
{
    return cfg.url_regexp_not_for_download &&
           (regex_matches(cfg.url_regexp_not_for_download, p) ||
            (query && regex_matches(cfg.url_regexp_not_for_download, query)));
}

// The method by what must be downloaded: a wanted file type or the address
// pattern selects GET (POST with POST data), anything else is only probed.
// Returns whether the address is only probed, which the removal rules then
// leave alone. The suffix test shortens `p` to its first line, and every later
// test sees it so.
bool choose_download(const Config& cfg, std::string_view& p, bool add_mode, const char* post_data,
                     const char** method)
{
    bool probe = false;
    bool test_regexp = true;
    if (add_mode) {
        *method = kMethodHead;
        if (ends_with_any(p, cfg.add_file_types)) {
            *method = download_method(post_data);
        } else {
            probe = true;
            test_regexp = false;
        }
    }
    if (test_regexp && cfg.url_regexp) {
        if (regex_matches(cfg.url_regexp, p)) {
            *method = download_method(post_data);
        } else {
            *method = kMethodHead;
            probe = true;
        }
    }
    return probe;
}

// The method by what is only probed: a removed file type or the negative
// address pattern turns a download into a probe. The suffix test shortens `p`
// as in choose_download.
void choose_probe(const Config& cfg, std::string_view& p, bool remove_mode, const char* post_data,
                  const char** method)
{
    if (remove_mode && ends_with_any(p, cfg.remove_file_types)) {
        *method = kMethodHead;
    } else if (cfg.url_not_regexp) {
        if (regex_matches(cfg.url_not_regexp, p))
            *method = kMethodHead;
        else if (*method != kMethodHead)
            *method = download_method(post_data);
    }
}

// Whether the path's number of levels is within the configured limits: those
// for other sites count levels absolutely, those for the copied sites count
// them from the start address's depth.
bool depth_allowed(const Config& cfg, const char* host, const char* scheme, int port, std::string_view p)
{
    if (cfg.nbof_dirs_down == -1 && cfg.nbof_dirs_up == -1 && cfg.nbof_out_dirs_min == -1 &&
        cfg.nbof_out_dirs_max == -1)
        return true;

    const int depth = count_slashes(p);
    if (!inside_site(cfg, host, scheme, port)) {
        if (cfg.nbof_out_dirs_min != -1 && depth < cfg.nbof_out_dirs_min) return false;
        if (cfg.nbof_out_dirs_max != -1 && depth > cfg.nbof_out_dirs_max) return false;
        return true;
    }
    // In 64 bits: a configured count may be as large as an int holds.
    const int64_t start = start_path_depth;
    const int64_t levels = depth;
    if (cfg.nbof_dirs_up != -1 && start - levels > int64_t{cfg.nbof_dirs_up} - 1) return false;
    if (cfg.nbof_dirs_down != -1 && levels - start > int64_t{cfg.nbof_dirs_down} + 1) return false;
    return true;
}

}  // namespace

int url_filter_bounds(const Address& referrer, const Address& target, int job_mode)
{
    const Config* cfgp = config_current();
    if (!cfgp) return 1;
    const Config& cfg = *cfgp;
    const char* scheme = target.scheme.c_str();

    // A page from the network never makes the program read local files,
    // whatever the mode: its file:// links, refreshes and redirects name
    // files of this machine, not of the site.
    if (ascii_equal_ci(text_of(scheme), "FILE") && !ascii_equal_ci(referrer.scheme, "FILE")) return 0;

    // A GetPage run follows everything it is shown.
    if (job_mode == 1) return 1;

    // On this machine every file is on the one "server": a copy of a local
    // tree is held to the tree of its start page as a site is to its host.
    if ((cfg.follow_outside == 1 || cfg.follow_outside_in_domain == 1) && ascii_equal_ci(text_of(scheme), "FILE") &&
        !file_web_tree(cfg, target.host, target.path, cfg.nbof_dirs_up))
        return 0;

    if (cfg.follow_all_mms == 0 && ascii_equal_ci(text_of(scheme), "MMS")) return 1;

    return outside_followed_web(cfg, referrer.host.c_str(), target.host.c_str(), referrer.scheme.c_str(), scheme,
                                referrer.port, target.port)
               ? 0
               : 1;
}

int url_filter(const char** method, const Address& referrer, const Address& target, int job_mode)
{
    const Config* cfgp = config_current();
    if (!cfgp) return 1;
    const Config& cfg = *cfgp;
    std::string_view p = target.path;
    const char* scheme = target.scheme.c_str();
    const char* host = target.host.c_str();
    const int port = target.port;
    const char* query = present_or_null(target.query);
    const char* post_data = present_or_null(target.post_data);

    const bool add_mode = !list_empty(cfg.add_file_types);
    const bool remove_mode = !add_mode && !list_empty(cfg.remove_file_types);

    if (!url_filter_bounds(referrer, target, job_mode)) return 0;
    if (job_mode == 1) return 1;
    if (cfg.follow_all_mms == 0 && ascii_equal_ci(text_of(scheme), "MMS")) return 1;
    if (excluded_by_pattern(cfg, p, query)) return 0;

    // With HEAD for every address there is no choice of method to make.
    const bool probe = cfg.method_head == 0 && choose_download(cfg, p, add_mode, post_data, method);

    // The directory lists are tested after the download choice: a refused
    // address still leaves that choice in `method`.
    if (!list_empty(cfg.force_directories) && !contains_any(p, cfg.force_directories)) return 0;
    if (contains_any(p, cfg.forbid_directories)) return 0;

    if (!probe && cfg.method_head == 0) choose_probe(cfg, p, remove_mode, post_data, method);

    return depth_allowed(cfg, host, scheme, port, p) ? 1 : 0;
}
