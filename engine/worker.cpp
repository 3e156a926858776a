#include "engine/worker.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "config/config.h"
#include "config/store_settings.h"
#include "engine/startup.h"
#include "config/url_filter.h"
#include "engine/visited.h"
#include "engine/seen_check.h"
#include "http/connection.h"
#include "http/http_get.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "runtime/body_buffer.h"
#include "runtime/console.h"
#include "runtime/file_store.h"
#include "runtime/locks.h"
#include "runtime/strings.h"
#include "runtime/threads.h"
#include "runtime/url.h"
#include "config/url_identity.h"

namespace {

int visit_kind(const char* method) { return method == kMethodHead ? VISIT_PROBED : VISIT_DOWNLOADED; }


// How long a waiting worker waits for a job before it looks whether it was
// asked to stop or whether its run is over.
constexpr std::int64_t kJobWaitMs = 1000;

// The run is over: it has started, every worker of the group waits for a
// job and nothing at all is queued, so no job can come any more.
bool run_out_of_work(int group)
{
    if (run_started.load() != 1 || idle_workers.load() != thread_group_count(group))
        return false;
    return queued_count() == 0;
}

// The end of a run is announced through its wake event, set for good, so
// that every waiting worker leaves at once instead of at its next time-out.
bool run_announced_over(Event* wake) { return event_is_set_for_good(wake); }

void announce_run_over(Event* wake) { event_set_for_good(wake); }

// The calling worker, between jobs, is the only one of its group not
// waiting, and nothing is queued: no job can come any more.
bool only_worker_awake(int group)
{
    return run_started.load() == 1 && idle_workers.load() == thread_group_count(group) - 1 &&
           queued_count() == 0;
}

bool has_job_for_me()
{
    LockGuard queue(lock_queue, unlock_queue);
    return queue_peek() != nullptr;
}

// Waiting for a job (the run has several workers). 1: go on and take a job;
// 0: end the worker.
int wait_for_job(Event* wake, std::uint32_t self, int group)
{
    idle_workers.fetch_add(1);
    if (has_job_for_me()) {
        idle_workers.fetch_sub(1);
        return 1;
    }
    // The last worker to fall idle is the one that sees the run end.
    if (run_out_of_work(group))
        announce_run_over(wake);
    for (;;) {
        const WaitResult r = run_announced_over(wake) ? WaitResult::Timeout : event_wait(wake, kJobWaitMs);
        if (run_announced_over(wake) && !has_job_for_me()) {
            idle_workers.fetch_sub(1);
            return 0;
        }
        if (r == WaitResult::Signaled)
            break;
        if (r == WaitResult::Stopped || worker_stopped() || thread_stop_requested(self, group)) {
            idle_workers.fetch_sub(1);
            return 0;
        }
        if (run_started.load() == 1 && idle_workers.load() == thread_group_count(group)) {
            announce_run_over(wake);
            idle_workers.fetch_sub(1);
            return 0;
        }
        if (has_job_for_me())
            break;
    }
    idle_workers.fetch_sub(1);
    return 1;
}

// The job of the worker on the main thread (one worker, no group), which
// has no thread data to publish it in. Guarded by lock_inflight_items.
QueueItem* inline_job = nullptr;

// The thread of the worker on the main thread while it runs, so that a stop
// can reach it (the stop is per thread), and the wait for it to leave.
struct InlineWorker {
    std::mutex mutex;
    std::condition_variable left;
    ThreadHandle thread;
};
InlineWorker g_inline;

// Takes the next job. With a group, the job is registered as the thread's
// "DataForDownload" in the same step, and no job is taken once the thread
// was stopped hard: the one stopping it asks it to stop before it collects
// the registered jobs, and the registration and the collection both hold
// lock_thread_data, so a job is either left in the queue or collected.
QueueItem* take_job(Event* wake, std::uint32_t self, int group)
{
    if (!wake) {
        // Published in the same step, so that a save finds the job either
        // queued or in progress. A stopped worker takes nothing more.
        LockGuard queue(lock_queue, unlock_queue);
        if (worker_stopped())
            return nullptr;
        QueueItem* job = queue_take();
        LockGuard inflight(lock_inflight_items, unlock_inflight_items);
        inline_job = job;
        return job;
    }
    LockGuard queue(lock_queue, unlock_queue);
    LockGuard data(lock_thread_data, unlock_thread_data);
    if (worker_stopped())
        return nullptr;
    QueueItem* job = queue_take();
    if (job)
        thread_data_add(job, kDataForDownload, item_free_data, self, group);
    return job;
}

void fill_parts(JobWork& w)
{
    QueueItem& job = *w.job;
    const Config* cfg = config_current();
    w.parts.address = job.address;
    w.parts.display_url = job.display_url;
    if (job.referer)
        w.referer = *job.referer;
    else if (cfg && cfg->force_referer)
        w.referer = cfg->force_referer;
    if (job.referer || (cfg && cfg->force_referer))
        w.parts.referer = w.referer;
    w.saved = job.address;
}

// The pending record that this job owns while it runs.
void make_pending(JobWork& w)
{
    QueueItem& job = *w.job;
    const int kind = visit_kind(job.method);
    w.identity_list = {w.identity};
    {
        LockGuard visited(lock_visited, unlock_visited);
        std::shared_ptr<VisitRecord> rec = visited_add(w.identity_list, nullptr, kind);
        if (rec && rec->refs < 2) {
            w.pending = rec;
            w.pending_reset = 1;
            rec->state = -1;
            worker_record_address(*rec, job);
            rec->error = 0;
            rec->content_type = job.content_type;
            rec->code = 0;
            rec->status = 0;
        }
    }
    if (job.force && !w.pending) {
        LockGuard visited(lock_visited, unlock_visited);
        VisitCheck again = visited_check(w.identity, kind);
        if (!again.not_seen)
            w.pending = again.record;
    }
}

// Judging the result: sets outcome and note.
void judge(JobWork& w)
{
    const QueueItem& job = *w.job;
    const FetchResult& r = w.result;
    const std::int64_t length = buffer_total(job.body);
    if (fetch_code_is_settled(r.code)) {
        w.outcome = 0;
    } else if (r.write_failed || worker_out_of_attempts(w)) {
        // A body the disk refuses would be refused again on the next attempt.
        w.outcome = 1;
    } else if (r.code != 0) {
        w.outcome = r.status == 404 ? 1 : -1;
    } else if (r.received > 0 && length < r.received) {
        w.outcome = -1;
    } else if (w.has_body) {
        w.outcome = 1;
    } else {
        w.outcome = r.status == 404 ? 1 : -1;
    }
    w.note = w.outcome != 1 ? nullptr : r.write_failed ? WORKER_NOT_SAVED_NOTE : WORKER_GIVE_UP_NOTE;
}

// The offset in the resource just past the bytes known after this attempt.
std::int64_t bytes_reached(const JobWork& w)
{
    return w.has_body ? w.body_start + buffer_total(w.job->body) : w.body_start;
}

// An attempt is free only when the job brought a body and the bytes known
// reach further than before: a server that ignores the asked range and
// sends the same bytes again cannot keep a job alive for ever.
bool attempt_advanced(const JobWork& w)
{
    return w.prior_length > 0 && w.has_body && bytes_reached(w) > w.known_end;
}

// What the address has cost by the end of this attempt: the requests of the
// earlier attempts and the probe, and those of this one (at least one: a
// plug-in that does not count them asked once). An attempt that advanced
// pays only for its requests that brought no byte: against a server that
// cuts every answer short of a split's pieces, the copy is given up within
// the budget, though each attempt carries the file a little further.
void count_requests(JobWork& w)
{
    const int made =
        attempt_advanced(w) ? w.result.requests_without_bytes : std::max(1, w.result.requests_made);
    w.requests_spent = w.job->requests_made + made;
}

// The version of the bytes known after this attempt: a whole answer's own,
// else that of the bytes continued, named more fully by a range answer
// (which was checked against it).
FileVersion version_after(const JobWork& w)
{
    const FetchResult& r = w.result;
    if (r.status == 200)
        return FileVersion{r.validator, r.total_length, r.stated_version};
    FileVersion v = w.version;
    if (r.status == 206) {
        if (!r.validator.empty())
            v.validator = r.validator;
        if (r.total_length > 0)
            v.total = r.total_length;
        if (!r.stated_version.empty())
            v.stated = r.stated_version;
    }
    return v;
}

// The mirrors of the job's next requests for the file: a ring of one mirror
// is the address the job was queued with, so after a redirect they ask
// where the file now lives (the old address would lead to a target this run
// has seen, and be refused).
SourceUrl* sources_at_answer(const JobWork& w)
{
    SourceUrl* sources = w.job->sources;
    if (sources && sources->next == sources && !(w.parts.address == w.saved))
        return nullptr;
    return sources;
}

// Builds the job's next attempt, for the caller to queue. The attached copy
// of the partial body starts at the resource offset `body_start`; the new
// job's range start is the offset just past the bytes known after this
// attempt, so that the next attempt asks only for what is missing, of the
// same version. When the file turned out to have changed, nothing known is
// kept: the next attempt asks the file from its first byte.
BuiltJob requeue(JobWork& w)
{
    QueueItem& job = *w.job;
    const Config* cfg = config_current();
    {
        LockGuard visited(lock_visited, unlock_visited);
        if (cfg && cfg->make_web_browsable == 0)
            visited_set_kind(w.identity_list, VISIT_PROBED);
        else
            visited_remove(w.identity_list);
    }
    w.pending.reset();
    w.requeued = 1;
    w.outcome = -1;

    const std::int64_t reached = bytes_reached(w);
    const int attempt = attempt_advanced(w) ? job.attempt : job.attempt + 1;

    QueueAddArgs a = queue_args_of(job);
    const bool changed = w.result.changed_version;
    // A spooled part goes on in its spool, which the copy carried along
    // shares: its held bytes join the spool first, so that neither the copy
    // nor a part stored from this body holds them twice.
    const bool carried = w.has_body && !changed && (!job.body->spool || buffer_spill(job.body));
    a.body = carried ? &job.body : nullptr;
    a.version = changed ? FileVersion{} : version_after(w);
    a.fresh_copy = changed || job.fresh_copy;
    a.previous = &w.result;
    a.address = w.parts.address;
    a.sources = sources_at_answer(w);
    a.display_url = w.parts.display_url.c_str();
    a.referer = present_or_null(w.parts.referer);
    a.depth = job.depth + 1;
    a.attempt = attempt;
    a.requests_made = w.requests_spent;
    a.fetch_flag = 1;
    // A part that could not be carried is asked again.
    a.range_start = changed ? 0 : (carried || !w.has_body ? reached : w.body_start);
    a.force = 0;
    a.affinity_tag = 0;
    a.if_modified_since = present_or_null(w.ims);
    // The answer's charset is what the retry asks with; the one the job was
    // queued with names the page.
    a.server_charset = job.reply_charset.c_str();
    a.page_charset = job.server_charset.c_str();
    return queue_build(a);
}

// Asks the plug-in table for the job's address, from the first byte this
// attempt lacks; `w.parts` then names the final address after redirects.
void fetch_job(JobWork& w)
{
    QueueItem& job = *w.job;
    const FetchResult zero;
    FetchRequest req;
    req.referer = present_or_null(w.parts.referer);
    req.method = job.method;
    req.url_filter = url_filter;
    req.job_mode = job.mode;
    req.link_depth = job.depth;
    req.seen_check = url_seen_check;
    req.sources = job.sources;
    req.first = w.body_start;
    req.last = job.range_end;
    req.affinity_tag = job.affinity_tag;
    req.if_modified_since = present_or_null(w.ims);
    req.upgrade_head = 1;
    req.previous = job.previous_result ? job.previous_result.get() : &zero;
    req.version = w.version;
    req.held_tail = w.held_tail;
    // The file's first bytes, as those held before the first one asked
    // show them.
    if (w.body_start > 0)
        req.file_start = worker_copy_start(job, std::min(w.body_start, FETCH_FILE_START_BYTES));
    else if (w.prior_length > 0)
        req.file_start = buffer_bytes_at(job.body, 0, static_cast<std::size_t>(FETCH_FILE_START_BYTES));
    req.charset_in = job.server_charset.c_str();
    // The plug-ins answer the charset into a fixed area (the segment threads
    // of a split download share it); only the fetch in progress needs one,
    // so the queued job keeps just the name.
    std::array<char, CHARSET_NAME_SIZE> reply_charset{};
    copy_bounded(reply_charset.data(), reply_charset.size(), job.reply_charset.c_str());
    req.charset_out = reply_charset.data();
    req.requests_left = std::max(0, FETCH_REQUESTS_PER_ADDRESS - job.requests_made);
    // A redirect to an address where a part of the file waits leaves the
    // file to that address's own job, which continues the part as a job
    // asking it directly does. Not for a job carrying bytes of its own, nor
    // one that must start the file afresh.
    if (w.prior_length == 0 && !job.fresh_copy && job.method == kMethodGet && !job.address.post_data)
        req.target_has_part = [&job](const Address& target) {
            return worker_resumable_copy_at(job, target).size > 0;
        };
    w.result = fetch_url(&job.body, w.parts, req);
    job.reply_charset = reply_charset.data();
}

// After the fetch the job stands for the final address (redirects followed),
// so that naming, statistics and the outcome record all speak of the
// address whose bytes were received.
void adopt_answer(JobWork& w)
{
    QueueItem& job = *w.job;
    {
        // Autosave may be writing this job out.
        LockGuard inflight(lock_inflight_items, unlock_inflight_items);
        job.address = w.parts.address;
    }

    w.ok = w.result.status > 0 ? 1 : w.result.code;
    w.has_body = job.body != nullptr ? 1 : 0;
    // Only a partial answer (or a split's joined pieces) continues the bytes
    // asked for; any other answer holds the resource from its first byte.
    if (!fetch_body_continues(w.result))
        w.body_start = 0;
}

// A continuation joins the bytes before it only where they are: the local
// copy at the address the answer came from. A redirect to an address whose
// copy does not hold them (none there, or a shorter one) leaves the rest
// joined to nothing: the file is asked again from its first byte, as after
// a change of the file, instead of being refused at the store.
void drop_unjoinable_continuation(JobWork& w)
{
    QueueItem& job = *w.job;
    if (!w.has_body || w.prior_length > 0 || w.body_start <= 0 || !fetch_body_continues(w.result))
        return;
    if (worker_copy_facts(job).size >= w.body_start)
        return;
    {
        LockGuard inflight(lock_inflight_items, unlock_inflight_items);
        buffer_free(&job.body);
    }
    w.has_body = 0;
    w.result.code = FETCH_FAILED;
    w.result.changed_version = true;
}

// The fetch stopped at a redirect whose target holds a part of the file
// (FetchResult::part_at_target): a job of the target takes the file over,
// with its local copy looked up as for any job. It is queued before this
// job's outcome is recorded, in the order the savers use, so that a stop
// finds this job in progress or the target's queued. False when a stop came
// first: the job is then saved in progress with the address it was asked
// for.
bool hand_over_to_target(JobWork& w)
{
    QueueItem& job = *w.job;
    QueueAddArgs a = queue_args_of(job);
    a.address = w.parts.address;
    const std::string display = address_display_line(a.address);
    a.display_url = display.c_str();
    a.sources = sources_at_answer(w);
    // The requests so far were made of the redirecting address.
    a.requests_made = 0;
    a.fetch_flag = 1;
    LockGuard queue(lock_queue, unlock_queue);
    LockGuard visited(lock_visited, unlock_visited);
    if (worker_stopped()) {
        LockGuard inflight(lock_inflight_items, unlock_inflight_items);
        job.address = w.saved;
        return false;
    }
    queue_add(a);
    return true;
}

// Handles one job taken from the queue.
void handle_job(JobWork& w)
{
    QueueItem& job = *w.job;

    // Where the bytes of this attempt begin. A fresh whole-file job resumes
    // its local copy (when that copy is resumable); a job queued again starts
    // where what it already has ends; a job that carries a body asks from
    // that body's first byte, and the plug-in continues after the body.
    const bool continued = job.range_start != 0;
    // After a change of the file no local copy is of its version.
    LocalCopyFacts resumed;
    if (!continued && !job.fresh_copy) {
        resumed = worker_resumable_copy(job);
        w.resume_offset = resumed.size;
        if (std::string t = worker_conditional_time(job); !t.empty())
            w.ims = std::move(t);
    }
    w.prior_length = buffer_total(job.body);
    if (w.prior_length > 0)
        w.body_start = std::max<std::int64_t>(0, job.range_start - w.prior_length);
    else
        w.body_start = continued ? job.range_start : w.resume_offset;
    // The bytes before this attempt must come from one version with it: a
    // carried part names its own, the local copy continued is of the
    // version its time names. A copy that does not hold the bytes before
    // (a job of a saved state whose part went) is not continued.
    w.version = job.version;
    if (w.prior_length == 0 && w.body_start > 0) {
        const LocalCopyFacts copy = continued ? worker_copy_facts(job) : resumed;
        if (copy.size < w.body_start) {
            w.body_start = 0;
        } else {
            if (w.version.validator.empty())
                w.version.validator = copy.version;
            // A copy found on disk may be whole, of a shorter file of the
            // same time, and a part of a saved state or of an earlier
            // attempt may be of a file replaced within that second since
            // (an attempt can end before anything told its version): what
            // continues them is checked against their last bytes.
            w.held_tail = worker_copy_tail(copy, w.body_start);
        }
    }
    w.known_end = w.body_start + w.prior_length;

    // The already-handled test, by the identity the job was queued with.
    w.identity = UrlIdentity(job.crc, job.identity_text);
    {
        LockGuard visited(lock_visited, unlock_visited);
        if (worker_stopped()) {
            w.stopped = 1;
            return;
        }
        VisitCheck seen = visited_check(w.identity, job.method == kMethodHead ? VISIT_ANY : VISIT_DOWNLOADED);
        // Handled already, or being fetched by another worker: a page may
        // queue the address again in the moment between that worker taking
        // its job from the queue and recording it here.
        const bool handled = seen.record && (fetch_code_is_settled(seen.record->code) || seen.record->state == -1);
        if (!seen.not_seen && handled && job.force == 0)
            return;
        fill_parts(w);
        make_pending(w);
    }

    address_format_line(job.address, "", job.server_charset.c_str(), console_set_title);

    fetch_job(w);
    if (worker_stopped()) {
        w.stopped = 1;
        worker_keep_partial(w);
        return;
    }

    identity_list_add_unique(w.identity, w.result.redirect_crcs);
    adopt_answer(w);
    drop_unjoinable_continuation(w);
    count_requests(w);
    judge(w);
    if (w.outcome != -1) {
        if (w.result.part_at_target && !hand_over_to_target(w)) {
            w.stopped = 1;
            return;
        }
        worker_handle_result(w);
        return;
    }
    BuiltJob retry;
    {
        // In the order the savers use, so that a stop cannot slip in between
        // the test and the new job.
        LockGuard queue(lock_queue, unlock_queue);
        LockGuard visited(lock_visited, unlock_visited);
        if (worker_stopped()) {
            w.stopped = 1;
            return;
        }
        retry = requeue(w);
    }
    // The retry may share this body's spool: a part is stored from it before
    // another worker can take the retry and write on.
    worker_handle_result(w);
    // The part on disk goes with the job while its bytes stay those the
    // retry continues; after a change of the file it is of another version.
    if (retry.item && !w.result.changed_version && (job.part_kept_status != 0 || w.kept_part))
        retry.item->part_kept_status = w.result.status > 0 ? w.result.status
                                       : job.part_kept_status != 0 ? job.part_kept_status
                                                                   : -1;
    LockGuard queue(lock_queue, unlock_queue);
    LockGuard visited(lock_visited, unlock_visited);
    // A stop meanwhile saved this job as one in progress.
    if (!worker_stopped())
        queue_add_built(std::move(retry));
}

// Ends the job: unregisters it and frees it unless it was handed out to the
// one that stopped this thread (it then belongs to that collector).
void end_job(QueueItem* job, Event* wake, std::uint32_t self, int group)
{
    if (!wake) {
        // Stopped: the job stays published for the one stopping this
        // worker, who saves it as a job in progress and frees it.
        if (worker_stopped())
            return;
        // A saver reading the job holds the in-flight lock.
        LockGuard inflight(lock_inflight_items, unlock_inflight_items);
        inline_job = nullptr;
    } else {
        // Stopped hard: the job stays registered. The one stopping this
        // thread asks it to stop and collects its job in one step, and the
        // thread's end (which frees a job nobody collected) waits for that
        // step; unregistering here could drop the job before it is collected.
        if (worker_stopped())
            return;
        const int removed = thread_data_remove(kDataForDownload, self, group);
        // A saver that holds the in-flight lock is writing this job out.
        lock_inflight_items();
        unlock_inflight_items();
        if (removed == 2)
            return;
    }
    item_free(job);
}

}  // namespace

int worker_stopped() { return platform_stop_requested() ? 1 : 0; }

QueueItem* worker_inline_job() { return inline_job; }

QueueItem* worker_inline_take_job() { return std::exchange(inline_job, nullptr); }

int crawl_worker_inline()
{
    {
        std::lock_guard<std::mutex> hold(g_inline.mutex);
        g_inline.thread = platform_current_thread();
    }
    const int result = crawl_worker(nullptr);
    {
        std::lock_guard<std::mutex> hold(g_inline.mutex);
        g_inline.thread.reset();
    }
    g_inline.left.notify_all();
    // The stop ended the worker; the main thread itself goes on to the
    // shutdown, whose waits must not be cut short.
    platform_stop_clear();
    return result;
}

bool worker_inline_stop(std::int64_t wait_ms)
{
    std::unique_lock<std::mutex> hold(g_inline.mutex);
    if (!g_inline.thread)
        return true;
    platform_thread_request_stop(g_inline.thread);
    // The segment threads of a split download it waits for go with it, as
    // those of a stopped worker of a group do; the worker closes the groups.
    for (const int group : thread_groups_of_creator(platform_thread_id(g_inline.thread)))
        thread_group_stop(nullptr, 1, 0, group);
    return g_inline.left.wait_for(hold, std::chrono::milliseconds(wait_ms), [] { return !g_inline.thread; });
}

bool worker_out_of_attempts(const JobWork& w)
{
    return w.job->attempt >= WORKER_MAX_ATTEMPTS || w.requests_spent >= FETCH_REQUESTS_PER_ADDRESS;
}

int crawl_worker(Event* wake)
{
    const std::uint32_t self = platform_current_thread_id();
    const int group = wake ? thread_group_of(self) : NO_WORKER_GROUP;

    if (wake && !wait_for_job(wake, self, group))
        return 0;

    int stopped = 0;
    bool asked_to_stop = false;
    QueueItem* job = take_job(wake, self, group);
    while (job) {
        JobWork w;
        w.job = job;
        w.wake = wake;
        handle_job(w);
        end_job(job, wake, self, group);
        if (w.stopped || worker_stopped()) {
            stopped = 1;
            break;
        }
        if (wake) {
            if (thread_stop_requested(self, group)) {
                asked_to_stop = true;
                break;
            }
            // With nothing queued and every other worker waiting, the run
            // is over: saying so spares them their time-out and the group
            // a worker added (or restarted) only to find nothing to do.
            if (only_worker_awake(group)) {
                announce_run_over(wake);
                break;
            }
            thread_group_top_up(group);
        }
        job = take_job(wake, self, group);
    }

    // The queue gave nothing after a job: when every other worker waits as
    // well, the run is over.
    if (wake && !stopped && !asked_to_stop && only_worker_awake(group))
        announce_run_over(wake);
    net_release_thread();
    http_thread_state_free();
    if (wake)
        event_reset(wake);
    return stopped ? 0 : 1;
}

int crawl_worker_thread(void* wake) { return crawl_worker(static_cast<Event*>(wake)); }

int crawl_workers_start(Event* wake, WorkerArg* arg, int group_id)
{
    return thread_group_start(crawl_worker_thread, wake, worker_restart_check, worker_thread_init, arg,
                              plugins_thread_cleanup, nullptr, group_id);
}
