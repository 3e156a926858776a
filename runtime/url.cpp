#include "runtime/url.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <optional>

#include "runtime/ascii.h"
#include "runtime/charsets.h"
#include "runtime/codecs.h"
#include "runtime/strings.h"
#include "runtime/tokenizer.h"

namespace {

struct SchemePrefix {
    const char* prefix;     // "http://"
    const char* backslash;  // "http:\\\\"
    const char* name;       // "HTTP"
    int default_port;       // the port of an address that names none
    bool new_connection;    // an address of this scheme never reuses the open connection
};

// The known schemes, in the order in which an address is tested.
constexpr SchemePrefix kSchemes[] = {
    {"https://", "https:\\\\", "HTTPS", 443, false},
    {"http://", "http:\\\\", "HTTP", 80, false},
    {"file://", "file:\\\\", "FILE", 0, false},
    {"mms://", "mms:\\\\", "MMS", 80, true},
    {"ftp://", "ftp:\\\\", "FTP", 21, true},
    {"mmst://", "mmst:\\\\", "MMST", 1755, true},
    {"mmsh://", "mmsh:\\\\", "MMSH", 1755, true},
    {"mmsu://", "mmsu:\\\\", "MMSU", 1755, true},
};

// Whether `prefix` stands in `s` at `at` (case ignored); false when `at` lies
// beyond the text.
bool has_prefix_at_ci(std::string_view s, size_t at, std::string_view prefix)
{
    return at <= s.size() && ascii_begins_with_ci(s.substr(at), prefix);
}

// The scheme whose prefix (either form) begins `s` at `at`; `backslash`
// tells which form it was.
const SchemePrefix* scheme_at(std::string_view s, size_t at, bool* backslash = nullptr)
{
    // Both forms of a prefix open with its (lower-case) first letter, which
    // rules most schemes out before any comparison.
    if (at >= s.size()) return nullptr;
    const char first = ascii_lower(s[at]);
    for (const SchemePrefix& sp : kSchemes) {
        if (sp.prefix[0] != first) continue;
        if (has_prefix_at_ci(s, at, sp.prefix)) {
            if (backslash) *backslash = false;
            return &sp;
        }
        if (has_prefix_at_ci(s, at, sp.backslash)) {
            if (backslash) *backslash = true;
            return &sp;
        }
    }
    return nullptr;
}

const SchemePrefix* scheme_by_name(std::string_view name)
{
    for (const SchemePrefix& sp : kSchemes) {
        if (ascii_equal_ci(name, sp.name)) return &sp;
    }
    return nullptr;
}

// Parses the decimal port that starts at s[at]; nullopt when it is out of
// the range 1..65535. Stops at the first character that is not a digit.
std::optional<int> parse_port(std::string_view s, size_t at)
{
    long value = 0;
    size_t i = at;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        value = value * 10 + (s[i] - '0');
        if (value > 65535) return std::nullopt;
    }
    if (value < 1) return std::nullopt;
    return static_cast<int>(value);
}

// The parts of an absolute address after its scheme prefix.
struct Authority {
    std::string host;
    std::string path;
    int port = 0;
    std::string user;
    std::string password;
    bool has_user = false;
};

// Splits the text after a scheme prefix into host, port and path, taking a
// user part in front of the host out of `url`.
// Returns false when there is no host (an empty host is allowed for file
// addresses, where "file:///dir/x" names a local absolute path) or when a
// written port is out of range.
bool split_absolute(std::string& url, size_t prefix_start, const SchemePrefix& sp, int default_port,
                    Authority& out)
{
    size_t host_start = prefix_start + std::strlen(sp.prefix);
    size_t host_end = url.find('/', host_start);
    if (host_end == std::string::npos) host_end = url.size();

    // A user part in front of the host is taken out of the address.
    size_t at = url.rfind('@', host_end == 0 ? 0 : host_end - 1);
    if (at != std::string::npos && at >= host_start && at < host_end) {
        std::string_view userinfo(url.data() + host_start, at - host_start);
        size_t colon = userinfo.find(':');
        out.has_user = true;
        out.user = std::string(userinfo.substr(0, colon));
        out.password = colon == std::string_view::npos ? std::string() : std::string(userinfo.substr(colon + 1));
        // Written percent-encoded in the address, sent as themselves.
        percent_decode(out.user, nullptr, 1);
        percent_decode(out.password, nullptr, 1);
        url.erase(host_start, at + 1 - host_start);
        host_end -= at + 1 - host_start;
    }

    std::string_view authority(url.data() + host_start, host_end - host_start);
    std::string_view host = authority;
    bool is_file = std::strcmp(sp.name, "FILE") == 0;
    if (!is_file) {
        // The host ends at its last ':' (after the closing bracket of an
        // IPv6 literal).
        size_t search_from = 0;
        if (!host.empty() && host[0] == '[') {
            size_t close = host.find(']');
            if (close != std::string_view::npos) search_from = close;
        }
        size_t colon = host.rfind(':');
        if (colon != std::string_view::npos && colon >= search_from) host = host.substr(0, colon);
    }
    if (host.empty() && !is_file) return false;

    out.port = default_port;
    if (host.size() < authority.size() && authority[host.size()] == ':' && host.size() + 1 < authority.size() &&
        authority[host.size() + 1] >= '0' && authority[host.size() + 1] <= '9') {
        std::optional<int> port = parse_port(authority, host.size() + 1);
        if (!port) return false;
        out.port = *port;
    }
    out.host = std::string(host);
    out.path = host_end < url.size() ? url.substr(host_end) : std::string("/");
    return true;
}

// A path's normalisation (the text without scheme and host).
// `rooted`: the path belongs to an address, so ".." never climbs above its
// leading '/' and is dropped there.
// Whether normalize_path_part leaves `p` as it stands: no run of '/' and no
// segment that opens with a dot ("." and ".." among them).
bool path_part_is_normal(std::string_view p)
{
    return !p.empty() && p[0] != '.' && p.find("//") == std::string_view::npos &&
           p.find("/.") == std::string_view::npos;
}

// Whether a relative path only climbs before a normal rest
// ("../../lib/x.html"): its leading ".." stay, having nothing to cancel, and
// the rest has nothing to change, so it is normal as it stands. Most
// relative links of a page read so.
bool climbs_then_normal(std::string_view p)
{
    size_t k = 0;
    while (p.compare(k, 3, "../") == 0) k += 3;
    return k > 0 && k < p.size() && p[k] != '/' && path_part_is_normal(p.substr(k));
}

std::string normalize_path_part(std::string_view p, bool rooted)
{
    if (p.empty()) return std::string();
    if (path_part_is_normal(p) || (!rooted && climbs_then_normal(p))) return std::string(p);
    // Runs of '/' after the first character collapse.
    std::string s;
    s.reserve(p.size());
    s.push_back(p[0]);
    for (size_t i = 1; i < p.size(); ++i) {
        if (p[i] == '/' && s.back() == '/' && s.size() >= 2) continue;
        s.push_back(p[i]);
    }
    size_t lead = 0;
    while (lead < s.size() && s[lead] == '/') ++lead;
    std::string_view rest(s);
    rest.remove_prefix(lead);
    if (rest.empty() || (lead == 0 && (rest == "." || rest == "./"))) return s;

    std::vector<std::string_view> segments;
    size_t start = 0;
    while (true) {
        size_t slash = rest.find('/', start);
        if (slash == std::string_view::npos) {
            segments.push_back(rest.substr(start));
            break;
        }
        segments.push_back(rest.substr(start, slash - start));
        start = slash + 1;
    }
    // The last segment is "" when the path ends in '/'.
    const std::string_view last = segments.back();
    bool ends_as_directory = (segments.size() > 1 || lead > 0) && (last.empty() || last == "." || last == "..");

    bool absolute = lead > 0 || rooted;
    std::vector<std::string_view> out;
    for (size_t i = 0; i < segments.size(); ++i) {
        std::string_view seg = segments[i];
        if (i + 1 == segments.size() && seg.empty()) break;
        if (seg == ".") continue;
        if (seg == "..") {
            if (!out.empty() && out.back() != "..")
                out.pop_back();
            else if (!absolute)
                out.push_back(seg);
            continue;
        }
        out.push_back(seg);
    }

    std::string result(s.substr(0, lead));
    for (size_t i = 0; i < out.size(); ++i) {
        if (i) result.push_back('/');
        result.append(out[i]);
    }
    if (ends_as_directory) {
        if (out.empty() && lead == 0)
            result = rooted ? "/" : "./";
        else if (!out.empty())
            result.push_back('/');
    }
    return result;
}

// Where the path of an address begins: after "scheme://host" or "//host"
// (the text's length when it has no path). `is_address` is cleared, and 0
// returned, for a text without a scheme prefix or leading "//".
size_t address_path_start(std::string_view s, bool* is_address)
{
    size_t begin = ascii_skip_blanks(s);
    size_t host_start;
    if (const SchemePrefix* sp = scheme_at(s, begin)) {
        host_start = begin + std::strlen(sp->prefix);
    } else if (has_prefix_at_ci(s, begin, "//")) {
        host_start = begin + 2;
    } else {
        *is_address = false;
        return 0;
    }
    *is_address = true;
    size_t slash = s.find('/', host_start);
    return slash == std::string_view::npos ? s.size() : slash;
}

// The parameters of a query, split with the tokenizer in plain mode on a
// private state (so that a caller's running sequence is left alone). A token
// ended by a separator longer than one character carries the blanks the
// tokenizer wrote over that separator; they are cut off.
std::vector<std::string> split_parameters(std::string_view text, const char* const* separators, int count)
{
    std::string work(text);
    TokenizerState state;
    int sequence = 0;
    TokenResult r;
    std::vector<std::string> params;
    tokenize(&r, work.data(), separators, count, &sequence, 0, nullptr, 0, 0, nullptr, 0, &state);
    while (r.status == 0 && r.token) {
        std::string param(r.token);
        if (r.index >= 0 && separators[r.index]) {
            size_t blanks = std::strlen(separators[r.index]);
            blanks = blanks > 0 ? blanks - 1 : 0;
            while (blanks > 0 && !param.empty() && param.back() == ' ') {
                param.pop_back();
                --blanks;
            }
        }
        params.push_back(std::move(param));
        tokenize(&r, nullptr, separators, count, &sequence, 0, nullptr, 0, 0, nullptr, 0, &state);
    }
    return params;
}

bool begins_with_ignored(std::string_view param, const std::vector<std::string>* ignored)
{
    if (!ignored) return false;
    size_t begin = ascii_skip_blanks(param);
    for (const std::string& name : *ignored)
        if (!name.empty() && has_prefix_at_ci(param, begin, name)) return true;
    return false;
}

thread_local std::optional<std::string> t_captured_line;

}  // namespace

const char* const kQuerySeparators[2] = {"&amp;", "&"};

namespace {

// Cuts the query and the fragment off `url`: whichever mark comes first ends
// the address, and the other mark's text runs up to it or to the end.
void cut_query_and_fragment(std::string& url, std::string& query, std::string& fragment)
{
    size_t q = url.find('?');
    size_t h = url.find('#');
    if (q != std::string::npos && h != std::string::npos) {
        if (q < h) {
            query = url.substr(q + 1, h - q - 1);
            fragment = url.substr(h + 1);
        } else {
            query = url.substr(q + 1);
            fragment = url.substr(h + 1, q - h - 1);
        }
    } else if (q != std::string::npos) {
        query = url.substr(q + 1);
    } else if (h != std::string::npos) {
        fragment = url.substr(h + 1);
    }
    size_t cut = std::min(q, h);
    if (cut != std::string::npos) url.erase(cut);
}

// The scheme of the address at `begin` of `url`, or nullptr for a relative
// address. A scheme-relative "//host" is written out with the scheme of the
// page it is on, so that the rest of the split sees an absolute address.
// `close` tells whether the new address may not reuse the page's connection:
// a switch between HTTP and HTTPS, or a scheme that always opens its own.
const SchemePrefix* address_scheme(std::string& url, size_t begin, std::string_view current_scheme, bool& close)
{
    const SchemePrefix* sp = scheme_at(url, begin);
    if (!sp && has_prefix_at_ci(url, begin, "//")) {
        const SchemePrefix* base = scheme_by_name(current_scheme);
        if (!base) base = scheme_by_name("HTTP");
        url.insert(begin, ascii_lower_text(base->name) + ":");
        sp = base;
    } else if (sp) {
        if (std::strcmp(sp->name, "HTTPS") == 0)
            close = current_scheme.find("HTTP") != std::string_view::npos;
        else if (std::strcmp(sp->name, "HTTP") == 0)
            close = current_scheme.find("HTTPS") != std::string_view::npos;
        else
            close = sp->new_connection;
    }
    return sp;
}

// The path of a relative address found on a page whose path is `base_path`.
// A page path that is not rooted (a bare name) is treated as if it were,
// and the address goes beside it without normalising.
std::string relative_path(std::string_view address, const std::string& base_path)
{
    if (!address.empty() && address[0] == '/') return std::string(address);
    if (!base_path.empty() && base_path[0] == '/') {
        std::string normalized(address);
        path_normalize(normalized);
        std::string base = base_path;
        return url_join(normalized, base);
    }
    std::string base = base_path;
    if (base.find('/') == std::string::npos) base.insert(0, "/");
    std::string path = base.substr(0, base.rfind('/') + 1);
    path.append(address);
    return path;
}

}  // namespace

int url_split(std::string& url, std::string& host, std::string& path, int& port, char* scheme,
              std::string* connection, std::string& query, std::string& fragment,
              std::optional<AddressCredentials>* credentials)
{
    if (credentials) credentials->reset();
    const std::string base_path = path;
    const std::string base_host = host;
    path.clear();
    query.clear();
    fragment.clear();
    cut_query_and_fragment(url, query, fragment);

    size_t begin = ascii_skip_blanks(url);
    bool close = false;
    const SchemePrefix* sp = address_scheme(url, begin, scheme ? scheme : "", close);
    if (!sp) {
        // Relative address: host, port and scheme stay as they were.
        path = relative_path(std::string_view(url).substr(begin), base_path);
        return 1;
    }

    // Absolute address. A backslash prefix stays as written; the host runs
    // from after the prefix to the first '/'.
    Authority parts;
    if (!split_absolute(url, begin, *sp, sp->default_port, parts)) {
        path = base_path;
        return 0;
    }

    if (!base_host.empty() && base_host != parts.host) close = true;
    host = parts.host;
    path = parts.path;
    port = parts.port;
    if (scheme) copy_bounded(scheme, kUrlSchemeSize, sp->name);
    if (close && connection) *connection = "close";

    if (parts.has_user && credentials)
        *credentials = AddressCredentials{parts.user, parts.password, parts.host + ":" + std::to_string(parts.port),
                                      std::strcmp(sp->name, "FTP") == 0};
    return 1;
}

namespace {

// A base as joining reads it: "scheme://host" of an absolute base (empty for
// a plain path), its path, and the whole base without its fragment, each a
// view into the base (every link of a page is joined to it, so nothing of
// it is copied).
struct JoinBase {
    std::string_view origin;
    std::string_view path;
    std::string_view no_fragment;
};

// Splits the base; a backslash scheme prefix in it is first written with
// slashes. Its own query and fragment are left out of the path: a '/' in
// them is no directory level.
JoinBase split_join_base(std::string& base)
{
    size_t base_begin = ascii_skip_blanks(base);
    bool backslash = false;
    const SchemePrefix* sp = scheme_at(base, base_begin, &backslash);
    if (sp && backslash) base.replace(base_begin, std::strlen(sp->backslash), sp->prefix);

    std::string_view whole(base);
    size_t base_end = find_any_of(whole, "?#", base_begin);
    std::string_view bare = whole.substr(0, base_end);

    JoinBase b;
    b.no_fragment = whole.substr(0, whole.find('#', base_begin));
    if (sp) {
        size_t host_start = base_begin + std::strlen(sp->prefix);
        size_t slash = bare.find('/', host_start);
        if (slash == std::string_view::npos) {
            b.origin = bare;
            b.path = "/";
        } else {
            b.origin = bare.substr(0, slash);
            b.path = bare.substr(slash);
        }
    } else {
        b.path = bare;
    }
    return b;
}

// A relative path ("x", "./x", "../x") taken from the directory of
// `base_path`, written after `origin`; ".." never climbs above the
// directory's root.
std::string join_relative(std::string_view origin, std::string_view base_path, std::string_view r)
{
    size_t last_slash = base_path.rfind('/');
    std::string_view dir = last_slash == std::string_view::npos ? std::string_view() : base_path.substr(0, last_slash + 1);
    size_t root = (!dir.empty() && dir[0] == '/') ? 1 : 0;
    auto climb = [&]() {
        if (dir.size() <= root) return;
        size_t prev = dir.rfind('/', dir.size() - 2);
        dir = dir.substr(0, prev == std::string_view::npos ? root : std::max(prev + 1, root));
    };

    while (r.compare(0, 2, "./") == 0) r.remove_prefix(2);
    while (true) {
        if (r == "..") {
            climb();
            r = {};
        } else if (r.compare(0, 3, "../") == 0) {
            climb();
            r.remove_prefix(3);
        } else if (r.compare(0, 4, "/../") == 0) {
            climb();
            r.remove_prefix(4);
        } else {
            break;
        }
    }
    return string_concat(origin, dir, r);
}

}  // namespace

std::string url_join(std::string_view ref_in, std::string& base, RefBackslashes backslashes)
{
    std::string ref(ref_in);
    if (backslashes == RefBackslashes::as_slashes) std::replace(ref.begin(), ref.end(), '\\', '/');

    size_t ref_begin = ascii_skip_blanks(ref);
    if (has_prefix_at_ci(ref, ref_begin, "//") || scheme_at(ref, ref_begin)) return ref;

    const JoinBase b = split_join_base(base);

    std::string result;
    if (!ref.empty() && ref[0] == '/') {
        // From the root: leading ".." levels have nowhere to climb.
        std::string_view r = ref;
        while (r.compare(0, 3, "/..") == 0 && (r.size() == 3 || r[3] == '/')) r.remove_prefix(3);
        if (r.empty()) r = "/";
        result = string_concat(b.origin, r);
    } else if (!ref.empty() && ref[0] == '#') {
        result = string_concat(b.no_fragment, ref);
    } else if (ref.empty() || ref[0] == '?') {
        // Only a new query (or nothing): the base document itself.
        result = string_concat(b.origin, b.path, ref);
    } else {
        result = join_relative(b.origin, b.path, ref);
    }
    if (result.size() >= 2 && result.compare(result.size() - 2, 2, "/.") == 0) result.pop_back();
    return result;
}

std::string& path_normalize(std::string& path)
{
    // Only the path is normalised: a query or fragment may hold slashes and
    // dots of its own that are not path segments.
    size_t end = find_any_of(path, "?#");
    if (end == std::string::npos) end = path.size();
    std::string_view text(path.data(), end);

    bool is_address = false;
    size_t path_start = address_path_start(text, &is_address);
    std::string normalized;
    if (path_part_is_normal(text.substr(std::min(path_start, end)))) return path;
    if (!is_address && climbs_then_normal(text)) return path;
    if (is_address) {
        if (path_start >= end) return path;
        normalized = normalize_path_part(text.substr(path_start), true);
    } else {
        normalized = normalize_path_part(text, false);
    }
    path.replace(path_start, end - path_start, normalized);
    return path;
}

int query_normalize(std::string& text, const char* const* separators, int separator_count,
                    const std::vector<std::string>* ignored)
{
    if (text.empty() || !separators || separator_count < 1) return 0;
    std::vector<std::string> params = split_parameters(text, separators, separator_count);
    std::sort(params.begin(), params.end());

    const char* joiner = separators[0] ? separators[0] : "";
    std::string out;
    for (size_t i = 0; i < params.size(); ++i) {
        if (begins_with_ignored(params[i], ignored)) continue;
        out += params[i];
        // A separator follows every kept parameter but the last of the sorted
        // order, so a dropped last parameter leaves a trailing separator.
        if (i + 1 < params.size()) out += joiner;
    }
    text = std::move(out);
    return 1;
}

void url_format_line(std::string_view scheme, std::string_view host, int port, std::string_view path,
                     std::string_view query, std::string_view note, std::string_view charset,
                     LineWriter writer)
{
    std::string line = address_line(scheme, host, port, path);
    if (!query.empty()) {
        line += '?';
        line += query;
    }
    const std::string from(charset);
    if (!charset.empty()) line = convert_charset(line, from.c_str(), "UTF-8");
    // A captured line is the address as data (a page's own address, a
    // redirect's hop) and stays whole; a line that is shown is bounded.
    if (writer != capture_line) line = display_cut(line);
    if (!note.empty()) {
        line += " - ";
        line += charset.empty() ? std::string(note) : convert_charset(std::string(note), from.c_str(), "UTF-8");
    }
    line += "\r\n";
    if (writer) writer("%s", line.c_str());
}

void address_format_line(const Address& a, std::string_view note, std::string_view charset, LineWriter writer)
{
    url_format_line(a.scheme, a.host, a.port, a.path, a.query ? std::string_view(*a.query) : std::string_view(),
                    note, charset, writer);
}

std::string address_display_line(const Address& a)
{
    // The line that address_format_line would hand to capture_line, built
    // in place: as a C string it ends at a NUL byte, and the capture trims it.
    std::string line = address_line(a.scheme, a.host, a.port, a.path);
    if (a.query && !a.query->empty()) {
        line += '?';
        line += *a.query;
    }
    const size_t nul = line.find('\0');
    if (nul != std::string::npos) line.erase(nul);
    string_trim(line);
    return line;
}

void capture_line([[maybe_unused]] const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const char* line = va_arg(args, const char*);
    va_end(args);
    if (!line) {
        t_captured_line.reset();
        return;
    }
    std::string copy(line);
    string_trim(copy);
    t_captured_line = std::move(copy);
}

const char* captured_line()
{
    return present_or_null(t_captured_line);
}

void captured_line_free()
{
    t_captured_line.reset();
}

int url_scheme_default_port(const char* scheme)
{
    const SchemePrefix* sp = scheme ? scheme_by_name(scheme) : nullptr;
    return sp ? sp->default_port : 0;
}

std::string_view url_scheme_name(std::string_view text)
{
    const size_t begin = ascii_skip_blanks(text);
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    size_t i = begin;
    if (i >= text.size() || !letter(text[i])) return {};
    while (i < text.size() && (letter(text[i]) || (text[i] >= '0' && text[i] <= '9') || text[i] == '+' ||
                               text[i] == '-' || text[i] == '.'))
        ++i;
    if (i >= text.size() || text[i] != ':' || i - begin < 2) return {};
    return text.substr(begin, i - begin);
}

bool url_scheme_known(std::string_view name) { return scheme_by_name(name) != nullptr; }
