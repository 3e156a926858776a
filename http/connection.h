// The calling thread's HTTP(S) connection: opening it (directly, or to the
// current proxy followed by the proxy handshake, and TLS for HTTPS), sending
// and receiving over it, closing it, and the program-wide bandwidth limit
// that every send and receive of every thread obeys.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "platform/sockets.h"
#include "runtime/fetch_types.h"

struct ssl_st;
struct ssl_ctx_st;
struct ResponseState;
struct Config;

// Per-thread connection and transfer state. Nothing in it is shared between
// threads.
struct ConnectionState {
    int socket = SOCK_NONE;
    sockaddr_in peer{};                      // first IPv4 address of the connected host
    int peer_length = 16;
    std::string connected_host;              // the proxy's host when a proxy is in use
    uint16_t connected_port = 0;
    std::optional<std::string> origin_host;  // destination behind a proxy
    uint16_t origin_port = 0;
    int attempt_counter = 0;                 // connect attempts of the current open
    int connect_budget = 0;                  // connects the current request may make (0: MaxAttempts alone)
    int connected = 0;
    int greeting_done = 0;                   // cleared by connect and close, set by the first send
    int tunnel_setup = 0;                    // 1 while a proxy tunnel is asked for: that exchange is plain
    ssl_st* tls = nullptr;                   // TLS objects of an HTTPS connection
    ssl_ctx_st* tls_context = nullptr;

    // The HTTP transfer on this connection.
    FetchResult result;                      // the current transfer's result
    int give_up = 0;                         // a request ran out of attempts: open afresh next time
    std::string request_uri;                 // path, or path "?" query (for messages)
    std::string keepalive_host;              // the connection that may serve the next request;
    std::string keepalive_scheme;            // empty texts when it may not
    uint16_t keepalive_port = 0;
    const char* request_method = nullptr;    // shared method constant
    std::unique_ptr<ResponseState> response;

    ConnectionState();
    ~ConnectionState();
    ConnectionState(const ConnectionState&) = delete;
    ConnectionState& operator=(const ConnectionState&) = delete;
};

// The calling thread's connection state.
ConnectionState& connection_state();

// The calling thread's configuration (a built-in default record for a
// thread that has none).
Config& net_config();

// The proxy in use (nullptr: connect directly), read from the main record
// that all threads share.
struct ProxyEntry;
ProxyEntry* net_current_proxy();

// Program start: ignores SIGPIPE (a write to a closed connection is an
// error result, never a signal) and clears the limiter. 1.
int net_startup();
// The SIGPIPE part of net_startup alone (idempotent).
void net_startup_signals();

// Opens the connection to host and port (nullptr host with port 0: the last
// destination). `full` 1 runs the proxy handshake and, for HTTPS, TLS; 0
// connects TCP only. > 0 success, 0 or a negative TLS code on failure.
int net_open(const char* host, uint16_t port, int full);

// Sends every byte: the length on success, -1 (or the TLS failure code) on
// failure.
long net_send(const char* data, size_t length);

// One receive of at most `size` bytes (size - 1 with `terminate`, and a NUL
// is stored after them; size - 1 over TLS in any case): bytes received, 0 at
// end of stream (the connection is then closed), negative on error. Nothing
// is ever written beyond `size` bytes.
long net_recv(char* buffer, size_t size, int terminate);

// Closes the connection and frees its TLS objects. 1.
int net_close();
// Frees the thread's host texts (and the proxy relay host), then closes. 1.
int net_release_thread();
// Program end: net_release_thread. 1.
int net_shutdown();

// 1 when data can be read at once, else 0.
int net_readable();
// Reads and discards whatever is ready now, without waiting. 0. A peer
// that keeps sending is not followed for ever: beyond NET_DRAIN_LIMIT bytes
// the connection is closed instead.
constexpr size_t NET_DRAIN_LIMIT = 64 * 1024;
int net_drain();
// Prints `prefix` and up to 200 bytes that are ready now (plain connections
// only; control characters are shown as '.').
int net_print_pending(const char* prefix);

// Prints "%s:%d%s - %d:%s\n" (host, port, request uri, code, description)
// through print_error, or "Neznama chyba\n" for a code not in the table.
void net_report_winsock_error(int code);
// "host:port" and the request URI as error lines show them: through the
// display rule, cut when long.
std::string net_display_destination(const std::string& host, int port, const std::string& uri);
// The description of a Windows Sockets error number, nullptr when unknown.
const char* winsock_error_text(int code);

// Resolves connected_host and connects a fresh socket: 1 connected, 0
// connect failed, -2 socket failure, -4 unknown host.
int net_resolve_socket();
// Up to max_attempts connects, each on a fresh socket: 1 connected, else 0.
int net_connect_retry();
// Closes and reopens after an error that left the socket unusable
// (`full` as in net_open). The failed operation is not repeated.
void net_reconnect_loop(int full);

// Handles the error of a failed send, receive or handshake as the recovery
// rules say (closed, reconnect, or just the message). Returns `code`.
int net_handle_error(int code, int reconnect_full);

// The bandwidth limit for a transfer of n bytes (no-op while MaxBandWidth
// is 0).
void bandwidth_limit(int64_t n);

// Test hooks for the limiter: its clock (UTC seconds and milliseconds) and
// its sleep. nullptr restores the real ones.
using BandwidthClock = void (*)(time_t* seconds, int* milliseconds);
using BandwidthSleep = void (*)(int64_t milliseconds);
void bandwidth_set_hooks(BandwidthClock clock, BandwidthSleep sleep);
// The limiter's current byte count (tests).
int64_t bandwidth_count();
