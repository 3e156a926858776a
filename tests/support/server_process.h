// Real servers started by tests as child processes.
#pragma once

#include <sys/types.h>

#include <cstdint>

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

}  // namespace testsupport
