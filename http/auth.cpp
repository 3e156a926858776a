#include "http/auth.h"

#include <cstring>

#include "config/config.h"
#include "http/connection.h"
#include "http/cookies.h"
#include "http/response.h"
#include "runtime/ascii.h"
#include "runtime/locks.h"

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

    LockGuard guard(lock_auth_cache, unlock_auth_cache);
    std::optional<Credential> found = cfg.auth_credentials_head->find_first([&](const Credential& c) {
        return (realm && *realm == "\"" + c.realm + "\"") || c.realm == host_port;
    });
    if (!found)
        return 0;
    std::optional<std::string> token = base64_credentials(found->user.c_str(), found->password.c_str());
    if (!token)
        return 0;
    jar->auth_cache.push_back(AuthCacheEntry{response.request.host, response.request.path, *token});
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
        if (e.host == response.request.host &&
            ascii_begins_with_ci(path, e.path_prefix))
            return "Authorization: Basic " + e.token + "\r\n";
    }
    return std::nullopt;
}
