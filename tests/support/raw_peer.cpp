#include "tests/support/raw_peer.h"
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace testsupport {

RawPeer::RawPeer(Script script) : script_(std::move(script))
{
    listen_fd_ = loopback_listen(&port_);
    if (listen_fd_ < 0)
        return;
    acceptor_ = std::thread([this] { accept_loop(); });
}

RawPeer::~RawPeer() { stop(); }

void RawPeer::stop()
{
    stopping_ = true;
    if (acceptor_.joinable())
        acceptor_.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
    listen_fd_ = -1;
}

void RawPeer::accept_loop()
{
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        int index = connections_++;
        script_(fd, index);
        close(fd);
    }
}

namespace {

// Waits for readable data until the deadline: false when it passed.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(left.count())) > 0;
}

}  // namespace

std::string raw_read_exact(int fd, size_t n, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string out;
    char buffer[4096];
    while (out.size() < n && wait_readable(fd, deadline)) {
        size_t want = std::min(n - out.size(), sizeof buffer);
        ssize_t got = read(fd, buffer, want);
        if (got <= 0)
            break;
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

std::string raw_read_until(int fd, std::string_view end, size_t limit, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string out;
    char ch = 0;
    while (out.size() < limit && !(out.size() >= end.size() && out.ends_with(end)) && wait_readable(fd, deadline)) {
        if (read(fd, &ch, 1) != 1)
            break;
        out.push_back(ch);
    }
    return out;
}

bool raw_write(int fd, std::string_view bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace testsupport
