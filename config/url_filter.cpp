#include "config/url_filter.h"

#include <strings.h>

#include <cstring>
#include <string_view>

#include "config/config.h"
#include "runtime/fetch_types.h"
#include "runtime/url.h"
#include "config/regex.h"
#include "runtime/thread_state.h"

int start_path_depth = 0;

namespace {

std::string_view text_of(const char* s) { return s ? std::string_view(s) : std::string_view(); }

bool same_text_ci(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : "") == 0; }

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

}  // namespace

int url_filter(const char** method, const Address& referrer, const Address& target)
{
    const Config* cfgp = config_current();
    if (!cfgp) return 1;
    const Config& cfg = *cfgp;
    std::string_view p = target.path;
    const char* scheme = target.scheme.c_str();
    const char* host = target.host.c_str();
    const int port = target.port;
    const char* query = target.query ? target.query->c_str() : nullptr;
    const char* post_data = target.post_data ? target.post_data->c_str() : nullptr;

    const bool add_mode = !list_empty(cfg.add_file_types);
    const bool remove_mode = !add_mode && !list_empty(cfg.remove_file_types);

    // A GetPage run follows everything it is shown.
    if (thread_state().job_mode == 1) return 1;

    if (cfg.follow_all_mms == 0 && same_text_ci(scheme, "MMS")) return 1;

    if ((cfg.follow_outside == 1 || cfg.follow_outside_in_protocol == 1) &&
        !same_text_ci(scheme, referrer.scheme.c_str()))
        return 0;

    if ((cfg.follow_outside == 1 || cfg.follow_outside_in_port == 1) &&
        !port_allowed(cfg, scheme, referrer.port, port))
        return 0;

    if ((cfg.follow_outside == 1 || cfg.follow_outside_in_domain == 1) &&
        !host_allowed(cfg, referrer.host.c_str(), host))
        return 0;

    if (cfg.url_regexp_not_for_download &&
        (regex_matches(cfg.url_regexp_not_for_download, p) ||
         (query && regex_matches(cfg.url_regexp_not_for_download, query))))
        return 0;

    // Method, first half: what must be downloaded.
    bool probe = false;
    if (cfg.method_head == 0) {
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
    }

    if (!list_empty(cfg.force_directories) && !contains_any(p, cfg.force_directories)) return 0;
    if (contains_any(p, cfg.forbid_directories)) return 0;

    // Method, second half: what is only probed.
    if (!probe && cfg.method_head == 0) {
        if (remove_mode && ends_with_any(p, cfg.remove_file_types)) {
            *method = kMethodHead;
        } else if (cfg.url_not_regexp) {
            if (regex_matches(cfg.url_not_regexp, p))
                *method = kMethodHead;
            else if (*method != kMethodHead)
                *method = download_method(post_data);
        }
    }

    if (cfg.nbof_dirs_down == -1 && cfg.nbof_dirs_up == -1 && cfg.nbof_out_dirs_min == -1 &&
        cfg.nbof_out_dirs_max == -1)
        return 1;

    const int depth = count_slashes(p);
    if (!inside_site(cfg, host, scheme, port)) {
        if (cfg.nbof_out_dirs_min != -1 && depth < cfg.nbof_out_dirs_min) return 0;
        if (cfg.nbof_out_dirs_max != -1 && depth > cfg.nbof_out_dirs_max) return 0;
        return 1;
    }
    const int start = start_path_depth;
    if (cfg.nbof_dirs_up != -1 && start - depth > cfg.nbof_dirs_up - 1) return 0;
    if (cfg.nbof_dirs_down != -1 && depth - start > cfg.nbof_dirs_down + 1) return 0;
    return 1;
}
