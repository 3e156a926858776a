// Addresses for tests, from texts the way the old field-by-field calls gave
// them: a null query or POST data is absent, an empty one is present.
#pragma once

#include <optional>

#include "runtime/address.h"

namespace testsupport {

inline Address address_of(const char* scheme, const char* host, int port, const char* path = "",
                          const char* query = nullptr, const char* post_data = nullptr)
{
    Address a{scheme ? scheme : "", host ? host : "", port, path ? path : "", std::nullopt, std::nullopt};
    if (query) a.query = query;
    if (post_data) a.post_data = post_data;
    return a;
}

}  // namespace testsupport
