#include "html/link_admit.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "engine/fetch.h"
#include "engine/queue.h"
#include "config/url_filter.h"
#include "engine/visited.h"
#include "html/html_text.h"
#include "html/redirect_pages.h"
#include "html/seen_check.h"
#include "runtime/body_buffer.h"
#include "runtime/charsets.h"
#include "runtime/codecs.h"
#include "runtime/console.h"
#include "runtime/crc32.h"
#include "runtime/locks.h"
#include "runtime/strings.h"
#include "runtime/thread_state.h"
#include "runtime/url.h"
#include "config/url_identity.h"

namespace {

// Statuses and codes that steer admission.
constexpr int kStatusNoName = 400;   // names and types come only from answers below this
constexpr int kStatusError = 300;    // an error for the visited set; unfollowed 3xx gets ".html"

bool has_high_byte(std::string_view s)
{
    for (unsigned char c : s)
        if (c >= 0x80) return true;
    return false;
}

bool ends_with_slash(const std::string& s) { return !s.empty() && s.back() == '/'; }

std::string upper_ascii(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Copies at most `size` - 1 bytes: the charset texts are fixed areas.
std::string bounded(const char* s, size_t size)
{
    if (!s) return std::string();
    size_t n = 0;
    while (n + 1 < size && s[n]) ++n;
    return std::string(s, n);
}

std::optional<std::string> optional_text(const std::string& s)
{
    if (s.empty()) return std::nullopt;
    return s;
}

// A local name is one file name: whatever a server or a recorded outcome
// proposed, it must not carry directory levels into the mirror.
std::string clean_local_name(std::string name)
{
    for (char& c : name)
        if (c == '/' || c == '\\' || c == '\0') c = '_';
    if (name.find_first_not_of('.') == std::string::npos)
        for (char& c : name) c = '_';
    return name;
}

// The signed 32-bit decimal form of a CRC in a local name.
std::string signed_crc(const std::string& text)
{
    return std::to_string(static_cast<std::int32_t>(crc32_string(text)));
}

// One address as parts.
struct Parts {
    std::string scheme;  // upper case
    std::string host;
    std::string path;
    std::string query;   // empty: none
    std::optional<std::string> post;
    int port = 0;
};

bool differs(const Parts& a, const Parts& b)
{
    return a.port != b.port || a.scheme != b.scheme || a.path != b.path || a.host != b.host || a.query != b.query;
}

std::string display_line(const Parts& p)
{
    url_format_line(p.scheme, p.host, p.port, p.path, p.query, "", "", capture_line);
    const char* line = captured_line();
    std::string out = line ? line : "";
    captured_line_free();
    return out;
}

// Everything one call works on.
struct Admission {
    Config* cfg = nullptr;
    Parts link;                        // the address as found, later as it finally stands
    std::string fragment;
    std::string display;
    std::string link_charset;          // the link's charset (bounded)
    const char* page_url = nullptr;

    Parts final_parts;                 // from a recorded outcome or the probe
    int status = 0;
    int code = 0;
    std::optional<std::string> content_type;  // as the outcome gives it
    std::string reply_charset;         // the answer's charset, or the recorded one
    std::optional<std::string> local_name;
    bool from_visited = false;
    bool probe_ran = false;
    bool reencoded_ok = false;
};

// Learns the final form of `ask` (steps of the visited lookup or the HEAD
// probe); `charset` is the charset the address is written in.
void learn_final(Admission& a, const Parts& ask, const std::string& charset)
{
    Config* cfg = a.cfg;
    const UrlIdentity id =
        url_identity_of(ask.scheme.c_str(), ask.host.c_str(), ask.port, ask.path.c_str(), nonempty_or_null(ask.query),
                        nonempty_or_null(ask.post));

    a.from_visited = false;
    a.probe_ran = false;

    {
        // The record is copied while the set is locked (another worker may
        // be completing it); its local name under the naming lock, taken
        // after the visited lock as everywhere else.
        LockGuard visited(lock_visited, unlock_visited);
        VisitCheck seen = visited_check(id, VISIT_ANY);
        if (!seen.not_seen && seen.record && fetch_code_is_settled(seen.record->code)) {
            LockGuard naming(lock_file_naming, unlock_file_naming);
            const VisitRecord& r = *seen.record;
            Parts f;
            if (r.local_name && !r.local_name->empty() && r.error == 0) {
                size_t slash = r.path.rfind('/');
                f.path = slash == std::string::npos ? r.path + "/" : r.path.substr(0, slash + 1);
                f.path += clean_local_name(*r.local_name);
            } else {
                f.path = r.path;
                f.query = r.query.value_or("");
                f.post = r.post_data;
            }
            f.host = r.host;
            f.scheme = upper_ascii(r.scheme);
            f.port = r.port;
            a.final_parts = std::move(f);
            if (r.charset && !r.charset->empty()) a.reply_charset = bounded(r.charset->c_str(), PAGE_CHARSET_SIZE);
            a.content_type = r.content_type;
            a.code = r.code;
            a.status = r.status;
            a.from_visited = true;
            return;
        }
    }

    // A HEAD probe through the dispatcher; no lock is held meanwhile.
    a.probe_ran = true;
    std::unique_ptr<UrlParts> parts;
    url_parts_new(parts);
    parts->scheme = ask.scheme;
    parts->host = ask.host;
    parts->path = ask.path;
    parts->query = optional_text(ask.query);
    parts->post_data = ask.post;
    parts->display_url = a.display;
    parts->port = static_cast<std::uint16_t>(ask.port);
    if (a.page_url)
        parts->referer = std::string(a.page_url);
    else if (cfg->force_referer)
        parts->referer = std::string(cfg->force_referer);

    url_format_line(ask.scheme, ask.host, ask.port, ask.path, ask.query, "", charset, console_set_title);

    BodyBuffer* body = nullptr;
    std::vector<char> reply(CHARSET_NAME_SIZE, '\0');
    const FetchResult zero{};
    FetchRequest req;
    req.display_url = a.display.c_str();
    req.referer = parts->referer ? parts->referer->c_str() : nullptr;
    req.method = kMethodHead;
    req.url_filter = url_filter;
    req.seen_check = url_seen_check;
    req.upgrade_head = 0;
    req.previous = &zero;
    req.charset_in = charset.c_str();
    req.charset_out = reply.data();
    FetchResult outcome = fetch_url(&body, *parts, req);
    reply.back() = '\0';

    identity_list_add_unique(id, outcome.redirect_crcs);

    Parts f;
    f.scheme = upper_ascii(parts->scheme);
    f.host = parts->host;
    f.path = parts->path;
    f.query = parts->query.value_or("");
    f.post = parts->post_data;
    f.port = parts->port;
    const bool body_received = body != nullptr;

    // Redirect pages, the printed line and the record name a directory
    // address by its default page; naming keeps the path as it is.
    std::string record_path = f.path;
    if (ends_with_slash(record_path) && f.query.empty() && outcome.code != FETCH_REDIRECT_REFUSED)
        record_path += cfg->default_page ? cfg->default_page : "";

    if (outcome.response_file_name && !outcome.response_file_name->empty())
        a.local_name = clean_local_name(*outcome.response_file_name);

    redirect_stubs_write(outcome.redirect_hops, f.scheme, f.host, f.port, record_path, f.query, outcome,
                         charset.c_str());
    buffer_free(&body);

    if (cfg->method_head == 1) {
        std::string scheme = html_text::lower_text(f.scheme);
        if (!f.query.empty())
            print_msg("%s%s%s%s?%s\r\n", scheme.c_str(), "://", f.host.c_str(), record_path.c_str(), f.query.c_str());
        else
            print_msg("%s%s%s%s\r\n", scheme.c_str(), "://", f.host.c_str(), record_path.c_str());
    }

    a.reply_charset = bounded(reply.data(), PAGE_CHARSET_SIZE);

    // The record is complete before it is registered: an identity that
    // another worker registered first keeps its own record untouched.
    auto record = std::make_shared<VisitRecord>();
    record->state = body_received ? 1 : 0;
    record->path = record_path;
    record->host = f.host;
    record->scheme = f.scheme;
    record->query = optional_text(f.query);
    record->post_data = f.post;
    if (!a.reply_charset.empty()) record->charset = a.reply_charset;
    record->error = outcome.status >= kStatusError ? 1 : 0;
    if (outcome.status < kStatusError && !outcome.content_type.empty()) record->content_type = outcome.content_type;
    record->code = outcome.code;
    record->port = f.port;
    record->status = outcome.status;
    visited_add(outcome.redirect_crcs, record, VISIT_PROBED);

    a.final_parts = std::move(f);
    a.status = outcome.status;
    a.code = outcome.code;
    a.content_type = optional_text(outcome.content_type);
    outcome.redirect_crcs.clear();
}

// The naming rules: the local name of the copy of `path`.
void name_copy(Admission& a, const std::string& path)
{
    const Config* cfg = a.cfg;
    if (path.empty() || a.status >= kStatusNoName) return;

    size_t slash = path.rfind('/');
    std::string segment = slash == std::string::npos ? path : path.substr(slash + 1);
    std::optional<std::string> own_ext;
    size_t dot = path.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) own_ext = path.substr(dot);

    if (segment.empty()) {
        a.local_name = segment + (cfg->default_page ? cfg->default_page : "");
        return;
    }

    std::string type = a.content_type.value_or("");
    string_trim(type);
    const char* ext = type.empty() ? nullptr : mime_type_to_extension(type);
    if (ext) {
        if (own_ext && mime_type_has_extension(type, *own_ext))
            a.local_name.reset();
        else
            a.local_name = segment + ext;
        return;
    }
    if (a.status >= kStatusError && a.code != FETCH_REDIRECT_SEEN) a.local_name = segment + ".html";
}

// Queues one job.
void queue_job(const Admission& a, const Parts& p, const std::string& path, const char* method, int force,
               const std::string& server_charset, const char* pass_through, int depth)
{
    Parts shown = p;
    shown.path = path;
    const std::string display = display_line(shown);

    QueueAddArgs q;
    q.scheme = p.scheme.c_str();
    q.host = p.host.c_str();
    q.port = p.port;
    q.path = path.c_str();
    q.query = nonempty_or_null(p.query);
    q.post_data = nonempty_or_null(p.post);
    q.display_url = display.c_str();
    q.referer = a.page_url;
    q.mode = thread_state().job_mode;
    q.depth = depth;
    q.attempt = 1;
    q.fetch_flag = 1;
    q.method = method;
    q.force = force;
    q.reply_file_name = a.local_name ? a.local_name->c_str() : nullptr;
    q.content_type = a.content_type ? a.content_type->c_str() : nullptr;
    q.server_charset = server_charset.c_str();
    q.page_charset = pass_through;
    queue_add(q);
}

}  // namespace

int link_admit(std::string& scheme_io, std::string& host_io, int& port_io, std::string& url,
               std::optional<std::string>* post, const char* page_url, int depth, const char* /*method*/,
               int force, int base, const char* charset, const char* pass_through)
{
    Config* cfg = config_current();
    if (!cfg) return 0;

    Admission a;
    a.cfg = cfg;
    a.page_url = page_url;

    // 1. Method.
    const bool has_post = post && *post && !(*post)->empty();
    const char* method = has_post ? kMethodPost : (cfg->method_head == 1 ? kMethodHead : kMethodGet);

    // 2. Split.
    char scheme_buf[kUrlSchemeSize] = {};
    {
        std::string upper = upper_ascii(bounded(scheme_io.c_str(), kUrlSchemeSize));
        std::memcpy(scheme_buf, upper.c_str(), upper.size());
    }
    const int page_port = port_io;
    std::string host = host_io;
    std::string path;
    std::string query;
    std::string fragment;
    if (url_split(url, host, path, port_io, scheme_buf, nullptr, query, fragment) != 1) return 0;

    a.link.scheme = scheme_buf;
    a.link.host = host;
    a.link.port = port_io;
    a.link.path = path;
    a.link.query = query;
    if (has_post) a.link.post = **post;
    a.fragment = fragment;

    // 3. Display address.
    a.display = display_line(a.link);

    // 4. URL filter.
    const int follow = url_filter(&method, host_io.c_str(), a.link.host.c_str(), a.link.path.c_str(),
                                  scheme_io.c_str(), a.link.scheme.c_str(), page_port, a.link.port,
                                  nonempty_or_null(a.link.post), nonempty_or_null(a.link.query));
    if (!follow && force == 0) return 0;

    // 5. The link's charset.
    a.link_charset = charset && *charset ? bounded(charset, PAGE_CHARSET_SIZE)
                                         : bounded(cfg->default_page_encoding, PAGE_CHARSET_SIZE);

    // 6. A base address is only filtered.
    if (base == 1) return 1;

    const std::string server_encoding = bounded(cfg->default_server_encoding, PAGE_CHARSET_SIZE);
    const bool learn = cfg->make_web_browsable == 0 && a.link.scheme != "FTP" && a.link.scheme != "FILE";

    if (learn) {
        learn_final(a, a.link, a.link_charset);

        // A path with 8-bit bytes that the server does not know may be
        // known in the server's own charset.
        if ((a.status == 404 || a.status == 403) && has_high_byte(a.final_parts.path)) {
            const std::string saved_reply = a.reply_charset;
            Parts ask = a.link;
            ask.scheme = a.final_parts.scheme;
            ask.path = convert_charset(a.link.path, a.link_charset.c_str(), server_encoding.c_str());
            a.reply_charset.clear();
            learn_final(a, ask, server_encoding);
            if (a.status != 404 && a.status != 403) {
                a.reencoded_ok = true;
            } else {
                std::string scheme = a.final_parts.scheme;
                a.final_parts = a.link;
                a.final_parts.scheme = scheme;
                if (!saved_reply.empty()) a.reply_charset = saved_reply;
            }
        }

        // Naming, with the link taking the recorded final form.
        if (a.from_visited && a.code != FETCH_REDIRECT_REFUSED) a.link = a.final_parts;
        if (a.probe_ran && a.status >= kStatusNoName) a.content_type.reset();
        name_copy(a, a.code == FETCH_REDIRECT_REFUSED ? a.link.path : a.final_parts.path);
    }

    // Queuing.
    if (!a.from_visited) {
        const bool force_all = cfg->method == kMethodGet &&
                               (cfg->compare_regexp || cfg->url_regexp || cfg->url_not_regexp) &&
                               method == kMethodHead;
        const int job_force = force_all ? 1 : force;
        const std::string final_charset = force_all ? a.link_charset
                                                    : (a.reencoded_ok ? server_encoding : a.link_charset);

        if (a.probe_ran && a.code != FETCH_REDIRECT_REFUSED && differs(a.final_parts, a.link)) {
            queue_job(a, a.final_parts, a.final_parts.path, method, job_force, final_charset, pass_through, depth);
        } else {
            const bool high = has_high_byte(a.link.path);
            auto converted = [&] {
                return convert_charset(a.link.path, a.link_charset.c_str(), server_encoding.c_str());
            };
            if ((a.status == 403 || a.status == 404) && high) {
                queue_job(a, a.link, converted(), method, job_force, server_encoding, pass_through, depth);
            } else {
                queue_job(a, a.link, a.link.path, method, job_force, a.link_charset, pass_through, depth);
                if (high) queue_job(a, a.link, converted(), method, job_force, server_encoding, pass_through, depth);
            }
        }
    }

    // 20. The path in the page's charset (its bounded copy: the area need
    // not hold a NUL within its size).
    if (charset && *charset && !a.reply_charset.empty() &&
        charset_codepage(a.reply_charset.c_str()) != charset_codepage(a.link_charset.c_str())) {
        std::string& target = a.from_visited ? a.link.path : a.final_parts.path;
        percent_decode(target, nullptr, 1);
        target = convert_charset(target, a.reply_charset.c_str(), a.link_charset.c_str());
    }

    // 21. A directory address names its default page.
    if (ends_with_slash(a.link.path)) a.link.path += cfg->default_page ? cfg->default_page : "";

    // 22. The link becomes the final address and is named once more.
    bool fragment_on_name = false;
    if (learn) {
        if (a.probe_ran && a.code != FETCH_REDIRECT_REFUSED) a.link = a.final_parts;
        name_copy(a, a.link.path);
        fragment_on_name = a.code != FETCH_REDIRECT_REFUSED && a.local_name && !a.fragment.empty();
    }

    // 23. Outputs.
    scheme_io = a.link.scheme;
    host_io = a.link.host;
    port_io = a.link.port;
    if (post) *post = a.link.post;

    // 24. The local path text. The fragment stays aside while the path is
    // cut into directory and file, so that a '/' inside it does not move
    // the cut; it is put back at the end of the name.
    const std::string hash = a.fragment.empty() ? std::string() : "#" + a.fragment;
    const std::string name_hash = fragment_on_name ? hash : std::string();

    std::string normalized_query = a.link.query;
    if (!normalized_query.empty())
        query_normalize(normalized_query, kQuerySeparators, 2, cfg->ignore_get_params);
    std::string normalized_post = a.link.post.value_or("");
    if (!normalized_post.empty())
        query_normalize(normalized_post, kQuerySeparators, 2, cfg->ignore_post_params);

    const std::string& p = a.link.path;
    const size_t slash = p.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    const std::string file = slash == std::string::npos ? p : p.substr(slash + 1);
    const std::string tail = a.local_name ? *a.local_name + name_hash : file + hash;

    if (cfg->adjust_html == 1 && !normalized_query.empty()) {
        url = dir + signed_crc(normalized_query);
        if (!normalized_post.empty()) url += signed_crc(normalized_post);
        url += tail;
    } else if (cfg->adjust_html == 1 && !normalized_post.empty()) {
        url = dir + signed_crc(normalized_post) + tail;
    } else if (a.local_name) {
        url = (slash == std::string::npos ? p + "/" : dir) + *a.local_name + name_hash;
    } else {
        url = p + hash;
        if (!normalized_query.empty()) url += "?" + normalized_query;
    }
    return 1;
}
