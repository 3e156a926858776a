#include "http/http_get.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "http/chunked.h"
#include "http/connection.h"
#include "http/content_decoding.h"
#include "http/cookies.h"
#include "http/request.h"
#include "http/response.h"
#include "http/tls.h"
#include "http/transport_hooks.h"
#include "platform/memory.h"
#include "platform/thread.h"
#include "runtime/ascii.h"
#include "runtime/body_buffer.h"
#include "runtime/body_spill.h"
#include "runtime/console.h"
#include "runtime/segment_worker.h"
#include "runtime/segments.h"
#include "runtime/strings.h"

namespace {

void forget_keepalive(ConnectionState& c)
{
    c.keepalive_host.clear();
    c.keepalive_scheme.clear();
    c.keepalive_port = 0;
}

int clamp_code(int64_t code)
{
    if (code > INT32_MAX)
        return INT32_MAX;
    if (code < INT32_MIN)
        return INT32_MIN;
    return static_cast<int>(code);
}

// The bytes of the body, those spilled to its spool included.
size_t body_length(BodyBuffer** body)
{
    return body != nullptr ? static_cast<size_t>(buffer_total(*body)) : 0;
}

void make_blank_body(BodyBuffer** body)
{
    if (body != nullptr && *body == nullptr)
        buffer_append(body, " ", 1, 1);
}

// The pages of a large body's block are made present this many bytes at a
// time ahead of the reads, in one system call each, instead of being
// faulted in one by one as the reads fill them.
constexpr size_t kPrefaultStep = size_t{4} << 20;

// Receives up to `want` bytes straight into the free room of the block.
// `prefaulted` is the offset in the block up to which its pages are known to
// be present (0 for a body too small to be worth it).
long receive_into(BodyBuffer* b, size_t want, size_t& prefaulted)
{
    if (prefaulted != 0 && b->length + want >= prefaulted) {
        const size_t step = std::min(kPrefaultStep, b->data.size() - b->length);
        memory_prefault(b->data.data() + b->length, step);
        prefaulted = b->length + step;
    }
    long n = net_recv(b->data.data() + b->length, want + 1, 1);
    if (n > 0)
        buffer_commit(b, static_cast<size_t>(n));
    return n;
}

// Reads the rest of a body whose first bytes are in *body already.
// `before` is what the body held before this answer. Returns the last
// read's count, a failed read's result, or -3 when this answer's bytes go
// beyond `limit`, however its length was announced.
//
// The body is received straight into the free room of its block. The block
// grows with what arrives, never to a length the server only announced: a
// lying Content-Length costs no memory.
//
// With `spool` the bytes held are spilled to the body's spool whenever they
// reach BODY_SPILL_SIZE (see spill_held_body); a spool that cannot take
// them ends the read with FETCH_FAILED, the bytes before still in order.
int64_t read_plain_body(BodyBuffer** body, int64_t first_count, int64_t before, int length_known,
                        int64_t announced, int64_t limit, bool spool)
{
    // A spilling body reads larger blocks: its block stays small and is
    // reused, so a read costs no growth, and fewer reads cost fewer calls.
    const int64_t read_size = spool ? 256 * 1024 : 16384;
    if (body == nullptr || limit < 0)
        return FETCH_SIZE_LIMIT;
    if (length_known && announced > limit)
        return FETCH_SIZE_LIMIT;
    const int64_t wanted = length_known ? std::max<int64_t>(announced, 0) : limit;
    // A target that stays within int64_t: `before` is memory in hand, the
    // answer's part is bounded by the limit, their sum may still not fit.
    const int64_t target = wanted > INT64_MAX - before ? INT64_MAX : before + wanted;
    int64_t last = first_count;
    size_t prefaulted = 0;
    if (!spool && length_known && target - static_cast<int64_t>(body_length(body)) > static_cast<int64_t>(kPrefaultStep))
        prefaulted = body_length(body) + 1;  // the first read prepares the first step
    for (;;) {
        const int64_t held = static_cast<int64_t>(body_length(body));
        if (held - before > limit)
            return FETCH_SIZE_LIMIT;
        if (held >= target && length_known)
            break;
        // A body of unknown length reads one byte past the limit, to tell a
        // body of exactly the limit from a longer one.
        const int64_t want = std::min(read_size, length_known ? target - held : target - held + 1);
        if (!spill_as_read(*body, spool))
            return FETCH_FAILED;
        const char* block = *body != nullptr ? (*body)->data.data() : nullptr;
        const size_t cap = spool ? BODY_SPILL_SIZE + static_cast<size_t>(read_size)
                                 : static_cast<size_t>(target) + (length_known ? 0 : 1);
        buffer_make_room(body, static_cast<size_t>(want), cap);
        if (prefaulted != 0 && (*body)->data.data() != block)
            prefaulted = static_cast<size_t>(held) + 1;  // a new block: only the bytes held are present
        long n = receive_into(*body, static_cast<size_t>(want), prefaulted);
        if (n < 1)
            return n;
        last = n;
    }
    return last;
}

// How an attempt ended: with the answer in the thread's result, or with the
// request of the next attempt.
struct AttemptEnd {
    std::optional<GetRequest> next;
    // The answer of this attempt stands when every later attempt fails (a
    // byte range that arrived incomplete still holds what did arrive).
    bool keep_if_retries_fail = false;
    // The attempt asked the server (or tried to connect to it): it counts
    // against the fetch's requests.
    bool asked = true;
    // Connects tried in vain: each counts as a request of its own.
    int failed_connects = 0;
    // The server asked for a pause before the next request.
    int64_t pause_ms = 0;
};

// Whether the attempts and the requests the caller allowed leave room for
// this attempt.
bool attempt_allowed(const GetRequest& req)
{
    return req.attempt < net_config().max_attempts && req.requests_left > 0;
}

AttemptEnd answered()
{
    return AttemptEnd{};
}

AttemptEnd retry_with(GetRequest next, bool keep_if_retries_fail = false)
{
    return AttemptEnd{std::move(next), keep_if_retries_fail};
}

// The attempts or the requests of the fetch are used up; nothing was asked.
AttemptEnd given_up()
{
    AttemptEnd end;
    end.asked = false;
    return end;
}

// Asks for what is missing of a body already partly in hand, and without
// compression where compressed bytes could not be joined to the bytes
// before them.
RequestOptions plan_request(BodyBuffer** body, const GetRequest& req, const char* method, FetchResult& result)
{
    result.received = 0;
    result.total_length = 0;
    result.write_failed = false;
    result.redirect_hops.clear();
    RequestOptions options{method, req.expected, req.range_start, req.range_end, req.if_modified_since,
                           req.no_compression};
    options.if_range = req.if_range;
    if (req.expected == 200 && body != nullptr && *body != nullptr) {
        buffer_free(body);
    } else if (body != nullptr && *body != nullptr) {
        result.received = buffer_total(*body);
        options.range_start = req.range_start + buffer_total(*body);
        if (req.range_end != 0 && req.range_end < options.range_start)
            options.range_start = req.range_end;
        if ((*body)->complete == 1)
            options.no_compression = 1;
    }
    if (options.range_start > 0 || req.range_end > 0)
        options.no_compression = 1;
    return options;
}

// The kept-alive connection serves the request only when it is open to the
// same scheme, host and port and the request comes from a page of that
// site or follows the thread's last request to it; otherwise a new
// connection is opened. False when that fails.
bool connect_or_reuse(ConnectionState& c, const UrlParts& parts, bool follows_last)
{
    bool reuse = false;
    if (c.give_up == 0 && c.connected && (parts.referer || follows_last)) {
        std::string prefix = ascii_lower_text(parts.address.scheme) + "://";
        const bool from_site = follows_last || (parts.referer->find(parts.address.host) != std::string::npos &&
                                                starts_with_ci(parts.referer->c_str(), prefix.c_str()) != nullptr);
        reuse = from_site && c.keepalive_host == parts.address.host && c.keepalive_scheme == parts.address.scheme &&
                c.keepalive_port == parts.address.port;
        // A plain connection with something to read before the request has
        // been closed by the server (or carries stray bytes): not reused.
        if (reuse && c.tls == nullptr && net_readable())
            reuse = false;
    }
    if (reuse)
        return true;
    net_close();
    if (net_open(parts.address.host.c_str(), parts.address.port, 1) <= 0) {
        print_error("Spojeni se nepodarilo navazat.\r\n");
        forget_keepalive(c);
        return false;
    }
    c.give_up = 0;
    return true;
}

bool send_request(const UrlParts& parts, CookieJar* jar, RequestBuffer& rb, const RequestOptions& options)
{
    http_request_setup(parts.address, present_or_null(parts.referer));
    http_build_request(jar, rb, options);
    return net_send(rb.request.data(), rb.request.size()) >= 1;
}

// The answer's fields that the result carries whatever becomes of the body.
int64_t take_answer(FetchResult& result, const ResponseState& r, const ResponseOutcome& outcome)
{
    result.response_file_name = r.content_file_name;
    if (r.content_charset && r.content_charset->size() < 100)
        result.response_charset = *r.content_charset;
    if (!r.status_text) {
        result.status = 500;
        return FETCH_FAILED;
    }
    return outcome.result;
}

// What the body of the answer is judged by.
struct BodyFacts {
    bool head_request = false;
    bool chunked = false;
    bool html = false;
    bool complete_empty = false;  // a complete answer without body bytes
    bool partial = false;         // a 206 answer: no byte is ever made up for it
    bool spool = false;           // the body may be spilled to a spool as it arrives
    int64_t max_doc = 0;
    int64_t hard_limit = 0;       // bound of HTML pages, which MaxDocSize does not refuse
};

// The most bytes one answer's body may bring: HTML pages are held to the
// hard bound only, every other body to MaxDocSize.
int64_t body_limit(const BodyFacts& f)
{
    return f.html ? f.hard_limit : f.max_doc;
}

// Documents outside MinDocSize..MaxDocSize are refused from their announced
// size before any byte of the body is read: the total a Content-Range
// names (the whole file) and this answer's own length, each on its own, so
// that neither hides the other. A chunked body announces no length of its
// own; it is judged by its total when one is named, and by its chunks as
// they are read.
bool outside_size_limits(const BodyFacts& f, const FetchResult& result, const ResponseState& r)
{
    const Config& cfg = net_config();
    const int64_t limit = body_limit(f);
    if (result.total_length > limit)
        return true;
    if (f.chunked)
        return false;
    if (result.length_known && r.remaining > limit)
        return true;
    const int64_t size = result.total_length != 0 ? result.total_length : r.remaining;
    return size > limit || (!f.html && (size == 0 || size < cfg.min_doc_size));
}

// A body may be spilled to a spool when the caller stores its type as it
// came and it names no content coding (any named one is for the decoder to
// judge, which reads the body whole).
bool spool_answer(const GetRequest& req, const BodyFacts& f, const ResponseState& r)
{
    if (req.spool_body == nullptr || f.head_request || f.html)
        return false;
    if (r.reply_content_encoding && !r.reply_content_encoding->empty())
        return false;
    return req.spool_body(r.reply_content_type ? *r.reply_content_type : std::string());
}

// Reads the body after the bytes that came with the head. Returns the code
// the body leaves.
int64_t read_body(BodyBuffer** body, const RequestBuffer& rb, size_t head_length, int64_t code, const BodyFacts& f,
                  const FetchResult& result, ResponseState& r)
{
    // A 200 answer replaces what a resumed download held.
    if (r.status_text && r.status_text->find("200") != std::string::npos && body != nullptr && *body != nullptr)
        buffer_free(body);
    int64_t before = static_cast<int64_t>(body_length(body));
    int64_t count = code > 0 ? code : 0;
    if (count > 0)
        buffer_append(body, &rb.data[head_length + 1], count, count);
    if (f.chunked) {
        code = http_read_chunked_body(r.chunk, body, f.max_doc, r.remaining, f.spool);
        if (code > 0 && !f.partial) {
            // Chunks that bring no byte are an empty document, refused as
            // one announced empty is (a blank would be a byte it never had).
            if (!f.html && body_length(body) == 0)
                return FETCH_SIZE_LIMIT;
            make_blank_body(body);
        }
        return code;
    }
    if (count == 0) {
        if (f.complete_empty) {
            if (!f.partial)
                make_blank_body(body);
            return 1;
        }
        return code;
    }
    return read_plain_body(body, count, before, result.length_known, r.remaining, body_limit(f), f.spool);
}

// Takes the body of the answer, within the size limits. Returns the code of
// the whole answer.
int64_t take_body(BodyBuffer** body, const RequestBuffer& rb, size_t head_length, int64_t code, const BodyFacts& f,
                  const UrlParts& parts, const FetchResult& result, ResponseState& r)
{
    if (f.complete_empty)
        code = 0;
    if (code >= 0 && (code > 0 || f.complete_empty || f.chunked || body_length(body) > 0)) {
        if (outside_size_limits(f, result, r)) {
            code = FETCH_SIZE_LIMIT;
        } else if (f.head_request) {
            net_drain();
            if (parts.address.query && parts.address.query->find("id=352") != std::string::npos &&
                r.request.path.find("/rady/rady_stres.php") != std::string::npos) {
                std::vector<char> block(5121);
                net_recv(block.data(), block.size(), 1);
            }
        } else {
            code = read_body(body, rb, head_length, code, f, result, r);
        }
    } else if (code == -199 && f.head_request) {
        code = 1;
    }
    if (code == FETCH_BAD_ANSWER)
        print_error("Spatna odpoved serveru\r\n");
    // A document outside the size limits is not kept, not even in part.
    if (code == FETCH_SIZE_LIMIT && body != nullptr)
        buffer_free(body);
    return code;
}

// The answer's validator and Retry-After, which the segment workers judge
// their pieces and pauses by.
void take_version_facts(FetchResult& result, const ResponseState& r)
{
    // If-Range matches strong entity tags only: a weak one would make every
    // later piece look like another version.
    const bool strong_tag = r.etag && !r.etag->empty() && !starts_with_ci(r.etag->c_str(), "W/");
    result.validator = strong_tag ? *r.etag : r.last_modified ? *r.last_modified : std::string();
    result.last_modified = r.last_modified ? *r.last_modified : std::string();
    constexpr int64_t kLongest = INT64_MAX / 1000;
    result.retry_after_ms = std::min(r.retry_after_seconds, kLongest) * 1000;
    result.range_first = -1;
    result.range_last = -1;
}

// "bytes F-L/T" or "bytes F-L/*": the first and last byte; nothing when the
// text is not of that form.
std::optional<std::pair<int64_t, int64_t>> content_range_bytes(const std::string& text)
{
    std::string_view v = ascii_trim_blanks(text);
    if (v.size() < 6 || !ascii_equal_ci(v.substr(0, 6), "bytes "))
        return std::nullopt;
    v.remove_prefix(6);
    auto number = [&v](int64_t& out) {
        while (!v.empty() && v.front() == ' ')
            v.remove_prefix(1);
        if (v.empty() || v.front() < '0' || v.front() > '9')
            return false;
        out = 0;
        for (; !v.empty() && v.front() >= '0' && v.front() <= '9'; v.remove_prefix(1)) {
            if (out > (INT64_MAX - 9) / 10)
                return false;
            out = out * 10 + (v.front() - '0');
        }
        return true;
    };
    int64_t first = 0;
    int64_t last = 0;
    if (!number(first) || v.empty() || v.front() != '-')
        return std::nullopt;
    v.remove_prefix(1);
    if (!number(last) || v.empty() || v.front() != '/' || last < first)
        return std::nullopt;
    return std::pair{first, last};
}

// A body that answers a byte range holds only the bytes asked for: what an
// answer of another status brought is no part of the file when it would be
// joined to bytes before it or stand for bytes further on, and a 206 answer
// counts only when its Content-Range starts at the byte asked (a shorter
// range is continued by the next request; bytes beyond the asked end are
// cut). Returns the code of the answer.
int64_t keep_asked_range(BodyBuffer** body, size_t before, const RequestOptions& asked, const ResponseState& r,
                         int64_t code, FetchResult& result)
{
    if (asked.expected != 206 || asked.method == kMethodHead || !r.status_text)
        return code;
    const int status = http_status_number(r.status_text);
    if (status == 200)
        return code;
    if (status != 206) {
        if (before > 0 || asked.range_start > 0)
            buffer_keep_first(body, before);
        return code;
    }
    std::optional<std::pair<int64_t, int64_t>> got = r.content_range ? content_range_bytes(*r.content_range)
                                                                       : std::nullopt;
    if (!got || got->first != asked.range_start || (asked.range_end != 0 && got->first > asked.range_end)) {
        buffer_keep_first(body, before);
        result.received = static_cast<int64_t>(before);
        return code < 0 ? code : int64_t{FETCH_BAD_ANSWER};
    }
    int64_t last = got->second;
    if (asked.range_end != 0)
        last = std::min(last, asked.range_end);
    const int64_t most = last - got->first + 1;
    if (static_cast<int64_t>(body_length(body) - before) > most)
        buffer_keep_first(body, before + static_cast<size_t>(most));
    result.range_first = got->first;
    result.range_last = last;
    return code;
}

// Whether the connection may serve the next request; when it may, it is
// remembered with the address it is open to.
void decide_keep_alive(ConnectionState& c, const ResponseState& r, int64_t code, int no_reuse)
{
    const Config& cfg = net_config();
    bool closes = r.connection_value && ascii_equal_ci(*r.connection_value, "close");
    bool old_server = r.reply_version && ascii_equal_ci(*r.reply_version, "HTTP/1.0") &&
                      !(r.connection_value && ascii_equal_ci(*r.connection_value, "keep-alive"));
    bool forget = closes || old_server || std::strcmp(cfg.http_version, "HTTP/1.0") == 0 || !c.connected ||
                  (code < 0 && !fetch_code_is_final(code)) || ((code == 0 || fetch_code_is_final(code)) && no_reuse);
    if (forget) {
        forget_keepalive(c);
    } else {
        c.keepalive_host = r.request.host;
        c.keepalive_scheme = r.request.scheme;
        c.keepalive_port = r.request.port;
    }
}

// Fills the result from the final answer and names the final address in
// `parts`. Returns the code of the fetch.
int64_t finish_result(FetchResult& result, UrlParts& parts, BodyBuffer** body, const ResponseState& r, int64_t code,
                      bool head_request)
{
    const Config& cfg = net_config();
    result.status = r.status_text ? http_status_number(r.status_text) : 500;
    if (r.reply_content_type && r.reply_content_type->size() < 100)
        result.content_type = *r.reply_content_type;
    parts.address = r.request;

    // A body that ended with the connection is complete when the server
    // spoke HTTP/1.0, or the request did and no length was announced.
    if (code == 0 && !head_request && body_length(body) > 0 && r.reply_version) {
        if (ascii_equal_ci(*r.reply_version, "HTTP/1.0") ||
            (std::strcmp(cfg.http_version, "HTTP/1.0") == 0 && !result.length_known))
            code = 1;
    }
    result.code = clamp_code(code);
    if (r.reply_content_encoding && r.reply_content_encoding->size() < 100)
        result.content_encoding = *r.reply_content_encoding;
    return code;
}

// A HEAD probe that found an HTML page becomes its download, when the URL
// filter follows the final address and the seen check finds it new; the
// address is then recorded as visited so that no other worker fetches it
// too. Nothing when the probe stays a probe.
std::optional<GetRequest> upgrade_probe(GetRequest next, const GetRequest& req, const UrlParts& parts,
                                        const Address& asked, const char* method, int upgrade,
                                        FetchResult& result)
{
    next.method = parts.address.post_data ? kMethodPost : kMethodGet;
    next.upgrade_head = upgrade;
    if (req.url_filter == nullptr || req.seen_check == nullptr) {
        result.redirect_crcs.clear();
        return next;
    }
    if (!req.url_filter(&method, asked, parts.address, req.job_mode))
        return std::nullopt;
    uint32_t crc = req.seen_check(parts.address, kMethodGet, nullptr, 0);
    if (crc == 0)
        return std::nullopt;
    if (auto record = transport_hooks().record_upgraded_probe)
        record(crc, parts.address, req.charset_in, result);
    return next;
}

// Whether the caller no longer wants the answer whose head is in (see
// GetRequest::answer_wanted). The result then names the answer's status.
bool refused_at_head(const GetRequest& req, const ResponseState& r, const BodyFacts& f, FetchResult& result)
{
    if (!req.answer_wanted || f.head_request || !r.status_text)
        return false;
    const int status = http_status_number(r.status_text);
    if (req.answer_wanted(status, result))
        return false;
    result.status = status;
    return true;
}

// Whether a GET asked for its head only ends at the head of this answer:
// one that is in (with or without body bytes), or a final one; an answer
// worth another attempt goes the way of every other.
bool ends_at_head(const GetRequest& req, const BodyFacts& f, int64_t code)
{
    return req.head_only && !f.head_request && (code > 0 || code == -199 || fetch_code_is_final(code));
}

// Ends a GET asked for its head only: the answer stands as a HEAD's would,
// and the connection goes with the body it still holds.
AttemptEnd end_at_head(FetchResult& result, UrlParts& parts, const ResponseState& r, int64_t code)
{
    forget_keepalive(connection_state());
    net_close();
    finish_result(result, parts, nullptr, r, code > 0 || code == -199 ? int64_t{FETCH_OK} : code, true);
    http_response_free();
    return answered();
}

// Reads the answer to a request that has gone out: its head, the response
// handling (which follows redirects and repeats), the body, and what the
// connection and the result keep of it.
AttemptEnd read_answer(BodyBuffer** body, UrlParts& parts, const GetRequest& req, const Address& asked,
                       CookieJar* jar, RequestBuffer& rb, const RequestOptions& options)
{
    ConnectionState& c = connection_state();
    FetchResult& result = c.result;
    GetRequest next = req;
    next.clear = 0;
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
        next.method = options.method;
        return retry_with(next);
    }

    int upgrade = req.upgrade_head;
    ResponseContext ctx;
    ctx.jar = jar;
    ctx.buffer = &rb;
    ctx.head_length = head_length;
    ctx.request = options;
    ctx.url_filter = req.url_filter;
    ctx.job_mode = req.job_mode;
    ctx.seen_check = req.seen_check;
    ctx.target_has_part = req.target_has_part;
    ctx.upgrade_head = &upgrade;
    ctx.charset_in = req.charset_in;
    ctx.charset_out = req.charset_out;
    ctx.received_base = result.received;
    ResponseOutcome outcome = http_read_response(ctx);
    ResponseState& r = http_response();
    int64_t code = take_answer(result, r, outcome);

    BodyFacts facts;
    facts.head_request = ctx.request.method == kMethodHead;
    // The same judgement as the response handling made: a body it did not
    // take for chunks is not decoded as chunks here.
    facts.chunked = !facts.head_request && http_response_chunked(r);
    facts.html = r.reply_content_type && stristr(r.reply_content_type->c_str(), "text/html") != nullptr;
    facts.max_doc = net_config().max_doc_size;
    facts.hard_limit = std::max<int64_t>(facts.max_doc, HTTP_HTML_HARD_LIMIT);
    facts.complete_empty = code == -199 && outcome.no_reuse == 0 && !facts.head_request;
    facts.partial = r.status_text && http_status_number(r.status_text) == 206;
    const size_t before = body_length(body);
    facts.spool = spool_answer(req, facts, r);
    take_version_facts(result, r);
    if (ends_at_head(req, facts, code))
        return end_at_head(result, parts, r, code);
    if (refused_at_head(req, r, facts, result)) {
        // Nothing more of the answer is read: the connection goes with it.
        result.code = FETCH_FAILED;
        forget_keepalive(c);
        net_close();
        http_response_free();
        return answered();
    }
    code = take_body(body, rb, ctx.head_length, code, facts, parts, result, r);
    result.write_failed = body != nullptr && *body != nullptr && (*body)->write_failed;
    code = keep_asked_range(body, before, ctx.request, r, code, result);
    decide_keep_alive(c, r, code, outcome.no_reuse);
    code = finish_result(result, parts, body, r, code, facts.head_request);

    // A body the disk refuses is not asked again: the next answer would meet
    // the same refusal.
    if (code < 0 && !fetch_code_is_final(code) && code != FETCH_SIZE_LIMIT && !result.write_failed) {
        next.attempt = req.attempt + 1;
        next.expected = 206;
        next.method = ctx.request.method;
        next.upgrade_head = upgrade;
        // A retry at a redirect's target asks it as the redirect did.
        if (!(parts.address == asked))
            next.if_modified_since = nullptr;
        AttemptEnd end = retry_with(next, code == FETCH_RANGE_INCOMPLETE);
        end.pause_ms = outcome.pause_ms;
        return end;
    }
    if (facts.html && facts.head_request && upgrade != 0 && !fetch_code_is_final(code)) {
        if (std::optional<GetRequest> download =
                upgrade_probe(next, req, parts, asked, ctx.request.method, upgrade, result))
            return retry_with(*download);
    }
    http_response_free();
    return answered();
}

// One attempt: connect or reuse the kept-alive connection, send the
// request, and read its answer.
AttemptEnd run_attempt(BodyBuffer** body, UrlParts& parts, const GetRequest& req)
{
    ConnectionState& c = connection_state();
    FetchResult& result = c.result;

    if (req.charset_in != nullptr && req.charset_out != nullptr && std::strcmp(req.charset_in, req.charset_out) != 0)
        copy_bounded(req.charset_out, CHARSET_NAME_SIZE, req.charset_in);
    http_response_free();
    http_response_new();

    if (!attempt_allowed(req)) {
        result.redirect_crcs.clear();
        c.give_up = 1;
        result.code = FETCH_FAILED;
        http_response_free();
        return given_up();
    }

    const char* method = req.method != nullptr ? req.method : kMethodGet;
    RequestOptions options = plan_request(body, req, method, result);
    // The address as it was asked, before any redirect (scheme in upper case).
    parts.address.scheme = ascii_upper_text(parts.address.scheme);
    const Address asked = parts.address;
    c.request_uri = parts.address.path + (parts.address.query ? "?" + *parts.address.query : std::string());
    // The connection layer speaks TLS by the request's scheme, known from here on.
    http_response().request.scheme = parts.address.scheme;

    c.connect_budget = std::max(1, req.requests_left);
    const bool connected = connect_or_reuse(c, parts, req.follows_last);
    c.connect_budget = 0;
    if (!connected) {
        result.code = FETCH_FAILED;
        http_response_free();
        AttemptEnd end = answered();
        end.failed_connects = c.attempt_counter;
        return end;
    }
    RequestBuffer rb;
    CookieJar* jar = cookie_jar();
    if (!send_request(parts, jar, rb, options)) {
        print_error("Send se nepovedl\n");
        forget_keepalive(c);
        GetRequest next = req;
        next.clear = 0;
        next.attempt = req.attempt + 1;
        next.method = method;
        return retry_with(next);
    }
    return read_answer(body, parts, req, asked, jar, rb, options);
}

}  // namespace

int http_decode_body(BodyBuffer** body, const char* content_encoding, int start)
{
    switch (content_decode(body, content_encoding, start)) {
    case CONTENT_DECODE_TOO_LARGE:
        return FETCH_SIZE_LIMIT;
    case CONTENT_DECODE_CUT_SHORT:
        return FETCH_BAD_ANSWER;
    case CONTENT_DECODE_FAILED:
        return 0;
    default:
        return FETCH_OK;
    }
}

int http_thread_state_free()
{
    ConnectionState& c = connection_state();
    http_response_free();
    forget_keepalive(c);
    return 1;
}

FetchResult http_get(BodyBuffer** body, UrlParts& parts, const GetRequest& request)
{
    ConnectionState& c = connection_state();
    if (request.clear == 1)
        c.result = FetchResult{};
    GetRequest attempt = request;
    std::optional<FetchResult> kept;
    int made = 0;
    for (;;) {
        AttemptEnd end = run_attempt(body, parts, attempt);
        if (end.asked)
            made += std::max(1, end.failed_connects);
        // A stop asks nothing more: the answer it cut short stands.
        if (!end.next || platform_stop_requested())
            break;
        if (end.keep_if_retries_fail && !kept)
            kept = c.result;
        attempt = *end.next;
        // Retries draw on the requests the caller allowed, not on a fresh count.
        attempt.requests_left = request.requests_left - made;
        // A pause the server asked for is made only when a request follows.
        if (end.pause_ms > 0 && attempt_allowed(attempt))
            http_overload_sleep(end.pause_ms);
    }
    if (kept && c.result.code < 0)
        c.result = *kept;
    c.result.requests_made = made;
    return c.result;
}

namespace {

void request_older_version(bool on) { copy_bounded(net_config().http_version, on ? "HTTP/1.0" : "HTTP/1.1"); }

}  // namespace

int http_segment_worker(SegmentJob* job)
{
    SegmentWorkerRules rules;
    rules.get = http_get;
    rules.http_answers = true;
    rules.older_version = request_older_version;
    const Config& cfg = net_config();
    // The pauses are those of the get after an overloaded server's answer
    // at the most, and all of them together no longer than one connection
    // would pause on a server that refuses every request.
    rules.pause_cap_ms = cfg.server_overloaded_timeout_ms;
    rules.named_pause_cap_ms = std::min<int64_t>(HTTP_RETRY_AFTER_PAUSE_MS, rules.pause_cap_ms);
    rules.pause_budget_ms = std::max(0, cfg.max_attempts - 1) * rules.named_pause_cap_ms;
    const int result = segment_worker_loop(job, rules);
    if (job && job->owner_thread != platform_current_thread_id()) {
        net_release_thread();
        http_thread_state_free();
    }
    return result;
}

int http_thread_cleanup()
{
    ssl_thread_stop();
    return 0;
}
