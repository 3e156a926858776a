// Runs the built program as a child process for the tests: output (both
// streams) through one pipe, bounded waits, and the child killed when a wait
// runs out.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/files.h"

namespace harvel_test {

struct Child {
    pid_t pid = -1;
    int out_fd = -1;
    std::string output;
    bool eof = false;
};

struct Ended {
    int exit_code = -1;  // -1 when killed or not ended
    bool timed_out = false;
    std::string output;
};

// Starts `program` with `args` (argv[0] is the program) in `cwd` (the
// current directory when empty). A `file_size_limit` above 0 bounds every
// file the child writes (RLIMIT_FSIZE, with SIGXFSZ ignored): a write past
// it fails as on a full disk.
inline Child start(const std::string& program, const std::vector<std::string>& args, const std::string& cwd = "",
                   long file_size_limit = 0)
{
    Child c;
    int p[2];
    if (pipe(p) != 0)
        return c;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], STDOUT_FILENO);
        dup2(p[1], STDERR_FILENO);
        close(p[0]);
        close(p[1]);
        int null_in = open("/dev/null", O_RDONLY);
        if (null_in >= 0)
            dup2(null_in, STDIN_FILENO);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(120);
        if (file_size_limit > 0) {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(122);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(121);
    }
    close(p[1]);
    c.pid = pid;
    c.out_fd = p[0];
    return c;
}

// Reads what is there within `ms` milliseconds; false once the output ended.
inline bool pump(Child& c, int ms)
{
    if (c.eof)
        return false;
    pollfd pfd{c.out_fd, POLLIN, 0};
    if (poll(&pfd, 1, ms) <= 0)
        return true;
    char buffer[4096];
    const ssize_t n = read(c.out_fd, buffer, sizeof buffer);
    if (n <= 0) {
        c.eof = true;
        return false;
    }
    c.output.append(buffer, static_cast<size_t>(n));
    return true;
}

// Reads what comes for `ms` milliseconds (less when the output ends).
inline void pump_for(Child& c, int ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until && pump(c, 10)) {
    }
}

// Waits until the output holds `text`; false after `ms` milliseconds or at
// the end of the output.
inline bool wait_for_output(Child& c, const std::string& text, int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (c.output.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (!pump(c, 50) && c.output.find(text) == std::string::npos)
            return false;
    }
    return true;
}

// Reads to the end of the output and reaps the child; kills it after `ms`.
inline Ended finish(Child& c, int ms = 60000)
{
    Ended e;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (pump(c, 50)) {
        if (std::chrono::steady_clock::now() > deadline) {
            e.timed_out = true;
            kill(c.pid, SIGKILL);
            break;
        }
    }
    int status = 0;
    waitpid(c.pid, &status, 0);
    close(c.out_fd);
    e.output = c.output;
    if (!e.timed_out && WIFEXITED(status))
        e.exit_code = WEXITSTATUS(status);
    return e;
}

// Sends `signal` and reads to the end as finish() does; `took_ms` receives
// the time from the signal to the end.
inline Ended stop(Child& c, int signal, long long& took_ms, int ms = 60000)
{
    const auto sent = std::chrono::steady_clock::now();
    kill(c.pid, signal);
    Ended e = finish(c, ms);
    took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
    return e;
}

// Waits (at most 30 s) until a body waiting on disk in a spool below `root`
// holds bytes: any at all when `bytes` is 0, else exactly `bytes`. False
// when none did, or the output ended first.
inline bool wait_for_spool(Child& c, const std::filesystem::path& root, std::uintmax_t bytes = 0)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        for (const std::string& spool : testsupport::spools_below(root)) {
            std::error_code ec;
            const std::uintmax_t size = std::filesystem::file_size(spool, ec);
            if (!ec && (bytes == 0 ? size > 0 : size == bytes))
                return true;
        }
        if (std::chrono::steady_clock::now() > deadline || !pump(c, 5))
            return false;
    }
}

// The bytes of the bodies waiting on disk in spools below `root`.
inline std::uintmax_t spooled_below(const std::filesystem::path& root)
{
    std::uintmax_t total = 0;
    for (const std::string& spool : testsupport::spools_below(root)) {
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(spool, ec);
        total += ec ? 0 : size;
    }
    return total;
}

// Waits (at most 30 s) until the bodies waiting on disk in spools below
// `root` hold `bytes` or more together and then hold as many for
// `settle_ms` (a body holds its last bytes in memory until they are worth
// a spill: they came with the ones before them). False when they did not,
// or the output ended first.
inline bool wait_for_spooled(Child& c, const std::filesystem::path& root, std::uintmax_t bytes, int settle_ms = 1000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (std::uintmax_t seen = spooled_below(root);;) {
        if (seen >= bytes) {
            pump_for(c, settle_ms);
            const std::uintmax_t now = spooled_below(root);
            if (now == seen)
                return true;
            seen = now;
        } else {
            if (std::chrono::steady_clock::now() > deadline || !pump(c, 5))
                return false;
            seen = spooled_below(root);
        }
        if (std::chrono::steady_clock::now() > deadline || c.eof)
            return false;
    }
}

inline Ended run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd = "",
                 int ms = 60000)
{
    Child c = start(program, args, cwd);
    return finish(c, ms);
}

// The configuration of a run that a test stops and resumes: FileRoot `out`,
// the state files in `state_dir`, `workers` workers (NumberOfThreads), a
// file split at `connections` connections into at most four pieces of
// 100,000 bytes or more after a first piece of `first_piece` bytes,
// FileResume as `resume` says, and the start line `start` (as "GetFile
// <address>").
inline std::string stoppable_run_config(const std::string& out, const std::string& state_dir, int workers,
                                        int connections, bool resume, const std::string& start,
                                        long first_piece = 100000)
{
    return "FileRoot " + out + "/\nNumberOfThreads " + std::to_string(workers) +
           "\nThreadOnlineChanges off\nAutoSave 0\nConnectionTimeout 30\nMaxDocSize 100000000\n"
           "ForSaveUrlFileRun " + state_dir + "/state.url\nSavedUrlFileRun " + state_dir + "/state.crc" +
           "\nOneFileDownloadThreads " + std::to_string(connections) +
           "\nOneFileMinSize " + std::to_string(first_piece) + "\nOneFilePieceMinSize 100000\nOneFileMaxNrOfPieces 4\n"
           "FileResume " + (resume ? "on" : "off") + "\n" + start + "\n";
}

// The configuration of a site copied from the page `start` (GetWeb) into
// FileRoot `out` by `workers` workers, its links rewritten relative to
// their pages; `settings` (whole lines) stand before the start line.
inline std::string site_copy_config(const std::string& out, int workers, const std::string& start,
                                    const std::string& settings = "")
{
    return "FileRoot " + out + "/\nNumberOfThreads " + std::to_string(workers) +
           "\nThreadOnlineChanges off\nAutoSave 0\nConnectionTimeout 10\nAdjustHTML on\nSaveLinksRelative on\n" +
           settings + "GetWeb " + start + "\n";
}

// How often `piece` stands in `text`.
inline std::size_t count_of(const std::string& text, const std::string& piece)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

// The number of saved files the run's statistics report, -1 when the output
// holds no report.
inline int files_saved(const std::string& output)
{
    std::smatch m;
    static const std::regex line("Celkem ulozenych souboru: +([0-9]+)");
    return std::regex_search(output, m, line) ? std::stoi(m[1]) : -1;
}

// The bytes the run's statistics say it received (to the unit shown:
// the count is cut to it), and that unit; both -1 when the output holds
// no report.
struct ReceivedShown {
    long long bytes = -1;
    long long unit = -1;
};

inline ReceivedShown received_shown(const std::string& output)
{
    std::smatch m;
    static const std::regex line("Celkem prijatych dat: +([0-9]+) +(MB|kB|B)");
    if (!std::regex_search(output, m, line))
        return {};
    const long long unit = m[2] == "MB" ? 1024 * 1024 : m[2] == "kB" ? 1024 : 1;
    return {std::stoll(m[1]) * unit, unit};
}

inline long long received_bytes(const std::string& output) { return received_shown(output).bytes; }

// Whether the run's statistics say it received at least `bytes`, as far
// as the unit they show allows: false without a report.
inline bool received_at_least(const std::string& output, long long bytes)
{
    const ReceivedShown shown = received_shown(output);
    return shown.bytes >= 0 && shown.bytes + shown.unit > bytes;
}

}  // namespace harvel_test
