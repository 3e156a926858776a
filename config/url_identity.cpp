#include "config/url_identity.h"

#include <string>
#include <string_view>

#include "config/config.h"
#include "runtime/ascii.h"
#include "runtime/codecs.h"
#include "runtime/crc32.h"
#include "runtime/strings.h"
#include "runtime/url.h"

namespace {

std::string normalized_parameters(const char* text, const StringList* ignored)
{
    std::string s = text;
    query_normalize(s, kQuerySeparators, 2, ignored);
    decode_url_text(s, 0);
    return s;
}

// A path is known by the bytes it asks the server for: its escapes read,
// nothing more. Character references were read once where the address was
// taken from page text (an '&' that came out of them stays "%26"), and the
// request sends an '&' of the path as it is, so reading "&lt;" here again
// would give "x%26lt;y" (the file "x&lt;y") the identity of "x%3Cy".
std::string identity_path(std::string_view path)
{
    std::string decoded(path);
    if (!url_text_decodes_to_itself(path)) percent_decode(decoded, nullptr, 1);
    return decoded;
}

}  // namespace

std::string url_identity_text(const char* scheme, const char* host, int port, const char* path,
                              const char* query, const char* post_data)
{
    const Config* cfg = config_current();
    const std::string_view scheme_text = scheme ? scheme : "";
    const std::string_view host_text = host ? host : "";
    const std::string_view path_text = path ? path : "";
    std::string text;
    text.reserve(scheme_text.size() + host_text.size() + path_text.size() + 16);
    for (const char c : scheme_text) text.push_back(ascii_lower(c));
    text += "://";
    text += host_text;
    text += ":";
    text += std::to_string(port);
    text += identity_path(path_text);
    if (query) {
        text += "?";
        text += normalized_parameters(query, cfg ? cfg->ignore_get_params : nullptr);
    }
    if (post_data && *post_data) {
        text += query ? "&P&" : "?P&";
        text += normalized_parameters(post_data, cfg ? cfg->ignore_post_params : nullptr);
    }
    return text;
}

std::uint32_t url_identity(const char* scheme, const char* host, int port, const char* path,
                           const char* query, const char* post_data)
{
    return crc32_string(url_identity_text(scheme, host, port, path, query, post_data));
}

UrlIdentity url_identity_of(const char* scheme, const char* host, int port, const char* path,
                            const char* query, const char* post_data)
{
    std::string text = url_identity_text(scheme, host, port, path, query, post_data);
    const std::uint32_t crc = crc32_string(text);
    return UrlIdentity(crc, std::move(text));
}

UrlIdentity address_identity(const Address& a)
{
    return url_identity_of(a.scheme.c_str(), a.host.c_str(), a.port, a.path.c_str(), present_or_null(a.query),
                           present_or_null(a.post_data));
}

UrlIdentity address_seen_identity(const Address& a)
{
    return url_identity_of(a.scheme.c_str(), a.host.c_str(), a.port, a.path.c_str(), nonempty_or_null(a.query),
                           nonempty_or_null(a.post_data));
}

UrlIdentity address_identity_for_crc(std::uint32_t crc, const Address& a)
{
    UrlIdentity id = address_seen_identity(a);
    if (id.crc != crc) return UrlIdentity(crc);
    return id;
}
