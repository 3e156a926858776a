#include "runtime/body_spill.h"

#include "runtime/body_buffer.h"
#include "runtime/strings.h"

Spill spill_held_body(BodyBuffer& b)
{
    if (b.length < BODY_SPILL_SIZE)
        return Spill::Spooled;
    if (!b.spool && begins_as_html_page(buffer_held(&b)))
        return Spill::Held;
    if (buffer_spill(&b))
        return Spill::Spooled;
    return b.spool ? Spill::Failed : Spill::Held;
}

bool spill_as_read(BodyBuffer* body, bool& spool)
{
    if (!spool || !body)
        return true;
    const Spill spilled = spill_held_body(*body);
    spool = spilled == Spill::Spooled;
    return spilled != Spill::Failed;
}
