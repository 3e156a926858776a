// The program-wide job queue, its items, the URL parts handed to the fetch
// dispatcher, and the affinity tags that keep a job for the workers of its
// tag (every job is queued with tag 0, the tag of the ordinary workers: a
// split download fetches its whole file itself, the far end too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/fetch.h"
#include "engine/visited.h"
#include "runtime/crc_chain.h"
#include "runtime/url.h"

struct BodyBuffer;
struct SourceUrl;


// One address waiting to be fetched. Created by queue_add, taken by a worker
// with queue_take and freed with item_free.
struct QueueItem {
    BodyBuffer* body = nullptr;                        // attached partial body (owned), or null
    std::unique_ptr<FetchResult> previous_result;      // only with a body; redirect lists empty
    Address address;                                   // scheme's case kept
    std::optional<std::string> referer;                // in the server's charset
    std::string display_url;
    // The address's identity, formed once when the job is queued: the key in
    // the queue map, and the job's identity while a worker handles it.
    std::uint32_t crc = 0;
    std::string identity_text;                         // tells apart jobs whose CRCs are equal
    int mode = 0;                                      // 1 GetPage, 0 GetWeb, 2 GetFile
    int depth = 0;
    int attempt = 0;
    int requests_made = 0;                             // of the address in this run, by earlier attempts and a probe
    int fetch_flag = 0;
    const char* method = nullptr;                      // shared method constant
    int force = 0;                                     // 1: no duplicate tests
    SourceUrl* sources = nullptr;                      // shared, not owned
    // The first byte the job lacks (a retry goes on after the bytes it
    // received) and the last it asks for, 0: to the end of the file, as
    // every job asks now (range records of older state files come back as
    // whole-file jobs).
    std::int64_t range_start = 0;
    std::int64_t range_end = 0;
    int affinity_tag = 0;
    std::optional<std::string> if_modified_since;
    std::optional<std::string> reply_file_name;
    std::optional<std::string> content_type;
    // The version of the bytes the job continues (its attached body, or the
    // part of the local copy from range_start).
    FileVersion version;
    // The bytes known before belonged to another version: the job asks the
    // file from its first byte, never resuming a local copy.
    bool fresh_copy = false;
    // Not 0 when an earlier attempt of this job kept the part of the file
    // it received where no copy stood: the file on disk is this job's own
    // true prefix, which a job given up (or ended by an answer without the
    // file) leaves in place and reports as a part. The value is the last
    // status an attempt was answered with, which the statistics list (-1
    // when none was).
    int part_kept_status = 0;
    // Charset names: nearly always a short name such as "UTF-8", so they live
    // in the strings themselves; each holds at most CHARSET_NAME_SIZE - 1 bytes.
    std::string server_charset;
    std::string page_charset;
    std::string reply_charset;                         // the answer's, once fetched
    QueueItem* prev = nullptr;                         // queue links, arrival order
    QueueItem* next = nullptr;
    CrcLink<QueueItem> same_crc;                       // queued jobs of the same CRC, newest first

    QueueItem() = default;
    ~QueueItem();
    QueueItem(const QueueItem&) = delete;
    QueueItem& operator=(const QueueItem&) = delete;
};

int item_new(std::unique_ptr<QueueItem>& out);  // a new empty item; returns 1
int item_free(QueueItem* item);                 // frees a taken item (null allowed); returns 1
void item_free_data(void* item);                // item_free as a thread-data destructor

struct ItemFree {
    void operator()(QueueItem* item) const { item_free(item); }
};
using QueueItemPtr = std::unique_ptr<QueueItem, ItemFree>;

// Arguments of queue_add (texts may be null).
struct QueueAddArgs {
    BodyBuffer** body = nullptr;           // attached body handle: a private copy is made
    const FetchResult* previous = nullptr; // copied only together with a body
    Address address;
    const char* display_url = nullptr;
    const char* referer = nullptr;
    int mode = 0;
    int depth = 1;
    int attempt = 1;
    int requests_made = 0;                 // requests already made of the address in this run
    signed char fetch_flag = 0;
    const char* method = nullptr;          // shared method constant
    int force = 0;
    SourceUrl* sources = nullptr;
    std::int64_t range_start = 0;
    std::int64_t range_end = 0;
    int affinity_tag = 0;
    const char* if_modified_since = nullptr;
    const char* reply_file_name = nullptr;
    const char* content_type = nullptr;
    const char* server_charset = nullptr;
    const char* page_charset = nullptr;
    FileVersion version;
    bool fresh_copy = false;
};

// The arguments that queue a job like `job`, field for field (the texts
// point into `job`, which must outlive them). Whoever queues a job again
// starts from here and changes what differs, so that no field is dropped.
QueueAddArgs queue_args_of(const QueueItem& job);

// Queues one job unless an equal one is queued or the address is already
// handled (both tests skipped when `force` is set). Returns 1 when queued or
// already queued, 0 when the visited set refused it; callers need not look.
int queue_add(const QueueAddArgs& args);

// queue_add in two steps, for a job that must not reach another worker at
// once: queue_build makes the job (its private copy of the body taken now)
// and queue_add_built queues it later, with queue_add's result. No job is
// built where queue_add would queue none.
struct BuiltJob {
    int code = 1;  // queue_add's result when no job was built
    std::unique_ptr<QueueItem> item;
    bool force = false;
};
BuiltJob queue_build(const QueueAddArgs& args);
int queue_add_built(BuiltJob built);

// Lets configuration loading queue the further addresses of URL templates
// and list the queued jobs (installs the configuration's queue hooks).
// Start-up calls it before loading the configuration.
void queue_connect_config();

// First queued item whose affinity tag equals the calling thread's, or null.
// Takes no lock: the caller holds lock_queue while it uses the list.
QueueItem* queue_peek();
// The first queued item whatever its tag, or null (the savers write the
// queue from here). Caller holds lock_queue.
QueueItem* queue_first();
// Removes and returns the first item of the calling thread's tag (the caller
// owns it and frees it with item_free), or null.
QueueItem* queue_take();
// The queued item with that identity (the latest one queued; an item with
// the very same text before one without), or null; a bare CRC finds the
// latest item of that CRC. Caller holds lock_queue.
QueueItem* queue_find_crc(const UrlIdentity& id);
// CRCs queued (jobs whose CRCs are equal count once); needs no lock_queue.
int queued_count();

// Affinity tags.
int next_affinity_tag();           // fresh tag, the first is 1
int affinity_tag_push(int tag);    // pending list, ascending; returns 1
int affinity_tag_pop();            // smallest pending tag, 0 when none

// The run's wake-up event, signalled after each queued job; null (a run with
// one worker, or between runs): nothing is signalled.
void queue_set_wake_event(Event* wake);

// Empties the pending tags (the maps of CRCs come with their first entries).
void sets_init();
// Frees both maps and every queued item.
void sets_free();
// 1 between sets_init and sets_free: the sets hold what a run has done, so
// a Ctrl+C has something to save (before, the state files of an earlier run
// must not be written over with empty sets).
int sets_ready();
