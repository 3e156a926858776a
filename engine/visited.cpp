#include "engine/visited.h"

#include <memory>
#include <string>

#include "config/config.h"
#include "runtime/codecs.h"
#include "runtime/crc32.h"
#include "runtime/intrusive_list.h"
#include "runtime/locks.h"
#include "runtime/url.h"

namespace {

// The entries of one CRC, oldest first: a second address under a CRC joins
// the end of its chain, so that the first one keeps answering lookups
// without a text. The entries themselves are owned by the visited list.
// Changes of the chains or of an entry's kind hold lock_visited and their
// shard's lock exclusively; look-ups hold only their shard's lock, shared.
using VisitChains = CrcChains<VisitEntry, &VisitEntry::same_crc, &VisitEntry::crc, &VisitEntry::text>;
CrcShards<VisitChains> visited_by_crc;
// Guarded by lock_visited.
IntrusiveList<VisitEntry, &VisitEntry::prev, &VisitEntry::next> visited_list;

// The entry that answers a check of `id` for `kind`: it names the address,
// and its kind is the one asked (any kind for VISIT_ANY).
const VisitEntry* answering(const VisitChains& chains, const UrlIdentity& id, int kind)
{
    const VisitEntry* e = chains.find(id);
    return e && (e->kind == kind || kind == VISIT_ANY) ? e : nullptr;
}

// Drops one entry; its record goes with its last entry.
void release_entry(VisitEntry* e)
{
    if (e->record) --e->record->refs;
    std::unique_ptr<VisitEntry> owned(e);
}

}  // namespace

void visited_map_free()
{
    LockGuard guard(lock_visited, unlock_visited);
    visited_by_crc.reset();
}

std::shared_ptr<VisitRecord> visited_add(const std::vector<UrlIdentity>& crcs,
                                         std::shared_ptr<VisitRecord> record, int kind)
{
    if (crcs.empty()) return nullptr;
    if (!record) record = std::make_shared<VisitRecord>();
    LockGuard guard(lock_visited, unlock_visited);
    std::shared_ptr<VisitRecord> last;
    for (const UrlIdentity& id : crcs) {
        if (id.crc == 0) continue;  // an identity of 0 cannot be recorded
        visited_by_crc.change(id.crc, [&](VisitChains& chains) {
            if (VisitEntry* known = chains.find(id)) {
                // A probe never lowers a download's kind.
                if (kind != 0) known->kind = kind;
                last = known->record;
                return;
            }
            auto entry = std::make_unique<VisitEntry>();
            entry->crc = id.crc;
            entry->text = id.text;
            entry->kind = kind;
            entry->record = record;
            ++record->refs;
            VisitEntry* e = entry.release();
            chains.push_back(e);
            visited_list.push_front(e);
            last = record;
        });
    }
    return last;
}

VisitCheck visited_check(const UrlIdentity& id, int kind)
{
    return visited_by_crc.read(id.crc, [&](const VisitChains& chains) {
        VisitCheck answer;
        const VisitEntry* e = answering(chains, id, kind);
        if (e) {
            answer.not_seen = 0;
            answer.record = e->record;
        }
        return answer;
    });
}

std::optional<int> visited_code(const UrlIdentity& id, int kind)
{
    // A record lives while an entry holds it, and entries leave only under
    // their shard's lock taken exclusively.
    return visited_by_crc.read(id.crc, [&](const VisitChains& chains) -> std::optional<int> {
        const VisitEntry* e = answering(chains, id, kind);
        if (e && e->record) return static_cast<int>(e->record->code);
        return std::nullopt;
    });
}

int visited_set_kind(const std::vector<UrlIdentity>& crcs, int kind)
{
    LockGuard guard(lock_visited, unlock_visited);
    int changed = 0;
    for (const UrlIdentity& id : crcs) {
        visited_by_crc.change(id.crc, [&](VisitChains& chains) {
            if (VisitEntry* e = chains.find(id)) {
                e->kind = kind;
                changed = 1;
            }
        });
    }
    return changed;
}

int visited_remove(const std::vector<UrlIdentity>& crcs)
{
    LockGuard guard(lock_visited, unlock_visited);
    int removed = 0;
    for (const UrlIdentity& id : crcs) {
        visited_by_crc.change(id.crc, [&](VisitChains& chains) {
            VisitEntry* e = chains.find(id);
            if (!e) return;
            chains.remove(e);
            visited_list.unlink(e);
            release_entry(e);
            removed = 1;
        });
    }
    return removed;
}

void visited_free_all()
{
    LockGuard guard(lock_visited, unlock_visited);
    // The chains go first: no look-up may reach an entry once it is freed.
    visited_by_crc.reset();
    while (VisitEntry* e = visited_list.head()) {
        visited_list.unlink(e);
        release_entry(e);
    }
}

int visited_count() { return visited_by_crc.count(); }

const VisitEntry* visited_list_head() { return visited_list.head(); }

