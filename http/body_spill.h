// Spilling a body that is stored as it came to its spool as it arrives, so
// that its length never decides the memory it takes.
#pragma once

#include <cstddef>

struct BodyBuffer;

// The held bytes are spilled once they reach this many.
constexpr std::size_t HTTP_SPILL_SIZE = std::size_t{1} << 20;

// Spills the held bytes once they reach HTTP_SPILL_SIZE. False when the body
// is to be held whole from now on: it begins as a page would (a page is
// told by its first bytes too), or the spool cannot be written (the bytes
// then stay in memory).
bool http_spill_body(BodyBuffer& body);
