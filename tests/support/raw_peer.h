// A scripted peer on 127.0.0.1 that speaks raw bytes (proxy handshakes and
// the like): every accepted connection is handed, one after another, to the
// test's script, which reads and writes on it with the helpers below and
// records what it saw. The connection is closed when the script returns.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace testsupport {

class RawPeer {
public:
    using Script = std::function<void(int fd, int connection_index)>;

    explicit RawPeer(Script script);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool ok() const { return listen_fd_ >= 0; }
    uint16_t port() const { return port_; }
    int connections() const { return connections_.load(); }
    // Stops accepting and waits for the running script.
    void stop();

private:
    void accept_loop();

    Script script_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
};

// Reads exactly n bytes; fewer at end of stream or after timeout_ms.
std::string raw_read_exact(int fd, size_t n, int timeout_ms = 5000);
// Reads up to and including `end` (at most `limit` bytes).
std::string raw_read_until(int fd, std::string_view end, size_t limit = 65536, int timeout_ms = 5000);
bool raw_write(int fd, std::string_view bytes);

}  // namespace testsupport
