// Real proxy servers for tests, each started as a child process on a free
// port of 127.0.0.1 with its configuration and log in a temporary
// directory of its own, and stopped by the test (or killed with the test
// program): tinyproxy (CONNECT and plain HTTP proxy, optionally with Basic
// authentication), microsocks (SOCKS5, optionally with user and password)
// and danted (SOCKS4, SOCKS4A and SOCKS5 without authentication).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "tests/support/temp_dir.h"

namespace testsupport {

enum class ProxyKind { Tinyproxy, Microsocks, Dante };

class ProxyServer {
public:
    // `user` and `password` empty: no authentication.
    explicit ProxyServer(ProxyKind kind, std::string user = "", std::string password = "");
    ~ProxyServer();
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    // Whether the server's binary is installed.
    static bool available(ProxyKind kind);

    // Starts the server and waits (a few seconds at most) until it
    // listens. False with a reason in error().
    bool start();
    // Stops the server (SIGTERM, then SIGKILL when it lingers).
    void stop();

    uint16_t port() const { return port_; }
    const std::string& error() const { return error_; }
    // What the server logged (for failure messages).
    std::string log() const;

private:
    bool write_configuration();
    bool spawn();

    ProxyKind kind_;
    std::string user_;
    std::string password_;
    TempDir dir_;
    std::string log_path_;
    std::string error_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace testsupport
