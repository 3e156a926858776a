// The records of a split download: the job of byte ranges that belongs to
// one dispatching thread, the pieces its segment threads take one by one,
// and the piece results they post for the merge. Everything is keyed by the
// dispatching thread's id, so every crawl worker may run its own split
// download at the same time.
//
// Segment threads take pieces under lock_segment_jobs and post results
// under lock_segment_results; the dispatcher reads the job and its results
// without a lock only before the segment threads start and after they end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/thread.h"
#include "runtime/body_buffer.h"
#include "runtime/fetch_types.h"
#include "runtime/piece_layout.h"

// One byte range still to be fetched. `last` is inclusive.
struct SegmentPiece {
    int index = 0;                   // 0 for the first piece, then 1, 2, ...
    std::int64_t first = 0;
    std::int64_t last = 0;
    SourceUrl* source = nullptr;     // mirror to fetch from; null: the job's address
    int range = 0;                   // 0: the part split at first; k: the k-th range of the far end
    std::unique_ptr<SegmentPiece> next;
};

// The far end of a file, beyond the part split at first: its ranges are
// laid out into pieces one at a time, each once every piece before it is
// taken, so that a thread that ends a piece goes on with the next range at
// once while only one range's pieces wait in the list.
struct SegmentFarEnd {
    std::vector<ByteRange> ranges;
    std::size_t next = 0;             // the next range to lay out
    int next_index = 0;               // the index of its first piece
    std::int64_t piece_min_size = 1;  // as PieceLayoutInput
    int max_pieces = 1;
    SourceUrl* source = nullptr;      // the mirror of the last piece laid out
};

// What a segment thread got for one piece. The body belongs to the result
// until the merge appends and releases it.
// A result is owned by its owner's queue and never copied: its body is
// freed with it unless the merge took it first.
struct PieceResult {
    BodyBuffer* body = nullptr;
    int index = 0;                   // -1 for a body that existed before the split
    FetchResult result;
    Address address;                 // the final address the piece came from
    int overlap = 0;                 // leading bytes repeating the previous piece's end

    PieceResult() = default;
    PieceResult(const PieceResult&) = delete;
    PieceResult& operator=(const PieceResult&) = delete;
    ~PieceResult() { buffer_free(&body); }
};

// What a server without conditional ranges says, asked once more after the
// last piece, of the file's version: the one the pieces came from, another
// one, or nothing (the question failed, or a stop came first).
enum class VersionCheck { Holds, Changed, Untold };

// The ranges of one split download and everything a segment thread needs to
// fetch them as the dispatching thread would.
struct SegmentJob {
    std::unique_ptr<SegmentPiece> pieces;  // first piece still to be fetched
    std::uint32_t owner_thread = 0;
    Address address;                       // scheme, host, port, path, query, POST data
    std::optional<std::string> referer;
    const char* method = nullptr;          // shared method constant
    std::optional<std::string> if_modified_since;
    int upgrade_head = 0;
    std::string charset_in;
    char* charset_out = nullptr;           // the caller's CHARSET_NAME_SIZE area (not owned)
    int no_compression = 0;
    UrlFilterFn url_filter = nullptr;
    SeenCheckFn seen_check = nullptr;
    int job_mode = 1;
    // Handed to the requests of piece 0 when it starts the file (see
    // GetRequest::target_has_part).
    std::function<bool(const Address& target)> target_has_part;

    // The version the pieces must come from: that of the bytes the split
    // continues, else piece 0's validator and total, set by the owner before
    // the segment threads start.
    FileVersion version;
    // Where the split continues a local copy: the copy's last bytes before
    // `held_end`, handed to the request of the piece that starts there
    // (see GetRequest::held_tail).
    std::string held_tail;
    std::string held_start;  // the copy's first bytes (see GetRequest::held_start)
    std::int64_t held_end = 0;
    // Under lock_segment_jobs: the segment threads holding a piece, whether
    // a piece found the file changed, whether one failed in a way no other
    // piece can mend (it broke the join, or its bytes cannot be written), and
    // whether pieces are taken no more (after any of these, or a whole
    // answer taken, or ranges ignored).
    int active_workers = 0;
    bool changed = false;
    bool broken = false;
    bool given_up = false;
    // Under lock_segment_jobs: the file's first bytes when a piece brought
    // them, and whether a piece came from elsewhere in the file than asked
    // (no piece is taken after it; the file is fetched whole instead).
    std::string head;
    bool ranges_ignored = false;
    std::int64_t paused_ms = 0;  // the pauses its threads have made between tries
    SpoolBodyFn spool_body = nullptr;  // see GetRequest
    // Under lock_segment_jobs: laid out by the thread that finds the piece
    // list empty (see segment_worker_take).
    SegmentFarEnd far_end;
    // Run by the owner between the pieces it fetches itself (the join of
    // the pieces that are in); empty: nothing. Set before the segment
    // threads start.
    std::function<void()> between_pieces;
    // Set before the segment threads start: a whole answer to a piece
    // further on (the file's new version, where If-Range no longer
    // matches) is taken as the download. Otherwise it counts as a change
    // of the file, and the copy starts again.
    bool keep_whole_answer = false;
    // Under lock_segment_jobs: the threads inside the job's loop, whose
    // transfers a change of the file or a whole answer taken abandons; the
    // thread that took a whole answer (0: none), and that answer once read.
    std::vector<ThreadHandle> fetching;
    std::uint32_t whole_taker = 0;
    std::unique_ptr<PieceResult> whole;
    // For a server without conditional ranges (FTP): asks it once more,
    // after the last piece, whether the file is still of the job's version.
    // Set by the plug-in's segment worker on the owner's thread; null:
    // nothing to ask.
    VersionCheck (*version_holds)(const SegmentJob& job) = nullptr;
};

// Makes the owner's job (a copy of `job`, pieces dropped) and lists it; when
// the owner already has one, that one is returned and `job` is ignored.
SegmentJob* segment_job_new(SegmentJob job);

// The owner's job, null when there is none.
SegmentJob* segment_job_find(std::uint32_t owner_thread);

// Appends a piece, or a list of them, at the end of the owner's piece list
// (before any segment thread starts). 0; -1 when the owner has no job.
int segment_piece_add(std::unique_ptr<SegmentPiece> piece, std::uint32_t owner_thread);

// The pieces of `ranges` as a list, numbered from `first_index` on; each
// takes the next mirror of the ring after `source` when there is one
// (`source` is left at the last one taken).
std::unique_ptr<SegmentPiece> segment_pieces_of(const std::vector<ByteRange>& ranges, int first_index,
                                                SourceUrl*& source);

// Takes the first piece off the job's list under lock_segment_jobs; null
// when the list is empty.
std::unique_ptr<SegmentPiece> segment_piece_take(SegmentJob* job);

// The piece take of a segment thread: like segment_piece_take, and counts
// the thread among the job's active workers while it holds pieces (`active`
// is the thread's own flag). A thread that finds no piece stops counting.
// An empty list is filled with the pieces of the next far range first,
// unless the job stopped taking pieces.
std::unique_ptr<SegmentPiece> segment_worker_take(SegmentJob* job, bool& active);

// A thread whose piece keeps being refused for the server's load hands the
// piece back to the front of the list and stops, so the copy goes on with
// fewer connections. Refused (false, the piece stays with the caller) for
// the last active thread. The piece is moved only when accepted.
bool segment_worker_step_back(SegmentJob* job, std::unique_ptr<SegmentPiece>& piece, bool& active);

// The part of a wanted pause that keeps the job's pauses within `budget`
// (below 0: no bound; all of it), added to them; 0 when nothing is left.
std::int64_t segment_job_take_pause(SegmentJob* job, std::int64_t wanted, std::int64_t budget);

// The ranges of the far end laid out so far.
std::size_t segment_job_far_ranges_begun(SegmentJob* job);

// A thread that ends while it still counts as active stops counting.
void segment_worker_leave(SegmentJob* job, bool& active);

// A piece came from another version of the file than piece 0: no further
// piece is taken, and the transfers of the other threads inside the job's
// loop are abandoned at once (their sockets shut down).
void segment_job_mark_changed(SegmentJob* job);
bool segment_job_changed(SegmentJob* job);

// The calling thread enters and leaves the job's loop; while inside, its
// transfer is abandoned when another thread finds the file changed or takes
// a whole answer.
void segment_job_enter(SegmentJob* job);
void segment_job_exit(SegmentJob* job);

// The calling thread takes a whole answer to a piece further on as the
// download: true for the first thread that asks while the file is not
// known to have changed. No further piece is taken, and the other threads'
// transfers are abandoned.
bool segment_job_take_whole(SegmentJob* job);
// The taker's answer once read: the body moves into the job.
void segment_job_keep_whole(SegmentJob* job, BodyBuffer** body, FetchResult&& result, const Address& final_address);
// Hands the kept whole answer to the caller; null when there is none.
std::unique_ptr<PieceResult> segment_job_whole(SegmentJob* job);
// Whether answers to the calling thread are no longer wanted: the file
// changed, another thread took a whole answer, or the job was given up.
bool segment_job_settled(SegmentJob* job);

// A piece failed in a way no other piece can mend: no further piece is
// taken, the pieces left are dropped, and the tries of the pieces under way
// end (their bytes could not be joined): a thread pausing before its next
// try wakes and posts what it has.
void segment_job_give_up(SegmentJob* job);

// A piece's bytes came from elsewhere in the file than it asked for (a
// server that ignores where a transfer is to start): no further piece is
// taken.
void segment_job_mark_ranges_ignored(SegmentJob* job);
bool segment_job_ranges_ignored(SegmentJob* job);

// The file's first bytes as far as the job knows them (empty: not known);
// the first bytes given are kept, later ones ignored.
std::string segment_job_head(SegmentJob* job);
void segment_job_keep_head(SegmentJob* job, std::string_view bytes);

// Unlists and frees the owner's job with its remaining pieces.
void segment_job_remove(std::uint32_t owner_thread);

// Posts the outcome of a piece: the body moves into the result (*body is
// set to null), the result record is moved. 0.
int segment_result_post(BodyBuffer** body, FetchResult&& result, int index, std::uint32_t owner_thread,
                        const Address& final_address, int overlap);

// The owner's results in the order of posting; the n-th (n = -1: the last
// one), null when there is none.
PieceResult* segment_results_head(std::uint32_t owner_thread);
PieceResult* segment_result_nth(int n, std::uint32_t owner_thread);

// The first result of the owner's queue with the given piece index, null when
// there is none (the merges walk the pieces in index order with it).
PieceResult* segment_result_of_index(int index, std::uint32_t owner_thread);

// Frees every result of the owner (bodies still held are freed too) and the
// owner's queue.
void segment_result_remove_all(std::uint32_t owner_thread);

// The merge of the HTTP and FTP plug-ins: the earlier body (indices -1, -2,
// ...), then pieces 0, 1, 2, ... in index order appended to *target. The
// merged record is piece 0's with the later pieces' byte counts (of the pieces joined)
// and requests (of every piece) added.
//
// A merged body is only whole when every piece came whole: the merge fails
// (a negative code; the status of the piece that broke it) at the first
// piece that did not answer 206, or whose code is 0 or below (a piece that
// was not modified excepted), or when an index is missing while later pieces
// exist. A failing 206 piece's bytes are appended (they continue the body
// byte for byte, so the retry resumes after them); a piece of another status
// adds nothing. Pieces whose Content-Encoding differs from the first body's
// give code -1 and no_decode NO_DECODE_MIXED_ENCODINGS.
FetchResult merge_segments(FetchResult* out, BodyBuffer** target, std::uint32_t owner_thread);

// Bytes that cannot be joined (a spool that cannot take them) fail the
// merge as a broken piece does.
//
// SegmentJoin makes the same merge while the pieces are still coming: each
// step appends the pieces posted since, in index order, up to the first
// that is not in yet, so that the joins are made while the network works;
// finish() joins the rest and gives the merged record.
class SegmentJoin {
public:
    explicit SegmentJoin(std::uint32_t owner_thread) : owner_(owner_thread) {}

    // Appends to *target what is in. False once the merge is broken: the
    // pieces still to come can add nothing.
    bool step(BodyBuffer** target);
    // The merge_segments record, once every piece is posted (a failure
    // when nothing was).
    FetchResult finish(BodyBuffer** target);

private:
    struct Encoding {
        std::optional<std::string> reference;
        bool mixed = false;
        void check(const PieceResult& piece);
    };

    // Joins the earlier bodies (indices -1, -2, ...) first.
    void begin(BodyBuffer** target);
    bool join_earlier(BodyBuffer** target);

    std::uint32_t owner_;
    int next_ = 0;             // the index of the next piece to join
    bool earlier_done_ = false;
    bool started_ = false;     // merged_ holds the first piece's record
    bool appending_ = true;    // no piece broke the merge yet
    bool refused_ = false;     // the earlier bodies could not all be joined
    FetchResult merged_;
    Encoding encoding_;
};
