// Real servers started by tests as child processes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Starts `argv` (argv[0] a full path) as a server of the test: it ends with
// the test program, however that ends; it starts with no signal blocked and
// SIGPIPE at its default, reads /dev/null, and writes both output streams to
// the file `output` (appended; /dev/null when empty). The child's pid, -1
// when it could not be made.
pid_t start_server_process(const std::vector<std::string>& argv, const std::string& output = "");

// Whether the server `pid` listens on 127.0.0.1:port. The port was free
// when it was chosen, but another process may have taken it since: only a
// listening socket that the server itself holds counts, and no connection
// is made to whoever else may listen there (a connection only where the
// kernel's tables cannot be read).
bool server_process_listens(pid_t pid, uint16_t port);

// Waits (at most ten seconds) until the server `pid` listens on its port;
// false when it did not, with `pid` -1 when it ended meanwhile.
bool wait_server_listening(pid_t& pid, uint16_t port);

// Stops the server `pid` with `signal`, then SIGKILL when it lingers
// beyond five seconds, waits for it and sets `pid` to -1 (nothing when it
// is not above 0).
void stop_server_process(pid_t& pid, int signal);

// Starts a server on a free port of 127.0.0.1 and waits until it listens,
// trying a few ports (another process may take a free one first):
// `command(port)` writes the server's configuration for that port and gives
// its command line. A server that does not come up is stopped with
// `stop_signal`. False when none listened; `fork_failed` tells why.
bool start_on_free_port(pid_t& pid, uint16_t& port,
                        const std::function<std::vector<std::string>(uint16_t)>& command, const std::string& output,
                        int stop_signal, bool& fork_failed);

// A directory mounted over another in a mount namespace of the server's
// own: a daemon that serves a fixed directory then serves the test's, and
// nothing outside the server sees the change.
struct BindMount {
    std::string from;
    std::string onto;
};

// An inetd for one daemon that serves a connection on its standard input
// and output: listens on a free port of 127.0.0.1 (in `port`) and runs
// `argv` for every connection it accepts, the connection as the daemon's
// standard input and output, its errors appended to `output`. With `mount`,
// the listener first moves into a mount namespace of its own with that
// mount. The listener's pid once it accepts, -1 when it could not be set up
// (`why` tells). The listener and its daemons end with the test program;
// stop_server_process stops the listener, and its daemons with it.
pid_t start_inetd_process(const std::vector<std::string>& argv, const std::string& output,
                          const std::optional<BindMount>& mount, uint16_t& port, std::string& why);

}  // namespace testsupport
