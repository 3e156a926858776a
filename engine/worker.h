// The crawl worker: the loop every worker of a run executes. It waits for
// jobs, takes them from the queue, checks them against the visited set,
// fetches them through the plug-in table, judges the result (retrying or
// giving up), names the local copy, reports to the statistics, hands the body
// to the processor of its content type and stores what is kept.
//
// A worker of a thread group (a run with several workers) is stopped in two
// ways: softly (its termination event; it ends after its current job) and
// hard (Ctrl+C / SIGTERM: the thread is asked to stop, its blocking points
// give up, and the job it held is collected by the one stopping it). After a
// hard stop the worker leaves without touching the queue or the visited set
// again; of the files, only the part of the file it was fetching is kept.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/fetch.h"
#include "engine/queue.h"
#include "engine/visited.h"
#include "runtime/local_name.h"

// The name under which a worker publishes the job it is working on, so that
// autosave and the Ctrl+C handler can collect it.
inline constexpr const char kDataForDownload[] = "DataForDownload";

struct Event;
struct VisitRecord;

// The loop. `wake` is the run's wake-up event when the worker runs in a
// thread group, null when main runs it inline. Returns 0 when the worker
// ended while waiting (its run is finished or it was asked to stop), 1 when
// it ended because the queue held nothing more for it right after a job.
int crawl_worker(Event* wake);

// crawl_worker in the shape of a thread procedure (argument: the wake event).
int crawl_worker_thread(void* wake);

// Starts crawl workers in the group `group_id` until it is full, the way
// every run's workers are started: each waits on `wake`, is restarted as
// worker_restart_check decides, takes its own configuration from `arg`
// (which stays in place while they run) and runs the plug-ins' thread
// clean-ups when it ends. Returns how many were started.
int crawl_workers_start(Event* wake, WorkerArg* arg, int group_id);

// The note of a job given up.
inline constexpr const char* WORKER_GIVE_UP_NOTE = "ERROR - stranka nebyla stazena";
// The note of a copy that was fetched but could not be written.
inline constexpr const char* WORKER_NOT_SAVED_NOTE = "nebylo ulozeno (chyba pri ukladani)";
// The note of a job given up whose partial copy is kept, for a later run
// to continue.
inline constexpr const char* WORKER_PARTIAL_NOTE = "ERROR - stranka nebyla stazena cela, ulozena jen jeji cast";

// Most fetches of one job. The requests they make, the transport's retries
// included, share the address's budget of FETCH_REQUESTS_PER_ADDRESS.
constexpr int WORKER_MAX_ATTEMPTS = 9;

// ---------------------------------------------------------------------------
// Shared between the two halves of the worker (taking and fetching a job;
// handling its body). Not for other modules.

// Working state of one job.
struct JobWork {
    QueueItem* job = nullptr;
    Event* wake = nullptr;
    UrlParts parts;
    Address saved;                   // the address as requested, before redirects (for the statistics)
    UrlIdentity identity;
    std::vector<UrlIdentity> identity_list;
    std::shared_ptr<VisitRecord> pending;
    int pending_reset = 0;           // this job turned `pending` back to the pending state
    std::int64_t prior_length = 0;   // length of the body the job brought along
    std::int64_t resume_offset = 0;  // size of a resumable local copy (fresh whole-file jobs)
    std::optional<std::string> ims;  // If-Modified-Since text
    FileVersion version;             // of the bytes this attempt continues (asked for with If-Range)
    std::string held_tail;           // the local copy's last bytes before body_start, when it is continued
    // Offsets in the resource: where the bytes of the body begin (0 for a
    // whole answer; for a continuation (206) the first byte asked for), and
    // where the bytes known before this attempt ended (the job's own body,
    // or the local copy it resumes).
    std::int64_t body_start = 0;
    std::int64_t known_end = 0;
    FetchResult result;
    int requests_spent = 0;          // requests made of the address in this run, this attempt's included
    int ok = 0;
    int has_body = 0;
    int outcome = 0;  // 0 done, 1 given up, -1 queued again
    const char* note = nullptr;
    int requeued = 0;
    int reported = 0;
    std::string referer;  // the request's referer ("" when none)
    int stopped = 0;      // the thread was stopped hard: leave, keeping at most the part that came
    bool kept_part = false;  // this attempt stored the bytes it got as a part of the file
};

// Body handling after judging (naming, statistics, redirect pages, outcome
// records, dispatch, storing, the saved line or the failure line).
void worker_handle_result(JobWork& w);

// The failure line and the outcome record of a job without a body.
void worker_failure_line(JobWork& w);

// Copies the job's address and its reply charset into a visited record (the
// caller holds lock_visited).
void worker_record_address(VisitRecord& rec, const QueueItem& job);

// Records the job's outcome in the visited set (under lock_visited).
void worker_record_outcome(JobWork& w);

// The job was its address's last try in this run: its attempts or its
// budget of requests are used up.
bool worker_out_of_attempts(const JobWork& w);

// Whether the outcome of a job is recorded where only unforced jobs record
// it: an unforced job, or a forced one that reset its record to pending
// (which must not stay pending for ever).
bool worker_records_unforced(const JobWork& w);

// 1 when the calling thread was stopped hard (Ctrl+C / SIGTERM).
int worker_stopped();

// The job that the one worker running on the main thread (no worker group)
// handles, null when none. Savers read it under lock_inflight_items, which
// the worker passes before it frees the job.
QueueItem* worker_inline_job();

// Runs the one worker of a run on the calling (main) thread, where
// worker_inline_stop can reach it.
int crawl_worker_inline();

// Asks the worker on the main thread to stop (its blocking points give up)
// and waits up to `wait_ms` for it to leave. True when it has left or none
// ran: the job it held, if any, then stays published for the caller, who
// takes it (worker_inline_take_job, under lock_inflight_items) and frees it.
bool worker_inline_stop(std::int64_t wait_ms);
QueueItem* worker_inline_take_job();

// The address by which the local copy of a fresh job is looked up: the
// job's own parts and the file name it carries.
LocalCopyAddress worker_copy_address(const QueueItem& job);

// Names the copies of the queued jobs, in their order, as they are stored
// (local_name_settled): a resumed run does so before any worker starts, so
// that the names go as the stopped run gave them to the links it wrote,
// whatever order the workers then take the jobs in.
void worker_name_queued_copies();

// The local copy of a job as a continuation sees it: its size, and the
// version it holds as If-Range asks for it: its time, which a copy stored
// as fetched takes from the answer's Last-Modified, as an HTTP date ("" and
// 0 when there is no copy).
struct LocalCopyFacts {
    std::int64_t size = 0;
    std::string version;
    std::string path;  // where it was found
};
LocalCopyFacts worker_copy_facts(const QueueItem& job);

// The first `n` bytes of the job's local copy; empty when it holds fewer.
std::string worker_copy_start(const QueueItem& job, std::int64_t n);

// The local copy that a fresh whole-file job may resume, as
// worker_copy_facts gives it; none (size 0) when FileResume is off, there
// is no copy, or the copy is not stored exactly as fetched (a page whose
// links were rewritten, or one that a processor of this run would rewrite).
LocalCopyFacts worker_resumable_copy(const QueueItem& job);
// The same for the job as if it asked `address` (a redirect's target).
LocalCopyFacts worker_resumable_copy_at(const QueueItem& job, const Address& address);

// The last bytes the copy holds before `end` (WORKER_COPY_TAIL_BYTES, or
// all before it when fewer), which a continuation of the copy from `end`
// hands to the plug-in (GetRequest::held_tail); empty when they cannot be
// read.
constexpr std::int64_t WORKER_COPY_TAIL_BYTES = 4096;
std::string worker_copy_tail(const LocalCopyFacts& copy, std::int64_t end);

// A stop cut the fetch short: with SavePartialDownloadedFiles on, the true
// prefix of a file that came (over one connection, or the pieces of a split
// joined up to the first gap) is kept as a part is: where no copy stands,
// or appended to the copy it continues; an earlier copy stays as it was.
// It is reported as a part, never counted saved, and the job, saved as one
// in progress, continues from its end in a resumed run. A body that holds
// the whole file (the stop came as its last bytes arrived) is stored and
// reported as a saved copy, whatever SavePartialDownloadedFiles says.
void worker_keep_partial(JobWork& w);

// The charset that the escapes and 8-bit bytes of the job's name are read
// in: that of the link it came from (the page's, which the link to its copy
// was written by), else the answer's, else that of the page that linked it.
// The answer's charset is about its body, not about the address.
const char* worker_name_charset(const QueueItem& job);

// Whether the local copy of a fresh job is a page that links were rewritten
// in (its name's or its recorded type is HTML, CSS or a playlist): such a
// copy cannot stand in for the answer, so an update run asks for it
// without If-Modified-Since and reads its links again.
bool worker_copy_is_page(const QueueItem& job);

// The time that the job's request names in If-Modified-Since
// (OnlyAfterCreationTime): that of the local copy of the job's own address,
// and only of a copy holding the bytes as the server sent them: never of a
// page that links were rewritten in, nor of a page this program wrote (the
// redirect page that stands at the name of an address that redirected, a
// probe's among them). "" when the request is not conditional.
std::string worker_conditional_time(const QueueItem& job);

// Whether a body of this content type is stored as it came, never read as a
// whole by a processor: such a body may be spilled to a spool as it arrives.
bool worker_stores_as_fetched(const std::string& content_type);
