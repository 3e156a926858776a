#include "tests/support/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace testsupport {

Pty::Pty(bool untranslated_output)
{
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return;
    if (const char* name = ptsname(master))
        slave = open(name, O_RDWR | O_NOCTTY);
    if (slave >= 0 && untranslated_output) {
        termios mode;
        tcgetattr(slave, &mode);
        mode.c_oflag &= static_cast<tcflag_t>(~OPOST);
        tcsetattr(slave, TCSANOW, &mode);
    }
}

Pty::~Pty()
{
    if (slave >= 0)
        close(slave);
    if (master >= 0)
        close(master);
}

}  // namespace testsupport
