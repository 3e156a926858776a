#include "plugins/ftp_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "config/config.h"
#include "platform/sockets.h"
#include "platform/thread.h"

namespace {

const FtpHooks kNoHooks;
std::atomic<const FtpHooks*> g_hooks{&kNoHooks};

constexpr const char* kAnonymousPassword = "harvel@example.invalid";

void count_sent(std::uint64_t n)
{
    if (ftp_hooks().count_sent) ftp_hooks().count_sent(n);
}

void count_received(std::uint64_t n)
{
    if (ftp_hooks().count_received) ftp_hooks().count_received(n);
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` (-1: no deadline), at least 0.
int ms_left(bool bounded, Clock::time_point deadline)
{
    if (!bounded) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool connect_to(int& fd, const sockaddr_in& address, int timeout)
{
    fd = sock_stream_new();
    if (fd == SOCK_NONE) return false;
    if (sock_set_options(fd, timeout) != 0 || sock_connect(fd, address) != 0) {
        sock_close(fd);
        fd = SOCK_NONE;
        return false;
    }
    return true;
}

std::mutex g_parked_lock;
std::vector<FtpConnection> g_parked;

// The logins to one host and port are made one at a time: the servers whose
// logins are under way, handed on under one lock.
std::mutex g_login_lock;
std::condition_variable g_login_turn_free;
std::set<std::pair<std::string, int>> g_logins_under_way;

// The turn of one login; none when the thread was asked to stop while it
// waited.
class LoginTurn {
public:
    LoginTurn(const std::string& host, int port) : server_(host, port)
    {
        const StopWakeScope wake(g_login_lock, g_login_turn_free);
        std::unique_lock<std::mutex> lock(g_login_lock);
        g_login_turn_free.wait(lock, [&] { return platform_stop_requested() || !g_logins_under_way.count(server_); });
        if (platform_stop_requested()) return;
        g_logins_under_way.insert(server_);
        held_ = true;
    }
    ~LoginTurn()
    {
        if (!held_) return;
        {
            const std::lock_guard<std::mutex> lock(g_login_lock);
            g_logins_under_way.erase(server_);
        }
        g_login_turn_free.notify_all();
    }
    LoginTurn(const LoginTurn&) = delete;
    LoginTurn& operator=(const LoginTurn&) = delete;
    bool held() const { return held_; }

private:
    std::pair<std::string, int> server_;
    bool held_ = false;
};

// Whether the server has said nothing on the control connection since its
// last reply was read: the line end that reply was read up to may follow.
bool quiet(int control)
{
    for (int i = 0; i < 2; ++i) {
        if (sock_wait_readable(control, 0) == 0) return true;
        char c = 0;
        if (sock_recv(control, &c, 1) != 1 || (c != '\r' && c != '\n')) return false;
    }
    return sock_wait_readable(control, 0) == 0;
}

// Reads the completion reply the connection owes: one that does not end the
// transfer, or none, leaves it out of step.
void settle_owed_reply(FtpControl& ctl)
{
    if (!ctl.conn.owes_reply) return;
    ctl.conn.owes_reply = false;
    const int timeout = ctl.timeout;
    if (timeout <= 0 || timeout > FTP_OWED_REPLY_WAIT) ctl.timeout = FTP_OWED_REPLY_WAIT;
    if (ctl.read() && !ftp_reply_ends_transfer(ctl.reply)) ctl.conn.reconnect = true;
    ctl.timeout = timeout;
}

// Whether a kept connection can carry the next command: the reply it owes
// read, and nothing unasked said since (a late reply, a farewell; a
// connection the server closed reads as such too).
bool in_step(FtpControl& ctl)
{
    settle_owed_reply(ctl);
    return !ctl.conn.reconnect && quiet(ctl.conn.control);
}

void quit(FtpControl& ctl)
{
    // A connection that is being replaced says goodbye, but does not wait
    // long for an answer it does not need.
    FtpControl bye{ctl.conn, ctl.timeout > 0 && ctl.timeout < 2 ? ctl.timeout : 2, {}, 1};
    if (ftp_send_command(ctl.conn.control, "QUIT", bye.timeout)) bye.read();
    ftp_connection_close(ctl.conn);
}

// Takes over a parked connection to `host` and `port`, logged in with the
// account the fetch would use, that is in step; one that is not is ended
// instead.
bool take_parked(FtpConnection& c, const std::string& host, int port)
{
    const std::string user = ftp_credentials_for(host, port).user;
    for (;;) {
        FtpConnection found;
        {
            std::lock_guard<std::mutex> guard(g_parked_lock);
            const auto it = std::find_if(g_parked.rbegin(), g_parked.rend(), [&](const FtpConnection& p) {
                return p.host == host && p.port == port && p.user == user;
            });
            if (it == g_parked.rend()) return false;
            found = *it;
            g_parked.erase(std::next(it).base());
        }
        platform_register_fd(found.control);
        FtpControl taken{found, FTP_OWED_REPLY_WAIT, {}, 1};
        if (in_step(taken)) {
            c = found;
            return true;
        }
        // Said goodbye to, so that a server that counts its sessions from
        // the address frees this one for the login that follows.
        quit(taken);
    }
}

}  // namespace

void ftp_hooks_install(const FtpHooks* hooks) { g_hooks.store(hooks ? hooks : &kNoHooks); }

const FtpHooks& ftp_hooks() { return *g_hooks.load(); }

FtpConnection& ftp_connection()
{
    thread_local FtpConnection connection;
    return connection;
}

int ftp_connection_close(FtpConnection& c)
{
    ftp_data_close(c);
    if (c.control != SOCK_NONE) sock_close(c.control);
    c.control = SOCK_NONE;
    c.connected = false;
    c.logged_in = false;
    c.reconnect = false;
    c.owes_reply = false;
    c.host.clear();
    c.port = 0;
    c.user.clear();
    return 0;
}

void ftp_connection_park(FtpConnection& c)
{
    ftp_data_close(c);
    if (c.connected && c.logged_in && !c.reconnect) {
        std::lock_guard<std::mutex> guard(g_parked_lock);
        if (g_parked.size() < FTP_PARKED_CONNECTIONS) {
            // A stop reaches a connection through the thread that uses it.
            platform_unregister_fd(c.control);
            g_parked.push_back(c);
            c = FtpConnection{};
            return;
        }
    }
    ftp_connection_close(c);
}

int ftp_send_command(int sock, std::string_view text, int timeout)
{
    if (text.size() + 2 > FTP_LINE_MAX || text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return 0;
    if (sock_wait_writable(sock, timeout > 0 ? timeout * 1000 : -1) != 1) return 0;
    std::string line(text);
    line += "\r\n";
    const long sent = sock_send_all(sock, line.data(), line.size());
    if (sent != static_cast<long>(line.size())) return 0;
    count_sent(line.size());
    return 1;
}

int ftp_read_reply(int sock, std::string& reply, int timeout)
{
    // A server may hold a reply back until the one before it is
    // acknowledged (the "150" of a transfer before its completion): with
    // no command between them, the acknowledgement would come only after
    // the system's delay for it.
    sock_quick_ack(sock);
    FtpReplyReader reader;
    const bool bounded = timeout > 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout);
    for (;;) {
        // The deadline holds for the whole reply: a server that never stops
        // sending (an endless multi-line reply) times out like a silent one.
        const int ready = bounded && Clock::now() >= deadline ? 0 : sock_wait_readable(sock, ms_left(bounded, deadline));
        if (platform_stop_requested()) {
            reply = "500 *read error";
            return 0;
        }
        if (ready == 0) {
            reply = "500 *read timeout (" + std::to_string(timeout) + ")";
            return -1;
        }
        char c = 0;
        if (ready < 0 || sock_recv(sock, &c, 1) != 1) {
            reply = "500 *read error";
            return 0;
        }
        count_received(1);
        if (reader.feed(c)) {
            reply = reader.line();
            return 1;
        }
    }
}

bool FtpControl::read()
{
    last_read = ftp_read_reply(conn.control, reply, timeout);
    if (last_read != 1) conn.reconnect = true;
    return last_read == 1;
}

bool FtpControl::command(std::string_view line)
{
    if (!ftp_send_command(conn.control, line, timeout)) {
        reply = "500 *send error";
        last_read = 0;
        conn.reconnect = true;
        return false;
    }
    return read();
}

bool ftp_session_open(FtpControl& ctl, const std::string& host, int port)
{
    FtpConnection& c = ctl.conn;
    if (c.connected && c.host == host && c.port == port && !in_step(ctl)) c.reconnect = true;
    if (c.connected && (c.host != host || c.port != port || c.reconnect)) quit(ctl);
    if (c.connected || take_parked(c, host, port)) return true;

    ftp_connection_close(c);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(port));
    if (sock_resolve_ipv4(host.c_str(), &peer.sin_addr) != 0 || !connect_to(c.control, peer, ctl.timeout)) {
        ftp_connection_close(c);
        return false;
    }
    c.host = host;
    c.port = port;
    c.peer = peer;
    c.connected = true;
    return true;
}

FtpCredentials ftp_credentials_for(const std::string& host, int port)
{
    const std::string with_port = host + ":" + std::to_string(port);
    const std::optional<FtpAccount> account = ftp_account_find(config_main(), [&](const FtpAccount& a) {
        return a.server.find(':') == std::string::npos ? a.server == host : a.server == with_port;
    });
    if (account) return {account->user, account->password};
    return {"anonymous", kAnonymousPassword};
}

FtpLogin ftp_login(FtpControl& ctl, const std::string& host, int port)
{
    const LoginTurn turn(host, port);
    if (!turn.held()) return FtpLogin::Refused;
    const FtpCredentials who = ftp_credentials_for(host, port);
    if (!ctl.read() || !ftp_reply_is(ctl.reply, "2")) return FtpLogin::Refused;
    const std::optional<std::string> user = ftp_command("USER", who.user, false);
    if (!user || !ctl.command(*user) || !(ftp_reply_is(ctl.reply, "2") || ftp_reply_is(ctl.reply, "3")))
        return FtpLogin::Refused;
    const std::optional<std::string> pass = ftp_command("PASS", who.password, false);
    if (!pass || !ctl.command(*pass) || !ftp_reply_is(ctl.reply, "2")) return FtpLogin::Refused;
    if (!ctl.command("TYPE I") || !ftp_reply_is(ctl.reply, "2")) return FtpLogin::TypeRefused;
    ctl.conn.logged_in = true;
    ctl.conn.user = who.user;
    return FtpLogin::Ok;
}

FtpDataAddress ftp_passive(FtpControl& ctl)
{
    FtpDataAddress out;
    if (!ctl.command("PASV")) {
        out.outcome = FtpDataAddress::Refused;
        return out;
    }
    if (ftp_reply_is(ctl.reply, "2")) {
        if (ctl.reply.find('(') == std::string::npos) {
            out.outcome = FtpDataAddress::Unparsed;
            return out;
        }
        const std::optional<FtpPassiveAddress> pasv = ftp_parse_pasv(ctl.reply);
        if (!pasv) return out;  // NoAddress
        // Only the port is taken: the data comes from the host the control
        // connection leads to, never from a third host the reply names (a
        // hostile or confused server could make the file what another
        // service says; a server behind NAT names an address nobody reaches).
        out.address = ctl.conn.peer;
        out.address.sin_port = htons(static_cast<std::uint16_t>(pasv->port));
        out.outcome = FtpDataAddress::Ok;
        return out;
    }
    const std::string& r = ctl.reply;
    if (r[0] == '5' || (r.size() > 1 && r[1] == '0') || (r.size() > 2 && r[2] == '0') || !ctl.command("EPSV") ||
        !ftp_reply_is(ctl.reply, "2")) {
        ctl.conn.reconnect = true;
        out.outcome = FtpDataAddress::Refused;
        return out;
    }
    const std::optional<int> port = ftp_parse_epsv(ctl.reply);
    if (!port) {
        out.outcome = FtpDataAddress::Unparsed;
        return out;
    }
    out.address = ctl.conn.peer;
    out.address.sin_port = htons(static_cast<std::uint16_t>(*port));
    out.outcome = FtpDataAddress::Ok;
    return out;
}

bool ftp_data_connect(FtpConnection& c, const sockaddr_in& address, int timeout)
{
    ftp_data_close(c);
    return connect_to(c.data, address, timeout);
}

void ftp_data_close(FtpConnection& c)
{
    if (c.data != SOCK_NONE) sock_close(c.data);
    c.data = SOCK_NONE;
}
