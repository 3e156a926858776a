#include "runtime/relative_link.h"

#include <cstring>
#include <optional>

#include "runtime/address.h"
#include "runtime/ascii.h"
#include "runtime/strings.h"
#include "runtime/url.h"

namespace {

int mapped_port(int port)
{
    return address_port_is_default(port) ? 0 : port;
}

// The path of a full address ("scheme://host/path" or "//host/path"): from
// the first '/' after the host; nullopt when there is none.
std::optional<std::string> address_path(const std::string& text, size_t host_start)
{
    size_t slash = text.find('/', host_start);
    if (slash == std::string::npos) return std::nullopt;
    return text.substr(slash);
}

// Where the host of an address begins (after "://" or a leading "//"), or
// npos when the text is not a full address.
size_t host_start_of(const std::string& text)
{
    size_t sep = text.find("://");
    if (sep != std::string::npos) return sep + 3;
    if (text.compare(0, 2, "//") == 0) return 2;
    return std::string::npos;
}

// True when `url` begins with the lower-case scheme name and "://"
// (case ignored).
bool url_has_scheme(std::string_view url, std::string_view scheme)
{
    if (url.size() < scheme.size() + 3) return false;
    return ascii_begins_with_ci(url, scheme) && url.compare(scheme.size(), 3, "://") == 0;
}

// The page's host and port, split from a copy of its address.
RelativeLinkPage::Site page_site(std::string_view page_url)
{
    RelativeLinkPage::Site site;
    size_t sep = page_url.find("://");
    if (sep == std::string_view::npos || sep >= 10) return site;
    site.known = true;
    std::string url(page_url);
    std::string host, path, query, fragment, connection;
    int port = 0;
    char scheme[kUrlSchemeSize] = "";
    // The page's own address: its credentials were kept when it was admitted.
    if (url_split(url, host, path, port, scheme, &connection, query, fragment, nullptr) == 1 && scheme[0]) {
        site.host = host;
        site.port = mapped_port(port);
    } else {
        // Not an address of a known scheme: the host is the text up to '/'
        // or ':'.
        size_t start = sep + 3;
        size_t end = page_url.find_first_of("/:", start);
        site.host = std::string(page_url.substr(start, end == std::string_view::npos ? end : end - start));
    }
    return site;
}

std::string host_directory_name(std::string_view host, int port)
{
    std::string name(host);
    if (!address_port_is_default(port)) {
        name += '_';
        name += std::to_string(port);
    }
    return name;
}

}  // namespace

RelativeLinkPage::RelativeLinkPage(std::string_view page_path_in, std::string_view page_url_in)
    : given_path(page_path_in), page_url(page_url_in), path(page_path_in)
{
    string_trim(path);
    if (path.find("://") != std::string::npos) {
        std::optional<std::string> p = address_path(path, host_start_of(path));
        path_known = p.has_value();
        if (p) path = std::move(*p);
    }
    site = page_site(page_url);
}

std::string url_relative_link(std::string_view page_path_in, std::string_view link_path_in, std::string_view page_url,
                              std::string_view link_host, std::string_view link_scheme, int link_port)
{
    return url_relative_link(RelativeLinkPage(page_path_in, page_url), link_path_in, link_host, link_scheme,
                             link_port);
}

std::string url_relative_link(const RelativeLinkPage& from, std::string_view link_path_in, std::string_view link_host,
                              std::string_view link_scheme, int link_port)
{
    std::string link_path(link_path_in);
    string_trim(link_path);
    if (!from.path_known) return link_path;

    size_t link_host_start = host_start_of(link_path);
    if (link_host_start != std::string::npos) link_path = address_path(link_path, link_host_start).value_or("/");
    const std::string& page_path = from.path;
    const std::string_view page_url = from.page_url;

    link_port = mapped_port(link_port);
    const RelativeLinkPage::Site& page = from.site;
    bool have_host = !link_host.empty();
    bool have_scheme = !link_scheme.empty();
    bool other_site = page.known && ((have_host && page.host != link_host) ||
                                     (have_scheme && !url_has_scheme(page_url, link_scheme)) || page.port != link_port);

    // The common directory of both paths (nothing of it on another site).
    size_t pi = (!page_path.empty() && page_path[0] == '/') ? 1 : 0;
    size_t li = (!link_path.empty() && link_path[0] == '/') ? 1 : 0;
    if (!other_site) {
        while (true) {
            size_t pe = page_path.find('/', pi);
            size_t le = link_path.find('/', li);
            if (pe == std::string::npos || le == std::string::npos) break;
            if (pe - pi != le - li || page_path.compare(pi, pe - pi, link_path, li, le - li) != 0) break;
            pi = pe + 1;
            li = le + 1;
        }
    }

    // Climb out of the page's remaining directory levels.
    int levels = 0;
    for (size_t i = pi; i < page_path.size();) {
        size_t slash = page_path.find('/', i);
        if (slash == std::string::npos) break;
        std::string_view segment(page_path.data() + i, slash - i);
        if (segment == "..") {
            if (levels > 0) --levels;
        } else if (!segment.empty() && segment != ".") {
            ++levels;
        }
        i = slash + 1;
    }
    std::string link;
    link.reserve(3 * static_cast<size_t>(levels) + link_path.size() - li + link_host.size() + link_scheme.size() + 16);
    for (int k = 0; k < levels; ++k) link += "../";

    // Out of the page's host and scheme directories and into the target's.
    bool same_scheme = !have_scheme || url_has_scheme(page_url, link_scheme);
    if (have_scheme) {
        if (have_host && other_site) link += "../";
        if (!same_scheme) {
            link += "../";
            link += link_scheme;
            link += '/';
        }
        if (have_host && other_site) {
            link += host_directory_name(link_host, link_port);
            link += '/';
        }
    } else if (have_host && other_site) {
        link += "../";
        link += host_directory_name(link_host, link_port);
        link += '/';
    }

    link.append(link_path, li);
    return link;
}

std::string url_relative_link(std::string_view page_path, std::string_view link_path, std::string_view page_url,
                              const Address& target)
{
    return url_relative_link(RelativeLinkPage(page_path, page_url), link_path, target);
}

std::string url_relative_link(const RelativeLinkPage& from, std::string_view link_path, const Address& target)
{
    return url_relative_link(from, link_path, target.host, target.scheme,
                             address_port_is_default(target.port) ? 0 : target.port);
}

std::string url_local_file_link(std::string_view file_root, std::string_view scheme, std::string_view host, int port,
                                std::string_view local_path, size_t* tail_start)
{
    std::string link = "file://";
    if (file_root.empty() || file_root[0] != '/') link += '/';
    link += file_root;
    if (link.back() != '/') link += '/';
    if (tail_start) *tail_start = link.size();
    link += scheme;
    link += '/';
    link += host_directory_name(host, port);
    link += local_path;
    return link;
}

std::string url_local_file_link(std::string_view file_root, const Address& target, std::string_view local_path,
                                size_t* tail_start)
{
    return url_local_file_link(file_root, target.scheme, target.host, target.port, local_path, tail_start);
}
