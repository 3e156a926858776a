// The seen check handed to fetch_url as its SeenCheckFn: has this address
// (with its query and POST data) been handled already, so that a request for
// it would be wasted? Answers from the visited set and registers nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/address.h"

// The CRC-32 identity of the address when it counts as new; 0 when it is
// known. `method` is a shared method constant: kMethodHead matches a visited
// entry of any kind, any other method only a downloaded one. With
// MakeWebBrowsable on, a record whose result code is 0 or below (pending,
// failed, or a negative final code) does not count as known. In a redirect
// check (`mode` 2) a known address hands its stored content type to
// `*content_type_out` (when not null; an absent type empties it). Mode 0 is
// a plain check. Safe to call while holding lock_visited.
std::uint32_t url_seen_check(const Address& address, const char* method,
                             std::optional<std::string>* content_type_out, int mode);
