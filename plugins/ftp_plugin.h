// The FTP plug-in: files and directory listings over a control connection
// that each thread keeps open from fetch to fetch, with a passive data
// connection per transfer. A listing becomes a page of links whose entries a
// GetWeb run follows.
#pragma once

#include <cstdint>

#include "runtime/fetch_types.h"
#include "runtime/segments.h"

// Most bytes of one read on a data connection: a large file takes few
// calls.
constexpr std::int64_t FTP_READ_BLOCK = 256 * 1024;

// Most of the file's first bytes that a transfer from past the first byte
// is compared with, to tell a server that ignores REST: as many as a
// request carries of them.
constexpr std::int64_t FTP_START_CHECK_BYTES = FETCH_FILE_START_BYTES;

// Most bytes a listing may have, whatever MaxDocSize says (a listing is a
// page, and pages are not refused by size).
constexpr std::int64_t FTP_LISTING_LIMIT = 16 * 1024 * 1024;

// Longest pause of a segment thread between two logins that the server
// refused while no other thread of the download could take its piece.
constexpr std::int64_t FTP_REFUSED_PAUSE_CAP_MS = 2000;

// How often the version of a split download's file is asked once its last
// piece is in, when the server refuses the session, and the pause after
// the n-th refusal (n times this many milliseconds).
constexpr int FTP_VERSION_QUESTION_TRIES = 8;
constexpr std::int64_t FTP_VERSION_QUESTION_PAUSE_MS = 150;

// Get operation of the FTP plug-in. A path ending in "/" (or one the server
// calls a directory) is listed; on success the path then ends with "/".
// The request's range (range_start, range_end inclusive, 0: to the end) is
// asked with REST and read exactly; the bytes are appended to *body, which
// may hold the earlier part of the file.
FetchResult ftp_get(BodyBuffer** body, UrlParts& parts, const GetRequest& request);

// Thread procedure of the segment threads of a split FTP download: the
// shared segment loop with ftp_get, where only failures are asked again
// (see runtime/segment_worker.h), and a piece that turns out to be the
// file's start over again (a server that takes REST and ignores it) ends
// the split: the file is then fetched whole.
int ftp_segment_worker(SegmentJob* job);

// Closes the calling thread's control and data connections (no QUIT). 0.
int ftp_thread_cleanup();

// A thread's end: its control connection is parked for the next thread to
// the same server (see ftp_connection_park). 0.
int ftp_thread_end();
