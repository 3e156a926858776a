// Real servers started by tests as child processes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// Starts `argv` (argv[0] a full path) as a server of the test: it ends with
// the test program, however that ends; it starts with no signal blocked and
// SIGPIPE at its default, reads /dev/null, and writes both output streams to
// the file `output` (appended; /dev/null when empty). The child's pid, -1
// when it could not be made.
pid_t start_server_process(const std::vector<std::string>& argv, const std::string& output = "");

}  // namespace testsupport
