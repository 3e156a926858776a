#include "tests/support/scripted_server.h"
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "runtime/ascii.h"

namespace testsupport {

namespace {

constexpr int kIdleLimitMs = 10000;

void sleep_ms(int ms, const std::atomic<bool>& stopping)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

size_t find_head_end(const std::string& s)
{
    size_t a = s.find("\r\n\r\n");
    size_t b = s.find("\n\n");
    if (a == std::string::npos && b == std::string::npos)
        return std::string::npos;
    if (a != std::string::npos && (b == std::string::npos || a < b))
        return a + 4;
    return b + 2;
}

size_t content_length_of(const std::string& head)
{
    const std::optional<std::string> value = header_of(head, "Content-Length");
    return value ? static_cast<size_t>(std::strtoul(value->c_str(), nullptr, 10)) : 0;
}

}  // namespace

std::optional<std::string> header_of(const std::string& head, std::string_view name)
{
    for (size_t pos = 0; pos < head.size();) {
        size_t end = head.find('\n', pos);
        if (end == std::string::npos) end = head.size();
        const std::string_view line(head.data() + pos, end - pos);
        if (line.size() > name.size() && line[name.size()] == ':' && ascii_begins_with_ci(line, name))
            return std::string(ascii_trim_blanks(line.substr(name.size() + 1)));
        if (line.empty() || line == "\r") break;
        pos = end + 1;
    }
    return std::nullopt;
}

// Parsed by hand, not with std::regex: the server threads would build
// their patterns while a test's thread builds its own, and libstdc++'s
// lazily filled ctype cache is a race the thread sanitizer reports.
AskedRange asked_range(const std::string& request, std::size_t size)
{
    AskedRange r;
    r.last = size - 1;
    const std::optional<std::string> value = header_of(request, "Range");
    if (!value || !ascii_begins_with_ci(*value, "bytes=")) return r;
    const std::string spec = value->substr(6);
    const size_t dash = spec.find('-');
    const std::string first = spec.substr(0, dash);
    if (dash == std::string::npos || first.empty() || first.find_first_not_of("0123456789") != std::string::npos)
        return r;
    const std::string last = spec.substr(dash + 1);
    if (last.find_first_not_of("0123456789") != std::string::npos) return r;
    r.asked = true;
    r.first = std::stoull(first);
    if (!last.empty()) r.last = std::min<std::size_t>(std::stoull(last), size - 1);
    return r;
}

std::string http_response(int status, const std::string& reason, const std::vector<std::string>& headers,
                          const std::string& body)
{
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    bool has_length = false;
    for (const std::string& h : headers) {
        if (ascii_begins_with_ci(h, "Content-Length:") || ascii_begins_with_ci(h, "Transfer-Encoding:"))
            has_length = true;
        out += h + "\r\n";
    }
    if (!has_length)
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

std::string chunked_body(const std::vector<std::string>& chunks)
{
    std::string out;
    char size[32];
    for (const std::string& c : chunks) {
        std::snprintf(size, sizeof size, "%zx\r\n", c.size());
        out += size;
        out += c;
        out += "\r\n";
    }
    out += "0\r\n\r\n";
    return out;
}

struct ScriptedServer::Tls {
    SSL_CTX* ctx = nullptr;
    std::string pem;
    ~Tls()
    {
        if (ctx != nullptr)
            SSL_CTX_free(ctx);
    }
};

namespace {

// A self-signed certificate for 127.0.0.1, made with the library itself.
bool make_certificate(SSL_CTX* ctx, std::string* pem)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr)
        return false;
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test Peer"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    bool ok = X509_sign(cert, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, key) == 1;
    if (ok && pem != nullptr) {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        pem->assign(data, static_cast<size_t>(n));
        BIO_free(bio);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace

ScriptedServer::ScriptedServer(TlsVersion tls) : tls_version_(tls)
{
    if (tls != TlsVersion::None) {
        tls_ = std::make_unique<Tls>();
        tls_->ctx = SSL_CTX_new(TLS_server_method());
        if (tls_->ctx == nullptr || !make_certificate(tls_->ctx, &tls_->pem))
            return;
        int version = tls == TlsVersion::Tls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
        SSL_CTX_set_min_proto_version(tls_->ctx, version);
        SSL_CTX_set_max_proto_version(tls_->ctx, version);
    }
    const int fd = loopback_listen(&port_, 64);
    if (fd < 0)
        return;
    listen_fd_ = fd;
    acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer()
{
    stop();
}

void ScriptedServer::add_reply(ScriptedReply reply)
{
    std::lock_guard<std::mutex> g(mutex_);
    queue_.push_back(std::move(reply));
}

void ScriptedServer::add_reply(const std::string& bytes, ScriptedReply::After after)
{
    add_reply(ScriptedReply(bytes, after));
}

void ScriptedServer::set_handler(Handler handler)
{
    std::lock_guard<std::mutex> g(mutex_);
    handler_ = std::move(handler);
}

void ScriptedServer::set_greeting(std::string bytes)
{
    std::lock_guard<std::mutex> g(mutex_);
    greeting_ = std::move(bytes);
}

void ScriptedServer::set_connection_limit(int limit, std::string refusal)
{
    std::lock_guard<std::mutex> g(mutex_);
    connection_limit_ = limit;
    refusal_ = std::move(refusal);
}

std::vector<std::string> ScriptedServer::requests() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
}

bool ScriptedServer::wait_for_requests(size_t n, int timeout_ms) const
{
    std::unique_lock<std::mutex> g(mutex_);
    return changed_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return requests_.size() >= n; });
}

std::string ScriptedServer::certificate_pem() const
{
    return tls_ ? tls_->pem : std::string();
}

void ScriptedServer::stop()
{
    if (stopping_.exchange(true))
        return;
    if (listen_fd_ >= 0)
        shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable())
        acceptor_.join();
    {
        std::lock_guard<std::mutex> g(mutex_);
        for (int fd : open_fds_)
            shutdown(fd, SHUT_RDWR);
    }
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> g(mutex_);
        workers.swap(workers_);
    }
    for (std::thread& t : workers)
        t.join();
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        listen_fd_ = -1;
    }
}

void ScriptedServer::accept_loop()
{
    while (!stopping_.load()) {
        pollfd p{listen_fd_, POLLIN, 0};
        int rc = poll(&p, 1, 50);
        if (rc <= 0)
            continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        int index = connections_.fetch_add(1);
        std::lock_guard<std::mutex> g(mutex_);
        if (stopping_.load()) {
            close(fd);
            break;
        }
        open_fds_.push_back(fd);
        const bool refused = connection_limit_ > 0 && open_fds_.size() > static_cast<size_t>(connection_limit_);
        workers_.emplace_back([this, fd, index, refused] { serve(fd, index, refused); });
    }
}

void ScriptedServer::serve(int fd, int index, bool refused)
{
    timeval tv{};
    tv.tv_sec = kIdleLimitMs / 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = nullptr;
    bool usable = true;
    if (tls_) {
        ssl = SSL_new(tls_->ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1)
            usable = false;
    }
    auto send_bytes = [&](const char* data, size_t n) -> bool {
        size_t done = 0;
        while (done < n) {
            long rc = ssl != nullptr ? SSL_write(ssl, data + done, static_cast<int>(n - done))
                                     : ::send(fd, data + done, n - done, MSG_NOSIGNAL);
            if (rc <= 0)
                return false;
            done += static_cast<size_t>(rc);
        }
        return true;
    };
    // 1 data, 0 end, -1 error or stop.
    auto receive = [&](std::string& into) -> int {
        int waited = 0;
        while (!stopping_.load()) {
            if (ssl == nullptr || SSL_pending(ssl) == 0) {
                pollfd p{fd, POLLIN, 0};
                int rc = poll(&p, 1, 50);
                if (rc == 0) {
                    waited += 50;
                    if (waited >= kIdleLimitMs)
                        return -1;
                    continue;
                }
                if (rc < 0)
                    return -1;
            }
            char block[4096];
            long n = ssl != nullptr ? SSL_read(ssl, block, sizeof block) : ::recv(fd, block, sizeof block, 0);
            if (n > 0) {
                into.append(block, static_cast<size_t>(n));
                return 1;
            }
            if (ssl != nullptr) {
                int e = SSL_get_error(ssl, static_cast<int>(n));
                if (e == SSL_ERROR_WANT_READ)
                    continue;
            }
            return n == 0 ? 0 : -1;
        }
        return -1;
    };

    std::string greeting;
    {
        std::lock_guard<std::mutex> g(mutex_);
        greeting = greeting_;
    }
    if (usable && !greeting.empty())
        usable = send_bytes(greeting.data(), greeting.size());

    std::string pending;
    ScriptedReply::After after = ScriptedReply::After::Close;
    bool notify = true;
    while (usable && !stopping_.load()) {
        size_t head_end;
        bool ended = false;
        // Line breaks between requests (after a form body, say) are skipped.
        size_t lead = pending.find_first_not_of("\r\n");
        pending.erase(0, lead == std::string::npos ? pending.size() : lead);
        while ((head_end = find_head_end(pending)) == std::string::npos) {
            if (receive(pending) != 1) {
                ended = true;
                break;
            }
            lead = pending.find_first_not_of("\r\n");
            pending.erase(0, lead == std::string::npos ? pending.size() : lead);
        }
        if (ended)
            break;
        size_t total = head_end + content_length_of(pending.substr(0, head_end));
        while (pending.size() < total) {
            if (receive(pending) != 1) {
                ended = true;
                break;
            }
        }
        if (ended)
            break;
        std::string request = pending.substr(0, total);
        pending.erase(0, total);

        ScriptedReply reply;
        bool have = false;
        Handler handler;
        {
            std::lock_guard<std::mutex> g(mutex_);
            requests_.push_back(request);
            if (refused) {
                reply = ScriptedReply(refusal_, ScriptedReply::After::Close);
                have = true;
                ++refused_;
            } else if (next_reply_ < queue_.size()) {
                reply = queue_[next_reply_++];
                have = true;
            } else {
                handler = handler_;
            }
        }
        changed_.notify_all();
        if (!have && handler) {
            reply = handler(request, index);
            have = true;
        }
        if (!have) {
            after = ScriptedReply::After::Close;
            break;
        }
        if (reply.delay_before_ms > 0)
            sleep_ms(reply.delay_before_ms, stopping_);
        std::vector<size_t> cuts = reply.splits;
        cuts.push_back(reply.bytes.size());
        std::sort(cuts.begin(), cuts.end());
        size_t from = 0;
        for (size_t cut : cuts) {
            cut = std::min(cut, reply.bytes.size());
            if (cut <= from)
                continue;
            if (from > 0 && reply.delay_between_ms > 0)
                sleep_ms(reply.delay_between_ms, stopping_);
            if (!send_bytes(reply.bytes.data() + from, cut - from)) {
                usable = false;
                break;
            }
            from = cut;
        }
        after = reply.after;
        notify = reply.tls_close_notify;
        if (after != ScriptedReply::After::Keep)
            break;
    }

    if (after == ScriptedReply::After::Reset) {
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else if (ssl != nullptr && notify && usable) {
        SSL_shutdown(ssl);
    }
    if (ssl != nullptr)
        SSL_free(ssl);
    {
        std::lock_guard<std::mutex> g(mutex_);
        open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    }
    close(fd);
}

}  // namespace testsupport
