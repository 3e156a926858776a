// FTP peers for tests on 127.0.0.1.
//
// PyFtpServer runs the real FTP server of python3-pyftpdlib on a free port:
// anonymous users see `anonymous_root`, the account `user`/`password` sees
// `user_root` (read only both).
//
// ScriptedFtpServer answers each command line with what a handler says, so
// that a test decides every reply byte: multi-line replies, odd PASV and
// EPSV texts, silence, and the data that follows a "150" on the passive data
// connection. It serves every control connection on a thread of its own
// (the handler is called from them) and records every command line it read
// and every connection it accepted.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class PyFtpServer {
public:
    PyFtpServer(const std::filesystem::path& anonymous_root, const std::filesystem::path& user_root,
                const std::string& user = "tester", const std::string& password = "secret");
    ~PyFtpServer();
    PyFtpServer(const PyFtpServer&) = delete;
    PyFtpServer& operator=(const PyFtpServer&) = delete;

    // Whether python3 with pyftpdlib is installed.
    static bool available();
    bool ok() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::filesystem::path script_;
};

// What the scripted server does with one command line.
struct FtpStep {
    std::string reply;          // sent after delay_ms (may hold several lines; empty: nothing)
    int delay_ms = 0;
    std::string data;           // with send_data: sent on the data connection after the reply
    bool send_data = false;
    int hold_data_ms = 0;       // the data connection stays open this long after the data (a stall)
    std::string after_data;     // sent on the control connection once the data connection is closed
    bool close = false;         // the control connection is closed after the reply
    // PASV answered over a data listener of this control connection's own
    // (the reply is made by the server), so that connections at once keep
    // their transfers apart.
    bool passive = false;
    // REST: the next transfer of this control connection sends its data
    // from this byte on.
    std::optional<std::size_t> restart;

    FtpStep() = default;
    FtpStep(std::string r) : reply(std::move(r)) {}
};

// The files a simple scripted server serves, which a test may replace
// while it runs (between runs of the program, or in the middle of one):
// each with its bytes and, when the server is to tell one, its MDTM time
// ("YYYYMMDDHHMMSS"; empty: MDTM is not understood, as on servers without
// it).
class ScriptedFtpFiles {
public:
    struct File {
        std::string bytes;
        std::string mdtm;
    };
    void put(const std::string& path, std::string bytes, std::string mdtm = "");
    std::optional<File> get(const std::string& path) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, File>> files_;
};

class ScriptedFtpServer {
public:
    using Handler = std::function<FtpStep(const std::string& command)>;

    ScriptedFtpServer();
    ~ScriptedFtpServer();
    ScriptedFtpServer(const ScriptedFtpServer&) = delete;
    ScriptedFtpServer& operator=(const ScriptedFtpServer&) = delete;

    bool ok() const { return listen_fd_ >= 0; }
    std::uint16_t port() const { return port_; }

    // Sent on each new connection before anything is read.
    void set_greeting(std::string bytes);
    void set_handler(Handler handler);

    // Opens the passive data listener and gives its PASV or EPSV reply.
    std::string pasv_reply();
    std::string epsv_reply();

    // A handler for a plain server: greeting-free logins, TYPE, PASV (each
    // connection with its own data listener), REST, then `files` (path ->
    // bytes) for SIZE and RETR and `listings` (a directory, with or without
    // its closing slash -> listing) for NLST of a path or of the working
    // directory, which PWD tells and CWD changes to a listed directory (or
    // "/"), each connection its own; everything else 500. With
    // `machine_listings`, MLSD of a listed directory tells each of its
    // entries as "type=dir" (itself a listed directory) or "type=file".
    static Handler simple(std::vector<std::pair<std::string, std::string>> files,
                          std::vector<std::pair<std::string, std::string>> listings = {},
                          bool machine_listings = false);
    // The same for files that may change, whose MDTM is told.
    static Handler simple_changing(std::shared_ptr<ScriptedFtpFiles> files,
                                   std::vector<std::pair<std::string, std::string>> listings = {},
                                   bool machine_listings = false);

    // Answers commands by `step` first (when it gives an answer), the rest
    // as the simple server of `files` and `listings` does.
    void script(std::function<std::optional<FtpStep>(const std::string&)> step,
                std::vector<std::pair<std::string, std::string>> files,
                std::vector<std::pair<std::string, std::string>> listings = {});
    void script_changing(std::function<std::optional<FtpStep>(const std::string&)> step,
                         std::shared_ptr<ScriptedFtpFiles> files);

    std::vector<std::string> commands() const;
    int connections() const { return connections_.load(); }
    // Control connections open now (the client has not closed them yet).
    int open_connections() const { return open_.load(); }

    void stop();

private:
    struct Session;
    void accept_loop();
    void serve(int fd);
    void send_data(int listener, const std::string& data, int hold_ms);
    int open_data_listener();

    int listen_fd_ = -1;
    int data_listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> open_{0};
    std::thread acceptor_;
    std::vector<std::thread> sessions_;
    mutable std::mutex mutex_;
    std::string greeting_ = "220 ready\r\n";
    Handler handler_;
    std::vector<std::string> commands_;
};

}  // namespace testsupport
