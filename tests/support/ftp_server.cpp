#include "tests/support/ftp_server.h"
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <utility>

namespace testsupport {

namespace {

constexpr const char* kPython = "/usr/bin/python3";

constexpr const char* kServerScript = R"PY(
import sys, logging
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
logging.basicConfig(level=logging.CRITICAL)
anonymous_root, user_root, user, password = sys.argv[1:5]
authorizer = DummyAuthorizer()
authorizer.add_anonymous(anonymous_root)
authorizer.add_user(user, password, user_root, perm="elr")
FTPHandler.authorizer = authorizer
server = FTPServer(("127.0.0.1", 0), FTPHandler)
print(server.socket.getsockname()[1], flush=True)
server.serve_forever()
)PY";

// Waits for a connection on `fd` at most `ms`; -1 when none came.
int accept_within(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return -1;
    return accept(fd, nullptr, nullptr);
}

void send_text(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Reads one command line (without its CR LF); false when the peer left or
// `stopping` was raised.
bool read_line(int fd, std::string& line, const std::atomic<bool>& stopping)
{
    line.clear();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, 100);
        if (stopping) return false;
        if (r <= 0) continue;
        char c = 0;
        if (recv(fd, &c, 1, 0) != 1) return false;
        if (c == '\n') return true;
        if (c != '\r') line.push_back(c);
    }
}

std::string passive_reply(std::uint16_t port)
{
    return "227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port % 256) +
           ")\r\n";
}

}  // namespace

// What one control connection holds between its commands.
struct ScriptedFtpServer::Session {
    int data_listen_fd = -1;  // its own data listener (a passive step opened it)
    std::size_t restart = 0;  // where its next transfer starts

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session()
    {
        if (data_listen_fd >= 0) close(data_listen_fd);
    }
};

bool PyFtpServer::available()
{
    return access(kPython, X_OK) == 0 && system("/usr/bin/python3 -c 'import pyftpdlib' >/dev/null 2>&1") == 0;
}

PyFtpServer::PyFtpServer(const std::filesystem::path& anonymous_root, const std::filesystem::path& user_root,
                         const std::string& user, const std::string& password)
{
    script_ = anonymous_root.parent_path() / ("ftp_server_" + std::to_string(getpid()) + ".py");
    std::ofstream(script_) << kServerScript;
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        const int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) dup2(null_fd, STDERR_FILENO);
        execl(kPython, kPython, script_.c_str(), anonymous_root.c_str(), user_root.c_str(), user.c_str(),
              password.c_str(), static_cast<char*>(nullptr));
        _exit(121);
    }
    close(out[1]);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        char buffer[64];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    if (line.find('\n') != std::string::npos) port_ = static_cast<std::uint16_t>(std::stoi(line));
}

PyFtpServer::~PyFtpServer()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove(script_, ignored);
}

ScriptedFtpServer::ScriptedFtpServer()
{
    listen_fd_ = loopback_listen(&port_, 8);
    if (listen_fd_ >= 0) acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedFtpServer::~ScriptedFtpServer() { stop(); }

void ScriptedFtpServer::stop()
{
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> sessions;
    {
        std::lock_guard<std::mutex> g(mutex_);
        sessions.swap(sessions_);
    }
    for (std::thread& t : sessions) t.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    if (data_listen_fd_ >= 0) close(data_listen_fd_);
    listen_fd_ = -1;
    data_listen_fd_ = -1;
}

void ScriptedFtpServer::set_greeting(std::string bytes)
{
    std::lock_guard<std::mutex> g(mutex_);
    greeting_ = std::move(bytes);
}

void ScriptedFtpServer::set_handler(Handler handler)
{
    std::lock_guard<std::mutex> g(mutex_);
    handler_ = std::move(handler);
}

std::vector<std::string> ScriptedFtpServer::commands() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return commands_;
}

int ScriptedFtpServer::open_data_listener()
{
    std::lock_guard<std::mutex> g(mutex_);
    if (data_listen_fd_ >= 0) close(data_listen_fd_);
    std::uint16_t port = 0;
    data_listen_fd_ = loopback_listen(&port, 8);
    return port;
}

std::string ScriptedFtpServer::pasv_reply()
{
    return passive_reply(static_cast<std::uint16_t>(open_data_listener()));
}

std::string ScriptedFtpServer::epsv_reply()
{
    return "229 Entering Extended Passive Mode (|||" + std::to_string(open_data_listener()) + "|)\r\n";
}

void ScriptedFtpServer::accept_loop()
{
    while (!stopping_) {
        const int fd = accept_within(listen_fd_, 100);
        if (fd < 0) continue;
        ++connections_;
        ++open_;
        std::lock_guard<std::mutex> g(mutex_);
        sessions_.emplace_back([this, fd] {
            serve(fd);
            close(fd);
            --open_;
        });
    }
}

void ScriptedFtpServer::send_data(int listener, const std::string& data, int hold_ms)
{
    const int fd = listener >= 0 ? accept_within(listener, 3000) : -1;
    if (fd < 0) return;
    send_text(fd, data);
    // A stall ends early when the client closes its side or the server stops.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(hold_ms);
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        char sink[512];
        if (poll(&p, 1, 20) == 1 && recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
    close(fd);
}

void ScriptedFtpServer::serve(int fd)
{
    Session session;
    std::string greeting;
    {
        std::lock_guard<std::mutex> g(mutex_);
        greeting = greeting_;
    }
    send_text(fd, greeting);
    std::string line;
    while (read_line(fd, line, stopping_)) {
        Handler handler;
        {
            std::lock_guard<std::mutex> g(mutex_);
            commands_.push_back(line);
            handler = handler_;
        }
        FtpStep step = handler ? handler(line) : FtpStep("500 no script\r\n");
        if (step.passive) {
            if (session.data_listen_fd >= 0) close(session.data_listen_fd);
            std::uint16_t port = 0;
            session.data_listen_fd = loopback_listen(&port, 8);
            step.reply = passive_reply(port);
        }
        if (step.restart) session.restart = *step.restart;
        if (step.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(step.delay_ms));
        send_text(fd, step.reply);
        if (step.send_data) {
            int listener = session.data_listen_fd;
            if (listener < 0) {
                std::lock_guard<std::mutex> g(mutex_);
                listener = data_listen_fd_;
            }
            const std::size_t from = std::min(std::exchange(session.restart, 0), step.data.size());
            send_data(listener, step.data.substr(from), step.hold_data_ms);
        }
        send_text(fd, step.after_data);
        if (step.close || line == "QUIT") return;
    }
}

void ScriptedFtpFiles::put(const std::string& path, std::string bytes, std::string mdtm)
{
    std::lock_guard<std::mutex> g(mutex_);
    for (auto& [p, f] : files_)
        if (p == path) {
            f = File{std::move(bytes), std::move(mdtm)};
            return;
        }
    files_.emplace_back(path, File{std::move(bytes), std::move(mdtm)});
}

std::optional<ScriptedFtpFiles::File> ScriptedFtpFiles::get(const std::string& path) const
{
    std::lock_guard<std::mutex> g(mutex_);
    for (const auto& [p, f] : files_)
        if (p == path) return f;
    return std::nullopt;
}

void ScriptedFtpServer::script(std::function<std::optional<FtpStep>(const std::string&)> step,
                               std::vector<std::pair<std::string, std::string>> files,
                               std::vector<std::pair<std::string, std::string>> listings)
{
    Handler plain = simple(std::move(files), std::move(listings));
    set_handler([step, plain](const std::string& command) {
        if (step) {
            std::optional<FtpStep> s = step(command);
            if (s) return *s;
        }
        return plain(command);
    });
}

void ScriptedFtpServer::script_changing(std::function<std::optional<FtpStep>(const std::string&)> step,
                                        std::shared_ptr<ScriptedFtpFiles> files)
{
    Handler plain = simple_changing(std::move(files));
    set_handler([step, plain](const std::string& command) {
        if (step) {
            std::optional<FtpStep> s = step(command);
            if (s) return *s;
        }
        return plain(command);
    });
}

namespace {

// The machine listing of the directory `dir` whose names `listing` gives,
// one a line: each a directory when `is_directory` says so, else a file.
std::string machine_listing(const std::string& dir, const std::string& listing,
                            const std::function<bool(const std::string&)>& is_directory)
{
    std::string out;
    std::size_t at = 0;
    while (at < listing.size()) {
        std::size_t end = listing.find_first_of("\r\n", at);
        if (end == std::string::npos) end = listing.size();
        const std::string name = listing.substr(at, end - at);
        if (!name.empty()) {
            const std::string path = (!dir.empty() && dir.back() == '/' ? dir : dir + "/") + name;
            out += (is_directory(path) ? "type=dir; " : "type=file; ") + name + "\r\n";
        }
        at = end + 1;
    }
    return out;
}

}  // namespace

ScriptedFtpServer::Handler ScriptedFtpServer::simple(std::vector<std::pair<std::string, std::string>> files,
                                                     std::vector<std::pair<std::string, std::string>> listings,
                                                     bool machine_listings)
{
    auto table = std::make_shared<ScriptedFtpFiles>();
    for (auto& [path, bytes] : files) table->put(path, std::move(bytes));
    return simple_changing(std::move(table), std::move(listings), machine_listings);
}

ScriptedFtpServer::Handler ScriptedFtpServer::simple_changing(std::shared_ptr<ScriptedFtpFiles> files,
                                                              std::vector<std::pair<std::string, std::string>> listings,
                                                              bool machine_listings)
{
    // The working directory of each session ("/" after each login): every
    // control connection is served on a thread of its own.
    struct WorkingDirectories {
        std::mutex mutex;
        std::map<std::thread::id, std::string> of_session;
    };
    auto dirs = std::make_shared<WorkingDirectories>();
    return [files, listings, dirs, machine_listings](const std::string& command) -> FtpStep {
        std::unique_lock<std::mutex> lock(dirs->mutex);
        std::string& cwd = dirs->of_session.try_emplace(std::this_thread::get_id(), "/").first->second;
        lock.unlock();
        auto find = [](const auto& table, const std::string& key) -> const std::string* {
            for (const auto& [k, v] : table)
                if (k == key) return &v;
            return nullptr;
        };
        // A listed directory, named with or without its closing slash.
        auto listing_of = [&](const std::string& dir) -> const std::string* {
            if (const std::string* l = find(listings, dir)) return l;
            if (!dir.empty() && dir.back() == '/') return find(listings, dir.substr(0, dir.size() - 1));
            return find(listings, dir + "/");
        };
        const std::string verb = command.substr(0, command.find(' '));
        std::string arg = command.size() > verb.size() ? command.substr(verb.size() + 1) : "";
        if (verb == "USER") {
            cwd = "/";
            return FtpStep("331 password\r\n");
        }
        if (verb == "PASS") return FtpStep("230 in\r\n");
        if (verb == "TYPE") return FtpStep("200 binary\r\n");
        if (verb == "PASV") {
            FtpStep step;
            step.passive = true;
            return step;
        }
        if (verb == "REST") {
            if (arg.empty() || arg.find_first_not_of("0123456789") != std::string::npos)
                return FtpStep("501 bad offset\r\n");
            FtpStep step("350 Restarting at " + arg + "\r\n");
            step.restart = std::stoul(arg);
            return step;
        }
        if (verb == "QUIT") return FtpStep("221 bye\r\n");
        if (verb == "PWD") return FtpStep("257 \"" + cwd + "\" is the current directory\r\n");
        if (verb == "CWD") {
            if (arg != "/" && !listing_of(arg)) return FtpStep("550 no such directory\r\n");
            cwd = arg;
            return FtpStep("250 changed\r\n");
        }
        if (verb == "SIZE") {
            const std::optional<ScriptedFtpFiles::File> f = files->get(arg);
            return FtpStep(f ? "213 " + std::to_string(f->bytes.size()) + "\r\n" : "550 not a file\r\n");
        }
        if (verb == "MDTM") {
            const std::optional<ScriptedFtpFiles::File> f = files->get(arg);
            if (!f) return FtpStep("550 not a file\r\n");
            return FtpStep(f->mdtm.empty() ? "500 unknown\r\n" : "213 " + f->mdtm + "\r\n");
        }
        if (verb == "MLSD" && machine_listings) {
            const std::string dir = arg.empty() ? cwd : arg;
            const std::string* l = listing_of(dir);
            if (!l) return FtpStep("550 no such directory\r\n");
            FtpStep step("150 here it comes\r\n");
            step.send_data = true;
            step.data = machine_listing(dir, *l, [&](const std::string& path) { return listing_of(path) != nullptr; });
            step.after_data = "226 done\r\n";
            return step;
        }
        if (verb == "RETR" || verb == "NLST") {
            if (verb == "NLST" && arg.rfind("-A", 0) == 0 && (arg.size() == 2 || arg[2] == ' '))
                arg.erase(0, std::min<size_t>(3, arg.size()));
            std::optional<std::string> data;
            if (verb == "RETR") {
                if (const std::optional<ScriptedFtpFiles::File> f = files->get(arg)) data = f->bytes;
            } else if (const std::string* l = listing_of(arg.empty() ? cwd : arg)) {
                data = *l;
            }
            if (!data) return FtpStep("550 no such file\r\n");
            FtpStep step("150 here it comes\r\n");
            step.send_data = true;
            step.data = *data;
            step.after_data = "226 done\r\n";
            return step;
        }
        return FtpStep("500 unknown\r\n");
    };
}

}  // namespace testsupport
