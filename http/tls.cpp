#include "http/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "http/connection.h"
#include "http/transport_hooks.h"
#include "platform/sockets.h"
#include "runtime/console.h"

namespace {

constexpr int kTlsFailure = -5;

// The error of a failed TLS call as a socket error number; 0 for a clean
// end of the connection, -1 for a TLS protocol failure.
int tls_error_code(SSL* tls, int rc, int saved_errno)
{
    switch (SSL_get_error(tls, rc)) {
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return WSA_ETIMEDOUT;
    case SSL_ERROR_SYSCALL:
        if (saved_errno == 0)
            return 0;
        if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK)
            return WSA_ETIMEDOUT;
        return sock_error_from_errno(saved_errno);
    default:
        return -1;
    }
}

// Reports a failed TLS call and gives the connection up: after a failure
// the TLS stream cannot be trusted to continue.
void report_failure(ConnectionState& c, int code, int reconnect_full)
{
    if (c.tls != nullptr)
        SSL_set_quiet_shutdown(c.tls, 1);
    if (code == -1) {
        unsigned long e = ERR_get_error();
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        print_error("%s - TLS: %s\n",
                    net_display_destination(c.origin_host ? *c.origin_host : c.connected_host,
                                            c.origin_port != 0 ? c.origin_port : c.connected_port, c.request_uri)
                        .c_str(),
                    e != 0 ? text : "handshake failed");
        net_close();
    } else {
        sock_set_last_error(code);
        net_close();
        net_handle_error(code, reconnect_full);
    }
    ERR_clear_error();
}

}  // namespace

void ssl_free_objects(ConnectionState& c)
{
    if (c.tls != nullptr) {
        SSL_free(c.tls);
        c.tls = nullptr;
    }
    if (c.tls_context != nullptr) {
        SSL_CTX_free(c.tls_context);
        c.tls_context = nullptr;
    }
}

int ssl_open(int socket, const char* host)
{
    ConnectionState& c = connection_state();
    // A connection that has its TLS session already keeps it.
    if (c.connected && c.tls != nullptr)
        return 1;
    if (!c.connected) {
        if (net_connect_retry() != 1)
            return 0;
        socket = c.socket;
    }
    net_startup_signals();
    OPENSSL_init_ssl(0, nullptr);
    ssl_free_objects(c);
    ERR_clear_error();

    c.tls_context = SSL_CTX_new(TLS_client_method());
    if (c.tls_context == nullptr)
        return kTlsFailure;
    // A body that runs until the server closes must not turn into an error
    // when the server omits its close notification.
    SSL_CTX_set_options(c.tls_context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_verify(c.tls_context, SSL_VERIFY_NONE, nullptr);
    c.tls = SSL_new(c.tls_context);
    if (c.tls == nullptr) {
        ssl_free_objects(c);
        return kTlsFailure;
    }
    SSL_set_fd(c.tls, socket);
    if (host != nullptr && *host != '\0' && !sock_host_is_address(host))
        SSL_set_tlsext_host_name(c.tls, host);

    errno = 0;
    int rc = SSL_connect(c.tls);
    int saved_errno = errno;
    if (rc != 1) {
        int code = tls_error_code(c.tls, rc, saved_errno);
        // The server closing during the handshake is a reset connection.
        report_failure(c, code == 0 ? WSA_ECONNRESET : code, 0);
        return kTlsFailure;
    }
    SSL_get_version(c.tls);
    if (host != nullptr && c.connected_host != host)
        ssl_print_server_certificate();
    return 1;
}

long ssl_send(const char* data, size_t length)
{
    ConnectionState& c = connection_state();
    if (!c.connected || c.tls == nullptr) {
        if (net_open(nullptr, 0, 1) <= 0 || c.tls == nullptr)
            return 0;
    }
    size_t done = 0;
    while (done < length) {
        size_t piece = length - done;
        if (piece > static_cast<size_t>(INT_MAX))
            piece = INT_MAX;
        errno = 0;
        int rc = SSL_write(c.tls, data + done, static_cast<int>(piece));
        int saved_errno = errno;
        if (rc <= 0) {
            int code = tls_error_code(c.tls, rc, saved_errno);
            report_failure(c, code == 0 ? WSA_ECONNRESET : code, 1);
            return kTlsFailure;
        }
        transport_count_sent(static_cast<uint64_t>(rc));
        done += static_cast<size_t>(rc);
    }
    return static_cast<long>(length);
}

long ssl_recv(char* buffer, size_t size)
{
    ConnectionState& c = connection_state();
    if (buffer == nullptr || size < 2)
        return kTlsFailure;
    buffer[0] = '\0';
    if (!c.connected || c.tls == nullptr) {
        if (net_open(nullptr, 0, 1) <= 0 || c.tls == nullptr)
            return 0;
    }
    size_t room = size - 1;
    if (room > static_cast<size_t>(INT_MAX))
        room = INT_MAX;
    errno = 0;
    int rc = SSL_read(c.tls, buffer, static_cast<int>(room));
    int saved_errno = errno;
    if (rc > 0) {
        transport_count_received(static_cast<uint64_t>(rc));
        buffer[rc] = '\0';
        return rc;
    }
    int code = tls_error_code(c.tls, rc, saved_errno);
    if (code == 0) {
        // The server ended the connection; no reconnect here.
        net_close();
        return 0;
    }
    report_failure(c, code, 1);
    return kTlsFailure;
}

int ssl_close(int socket)
{
    ConnectionState& c = connection_state();
    if (c.tls != nullptr) {
        SSL_shutdown(c.tls);
        ERR_clear_error();
    }
    ssl_free_objects(c);
    if (socket != SOCK_NONE)
        sock_close(socket);
    if (c.socket == socket)
        c.socket = SOCK_NONE;
    return 1;
}

int ssl_print_server_certificate()
{
    ConnectionState& c = connection_state();
    if (c.tls == nullptr)
        return kTlsFailure;
    X509* certificate = SSL_get1_peer_certificate(c.tls);
    if (certificate == nullptr)
        return kTlsFailure;
    int result = 1;
    print_msg("Server certificate:\n");
    char* subject = X509_NAME_oneline(X509_get_subject_name(certificate), nullptr, 0);
    if (subject == nullptr) {
        result = kTlsFailure;
    } else {
        print_msg("\t subject: %s\n", subject);
        OPENSSL_free(subject);
        char* issuer = X509_NAME_oneline(X509_get_issuer_name(certificate), nullptr, 0);
        if (issuer == nullptr) {
            result = kTlsFailure;
        } else {
            print_msg("\t issuer: %s\n", issuer);
            OPENSSL_free(issuer);
        }
    }
    X509_free(certificate);
    return result;
}

int ssl_pending()
{
    ConnectionState& c = connection_state();
    return c.tls != nullptr ? SSL_pending(c.tls) : 0;
}

int ssl_drain()
{
    ConnectionState& c = connection_state();
    if (c.tls == nullptr || c.socket == SOCK_NONE)
        return 0;
    // Only what can be had without waiting: the socket is made non-blocking
    // for the drain, so a session ticket alone does not stall it.
    int flags = fcntl(c.socket, F_GETFL, 0);
    if (flags < 0 || fcntl(c.socket, F_SETFL, flags | O_NONBLOCK) < 0)
        return 0;
    char block[500];
    bool closed = false;
    size_t drained = 0;
    for (;;) {
        if (drained >= NET_DRAIN_LIMIT) {
            // A peer that keeps sending is not followed for ever.
            closed = true;
            break;
        }
        int rc = SSL_read(c.tls, block, sizeof block);
        if (rc > 0) {
            transport_count_received(static_cast<uint64_t>(rc));
            drained += static_cast<size_t>(rc);
            continue;
        }
        int e = SSL_get_error(c.tls, rc);
        closed = e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
        break;
    }
    ERR_clear_error();
    fcntl(c.socket, F_SETFL, flags);
    if (closed) {
        SSL_set_quiet_shutdown(c.tls, 1);
        net_close();
    }
    return 0;
}

const char* ssl_protocol_version()
{
    ConnectionState& c = connection_state();
    return c.tls != nullptr ? SSL_get_version(c.tls) : "";
}

void ssl_thread_stop() { OPENSSL_thread_stop(); }
