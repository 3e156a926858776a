// The configured link policy in one routine: whether a found address (or a
// redirect target, or a GetWeb start address) is followed at all and, as a
// side result, whether it is downloaded (GET, or POST with POST data) or only
// probed (HEAD).
#pragma once

#include "runtime/address.h"

// Depth of the current GetWeb start address: the number of "/" in its path
// minus 1. Set by main before each GetWeb entry, read by every thread.
extern int start_path_depth;

// 1 = follow, 0 = skip, for the address `target`. `method` points at the
// caller's method variable (a shared method constant); it may be replaced.
// `referrer` is the page on which the link was found (only its scheme, host
// and port count). Reads the calling thread's Config and job mode. Suffix
// tests look at the target's path up to its first CR or LF.
int url_filter(const char** method, const Address& referrer, const Address& target);
