#include "tests/support/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/loopback.h"

namespace testsupport {

namespace {

// The inode of the socket that listens on 127.0.0.1:port, 0 when none (or
// when the kernel's table cannot be read).
unsigned long listening_inode(uint16_t port)
{
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // column titles
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        if (local == wanted && state == "0A")
            return inode;
    }
    return 0;
}

// Whether process `pid` holds the socket with that inode.
bool process_holds_socket(pid_t pid, unsigned long inode)
{
    std::error_code ec;
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(it->path(), link_ec).string() == target)
            return true;
    }
    return false;
}

// The argument list of execv: pointers into `argv`, which outlives it.
std::vector<char*> exec_args(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// The first steps of a server's child after the fork: a test program that
// is killed leaves no server behind, and the server starts with no signal
// blocked and SIGPIPE at its default. Safe between fork and exec.
void become_server_child(pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
}

// The listener's own life after the fork, until the test stops it: only
// calls that are safe between fork and exec (the test program may run
// threads). Tells `ready` one byte: 'k' when it accepts, else what failed.
[[noreturn]] void inetd_listen(int listen_fd, int ready, int output, char* const* argv, const char* mount_from,
                               const char* mount_onto)
{
    auto fail = [ready](char why) {
        [[maybe_unused]] const ssize_t n = write(ready, &why, 1);
        _exit(126);
    };
    if (mount_from) {
        if (unshare(CLONE_NEWNS) != 0) fail('u');
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail('p');
        if (mount(mount_from, mount_onto, nullptr, MS_BIND, nullptr) != 0) fail('m');
    }
    // Daemons are reaped as they end.
    signal(SIGCHLD, SIG_IGN);
    const char ok = 'k';
    if (write(ready, &ok, 1) != 1) _exit(126);
    close(ready);
    const pid_t listener = getpid();
    for (;;) {
        const int conn = accept(listen_fd, nullptr, nullptr);
        if (conn < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            _exit(1);
        }
        if (fork() == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != listener) _exit(127);
            signal(SIGCHLD, SIG_DFL);
            dup2(conn, 0);
            dup2(conn, 1);
            dup2(output, 2);
            close(conn);
            execv(argv[0], argv);
            _exit(127);
        }
        close(conn);
    }
}

}  // namespace

pid_t start_inetd_process(const std::vector<std::string>& argv, const std::string& output,
                          const std::optional<BindMount>& mount, uint16_t& port, std::string& why)
{
    std::vector<char*> args = exec_args(argv);
    const int out_fd =
        open(output.empty() ? "/dev/null" : output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int listen_fd = loopback_listen(&port, 16);
    int ready[2] = {-1, -1};
    auto cleanup = [&] {
        for (const int fd : {out_fd, listen_fd, ready[0], ready[1]})
            if (fd >= 0) close(fd);
    };
    if (argv.empty() || out_fd < 0 || listen_fd < 0 || pipe2(ready, O_CLOEXEC) != 0) {
        why = "no listening socket, log or pipe";
        cleanup();
        return -1;
    }
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        become_server_child(parent);
        inetd_listen(listen_fd, ready[1], out_fd, args.data(), mount ? mount->from.c_str() : nullptr,
                     mount ? mount->onto.c_str() : nullptr);
    }
    close(ready[1]);
    ready[1] = -1;
    char answer = 0;
    pollfd p{ready[0], POLLIN, 0};
    const bool told = pid > 0 && poll(&p, 1, 10000) == 1 && read(ready[0], &answer, 1) == 1;
    cleanup();
    if (told && answer == 'k') return pid;
    why = pid < 0                ? "fork failed"
          : answer == 'u'        ? "no mount namespace of its own (unshare)"
          : answer == 'p' || answer == 'm' ? "the mount failed"
                                 : "the listener did not start";
    stop_server_process(pid, SIGKILL);
    return -1;
}

bool server_process_listens(pid_t pid, uint16_t port)
{
    const unsigned long inode = listening_inode(port);
    if (inode != 0)
        return process_holds_socket(pid, inode);
    std::ifstream probe("/proc/net/tcp");
    return !probe && loopback_accepts(port);
}

pid_t start_server_process(const std::vector<std::string>& argv, const std::string& output)
{
    if (argv.empty())
        return -1;
    std::vector<char*> args = exec_args(argv);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    become_server_child(parent);
    const int in_fd = open("/dev/null", O_RDONLY);
    const int out_fd = output.empty() ? open("/dev/null", O_WRONLY)
                                      : open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in_fd >= 0)
        dup2(in_fd, 0);
    if (out_fd >= 0) {
        dup2(out_fd, 1);
        dup2(out_fd, 2);
    }
    execv(args[0], args.data());
    _exit(127);
}

bool wait_server_listening(pid_t& pid, uint16_t port)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        if (server_process_listens(pid, port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void stop_server_process(pid_t& pid, int signal)
{
    if (pid <= 0)
        return;
    kill(pid, signal);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
}

bool start_on_free_port(pid_t& pid, uint16_t& port,
                        const std::function<std::vector<std::string>(uint16_t)>& command, const std::string& output,
                        int stop_signal, bool& fork_failed)
{
    fork_failed = false;
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = free_loopback_port();
        if (port == 0)
            continue;
        pid = start_server_process(command(port), output);
        if (pid < 0) {
            fork_failed = true;
            return false;
        }
        if (wait_server_listening(pid, port))
            return true;
        stop_server_process(pid, stop_signal);
    }
    return false;
}

}  // namespace testsupport
