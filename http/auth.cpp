#include "http/auth.h"

#include <cstring>

#include "config/config.h"
#include "config/start_entries.h"
#include "http/connection.h"
#include "http/cookies.h"
#include "http/response.h"
#include "runtime/ascii.h"
#include "runtime/console.h"
#include "runtime/locks.h"
#include "runtime/strings.h"

std::optional<std::string> basic_challenge_realm(const char* www_authenticate)
{
    if (www_authenticate == nullptr)
        return std::nullopt;
    const char* basic = strstr(www_authenticate, "Basic");
    if (basic == nullptr)
        return std::nullopt;
    const char* after = basic + 5;
    static constexpr std::string_view key = " realm=";
    if (!ascii_begins_with_ci(after, key))
        return std::nullopt;
    return std::string(after + key.size());
}

namespace {

// Once a run: a challenge named a configured realm, but from a server the
// start entries do not lead to, so its password stayed home. The caller
// holds lock_auth_cache.
void tell_realm_refused(CookieJar* jar, const std::string& realm, const ResponseState& response)
{
    if (jar->realm_refusal_told)
        return;
    jar->realm_refusal_told = true;
    print_error("Heslo pro oblast %s se neposila serveru %s:%d, ktery neni mezi startovnimi adresami.\n",
                display_cut(realm).c_str(), display_cut(response.request.host).c_str(), response.request.port);
}

}  // namespace

int auth_store_basic(CookieJar* jar, const ResponseState& response)
{
    if (jar == nullptr || !response.www_authenticate)
        return 0;
    const char* challenge = response.www_authenticate->c_str();
    if (strstr(challenge, "Basic") == nullptr)
        return 0;
    std::optional<std::string> realm = basic_challenge_realm(challenge);
    std::string host_port = response.request.host + ":" + std::to_string(response.request.port);
    const Config& cfg = net_config();
    if (cfg.auth_credentials_head == nullptr)
        return 0;
    // A realm names a password, not a server: any server can name any realm,
    // so a realm's password answers only the servers of the start entries.
    const bool realm_may_answer = start_entries_cover_server(cfg, response.request.host, response.request.port);
    auto realm_matches = [&](const Credential& c) {
        return !c.from_address && realm && *realm == "\"" + c.realm + "\"";
    };

    LockGuard guard(lock_auth_cache, unlock_auth_cache);
    std::optional<Credential> found = cfg.auth_credentials_head->find_first([&](const Credential& c) {
        return (realm_may_answer && realm_matches(c)) || c.realm == host_port;
    });
    if (!found) {
        if (!realm_may_answer && cfg.auth_credentials_head->find_first(realm_matches))
            tell_realm_refused(jar, *realm, response);
        return 0;
    }
    std::optional<std::string> token = base64_credentials(found->user.c_str(), found->password.c_str());
    if (!token)
        return 0;
    jar->auth_cache.push_back(
        AuthCacheEntry{response.request.host, response.request.port, response.request.path, *token});
    return 1;
}

std::optional<std::string> auth_basic_header(CookieJar* jar, const ResponseState& response)
{
    if (jar == nullptr)
        return std::nullopt;
    const char* path = response.request.path.c_str();
    while (ascii_is_blank(*path))
        ++path;
    LockGuard guard(lock_auth_cache, unlock_auth_cache);
    for (const AuthCacheEntry& e : jar->auth_cache) {
        if (e.host == response.request.host && e.port == response.request.port &&
            ascii_begins_with_ci(path, e.path_prefix))
            return "Authorization: Basic " + e.token + "\r\n";
    }
    return std::nullopt;
}
