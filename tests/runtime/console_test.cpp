#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "config/config.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "runtime/console.h"
#include "runtime/locks.h"
#include "runtime/thread_state.h"
#include "tests/support/pty.h"

namespace {

// Everything readable on `fd` until it stays quiet for a moment.
std::string drain(int fd)
{
    std::string text;
    pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, 100) == 1) {
        char buffer[65536];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

class ConsoleToPipe : public ::testing::Test {
protected:
    int p[2] = {-1, -1};
    void SetUp() override
    {
        ASSERT_EQ(pipe(p), 0);
        fcntl(p[0], F_SETFL, O_NONBLOCK);
        console_set_output(p[1], false);
    }
    void TearDown() override
    {
        console_set_output(STDOUT_FILENO, false);
        close(p[0]);
        close(p[1]);
    }
};

TEST_F(ConsoleToPipe, PrintersWritePlainText)
{
    print_msg("msg %d %s\n", 5, "x");
    print_error("err %s", "y");
    print_info("%c-%05.1f\n", 'i', 2.5);
    EXPECT_EQ(drain(p[0]), "msg 5 x\nerr yi-002.5\n");
}

TEST_F(ConsoleToPipe, NoEscapeSequenceReachesAPipe)
{
    Config* main = nullptr;
    config_set_defaults(&main, 1);
    main->thread_online_changes = 0;  // the box would be drawn on a terminal
    print_error("a\n");
    console_set_title("%s", "http://example.test/");
    console_set_foreground(CONSOLE_DARK_RED);
    console_reset_colors();
    EXPECT_EQ(show_thread_count(), 0);
    console_restore();
    EXPECT_EQ(drain(p[0]), "a\n");
    config_free();
}

TEST_F(ConsoleToPipe, MessagesOfAnyLengthArePrintedWhole)
{
    const std::string address = "http://h/" + std::string(250000, 'a');
    std::string got;
    std::thread reader([&] {
        pollfd pf = {p[0], POLLIN, 0};
        while (got.size() < address.size() + 1 && poll(&pf, 1, 5000) == 1) {
            char buffer[65536];
            const ssize_t n = read(p[0], buffer, sizeof buffer);
            if (n > 0)
                got.append(buffer, static_cast<size_t>(n));
        }
    });
    print_msg("%s\n", address.c_str());
    reader.join();
    EXPECT_EQ(got, address + "\n");
}

TEST_F(ConsoleToPipe, ThreadsNeverMixTheirLines)
{
    std::thread a([] {
        for (int i = 0; i < 200; ++i)
            print_msg("%s\n", std::string(300, 'a').c_str());
    });
    std::thread b([] {
        for (int i = 0; i < 200; ++i)
            print_error("%s\n", std::string(300, 'b').c_str());
    });
    std::string got;
    pollfd pf = {p[0], POLLIN, 0};
    while (got.size() < 400 * 301 && poll(&pf, 1, 5000) == 1) {
        char buffer[65536];
        const ssize_t n = read(p[0], buffer, sizeof buffer);
        if (n > 0)
            got.append(buffer, static_cast<size_t>(n));
    }
    a.join();
    b.join();
    ASSERT_EQ(got.size(), 400u * 301);
    for (size_t line = 0; line < 400; ++line) {
        const std::string text = got.substr(line * 301, 301);
        EXPECT_TRUE(text == std::string(300, 'a') + "\n" || text == std::string(300, 'b') + "\n") << line;
    }
}

TEST(ConsoleTitle, CaptionIsBannerCountsAndTrimmedAddress)
{
    EXPECT_EQ(console_title_text(nullptr), "Harvel v0.11 Brenvik. ");
    EXPECT_EQ(console_title_text("  http://a/b \r\n"), "Harvel v0.11 Brenvik.  - 0/0 - http://a/b");
    console_set_count_hooks([]() -> int64_t { return 12; }, []() -> int64_t { return 3; });
    EXPECT_EQ(console_title_text("http://a/\r\nb"), "Harvel v0.11 Brenvik.  - 12/3 - http://a/b");
    console_set_count_hooks(nullptr, nullptr);
}

// Bytes as written, without the newline translation.
struct Pty : testsupport::Pty {
    Pty() : testsupport::Pty(/*untranslated_output=*/true) {}
};

class ConsoleToTerminal : public ::testing::Test {
protected:
    Pty pty;
    void SetUp() override
    {
        ASSERT_GE(pty.slave, 0);
        ASSERT_TRUE(terminal_is_tty(pty.slave));
        console_set_output(pty.slave, true);
    }
    void TearDown() override
    {
        config_of_thread() = nullptr;
        console_set_output(STDOUT_FILENO, false);
    }
};

TEST_F(ConsoleToTerminal, EachPrinterWritesInItsColour)
{
    print_msg("m\n");
    print_error("e\n");
    print_info("i\n");
    EXPECT_EQ(drain(pty.master), "\x1b[97;40mm\n\x1b[91;40me\n\x1b[90;40mi\n");
}

// Text from the network that would retitle and clear the terminal shows
// as visible escapes, on a terminal and in a file alike.
TEST_F(ConsoleToTerminal, ControlBytesOfMessagesBecomeVisibleEscapes)
{
    print_msg("%s\n", "http://h/\x1b]0;owned\x07\x1b[2Jx");
    EXPECT_EQ(drain(pty.master), "\x1b[97;40mhttp://h/\\x1b]0;owned\\x07\\x1b[2Jx\n");
    console_set_title("%s", "http://h/\x1b]0;t\x07\xc2\x9b" "2J");
    EXPECT_EQ(drain(pty.master), "\x1b]0;Harvel v0.11 Brenvik.  - 0/0 - http://h/\\x1b]0;t\\x07\\u009b2J\x07");
}

TEST_F(ConsoleToPipe, ControlBytesOfMessagesBecomeVisibleEscapes)
{
    print_error("%s - %s\r\n", "ftp://h/a\x1b[2J\rb", "note\x9b");
    EXPECT_EQ(drain(p[0]), "ftp://h/a\\x1b[2J\rb - note\\x9b\r\n");
}

TEST_F(ConsoleToTerminal, TitleGoesToTheWindowCaption)
{
    console_set_title("%s", " http://a/ \r\n");
    EXPECT_EQ(drain(pty.master), "\x1b]0;Harvel v0.11 Brenvik.  - 0/0 - http://a/\x07");
    console_set_title(nullptr);
    EXPECT_EQ(drain(pty.master), "\x1b]0;Harvel v0.11 Brenvik. \x07");
}

TEST_F(ConsoleToTerminal, BoxFollowsMessagesOnlyWhenOnlineChangesAreOn)
{
    Config* main = nullptr;
    config_set_defaults(&main, 1);
    main->number_of_threads = 7;
    const int width = console_buffer_width();
    const std::string top_left = "\x1b[1;" + std::to_string(width - 12) + "H";
    const std::string middle = "\x1b[2;" + std::to_string(width - 12) + "H           7 ";

    // No configuration on this thread: no box.
    config_of_thread() = nullptr;
    print_msg("a\n");
    EXPECT_EQ(drain(pty.master).find(top_left), std::string::npos);

    // Configuration with online changes off (1): no box.
    Config copy = *main;
    copy.thread_online_changes = 1;
    config_of_thread() = &copy;
    print_msg("b\n");
    EXPECT_EQ(drain(pty.master).find(top_left), std::string::npos);

    // On (0): the box with the main record's number follows the text.
    copy.thread_online_changes = 0;
    print_msg("c\n");
    std::string out = drain(pty.master);
    const size_t text = out.find("c\n");
    const size_t box = out.find(middle);
    ASSERT_NE(text, std::string::npos);
    ASSERT_NE(box, std::string::npos) << out;
    EXPECT_LT(text, box);
    EXPECT_NE(out.find(top_left + "-------------"), std::string::npos);
    EXPECT_NE(out.find("\x1b[31;40m"), std::string::npos);  // dark red
    EXPECT_EQ(out.substr(out.size() - 2), TERMINAL_RESTORE_CURSOR);

    // The next message first blanks the old box so it cannot scroll away
    // with the text.
    print_msg("d\n");
    out = drain(pty.master);
    EXPECT_LT(out.find(top_left + std::string(13, ' ')), out.find("d\n"));

    config_of_thread() = nullptr;
    config_free();
}

TEST_F(ConsoleToTerminal, RestoreEndsAnOpenLineAndResetsColours)
{
    print_msg("no newline");
    drain(pty.master);
    EXPECT_EQ(console_cursor_x(), 11);
    console_restore();
    EXPECT_EQ(drain(pty.master), "\x1b[97;40m\n\x1b[0m");

    print_msg("done\n");
    drain(pty.master);
    console_restore();
    EXPECT_EQ(drain(pty.master), "\x1b[0m");
}

// A message printed while the restore waits for the console decides
// whether a line is open: here it ends its line, so no blank line follows.
TEST_F(ConsoleToTerminal, RestoreLooksAtTheOpenLineUnderTheConsoleLock)
{
    print_msg("open line");
    drain(pty.master);
    std::thread restorer;
    {
        LockGuard hold(lock_console, unlock_console);
        restorer = std::thread(console_restore);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        print_msg(" ends here\n");
    }
    restorer.join();
    EXPECT_EQ(drain(pty.master), "\x1b[97;40m ends here\n\x1b[0m");
}

TEST(ConsoleInit, FatalExitPutsTheTerminalsColoursBack)
{
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(pty.slave, STDOUT_FILENO);
        console_init();
        print_error("fatal");
        platform_exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
    EXPECT_EQ(drain(pty.master), "\x1b[91;40mfatal\x1b[0m");
}

TEST(ConsoleKeys, WaitKeyDeliversKeyPresses)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    console_set_input(p[0]);
    ASSERT_EQ(write(p[1], "\x1b+-", 3), 3);
    close(p[1]);
    KeyEvent key;
    ASSERT_EQ(console_wait_key(&key), &key);
    EXPECT_EQ(key.character, '+');
    EXPECT_EQ(key.control_key_state & 0x3, KEY_STATE_LEFT_ALT);
    ASSERT_EQ(console_wait_key(&key), &key);
    EXPECT_EQ(key.character, '-');
    EXPECT_EQ(key.control_key_state, 0u);
    EXPECT_EQ(console_wait_key(&key), nullptr);  // input ended
    console_set_input(STDIN_FILENO);
    close(p[0]);
}

}  // namespace
