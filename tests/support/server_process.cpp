#include "tests/support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace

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
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // A test program that is killed leaves no server behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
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
