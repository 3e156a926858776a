// A scripted HTTP peer on 127.0.0.1 for tests: it answers each request with
// canned bytes, sent in pieces split at chosen offsets, optionally after a
// delay, and then keeps the connection, closes it or resets it. It records
// every request it read and counts the connections it accepted. The TLS
// variant wraps each connection in TLS with a self-signed certificate made
// when the server starts.
//
// Requests are read up to their blank line, plus a body of the length that
// their Content-Length announces. Each request takes the next queued reply;
// when the queue is empty the handler (if any) is asked; with neither, the
// connection is closed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

struct ScriptedReply {
    enum class After { Keep, Close, Reset };

    std::string bytes;                   // what is sent
    std::vector<size_t> splits;          // send in pieces cut at these offsets
    int delay_before_ms = 0;             // wait before the first piece
    int delay_between_ms = 0;            // wait between pieces
    After after = After::Keep;           // what happens to the connection afterwards
    bool tls_close_notify = true;        // TLS: send a close notification on Close

    ScriptedReply() = default;
    ScriptedReply(std::string b, After a = After::Keep) : bytes(std::move(b)), after(a) {}
};

// A complete response: status line, the given header lines (each without
// its CR LF), Content-Length unless one is given, and the body.
std::string http_response(int status, const std::string& reason, const std::vector<std::string>& headers,
                          const std::string& body);
// A chunked body from the given chunks, each written as "<hex>\r\n<data>\r\n",
// ended by "0\r\n\r\n".
std::string chunked_body(const std::vector<std::string>& chunks);

// The byte range a request asks of a resource of `size` bytes: its
// "Range: bytes=first-[last]" header (any case), the last byte at most the
// resource's last; without such a header, not asked and the whole resource.
struct AskedRange {
    std::size_t first = 0;
    std::size_t last = 0;
    bool asked = false;
};
AskedRange asked_range(const std::string& request, std::size_t size);
// The value of a head's header `name` (any case), blanks around it
// removed; none when the head has no such line.
std::optional<std::string> header_of(const std::string& head, std::string_view name);

enum class TlsVersion { None, Tls12, Tls13 };

class ScriptedServer {
public:
    using Handler = std::function<ScriptedReply(const std::string& request, int connection_index)>;

    explicit ScriptedServer(TlsVersion tls = TlsVersion::None);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    uint16_t port() const { return port_; }
    // False when the listening socket (or the TLS set-up) failed.
    bool ok() const { return listen_fd_ >= 0; }

    void add_reply(ScriptedReply reply);
    void add_reply(const std::string& bytes, ScriptedReply::After after = ScriptedReply::After::Keep);
    void set_handler(Handler handler);
    // Bytes sent on every new connection before anything is read.
    void set_greeting(std::string bytes);
    // A connection accepted while `limit` others are open is a refused one:
    // each of its requests is answered with `refusal`, after which it is
    // closed (as a server that limits its connections does). 0: no limit.
    void set_connection_limit(int limit, std::string refusal);
    // Requests answered with the refusal.
    int refused() const { return refused_.load(); }

    std::vector<std::string> requests() const;
    int connections() const { return connections_.load(); }
    // Waits (at most timeout_ms) until `n` requests have been recorded.
    bool wait_for_requests(size_t n, int timeout_ms = 5000) const;

    // Stops accepting, ends every connection and joins the threads.
    void stop();

    // The PEM text of the certificate the TLS variant presents.
    std::string certificate_pem() const;

private:
    struct Tls;
    void accept_loop();
    void serve(int fd, int index, bool refused);

    TlsVersion tls_version_;
    std::unique_ptr<Tls> tls_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ScriptedReply> queue_;
    size_t next_reply_ = 0;
    Handler handler_;
    std::string greeting_;
    int connection_limit_ = 0;
    std::string refusal_;
    std::atomic<int> refused_{0};
    std::vector<std::string> requests_;
    std::vector<std::thread> workers_;
    std::vector<int> open_fds_;
};

}  // namespace testsupport
