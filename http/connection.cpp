#include "http/connection.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "config/config.h"
#include "http/proxy.h"
#include "http/response.h"
#include "http/tls.h"
#include "http/transport_hooks.h"
#include "platform/thread.h"
#include "runtime/ascii.h"
#include "runtime/console.h"
#include "runtime/locks.h"
#include "runtime/strings.h"

ConnectionState::ConnectionState() = default;
ConnectionState::~ConnectionState()
{
    // A thread that ends without net_release_thread still gives back its
    // socket and TLS objects.
    if (tls != nullptr || socket != SOCK_NONE) {
        ssl_free_objects(*this);
        if (socket != SOCK_NONE)
            sock_close(socket);
        socket = SOCK_NONE;
    }
}

ConnectionState& connection_state()
{
    thread_local ConnectionState state;
    return state;
}

namespace {

// Limiter state, under lock_rate_limit.
int64_t g_rate_count = 0;
time_t g_rate_second = 0;
int g_rate_millis = 0;
BandwidthClock g_rate_clock = nullptr;
BandwidthSleep g_rate_sleep = nullptr;

thread_local int t_reconnect_depth = 0;

struct WinsockRow {
    const char* name;
    int code;
    const char* description;
};

const WinsockRow kWinsockErrors[] = {
    {"WSAEINTR", 10004, "Interrupted system call"},
    {"WSAEBADF", 10009, "Bad file number"},
    {"WSAEACCES", 10013, "Permission denied"},
    {"WSAEFAULT", 10014, "Bad address"},
    {"WSAEINVAL", 10022, "Invalid argument"},
    {"WSAEMFILE", 10024, "Too many open files"},
    {"WSAEWOULDBLOCK", 10035, "Operation would block"},
    {"WSAEINPROGRESS", 10036, "Operation now in progress"},
    {"WSAEALREADY", 10037, "Operation already in progress"},
    {"WSAENOTSOCK", 10038, "Socket operation on non-socket"},
    {"WSAEDESTADDRREQ", 10039, "Destination address required"},
    {"WSAEMSGSIZE", 10040, "Message too long"},
    {"WSAEPROTOTYPE", 10041, "Protocol wrong type for socket"},
    {"WSAENOPROTOOPT", 10042, "Bad protocol option"},
    {"WSAEPROTONOSUPPORT", 10043, "Protocol not supported"},
    {"WSAESOCKTNOSUPPORT", 10044, "Socket type not supported"},
    {"WSAEOPNOTSUPP", 10045, "Operation not supported on socket"},
    {"WSAEPFNOSUPPORT", 10046, "Protocol family not supported"},
    {"WSAEAFNOSUPPORT", 10047, "Address family not supported by protocol family"},
    {"WSAEADDRINUSE", 10048, "Address already in use"},
    {"WSAEADDRNOTAVAIL", 10049, "Can't assign requested address"},
    {"WSAENETDOWN", 10050, "Network is down"},
    {"WSAENETUNREACH", 10051, "Network is unreachable"},
    {"WSAENETRESET", 10052, "Net dropped connection or reset"},
    {"WSAECONNABORTED", 10053, "Software caused connection abort"},
    {"WSAECONNRESET", 10054, "Connection reset by peer"},
    {"WSAENOBUFS", 10055, "No buffer space available"},
    {"WSAEISCONN", 10056, "Socket is already connected"},
    {"WSAENOTCONN", 10057, "Socket is not connected"},
    {"WSAESHUTDOWN", 10058, "Can't send after socket shutdown"},
    {"WSAETOOMANYREFS", 10059, "Too many references, can't splice"},
    {"WSAETIMEDOUT", 10060, "Connection timed out"},
    {"WSAECONNREFUSED", 10061, "Connection refused"},
    {"WSAELOOP", 10062, "Too many levels of symbolic links"},
    {"WSAENAMETOOLONG", 10063, "File name too long"},
    {"WSAEHOSTDOWN", 10064, "Host is down"},
    {"WSAEHOSTUNREACH", 10065, "No Route to Host"},
    {"WSAENOTEMPTY", 10066, "Directory not empty"},
    {"WSAEPROCLIM", 10067, "Too many processes"},
    {"WSAEUSERS", 10068, "Too many users"},
    {"WSAEDQUOT", 10069, "Disc Quota Exceeded"},
    {"WSAESTALE", 10070, "Stale NFS file handle"},
    {"WSASYSNOTREADY", 10091, "Network SubSystem is unavailable"},
    {"WSAVERNOTSUPPORTED", 10092, "WINSOCK DLL Version out of range"},
    {"WSANOTINITIALISED", 10093, "Successful WSASTARTUP not yet performed"},
    {"WSAEREMOTE", 10071, "Too many levels of remote in path"},
    {"WSAHOST_NOT_FOUND", 11001, "Host not found"},
    {"WSATRY_AGAIN", 11002, "Non-Authoritative Host not found"},
    {"WSANO_RECOVERY", 11003, "Non-Recoverable errors: FORMERR, REFUSED, NOTIMP"},
    {"WSANO_DATA", 11004, "Valid name, no data record of requested type"},
    {"WSANO_ADDRESS", 11004, "No address, look for MX record"},
    {nullptr, 0, nullptr},
};

int max_attempts()
{
    int n = net_config().max_attempts;
    return n > 0 ? n : 1;
}

const char* destination_host(const ConnectionState& c)
{
    return c.origin_host ? c.origin_host->c_str() : c.connected_host.c_str();
}

int destination_port(const ConnectionState& c)
{
    return c.origin_port != 0 ? c.origin_port : c.connected_port;
}

void rotate_proxy()
{
    if (config_proxy_rotate(config_main()))
        relay_reset();
}

void stop_rotation() { config_proxy_rotation_stop(config_main()); }

// Bytes that came from the network are shown through the display rule, so
// a peer cannot drive the terminal; they keep the console's colour.
void print_plain(const char* prefix, const char* data, size_t n)
{
    const std::string line =
        display_visible(std::string(prefix != nullptr ? prefix : "") + std::string(data, n) + "\n", true);
    LockGuard guard(lock_console, unlock_console);
    int fd = console_state().output_fd;
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
}

void real_clock(time_t* seconds, int* milliseconds)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    *seconds = ts.tv_sec;
    *milliseconds = static_cast<int>(ts.tv_nsec / 1000000);
}

void real_sleep(int64_t ms)
{
    platform_sleep_ms(ms);
}

bool open_socket_with_options(ConnectionState& c)
{
    if (c.socket != SOCK_NONE) {
        ssl_free_objects(c);
        sock_close(c.socket);
        c.socket = SOCK_NONE;
    }
    c.socket = sock_stream_new();
    if (c.socket == SOCK_NONE)
        return false;
    if (sock_set_options(c.socket, net_config().connection_timeout) != 0) {
        sock_close(c.socket);
        c.socket = SOCK_NONE;
        return false;
    }
    return true;
}

// Sends every byte of one piece on the plain socket, counting it.
long send_piece(ConnectionState& c, const char* data, size_t length)
{
    if (length == 0)
        return 0;
    const char* p = data;
    size_t done = 0;
    while (done < length) {
        long n = sock_send(c.socket, p + done, length - done);
        if (n <= 0) {
            int code = n == 0 ? WSA_ECONNRESET : sock_last_error();
            if (done > 0)
                print_error("Tady je problem (Send) %d\r\n", static_cast<int>(done));
            net_handle_error(code, 1);
            return -1;
        }
        transport_count_sent(static_cast<uint64_t>(n));
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(length);
}

// Through a plain HTTP proxy the request line names the absolute address.
long send_through_plain_proxy(ConnectionState& c, const ProxyEntry& proxy, const char* data,
                              size_t length)
{
    const std::string_view request(data, length);
    const size_t i = ascii_skip_blanks(request);
    static const struct {
        const char* word;
        const char* method;
    } methods[] = {{"HEAD ", "HEAD"}, {"GET ", "GET"}, {"POST ", "POST"}};
    const char* method = nullptr;
    size_t skip = 0;
    for (const auto& m : methods) {
        if (ascii_begins_with_ci(request.substr(i), m.word)) {
            method = m.method;
            skip = i + std::strlen(m.word);
            break;
        }
    }
    if (method == nullptr)
        return send_piece(c, data, length);
    std::string prefix = std::string(method) + " http://" + destination_host(c) + ":" +
                         std::to_string(destination_port(c));
    long n = send_piece(c, prefix.data(), prefix.size());
    if (n < 0)
        return -1;
    const char* rest = data + skip;
    size_t rest_length = length - skip;
    if (proxy.user) {
        std::string_view view(rest, rest_length);
        size_t head_end = view.find("\r\n\r\n");
        if (head_end != std::string_view::npos) {
            size_t cut = head_end + 2;  // the authorisation line goes before the blank line
            if (send_piece(c, rest, cut) < 0)
                return -1;
            if (send_proxy_authorization() < 0)
                return -1;
            rest += cut;
            rest_length -= cut;
        }
    }
    if (send_piece(c, rest, rest_length) < 0)
        return -1;
    return static_cast<long>(length);
}

// Errors after which the socket is useless and the connection is opened anew.
bool error_reopens(int code)
{
    return code == WSA_ENOTSOCK || code == WSA_ECONNABORTED || code == WSA_EISCONN;
}

}  // namespace

ProxyEntry* net_current_proxy()
{
    return config_proxy_current(config_main());
}

Config& net_config()
{
    Config* c = config_current();
    if (c != nullptr)
        return *c;
    thread_local Config fallback = [] {
        Config f{};
        f.rotate_proxies = 1;
        copy_bounded(f.http_version, "HTTP/1.1");
        f.max_doc_size = 1048576;
        f.max_attempts = 10;
        f.method = kMethodGet;
        f.connection_timeout = 8;
        f.server_side_cache = 1;
        f.make_web_browsable = 1;
        f.server_overloaded_timeout_ms = 2000;
        copy_bounded(f.default_server_encoding, "UTF-8");
        copy_bounded(f.default_page_encoding, "UTF-8");
        f.max_cookies_length = 4096;
        return f;
    }();
    return fallback;
}

const char* winsock_error_text(int code)
{
    for (const WinsockRow* row = kWinsockErrors; row->name != nullptr; ++row)
        if (row->code == code)
            return row->description;
    return nullptr;
}

void net_report_winsock_error(int code)
{
    const ConnectionState& c = connection_state();
    const char* text = winsock_error_text(code);
    if (text == nullptr) {
        print_error("Neznama chyba\n");
        return;
    }
    print_error("%s - %d:%s\n", net_display_destination(destination_host(c), destination_port(c), c.request_uri).c_str(),
                code, text);
}

std::string net_display_destination(const std::string& host, int port, const std::string& uri)
{
    return display_cut(host + ":" + std::to_string(port) + uri);
}

void net_startup_signals()
{
    static std::once_flag once;
    std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

int net_startup()
{
    net_startup_signals();
    LockGuard guard(lock_rate_limit, unlock_rate_limit);
    g_rate_second = 0;
    g_rate_millis = 0;
    g_rate_count = 0;
    return 1;
}

int net_handle_error(int code, int reconnect_full)
{
    ConnectionState& c = connection_state();
    if (code == WSA_ECONNRESET || code == WSA_ENOTCONN) {
        c.connected = 0;
        net_report_winsock_error(code);
    } else if (error_reopens(code)) {
        net_reconnect_loop(reconnect_full);
    } else {
        net_report_winsock_error(code);
    }
    return code;
}

void net_reconnect_loop(int full)
{
    ConnectionState& c = connection_state();
    // A reopen may fail in a way that asks for another reconnect; one
    // nested level is enough.
    if (t_reconnect_depth > 1)
        return;
    ++t_reconnect_depth;
    int code = sock_last_error();
    int i = c.attempt_counter;
    net_close();
    int limit = max_attempts();
    while (!c.connected && i < limit && c.attempt_counter < limit && !platform_stop_requested()) {
        net_report_winsock_error(code);
        c.attempt_counter = i;
        net_open(nullptr, 0, full);
        code = sock_last_error();
        ++i;
    }
    --t_reconnect_depth;
}

int net_connect_retry()
{
    ConnectionState& c = connection_state();
    // Each connect tried is a request of the address's budget.
    int limit = max_attempts();
    if (c.connect_budget > 0)
        limit = std::min(limit, c.connect_budget);
    for (int n = 0; n < limit; ++n) {
        if (platform_stop_requested())
            return 0;
        // A socket whose connect failed is not used again.
        if ((n > 0 || c.socket == SOCK_NONE) && !open_socket_with_options(c))
            return 0;
        if (sock_connect(c.socket, c.peer) == 0) {
            c.greeting_done = 0;
            c.connected = 1;
            c.attempt_counter = 0;
            return 1;
        }
        int code = sock_last_error();
        ++c.attempt_counter;
        if (c.attempt_counter >= limit)
            break;
        net_handle_error(code, 0);
        if (error_reopens(code) && c.connected)
            return 1;
    }
    return c.connected ? 1 : 0;
}

int net_resolve_socket()
{
    ConnectionState& c = connection_state();
    if (c.connected)
        return 1;
    in_addr address{};
    if (sock_resolve_ipv4(c.connected_host.c_str(), &address) != 0)
        return -4;
    c.peer = sockaddr_in{};
    c.peer.sin_family = AF_INET;
    c.peer.sin_port = htons(c.connected_port);
    c.peer.sin_addr = address;
    if (!open_socket_with_options(c))
        return -2;
    return net_connect_retry() == 1 ? 1 : 0;
}

namespace {

// Whether the connection must speak TLS: the request's scheme is HTTPS and
// no proxy tunnel is being set up (the proxy is asked in plain text).
bool speaks_tls(const ConnectionState& c)
{
    return c.tunnel_setup == 0 && c.response && c.response->request.scheme == "HTTPS";
}

}  // namespace

int net_open(const char* host, uint16_t port, int full)
{
    ConnectionState& c = connection_state();
    std::string target_host;
    if (host != nullptr)
        target_host = host;
    else
        target_host = c.origin_host ? *c.origin_host : c.connected_host;
    if (port == 0)
        port = c.origin_port != 0 ? c.origin_port : c.connected_port;

    ProxyEntry* proxy = net_current_proxy();
    // Through a proxy the connection speaks plain HTTP until the tunnel stands.
    const int outer_tunnel_setup = c.tunnel_setup;
    if (proxy != nullptr)
        c.tunnel_setup = 1;
    auto end_tunnel_setup = [&] { c.tunnel_setup = outer_tunnel_setup; };
    if (full == 1)
        c.attempt_counter = 0;

    c.connected_port = proxy != nullptr ? static_cast<uint16_t>(proxy->port) : port;
    c.peer = sockaddr_in{};
    c.connected_host = proxy != nullptr ? proxy->host : target_host;

    int rc = net_resolve_socket();
    if (rc == -2 || rc == -4)
        print_error("%s - %s", net_display_destination(c.connected_host, c.connected_port, c.request_uri).c_str(),
                    rc == -2 ? "Chyba pri vytvareni socketu\n" : "Chyba - zadana URL neexistuje\n");
    if (rc != 1) {
        if (full == 1 && proxy != nullptr)
            rotate_proxy();
        end_tunnel_setup();
        return 0;
    }

    if (proxy != nullptr) {
        if (full == 0) {
            end_tunnel_setup();
            return 1;
        }
        c.origin_host = target_host;
        c.origin_port = port;
        const bool tls_follows = c.response && c.response->request.scheme == "HTTPS";
        int handshake = open_proxy_tunnel(target_host.c_str(), port, tls_follows);
        end_tunnel_setup();
        if (handshake < 0) {
            net_close();
            rotate_proxy();
            return 0;
        }
        stop_rotation();
    }
    end_tunnel_setup();

    if (full == 0)
        return 1;
    if (speaks_tls(c))
        return ssl_open(c.socket, destination_host(c));
    return 1;
}

long net_send(const char* data, size_t length)
{
    ConnectionState& c = connection_state();
    // Bytes a plain server sent before the first request are shown. Under
    // TLS nothing is read beside the TLS layer: what arrives there (session
    // tickets, for one) belongs to the TLS stream.
    if (!c.greeting_done) {
        if (c.connected && c.tls == nullptr && c.socket != SOCK_NONE &&
            sock_wait_readable(c.socket, 0) == 1) {
            char greeting[201];
            long n = sock_recv(c.socket, greeting, 200);
            if (n > 0) {
                transport_count_received(static_cast<uint64_t>(n));
                print_plain("", greeting, static_cast<size_t>(n));
            }
        }
        c.greeting_done = 1;
    }
    bandwidth_limit(static_cast<int64_t>(length));
    c.attempt_counter = 0;
    if (!c.connected) {
        if (net_open(nullptr, 0, 1) <= 0) {
            print_error("Nepodarilo se znovu pripojit\n");
            return -1;
        }
    }
    if (c.tls != nullptr)
        return ssl_send(data, length);
    if (speaks_tls(c)) {
        // An HTTPS request never goes out in plain text.
        net_close();
        return -5;
    }
    ProxyEntry* proxy = net_current_proxy();
    if (proxy != nullptr && proxy->type == kProxyDirect)
        return send_through_plain_proxy(c, *proxy, data, length);
    return send_piece(c, data, length);
}

long net_recv(char* buffer, size_t size, int terminate)
{
    ConnectionState& c = connection_state();
    if (buffer == nullptr || size < (terminate ? 2u : 1u))
        return -1;
    c.attempt_counter = 0;
    if (!c.connected) {
        if (net_open(nullptr, 0, 1) <= 0)
            print_error("Nepodarilo se znovu pripojit\n");
        return -1;
    }
    size_t room = terminate ? size - 1 : size;
    long n;
    if (c.tls != nullptr) {
        // The TLS layer always stores a NUL after what it read: without
        // `terminate` the caller left no room for one, so one byte less is
        // read.
        n = ssl_recv(buffer, terminate ? room + 1 : size);
    } else if (speaks_tls(c)) {
        net_close();
        n = -5;
    } else {
        n = sock_recv(c.socket, buffer, room);
        if (n > 0) {
            transport_count_received(static_cast<uint64_t>(n));
            if (terminate)
                buffer[n] = '\0';
        } else if (n == 0) {
            // The peer closed: the connection is given up here and reopened
            // by the next send that needs it.
            net_close();
            if (terminate)
                buffer[0] = '\0';
        } else {
            net_handle_error(sock_last_error(), 1);
            n = -1;
        }
    }
    bandwidth_limit(n);
    return n;
}

int net_close()
{
    ConnectionState& c = connection_state();
    c.greeting_done = 0;
    c.connected = 0;
    if (c.tls != nullptr || c.tls_context != nullptr)
        ssl_close(c.socket);
    else if (c.socket != SOCK_NONE)
        sock_close(c.socket);
    c.socket = SOCK_NONE;
    return 1;
}

int net_release_thread()
{
    ConnectionState& c = connection_state();
    c.connected_host.clear();
    c.origin_host.reset();
    c.origin_port = 0;
    Config* main = config_main();
    if (main != nullptr && main->proxies != nullptr && !main->proxies->empty())
        relay_free_host();
    return net_close();
}

int net_shutdown()
{
    net_release_thread();
    return 1;
}

int net_readable()
{
    ConnectionState& c = connection_state();
    if (c.tls != nullptr && ssl_pending() > 0)
        return 1;
    if (c.socket == SOCK_NONE)
        return 0;
    return sock_wait_readable(c.socket, 0) == 1 ? 1 : 0;
}

int net_drain()
{
    ConnectionState& c = connection_state();
    if (c.tls != nullptr) {
        ssl_drain();
        return 0;
    }
    char block[500];
    size_t drained = 0;
    while (c.socket != SOCK_NONE && sock_wait_readable(c.socket, 0) == 1) {
        if (drained >= NET_DRAIN_LIMIT) {
            // Whatever the peer is sending, it is not the end of an answer.
            net_close();
            break;
        }
        long n = sock_recv(c.socket, block, sizeof block);
        if (n <= 0) {
            if (n == 0)
                net_close();
            break;
        }
        transport_count_received(static_cast<uint64_t>(n));
        drained += static_cast<size_t>(n);
    }
    return 0;
}

int net_print_pending(const char* prefix)
{
    ConnectionState& c = connection_state();
    if (c.tls != nullptr || c.socket == SOCK_NONE || sock_wait_readable(c.socket, 0) != 1)
        return 0;
    int pending = sock_pending(c.socket);
    if (pending <= 0)
        return 0;
    char block[201];
    long n = sock_recv(c.socket, block, pending < 200 ? static_cast<size_t>(pending) : 200);
    if (n > 0) {
        transport_count_received(static_cast<uint64_t>(n));
        print_plain(prefix, block, static_cast<size_t>(n));
    }
    return 0;
}

void bandwidth_set_hooks(BandwidthClock clock, BandwidthSleep sleep)
{
    g_rate_clock = clock;
    g_rate_sleep = sleep;
}

int64_t bandwidth_count()
{
    LockGuard guard(lock_rate_limit, unlock_rate_limit);
    return g_rate_count;
}

void bandwidth_limit(int64_t n)
{
    int64_t limit = net_config().max_bandwidth;
    if (limit <= 0)
        return;
    if (n < 0)
        n = 0;
    LockGuard guard(lock_rate_limit, unlock_rate_limit);
    time_t second = 0;
    int millis = 0;
    (g_rate_clock != nullptr ? g_rate_clock : real_clock)(&second, &millis);
    BandwidthSleep sleep = g_rate_sleep != nullptr ? g_rate_sleep : real_sleep;
    if (second == g_rate_second) {
        g_rate_count += n;
        bool first = true;
        // The lock is held while sleeping: the budget is one per second for
        // the whole program.
        while (g_rate_count > limit) {
            sleep(first ? 1000 - g_rate_millis : 1000);
            first = false;
            g_rate_count -= limit;
        }
    } else {
        g_rate_count = n;
    }
    g_rate_second = second;
    g_rate_millis = millis;
}
