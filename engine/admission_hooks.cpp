#include "engine/admission_hooks.h"

#include <memory>

#include "engine/fetch.h"
#include "engine/queue.h"
#include "engine/seen_check.h"
#include "engine/statistics.h"
#include "doclinks/link_glue.h"
#include "engine/visited.h"
#include "html/link_admit.h"
#include "html/link_hooks.h"
#include "html/link_rewrite.h"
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
    // A link forced only past the URL filter meets the duplicate tests.
    q.force = link.force == LINK_FORCE_ALL ? 1 : 0;
    q.reply_file_name = link.reply_file_name;
    q.content_type = link.content_type;
    q.server_charset = link.server_charset;
    q.page_charset = link.page_charset;
    queue_add(q);
}

// The outcome fields a visited record and link admission's view of it
// share (the local name is read apart, under the naming lock).
template <class From, class To>
void copy_outcome(const From& from, To& to)
{
    to.state = from.state;
    to.address = from.address;
    to.content_type = from.content_type;
    to.charset = from.charset;
    to.error = from.error;
    to.code = from.code;
    to.status = from.status;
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
    copy_outcome(r, *out);
    LockGuard naming(lock_file_naming, unlock_file_naming);
    out->local_name = r.local_name;
    return true;
}

void record_probe(const std::vector<UrlIdentity>& ids, const KnownOutcome& o)
{
    // The record is complete before it is registered.
    auto record = std::make_shared<VisitRecord>();
    copy_outcome(o, *record);
    record->local_name = o.local_name;
    visited_add(ids, record, VISIT_PROBED);
}

void count_saved(const std::vector<std::string>& files, std::uint64_t bytes)
{
    stats_add_saved_bytes(bytes);
    for (const std::string& file : files) stats_count_saved_file(file);
}

// A link found in a Flash or PDF document runs the pipeline of page links;
// nothing is written back into the document.
void admit_document_link(const LinkScanContext& doc, std::string_view candidate)
{
    Address page;
    page.scheme = doc.scheme ? doc.scheme : "";
    page.host = doc.host ? doc.host : "";
    page.port = doc.port;
    std::string base = doc.path ? doc.path : "";
    LinkPageContext ctx =
        link_page_context(page, &base, doc.path, doc.page_url, doc.mode, doc.depth, doc.method, nullptr, nullptr);
    std::string untouched;
    link_rewrite(candidate, candidate, ctx, nullptr, 0, untouched);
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
    doclinks_install_admit(admit_document_link);
}
