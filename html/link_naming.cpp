// Naming the local copy of an admitted link: the name its content type asks
// for, and the local path text to which the page's link is rewritten.
#include <cstdint>
#include <optional>
#include <string>

#include "config/config.h"
#include "html/link_admission.h"
#include "runtime/charsets.h"
#include "runtime/codecs.h"
#include "runtime/crc32.h"
#include "runtime/fetch_types.h"
#include "runtime/strings.h"
#include "runtime/url.h"

namespace link_admission {
namespace {

// The signed 32-bit decimal form of a CRC in a local name.
std::string signed_crc(const std::string& text)
{
    return std::to_string(static_cast<std::int32_t>(crc32_string(text)));
}

}  // namespace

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

std::string admitted_local_name(const Admission& a, const Config* cfg, bool fragment_on_name)
{
    std::string url;
    // The fragment stays aside while the path is cut into directory and
    // file, so that a '/' inside it does not move the cut; it is put back at
    // the end of the name.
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
    return url;
}

}  // namespace link_admission
