#include "engine/queue.h"

#include <atomic>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "engine/admission_hooks.h"
#include "config/config.h"
#include "config/config_parser.h"
#include "engine/visited.h"
#include "platform/event.h"
#include "runtime/ascii.h"
#include "runtime/body_buffer.h"
#include "runtime/charsets.h"
#include "runtime/codecs.h"
#include "runtime/intrusive_list.h"
#include "runtime/locks.h"
#include "runtime/strings.h"
#include "runtime/thread_state.h"
#include "runtime/url.h"
#include "config/url_identity.h"

namespace {

// The queued items of one CRC (forced copies of one address, or different
// addresses whose CRCs are equal), the latest one queued first: a lookup
// without a text finds the latest job of its CRC. Changes hold lock_queue
// and their shard's lock exclusively; the look-ups of queue_add and the
// count need no lock_queue: most links name a queued address, and their
// checks must not wait in line.
using QueueChains = CrcChains<QueueItem, &QueueItem::same_crc, &QueueItem::crc, &QueueItem::identity_text>;
CrcShards<QueueChains> queued_by_crc;
// Guarded by lock_queue.
IntrusiveList<QueueItem, &QueueItem::prev, &QueueItem::next> queue_list;

// Guarded by lock_affinity_counter / lock_affinity_tags.
int affinity_counter = 0;
std::list<int> pending_tags;  // ascending

std::atomic<Event*> wake_event{nullptr};

// The referer as it is sent: in the server's charset, percent-encoded when
// it is not plain 7-bit text.
std::string request_referer(const char* referer, const char* page_charset, const char* server_charset)
{
    if (is_ascii(referer)) return referer;
    // A referer that does not read in the page's charset is sent as it is.
    std::string converted =
        convert_charset_exact(referer, page_charset, server_charset).value_or(std::string(referer));
    percent_encode(converted, nullptr);
    return converted;
}

// A private copy of a body: the same bytes, the same length. A spooled
// body's spool is shared: the copy goes on where the body ended.
BodyBuffer* copy_body(const BodyBuffer* source)
{
    BodyBuffer* copy = nullptr;
    buffer_replace(&copy, source->data.data(), source->length);
    copy->complete = source->complete;
    copy->spool = source->spool;
    return copy;
}

}  // namespace

QueueItem::~QueueItem() { buffer_free(&body); }


int item_new(std::unique_ptr<QueueItem>& out)
{
    out = std::make_unique<QueueItem>();
    return 1;
}

int item_free(QueueItem* item)
{
    std::unique_ptr<QueueItem> owned(item);
    return 1;
}

void item_free_data(void* item) { item_free(static_cast<QueueItem*>(item)); }

namespace {

// Whether the visited set refuses the address: fetched already (or, for a
// HEAD job, at least probed). With MakeWebBrowsable on, an address fetched
// successfully may be queued again.
bool refused_as_handled(const UrlIdentity& id, const char* method)
{
    // A look-up and the record's result code only: no lock_visited, so the
    // workers' link checks do not wait for one another.
    const std::optional<int> code = visited_code(id, method == kMethodHead ? VISIT_ANY : VISIT_DOWNLOADED);
    if (!code) return false;
    const Config* cfg = config_current();
    const bool browsable = cfg && cfg->make_web_browsable == 0;
    return *code <= 0 || !browsable;
}

bool is_queued(const UrlIdentity& id) { return queued_by_crc.find(id) != nullptr; }

// Where a charset name is kept, it is cut to what the fixed areas of the
// plug-ins hold.
std::string charset_name(const char* name) { return std::string(bounded_text(name, CHARSET_NAME_SIZE)); }

std::unique_ptr<QueueItem> make_item(const QueueAddArgs& a, const UrlIdentity& id)
{
    std::unique_ptr<QueueItem> item;
    item_new(item);
    if (a.body && *a.body) {
        item->body = copy_body(*a.body);
        if (a.previous) {
            item->previous_result = std::make_unique<FetchResult>(*a.previous);
            item->previous_result->redirect_crcs.clear();
            item->previous_result->redirect_hops.clear();
        }
    }
    item->depth = a.depth;
    item->address = a.address;
    // A job's scheme is at most as long as a split address's scheme.
    if (item->address.scheme.size() >= kUrlSchemeSize) item->address.scheme.resize(kUrlSchemeSize - 1);
    item->display_url = a.display_url ? a.display_url : "";
    item->crc = id.crc;
    item->identity_text = id.text;
    if (a.referer) item->referer = request_referer(a.referer, a.page_charset, a.server_charset);
    item->mode = a.mode;
    item->attempt = a.attempt;
    item->requests_made = a.requests_made;
    item->fetch_flag = a.fetch_flag;
    item->method = a.method;
    item->force = a.force;
    item->sources = a.sources;
    // Pieces that disagreed in their encoding are fetched again whole.
    if (!(a.previous && a.previous->no_decode == NO_DECODE_MIXED_ENCODINGS)) {
        item->range_start = a.range_start;
        item->range_end = a.range_end;
    }
    item->affinity_tag = a.affinity_tag;
    item->if_modified_since = present_text(a.if_modified_since);
    item->reply_file_name = present_text(a.reply_file_name);
    item->content_type = present_text(a.content_type);
    item->server_charset = charset_name(a.server_charset);
    item->page_charset = charset_name(a.page_charset);
    item->version = a.version;
    item->fresh_copy = a.fresh_copy;
    return item;
}

}  // namespace

BuiltJob queue_build(const QueueAddArgs& a)
{
    BuiltJob built;
    const UrlIdentity id = address_identity(a.address);
    built.force = a.force != 0;
    if (!built.force) {
        if (refused_as_handled(id, a.method)) {
            built.code = 0;
            return built;
        }
        // Most links found on a page name an address queued already: no job
        // is built for them.
        if (is_queued(id)) return built;
    }
    built.item = make_item(a, id);
    return built;
}

int queue_add_built(BuiltJob built)
{
    if (!built.item) return built.code;
    const UrlIdentity id(built.item->crc, built.item->identity_text);
    {
        LockGuard guard(lock_queue, unlock_queue);
        const bool added = queued_by_crc.change(id.crc, [&](QueueChains& chains) {
            // Another worker may have queued the address since it was built.
            if (!built.force && chains.find(id)) return false;
            chains.push_front(built.item.get());
            return true;
        });
        if (!added) return 1;
        queue_list.push_back(built.item.release());
    }
    if (Event* wake = wake_event.load()) event_set(wake);
    return 1;
}

int queue_add(const QueueAddArgs& a) { return queue_add_built(queue_build(a)); }

QueueItem* queue_peek()
{
    const int tag = thread_state().affinity_tag;
    for (QueueItem* item = queue_list.head(); item; item = item->next)
        if (item->affinity_tag == tag) return item;
    return nullptr;
}

QueueItem* queue_first() { return queue_list.head(); }

QueueItem* queue_take()
{
    LockGuard guard(lock_queue, unlock_queue);
    QueueItem* item = queue_peek();
    if (!item) return nullptr;
    queue_list.unlink(item);
    queued_by_crc.change(item->crc, [&](QueueChains& chains) { chains.remove(item); });
    return item;
}

QueueItem* queue_find_crc(const UrlIdentity& id)
{
    LockGuard guard(lock_queue, unlock_queue);
    return queued_by_crc.find(id);
}

int queued_count() { return queued_by_crc.count(); }

int next_affinity_tag()
{
    LockGuard guard(lock_affinity_counter, unlock_affinity_counter);
    return ++affinity_counter;
}

int affinity_tag_push(int tag)
{
    LockGuard guard(lock_affinity_tags, unlock_affinity_tags);
    auto it = pending_tags.begin();
    while (it != pending_tags.end() && *it < tag) ++it;
    pending_tags.insert(it, tag);
    return 1;
}

int affinity_tag_pop()
{
    LockGuard guard(lock_affinity_tags, unlock_affinity_tags);
    if (pending_tags.empty()) return 0;
    int tag = pending_tags.front();
    pending_tags.pop_front();
    return tag;
}

void queue_set_wake_event(Event* wake) { wake_event = wake; }

namespace {
std::atomic<int> sets_live{0};
}  // namespace

int sets_ready() { return sets_live.load(); }

void sets_init()
{
    // Link admission reaches the queue and the visited set only through
    // the hooks handed to it here.
    admission_hooks_install();
    LockGuard guard(lock_affinity_tags, unlock_affinity_tags);
    pending_tags.clear();
    sets_live.store(1);
}

QueueAddArgs queue_args_of(const QueueItem& job)
{
    QueueAddArgs a;
    a.address = job.address;
    a.display_url = job.display_url.c_str();
    a.referer = present_or_null(job.referer);
    a.mode = job.mode;
    a.depth = job.depth;
    a.attempt = job.attempt;
    a.requests_made = job.requests_made;
    a.fetch_flag = static_cast<signed char>(job.fetch_flag);
    a.method = job.method;
    a.force = job.force;
    a.sources = job.sources;
    a.range_start = job.range_start;
    a.range_end = job.range_end;
    a.affinity_tag = job.affinity_tag;
    a.if_modified_since = present_or_null(job.if_modified_since);
    a.reply_file_name = present_or_null(job.reply_file_name);
    a.content_type = present_or_null(job.content_type);
    a.server_charset = job.server_charset.c_str();
    a.page_charset = job.page_charset.c_str();
    a.version = job.version;
    a.fresh_copy = job.fresh_copy;
    return a;
}

void sets_free()
{
    sets_live.store(0);
    visited_map_free();
    LockGuard guard(lock_queue, unlock_queue);
    // The look-ups walk the chains without lock_queue: the chains go before
    // the items, so that no item is freed while it can still be reached.
    queued_by_crc.reset();
    while (QueueItem* item = queue_list.head()) {
        queue_list.unlink(item);
        item_free(item);
    }
}

namespace {

// A URL template's address after its first: a job of depth 1 at once.
void queue_generated_start(const StartUrl& entry, bool web)
{
    QueueAddArgs a;
    a.address = entry.address;
    a.display_url = entry.display_url.c_str();
    a.mode = web ? 0 : 1;
    a.depth = 1;
    a.attempt = 1;
    a.method = entry.address.post_data ? kMethodPost : kMethodGet;
    queue_add(a);
}

std::vector<std::string> queued_display_lines()
{
    std::vector<std::string> lines;
    LockGuard guard(lock_queue, unlock_queue);
    for (QueueItem* item = queue_peek(); item; item = item->next) lines.push_back(item->display_url);
    return lines;
}

} // namespace

void queue_connect_config()
{
    config_set_queue_hooks({queue_generated_start, queued_display_lines});
}
