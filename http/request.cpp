#include "http/request.h"

#include <cstring>
#include <optional>

#include "config/config.h"
#include "http/auth.h"
#include "http/connection.h"
#include "http/cookies.h"
#include "http/response.h"
#include "runtime/ascii.h"
#include "runtime/codecs.h"
#include "runtime/strings.h"

const char kAgentAddress[] = "https://example.org/harvel";

namespace {

// Encoded characters that decoding must not turn into their plain form:
// each changes what an address names ("a%2Fb" is one path segment, "%26" a
// literal ampersand inside a value, and so on).
const char kKeptEncoded[] = "&=?#/%";

// A '%' that starts an escape which decoding kept on purpose.
bool is_kept_escape(const std::string& s, size_t i)
{
    if (i + 2 >= s.size())
        return false;
    int hi = hex_value(s[i + 1]);
    int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0)
        return false;
    int value = hi * 16 + lo;
    return value == 0 || std::strchr(kKeptEncoded, value) != nullptr;
}

// Percent-encodes bytes of 32 and below, above 122, and the default set
// (double quote, <, >, %, backslash, ^, [, ], `, +, $, comma, blank), with
// two lower-case hexadecimal digits; kept escapes pass unchanged.
std::string encode_text(const std::string& s)
{
    static const char kSet[] = "\"<>%\\^[]`+$, ";
    std::string out;
    out.reserve(s.size() + 10);
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '%' && is_kept_escape(s, i)) {
            out.append(s, i, 3);
            i += 2;
            continue;
        }
        if (c <= 32 || c > 122 || (c != 0 && std::strchr(kSet, c) != nullptr)) {
            out += '%';
            out += hex_digit(c >> 4);
            out += hex_digit(c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

std::string http_agent_text()
{
    return std::string("Mozilla/4.0 compatible Brenvik/0.11 2018 (") + kAgentAddress + ")";
}

std::string header_value_text(const std::string& value)
{
    std::string out;
    out.reserve(value.size());
    for (char c : value)
        if (c != '\r' && c != '\n')
            out += c;
    return out;
}

// The path asks for the bytes its escapes name and no others: character
// references were read where the address was taken from page text, so an
// '&' here is the server's own byte ("x&lt;y" is the file of that name,
// as "x%26lt;y" is), the same bytes the address's identity holds.
std::string request_path_text(const std::string& path)
{
    std::string s = path;
    percent_decode(s, kKeptEncoded, 1);
    return encode_text(s);
}

std::string request_form_text(const std::string& text)
{
    std::string s = text;
    percent_decode(s, kKeptEncoded, 0);
    entities_decode(s);
    std::string out;
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find('&', start);
        if (end == std::string::npos)
            end = s.size();
        if (end > start) {
            if (!out.empty())
                out += '&';
            out += encode_text(s.substr(start, end - start));
        }
        start = end + 1;
    }
    return out;
}

int http_request_setup(const Address& address, const char* referer)
{
    cookie_jar_new();
    ConnectionState& c = connection_state();
    if (!c.response)
        c.response = std::make_unique<ResponseState>();
    ResponseState& r = *c.response;
    r.request = address;
    if (referer != nullptr)
        r.request_referer = referer;
    return 1;
}

int http_build_request(CookieJar* jar, RequestBuffer& buffer, const RequestOptions& options)
{
    ConnectionState& c = connection_state();
    if (!c.response)
        c.response = std::make_unique<ResponseState>();
    const ResponseState& r = *c.response;
    const Config& cfg = net_config();
    const char* method = options.method != nullptr ? options.method : kMethodGet;

    std::optional<std::string> cookies = cookie_header_value(jar, r);
    if (r.www_authenticate && !auth_store_basic(jar, r))
        return 0;
    std::optional<std::string> authorization;
    if (jar != nullptr && !jar->auth_cache.empty())
        authorization = auth_basic_header(jar, r);
    std::optional<std::string> query;
    if (r.request.query)
        query = request_form_text(*r.request.query);
    std::optional<std::string> post;
    if (r.request.post_data)
        post = request_form_text(*r.request.post_data);
    std::string path = request_path_text(r.request.path);
    std::string host = header_value_text(r.request.host);
    const char* version = cfg.http_version;

    std::string& out = buffer.request;
    out.clear();
    out += method;
    out += ' ';
    out += path;
    if (query) {
        out += '?';
        out += *query;
    }
    out += ' ';
    out += version;
    out += "\r\nHost: ";
    out += host;
    if (!address_port_is_default(r.request.port)) {
        out += ':';
        out += std::to_string(r.request.port);
    }
    out += "\r\n";

    std::string range;
    if (options.expected == 206 && method != kMethodHead) {
        range = "Range: bytes=" + std::to_string(options.range_start) + "-";
        if (options.range_end != 0)
            range += std::to_string(options.range_end);
        range += "\r\n";
        if (options.if_range != nullptr && *options.if_range != '\0')
            range += "If-Range: " + header_value_text(options.if_range) + "\r\n";
    }
    std::string auth_line = authorization ? header_value_text(*authorization) + "\r\n" : "";
    if (query)
        out += range + auth_line;
    else
        out += auth_line + range;

    if (cookies)
        out += "Cookie: " + header_value_text(*cookies) + "\r\n";
    if (post) {
        if (method == kMethodPost) {
            out += "Content-Type: application/x-www-form-urlencoded\r\n";
            out += "Content-Length: " + std::to_string(post->size()) + "\r\n";
        }
        out += "Connection: Keep-Alive\r\n";
    }
    out += "Accept-Language: cs \r\n";
    if (r.request_referer)
        out += "Referer: " + header_value_text(*r.request_referer) + "\r\n";
    if (cfg.accept_compressed == 0 && options.no_compression == 0)
        out += "Accept-Encoding: gzip, deflate, identity\r\n";
    if (cfg.server_side_cache == 0)
        out += "Pragma: no-cache\r\n";
    if (options.if_modified_since != nullptr)
        out += "If-Modified-Since: " + header_value_text(options.if_modified_since) + "\r\n";
    out += "User-Agent: " + http_agent_text() + "\r\n\r\n";
    if (post && method == kMethodPost)
        out += *post + "\r\n";
    return 1;
}
