// Stream sockets over BSD sockets, with errors reported as Windows Sockets
// error numbers (10004 ... 11004), which is what the connection layer's
// messages and its recovery decisions are written against.
//
// Every call that fails records its error number for the calling thread
// (sock_last_error). Sockets are blocking; send and receive wait at most
// the time-out given to sock_set_options, and readiness is asked with poll.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr int SOCK_NONE = -1;

// Windows Sockets error numbers that the callers branch on or print.
constexpr int WSA_EINTR = 10004;
constexpr int WSA_EBADF = 10009;
constexpr int WSA_EACCES = 10013;
constexpr int WSA_EFAULT = 10014;
constexpr int WSA_EINVAL = 10022;
constexpr int WSA_EMFILE = 10024;
constexpr int WSA_EWOULDBLOCK = 10035;
constexpr int WSA_EINPROGRESS = 10036;
constexpr int WSA_EALREADY = 10037;
constexpr int WSA_ENOTSOCK = 10038;
constexpr int WSA_ECONNABORTED = 10053;
constexpr int WSA_ECONNRESET = 10054;
constexpr int WSA_ENOBUFS = 10055;
constexpr int WSA_EISCONN = 10056;
constexpr int WSA_ENOTCONN = 10057;
constexpr int WSA_ESHUTDOWN = 10058;
constexpr int WSA_ETIMEDOUT = 10060;
constexpr int WSA_ECONNREFUSED = 10061;
constexpr int WSA_NOTINITIALISED = 10093;
constexpr int WSA_HOST_NOT_FOUND = 11001;
constexpr int WSA_TRY_AGAIN = 11002;
constexpr int WSA_NO_RECOVERY = 11003;
constexpr int WSA_NO_DATA = 11004;

// The calling thread's last socket error (0 when none was recorded).
int sock_last_error();
void sock_set_last_error(int code);

// Maps an errno value to its Windows Sockets number. A value without a
// counterpart maps to WSA_UNMAPPED_BASE + errno, which no message table
// knows, so it is reported as an unknown error; the result is never 0.
constexpr int WSA_UNMAPPED_BASE = 20000;
int sock_error_from_errno(int err);
// Maps a getaddrinfo result (with the errno of EAI_SYSTEM) to its number.
int sock_error_from_gai(int gai_error, int err);

// Whether `host` is an address rather than a name: IPv4 in every form the
// resolver reads as a number ("127.0.0.1", "127.1", "0x7f.0.0.1",
// "2130706433"), and any text of only digits and dots or holding a ':' (an
// IPv6 address), which no host name is.
bool sock_host_is_address(std::string_view host);

// Resolves a host name or dotted address to its first IPv4 address.
// 0 on success, else the error number (also recorded).
int sock_resolve_ipv4(const char* host, in_addr* out);

// A new IPv4 stream socket, or SOCK_NONE. The socket is registered with the
// calling thread's stop request, so a stop wakes every blocking call on it.
int sock_stream_new();

// Send and receive time-outs (seconds, 0 = none), keep-alive and inline
// out-of-band data. 0 on success, -1 on failure.
int sock_set_options(int fd, int timeout_seconds);

// Blocking connect (bounded by the send time-out). 0 on success, -1.
int sock_connect(int fd, const sockaddr_in& peer);

// One send call, never raising SIGPIPE. Bytes sent, or -1.
long sock_send(int fd, const void* data, size_t length);
// Sends every byte or fails: length on success, -1 on failure.
long sock_send_all(int fd, const void* data, size_t length);

// One receive call. Bytes received (> 0), 0 at end of stream, -1 on error
// (a time-out is recorded as WSA_ETIMEDOUT).
long sock_recv(int fd, void* buffer, size_t size);

// Readiness for reading within timeout_ms (0 = just ask, -1 = wait without
// limit): 1 ready (data, end of stream or error pending), 0 not ready, -1
// when the socket is unusable.
int sock_wait_readable(int fd, int timeout_ms);
int sock_wait_writable(int fd, int timeout_ms);

// Bytes waiting to be read at once (FIONREAD), or -1.
int sock_pending(int fd);

// Acknowledges what arrives next at once instead of after the delay the
// system gives an acknowledgement that could ride on an answer: a peer
// that holds a small write back until its last one is acknowledged (Nagle)
// then sends it without waiting for that delay. The system goes back to
// delaying by itself, so it is asked before each wait that needs it.
void sock_quick_ack(int fd);

// Closes the socket and unregisters it from the stop request. 0 on
// success, -1.
int sock_close(int fd);
