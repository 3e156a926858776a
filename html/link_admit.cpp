// Link admission: splits and filters one address, has its final form
// learned and its copy named (link_learn.cpp, link_naming.cpp), queues it
// through the engine's link sink and hands back the local path text.
#include "html/link_admit.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "config/address_credentials.h"
#include "config/config.h"
#include "config/url_filter.h"
#include "html/link_admission.h"
#include "html/link_hooks.h"
#include "runtime/ascii.h"
#include "runtime/charsets.h"
#include "runtime/console.h"
#include "runtime/fetch_types.h"
#include "runtime/local_name.h"
#include "runtime/strings.h"
#include "runtime/url.h"

namespace link_admission {

void drop_empty_query(Address& a)
{
    if (a.query && a.query->empty()) a.query.reset();
}

bool differs(const Address& a, const Address& b)
{
    return a.port != b.port || a.scheme != b.scheme || a.path != b.path || a.host != b.host || a.query != b.query;
}

}  // namespace link_admission

namespace {

using namespace link_admission;

bool ends_with_slash(const std::string& s) { return !s.empty() && s.back() == '/'; }


// The page's address and what the link asks for, as given to link_admit.
struct LinkInput {
    const std::string& scheme;  // the page's scheme
    const std::string& host;    // the page's host
    int& port;                  // the page's port; receives the link's port once split
    std::string& url;           // the address; url_split cuts it at its query or fragment
    std::optional<std::string>* post;
};

// Splits the address into `a.link`; false when it is no address.
bool split_link(Admission& a, LinkInput& in, bool has_post)
{
    char scheme_buf[kUrlSchemeSize] = {};
    copy_bounded(scheme_buf, ascii_upper_text(in.scheme).c_str());
    std::string host = in.host;
    std::string path;
    std::string query;
    std::optional<AddressCredentials> credentials;
    if (url_split(in.url, host, path, in.port, scheme_buf, nullptr, query, a.fragment, &credentials) != 1)
        return false;
    config_keep_address_credentials(a.cfg, credentials);

    a.link.scheme = scheme_buf;
    a.link.host = std::move(host);
    a.link.port = in.port;
    a.link.path = std::move(path);
    a.link.query = optional_text(query);
    if (has_post) a.link.post_data = **in.post;
    return true;
}

// The link's path in the server's charset, when that is another address
// (see path_in_charset).
std::optional<std::string> path_in_server_charset(const Admission& a, const std::string& server_encoding)
{
    return path_in_charset(a.link.path, a.link_charset.c_str(), server_encoding.c_str());
}

// Learns the link's final address. A path with 8-bit bytes that the server
// does not know may be known in the server's own charset, so such a path
// is asked once more in that charset (reencoded_ok when it is found there).
void learn_final_spelling(Admission& a, const std::string& server_encoding)
{
    learn_final(a, a.link, a.link_charset);

    std::optional<std::string> reencoded;
    if ((a.status == 404 || a.status == 403) && !is_ascii(a.final_parts.path))
        reencoded = path_in_server_charset(a, server_encoding);
    if (reencoded) {
        const std::string saved_reply = a.reply_charset;
        Address ask = a.link;
        ask.scheme = a.final_parts.scheme;
        ask.path = std::move(*reencoded);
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
}

// Learns the link's final address and names its copy.
void learn_and_name(Admission& a, const std::string& server_encoding)
{
    learn_final_spelling(a, server_encoding);

    // A recorded outcome gives the link its final form before naming.
    if (a.from_visited && a.code != FETCH_REDIRECT_REFUSED) a.link = a.final_parts;
    if (a.probe_ran && a.status >= kStatusNoName) a.content_type.reset();
    name_copy(a, a.code == FETCH_REDIRECT_REFUSED ? a.link : a.final_parts);
}

// Whether `page` is the listing page of an FTP directory, whose entries
// are known as files or directories from the server's own listing.
bool from_ftp_listing(const Address& page)
{
    return ascii_equal_ci(page.scheme, "FTP") && ends_with_slash(page.path);
}

// A link may name a directory without its closing slash ("sub" for
// "sub/"): over HTTP one whose last segment has no extension, over FTP any
// (a directory's name often holds a dot, and asking costs one command) but
// the entries of a listing page. Its copy lies inside the directory, so the
// link can name it only once the server has said so: such a link is asked
// for (or its recorded outcome taken) even when addresses are otherwise not
// learned, and when it leads into its own directory the link becomes that
// directory's address. True when it did.
bool learn_directory_move(Admission& a, const Address& page)
{
    const Address& l = a.link;
    // A run that only asks heads stores no copy to link to.
    if (a.cfg->method_head == 1)
        return false;
    const bool ftp = l.scheme == "FTP";
    if ((l.scheme != "HTTP" && l.scheme != "HTTPS" && !ftp) || l.query || (l.post_data && !l.post_data->empty()))
        return false;
    if (ftp && from_ftp_listing(page))
        return false;
    const size_t slash = l.path.rfind('/');
    const std::string_view segment = std::string_view(l.path).substr(slash == std::string::npos ? 0 : slash + 1);
    if (segment.empty() || (!ftp && segment.find('.') != std::string_view::npos))
        return false;
    const Admission before = a;
    learn_final(a, a.link, a.link_charset);
    const char* default_page = a.cfg->default_page ? a.cfg->default_page : "";
    const bool moved =
        a.code != FETCH_REDIRECT_REFUSED && local_name_into_directory(a.link, a.final_parts, default_page);
    // Anything else the answer said is not used in this mode: the link is
    // queued and named as found (its requests still count).
    const int requests = a.probe_requests;
    Address dir = a.final_parts;
    a = before;
    a.probe_requests = requests;
    if (!moved)
        return false;
    // The directory's address, as its own link would give it.
    dir.path = a.link.path + "/";
    a.link = std::move(dir);
    return true;
}

// Where addresses are not learned, a path with 8-bit bytes is queued both
// as found and in the server's charset, and the link names the first copy.
// A server that knows the path only in its own charset stores only the
// second, and the link would open nothing: so such a path is asked for (or
// its recorded outcome taken) as it is where addresses are learned, and
// when only the server's spelling is found, that alone is queued, as the
// address the link then names. True when it was.
bool learn_server_spelling(Admission& a, const std::string& server_encoding)
{
    const Address& l = a.link;
    // A run that only asks heads stores no copy to link to.
    if (a.cfg->method_head == 1 || (l.scheme != "HTTP" && l.scheme != "HTTPS"))
        return false;
    const std::optional<std::string> converted = path_in_server_charset(a, server_encoding);
    if (!converted)
        return false;
    const Admission before = a;
    learn_final_spelling(a, server_encoding);
    const bool elsewhere = a.reencoded_ok;
    const int requests = a.probe_requests;
    a = before;
    a.probe_requests = requests;
    if (!elsewhere)
        return false;
    // Queued as a probe's final address is, in the server's charset.
    a.reencoded_ok = true;
    a.probe_ran = true;
    a.final_parts = a.link;
    a.final_parts.path = *converted;
    return true;
}

// What every job of one admission shares.
struct JobSpec {
    const char* method;
    int force;
    const char* pass_through;
    int depth;
};

// Hands one job to the engine's link sink.
void queue_job(const Admission& a, const Address& p, const std::string& path, const JobSpec& spec,
               const std::string& server_charset)
{
    const LinkHooks& hooks = link_hooks();
    if (!hooks.queue_link) return;
    AdmittedLink q;
    q.address = p;
    q.address.path = path;
    // Empty POST data is none for the queue.
    if (q.address.post_data && q.address.post_data->empty()) q.address.post_data.reset();
    const std::string display = address_display_line(q.address);
    q.display_url = display.c_str();
    q.referer = a.page_url;
    q.mode = a.mode;
    q.depth = spec.depth;
    q.method = spec.method;
    q.force = spec.force;
    q.reply_file_name = present_or_null(a.local_name);
    q.content_type = present_or_null(a.content_type);
    q.server_charset = server_charset.c_str();
    q.page_charset = spec.pass_through;
    q.requests_made = a.probe_requests;
    hooks.queue_link(q);
}

// Queues the link: at its final address when a probe moved it, else as
// found, and a path with 8-bit bytes also (or only, when the server did not
// know it) in the server's charset.
void queue_admitted(const Admission& a, JobSpec spec, const std::string& server_encoding)
{
    const Config* cfg = a.cfg;
    // `cfg->method` is the run's default method, which start-up chose for
    // the start entry before the workers took their copies; it is not the
    // page job's method. A run that downloads by default but only probes
    // what a pattern leaves out still queues the probed links past the
    // duplicate tests.
    const bool force_all = cfg->method == kMethodGet &&
                           (cfg->compare_regexp || cfg->url_regexp || cfg->url_not_regexp) &&
                           spec.method == kMethodHead;
    if (force_all) spec.force = LINK_FORCE_ALL;
    const std::string final_charset = force_all ? a.link_charset
                                                : (a.reencoded_ok ? server_encoding : a.link_charset);

    if (a.probe_ran && a.code != FETCH_REDIRECT_REFUSED && differs(a.final_parts, a.link)) {
        queue_job(a, a.final_parts, a.final_parts.path, spec, final_charset);
        return;
    }
    const std::optional<std::string> converted = path_in_server_charset(a, server_encoding);
    if ((a.status == 403 || a.status == 404) && converted) {
        queue_job(a, a.link, *converted, spec, server_encoding);
    } else {
        queue_job(a, a.link, a.link.path, spec, a.link_charset);
        if (converted) queue_job(a, a.link, *converted, spec, server_encoding);
    }
}

}  // namespace

std::string link_charset_of(const Config* cfg, const char* charset)
{
    const char* name = charset && *charset ? charset : (cfg ? cfg->default_page_encoding : nullptr);
    return std::string(bounded_text(name ? name : "", PAGE_CHARSET_SIZE));
}

int link_admit(const Address& page, int mode, Address& link, std::string& url, std::optional<std::string>* post,
               const char* page_url, int depth, const char* /*method*/, int force, int base, const char* charset,
               const char* pass_through)
{
    link = Address{page.scheme, page.host, page.port, "", std::nullopt, std::nullopt};
    Config* cfg = config_current();
    if (!cfg) return 0;

    Admission a;
    a.cfg = cfg;
    a.mode = mode;
    a.page_url = page_url;

    const bool has_post = post && *post && !(*post)->empty();
    const char* method = has_post ? kMethodPost : (cfg->method_head == 1 ? kMethodHead : kMethodGet);

    LinkInput in{page.scheme, page.host, link.port, url, post};
    if (!split_link(a, in, has_post)) return 0;

    const bool name_only = force == LINK_NAME_ONLY;
    const int follow = name_only ? 1 : url_filter(&method, page, a.link, mode);
    if (!follow && force == LINK_FORCE_NONE) return 0;
    // A forced link passes the filter's choices of what to copy, never its
    // bounds: no local file, no other site than the run allows.
    if (!follow && !url_filter_bounds(page, a.link, mode)) return 0;

    a.link_charset = link_charset_of(cfg, charset);

    // A base address is only filtered.
    if (base == 1) return 1;

    const std::string server_encoding(bounded_text(cfg->default_server_encoding, PAGE_CHARSET_SIZE));
    const bool learn = !name_only && cfg->make_web_browsable == 0 && a.link.scheme != "FTP" && a.link.scheme != "FILE";
    bool other_spelling = false;
    if (learn)
        learn_and_name(a, server_encoding);
    else if (!name_only && !learn_directory_move(a, page))
        other_spelling = learn_server_spelling(a, server_encoding);

    if (!a.from_visited && !name_only) queue_admitted(a, JobSpec{method, force, pass_through, depth}, server_encoding);
    if (other_spelling) a.link = a.final_parts;

    // A directory address names its default page.
    a.directory = ends_with_slash(a.link.path);
    if (a.directory) a.link.path += cfg->default_page ? cfg->default_page : "";

    // The link becomes the final address and is named once more.
    bool fragment_on_name = false;
    if (learn) {
        if (a.probe_ran && a.code != FETCH_REDIRECT_REFUSED) a.link = a.final_parts;
        name_copy(a, a.link);
        fragment_on_name = a.code != FETCH_REDIRECT_REFUSED && a.local_name && !a.fragment.empty();
    }

    link = a.link;
    if (post) *post = a.link.post_data;

    url = admitted_local_name(a, cfg, fragment_on_name);
    return 1;
}
