#include "http/cookies.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/config.h"
#include "http/connection.h"
#include "http/http_get.h"
#include "http/response.h"
#include "runtime/ascii.h"
#include "runtime/locks.h"

namespace {

std::unique_ptr<CookieJar> g_jar;
CookieClock g_clock = nullptr;

time_t clock_now()
{
    return g_clock != nullptr ? g_clock() : time(nullptr);
}

// The part of a cookie's text that names it: up to and including the first
// "=" (the whole text when it has none).
std::string cookie_name_part(const std::string& text)
{
    size_t eq = text.find('=');
    return eq == std::string::npos ? text : text.substr(0, eq + 1);
}

// Two cookies are the same cookie when their names agree (without regard to
// case) and they belong to the same domain.
bool same_cookie(const Cookie& a, const Cookie& b)
{
    std::string name = cookie_name_part(b.text);
    return ascii_begins_with_ci(a.text, name) && ascii_equal_ci(a.domain, b.domain);
}

std::string skip_blanks(const std::string& s)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    return s.substr(i);
}

// Replaces the first entry with the same identity in place, else appends.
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

// A domain= value is accepted when the host that set it lies in it; a
// leading dot also admits the domain's own name as the setter.
bool domain_may_be_set_by(const std::string& domain, const std::string& host)
{
    if (cookie_domain_matches(domain, host))
        return true;
    return domain.size() > 1 && domain[0] == '.' && ascii_equal_ci(domain.substr(1), host);
}

bool path_matches(const std::optional<std::string>& cookie_path, const char* request_path)
{
    if (!cookie_path)
        return true;
    const char* p = request_path != nullptr ? request_path : "";
    while (ascii_is_blank(*p))
        ++p;
    return ascii_begins_with_ci(p, *cookie_path);
}

int leading_number(const std::string& s, size_t from, size_t count, int* digits)
{
    int value = 0;
    int n = 0;
    for (size_t i = from; i < s.size() && i < from + count && isdigit(static_cast<unsigned char>(s[i])); ++i) {
        if (value < 100000)
            value = value * 10 + (s[i] - '0');
        ++n;
    }
    if (digits != nullptr)
        *digits = n;
    return value;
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
    Cookie cookie;
    std::optional<std::string> domain;
    std::string text = value;
    size_t start = 0;
    bool first = true;
    for (;;) {
        size_t end = text.find(';', start);
        std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (first)
            cookie.text = part;
        first = false;
        std::string trimmed = skip_blanks(part);
        if (ascii_begins_with_ci(trimmed, "expires="))
            cookie.expires = trimmed.substr(8);
        else if (ascii_begins_with_ci(trimmed, "path="))
            cookie.path = trimmed.substr(5);
        else if (ascii_begins_with_ci(trimmed, "domain="))
            domain = trimmed.substr(7);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    // A cookie without a name is not a cookie.
    if (cookie.text.find('=') == std::string::npos)
        return 1;
    // Header text never carries line breaks onwards.
    if (cookie.text.find_first_of("\r\n") != std::string::npos)
        return 1;
    if (domain && !domain->empty()) {
        // A server may not set cookies for a domain it does not belong to.
        if (!domain_may_be_set_by(*domain, response.request.host))
            return 1;
        cookie.domain = *domain;
    } else {
        cookie.domain = response.request.host;
    }

    LockGuard guard(lock_cookies, unlock_cookies);
    put_cookie(response.reply_cookies, cookie);
    put_cookie(jar->cookies, cookie);
    return 1;
}

std::optional<std::string> cookie_header_value_for(CookieJar* jar, const char* host,
                                                   const char* path, long max_length,
                                                   time_t now)
{
    if (jar == nullptr)
        return std::nullopt;
    std::string request_host = host != nullptr ? host : "";
    std::optional<std::string> value;
    LockGuard guard(lock_cookies, unlock_cookies);
    auto& list = jar->cookies;
    for (size_t i = 0; i < list.size();) {
        const Cookie& c = list[i];
        if (c.expires && cookie_expired_at(c.expires->c_str(), now)) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (cookie_domain_matches(c.domain, request_host) && path_matches(c.path, path)) {
            if (!value) {
                value = c.text;
            } else {
                if (static_cast<long>(value->size() + c.text.size()) > max_length)
                    break;
                *value += ";";
                *value += c.text;
            }
        }
        ++i;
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

int cookie_expired_at(const char* expires, time_t now)
{
    if (expires == nullptr)
        return 0;
    std::vector<std::string> tokens;
    std::string s = expires;
    size_t i = 0;
    while (i < s.size() && tokens.size() < 3) {
        while (i < s.size() && s[i] == ' ')
            ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ')
            ++j;
        if (j > i)
            tokens.push_back(s.substr(i, j - i));
        i = j;
    }
    if (tokens.size() < 2 || tokens[1].size() <= 7)
        return 0;
    const std::string& date = tokens[1];
    int day = leading_number(date, 0, 2, nullptr);
    int month = month_index(date.c_str() + 3);
    if (month < 0)
        return 0;  // an unreadable date never expires
    int year_digits = 0;
    int year = leading_number(date, 7, date.size() - 7, &year_digits);
    if (year_digits == 0)
        return 0;

    tm now_tm{};
    gmtime_r(&now, &now_tm);
    int current_year = now_tm.tm_year + 1900;
    int compare_year = year_digits > 2 ? current_year : current_year - 2000;
    if (year != compare_year)
        return year < compare_year ? 1 : 0;
    if (month != now_tm.tm_mon)
        return month < now_tm.tm_mon ? 1 : 0;
    if (day != now_tm.tm_mday)
        return day < now_tm.tm_mday ? 1 : 0;
    if (tokens.size() < 3 || tokens[2].size() < 8)
        return 0;
    const std::string& t = tokens[2];
    int seconds = leading_number(t, 0, 2, nullptr) * 3600 + leading_number(t, 3, 2, nullptr) * 60 +
                  leading_number(t, 6, 2, nullptr);
    int current = now_tm.tm_hour * 3600 + now_tm.tm_min * 60 + now_tm.tm_sec;
    return seconds < current ? 1 : 0;
}

int cookie_expired(const char* expires)
{
    return cookie_expired_at(expires, clock_now());
}

std::optional<std::string> cookie_header_value(CookieJar* jar, const ResponseState& response)
{
    return cookie_header_value_for(jar, response.request.host.c_str(), response.request.path.c_str(),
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
