#include "http/cookies.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/config.h"
#include "http/connection.h"
#include "http/http_get.h"
#include "http/response.h"
#include "platform/sockets.h"
#include "runtime/ascii.h"
#include "runtime/locks.h"

namespace {

std::unique_ptr<CookieJar> g_jar;
CookieClock g_clock = nullptr;

time_t clock_now()
{
    return g_clock != nullptr ? g_clock() : time(nullptr);
}

// The name of a cookie: its text up to the first "=".
std::string_view cookie_name(const std::string& text)
{
    return std::string_view(text).substr(0, text.find('='));
}

// A cookie is the same cookie when its name (exactly), its domain and its
// path agree; a cookie without a path reaches every path, as "/" does.
bool same_cookie(const Cookie& a, const Cookie& b)
{
    return cookie_name(a.text) == cookie_name(b.text) && ascii_equal_ci(a.domain, b.domain) &&
           a.path.value_or("/") == b.path.value_or("/");
}

// Replaces the entry with the same identity in place, else appends.
void put_cookie(std::vector<Cookie>& list, const Cookie& cookie)
{
    for (Cookie& c : list) {
        if (same_cookie(c, cookie)) {
            c = cookie;
            return;
        }
    }
    list.push_back(cookie);
}

void drop_cookie(std::vector<Cookie>& list, const Cookie& cookie)
{
    std::erase_if(list, [&](const Cookie& c) { return same_cookie(c, cookie); });
}

// Where a Domain attribute sends the cookie: false when the cookie must be
// dropped. A Domain naming the setting host itself makes a host-only cookie;
// a single label (a top-level domain), a domain the host is not in, a
// domain that is an address, or any other domain for an address given as a
// number is refused.
bool apply_domain(Cookie& cookie, const std::string& domain, const std::string& host)
{
    const std::string_view bare = std::string_view(domain).substr(domain[0] == '.' ? 1 : 0);
    if (domain[0] != '.' && ascii_equal_ci(bare, host)) {
        cookie.domain = host;
        cookie.host_only = true;
        return true;
    }
    if (bare.empty() || bare.find('.') == std::string_view::npos || bare.back() == '.' ||
        sock_host_is_address(host) || sock_host_is_address(bare))
        return false;
    // A leading dot also admits the domain's own name as the setter.
    if (!cookie_domain_matches(domain, host) && !(domain[0] == '.' && ascii_equal_ci(bare, host)))
        return false;
    cookie.domain = domain;
    return true;
}

bool path_matches(const std::optional<std::string>& cookie_path, const char* request_path)
{
    if (!cookie_path)
        return true;
    std::string_view p = request_path != nullptr ? request_path : "";
    p.remove_prefix(ascii_skip_blanks(p));
    const std::string& c = *cookie_path;
    if (!ascii_begins_with_ci(p, c))
        return false;
    // "/priv" covers "/priv" and "/priv/x", not "/private.html".
    return p.size() == c.size() || c.back() == '/' || p[c.size()] == '/';
}

// Max-Age: a whole number of seconds, perhaps negative; nothing when it is
// not one.
std::optional<long long> max_age_seconds(std::string_view v)
{
    size_t i = v.starts_with('-') ? 1 : 0;
    if (i == v.size() || v.find_first_not_of("0123456789", i) != std::string_view::npos)
        return std::nullopt;
    long long n = 0;
    for (; i < v.size(); ++i)
        n = n < 100000000000LL ? n * 10 + (v[i] - '0') : n;
    return v.starts_with('-') ? -n : n;
}

struct Attributes {
    std::optional<std::string> expires;
    std::optional<long long> max_age;
    std::optional<std::string> domain;
};

// Reads the attributes after the cookie's own "name=value" part; a later
// attribute of a kind replaces an earlier one.
void read_attributes(const std::string& value, size_t from, Cookie& cookie, Attributes& a)
{
    while (from != std::string::npos) {
        size_t end = value.find(';', from);
        std::string_view part = ascii_trim_blanks(
            std::string_view(value).substr(from, end == std::string::npos ? std::string::npos : end - from));
        from = end == std::string::npos ? end : end + 1;
        const size_t eq = part.find('=');
        const std::string_view name = ascii_trim_blanks(part.substr(0, eq));
        const std::string_view v = eq == std::string_view::npos ? "" : ascii_trim_blanks(part.substr(eq + 1));
        if (ascii_equal_ci(name, "expires"))
            a.expires = std::string(v);
        else if (ascii_equal_ci(name, "max-age"))
            a.max_age = max_age_seconds(v);
        else if (ascii_equal_ci(name, "domain"))
            a.domain = v.empty() ? std::nullopt : std::optional<std::string>(v);
        else if (ascii_equal_ci(name, "path"))
            cookie.path = v.starts_with('/') ? std::optional<std::string>(v) : std::nullopt;
        else if (ascii_equal_ci(name, "secure"))
            cookie.secure = true;
    }
}

// Max-Age wins over Expires; a date that cannot be read is no expiry.
std::optional<time_t> expiry_of(const Attributes& a, time_t now)
{
    if (a.max_age) {
        const long long limit = 10LL * 365 * 24 * 3600 * 100;
        return *a.max_age <= 0 ? now : now + static_cast<time_t>(std::min(*a.max_age, limit));
    }
    if (a.expires)
        return cookie_date_parse(a.expires->c_str());
    return std::nullopt;
}

int digits_value(std::string_view s)
{
    int n = 0;
    for (char c : s)
        n = n * 10 + (c - '0');
    return n;
}

bool all_digits(std::string_view s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// "H:M:S" with one or two digits each.
bool read_time(std::string_view t, int& h, int& m, int& s)
{
    const size_t a = t.find(':');
    const size_t b = a == std::string_view::npos ? a : t.find(':', a + 1);
    if (b == std::string_view::npos)
        return false;
    const std::string_view parts[3] = {t.substr(0, a), t.substr(a + 1, b - a - 1), t.substr(b + 1)};
    for (std::string_view p : parts)
        if (!all_digits(p) || p.size() > 2)
            return false;
    h = digits_value(parts[0]);
    m = digits_value(parts[1]);
    s = digits_value(parts[2]);
    return true;
}

}  // namespace

CookieJar* cookie_jar()
{
    return g_jar.get();
}

void cookie_jar_new()
{
    if (!g_jar)
        g_jar = std::make_unique<CookieJar>();
}

void cookie_set_clock(CookieClock clock)
{
    g_clock = clock;
}

int cookie_domain_matches(const std::string& domain, const std::string& host)
{
    if (domain.empty())
        return 1;
    if (host.empty())
        return 0;
    // An address is in no domain: only the host-only cookies it set itself
    // go back to it.
    if (sock_host_is_address(host))
        return 0;
    if (domain[0] == '.')
        return domain.size() > 1 && host.size() > domain.size() && ascii_ends_with_ci(host, domain) ? 1 : 0;
    if (ascii_equal_ci(domain, host))
        return 1;
    return host.size() > domain.size() && ascii_ends_with_ci(host, domain) &&
                   host[host.size() - domain.size() - 1] == '.'
               ? 1
               : 0;
}

int cookie_store(CookieJar* jar, ResponseState& response, const char* value)
{
    if (jar == nullptr || value == nullptr)
        return 1;
    const std::string text = value;
    const size_t semicolon = text.find(';');
    Cookie cookie;
    cookie.text = text.substr(0, semicolon);
    // A cookie without a name is not a cookie, and header text never carries
    // line breaks onwards.
    if (cookie.text.find('=') == std::string::npos || cookie.text.find_first_of("\r\n") != std::string::npos)
        return 1;
    Attributes attributes;
    read_attributes(text, semicolon == std::string::npos ? semicolon : semicolon + 1, cookie, attributes);
    const std::string& host = response.request.host;
    if (attributes.domain) {
        if (!apply_domain(cookie, *attributes.domain, host))
            return 1;
    } else {
        cookie.domain = host;
        cookie.host_only = true;
    }
    const time_t now = clock_now();
    cookie.expiry = expiry_of(attributes, now);

    LockGuard guard(lock_cookies, unlock_cookies);
    if (cookie.expiry && *cookie.expiry <= now) {
        // How a server deletes a cookie: the same cookie, already expired.
        drop_cookie(response.reply_cookies, cookie);
        drop_cookie(jar->cookies, cookie);
        return 1;
    }
    put_cookie(response.reply_cookies, cookie);
    put_cookie(jar->cookies, cookie);
    return 1;
}

std::optional<std::string> cookie_header_value_for(CookieJar* jar, const char* host, const char* path,
                                                   bool secure_channel, long max_length, time_t now)
{
    if (jar == nullptr)
        return std::nullopt;
    const std::string request_host = host != nullptr ? host : "";
    std::optional<std::string> value;
    LockGuard guard(lock_cookies, unlock_cookies);
    std::erase_if(jar->cookies, [now](const Cookie& c) { return c.expiry && *c.expiry <= now; });
    for (const Cookie& c : jar->cookies) {
        if (c.secure && !secure_channel)
            continue;
        const bool domain_ok =
            c.host_only ? ascii_equal_ci(c.domain, request_host) : cookie_domain_matches(c.domain, request_host) == 1;
        if (!domain_ok || !path_matches(c.path, path))
            continue;
        // A cookie that does not fit is left out alone; the rest still go.
        if (static_cast<long>((value ? value->size() : 0) + c.text.size()) > max_length)
            continue;
        if (value) {
            *value += ";";
            *value += c.text;
        } else {
            value = c.text;
        }
    }
    return value;
}

int month_index(const char* text)
{
    static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (text == nullptr)
        return -1;
    for (int i = 0; i < 12; ++i)
        if (ascii_begins_with_ci(text, names[i]))
            return i;
    return -1;
}

std::optional<time_t> cookie_date_parse(const char* text)
{
    if (text == nullptr)
        return std::nullopt;
    // The date's pieces in any order, cut at everything that is not a
    // letter, a digit or ':'; the first piece of each kind counts.
    std::optional<int> day, month, year;
    int hour = -1, minute = 0, second = 0;
    const std::string_view s = text;
    auto is_part = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ':';
    };
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && !is_part(s[i]))
            ++i;
        size_t j = i;
        while (j < s.size() && is_part(s[j]))
            ++j;
        const std::string_view token = s.substr(i, j - i);
        i = j;
        if (token.empty())
            continue;
        if (hour < 0 && read_time(token, hour, minute, second))
            continue;
        if (!day && all_digits(token) && token.size() <= 2) {
            day = digits_value(token);
        } else if (!month && month_index(std::string(token).c_str()) >= 0) {
            month = month_index(std::string(token).c_str());
        } else if (!year && all_digits(token) && token.size() >= 2 && token.size() <= 4) {
            year = digits_value(token);
        }
    }
    if (!day || !month || !year || hour < 0)
        return std::nullopt;
    int y = *year;
    if (y < 100)
        y += y >= 70 ? 1900 : 2000;
    if (*day < 1 || *day > 31 || hour > 23 || minute > 59 || second > 59 || y < 1601)
        return std::nullopt;
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = *month;
    t.tm_mday = *day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

int cookie_expired_at(const char* expires, time_t now)
{
    std::optional<time_t> when = cookie_date_parse(expires);
    return when && *when <= now ? 1 : 0;
}

int cookie_expired(const char* expires)
{
    return cookie_expired_at(expires, clock_now());
}

std::optional<std::string> cookie_header_value(CookieJar* jar, const ResponseState& response)
{
    return cookie_header_value_for(jar, response.request.host.c_str(), response.request.path.c_str(),
                                   ascii_equal_ci(response.request.scheme, "HTTPS"),
                                   net_config().max_cookies_length, clock_now());
}

void cookie_jar_free()
{
    {
        LockGuard cookies(lock_cookies, unlock_cookies);
        LockGuard auth(lock_auth_cache, unlock_auth_cache);
        g_jar.reset();
    }
    http_thread_state_free();
}
