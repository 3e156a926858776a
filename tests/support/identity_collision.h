// Two addresses on one site whose identities have equal CRC-32s but
// different texts, found by search so that tests meet such a pair for real.
#pragma once

#include <string>
#include <utility>

namespace testsupport {

// Two paths "/p<hex><suffix>" whose identities (scheme, host, port, path,
// no query, no POST data; built under the calling thread's configuration)
// have the same CRC-32 and different texts. Fails the calling test (and
// returns two empty texts) when no pair turns up, which does not happen for
// CRC-32.
std::pair<std::string, std::string> colliding_paths(const char* scheme, const char* host, int port,
                                                    const char* suffix = ".html");

}  // namespace testsupport
