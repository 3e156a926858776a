// A pseudo-terminal pair for tests of terminal handling: the slave side is
// what the program writes to or reads keys from, the master side what a
// terminal would show or type. Either descriptor is -1 when it could not be
// opened; both are closed at the end.
#pragma once

namespace testsupport {

struct Pty {
    // With `untranslated_output` the slave's output processing is switched
    // off, so that the master reads the bytes exactly as written (no "\n" to
    // "\r\n").
    explicit Pty(bool untranslated_output = false);
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int master = -1;
    int slave = -1;
};

}  // namespace testsupport
