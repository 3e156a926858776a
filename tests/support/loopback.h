// Loopback ports for the real servers that tests start.
#pragma once

#include <cstdint>

namespace testsupport {

// A port of 127.0.0.1 that was free a moment ago (0 when none was found).
uint16_t free_loopback_port();

// Whether something accepts connections on 127.0.0.1:port now.
bool loopback_accepts(uint16_t port);

// A socket listening on a free port of 127.0.0.1 (close-on-exec, the address
// reusable at once), its port in *port; -1 when none could be made.
int loopback_listen(uint16_t* port, int backlog = 16);

// A port of 127.0.0.1 that refuses every connection while this lives: bound
// but not listening, so no test running beside it can take it (unlike a port
// freed a moment ago). port() is 0 when none could be made.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace testsupport
