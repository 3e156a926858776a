// A scripted peer on 127.0.0.1 for the fuzz targets of whole sessions: it
// answers each connection it accepts with the next of its replies (the
// input's bytes), ends its side of the connection, and reads what the client
// sends until the client closes. Connections beyond the replies get nothing
// but the close. One peer serves one input; its end stops the listener.
// A concurrent peer answers every connection as soon as it is accepted, for
// clients that hold one connection open while they open the next (the
// segment threads of a split download); the replies still go out in the
// order the connections were accepted.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fuzz {

// The input cut into the replies of successive connections at each
// occurrence of `separator`.
inline std::vector<std::string> split_replies(std::string_view input, std::string_view separator)
{
    std::vector<std::string> out;
    for (;;) {
        const size_t at = input.find(separator);
        out.emplace_back(input.substr(0, at));
        if (at == std::string_view::npos) return out;
        input.remove_prefix(at + separator.size());
    }
}

class LoopbackPeer {
public:
    explicit LoopbackPeer(std::vector<std::string> replies, bool concurrent = false)
        : replies_(std::move(replies)), concurrent_(concurrent)
    {
        // A client writing to a connection the peer has ended gets an error,
        // as in the program, not the signal.
        ::signal(SIGPIPE, SIG_IGN);
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            std::abort();
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackPeer()
    {
        // Wakes a waiting accept: the listener is done.
        ::shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        for (std::thread& t : connections_) t.join();
        ::close(listen_fd_);
    }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    int port() const { return port_; }

private:
    void serve()
    {
        for (size_t i = 0;; ++i) {
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) return;
            const std::string* reply = i < replies_.size() ? &replies_[i] : nullptr;
            if (concurrent_)
                connections_.emplace_back([fd, reply] { answer(fd, reply); });
            else
                answer(fd, reply);
        }
    }
    static void answer(int fd, const std::string* reply)
    {
        if (reply) write_all(fd, *reply);
        ::shutdown(fd, SHUT_WR);
        char sink[4096];
        while (::read(fd, sink, sizeof sink) > 0) {
        }
        ::close(fd);
    }
    static void write_all(int fd, const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    std::vector<std::string> replies_;
    bool concurrent_ = false;
    std::vector<std::thread> connections_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace fuzz
