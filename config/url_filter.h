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
// and port count). `job_mode` is the mode of the job that found the link
// (1 GetPage, 0 GetWeb, 2 GetFile). Reads the calling thread's Config. Suffix
// tests look at the target's path up to its first CR or LF.
int url_filter(const char** method, const Address& referrer, const Address& target, int job_mode);

// The rules that no link passes around, not even one forced past the filter
// (a playlist's EntryRef): a page from the network never leads to local
// files, a copy of a local tree keeps to that tree, and (unless FollowAllMMS
// lets an mms:// address go) with FollowOutside off, or its scheme, port and
// domain parts, a link keeps to the page's scheme, port and site. 1 = within
// them; url_filter applies them first.
int url_filter_bounds(const Address& referrer, const Address& target, int job_mode);
