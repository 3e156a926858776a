#include "platform/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace {

struct ExitHooks {
    std::mutex mutex;
    std::vector<void (*)()> hooks;
    bool registered = false;
};

ExitHooks& exit_hooks()
{
    // Never destroyed: the hooks run from atexit, after static destructors
    // may have begun.
    static ExitHooks* hooks = [] {
        alignas(ExitHooks) static unsigned char storage[sizeof(ExitHooks)];
        return new (storage) ExitHooks();
    }();
    return *hooks;
}

void run_hooks_at_exit() { platform_run_exit_hooks(); }

}  // namespace

std::string platform_program_dir()
{
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            break;
        if (static_cast<size_t>(n) < buffer.size()) {
            std::string path(buffer.data(), static_cast<size_t>(n));
            const size_t slash = path.rfind('/');
            if (slash != std::string::npos)
                return path.substr(0, slash + 1);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    std::vector<char> cwd(4096);
    while (!getcwd(cwd.data(), cwd.size())) {
        if (cwd.size() > (1u << 20))
            return "./";
        cwd.resize(cwd.size() * 2);
    }
    std::string dir = cwd.data();
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    return dir;
}

void platform_add_exit_hook(void (*hook)())
{
    if (!hook)
        return;
    ExitHooks& state = exit_hooks();
    std::lock_guard<std::mutex> hold(state.mutex);
    for (auto existing : state.hooks)
        if (existing == hook)
            return;
    state.hooks.push_back(hook);
    if (!state.registered) {
        state.registered = true;
        std::atexit(run_hooks_at_exit);
    }
}

void platform_run_exit_hooks()
{
    std::vector<void (*)()> hooks;
    {
        ExitHooks& state = exit_hooks();
        std::lock_guard<std::mutex> hold(state.mutex);
        hooks.swap(state.hooks);
    }
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it)
        (*it)();
}

void platform_exit(int code)
{
    platform_run_exit_hooks();
    std::fflush(nullptr);
    _exit(code);
}

namespace {

// Waits for `pid` a little; a child still running after that is killed.
void reap_child(pid_t pid)
{
    int status = 0;
    for (int i = 0; i < 100; ++i) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::optional<std::string> platform_run_first_line(const std::vector<std::string>& argv, size_t max_length)
{
    if (argv.empty() || argv[0].empty())
        return std::nullopt;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return std::nullopt;
    }
    std::string line;
    bool ended = false;
    char ch = 0;
    while (!ended && line.size() < max_length) {
        const ssize_t n = read(fds[0], &ch, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || ch == '\n')
            ended = true;
        else
            line.push_back(ch);
    }
    close(fds[0]);
    reap_child(pid);
    while (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty())
        return std::nullopt;
    return line;
}

std::string platform_login_name()
{
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr)
        return std::string(found->pw_name).substr(0, 1024);
    const char* env = std::getenv("USER");
    return env != nullptr ? std::string(env).substr(0, 1024) : std::string();
}

void platform_reuse_blocks_up_to(size_t bytes)
{
#if defined(__GLIBC__) && defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
    const size_t limit = std::min<size_t>(bytes, INT_MAX / 2);
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(limit));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(limit * 2));
#else
    (void)bytes;
#endif
}

int64_t platform_process_id()
{
    return static_cast<int64_t>(::getpid());
}

bool platform_process_running(int64_t pid)
{
    if (pid <= 0 || pid > INT_MAX)
        return false;
    // EPERM: it runs, under another user.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}
