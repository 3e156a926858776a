#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/process.h"

namespace {

TEST(Process, ProgramDirIsTheDirectoryOfTheProgramWithATrailingSlash)
{
    const std::string dir = platform_program_dir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    EXPECT_EQ(dir.front(), '/');
    // The test programs are built next to the program itself.
    const std::string program = HARVEL_BINARY;
    EXPECT_EQ(dir, program.substr(0, program.rfind('/') + 1));
}

int g_report_fd = -1;

void hook_a()
{
    ssize_t ignored = write(g_report_fd, "a", 1);
    (void)ignored;
}

void hook_b()
{
    ssize_t ignored = write(g_report_fd, "b", 1);
    (void)ignored;
}

// Runs `body` in a child process; returns its exit status and what the hooks wrote.
std::pair<int, std::string> run_child(void (*body)())
{
    int report[2];
    if (pipe(report) != 0)
        return {-1, ""};
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        g_report_fd = report[1];
        body();
        _exit(99);
    }
    close(report[1]);
    std::string text;
    char buffer[64];
    ssize_t n;
    while ((n = read(report[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(Process, FatalExitRunsTheHooksInReverseOrderOnceAndEndsWithTheCode)
{
    const auto [code, hooks] = run_child([] {
        platform_add_exit_hook(hook_a);
        platform_add_exit_hook(hook_b);
        platform_add_exit_hook(hook_a);  // registered once
        platform_exit(7);
    });
    EXPECT_EQ(code, 7);
    EXPECT_EQ(hooks, "ba");
}

TEST(Process, NormalExitRunsTheHooksToo)
{
    const auto [code, hooks] = run_child([] {
        platform_add_exit_hook(hook_a);
        std::exit(3);
    });
    EXPECT_EQ(code, 3);
    EXPECT_EQ(hooks, "a");
}

}  // namespace
