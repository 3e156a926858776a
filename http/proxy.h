// Proxy handshakes: the exchange that a connection through the current
// proxy needs before it carries requests (HTTP CONNECT tunnel, SOCKS4,
// SOCKS4A, SOCKS5). The connection layer calls open_proxy_tunnel after its
// socket has connected to the proxy.
//
// The handshakes talk over a RelayStream: the thread's connection in the
// program, a memory script in the fuzz targets. Every read of the peer's
// answer is bounded, so a proxy that sends without end or stops in the
// middle fails the handshake instead of holding it.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

// Results of the handshakes.
enum : int {
    kRelayFailed = -1,           // input/output failure or refusal
    kRelayNoPassword = -101,     // no password available
    kRelayAuthFailed = -102,     // SOCKS5 user/password authentication failed
    kRelayBadMethod = -103,      // the SOCKS5 proxy chose a method that is not supported
    kRelayUnresolved = -104,     // the destination could not be resolved locally
    kRelaySendFailed = -105,
    kRelayRecvFailed = -106,
    kRelayNoMethod = -107,       // the SOCKS5 proxy accepted none of the offered methods
    kRelaySocks4Rejected = -108,
    kRelaySocks5Refused = -109,  // SOCKS5 version mismatch or connect request refused
};

// How the thread reaches its destination.
enum : int {
    kRelayUndecided = 0,
    kRelayDirect = 1,
    kRelaySocks = 2,
    kRelayHttpConnect = 3,
    kRelayPlainProxy = 4,
};

// Name resolution of a SOCKS destination.
enum : int {
    kResolveUndecided = 0,
    kResolveLocal = 1,
    kResolveRemote = 2,
    kResolveBoth = 3,  // handled as remote
};

// The byte stream a handshake talks over.
class RelayStream {
public:
    virtual ~RelayStream() = default;
    // Sends every byte: `length`, or negative on failure.
    virtual long send(const char* data, size_t length) = 0;
    // One receive: bytes (> 0), 0 at end of stream, negative on failure.
    virtual long recv(char* buffer, size_t size) = 0;
    // Shows `prefix` and what the peer has sent beyond the handshake.
    virtual void print_pending(const char* prefix) = 0;
    // A fresh connection to the same proxy (after a 302 or a challenge).
    virtual bool reconnect() = 0;
};

// Per-thread relay state; decided afresh at every open through a proxy.
struct RelayState {
    int relay_method = kRelayUndecided;
    std::optional<std::string> relay_host;  // the proxy's host as shown in password prompts
    int relay_port = 0;
    std::optional<std::string> relay_user;  // kept until relay_reset once found
    std::string destination_host;
    std::optional<in_addr> destination_address;  // set when resolved locally
    uint16_t destination_port = 0;
    int socks_version = 5;
    int resolve_mode = kResolveUndecided;
    int auth_armed = 0;  // the CONNECT carries a proxy authorisation line
};

// The calling thread's relay state.
RelayState& relay_state();

// Runs the handshake that the current proxy's type requires, towards the
// destination host and port, over the thread's connection. `tls_follows`:
// an HTTPS exchange follows, which a plain HTTP proxy can only carry
// through a CONNECT tunnel. >= 0 success, negative failure.
int open_proxy_tunnel(const char* destination_host, uint16_t destination_port, bool tls_follows = false);

// Decides the relay method, proxy host, user and resolution for `proxy` and
// stores the destination. 0.
int proxy_configure(RelayState& r, const ProxyEntry& proxy, const char* destination_host,
                    uint16_t destination_port, bool tls_follows);

// The handshake of the configured method: 1 success, or a negative code.
int relay_handshake(RelayState& r, const ProxyEntry& proxy, RelayStream& stream);

// One CONNECT exchange: 0 tunnel open, 1 try again over a new connection,
// -1 failure.
int http_connect_handshake(RelayState& r, const ProxyEntry& proxy, RelayStream& stream);

// SOCKS5 negotiation: 0 success, negative code on failure.
int socks5_connect(RelayState& r, const ProxyEntry& proxy, RelayStream& stream);
// SOCKS4 / SOCKS4A request: 1 success, negative code on failure.
int socks4_connect(RelayState& r, RelayStream& stream);

// Forgets the relay state (after the connection layer moved to another
// proxy).
void relay_reset();

// Frees the relay host text of the calling thread (thread end).
void relay_free_host();

// Sends "Proxy-Authorization: Basic <token>\r\n" for the current proxy
// over the thread's connection. 0 sent, -1 send failure or no token (the
// credentials are not 7-bit ASCII), -101 no password available.
int send_proxy_authorization();
int send_proxy_authorization(const RelayState& r, const ProxyEntry& proxy, RelayStream& stream);

// Supporting routines.
// Sends every byte: 0, or -105.
int relay_send_all(RelayStream& stream, const char* data, size_t length);
int relay_send_all(RelayStream& stream, std::string_view data);
// Receives exactly n bytes: n, 0 at end of stream, -106 on failure.
long relay_recv_exact(RelayStream& stream, char* buffer, size_t n);
// Reads one line of at most max_length bytes, keeping its line feed:
// the length (> 0), 0 at end of stream with nothing read, -1 on failure.
long relay_read_line(RelayStream& stream, std::string& line, size_t max_length);

// SOCKS_RESOLVE and friends: "both" 3, "remote" 2, "local" 1, digits and
// dots 1, anything else 0.
int parse_resolve_mode(std::string_view text);
// SOCKS5_AUTH: method codes of comma-separated (prefixes of) method names;
// nothing when an item is empty or unknown or there are more than ten.
std::optional<std::vector<uint8_t>> parse_auth_methods(std::string_view text);
// The text of a SOCKS5 reply code ("(unknown)" when none).
const char* socks5_reply_text(int code);

// The SOCKS5 connect request for the destination; nothing when the host
// name does not fit its one length byte (or is empty).
std::optional<std::string> socks5_connect_request(const RelayState& r);
// The SOCKS4 request (SOCKS4A when the destination was not resolved
// locally), exactly as long as its contents.
std::string socks4_request(const RelayState& r);
// The RFC 1929 user/password request; nothing when either is longer than
// 255 bytes.
std::optional<std::string> socks5_userpass_request(std::string_view user, std::string_view password);

// The password for the proxy: the entry's, else the environment's for the
// relay method; nothing when none is known.
std::optional<std::string> proxy_password(const RelayState& r, const ProxyEntry& proxy);
// The entry's password, else the first line printed by the SSH_ASKPASS
// program asked with `prompt`; nothing when neither gives one.
std::optional<std::string> ask_password(const ProxyEntry& proxy, const std::string& prompt);
