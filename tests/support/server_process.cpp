#include "tests/support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace testsupport {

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

}  // namespace testsupport
