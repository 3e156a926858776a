#include <gtest/gtest.h>

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/terminal.h"
#include "platform/thread.h"
#include "tests/support/pty.h"

namespace {

struct KeyCase {
    const char* name;
    std::string bytes;
    uint16_t character;
    uint16_t virtual_key;
    uint32_t state;
};

class KeyDecoding : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyDecoding, BytesBecomeOneKeyPress)
{
    const KeyCase& c = GetParam();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    close(p[1]);
    KeyEvent key;
    ASSERT_EQ(terminal_read_key(p[0], &key), 1);
    EXPECT_EQ(key.key_down, 1u);
    EXPECT_EQ(key.repeat_count, 1u);
    EXPECT_EQ(key.character, c.character);
    EXPECT_EQ(key.virtual_key_code, c.virtual_key);
    EXPECT_EQ(key.control_key_state, c.state);
    // Nothing of the sequence is left over.
    EXPECT_EQ(terminal_read_key(p[0], &key), 0);
    close(p[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyDecoding,
    ::testing::Values(KeyCase{"plus", "+", '+', 0xBB, 0}, KeyCase{"alt_plus", "\x1b+", '+', 0xBB, KEY_STATE_LEFT_ALT},
                      KeyCase{"alt_minus", "\x1b-", '-', 0xBD, KEY_STATE_LEFT_ALT},
                      KeyCase{"letter", "a", 'a', 'A', 0}, KeyCase{"ctrl_a", "\x01", 1, 'A', KEY_STATE_LEFT_CTRL},
                      KeyCase{"alt_ctrl_b", "\x1b\x02", 2, 'B', KEY_STATE_LEFT_ALT | KEY_STATE_LEFT_CTRL},
                      KeyCase{"enter", "\r", 13, 13, 0}, KeyCase{"newline_as_enter", "\n", 13, 13, 0},
                      KeyCase{"backspace", "\x7f", 8, 8, 0}, KeyCase{"escape_alone", "\x1b", 0x1B, 0x1B, 0},
                      KeyCase{"arrow_up", "\x1b[A", 0, KEY_CODE_UP, 0},
                      KeyCase{"arrow_left_ss3", "\x1bOD", 0, KEY_CODE_LEFT, 0},
                      KeyCase{"function_key", "\x1b[15~", 0, 0, 0},
                      KeyCase{"utf8_letter", "\xc4\x8d", 0x010D, 0, 0},
                      KeyCase{"alt_utf8", "\x1b\xc3\xa9", 0x00E9, 0, KEY_STATE_LEFT_ALT},
                      KeyCase{"broken_utf8", "\xc4", '?', 0, 0}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST(Terminal, ReadingKeysEndsWhenTheThreadIsStopped)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ThreadHandle reader = platform_thread_create(
        [](void* arg) -> int {
            KeyEvent key;
            return terminal_read_key(*static_cast<int*>(arg), &key);
        },
        &p[0]);
    platform_thread_resume(reader);
    EXPECT_FALSE(platform_thread_wait(reader, 100));
    platform_thread_request_stop(reader);
    ASSERT_TRUE(platform_thread_wait(reader, 5000));
    EXPECT_EQ(platform_thread_exit_code(reader), -1);
    close(p[0]);
    close(p[1]);
}

TEST(Terminal, ColourSequencesOfTheConsoleColours)
{
    struct {
        uint16_t attributes;
        const char* sequence;
    } cases[] = {
        {15, "\x1b[97;40m"},  // white
        {12, "\x1b[91;40m"},  // bright red
        {8, "\x1b[90;40m"},   // grey
        {4, "\x1b[31;40m"},   // dark red
        {7, "\x1b[37;40m"},
        {0x1F, "\x1b[97;44m"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(terminal_colour_sequence(c.attributes), c.sequence) << c.attributes;
}

TEST(Terminal, TitleAndCursorSequences)
{
    EXPECT_EQ(terminal_title_sequence("a\x1b]0;evil\x07z"), "\x1b]0;a]0;evilz\x07");
    EXPECT_EQ(terminal_goto_sequence(68, 2), "\x1b[2;68H");
    EXPECT_EQ(terminal_goto_sequence(0, -3), "\x1b[1;1H");
}

// U+009C (ST) in UTF-8 would end the title's sequence in a UTF-8 terminal.
TEST(Terminal, TitleSequenceDropsC1ControlsInUtf8Form)
{
    EXPECT_EQ(terminal_title_sequence("x\xc2\x9cy\xc2\xa9"), "\x1b]0;xy\xc2\xa9\x07");
}

using testsupport::Pty;

TEST(Terminal, RawModeKeepsInterruptsAndComesBackAtExit)
{
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    EXPECT_TRUE(terminal_is_tty(pty.slave));
    termios before;
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    ASSERT_TRUE(terminal_raw_begin(pty.slave));
    termios raw;
    ASSERT_EQ(tcgetattr(pty.slave, &raw), 0);
    EXPECT_EQ(raw.c_lflag & ICANON, 0u);
    EXPECT_EQ(raw.c_lflag & ECHO, 0u);
    EXPECT_NE(raw.c_lflag & ISIG, 0u);

    // A key typed on the terminal arrives at once, without a newline.
    ASSERT_EQ(write(pty.master, "\x1b+", 2), 2);
    KeyEvent key;
    ASSERT_EQ(terminal_read_key(pty.slave, &key), 1);
    EXPECT_EQ(key.character, '+');
    EXPECT_EQ(key.control_key_state, KEY_STATE_LEFT_ALT);

    platform_run_exit_hooks();
    termios after;
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    terminal_raw_end();  // a second end does nothing
}

// After Ctrl+Z the shell takes the terminal back in line mode; fg sends
// SIGCONT, which puts the keyboard's mode back. Once the raw mode has ended,
// SIGCONT leaves the terminal alone.
TEST(Terminal, RawModeComesBackWhenTheProgramIsContinued)
{
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    termios before;
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    ASSERT_TRUE(terminal_raw_begin(pty.slave));
    termios line_mode = before;
    line_mode.c_lflag |= ICANON | ECHO;
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &line_mode), 0);

    ASSERT_EQ(kill(getpid(), SIGCONT), 0);
    termios now;
    ASSERT_EQ(tcgetattr(pty.slave, &now), 0);
    EXPECT_EQ(now.c_lflag & ICANON, 0u);
    EXPECT_EQ(now.c_lflag & ECHO, 0u);

    terminal_raw_end();
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &line_mode), 0);
    ASSERT_EQ(kill(getpid(), SIGCONT), 0);
    ASSERT_EQ(tcgetattr(pty.slave, &now), 0);
    EXPECT_NE(now.c_lflag & ICANON, 0u);
}

TEST(Terminal, PipeIsNoTerminal)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_FALSE(terminal_is_tty(p[1]));
    EXPECT_EQ(terminal_width(p[1]), 80);
    close(p[0]);
    close(p[1]);
}

}  // namespace
