// Loopback ports for the real servers that tests start.
#pragma once

#include <cstdint>

namespace testsupport {

// A port of 127.0.0.1 that was free a moment ago (0 when none was found).
uint16_t free_loopback_port();

// Whether something accepts connections on 127.0.0.1:port now.
bool loopback_accepts(uint16_t port);

}  // namespace testsupport
