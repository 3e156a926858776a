// The visited set: every address a worker has started to fetch, keyed by the
// CRC-32 of its identity text, with the outcome of that fetch. All identities
// that led to one fetch (the address and its redirect chain) share one
// outcome record.
//
// Locking: lock_visited guards the map, the list and the records.
// visited_add and visited_free_all take it themselves; visited_set_kind,
// visited_remove and the reading or completing of a record run under the
// caller's lock_visited (it is re-entrant). Inside, the routines that change
// the map, the list or an entry's kind also hold the lock of their CRC's
// shard exclusively, which visited_check and visited_code take shared: a
// look-up needs no lock_visited, so the workers' look-ups run side by side,
// and visited_count reads a counter. Without lock_visited, only a record's
// result code may be read (it is atomic); its other fields are read under
// lock_visited.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/address.h"
#include "runtime/crc_chain.h"

// A result code that a look-up may read while a worker that holds
// lock_visited writes it; it copies and assigns like a plain int.
class SharedCode {
public:
    SharedCode(int v = 0) : value_(v) {}
    SharedCode(const SharedCode& other) : value_(other.value_.load()) {}
    SharedCode& operator=(const SharedCode& other)
    {
        value_.store(other.value_.load());
        return *this;
    }
    SharedCode& operator=(int v)
    {
        value_.store(v);
        return *this;
    }
    operator int() const { return value_.load(); }

private:
    std::atomic<int> value_;
};

// The outcome of one fetch, shared by every identity that led to it.
struct VisitRecord {
    int refs = 0;                            // entries pointing at it
    int state = 0;                           // -1 while the fetch is in progress
    Address address;                         // final address of the fetch
    std::optional<std::string> local_name;   // name of the local copy
    std::optional<std::string> content_type; // kept for answers below 300
    std::optional<std::string> charset;
    int error = 0;                           // 1 when the status was 300 or above
    SharedCode code;                         // FetchResult code (read without lock_visited)
    int status = 0;                          // 0 while pending
};

// Entry kinds.
constexpr int VISIT_PROBED = 0;      // only probed with HEAD
constexpr int VISIT_DOWNLOADED = 1;  // downloaded with GET or POST
constexpr int VISIT_ANY = 2;         // check only: matches either kind

// One identity in the set. The entries form the visited list, newest first.
// Entries whose CRCs are equal (different addresses, or an entry without its
// text) hang in a chain from the map's slot for that CRC.
struct VisitEntry {
    std::uint32_t crc = 0;
    std::string text;            // identity text; empty when not known
    int kind = 0;
    std::shared_ptr<VisitRecord> record;
    VisitEntry* next = nullptr;  // older entry
    VisitEntry* prev = nullptr;  // newer entry
    CrcLink<VisitEntry> same_crc;  // entries of the same CRC, oldest first
};

// An entry answers for an identity when it names the same address
// (identity_same); an entry with the very same text is preferred to one
// without a text, and a lookup without a text takes the first entry of its
// CRC.

// Registers the identities of `crcs` (0 entries are skipped) with `record`
// (null: a new empty record). A known identity keeps its entry and record
// (its kind rises to `kind` when `kind` is not 0). Returns the record of the
// last identity of the list; null for an empty list.
std::shared_ptr<VisitRecord> visited_add(const std::vector<UrlIdentity>& crcs,
                                         std::shared_ptr<VisitRecord> record, int kind);

struct VisitCheck {
    int not_seen = 1;
    std::shared_ptr<VisitRecord> record;  // set when not_seen is 0
};
// Found when an entry answers for `id` and its kind equals `kind`, or `kind`
// is VISIT_ANY. Needs no lock_visited (but may run under it).
VisitCheck visited_check(const UrlIdentity& id, int kind);

// As visited_check, but gives only the record's result code (nullopt: not
// seen). Every link a page holds is checked: the record is read in place
// instead of its ownership being shared for a moment.
std::optional<int> visited_code(const UrlIdentity& id, int kind);

// Sets the kind of each listed identity that is present; 1 when any changed.
int visited_set_kind(const std::vector<UrlIdentity>& crcs, int kind);
// Removes each listed identity that is present; 1 when any was removed.
int visited_remove(const std::vector<UrlIdentity>& crcs);
// Frees every entry and the map.
void visited_free_all();
// Number of CRCs in the set (addresses whose CRCs are equal count once);
// needs no lock_visited.
int visited_count();

// Head of the visited list (the newest entry; walk it through `next`), null
// when empty. The caller holds lock_visited while it walks.
const VisitEntry* visited_list_head();

// Forgets the map of CRCs (the first entry creates it again); sets_free
// calls it after the entries are gone.
void visited_map_free();

