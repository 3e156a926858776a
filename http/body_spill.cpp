#include "http/body_spill.h"

#include <string_view>

#include "runtime/ascii.h"
#include "runtime/body_buffer.h"

bool http_spill_body(BodyBuffer& b)
{
    if (b.length < HTTP_SPILL_SIZE)
        return true;
    if (!b.spool && ascii_begins_with_ci(std::string_view(b.data.data(), b.length), "<html"))
        return false;
    return buffer_spill(&b);
}
