#include "platform/terminal.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <new>

#include "platform/process.h"
#include "platform/thread.h"

namespace {

struct RawModeState {
    std::mutex mutex;
    bool active = false;
    int fd = -1;
    termios saved = {};
};

// The raw mode as the SIGCONT handler puts it back: a job stopped with
// Ctrl+Z gets the terminal back from the shell in line mode. Written only
// while the handler cannot read it (before it is installed, or while the
// flag is down); the handler reads plain copies.
struct ContinueMode {
    std::atomic<bool> active{false};
    int fd = -1;
    termios raw = {};
};
ContinueMode g_continue;

void on_continue(int)
{
    const int saved_errno = errno;
    if (g_continue.active.load()) {
        const int fd = g_continue.fd;
        // Continued in the background (bg): the terminal stays the
        // foreground's; the mode comes back at the next fg.
        const pid_t owner = tcgetpgrp(fd);
        if (owner < 0 || owner == getpgrp())
            tcsetattr(fd, TCSANOW, &g_continue.raw);
    }
    errno = saved_errno;
}

void install_continue_handler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action = {};
        action.sa_handler = on_continue;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGCONT, &action, nullptr);
    });
}

RawModeState& raw_state()
{
    alignas(RawModeState) static unsigned char storage[sizeof(RawModeState)];
    static RawModeState* state = new (storage) RawModeState();
    return *state;
}

// ANSI colour number (0..7) of a console colour's red/green/blue bits.
int ansi_hue(int colour)
{
    int hue = 0;
    if (colour & 4)
        hue |= 1;
    if (colour & 2)
        hue |= 2;
    if (colour & 1)
        hue |= 4;
    return hue;
}

constexpr int kNoByte = -1;
constexpr int kEndOfInput = -2;
constexpr int kStopped = -3;

// Next byte of `fd`, waiting at most `timeout_ms` (< 0: until one comes,
// checking for a stop request in between).
int read_byte(int fd, int timeout_ms)
{
    int waited = 0;
    for (;;) {
        if (platform_stop_requested())
            return kStopped;
        int slice = 100;
        if (timeout_ms >= 0) {
            if (waited >= timeout_ms)
                return kNoByte;
            slice = std::min(slice, timeout_ms - waited);
        }
        if (!terminal_in_foreground(fd)) {
            platform_sleep_ms(slice);
            waited += slice;
            continue;
        }
        pollfd p = {fd, POLLIN, 0};
        const int ready = poll(&p, 1, slice);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return kEndOfInput;
        }
        if (ready == 0) {
            waited += slice;
            continue;
        }
        unsigned char byte;
        const ssize_t n = read(fd, &byte, 1);
        if (n == 1)
            return byte;
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return kEndOfInput;
    }
}

// How long the rest of a key's sequence may take to arrive.
constexpr int kSequenceGapMs = 50;

void plain_key(int byte, KeyEvent* out)
{
    out->character = static_cast<uint16_t>(byte);
    if (byte == 0x7F) {
        out->character = 8;
        out->virtual_key_code = 8;
    } else if (byte == 8 || byte == 9 || byte == 13 || byte == 0x1B) {
        out->virtual_key_code = static_cast<uint16_t>(byte);
    } else if (byte == 10) {
        out->character = 13;
        out->virtual_key_code = 13;
    } else if (byte >= 1 && byte <= 26) {
        out->virtual_key_code = static_cast<uint16_t>('A' + byte - 1);
        out->control_key_state |= KEY_STATE_LEFT_CTRL;
    } else if (std::isalnum(byte)) {
        out->virtual_key_code = static_cast<uint16_t>(std::toupper(byte));
    } else if (byte == ' ') {
        out->virtual_key_code = 0x20;
    } else if (byte == '+' || byte == '=') {
        out->virtual_key_code = 0xBB;
    } else if (byte == '-' || byte == '_') {
        out->virtual_key_code = 0xBD;
    }
}

// The rest of a UTF-8 character whose lead byte is `lead`.
int utf8_key(int fd, int lead, KeyEvent* out)
{
    int extra = 0;
    uint32_t code = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        code = lead & 0x07;
    } else {
        out->character = '?';
        return 1;
    }
    for (int i = 0; i < extra; ++i) {
        const int next = read_byte(fd, kSequenceGapMs);
        if (next == kStopped)
            return -1;
        if (next < 0 || (next & 0xC0) != 0x80) {
            out->character = '?';
            return 1;
        }
        code = (code << 6) | static_cast<uint32_t>(next & 0x3F);
    }
    out->character = code <= 0xFFFF ? static_cast<uint16_t>(code) : '?';
    return 1;
}

// ESC [ ... or ESC O ...: read up to the final byte and name the key.
int escape_sequence(int fd, KeyEvent* out)
{
    for (int i = 0; i < 16; ++i) {
        const int next = read_byte(fd, kSequenceGapMs);
        if (next == kStopped)
            return -1;
        if (next < 0)
            break;
        if (next >= 0x40 && next <= 0x7E) {
            switch (next) {
            case 'A': out->virtual_key_code = KEY_CODE_UP; break;
            case 'B': out->virtual_key_code = KEY_CODE_DOWN; break;
            case 'C': out->virtual_key_code = KEY_CODE_RIGHT; break;
            case 'D': out->virtual_key_code = KEY_CODE_LEFT; break;
            default: break;
            }
            return 1;
        }
    }
    return 1;
}

}  // namespace

bool terminal_in_foreground(int fd)
{
    if (!isatty(fd))
        return true;
    const pid_t owner = tcgetpgrp(fd);
    return owner < 0 || owner == getpgrp();
}

bool terminal_is_tty(int fd) { return isatty(fd) == 1; }

int terminal_width(int fd)
{
    winsize size = {};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

std::string terminal_colour_sequence(uint16_t attributes)
{
    const int fg = attributes & 0x0F;
    const int bg = (attributes >> 4) & 0x0F;
    char text[32];
    std::snprintf(text, sizeof text, "\x1b[%d;%dm", ((fg & 8) ? 90 : 30) + ansi_hue(fg),
                  ((bg & 8) ? 100 : 40) + ansi_hue(bg));
    return text;
}

std::string terminal_goto_sequence(int column, int row)
{
    char text[32];
    std::snprintf(text, sizeof text, "\x1b[%d;%dH", row < 1 ? 1 : row, column < 1 ? 1 : column);
    return text;
}

namespace {

// Terminals in UTF-8 mode act on the C1 controls U+0080..U+009F (CSI, OSC,
// ST, ...) when they come encoded as C2 80..C2 9F, just as on ESC sequences.
bool utf8_c1_control_at(const unsigned char* p, size_t left)
{
    return left >= 2 && p[0] == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F;
}

}  // namespace

std::string terminal_title_sequence(const std::string& title)
{
    std::string text = "\x1b]0;";
    const auto* p = reinterpret_cast<const unsigned char*>(title.data());
    for (size_t i = 0; i < title.size(); ++i) {
        if (utf8_c1_control_at(p + i, title.size() - i)) {
            ++i;
            continue;
        }
        if (p[i] >= 0x20 && p[i] != 0x7F)
            text += static_cast<char>(p[i]);
    }
    text += '\x07';
    return text;
}

bool terminal_raw_begin(int fd)
{
    RawModeState& state = raw_state();
    {
        std::lock_guard<std::mutex> hold(state.mutex);
        if (state.active)
            return true;
        // A background job leaves the terminal to the foreground.
        if (!terminal_in_foreground(fd))
            return false;
        termios mode;
        if (tcgetattr(fd, &mode) != 0)
            return false;
        state.saved = mode;
        mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        mode.c_cc[VMIN] = 1;
        mode.c_cc[VTIME] = 0;
        if (tcsetattr(fd, TCSANOW, &mode) != 0)
            return false;
        state.active = true;
        state.fd = fd;
        g_continue.fd = fd;
        g_continue.raw = mode;
        g_continue.active.store(true);
        install_continue_handler();
    }
    platform_add_exit_hook(terminal_raw_end);
    return true;
}

void terminal_raw_end()
{
    RawModeState& state = raw_state();
    std::lock_guard<std::mutex> hold(state.mutex);
    if (!state.active)
        return;
    g_continue.active.store(false);
    // Put the mode back even from the background, where the change would
    // otherwise stop the process.
    sigset_t ttou, previous;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &previous);
    tcsetattr(state.fd, TCSANOW, &state.saved);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    state.active = false;
}

void terminal_discard_input(int fd)
{
    if (terminal_is_tty(fd))
        tcflush(fd, TCIFLUSH);
}

int terminal_read_key(int fd, KeyEvent* out)
{
    if (!out)
        return 0;
    *out = KeyEvent();
    out->key_down = 1;
    out->repeat_count = 1;
    const int byte = read_byte(fd, -1);
    if (byte == kStopped)
        return -1;
    if (byte < 0)
        return 0;
    if (byte != 0x1B) {
        if (byte >= 0x80)
            return utf8_key(fd, byte, out);
        plain_key(byte, out);
        return 1;
    }
    const int next = read_byte(fd, kSequenceGapMs);
    if (next == kStopped)
        return -1;
    if (next < 0) {
        plain_key(0x1B, out);
        return 1;
    }
    if (next == '[' || next == 'O')
        return escape_sequence(fd, out);
    out->control_key_state |= KEY_STATE_LEFT_ALT;
    if (next >= 0x80)
        return utf8_key(fd, next, out);
    plain_key(next, out);
    return 1;
}
