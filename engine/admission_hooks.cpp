#include "engine/admission_hooks.h"

#include <memory>

#include "engine/fetch.h"
#include "engine/queue.h"
#include "engine/seen_check.h"
#include "engine/statistics.h"
#include "engine/visited.h"
#include "html/link_hooks.h"
#include "runtime/locks.h"

namespace {

void queue_link(const AdmittedLink& link)
{
    QueueAddArgs q;
    q.address = link.address;
    q.display_url = link.display_url;
    q.referer = link.referer;
    q.mode = link.mode;
    q.depth = link.depth;
    q.attempt = 1;
    q.requests_made = link.requests_made;
    q.fetch_flag = 1;
    q.method = link.method;
    q.force = link.force;
    q.reply_file_name = link.reply_file_name;
    q.content_type = link.content_type;
    q.server_charset = link.server_charset;
    q.page_charset = link.page_charset;
    queue_add(q);
}

bool find_outcome(const UrlIdentity& id, KnownOutcome* out)
{
    // The record is copied while the set is locked (another worker may be
    // completing it); its local name under the naming lock, taken after the
    // visited lock as everywhere else.
    LockGuard visited(lock_visited, unlock_visited);
    VisitCheck seen = visited_check(id, VISIT_ANY);
    if (seen.not_seen || !seen.record)
        return false;
    const VisitRecord& r = *seen.record;
    out->state = r.state;
    out->address = r.address;
    out->content_type = r.content_type;
    out->charset = r.charset;
    out->error = r.error;
    out->code = r.code;
    out->status = r.status;
    LockGuard naming(lock_file_naming, unlock_file_naming);
    out->local_name = r.local_name;
    return true;
}

void record_probe(const std::vector<UrlIdentity>& ids, const KnownOutcome& o)
{
    // The record is complete before it is registered.
    auto record = std::make_shared<VisitRecord>();
    record->state = o.state;
    record->address = o.address;
    record->charset = o.charset;
    record->error = o.error;
    record->content_type = o.content_type;
    record->code = o.code;
    record->status = o.status;
    visited_add(ids, record, VISIT_PROBED);
}

void count_saved(std::uint64_t files, std::uint64_t bytes)
{
    stats_add_saved_bytes(bytes);
    for (std::uint64_t i = 0; i < files; ++i) stats_count_saved_file();
}

}  // namespace

void admission_hooks_install()
{
    LinkHooks hooks;
    hooks.queue_link = queue_link;
    hooks.seen_check = url_seen_check;
    hooks.probe = fetch_url;
    hooks.find_outcome = find_outcome;
    hooks.record_probe = record_probe;
    hooks.count_saved = count_saved;
    link_hooks_install(hooks);
}
