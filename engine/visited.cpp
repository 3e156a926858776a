#include "engine/visited.h"

#include <memory>
#include <string>

#include "config/config.h"
#include "runtime/codecs.h"
#include "runtime/crc32.h"
#include "runtime/int_map.h"
#include "runtime/locks.h"
#include "runtime/url.h"

namespace {

// crc -> the first VisitEntry* of that CRC's chain; the entries themselves
// are owned by the visited list.
std::unique_ptr<IntMap> visited_map;
VisitEntry* visited_head = nullptr;

VisitEntry* chain_of(std::uint32_t crc)
{
    if (!visited_map || crc == 0) return nullptr;
    return static_cast<VisitEntry*>(intmap_get(visited_map.get(), crc));
}

// The entry that answers for `id`: the one with the very same text, else
// the first one that names the same address (an entry or a lookup without
// its text).
VisitEntry* find_entry(const UrlIdentity& id)
{
    VisitEntry* fallback = nullptr;
    for (VisitEntry* e = chain_of(id.crc); e; e = e->same_crc) {
        if (!id.text.empty() && e->text == id.text) return e;
        if (!fallback && (id.text.empty() || e->text.empty())) fallback = e;
    }
    return fallback;
}

// Takes `e` out of its CRC's chain (and the CRC out of the map with its last entry).
void unchain(VisitEntry* e)
{
    VisitEntry* first = chain_of(e->crc);
    if (first == e) {
        if (e->same_crc)
            intmap_put(visited_map.get(), e->crc, e->same_crc);
        else
            intmap_remove(visited_map.get(), e->crc);
    } else {
        for (VisitEntry* p = first; p; p = p->same_crc) {
            if (p->same_crc == e) {
                p->same_crc = e->same_crc;
                break;
            }
        }
    }
    e->same_crc = nullptr;
}

void link_at_head(VisitEntry* e)
{
    e->prev = nullptr;
    e->next = visited_head;
    if (visited_head) visited_head->prev = e;
    visited_head = e;
}

void unlink(VisitEntry* e)
{
    if (e->prev)
        e->prev->next = e->next;
    else
        visited_head = e->next;
    if (e->next) e->next->prev = e->prev;
    e->next = e->prev = nullptr;
}

// Drops one entry; its record goes with its last entry.
void release_entry(VisitEntry* e)
{
    if (e->record) --e->record->refs;
    std::unique_ptr<VisitEntry> owned(e);
}


// Query or POST data in the form they take in an identity: parameters
// sorted, ignored names dropped, joined and decoded ('+' read as a blank).

}  // namespace

void visited_map_init()
{
    LockGuard guard(lock_visited, unlock_visited);
    if (!visited_map) visited_map = intmap_new(5000);
}

void visited_map_free()
{
    LockGuard guard(lock_visited, unlock_visited);
    visited_map.reset();
}

std::shared_ptr<VisitRecord> visited_add(const std::vector<UrlIdentity>& crcs,
                                         std::shared_ptr<VisitRecord> record, int kind)
{
    if (crcs.empty()) return nullptr;
    if (!record) record = std::make_shared<VisitRecord>();
    LockGuard guard(lock_visited, unlock_visited);
    if (!visited_map) visited_map = intmap_new(5000);
    std::shared_ptr<VisitRecord> last;
    for (const UrlIdentity& id : crcs) {
        if (id.crc == 0) continue;  // an identity of 0 cannot be recorded
        if (VisitEntry* known = find_entry(id)) {
            // A probe never lowers a download's kind.
            if (kind != 0) known->kind = kind;
            last = known->record;
            continue;
        }
        auto entry = std::make_unique<VisitEntry>();
        entry->crc = id.crc;
        entry->text = id.text;
        entry->kind = kind;
        entry->record = record;
        ++record->refs;
        VisitEntry* e = entry.release();
        // A second address under a CRC joins the end of its chain, so that
        // the first one keeps answering lookups without a text.
        if (VisitEntry* tail = chain_of(id.crc)) {
            while (tail->same_crc) tail = tail->same_crc;
            tail->same_crc = e;
        } else {
            intmap_put(visited_map.get(), id.crc, e);
        }
        link_at_head(e);
        last = record;
    }
    return last;
}

VisitCheck visited_check(const UrlIdentity& id, int kind)
{
    LockGuard guard(lock_visited, unlock_visited);
    VisitCheck answer;
    VisitEntry* e = find_entry(id);
    if (e && (e->kind == kind || kind == VISIT_ANY)) {
        answer.not_seen = 0;
        answer.record = e->record;
    }
    return answer;
}

int visited_set_kind(const std::vector<UrlIdentity>& crcs, int kind)
{
    LockGuard guard(lock_visited, unlock_visited);
    int changed = 0;
    for (const UrlIdentity& id : crcs) {
        if (VisitEntry* e = find_entry(id)) {
            e->kind = kind;
            changed = 1;
        }
    }
    return changed;
}

int visited_remove(const std::vector<UrlIdentity>& crcs)
{
    LockGuard guard(lock_visited, unlock_visited);
    int removed = 0;
    for (const UrlIdentity& id : crcs) {
        VisitEntry* e = find_entry(id);
        if (!e) continue;
        unchain(e);
        unlink(e);
        release_entry(e);
        removed = 1;
    }
    return removed;
}

void visited_free_all()
{
    LockGuard guard(lock_visited, unlock_visited);
    while (VisitEntry* e = visited_head) {
        visited_head = e->next;
        release_entry(e);
    }
    visited_map.reset();
}

int visited_count()
{
    LockGuard guard(lock_visited, unlock_visited);
    return intmap_count(visited_map.get());
}

const VisitEntry* visited_list_head() { return visited_head; }

