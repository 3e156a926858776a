#include "tests/support/proxies.h"
#include "tests/support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/loopback.h"

namespace testsupport {

namespace {

const char* binary_of(ProxyKind kind)
{
    switch (kind) {
    case ProxyKind::Tinyproxy:
        return "/usr/bin/tinyproxy";
    case ProxyKind::Microsocks:
        return "/usr/bin/microsocks";
    case ProxyKind::Dante:
        return "/usr/sbin/danted";
    }
    return "";
}

bool reaped(pid_t pid, int wait_ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    int status = 0;
    do {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

}  // namespace

ProxyServer::ProxyServer(ProxyKind kind, std::string user, std::string password)
    : kind_(kind), user_(std::move(user)), password_(std::move(password)), dir_("harvel-proxy"),
      log_path_(dir_.path().string() + "/proxy.log")
{
}

ProxyServer::~ProxyServer() { stop(); }

bool ProxyServer::available(ProxyKind kind) { return access(binary_of(kind), X_OK) == 0; }

std::string ProxyServer::log() const { return read_file(log_path_); }

bool ProxyServer::write_configuration()
{
    const std::string port = std::to_string(port_);
    if (kind_ == ProxyKind::Tinyproxy) {
        std::string conf = "Port " + port + "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" + log_path_ +
                           "\"\nLogLevel Info\nMaxClients 32\nAllow 127.0.0.1\n";
        if (!user_.empty())
            conf += "BasicAuth " + user_ + " " + password_ + "\n";
        write_file(dir_.path() / "proxy.conf", conf);
    } else if (kind_ == ProxyKind::Dante) {
        write_file(dir_.path() / "proxy.conf",
                   "logoutput: " + log_path_ + "\ninternal: 127.0.0.1 port = " + port +
                       "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                       "user.privileged: root\nuser.unprivileged: nobody\n"
                       "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                       "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n  protocol: tcp\n  log: connect\n}\n");
    }
    return true;
}

bool ProxyServer::spawn()
{
    const std::string conf = (dir_.path() / "proxy.conf").string();
    const std::string pid_file = (dir_.path() / "proxy.pid").string();
    std::vector<std::string> args{binary_of(kind_)};
    switch (kind_) {
    case ProxyKind::Tinyproxy:
        args.insert(args.end(), {"-d", "-c", conf});
        break;
    case ProxyKind::Microsocks:
        args.insert(args.end(), {"-i", "127.0.0.1", "-p", std::to_string(port_)});
        if (!user_.empty())
            args.insert(args.end(), {"-u", user_, "-P", password_});
        break;
    case ProxyKind::Dante:
        args.insert(args.end(), {"-f", conf, "-p", pid_file, "-N", "1"});
        break;
    }
    const pid_t pid = start_server_process(args, log_path_ + ".out");
    if (pid < 0)
        return false;
    pid_ = pid;
    return true;
}

bool ProxyServer::start()
{
    if (!available(kind_)) {
        error_ = std::string(binary_of(kind_)) + " is not installed";
        return false;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = free_loopback_port();
        if (port_ == 0 || !write_configuration() || !spawn())
            continue;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            if (loopback_accepts(port_))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop();
    }
    error_ = std::string(binary_of(kind_)) + " did not start: " + log() + read_file(log_path_ + ".out");
    return false;
}

void ProxyServer::stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    if (!reaped(pid_, 3000)) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

}  // namespace testsupport
