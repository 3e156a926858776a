#include "runtime/segments.h"

#include <algorithm>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/file_store.h"
#include "runtime/locks.h"

namespace {

// Every list below is reached only under its lock: other owners add and
// remove their own entries at any time, so even an owner that reads its own
// job or results takes the lock for the walk.
std::list<std::unique_ptr<SegmentJob>>& segment_jobs()
{
    static std::list<std::unique_ptr<SegmentJob>> jobs;
    return jobs;
}

struct ResultQueue {
    std::uint32_t owner_thread = 0;
    std::vector<std::unique_ptr<PieceResult>> results;  // in the order of posting
};

std::list<ResultQueue>& result_queues()
{
    static std::list<ResultQueue> queues;
    return queues;
}

// The caller holds lock_segment_results.
ResultQueue* queue_of(std::uint32_t owner_thread)
{
    for (ResultQueue& q : result_queues())
        if (q.owner_thread == owner_thread) return &q;
    return nullptr;
}

// A piece adds nothing that can be joined unless it answered with a range,
// and its bytes are whole unless its code says otherwise; a piece that was
// not modified stands as it is.
bool piece_breaks_merge(const FetchResult& r)
{
    return r.status != 206 || (r.code <= 0 && r.code != FETCH_NOT_MODIFIED);
}

// The bytes the merge appends: the earlier bodies, then the pieces from
// `first_index` up to the first that breaks the merge. Knowing them first
// lets the target be made in one block instead of growing once per piece.
std::int64_t merged_size(std::uint32_t owner_thread, int first_index)
{
    std::int64_t total = 0;
    for (int i = -1; const PieceResult* r = segment_result_of_index(i, owner_thread); --i)
        total += buffer_total(r->body);
    for (int j = first_index; const PieceResult* r = segment_result_of_index(j, owner_thread); ++j) {
        const bool breaks = piece_breaks_merge(r->result);
        if (r->body && !(breaks && r->result.status != 206))
            total += buffer_total(r->body);
        if (breaks) break;
    }
    return total;
}

// False when the bytes could not all be joined (a spool that cannot take
// them): the target then holds what came before them, and perhaps their
// first part, in order.
bool append_body(BodyBuffer** target, BodyBuffer*& piece, std::int64_t& reserve)
{
    const BodyBuffer* body = piece;
    if (!body || buffer_total(body) == 0) return true;
    // Spooled bytes go from file to file, never through memory.
    if (body->spool || (*target && (*target)->spool)) return buffer_join(target, &piece);
    const auto n = static_cast<std::int64_t>(body->length);
    if (*target) {
        // A join made a few pieces at a time doubles the block at most, not
        // by a step that itself doubles with every growth.
        const std::size_t held = (*target)->length;
        buffer_reserve(target, std::max(held + body->length, 2 * held));
        buffer_append(target, body->data.data(), n, n);
    } else {
        // The first append sizes a new target for everything that follows.
        buffer_append(target, body->data.data(), n, std::max(n, reserve));
    }
    reserve = 0;
    return true;
}

// Whether the owner posted a piece beyond `index` (a gap before it means
// bytes in the middle are missing).
bool later_piece_exists(int index, std::uint32_t owner_thread)
{
    LockGuard guard(lock_segment_results, unlock_segment_results);
    const ResultQueue* q = queue_of(owner_thread);
    return q && std::any_of(q->results.begin(), q->results.end(),
                            [&](const std::unique_ptr<PieceResult>& r) { return r->index > index; });
}

}  // namespace

SegmentJob* segment_job_new(SegmentJob job)
{
    LockGuard guard(lock_segment_jobs, unlock_segment_jobs);
    for (const std::unique_ptr<SegmentJob>& j : segment_jobs())
        if (j->owner_thread == job.owner_thread) return j.get();
    job.pieces.reset();
    segment_jobs().push_back(std::make_unique<SegmentJob>(std::move(job)));
    return segment_jobs().back().get();
}

SegmentJob* segment_job_find(std::uint32_t owner_thread)
{
    LockGuard guard(lock_segment_jobs, unlock_segment_jobs);
    for (const std::unique_ptr<SegmentJob>& j : segment_jobs())
        if (j->owner_thread == owner_thread) return j.get();
    return nullptr;
}

int segment_piece_add(std::unique_ptr<SegmentPiece> piece, std::uint32_t owner_thread)
{
    LockGuard guard(lock_segment_jobs, unlock_segment_jobs);
    SegmentJob* job = segment_job_find(owner_thread);
    if (!job) return -1;
    std::unique_ptr<SegmentPiece>* end = &job->pieces;
    while (*end) end = &(*end)->next;
    *end = std::move(piece);
    return 0;
}

std::unique_ptr<SegmentPiece> segment_pieces_of(const std::vector<ByteRange>& ranges, int first_index,
                                                SourceUrl*& source)
{
    std::unique_ptr<SegmentPiece> list;
    std::unique_ptr<SegmentPiece>* end = &list;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (source) source = source->next;
        auto piece = std::make_unique<SegmentPiece>();
        piece->index = first_index + static_cast<int>(i);
        piece->first = ranges[i].first;
        piece->last = ranges[i].last;
        piece->source = source;
        *end = std::move(piece);
        end = &(*end)->next;
    }
    return list;
}

std::unique_ptr<SegmentPiece> segment_piece_take(SegmentJob* job)
{
    if (!job) return nullptr;
    LockGuard guard(lock_segment_jobs, unlock_segment_jobs);
    std::unique_ptr<SegmentPiece> piece = std::move(job->pieces);
    if (piece) job->pieces = std::move(piece->next);
    return piece;
}

namespace {

// The pieces of the next far range with any in the empty list; the caller
// holds lock_segment_jobs.
void lay_out_far_range(SegmentJob& job)
{
    SegmentFarEnd& far = job.far_end;
    while (!job.pieces && far.next < far.ranges.size()) {
        const ByteRange range = far.ranges[far.next++];
        PieceLayoutInput in;
        in.piece0_last = range.first - 1;
        in.total = range.last + 1;
        in.piece_min_size = far.piece_min_size;
        in.max_pieces = far.max_pieces;
        const std::vector<ByteRange> pieces = piece_layout(in).pieces;
        job.pieces = segment_pieces_of(pieces, far.next_index, far.source);
        far.next_index += static_cast<int>(pieces.size());
        for (SegmentPiece* p = job.pieces.get(); p; p = p->next.get()) p->range = static_cast<int>(far.next);
    }
}

}  // namespace

std::unique_ptr<SegmentPiece> segment_worker_take(SegmentJob* job, bool& active)
{
    if (!job) return nullptr;
    LockGuard guard(lock_segment_jobs, unlock_segment_jobs);
    std::unique_ptr<SegmentPiece> piece;
    if (!job->given_up) {
        lay_out_far_range(*job);
        piece = std::move(job->pieces);
        if (piece) job->pieces = std::move(piece->next);
    }
    if (piece && !active) ++job->active_workers;
    if (!piece && active) --job->active_workers;
    active = piece != nullptr;
    return piece;
}

bool segment_worker_step_back(SegmentJob* job, std::unique_ptr<SegmentPiece>& piece, bool& active)
{
    if (!job || !piece || !active) return false;
    LockGuard guard(lock_segment_jobs, unlock_segment_jobs);
    // Another active thread takes the piece before it can end: it ends only
    // after finding the list empty under this same lock.
    if (job->active_workers <= 1 || job->given_up) return false;
    piece->next = std::move(job->pieces);
    job->pieces = std::move(piece);
    --job->active_workers;
    active = false;
    return true;
}

std::int64_t segment_job_take_pause(SegmentJob* job, std::int64_t wanted, std::int64_t budget)
{
    if (!job || wanted <= 0) return 0;
    LockGuard guard(lock_segment_jobs, unlock_segment_jobs);
    const std::int64_t ms = budget < 0 ? wanted : std::min(wanted, std::max<std::int64_t>(0, budget - job->paused_ms));
    job->paused_ms += ms;
    return ms;
}

std::size_t segment_job_far_ranges_begun(SegmentJob* job)
{
    if (!job) return 0;
    LockGuard guard(lock_segment_jobs, unlock_segment_jobs);
    return job->far_end.next;
}

void segment_worker_leave(SegmentJob* job, bool& active)
{
    if (!job || !active) return;
    LockGuard guard(lock_segment_jobs, unlock_segment_jobs);
    --job->active_workers;
    active = false;
}

namespace {

// The threads inside the job's loop other than the caller; the caller
// holds lock_segment_jobs.
std::vector<ThreadHandle> other_threads(const SegmentJob& job)
{
    const ThreadHandle self = platform_current_thread();
    std::vector<ThreadHandle> others;
    for (const ThreadHandle& t : job.fetching)
        if (t != self) others.push_back(t);
    return others;
}

// Ends the taking of pieces under the held lock and drops the pieces left;
// with `abandon`, the transfers of the other threads end too, as their
// bytes can no longer be used.
void stop_taking_locked(SegmentJob& job, LockGuard& guard, bool abandon)
{
    job.given_up = true;
    std::unique_ptr<SegmentPiece> gone = std::move(job.pieces);
    const std::vector<ThreadHandle> others = abandon ? other_threads(job) : std::vector<ThreadHandle>{};
    guard.release();
    // A thread that had not opened its socket yet asks nothing more: its
    // loop finds the job settled before its next request, and an answer
    // already on its way is refused at its head.
    for (const ThreadHandle& t : others) platform_thread_interrupt_sockets(t);
    while (gone) gone = std::move(gone->next);  // freed one node at a time, after the lock
}

// Ends the taking of pieces, with the flag of its cause raised when it has
// one, and drops the pieces left; with `abandon`, the first to raise the
// flag also ends the other threads' transfers.
void stop_taking(SegmentJob* job, bool SegmentJob::*cause, bool abandon = false)
{
    if (!job) return;
    LockGuard guard(lock_segment_jobs, unlock_segment_jobs);
    const bool first = cause && !(job->*cause);
    if (cause) job->*cause = true;
    stop_taking_locked(*job, guard, abandon && first);
}

bool flag_of(SegmentJob* job, bool SegmentJob::*flag)
{
    if (!job) return false;
    LockGuard guard(lock_segment_jobs, unlock_segment_jobs);
    return job->*flag;
}

}  // namespace

void segment_job_mark_changed(SegmentJob* job) { stop_taking(job, &SegmentJob::changed, true); }

void segment_job_give_up(SegmentJob* job) { stop_taking(job, &SegmentJob::broken); }

bool segment_job_changed(SegmentJob* job) { return flag_of(job, &SegmentJob::changed); }

void segment_job_mark_ranges_ignored(SegmentJob* job) { stop_taking(job, &SegmentJob::ranges_ignored); }

bool segment_job_ranges_ignored(SegmentJob* job) { return flag_of(job, &SegmentJob::ranges_ignored); }

void segment_job_enter(SegmentJob* job)
{
    if (!job) return;
    ThreadHandle self = platform_current_thread();
    LockGuard guard(lock_segment_jobs, unlock_segment_jobs);
    job->fetching.push_back(std::move(self));
}

void segment_job_exit(SegmentJob* job)
{
    if (!job) return;
    const ThreadHandle self = platform_current_thread();
    LockGuard guard(lock_segment_jobs, unlock_segment_jobs);
    auto it = std::find(job->fetching.begin(), job->fetching.end(), self);
    if (it != job->fetching.end()) job->fetching.erase(it);
}

bool segment_job_take_whole(SegmentJob* job)
{
    if (!job) return false;
    LockGuard guard(lock_segment_jobs, unlock_segment_jobs);
    if (job->changed || job->whole_taker != 0) return false;
    job->whole_taker = platform_current_thread_id();
    stop_taking_locked(*job, guard, true);
    return true;
}

void segment_job_keep_whole(SegmentJob* job, BodyBuffer** body, FetchResult&& result, const Address& final_address)
{
    if (!job) return;
    auto whole = std::make_unique<PieceResult>();
    if (body) whole->body = std::exchange(*body, nullptr);
    whole->result = std::move(result);
    whole->address = final_address;
    std::unique_ptr<PieceResult> earlier;  // freed after the lock is released
    LockGuard guard(lock_segment_jobs, unlock_segment_jobs);
    earlier = std::exchange(job->whole, std::move(whole));
    guard.release();
}

std::unique_ptr<PieceResult> segment_job_whole(SegmentJob* job)
{
    if (!job) return nullptr;
    LockGuard guard(lock_segment_jobs, unlock_segment_jobs);
    return std::move(job->whole);
}

bool segment_job_settled(SegmentJob* job)
{
    if (!job) return false;
    LockGuard guard(lock_segment_jobs, unlock_segment_jobs);
    return job->changed || job->broken ||
           (job->whole_taker != 0 && job->whole_taker != platform_current_thread_id());
}

std::string segment_job_head(SegmentJob* job)
{
    if (!job) return {};
    LockGuard guard(lock_segment_jobs, unlock_segment_jobs);
    return job->head;
}

void segment_job_keep_head(SegmentJob* job, std::string_view bytes)
{
    if (!job) return;
    LockGuard guard(lock_segment_jobs, unlock_segment_jobs);
    if (job->head.empty()) job->head = bytes;
}

void segment_job_remove(std::uint32_t owner_thread)
{
    std::unique_ptr<SegmentJob> gone;  // freed after the lock is released
    LockGuard guard(lock_segment_jobs, unlock_segment_jobs);
    auto& jobs = segment_jobs();
    auto it = std::find_if(jobs.begin(), jobs.end(),
                           [&](const std::unique_ptr<SegmentJob>& j) { return j->owner_thread == owner_thread; });
    if (it == jobs.end()) return;
    gone = std::move(*it);
    jobs.erase(it);
    // A long piece list is freed one node at a time, not by recursion.
    while (gone->pieces) gone->pieces = std::move(gone->pieces->next);
}

int segment_result_post(BodyBuffer** body, FetchResult&& result, int index, std::uint32_t owner_thread,
                        const Address& final_address, int overlap)
{
    auto piece = std::make_unique<PieceResult>();
    if (body) piece->body = std::exchange(*body, nullptr);
    piece->index = index;
    piece->result = std::move(result);
    result.redirect_crcs.clear();
    result.redirect_hops.clear();
    piece->address = final_address;
    piece->overlap = overlap;

    LockGuard guard(lock_segment_results, unlock_segment_results);
    ResultQueue* q = queue_of(owner_thread);
    if (!q) {
        result_queues().push_back(ResultQueue{owner_thread, {}});
        q = &result_queues().back();
    }
    q->results.push_back(std::move(piece));
    return 0;
}

PieceResult* segment_results_head(std::uint32_t owner_thread) { return segment_result_nth(0, owner_thread); }

PieceResult* segment_result_nth(int n, std::uint32_t owner_thread)
{
    LockGuard guard(lock_segment_results, unlock_segment_results);
    ResultQueue* q = queue_of(owner_thread);
    if (!q || q->results.empty()) return nullptr;
    const std::size_t last = q->results.size() - 1;
    const std::size_t at = n < 0 ? last : std::min(static_cast<std::size_t>(n), last);
    return q->results[at].get();
}

PieceResult* segment_result_of_index(int index, std::uint32_t owner_thread)
{
    LockGuard guard(lock_segment_results, unlock_segment_results);
    ResultQueue* q = queue_of(owner_thread);
    if (!q) return nullptr;
    for (const std::unique_ptr<PieceResult>& r : q->results)
        if (r->index == index) return r.get();
    return nullptr;
}

void segment_result_remove_all(std::uint32_t owner_thread)
{
    std::vector<std::unique_ptr<PieceResult>> gone;  // freed after the lock is released
    LockGuard guard(lock_segment_results, unlock_segment_results);
    auto& queues = result_queues();
    auto it = std::find_if(queues.begin(), queues.end(),
                           [&](const ResultQueue& q) { return q.owner_thread == owner_thread; });
    if (it == queues.end()) return;
    gone = std::move(it->results);
    queues.erase(it);
    guard.release();
}

void SegmentJoin::Encoding::check(const PieceResult& piece)
{
    // The first body's Content-Encoding is the reference; a body encoded in
    // another way cannot be decoded as one stream with the rest.
    if (!piece.body) return;
    if (!reference) reference = piece.result.content_encoding;
    else if (*reference != piece.result.content_encoding) mixed = true;
}

bool SegmentJoin::join_earlier(BodyBuffer** target)
{
    std::int64_t reserve = merged_size(owner_, 0);
    bool joined = true;
    for (int i = -1; PieceResult* r = segment_result_of_index(i, owner_); --i) {
        encoding_.check(*r);
        joined = joined && append_body(target, r->body, reserve);
        buffer_free(&r->body);
    }
    if (joined) return true;
    // Nothing can follow bytes that are not all there.
    const PieceResult* first = segment_result_of_index(0, owner_);
    merged_ = first ? first->result : FetchResult{};
    merged_.code = FETCH_FAILED;
    merged_.write_failed = true;
    return false;
}

bool SegmentJoin::step(BodyBuffer** target)
{
    // The earlier bodies are all posted before the first piece is.
    if (!earlier_done_ && segment_result_of_index(0, owner_)) begin(target);
    if (!earlier_done_) return true;
    if (refused_) return false;
    if (!segment_result_of_index(next_, owner_)) return appending_;
    std::int64_t reserve = merged_size(owner_, next_);
    for (; PieceResult* r = segment_result_of_index(next_, owner_); ++next_) {
        encoding_.check(*r);
        const bool breaks = appending_ && piece_breaks_merge(r->result);
        // A piece of another status than 206 holds no bytes of its range.
        const bool joined = appending_ && !(breaks && r->result.status != 206);
        if (!started_) {
            merged_ = r->result;
            started_ = true;
        } else {
            if (joined) merged_.received += r->result.received;
            merged_.requests_made += r->result.requests_made;
            merged_.requests_without_bytes += r->result.requests_without_bytes;
        }
        r->result.redirect_crcs.clear();
        r->result.redirect_hops.clear();
        const bool written = !joined || append_body(target, r->body, reserve);
        buffer_free(&r->body);
        if (breaks || !written) {
            appending_ = false;
            merged_.status = r->result.status;
            merged_.code = breaks && r->result.code < 0 ? r->result.code : FETCH_FAILED;
            merged_.write_failed = !written || r->result.write_failed;
        }
    }
    return appending_;
}

void SegmentJoin::begin(BodyBuffer** target)
{
    earlier_done_ = true;
    refused_ = !join_earlier(target);
}

FetchResult SegmentJoin::finish(BodyBuffer** target)
{
    if (!segment_results_head(owner_)) {
        merged_.code = FETCH_FAILED;
        return merged_;
    }
    if (!earlier_done_) begin(target);
    step(target);
    if (!refused_ && appending_ && later_piece_exists(next_, owner_)) merged_.code = FETCH_FAILED;
    if (encoding_.mixed) {
        merged_.code = FETCH_FAILED;
        merged_.no_decode = NO_DECODE_MIXED_ENCODINGS;
    }
    return merged_;
}

FetchResult merge_segments(FetchResult* out, BodyBuffer** target, std::uint32_t owner_thread)
{
    const FetchResult merged = SegmentJoin(owner_thread).finish(target);
    if (out) *out = merged;
    return merged;
}
