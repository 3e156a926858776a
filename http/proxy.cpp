#include "http/proxy.h"

#include <cstdlib>
#include <cstring>

#include "http/connection.h"
#include "http/transport_hooks.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "runtime/ascii.h"
#include "runtime/console.h"

namespace {

// A status line or header line longer than this is cut into pieces; a head
// longer than kMaxHeadBytes is no proxy answer this program waits for.
constexpr size_t kMaxLineBytes = 1023;
constexpr size_t kMaxHeadBytes = 64 * 1024;
// A proxy that keeps asking for a new CONNECT (302 after 302) is given up.
constexpr int kMaxConnectRounds = 5;
constexpr size_t kMaxPromptBytes = 999;
constexpr size_t kMaxAskedPasswordBytes = 1024;

// An environment variable that is set and not empty.
const char* env_text(const char* name)
{
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

// The first of the named variables that is set.
const char* env_first(std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (name != nullptr)
            if (const char* v = env_text(name))
                return v;
    return nullptr;
}

// "http://host:port/whatever" gives "host:port".
std::string strip_http_prefix(std::string host)
{
    if (!ascii_begins_with_ci(host, "http://"))
        return host;
    host.erase(0, 7);
    size_t slash = host.find('/');
    if (slash != std::string::npos)
        host.erase(slash);
    return host;
}

std::optional<std::string> proxy_user(const RelayState& r, const ProxyEntry& proxy)
{
    if (proxy.user)
        return proxy.user;
    const char* v = nullptr;
    if (r.relay_method == kRelaySocks)
        v = env_first({r.socks_version == 5 ? "SOCKS5_USER" : "SOCKS4_USER", "SOCKS_USER"});
    else if (r.relay_method == kRelayHttpConnect)
        v = env_text("HTTP_PROXY_USER");
    if (v == nullptr)
        v = env_text("CONNECT_USER");
    if (v != nullptr)
        return std::string(v);
    std::string login = platform_login_name();
    if (login.empty())
        return std::nullopt;
    return login;
}

void set_relay(RelayState& r, int method, const ProxyEntry& proxy)
{
    r.relay_method = method;
    if (method == kRelayDirect)
        return;
    const char* host = !proxy.host.empty() ? proxy.host.c_str() : nullptr;
    if (method == kRelaySocks) {
        if (host == nullptr)
            host = env_first({r.socks_version == 4 ? "SOCKS4_SERVER" : "SOCKS5_SERVER", "SOCKS_SERVER"});
        if (r.resolve_mode == kResolveUndecided) {
            const char* mode =
                env_first({r.socks_version == 5 ? "SOCKS5_RESOLVE" : nullptr,
                           r.socks_version == 4 ? "SOCKS4_RESOLVE" : nullptr, "SOCKS_RESOLVE"});
            r.resolve_mode = mode != nullptr ? parse_resolve_mode(mode) : kResolveUndecided;
            if (r.resolve_mode == kResolveUndecided)
                r.resolve_mode = r.socks_version == 5 ? kResolveRemote : kResolveLocal;
        }
    } else if (host == nullptr) {
        host = env_text("HTTP_PROXY");
    }
    if (host != nullptr)
        r.relay_host = strip_http_prefix(host);
    else
        r.relay_host.reset();
    if (!r.relay_user)
        r.relay_user = proxy_user(r, proxy);
    r.relay_port = proxy.port;
}

// Reads lines until the blank line that ends the head: 0 there, -1 at end
// of stream, on a read failure or when the head grows beyond its bound.
int skip_to_blank_line(RelayStream& stream)
{
    std::string line;
    size_t total = 0;
    while (total <= kMaxHeadBytes) {
        long n = relay_read_line(stream, line, kMaxLineBytes);
        if (n <= 0)
            return -1;
        if (line == "\r\n" || line == "\n")
            return 0;
        total += static_cast<size_t>(n);
    }
    return -1;
}

// After 401 or 407: looks for the challenge line in the rest of the head
// and arms the Basic answer when the challenge asks for it. 1 when armed, -1
// otherwise (no challenge before the blank line, end of stream, failure).
int read_challenge(RelayState& r, RelayStream& stream, int status)
{
    const char* name = status == 401 ? "WWW-Authenticate:" : "Proxy-Authenticate:";
    std::string line;
    size_t total = 0;
    while (total <= kMaxHeadBytes) {
        long n = relay_read_line(stream, line, kMaxLineBytes);
        if (n <= 0 || line == "\r\n" || line == "\n")
            return -1;
        total += static_cast<size_t>(n);
        if (!ascii_begins_with_ci(line, name))
            continue;
        std::string_view rest = std::string_view(line).substr(std::strlen(name));
        rest.remove_prefix(ascii_skip_blanks(rest));
        size_t end = 0;
        while (end < rest.size() && !ascii_is_blank(rest[end]))
            ++end;
        std::string_view scheme = rest.substr(0, end);
        std::string_view after = ascii_trim_blanks(rest.substr(end));
        if (scheme.empty() || after.empty())
            return -1;
        if (ascii_begins_with_ci(scheme, "basic"))
            r.auth_armed = 1;
        return r.auth_armed ? 1 : -1;
    }
    return -1;
}

// The thread's connection to the proxy, spoken in plain text.
class ConnectionStream final : public RelayStream {
public:
    long send(const char* data, size_t length) override
    {
        ConnectionState& c = connection_state();
        if (!c.connected || c.socket == SOCK_NONE)
            return -1;
        bandwidth_limit(static_cast<int64_t>(length));
        long n = sock_send_all(c.socket, data, length);
        if (n < 0) {
            net_handle_error(sock_last_error(), 0);
            return -1;
        }
        transport_count_sent(static_cast<uint64_t>(n));
        return n;
    }

    long recv(char* buffer, size_t size) override
    {
        ConnectionState& c = connection_state();
        if (!c.connected || c.socket == SOCK_NONE)
            return -1;
        long n = sock_recv(c.socket, buffer, size);
        if (n > 0)
            transport_count_received(static_cast<uint64_t>(n));
        else if (n < 0)
            net_handle_error(sock_last_error(), 0);
        bandwidth_limit(n > 0 ? n : 0);
        return n;
    }

    void print_pending(const char* prefix) override { net_print_pending(prefix); }

    bool reconnect() override
    {
        net_close();
        return net_resolve_socket() == 1;
    }
};

}  // namespace

RelayState& relay_state()
{
    thread_local RelayState state;
    return state;
}

int parse_resolve_mode(std::string_view text)
{
    const std::string t = ascii_lower_text(text);
    if (t == "both")
        return kResolveBoth;
    if (t == "remote")
        return kResolveRemote;
    if (t == "local")
        return kResolveLocal;
    if (!t.empty() && t.find_first_not_of("0123456789.") == std::string::npos)
        return kResolveLocal;
    return kResolveUndecided;
}

int proxy_configure(RelayState& r, const ProxyEntry& proxy, const char* destination_host,
                    uint16_t destination_port, bool tls_follows)
{
    int method = kRelayDirect;
    switch (proxy.type) {
    case kProxyWeb:
        method = kRelayHttpConnect;
        break;
    case kProxyDirect:
        // A plain proxy cannot be given an HTTPS request in the clear: the
        // exchange goes through a CONNECT tunnel instead.
        method = tls_follows ? kRelayHttpConnect : kRelayPlainProxy;
        break;
    case kProxySocks4:
    case kProxySocks5:
        method = kRelaySocks;
        r.socks_version = proxy.type == kProxySocks4 ? 4 : 5;
        break;
    default:
        break;
    }
    set_relay(r, method, proxy);
    r.destination_host = destination_host != nullptr ? destination_host : "";
    r.destination_port = destination_port;
    return 0;
}

std::optional<std::string> proxy_password(const RelayState& r, const ProxyEntry& proxy)
{
    if (proxy.password)
        return proxy.password;
    const char* v = nullptr;
    if (r.relay_method == kRelayHttpConnect)
        v = env_text("HTTP_PROXY_PASSWORD");
    else if (r.relay_method == kRelaySocks)
        v = env_first({"SOCKS5_PASSWD", "SOCKS5_PASSWORD"});
    if (v == nullptr)
        v = env_text("CONNECT_PASSWORD");
    if (v == nullptr)
        return std::nullopt;
    return std::string(v);
}

std::optional<std::string> ask_password(const ProxyEntry& proxy, const std::string& prompt)
{
    if (proxy.password)
        return proxy.password;
    const char* program = env_text("SSH_ASKPASS");
    if (program == nullptr)
        return std::nullopt;
    return platform_run_first_line({program, prompt.substr(0, kMaxPromptBytes)}, kMaxAskedPasswordBytes);
}

int relay_send_all(RelayStream& stream, const char* data, size_t length)
{
    if (length == 0)
        return 0;
    return stream.send(data, length) == static_cast<long>(length) ? 0 : kRelaySendFailed;
}

int relay_send_all(RelayStream& stream, std::string_view data)
{
    return relay_send_all(stream, data.data(), data.size());
}

long relay_recv_exact(RelayStream& stream, char* buffer, size_t n)
{
    size_t done = 0;
    while (done < n) {
        long got = stream.recv(buffer + done, n - done);
        if (got == 0)
            return 0;
        if (got < 0)
            return kRelayRecvFailed;
        done += static_cast<size_t>(got);
    }
    return static_cast<long>(n);
}

long relay_read_line(RelayStream& stream, std::string& line, size_t max_length)
{
    line.clear();
    while (line.size() < max_length) {
        char ch = 0;
        long n = stream.recv(&ch, 1);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        line.push_back(ch);
        if (ch == '\n')
            break;
    }
    return static_cast<long>(line.size());
}

int send_proxy_authorization(const RelayState& r, const ProxyEntry& proxy, RelayStream& stream)
{
    const std::string user = r.relay_user.value_or("");
    std::optional<std::string> password = proxy_password(r, proxy);
    if (!password)
        password = ask_password(proxy, "Enter proxy authentication password for " + user + "@" +
                                           r.relay_host.value_or("") + ": ");
    if (!password)
        return kRelayNoPassword;
    // Credentials that are not 7-bit ASCII have no token (and a message
    // saying so): no authorisation line goes out at all.
    std::optional<std::string> token = base64_credentials(user.c_str(), password->c_str());
    std::fill(password->begin(), password->end(), '\0');
    if (!token)
        return -1;
    std::string line = "Proxy-Authorization: Basic " + *token + "\r\n";
    int rc = relay_send_all(stream, line) == 0 ? 0 : -1;
    std::fill(token->begin(), token->end(), '\0');
    std::fill(line.begin(), line.end(), '\0');
    return rc;
}

int send_proxy_authorization()
{
    const ProxyEntry* proxy = net_current_proxy();
    if (proxy == nullptr)
        return -1;
    ConnectionStream stream;
    return send_proxy_authorization(relay_state(), *proxy, stream);
}

int http_connect_handshake(RelayState& r, const ProxyEntry& proxy, RelayStream& stream)
{
    if (proxy.user && proxy.password)
        r.auth_armed = 1;
    const std::string request =
        "CONNECT " + r.destination_host + ":" + std::to_string(r.destination_port) + " HTTP/1.0\r\n";
    if (relay_send_all(stream, request) != 0)
        return -1;
    if (r.auth_armed && send_proxy_authorization(r, proxy, stream) != 0)
        return -1;
    if (relay_send_all(stream, "\r\n") != 0)
        return -1;

    std::string status_line;
    if (relay_read_line(stream, status_line, kMaxLineBytes) < 0)
        return -1;
    size_t blank = status_line.find(' ');
    if (blank == std::string::npos) {
        print_error("Neocekavana http odpoved: '%s'.\n", status_line.c_str());
        return -1;
    }
    const int status = std::atoi(status_line.c_str() + blank + 1);
    if (status == 200)
        return skip_to_blank_line(stream) == 0 ? 0 : -1;
    if (status == 302)
        return skip_to_blank_line(stream) == 0 ? 1 : -1;
    if (status == 401 || status == 407) {
        if (r.auth_armed)
            return -1;
        return read_challenge(r, stream, status);
    }
    // Shown through the display rule by the printer.
    stream.print_pending(status_line.c_str());
    return -1;
}

int relay_handshake(RelayState& r, const ProxyEntry& proxy, RelayStream& stream)
{
    for (int round = 0; round < kMaxConnectRounds; ++round) {
        r.destination_address.reset();
        if (r.relay_method == kRelaySocks && r.resolve_mode == kResolveLocal) {
            in_addr address{};
            if (sock_resolve_ipv4(r.destination_host.c_str(), &address) != 0)
                return kRelayUnresolved;
            r.destination_address = address;
        }
        if (r.relay_method == kRelayHttpConnect) {
            int rc = http_connect_handshake(r, proxy, stream);
            if (rc == 0)
                return 1;
            if (rc == 1 && stream.reconnect())
                continue;
            return -1;
        }
        if (r.relay_method == kRelaySocks) {
            int rc = r.socks_version == 5 ? socks5_connect(r, proxy, stream) : socks4_connect(r, stream);
            return rc < 0 ? rc : 1;
        }
        return 1;
    }
    return -1;
}

int open_proxy_tunnel(const char* destination_host, uint16_t destination_port, bool tls_follows)
{
    const ProxyEntry* proxy = net_current_proxy();
    if (proxy == nullptr)
        return 1;
    RelayState& r = relay_state();
    proxy_configure(r, *proxy, destination_host, destination_port, tls_follows);
    ConnectionStream stream;
    return relay_handshake(r, *proxy, stream);
}

void relay_reset()
{
    RelayState& r = relay_state();
    r = RelayState{};
}

void relay_free_host()
{
    relay_state().relay_host.reset();
}
