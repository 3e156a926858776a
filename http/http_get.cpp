#include "http/http_get.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include "config/config.h"
#include "engine/queue.h"
#include "engine/visited.h"
#include "http/connection.h"
#include "http/content_decoding.h"
#include "http/cookies.h"
#include "http/request.h"
#include "http/response.h"
#include "runtime/body_buffer.h"
#include "runtime/console.h"
#include "runtime/locks.h"
#include "runtime/strings.h"
#include "config/url_identity.h"

namespace {

bool contains_ci(const std::optional<std::string>& text, const char* needle)
{
    return text && stristr(text->c_str(), needle) != nullptr;
}

std::string upper(std::string s)
{
    for (char& ch : s)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

std::string lower(std::string s)
{
    for (char& ch : s)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

void forget_keepalive(ConnectionState& c)
{
    c.keepalive_host.clear();
    c.keepalive_scheme.clear();
    c.keepalive_port = 0;
}

void copy_charset_area(char* out, const char* text)
{
    if (out == nullptr || text == nullptr)
        return;
    size_t n = std::min(std::strlen(text), CHARSET_NAME_SIZE - 1);
    std::memmove(out, text, n);
    out[n] = '\0';
}

int clamp_code(int64_t code)
{
    if (code > INT32_MAX)
        return INT32_MAX;
    if (code < INT32_MIN)
        return INT32_MIN;
    return static_cast<int>(code);
}

size_t body_length(BodyBuffer** body)
{
    return body != nullptr && *body != nullptr ? (*body)->length : 0;
}

void make_blank_body(BodyBuffer** body)
{
    if (body != nullptr && *body == nullptr)
        buffer_append(body, " ", 1, 1);
}

// Reads the rest of a body whose first bytes are in *body already.
// `before` is what the body held before this answer. Returns the last
// read's count, a failed read's result, or -3 beyond `limit`.
int64_t read_plain_body(BodyBuffer** body, int64_t first_count, int64_t before, int length_known,
                        int64_t announced, int64_t limit)
{
    std::vector<char> block(16385);
    int64_t last = first_count;
    int64_t target = length_known ? before + announced : INT64_MAX;
    if (!length_known && static_cast<int64_t>(body_length(body)) - before > limit)
        return FETCH_SIZE_LIMIT;
    while (static_cast<int64_t>(body_length(body)) < target) {
        size_t want = block.size() - 1;
        if (length_known)
            want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want),
                                                         target - static_cast<int64_t>(body_length(body))));
        long n = net_recv(block.data(), want + 1, 1);
        if (n < 1)
            return n;
        if (!length_known && static_cast<int64_t>(body_length(body)) + n - before > limit)
            return FETCH_SIZE_LIMIT;
        buffer_append(body, block.data(), n, static_cast<int64_t>(block.size()));
        last = n;
    }
    return last;
}

}  // namespace

int http_decode_body(BodyBuffer** body, const char* content_encoding, int start)
{
    return content_decode(body, content_encoding, start);
}

int http_thread_state_free()
{
    ConnectionState& c = connection_state();
    http_response_free();
    forget_keepalive(c);
    return 1;
}

FetchResult http_get(BodyBuffer** body, UrlParts& parts, const GetRequest& req)
{
    ConnectionState& c = connection_state();
    Config& cfg = net_config();
    FetchResult& result = c.result;

    if (req.clear == 1)
        result = FetchResult{};
    if (req.charset_in != nullptr && req.charset_out != nullptr && std::strcmp(req.charset_in, req.charset_out) != 0)
        copy_charset_area(req.charset_out, req.charset_in);
    http_response_free();
    http_response_new();

    if (req.attempt >= cfg.max_attempts) {
        result.redirect_crcs.clear();
        c.give_up = 1;
        result.code = FETCH_FAILED;
        http_response_free();
        return result;
    }

    result.received = 0;
    result.total_length = 0;
    result.redirect_hops.clear();
    int64_t range_start = req.range_start;
    int no_compression = req.no_compression;
    if (req.expected == 200 && body != nullptr && *body != nullptr) {
        buffer_free(body);
    } else if (body != nullptr && *body != nullptr) {
        // A resumed download: ask for what is missing.
        result.received = static_cast<int64_t>((*body)->length);
        range_start = req.range_start + static_cast<int64_t>((*body)->length);
        if (req.range_end != 0 && req.range_end < range_start)
            range_start = req.range_end;
        if ((*body)->complete == 1)
            no_compression = 1;
    }
    // A compressed byte range could not be joined to the bytes before it.
    if (range_start > 0 || req.range_end > 0)
        no_compression = 1;

    const std::string asked_host = parts.host;
    const std::string asked_scheme = upper(parts.scheme);
    const int asked_port = parts.port;
    parts.scheme = asked_scheme;
    c.request_uri = parts.path + (parts.query ? "?" + *parts.query : std::string());
    RequestBuffer rb;
    c.request_method = req.method != nullptr ? req.method : kMethodGet;
    config_set_field(cfg.current_scheme, parts.scheme.c_str());

    // The kept-alive connection serves the request only when it is open to
    // the same scheme, host and port and the request comes from a page of
    // that site.
    bool reuse = false;
    if (c.give_up == 0 && c.connected && parts.referer) {
        std::string prefix = lower(parts.scheme) + "://";
        reuse = parts.referer->find(parts.host) != std::string::npos &&
                starts_with_ci(parts.referer->c_str(), prefix.c_str()) != nullptr && c.keepalive_host == parts.host &&
                c.keepalive_scheme == parts.scheme && c.keepalive_port == parts.port;
        // A plain connection with something to read before the request has
        // been closed by the server (or carries stray bytes): not reused.
        if (reuse && c.tls == nullptr && net_readable())
            reuse = false;
    }
    if (!reuse) {
        net_close();
        if (net_open(parts.host.c_str(), parts.port, 1) <= 0) {
            print_error("Spojeni se nepodarilo navazat.\r\n");
            forget_keepalive(c);
            result.code = FETCH_FAILED;
            http_response_free();
            return result;
        }
        c.give_up = 0;
    }

    http_request_setup(parts.host.c_str(), parts.path.c_str(), parts.referer ? parts.referer->c_str() : nullptr,
                       parts.port, parts.query ? parts.query->c_str() : nullptr,
                       parts.post_data ? parts.post_data->c_str() : nullptr);
    CookieJar* jar = cookie_jar();
    http_build_request(jar, rb, req.expected, range_start, req.range_end, req.if_modified_since, no_compression);

    GetRequest next = req;
    next.clear = 0;
    if (net_send(rb.request.data(), rb.request.size()) < 1) {
        print_error("Send se nepovedl\n");
        forget_keepalive(c);
        next.attempt = req.attempt + 1;
        next.method = c.request_method;
        return http_get(body, parts, next);
    }

    rb.clear_answer();
    size_t head_length = 0;
    long head = http_read_head(rb, &head_length);
    if (head < 1) {
        if (head == FETCH_BAD_ANSWER)
            print_error("Spatna odpoved serveru\r\n");
        result.code = static_cast<int>(head);
        forget_keepalive(c);
        net_close();
        next.attempt = req.attempt + 1;
        next.expected = 206;
        next.method = c.request_method;
        return http_get(body, parts, next);
    }

    int upgrade = req.upgrade_head;
    int64_t in_hand = static_cast<int64_t>(rb.length);
    ResponseContext ctx;
    ctx.jar = jar;
    ctx.buffer = &rb;
    ctx.head_length = head_length;
    ctx.bytes_in_hand = &in_hand;
    ctx.url_filter = req.url_filter;
    ctx.seen_check = req.seen_check;
    ctx.expected = req.expected;
    ctx.range_start = range_start;
    ctx.range_end = req.range_end;
    ctx.if_modified_since = req.if_modified_since;
    ctx.upgrade_head = &upgrade;
    ctx.no_compression = no_compression;
    ctx.charset_in = req.charset_in;
    ctx.charset_out = req.charset_out;
    ctx.received_base = result.received;
    ResponseOutcome outcome = http_read_response(ctx, 0, 0, std::nullopt, std::nullopt);
    head_length = ctx.head_length;
    ResponseState& r = http_response();

    result.response_file_name = r.content_file_name;
    if (r.content_charset && r.content_charset->size() < 100)
        result.response_charset = *r.content_charset;
    int64_t code = outcome.result;
    if (!r.status_text) {
        result.status = 500;
        code = FETCH_FAILED;
    }

    const bool head_request = c.request_method == kMethodHead;
    // The same judgement as the response handling made: a body it did not
    // take for chunks is not decoded as chunks here.
    const bool chunked = !head_request && http_response_chunked(r);
    const bool html = contains_ci(r.reply_content_type, "text/html");
    const int64_t max_doc = cfg.max_doc_size;
    const int64_t hard_limit = std::max<int64_t>(max_doc, HTTP_HTML_HARD_LIMIT);
    // A complete answer without body bytes (Content-Length 0, an empty
    // chunked body) is an empty document, judged like any other.
    const bool complete_empty = code == -199 && outcome.no_reuse == 0 && !head_request;
    if (complete_empty)
        code = 0;

    if (code >= 0 && (code > 0 || complete_empty || chunked || body_length(body) > 0)) {
        int64_t size = result.total_length != 0 ? result.total_length : r.remaining;
        bool refuse = !chunked && !html && (size == 0 || size > max_doc || size < cfg.min_doc_size);
        if (!chunked && size > hard_limit)
            refuse = true;
        if (refuse) {
            code = FETCH_SIZE_LIMIT;
        } else if (head_request) {
            net_drain();
            if (parts.query && parts.query->find("id=352") != std::string::npos &&
                r.request_path.find("/rady/rady_stres.php") != std::string::npos) {
                std::vector<char> block(5121);
                net_recv(block.data(), block.size(), 1);
            }
        } else {
            if (r.status_text && r.status_text->find("200") != std::string::npos && body != nullptr &&
                *body != nullptr)
                buffer_free(body);
            int64_t before = static_cast<int64_t>(body_length(body));
            int64_t count = code > 0 ? code : 0;
            if (count > 0)
                buffer_append(body, &rb.data[head_length + 1], count, count);
            if (chunked) {
                code = http_read_chunked_body(body);
                if (code > 0)
                    make_blank_body(body);
            } else if (count == 0) {
                if (complete_empty) {
                    make_blank_body(body);
                    code = 1;
                }
            } else {
                int64_t limit = html ? hard_limit : max_doc;
                code = read_plain_body(body, count, before, result.length_known, r.remaining, limit);
            }
        }
    } else if (code == -199 && head_request) {
        code = 1;
    }
    if (code == FETCH_BAD_ANSWER)
        print_error("Spatna odpoved serveru\r\n");
    // A document outside the size limits is not kept, not even in part.
    if (code == FETCH_SIZE_LIMIT && body != nullptr)
        buffer_free(body);

    // Whether the connection may serve the next request.
    bool closes = r.connection_value && strcasecmp(r.connection_value->c_str(), "close") == 0;
    bool old_server = r.reply_version && strcasecmp(r.reply_version->c_str(), "HTTP/1.0") == 0 &&
                      !(r.connection_value && strcasecmp(r.connection_value->c_str(), "keep-alive") == 0);
    bool forget = closes || old_server || std::strcmp(cfg.http_version, "HTTP/1.0") == 0 || !c.connected ||
                  (code < 0 && !fetch_code_is_final(code)) || ((code == 0 || fetch_code_is_final(code)) && outcome.no_reuse);
    if (forget) {
        forget_keepalive(c);
    } else {
        c.keepalive_host = r.request_host;
        c.keepalive_scheme = cfg.current_scheme;
        c.keepalive_port = r.request_port;
    }

    result.status = r.status_text ? http_status_number(r.status_text) : 500;
    if (r.reply_content_type && r.reply_content_type->size() < 100)
        result.content_type = *r.reply_content_type;
    parts.host = r.request_host;
    parts.path = r.request_path;
    parts.scheme = cfg.current_scheme;
    parts.query = r.request_query;
    parts.post_data = r.request_post;
    parts.port = r.request_port;

    // A body that ended with the connection is complete when the server
    // spoke HTTP/1.0, or the request did and no length was announced.
    if (code == 0 && !head_request && body_length(body) > 0 && r.reply_version) {
        if (strcasecmp(r.reply_version->c_str(), "HTTP/1.0") == 0 ||
            (std::strcmp(cfg.http_version, "HTTP/1.0") == 0 && !result.length_known))
            code = 1;
    }
    result.code = clamp_code(code);
    if (r.reply_content_encoding && r.reply_content_encoding->size() < 100)
        result.content_encoding = *r.reply_content_encoding;

    if (code < 0 && !fetch_code_is_final(code) && code != FETCH_SIZE_LIMIT) {
        next.attempt = req.attempt + 1;
        next.expected = 206;
        next.method = c.request_method;
        next.upgrade_head = upgrade;
        if (code == FETCH_RANGE_INCOMPLETE) {
            FetchResult saved = result;
            FetchResult retry = http_get(body, parts, next);
            if (retry.code >= 0)
                return retry;
            c.result = saved;
            return saved;
        }
        return http_get(body, parts, next);
    }

    if (html && head_request && upgrade != 0 && !fetch_code_is_final(code)) {
        next.method = parts.post_data ? kMethodPost : kMethodGet;
        next.upgrade_head = upgrade;
        if (req.url_filter == nullptr || req.seen_check == nullptr) {
            result.redirect_crcs.clear();
            return http_get(body, parts, next);
        }
        const char* method = c.request_method;
        int follow = req.url_filter(&method, asked_host.c_str(), parts.host.c_str(), parts.path.c_str(),
                                    asked_scheme.c_str(), parts.scheme.c_str(), asked_port, parts.port,
                                    parts.post_data ? parts.post_data->c_str() : nullptr,
                                    parts.query ? parts.query->c_str() : nullptr);
        if (follow) {
            uint32_t crc = req.seen_check(parts.scheme.c_str(), parts.host.c_str(), parts.port, parts.path.c_str(),
                                          parts.query ? parts.query->c_str() : nullptr,
                                          parts.post_data ? parts.post_data->c_str() : nullptr, kMethodGet,
                                          nullptr, 0);
            if (crc != 0) {
                auto record = std::make_shared<VisitRecord>();
                record->state = -1;
                record->path = parts.path;
                record->host = parts.host;
                record->scheme = parts.scheme;
                record->query = parts.query;
                record->post_data = parts.post_data;
                if (req.charset_in != nullptr)
                    record->charset = req.charset_in;
                record->port = parts.port;
                record->code = result.code;
                record->status = result.status;
                record->error = result.status >= 300 ? 1 : 0;
                if (result.status < 300 && !result.content_type.empty())
                    record->content_type = result.content_type;
                {
                    LockGuard guard(lock_visited, unlock_visited);
                    visited_add({url_identity_for_crc(crc, parts.scheme.c_str(), parts.host.c_str(), parts.port,
                                                      parts.path.c_str(),
                                                      parts.query ? parts.query->c_str() : nullptr,
                                                      parts.post_data ? parts.post_data->c_str() : nullptr)},
                                record, VISIT_DOWNLOADED);
                }
                return http_get(body, parts, next);
            }
        }
    }

    http_response_free();
    return result;
}
