// The FILE plug-in: reads a local file named by a "file://" address into the
// fetch's body, so that local pages and files are copied and processed like
// fetched ones.
#pragma once

#include <cstddef>
#include <string>

#include "runtime/fetch_types.h"

// Size of one read.
constexpr std::size_t FILE_READ_BLOCK = 10240;

// Get operation of the FILE plug-in. Uses the host and path of `parts` and
// the request's method; the whole file is read (no byte range). A missing or
// unopenable file, and anything that is not a regular file (a directory, a
// device, a pipe), is an answer: status 404, code 1. A read that fails part
// way gives status 200 with FETCH_BAD_ANSWER, so the job is retried.
FetchResult file_get(BodyBuffer** body, UrlParts& parts, const GetRequest& request);

// The local name a file:// address reads: host "/" path (just the path
// without a host), with the drive-letter forms "/C|/x" and "/C:/x" read as
// "C:/x".
std::string file_local_name(const std::string& host, const std::string& path);

// The plug-in's segment worker: every piece is read with file_get, and any
// negative code is asked again (see runtime/segment_worker.h). file_get
// never answers 206, so a split of a local file ends with its first piece.
int file_segment_worker(SegmentJob* job);
