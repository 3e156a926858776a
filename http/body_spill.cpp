#include "http/body_spill.h"

#include "runtime/body_buffer.h"
#include "runtime/strings.h"

bool http_spill_body(BodyBuffer& b)
{
    if (b.length < HTTP_SPILL_SIZE)
        return true;
    if (!b.spool && begins_as_html_page(buffer_held(&b)))
        return false;
    return buffer_spill(&b);
}
