#include "html/redirect_pages.h"

#include <cstdint>

#include "config/address_credentials.h"
#include "config/config.h"
#include "config/store_settings.h"
#include "runtime/ascii.h"
#include "runtime/charsets.h"
#include "runtime/codecs.h"
#include "runtime/file_store.h"
#include "runtime/local_name.h"
#include "runtime/relative_link.h"
#include "runtime/strings.h"
#include "runtime/url.h"

namespace {


constexpr const char* kHopCommentPrefix =
    "<!--Tento soubor byl automaticky generovan softwarem Harvel v0.11 Brenvik. Ulozeno z adresy: ";

// Appends the first extension of `type` to the path's last segment unless
// the segment's own extension is one the type lists.
void add_type_extension(std::string& path, const char* type)
{
    const size_t slash = path.rfind('/');
    const std::string_view segment =
        slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    if (std::optional<std::string> named = local_name_with_type_extension(segment, type))
        path.replace(path.size() - segment.size(), segment.size(), *named);
}

}  // namespace

std::string redirect_page_text(std::string_view charset, std::string_view link, std::string_view hop_url)
{
    std::string cs(charset);
    std::string ln(link);
    entities_encode(cs);
    entities_encode(ln);
    std::string page = string_concat("<html>\r\n  <head>\r\n    <meta http-equiv=\"Content-Type\" content=\"text/html; charset=",
                                     cs, "\">\r\n    <meta http-equiv=\"Refresh\" content=\"0; url=", ln,
                                     "\">\r\n  </head>\r\n</html>\r\n");
    const Config* cfg = config_current();
    if (cfg && cfg->info_source_page == 0) page += string_concat(kHopCommentPrefix, hop_url, "-->");
    return page;
}

StoredPages redirect_stubs_write(std::vector<RedirectHop>& hops, const Address& end, const FetchResult& result,
                                 const char* charset)
{
    StoredPages stored;
    if (hops.empty()) return stored;
    const Config* cfg = config_current();
    if (!cfg) {
        hops.clear();
        return stored;
    }
    const LocalNameSettings names = local_name_settings(cfg);
    const bool browsable = cfg->make_web_browsable == 0;
    const bool create_dirs = cfg->create_directory_structure == 0;
    const std::string default_page = cfg->default_page ? cfg->default_page : "";
    const bool refused = result.code == FETCH_REDIRECT_REFUSED;

    // The address the page of the next hop (nearer the start) points at.
    Address target{end.scheme, end.host, end.port, end.path, optional_text(end.query.value_or("")), std::nullopt};
    bool first = true;
    while (!hops.empty()) {
        RedirectHop hop = std::move(hops.back());
        hops.pop_back();

        // Where the page points: the target's local copy (or, when the
        // filter refused the final address, that address itself).
        std::string target_path = target.path;
        if (!target_path.empty() && target_path.back() == '/' && !refused) target_path += default_page;
        if (browsable && result.status < 400 && !(first && refused)) {
            const std::string type = first ? result.content_type : std::string("text/html");
            add_type_extension(target_path, type.c_str());
        }
        std::string link;
        if (first && refused) {
            link = address_line(target.scheme, target.host, target.port,
                                target.query ? target.path + "?" + *target.query : target.path);
        } else {
            const std::string local = local_name_of(target_path, target.query, std::nullopt,
                                                    std::nullopt, names);
            std::string line = address_line(target.scheme, target.host, target.port, local);
            // The hop's page lies in the directory of its path; a "/" in its
            // query is no directory level.
            const std::string hop_page = hop.url.substr(0, hop.url.find_first_of("?#"));
            link = url_relative_link(hop_page, line, hop_page, target.host, target.scheme,
                                     address_port_is_default(target.port) ? 0 : target.port);
            // The same characters that every rewritten link maps, so that a
            // ':' in "Special:Random" is not read as a scheme.
            filename_sanitize(link);
        }

        const std::string page_charset =
            (hop.charset && !hop.charset->empty()) ? *hop.charset : std::string(cfg->default_server_encoding);
        const std::string page = redirect_page_text(page_charset, link, hop.url);

        // The hop's own local name.
        std::string url = hop.url;
        std::string hop_host = target.host;
        std::string hop_path = "/";
        std::string hop_query;
        std::string fragment;
        int hop_port = 0;
        char hop_scheme[kUrlSchemeSize];
        copy_bounded(hop_scheme, target.scheme.c_str());
        std::optional<AddressCredentials> credentials;
        if (url_split(url, hop_host, hop_path, hop_port, hop_scheme, nullptr, hop_query, fragment, &credentials) !=
            1) {
            first = false;
            continue;
        }
        config_keep_address_credentials(cfg, credentials);
        if (!hop_path.empty() && hop_path.back() == '/') hop_path += default_page;
        if (browsable) add_type_extension(hop_path, "text/html");

        // Named as the worker names a stored copy, so the page that leads
        // here and the file on disk agree.
        std::string local = local_name_of(hop_path, optional_text(hop_query), hop.post, std::nullopt, names);

        std::string dir = host_directory(hop_scheme, hop_host.c_str(), hop_port, create_dirs ? 0 : 1, charset);
        LocalPath place = make_local_path(dir, local.data(), create_dirs ? 0 : 1, charset);
        const std::string file = place.file.empty() ? default_page : place.file;

        const int64_t size = static_cast<int64_t>(page.size());
        if (size >= cfg->min_doc_size && size <= cfg->max_doc_size &&
            store_file(file.c_str(), create_dirs ? place.dir.c_str() : place.root.c_str(), page.data(), size, 0,
                       nullptr, charset, store_options(cfg))) {
            ++stored.files;
            stored.bytes += static_cast<std::uint64_t>(size);
        }

        target = Address{hop_scheme, hop_host, hop_port, hop_path, optional_text(hop_query), std::nullopt};
        first = false;
    }
    return stored;
}
