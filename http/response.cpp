#include "http/response.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "config/address_credentials.h"
#include "config/config.h"
#include "config/url_identity.h"
#include "http/connection.h"
#include "http/request.h"
#include "http/transport_hooks.h"
#include "platform/thread.h"
#include "runtime/ascii.h"
#include "runtime/body_buffer.h"
#include "runtime/charsets.h"
#include "runtime/console.h"
#include "runtime/strings.h"
#include "runtime/url.h"

namespace {

HttpSleepFn g_sleep = nullptr;

// A decimal number that saturates instead of overflowing; 0 without digits.
int64_t parse_decimal(const char* p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        int digit = *p - '0';
        if (value > (INT64_MAX - digit) / 10)
            return INT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

int64_t saturating_add(int64_t a, int64_t b)
{
    if (b > 0 && a > INT64_MAX - b)
        return INT64_MAX;
    return a + b;
}

// The value of a "name=value" parameter of a header (case-insensitive
// name), without quotes; nothing when absent or empty.
std::optional<std::string> header_parameter(const std::string& value, const char* name)
{
    size_t name_length = std::strlen(name);
    const char* text = value.c_str();
    const char* p = text;
    while ((p = stristr(p, name)) != nullptr) {
        // The name must stand alone: at the start or after a separator.
        bool alone = p == text || p[-1] == ';' || p[-1] == ' ' || p[-1] == '\t';
        if (alone && p[name_length] == '=') {
            const char* v = p + name_length + 1;
            std::string out;
            if (*v == '"') {
                ++v;
                while (*v != '\0' && *v != '"')
                    out += *v++;
            } else {
                while (*v != '\0' && *v != ';' && *v != ' ' && *v != '\t')
                    out += *v++;
            }
            if (out.empty())
                return std::nullopt;
            return out;
        }
        p += name_length;
    }
    return std::nullopt;
}

bool transfer_is_chunked(const std::string& value)
{
    size_t comma = value.find_last_of(',');
    const std::string_view last = std::string_view(value).substr(comma == std::string::npos ? 0 : comma + 1);
    return ascii_equal_ci(ascii_trim_blanks(last), "chunked");
}

bool response_is_chunked(const ResponseState& r)
{
    return r.transfer_encoding && transfer_is_chunked(*r.transfer_encoding);
}

bool connection_closes(const ResponseState& r)
{
    return r.connection_value && ascii_equal_ci(ascii_trim_blanks(*r.connection_value), "close");
}

// Before a repeated request: the connection is used again only when it can
// carry it; otherwise a new one is opened to the request's host and port.
bool reconnect_if_needed(int no_reuse)
{
    ConnectionState& c = connection_state();
    const ResponseState& r = http_response();
    bool reuse = std::strcmp(net_config().http_version, "HTTP/1.0") != 0 && no_reuse == 0 &&
                 !connection_closes(r) && c.connected;
    if (reuse)
        return true;
    net_close();
    return net_open(r.request.host.c_str(), r.request.port, 1) > 0;
}

// Sends the request in the buffer once more and reads the head of its
// answer. Nothing when that worked, else the outcome to return.
std::optional<ResponseOutcome> repeat_request(ResponseContext& a, int no_reuse)
{
    RequestBuffer& rb = *a.buffer;
    if (!reconnect_if_needed(no_reuse))
        return ResponseOutcome{-1, 0};
    if (net_send(rb.request.data(), rb.request.size()) < 1) {
        print_error("Send se nepovedl\n");
        return ResponseOutcome{-1, 0};
    }
    http_response_reset();
    rb.clear_answer();
    long n = http_read_head(rb, &a.head_length);
    if (n < 1)
        return ResponseOutcome{n, 0};
    return std::nullopt;
}

// Reads one block after what the buffer holds and counts the body bytes
// (those from `body_start` on) in `after`. Nothing when that worked, else
// the outcome of the failed read (and `read_failed` set).
std::optional<ResponseOutcome> read_block(RequestBuffer& rb, size_t body_start, size_t& after, bool* read_failed)
{
    rb.reserve_more(5120);
    long n = net_recv(&rb.data[rb.length], rb.capacity() - rb.length + 1, 1);
    if (n < 1) {
        *read_failed = true;
        return ResponseOutcome{n, 0};
    }
    rb.length += static_cast<size_t>(n);
    after = rb.length - body_start;
    return std::nullopt;
}

// The whole announced body (`remaining` bytes) is in hand. Bytes beyond it
// belong to nothing: they are dropped, and the connection is not used again.
ResponseOutcome whole_body(RequestBuffer& rb, size_t body_start, size_t after, int64_t remaining)
{
    int extra = static_cast<int64_t>(after) > remaining;
    if (extra) {
        rb.length = body_start + static_cast<size_t>(remaining);
        rb.data[rb.length] = '\0';
    }
    return ResponseOutcome{remaining, extra};
}

// Counts the body bytes that came with the head (decoding them when the
// body is chunked) and reads one block when none came and more is due.
ResponseOutcome body_in_hand(ResponseContext& a, int status, bool* read_failed)
{
    ConnectionState& c = connection_state();
    ResponseState& r = http_response();
    RequestBuffer& rb = *a.buffer;
    size_t body_start = a.head_length + 1;
    size_t after = rb.length > body_start ? rb.length - body_start : 0;
    bool head_method = a.request.method == kMethodHead;
    bool no_body = (status >= 100 && status < 200) || status == 204 || status == 304;

    if (head_method || no_body) {
        // Bytes after such a head are the next answer's (after 1xx) or
        // belong to nothing, and then the connection is not used again.
        bool informational = status >= 100 && status < 200;
        return ResponseOutcome{0, !informational && after > 0 ? 1 : 0};
    }

    if (response_is_chunked(r)) {
        if (after == 0) {
            if (std::optional<ResponseOutcome> failed = read_block(rb, body_start, after, read_failed))
                return *failed;
        }
        r.chunk = ChunkDecoder{};
        std::string decoded;
        int rc = chunk_feed(r.chunk, &rb.data[body_start], after, decoded, net_config().max_doc_size);
        if (rc < 0)
            return ResponseOutcome{rc, 1};
        std::memcpy(&rb.data[body_start], decoded.data(), decoded.size());
        std::fill(rb.data.begin() + static_cast<std::ptrdiff_t>(body_start + decoded.size()), rb.data.end(), '\0');
        rb.length = body_start + decoded.size();
        r.remaining = r.chunk.left;
        int complete = r.chunk.phase == ChunkDecoder::Done && r.chunk.extra == 0;
        return ResponseOutcome{static_cast<int64_t>(decoded.size()), complete ? 0 : 1};
    }

    if (c.result.length_known && static_cast<int64_t>(after) >= r.remaining)
        return whole_body(rb, body_start, after, r.remaining);
    if (after == 0) {
        if (std::optional<ResponseOutcome> failed = read_block(rb, body_start, after, read_failed))
            return *failed;
        if (c.result.length_known && static_cast<int64_t>(after) >= r.remaining)
            return whole_body(rb, body_start, after, r.remaining);
    }
    return ResponseOutcome{static_cast<int64_t>(after), 1};
}

void reset_answer_counts(const ResponseContext& a)
{
    FetchResult& result = connection_state().result;
    result.received = a.received_base;
    result.chunked = 0;
    result.length_known = 0;
    result.total_length = 0;
}

}  // namespace

void http_set_sleep_hook(HttpSleepFn sleep)
{
    g_sleep = sleep;
}

void http_overload_sleep(int64_t milliseconds)
{
    if (g_sleep != nullptr)
        g_sleep(milliseconds);
    else
        platform_sleep_ms(milliseconds);
}

bool http_response_chunked(const ResponseState& response)
{
    return response_is_chunked(response);
}

int http_status_number(const std::optional<std::string>& status_text)
{
    if (!status_text)
        return 0;
    const char* p = status_text->c_str();
    while (*p == ' ' || *p == '\t')
        ++p;
    int value = 0;
    for (int i = 0; i < 4 && *p >= '0' && *p <= '9'; ++i, ++p)
        value = value * 10 + (*p - '0');
    return value;
}

void http_response_new()
{
    ConnectionState& c = connection_state();
    if (!c.response) {
        c.response = std::make_unique<ResponseState>();
        c.response->remaining = net_config().max_doc_size;
    }
}

void http_response_free()
{
    connection_state().response.reset();
}

ResponseState& http_response()
{
    http_response_new();
    return *connection_state().response;
}

void http_response_reset()
{
    ResponseState& r = http_response();
    r.www_authenticate.reset();
    r.status_text.reset();
    r.connection_value.reset();
    r.reply_cookies.clear();
    r.location.reset();
    r.reply_content_type.reset();
    r.content_file_name.reset();
    r.transfer_encoding.reset();
    r.reply_content_encoding.reset();
    r.content_range.reset();
    r.content_charset.reset();
    r.reply_version.reset();
    r.retry_after_ms = 0;
    r.retry_after_seconds = 0;
    r.etag.reset();
    r.last_modified.reset();
    r.remaining = net_config().max_doc_size;
    r.chunk = ChunkDecoder{};
}

int http_header_apply(CookieJar* jar, const char* name, const char* value, int first_line)
{
    if (value == nullptr || name == nullptr)
        return 0;
    ResponseState& r = http_response();
    FetchResult& result = connection_state().result;
    std::string v = value;
    size_t cut = v.find_first_of("\r\n");
    if (cut != std::string::npos)
        v.erase(cut);
    size_t lead = v.find_first_not_of(" \t");
    v.erase(0, lead == std::string::npos ? v.size() : lead);
    std::string n = name;

    if (ascii_equal_ci(name, "HTTP/1.0") || std::strcmp(name, "HTTP/1.1") == 0) {
        r.reply_version = n;
        r.status_text = v;
        return 1;
    }
    if (first_line) {
        r.status_text = v;
        return 1;
    }
    if (ascii_equal_ci(n, "WWW-Authenticate:")) {
        r.www_authenticate = v;
    } else if (ascii_equal_ci(n, "Connection:") || ascii_equal_ci(n, "Proxy-Connection:")) {
        r.connection_value = v;
    } else if (ascii_equal_ci(n, "Set-Cookie:")) {
        cookie_store(jar, r, v.c_str());
    } else if (ascii_equal_ci(n, "Location:")) {
        r.location = v;
    } else if (ascii_equal_ci(n, "Content-Length:") || ascii_equal_ci(n, "Transfer-Length:")) {
        // A chunked body is framed by its chunks whatever length is also
        // announced.
        if (response_is_chunked(r))
            return 1;
        int64_t length = parse_decimal(v.c_str());
        r.remaining = length;
        result.length_known = 1;
        result.chunked = 0;
        r.transfer_encoding.reset();
        if (ascii_equal_ci(n, "Content-Length:"))
            result.received = saturating_add(result.received, length);
    } else if (ascii_equal_ci(n, "Content-Type:")) {
        r.reply_content_type = v;
        std::optional<std::string> charset = header_parameter(v, "charset");
        if (charset)
            r.content_charset = charset;
    } else if (ascii_equal_ci(n, "Content-Encoding:")) {
        r.reply_content_encoding = v;
    } else if (ascii_equal_ci(n, "Content-Location:")) {
        r.content_file_name = v;
    } else if (ascii_equal_ci(n, "Content-Disposition:")) {
        std::optional<std::string> file = header_parameter(v, "filename");
        if (file)
            r.content_file_name = file;
    } else if (ascii_equal_ci(n, "Accept-Ranges:")) {
        r.accept_ranges = 1;
    } else if (ascii_equal_ci(n, "Retry-After:")) {
        r.retry_after_ms = HTTP_RETRY_AFTER_PAUSE_MS;
        r.retry_after_seconds = parse_decimal(v.c_str());
    } else if (ascii_equal_ci(n, "ETag:")) {
        r.etag = std::string(ascii_trim_blanks(v));
    } else if (ascii_equal_ci(n, "Last-Modified:")) {
        r.last_modified = std::string(ascii_trim_blanks(v));
    } else if (ascii_equal_ci(n, "Content-Range:")) {
        r.content_range = v;
        size_t slash = v.find_last_of('/');
        if (slash != std::string::npos)
            result.total_length = parse_decimal(v.c_str() + slash + 1);
    } else if (ascii_equal_ci(n, "Transfer-Encoding:")) {
        r.transfer_encoding = std::string(ascii_trim_blanks(v));
        if (transfer_is_chunked(*r.transfer_encoding)) {
            r.remaining = 0;
            result.received = 0;
            result.chunked = 1;
            result.length_known = 0;
        }
    }
    return 1;
}

void http_parse_head(CookieJar* jar, const char* head, size_t length)
{
    size_t pos = 0;
    bool first = true;
    while (length > pos + 1) {
        size_t end = pos;
        while (end < length && head[end] != '\n')
            ++end;
        std::string line(head + pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t blank = line.find(' ');
        if (blank == std::string::npos) {
            // A header written without a blank after its colon.
            size_t colon = first ? std::string::npos : line.find(':');
            if (colon != std::string::npos)
                http_header_apply(jar, line.substr(0, colon + 1).c_str(), line.c_str() + colon + 1, 0);
        } else {
            http_header_apply(jar, line.substr(0, blank).c_str(), line.c_str() + blank + 1, first ? 1 : 0);
        }
        first = false;
    }
}

long http_read_head(RequestBuffer& rb, size_t* head_length)
{
    for (;;) {
        size_t lead = 0;
        while (lead < rb.length && (rb.data[lead] == '\n' || rb.data[lead] == '\r' || rb.data[lead] == ' '))
            ++lead;
        if (lead > 0) {
            std::memmove(rb.data.data(), rb.data.data() + lead, rb.length - lead);
            std::fill(rb.data.begin() + static_cast<std::ptrdiff_t>(rb.length - lead),
                      rb.data.begin() + static_cast<std::ptrdiff_t>(rb.length), '\0');
            rb.length -= lead;
        }
        for (size_t i = 0; i + 1 < rb.length; ++i) {
            if (rb.data[i] != '\n')
                continue;
            if (rb.data[i + 1] == '\n') {
                *head_length = i + 1;
                return 1;
            }
            if (rb.data[i + 1] == '\r' && i + 2 < rb.length && rb.data[i + 2] == '\n') {
                *head_length = i + 2;
                return 1;
            }
        }
        if (rb.length >= HTTP_MAX_HEAD_SIZE)
            return -2;
        if (rb.capacity() - rb.length < 3)
            rb.reserve_more(5120);
        long n = net_recv(&rb.data[rb.length], rb.capacity() - rb.length + 1, 1);
        if (n < 1)
            return n;
        rb.length += static_cast<size_t>(n);
    }
}

void redirect_chain_add(const char* charset)
{
    ResponseState& r = http_response();
    RedirectHop hop;
    hop.url = address_display_line(r.request);
    hop.post = r.request.post_data;
    if (charset != nullptr)
        hop.charset = charset;
    connection_state().result.redirect_hops.push_back(std::move(hop));
}


namespace {

// Where a request stands in the chain of answers it has had so far.
struct AnswerChain {
    int redirect_counter = 0;  // grows by 300 per redirect followed; 400 once credentials were sent
    int previous_class = 0;    // class of the previous answer: 100, 300 or 400
    std::optional<std::string> saved_location;  // of the last redirect followed
    std::optional<std::string> saved_charset;
    int answers = 0;
    int informational = 0;
};

// What an answer without a status of its own gives: the body bytes in hand,
// or -199 for a complete answer without any (1 for HEAD).
int64_t plain_result(bool head_method, int64_t count)
{
    return head_method ? 1 : (count > 0 ? count : -199);
}

// After an informational answer the real one follows on the same
// connection, and may already have begun in the buffer.
std::optional<ResponseOutcome> read_after_informational(ResponseContext& a, AnswerChain& chain)
{
    if (++chain.informational > 4)
        return ResponseOutcome{-2, 1};
    RequestBuffer& rb = *a.buffer;
    size_t rest = a.head_length + 1;
    size_t keep = rb.length > rest ? rb.length - rest : 0;
    std::memmove(rb.data.data(), rb.data.data() + rest, keep);
    std::fill(rb.data.begin() + static_cast<std::ptrdiff_t>(keep), rb.data.end(), '\0');
    rb.length = keep;
    http_response_reset();
    long n = http_read_head(rb, &a.head_length);
    if (n < 1)
        return ResponseOutcome{n, 0};
    chain.redirect_counter = 300;
    chain.previous_class = 100;
    return std::nullopt;
}

// A challenge is answered once, with the credential that matches it; without
// one the challenge itself is the answer.
std::optional<ResponseOutcome> repeat_with_credentials(ResponseContext& a, AnswerChain& chain, int64_t plain,
                                                       int no_reuse)
{
    if (http_build_request(a.jar, *a.buffer, a.request) == 0)
        return ResponseOutcome{plain, no_reuse};
    if (std::optional<ResponseOutcome> failed = repeat_request(a, no_reuse))
        return failed;
    chain.redirect_counter = 400;
    chain.previous_class = 400;
    return std::nullopt;
}

// The request's path in the server's charset, read in the charset of the
// answer that named it, where that is another address (see
// path_in_charset).
std::optional<std::string> path_in_server_charset(const std::string& path,
                                                  const std::optional<std::string>& charset, const Config& cfg)
{
    const char* from = charset && !charset->empty() ? charset->c_str() : cfg.default_page_encoding;
    return path_in_charset(path, from, cfg.default_server_encoding);
}

// A 404 or 403 right after a redirect to an address with non-ASCII bytes:
// the server may know that address in another charset, so the redirect is
// taken once more with its path converted, where that is another address.
// True when the answer became such a redirect.
bool redirect_in_server_charset(ResponseState& r, const AnswerChain& chain, int status)
{
    if ((status != 404 && status != 403) || chain.previous_class != 300 || !chain.saved_location ||
        is_ascii(*chain.saved_location) || !chain.saved_charset)
        return false;
    if (!path_in_server_charset(r.request.path, chain.saved_charset, net_config())) return false;
    r.status_text = "301";
    r.location = chain.saved_location;
    r.content_charset = chain.saved_charset;
    return true;
}

// The address a redirect leaves, and the one it leads to.
struct RedirectEnds {
    std::string from_host;
    std::string from_scheme;
    int from_port = 0;
    std::string host;
    std::string path;
    int port = 0;
};

void report_redirect_hop(const ResponseContext& a, int status)
{
    ConnectionState& c = connection_state();
    const Config& cfg = net_config();
    const ResponseState& r = http_response();
    // A probe's hop counts only where probes are reported at all.
    if (a.request.method == kMethodHead && cfg.method_head != 1)
        return;
    if (auto report = transport_hooks().report_redirect)
        report(status, r.request, present_or_null(r.request_referer));
    c.result.hop_reported = 1;
}

// Makes the Location the request's address. False when it is no address.
bool move_to_location(ResponseState& r, RedirectEnds& ends)
{
    Config& cfg = net_config();
    std::string url = *r.location;
    ends.host = r.request.host;
    ends.path = r.request.path;
    ends.port = r.request.port;
    // A Location without a scheme keeps the request's; url_split writes the
    // one it ends with into this buffer.
    char scheme[kUrlSchemeSize] = "";
    copy_bounded(scheme, r.request.scheme.c_str());
    std::string connection;
    std::string query;
    std::string fragment;
    std::optional<AddressCredentials> credentials;
    if (!url_split(url, ends.host, ends.path, ends.port, scheme, &connection, query, fragment, &credentials))
        return false;
    r.request.scheme = scheme;
    config_keep_address_credentials(&cfg, credentials);
    // Another scheme, host or port needs a connection of its own.
    if (connection == "close" || ends.port != ends.from_port || ends.host != ends.from_host ||
        ends.from_scheme != r.request.scheme)
        r.connection_value = "close";
    r.request.host = ends.host;
    r.request.path = ends.path;
    r.request.port = static_cast<uint16_t>(ends.port);
    r.request.query = optional_text(query);
    return true;
}

// The URL filter and the seen check decide about the target: -202 refused,
// -201 known already, or left to a job of its own that continues the part
// of the file it holds; else 0. A target the seen check cannot vouch for is
// probed with HEAD first.
int judge_redirect_target(ResponseContext& a, const RedirectEnds& ends)
{
    ConnectionState& c = connection_state();
    ResponseState& r = http_response();
    // The redirect's target, as move_to_location left it in the request.
    const Address target = r.request;
    if (a.url_filter != nullptr) {
        const char* method = a.request.method;
        const Address from{ends.from_scheme, ends.from_host, ends.from_port, "", std::nullopt, std::nullopt};
        int follow = a.url_filter(&method, from, target, a.job_mode);
        if (method != nullptr)
            a.request.method = method;
        if (!follow) {
            copy_bounded(a.charset_out, CHARSET_NAME_SIZE, present_or_null(r.content_charset));
            return -202;
        }
    }
    bool probe = true;
    if (a.seen_check != nullptr) {
        uint32_t crc = a.seen_check(target, a.request.method, &r.reply_content_type, 2);
        if (crc == 0) {
            copy_bounded(a.charset_out, CHARSET_NAME_SIZE, present_or_null(r.content_charset));
            return -201;
        }
        // Before its identity joins the chain's: the target's own job
        // records its outcome.
        if (a.target_has_part && a.request.method != kMethodHead && a.target_has_part(target)) {
            c.result.part_at_target = true;
            return -201;
        }
        // 1 is "new" without an identity to remember.
        if (crc != 1) {
            identity_list_add_unique(address_identity_for_crc(crc, target), c.result.redirect_crcs);
            probe = false;
        }
    }
    if (probe) {
        a.request.method = kMethodHead;
        if (a.upgrade_head != nullptr)
            *a.upgrade_head = 0;
    }
    return 0;
}

// Readies the request for the redirect's target: its path in the server's
// charset when the redirect was converted, and no form data (a redirected
// POST is asked again without it).
void prepare_redirected_request(ResponseContext& a, AnswerChain& chain, bool converted)
{
    const Config& cfg = net_config();
    ResponseState& r = http_response();
    if (converted) {
        if (std::optional<std::string> path = path_in_server_charset(r.request.path, r.content_charset, cfg)) {
            r.request.path = std::move(*path);
            r.content_charset = std::string(cfg.default_server_encoding);
        }
    }
    chain.saved_location = r.location;
    chain.saved_charset = r.content_charset;
    connection_state().result.hop_reported = 0;
    // The time a conditional request names is that of the first address's
    // copy: the target, whose copy it is not, is asked unconditionally.
    a.request.if_modified_since = nullptr;
    if (r.request.post_data) {
        r.request.post_data.reset();
        bool upgrade = a.upgrade_head != nullptr && *a.upgrade_head != 0;
        a.request.method = upgrade && cfg.method_head != 1 ? kMethodGet : kMethodHead;
    }
    a.buffer->request.clear();
}

// Follows a redirect: records and reports the hop, lets the filter and the
// seen check judge the target, and asks for it. Nothing when the target's
// answer is in the buffer, else the outcome to return.
std::optional<ResponseOutcome> follow_redirect(ResponseContext& a, AnswerChain& chain, int status, bool converted,
                                               int64_t plain, int no_reuse)
{
    ResponseState& r = http_response();
    if (!r.location)
        return ResponseOutcome{-2, no_reuse};
    RedirectEnds ends;
    ends.from_host = r.request.host;
    ends.from_scheme = r.request.scheme;
    ends.from_port = r.request.port;
    // A converted answer is the same hop asked again, recorded once.
    if (!converted) {
        redirect_chain_add(a.charset_in);
        if (a.charset_in != nullptr && a.charset_out != nullptr && std::strcmp(a.charset_in, a.charset_out) != 0)
            copy_bounded(a.charset_out, CHARSET_NAME_SIZE, a.charset_in);
    }
    report_redirect_hop(a, status);
    // A Location with a scheme no plug-in reads ("javascript:", "gopher://")
    // leads nowhere this program can go; joined to the request's path it
    // would ask the same server for a path that was never meant.
    const std::string_view scheme = url_scheme_name(*r.location);
    if (!scheme.empty() && !url_scheme_known(scheme)) {
        copy_bounded(a.charset_out, CHARSET_NAME_SIZE, present_or_null(r.content_charset));
        return ResponseOutcome{FETCH_REDIRECT_REFUSED, no_reuse};
    }
    if (!move_to_location(r, ends))
        return ResponseOutcome{0, no_reuse};
    if (int refused = judge_redirect_target(a, ends); refused != 0)
        return ResponseOutcome{refused, no_reuse};
    prepare_redirected_request(a, chain, converted);
    if (http_build_request(a.jar, *a.buffer, a.request) == 0)
        return ResponseOutcome{plain, no_reuse};
    if (std::optional<ResponseOutcome> failed = repeat_request(a, no_reuse))
        return failed;
    chain.redirect_counter += 300;
    chain.previous_class = converted ? 400 : 300;
    return std::nullopt;
}

// The redirects that are followed; 307 and 308 are followed as 302 and 301.
bool is_redirect_status(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// An answer is HTTP only when its first line begins with an HTTP version
// ("HTTP/" and a digit); anything else is no answer to keep, whatever number
// follows on that line.
bool status_line_is_http(const char* head, size_t length)
{
    std::string_view line(head, length);
    constexpr std::string_view kVersion = "HTTP/";
    return ascii_begins_with_ci(line, kVersion) && line.size() > kVersion.size() &&
           line[kVersion.size()] >= '0' && line[kVersion.size()] <= '9';
}

// Acts on the status of the answer whose head is parsed. Nothing when the
// answer of a repeated request is in the buffer now, else the outcome.
std::optional<ResponseOutcome> act_on_status(ResponseContext& a, AnswerChain& chain, int status,
                                             const ResponseOutcome& held)
{
    ResponseState& r = http_response();
    const bool head_method = a.request.method == kMethodHead;
    const int64_t plain = plain_result(head_method, held.result);
    int no_reuse = held.no_reuse;

    if (status == 416) {
        if (!reconnect_if_needed(no_reuse))
            return ResponseOutcome{-1, no_reuse};
        return ResponseOutcome{-416, no_reuse};
    }
    if (status >= 100 && status < 200 && status != 101)
        return read_after_informational(a, chain);
    // The pause is made by the get before it asks again: a caller that
    // asks no more is not held up by it.
    if (status == 503)
        return ResponseOutcome{-1, no_reuse,
                               r.retry_after_ms != 0 ? r.retry_after_ms : net_config().server_overloaded_timeout_ms};
    if (status == 408)
        return ResponseOutcome{-1, no_reuse};
    if (status == 401 && chain.redirect_counter != 400)
        return repeat_with_credentials(a, chain, plain, no_reuse);
    if (status == 304)
        return ResponseOutcome{-304, no_reuse};

    bool converted = redirect_in_server_charset(r, chain, status);
    if (converted) {
        // The body in hand belongs to the refused answer.
        no_reuse = 1;
        status = 301;
    }
    if (is_redirect_status(status) && chain.redirect_counter < 2400)
        return follow_redirect(a, chain, status, converted, plain, no_reuse);
    // Of a chunked body nothing may have been decoded yet: its reader goes
    // on from here.
    if (!head_method && response_is_chunked(r))
        return ResponseOutcome{held.result, no_reuse};
    return ResponseOutcome{plain, no_reuse};
}

}  // namespace

ResponseOutcome http_read_response(ResponseContext& a)
{
    AnswerChain chain;
    for (;;) {
        if (++chain.answers > HTTP_MAX_ANSWERS)
            return ResponseOutcome{-2, 1};
        ResponseState& r = http_response();
        if (chain.redirect_counter != 0)
            http_response_reset();
        reset_answer_counts(a);
        http_parse_head(a.jar, a.buffer->data.data(), a.head_length + 1);
        if (!status_line_is_http(a.buffer->data.data(), a.head_length + 1))
            return ResponseOutcome{FETCH_BAD_ANSWER, 1};

        int status = http_status_number(r.status_text);
        bool read_failed = false;
        ResponseOutcome held = body_in_hand(a, status, &read_failed);
        if (read_failed || held.result < 0)
            return held;
        if (std::optional<ResponseOutcome> outcome = act_on_status(a, chain, status, held))
            return *outcome;
    }
}
