// Shared set-up of the fuzz targets: console output thrown away, a private
// temporary directory (the only place a target may write) holding the
// mirror root, and a fresh main configuration per input so that nothing one
// input leaves behind (address credentials, queued jobs, visited records)
// steers the next.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"
#include "engine/queue.h"
#include "engine/visited.h"
#include "html/link_hooks.h"
#include "runtime/file_store.h"
#include "http/cookies.h"
#include "runtime/console.h"

namespace fuzz {

// The process's temporary directory ("harvel-fuzz-XXXXXX/" under $TMPDIR,
// else in memory under /dev/shm when there is one, else under /tmp: the
// configuration targets write their input to a file for every run), made on
// first use and removed at exit.
inline const std::string& temp_dir()
{
    static const std::string dir = [] {
        const char* env = std::getenv("TMPDIR");
        std::string parent = env && *env ? env : (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
        std::string pattern = parent + "/harvel-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data())) std::abort();
        std::string d = pattern + "/";
        static std::string removal = "rm -rf '" + d + "'";
        std::atexit([] { (void)std::system(removal.c_str()); });
        return d;
    }();
    return dir;
}

// The mirror root (FileRoot) of every target: "mirror/" in the temporary
// directory, made on first use. A copy stored below a root that does not
// exist would end the process through the store's fatal path, without a
// report.
inline const std::string& mirror_root()
{
    static const std::string root = [] {
        std::string r = temp_dir() + "mirror/";
        if (::mkdir(r.c_str(), 0700) != 0 && errno != EEXIST) std::abort();
        return r;
    }();
    return root;
}

// Console output goes to /dev/null (once per process).
inline void quiet_console()
{
    static const bool done = [] {
        int fd = ::open("/dev/null", O_WRONLY);
        if (fd < 0) std::abort();
        console_set_output(fd, false);
        return true;
    }();
    (void)done;
}

// The probe of link admission, answered at once as by a host that cannot be
// reached: a fuzz target talks to no peer but the ones it starts itself on
// 127.0.0.1, and the addresses of its input are never asked for.
inline FetchResult unreachable_probe(BodyBuffer** /*body*/, UrlParts& /*parts*/, const FetchRequest& /*request*/)
{
    FetchResult outcome;
    outcome.code = FETCH_FAILED;
    outcome.requests_made = 1;
    return outcome;
}

// The queue and the visited set exist once per process (making their tables
// costs more than most inputs); each input leaves them empty. Link admission
// gets the engine's hooks with the probe above in place of the fetch
// dispatcher.
inline void sets_ready()
{
    static const bool done = [] {
        sets_init();
        LinkHooks hooks = link_hooks();
        hooks.probe = unreachable_probe;
        link_hooks_install(hooks);
        return true;
    }();
    (void)done;
}

inline void sets_empty()
{
    while (QueueItemPtr item{queue_take()}) {
    }
    if (visited_count() > 0) visited_free_all();
}

// A fresh main configuration for one input: defaults, the mirror root in the
// temporary directory, MakeWebBrowsable off (fewer probes) and link
// admission's probes answered without the network (sets_ready); freed with
// every queued job and visited record when the scope ends. The job's mode is
// the targets' own argument to the code under test.
class ConfigScope {
public:
    ConfigScope()
    {
        quiet_console();
        config_set_defaults(&cfg, 1);
        cfg->file_root = cfg->store->keep(mirror_root());
        file_store_set_root(cfg->file_root);
        cfg->make_web_browsable = 1;
        sets_ready();
    }
    ~ConfigScope()
    {
        sets_empty();
        config_free();
    }
    ConfigScope(const ConfigScope&) = delete;
    ConfigScope& operator=(const ConfigScope&) = delete;

    Config* cfg = nullptr;
};

// The input as a text (bytes after a NUL included in the string, but C
// callers see it cut there).
inline std::string text_of(const uint8_t* data, size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace fuzz
