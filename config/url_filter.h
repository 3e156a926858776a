// The configured link policy in one routine: whether a found address (or a
// redirect target, or a GetWeb start address) is followed at all and, as a
// side result, whether it is downloaded (GET, or POST with POST data) or only
// probed (HEAD).
#pragma once

// Depth of the current GetWeb start address: the number of "/" in its path
// minus 1. Set by main before each GetWeb entry, read by every thread.
extern int start_path_depth;

// 1 = follow, 0 = skip. `method` points at the caller's method variable (a
// shared method constant); it may be replaced. The referrer values are those
// of the page on which the link was found. Reads the calling thread's Config
// and job mode. Suffix tests look at `path` up to its first CR or LF; the
// caller's text is not changed.
int url_filter(const char** method, const char* referrer_host, const char* host, const char* path,
               const char* referrer_scheme, const char* scheme, int referrer_port, int port,
               const char* post_data, const char* query);
