// Basic authentication: answering WWW-Authenticate challenges with the
// configured credentials, remembering program-wide which host and path a
// credential was given for. The Basic token itself is base64_credentials
// (config/config.h), which proxy settings use too.
#pragma once

#include <optional>
#include <string>

struct CookieJar;
struct ResponseState;

struct AuthCacheEntry {
    std::string host;         // request host of the answered challenge
    int port = 0;             // and its port: another port is another server
    std::string path_prefix;  // request path of the answered challenge
    std::string token;        // the Basic token
};

// Finds the credential for the challenge in response.www_authenticate and
// appends a cache entry for the request's host and path. 1 when a credential
// was found and cached, 0 otherwise.
int auth_store_basic(CookieJar* jar, const ResponseState& response);

// "Authorization: Basic <token>\r\n" for the request's host and path, or
// nothing.
std::optional<std::string> auth_basic_header(CookieJar* jar, const ResponseState& response);

// The realm of a Basic challenge: the text after "Basic realm=" when the
// header really has it, quotes included; nothing otherwise.
std::optional<std::string> basic_challenge_realm(const char* www_authenticate);
