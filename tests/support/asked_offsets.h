// Whether a test's peer was asked for a file from a given byte on: the
// stop tests serve one file over HTTP (a range site) or FTP (a scripted
// server) alike and check where the next transfer began.
#pragma once

#include <cstddef>

#include "tests/support/ftp_server.h"
#include "tests/support/range_site.h"

namespace testsupport {

// Whether the peer, `site` or else `ftp`, was asked for the file from byte
// `at` on: by a Range from there, or by a REST to there.
bool asked_from(const RangeSite* site, const ScriptedFtpServer* ftp, std::size_t at);

}  // namespace testsupport
