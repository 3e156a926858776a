// Spilling a body that is stored as it came to its spool as it arrives, so
// that its length never decides the memory it takes.
#pragma once

#include <cstddef>

struct BodyBuffer;

// The held bytes are spilled once they reach this many.
constexpr std::size_t BODY_SPILL_SIZE = std::size_t{1} << 20;

// What became of a body's held bytes.
enum class Spill {
    Spooled,  // spilled (or not yet worth it): go on spilling
    Held,     // the body is held whole from now on: it begins as a page
              // would (a page is told by its first bytes too), or no spool
              // can be made for it
    Failed,   // the spool could not take them: the bytes cannot be stored
};

// Spills the held bytes once they reach BODY_SPILL_SIZE. A failed write
// leaves them held after the spooled ones, so the body stays a true prefix.
Spill spill_held_body(BodyBuffer& body);

// The step a reader takes before each read while `spool` is set: spills
// what is held (spill_held_body), and clears `spool` once the body is to be
// held whole. False when the spool could not take the bytes.
bool spill_as_read(BodyBuffer* body, bool& spool);
