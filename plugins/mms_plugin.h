// The MMS plug-in: schemes MMS, MMST, MMSU and MMSH (each on port 1755).
// Its get tries MMS over HTTP first for mms:// addresses, whose stream ends
// up in the fetch's body, and MMS over TCP otherwise, which writes the
// stream straight into the local file. A live broadcast is kept going by
// queueing it again under numbered file names, until a piece brings nothing
// new, the pieces reach a total, or after a number of pieces. Trim and merge join stream pieces that overlap, by finding
// where a piece's first block occurs in the data before it.
#pragma once

#include <cstdint>

#include "runtime/fetch_types.h"

// Bytes of one fetch of a stream that cannot seek (each live piece).
constexpr std::int64_t kMmsFetchSpan = 50000000;
// Attempts over HTTP before an mms:// address is tried over TCP.
constexpr int kMmsHttpAttempts = 5;
// A live broadcast goes on in at most this many pieces, and waits this long
// before each piece after its first.
constexpr int kMmsLiveMaxPieces = 1000;
constexpr int kMmsLivePauseMs = 1000;

// Test-only: the span of one fetch (0 restores kMmsFetchSpan), and the pause
// before a live broadcast's next piece (-1 restores kMmsLivePauseMs).
void mms_set_fetch_span(std::int64_t span);
void mms_set_live_pause(int ms);

FetchResult mms_get(BodyBuffer** body, UrlParts& parts, const GetRequest& request);
int mms_segment_worker(SegmentJob* job);
// Cuts the file `directory`/`name` (named as the file store names it) at the
// last place, after its start, where the n-byte `block` begins.
void mms_trim_partial_file(const char* name, const char* directory, const void* block, std::int64_t n);
FetchResult mms_merge_segments(FetchResult* out, BodyBuffer** target, std::uint32_t owner_thread);

// Forgets the live broadcasts under way (the end of a run).
void mms_live_totals_forget();
