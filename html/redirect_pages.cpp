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

// The local-name text of the copy of `address` (whose directory path has its
// DefaultPage already): in browsable mode with its type's extension where
// the store gives it that name.
std::string typed_text(const LocalNameSettings& names, bool browsable, const Address& address,
                       const std::optional<std::string>& post, const char* type)
{
    const std::optional<std::string> file =
        browsable ? local_name_typed(address, type, names) : std::optional<std::string>();
    return local_name_of(address.path, address.query, post, file, names);
}

// What the pages of one chain share.
struct ChainSettings {
    const Config* cfg = nullptr;
    LocalNameSettings names;
    bool browsable = false;     // MakeWebBrowsable: names carry their type's extension
    bool create_dirs = false;   // CreateDirectoryStructure
    std::string default_page;
    bool refused = false;       // the URL filter refused the final address
    const char* charset = nullptr;  // of local file names
};

// Where the page of a hop points: the local copy of `target`, the address
// the hop led to, as a line for url_relative_link (or, when the filter
// refused the final address, that address itself, on the network: the
// link as it is written).
std::string hop_target_line(const ChainSettings& c, const Address& target, const FetchResult& result, bool first)
{
    if (first && c.refused)
        return address_line(target, target.query ? target.path + "?" + *target.query : target.path);
    Address named = target;
    if (!named.path.empty() && named.path.back() == '/' && !c.refused) named.path += c.default_page;
    named.post_data.reset();
    const std::string type = first ? result.content_type : std::string("text/html");
    const LocalNameSettings names = local_name_settings_for(c.names, target.scheme, target.path);
    return address_line(target, local_name_settled(named, typed_text(names, c.browsable && result.status < 400, named,
                                                                     std::nullopt, type.c_str()),
                                                   names));
}

// The link of a hop's page, stored as `own_text`, to `line`.
std::string hop_link(const std::string& line, const Address& target, const std::string& hop_url,
                     const std::string& own_text)
{
    // The hop's site, from its address without the query, whose "/" is no
    // directory level.
    const std::string hop_page = hop_url.substr(0, hop_url.find_first_of("?#"));
    // Named by the rule of every link to a copy, so that a ':' in
    // "Special:Random" is not read as a scheme and an escaped name opens
    // the file it was stored as.
    return local_name_link(url_relative_link(own_text, line, hop_page, target));
}

// The hop's own address, its path as its page is named (a directory's
// default page); relative parts come from `target`. Nothing when the hop's address does not split.
std::optional<Address> hop_address(const ChainSettings& c, const RedirectHop& hop, const Address& target)
{
    std::string url = hop.url;
    std::string host = target.host;
    std::string path = "/";
    std::string query;
    std::string fragment;
    int port = 0;
    char scheme[kUrlSchemeSize];
    copy_bounded(scheme, target.scheme.c_str());
    std::optional<AddressCredentials> credentials;
    if (url_split(url, host, path, port, scheme, nullptr, query, fragment, &credentials) != 1) return std::nullopt;
    config_keep_address_credentials(c.cfg, credentials);
    if (!path.empty() && path.back() == '/') path += c.default_page;
    return Address{scheme, host, port, path, optional_text(query), std::nullopt};
}

// Whether the hop's address is the target's directory without its closing
// slash.
bool into_own_directory(const RedirectHop& hop, const Address& target, const std::string& default_page)
{
    std::string url = hop.url;
    Address from{target.scheme, target.host, 0, "/", std::nullopt, std::nullopt};
    std::string query;
    std::string fragment;
    char scheme[kUrlSchemeSize];
    copy_bounded(scheme, target.scheme.c_str());
    if (url_split(url, from.host, from.path, from.port, scheme, nullptr, query, fragment, nullptr) != 1) return false;
    from.scheme = scheme;
    from.query = optional_text(query);
    return local_name_into_directory(from, target, default_page);
}

// Stores the page under the hop's local name, named as the worker names a
// stored copy, so that the page that leads here and the file on disk agree.
// Pages outside MinDocSize..MaxDocSize are not stored.
void store_hop_page(const ChainSettings& c, const Address& hop, std::string local, const std::string& page,
                    StoredPages& stored)
{
    const int flat = c.create_dirs ? 0 : 1;
    const std::string dir = host_directory(hop, flat, c.charset);
    const LocalPath place = make_local_path(dir, local.data(), flat, c.charset);
    const std::string file = place.file.empty() ? c.default_page : place.file;
    const int64_t size = static_cast<int64_t>(page.size());
    if (size < c.cfg->min_doc_size || size > c.cfg->max_doc_size) return;
    if (!store_file(file.c_str(), c.create_dirs ? place.dir.c_str() : place.root.c_str(), page.data(), size, 0,
                    nullptr, c.charset, store_options(c.cfg)))
        return;
    stored.files.push_back((c.create_dirs ? place.dir : place.root) + "/" + file);
    stored.bytes += static_cast<std::uint64_t>(size);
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
    ChainSettings c;
    c.cfg = cfg;
    c.names = local_name_settings(cfg);
    c.browsable = cfg->make_web_browsable == 0;
    c.create_dirs = cfg->create_directory_structure == 0;
    c.default_page = cfg->default_page ? cfg->default_page : "";
    c.refused = result.code == FETCH_REDIRECT_REFUSED;
    c.charset = charset;

    // The address the page of the next hop (nearer the start) points at.
    Address target{end.scheme, end.host, end.port, end.path, optional_text(end.query.value_or("")), std::nullopt};
    bool first = true;
    while (!hops.empty()) {
        RedirectHop hop = std::move(hops.back());
        hops.pop_back();

        const bool first_hop = first;
        first = false;
        std::optional<Address> own = hop_address(c, hop, target);
        if (!own) continue;
        // The target is named first: its directories take their names
        // before the hop's page may ask for one of them as a file.
        const std::string line = hop_target_line(c, target, result, first_hop);
        const std::string own_local = typed_text(c.names, c.browsable, *own, hop.post, "text/html");
        // A directory asked for without its slash ("sub" moved to "sub/")
        // has its copy inside the directory, and links written once the
        // redirect is known name that copy; a link written before names the
        // address as a file, which the directory has usually pushed aside
        // ("~1.sub") by then. Its page stands there, as every hop's does,
        // whichever of the two came first, so that such a link opens it.
        const bool into_directory = into_own_directory(hop, target, c.default_page);
        const std::string own_text = local_name_settled(*own, own_local, c.names);
        const std::string link = first_hop && c.refused ? line : hop_link(line, target, hop.url, own_text);
        const std::string page_charset =
            (hop.charset && !hop.charset->empty()) ? *hop.charset : std::string(cfg->default_server_encoding);
        const std::string page = redirect_page_text(page_charset, link, hop.url);
        store_hop_page(c, *own, own_text, page, stored);
        if (!into_directory) target = std::move(*own);
    }
    return stored;
}
