// Naming the local copy of an admitted link: the name its content type asks
// for, and the local path text to which the page's link is rewritten.
#include <cstdint>
#include <optional>
#include <string>

#include "config/config.h"
#include "config/store_settings.h"
#include "html/link_admission.h"
#include "runtime/charsets.h"
#include "runtime/codecs.h"
#include "runtime/local_name.h"
#include "runtime/fetch_types.h"
#include "runtime/strings.h"
#include "runtime/url.h"

namespace link_admission {

void name_copy(Admission& a, const Address& address)
{
    const std::string& path = address.path;
    const Config* cfg = a.cfg;
    if (path.empty() || a.status >= kStatusNoName || a.reply_named) return;

    size_t slash = path.rfind('/');
    std::string segment = slash == std::string::npos ? path : path.substr(slash + 1);

    if (segment.empty()) {
        a.local_name = segment + (cfg->default_page ? cfg->default_page : "");
        return;
    }

    std::string type = a.content_type.value_or("");
    string_trim(type);
    if (!type.empty() && mime_type_to_extension(type)) {
        a.local_name = local_name_typed(address, type, local_name_settings(cfg));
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

    LocalNameSettings names = local_name_settings_for(local_name_settings(cfg), a.link.scheme, a.link.path);
    // A directory's path ends in its DefaultPage already: the page's name
    // stays, its levels are named as every level of the site.
    if (a.directory) names.listed_file = false;
    const LocalNameParams params = local_name_params(a.link.query, a.link.post_data, names);
    if (!a.local_name && !names.adjust_html && !params.query.empty()) {
        // A name that keeps its query keeps the fragment in front of it.
        const size_t slash = a.link.path.rfind('/');
        url = local_name_text(a.link.path, params, a.link.path.substr(slash + 1) + hash, names);
    } else {
        url = local_name_text(a.link.path, params, a.local_name, names);
        url += a.local_name ? name_hash : hash;
    }
    return url;
}

}  // namespace link_admission
