#include "platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/thread.h"

namespace {

thread_local int t_last_error = 0;

int record(int code)
{
    t_last_error = code;
    return code;
}

int record_errno(int err)
{
    return record(sock_error_from_errno(err));
}

// Send and receive run on blocking sockets with time-outs; an expired
// time-out shows up as EAGAIN, which on the other platform's sockets is a
// time-out error.
int record_transfer_errno(int err)
{
    if (err == EAGAIN || err == EWOULDBLOCK)
        return record(WSA_ETIMEDOUT);
    return record_errno(err);
}

// One send or receive, started again when a signal interrupts it; the byte
// count, or -1 with the error recorded.
template <class Call>
long transfer(Call call)
{
    for (;;) {
        ssize_t n = call();
        if (n >= 0)
            return static_cast<long>(n);
        if (errno == EINTR)
            continue;
        record_transfer_errno(errno);
        return -1;
    }
}

}  // namespace

int sock_last_error()
{
    return t_last_error;
}

void sock_set_last_error(int code)
{
    t_last_error = code;
}

int sock_error_from_errno(int err)
{
    switch (err) {
    case EINTR: return WSA_EINTR;
    case EBADF: return WSA_EBADF;
    case EACCES: return WSA_EACCES;
    case EPERM: return WSA_EACCES;
    case EFAULT: return WSA_EFAULT;
    case EINVAL: return WSA_EINVAL;
    case EMFILE: return WSA_EMFILE;
    case ENFILE: return WSA_EMFILE;
    case EAGAIN: return WSA_EWOULDBLOCK;
    case EINPROGRESS: return WSA_EINPROGRESS;
    case EALREADY: return WSA_EALREADY;
    case ENOTSOCK: return WSA_ENOTSOCK;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return WSA_ECONNABORTED;
    case ECONNRESET: return WSA_ECONNRESET;
    // Writing to a connection the peer has closed.
    case EPIPE: return WSA_ECONNRESET;
    case ENOBUFS: return WSA_ENOBUFS;
    case ENOMEM: return WSA_ENOBUFS;
    case EISCONN: return WSA_EISCONN;
    case ENOTCONN: return WSA_ENOTCONN;
    case ESHUTDOWN: return WSA_ESHUTDOWN;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return WSA_ETIMEDOUT;
    case ECONNREFUSED: return WSA_ECONNREFUSED;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    case ENOTEMPTY: return 10066;
    case EUSERS: return 10068;
    case EDQUOT: return 10069;
    case ESTALE: return 10070;
    case EREMOTE: return 10071;
    default: return WSA_UNMAPPED_BASE + (err > 0 ? err : 0);
    }
}

int sock_error_from_gai(int gai_error, int err)
{
    switch (gai_error) {
    case EAI_NONAME: return WSA_HOST_NOT_FOUND;
#ifdef EAI_NODATA
    case EAI_NODATA: return WSA_NO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return WSA_NO_DATA;
#endif
    case EAI_AGAIN: return WSA_TRY_AGAIN;
    case EAI_FAIL: return WSA_NO_RECOVERY;
    case EAI_MEMORY: return WSA_ENOBUFS;
    case EAI_FAMILY: return 10047;
    case EAI_SOCKTYPE: return 10044;
    case EAI_SYSTEM: return sock_error_from_errno(err);
    default: return WSA_NO_RECOVERY;
    }
}

bool sock_host_is_address(std::string_view host)
{
    if (host.empty())
        return false;
    if (host.find(':') != std::string_view::npos ||
        host.find_first_not_of("0123456789.") == std::string_view::npos)
        return true;
    const std::string text(host);
    in_addr v4{};
    return inet_aton(text.c_str(), &v4) != 0;
}

int sock_resolve_ipv4(const char* host, in_addr* out)
{
    if (host == nullptr || *host == '\0')
        return record(WSA_HOST_NOT_FOUND);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &found);
    if (rc != 0)
        return record(sock_error_from_gai(rc, errno));
    int result = record(WSA_NO_DATA);
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr != nullptr &&
            a->ai_addrlen >= sizeof(sockaddr_in)) {
            *out = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
            result = 0;
            break;
        }
    }
    freeaddrinfo(found);
    return result;
}

int sock_stream_new()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        record_errno(errno);
        return SOCK_NONE;
    }
    platform_register_fd(fd);
    return fd;
}

int sock_set_options(int fd, int timeout_seconds)
{
    timeval tv{};
    tv.tv_sec = timeout_seconds > 0 ? timeout_seconds : 0;
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one) != 0) {
        record_errno(errno);
        return -1;
    }
    return 0;
}

int sock_connect(int fd, const sockaddr_in& peer)
{
    for (;;) {
        if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        // A connect bounded by the send time-out reports EINPROGRESS when
        // the time-out expired.
        if (errno == EINPROGRESS || errno == EAGAIN)
            record(WSA_ETIMEDOUT);
        else
            record_errno(errno);
        return -1;
    }
}

long sock_send(int fd, const void* data, size_t length)
{
    return transfer([&] { return send(fd, data, length, MSG_NOSIGNAL); });
}

long sock_send_all(int fd, const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < length) {
        long n = sock_send(fd, p + done, length - done);
        if (n < 0)
            return -1;
        if (n == 0) {
            record(WSA_ECONNRESET);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(length);
}

long sock_recv(int fd, void* buffer, size_t size)
{
    return transfer([&] { return recv(fd, buffer, size, 0); });
}

namespace {

int wait_for(int fd, short events, int timeout_ms)
{
    if (fd < 0) {
        record(WSA_ENOTSOCK);
        return -1;
    }
    pollfd p{};
    p.fd = fd;
    p.events = events;
    for (;;) {
        int rc = poll(&p, 1, timeout_ms);
        if (rc > 0) {
            if (p.revents & POLLNVAL) {
                record(WSA_ENOTSOCK);
                return -1;
            }
            return 1;
        }
        if (rc == 0)
            return 0;
        if (errno == EINTR)
            continue;
        record_errno(errno);
        return -1;
    }
}

}  // namespace

int sock_wait_readable(int fd, int timeout_ms)
{
    return wait_for(fd, POLLIN, timeout_ms);
}

int sock_wait_writable(int fd, int timeout_ms)
{
    return wait_for(fd, POLLOUT, timeout_ms);
}

int sock_pending(int fd)
{
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) != 0) {
        record_errno(errno);
        return -1;
    }
    return n;
}

void sock_quick_ack(int fd)
{
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

int sock_close(int fd)
{
    if (fd < 0)
        return -1;
    platform_unregister_fd(fd);
    if (close(fd) != 0) {
        record_errno(errno);
        return -1;
    }
    return 0;
}
