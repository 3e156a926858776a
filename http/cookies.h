// The program-wide cookie jar: every Set-Cookie of every reply is stored
// here, and every request asks it for its Cookie header. The jar also holds
// the cache of answered Basic credentials (http/auth.h).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "http/auth.h"

struct ResponseState;

struct Cookie {
    std::string text;                  // "name=value", as sent back
    std::optional<time_t> expiry;      // from Max-Age, else from Expires; none: kept for the run
    std::string domain;                // the Domain attribute (a leading dot kept), or the setting host
    bool host_only = false;            // no Domain: sent to the setting host alone
    bool secure = false;               // Secure: sent over HTTPS only
    std::optional<std::string> path;   // Path when given
};

struct CookieJar {
    std::vector<AuthCacheEntry> auth_cache;  // guarded by lock_auth_cache
    bool realm_refusal_told = false;         // guarded by lock_auth_cache: the run said once that a realm password stayed home
    std::vector<Cookie> cookies;             // guarded by lock_cookies
};

// The jar; nullptr until cookie_jar_new.
CookieJar* cookie_jar();
// Creates the empty jar when there is none.
void cookie_jar_new();
// Frees every cookie, every credential cache entry and the jar, then the
// calling thread's HTTP state.
void cookie_jar_free();

// Parses one Set-Cookie value and stores it in the reply's own list and in
// the jar. The same name, domain and path replace the earlier cookie; one
// whose Max-Age or Expires lies in the past deletes it instead. A cookie
// whose text has no "=", whose Domain is a single label, an address, or does
// not cover the host that set it, is dropped. Always 1.
int cookie_store(CookieJar* jar, ResponseState& response, const char* value);

// The Cookie header value for the request in `response` (the matching
// cookies' texts joined by ";"), or nothing. A cookie that would take the
// value beyond MaxCookiesLength is left out on its own. Expired cookies met on
// the way leave the jar.
std::optional<std::string> cookie_header_value(CookieJar* jar, const ResponseState& response);
// The same with the host, path, whether the request goes over TLS, the
// length bound and the current time given.
std::optional<std::string> cookie_header_value_for(CookieJar* jar, const char* host, const char* path,
                                                   bool secure_channel, long max_length, time_t now);

// A cookie date ("Thu, 01 Jan 1970 00:00:00 GMT", the dashed
// "Thursday, 01-Jan-70 00:00:00 GMT" and the asctime form) as UTC seconds;
// nothing when it is not one. Two-digit years 70..99 are 19xx, 00..69 20xx.
std::optional<time_t> cookie_date_parse(const char* text);
// 1 when the expires text is a date at or before `now` (UTC), else 0.
int cookie_expired_at(const char* expires, time_t now);
// The same against the cookie clock.
int cookie_expired(const char* expires);
// 0..11 for "Jan".."Dec" (any case), -1 otherwise.
int month_index(const char* text);

// 1 when a cookie of `domain` belongs to `host`: the same host, or a host
// under it at a label boundary. A domain written with a leading dot covers
// only the hosts under it, not the name itself. A host that is an address
// (127.0.0.1) belongs to no domain.
int cookie_domain_matches(const std::string& domain, const std::string& host);

// The clock against which expiry is judged (time() unless a test sets one).
using CookieClock = time_t (*)();
void cookie_set_clock(CookieClock clock);
