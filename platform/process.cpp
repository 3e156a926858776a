#include "platform/process.h"

#include <unistd.h>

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
