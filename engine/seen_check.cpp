#include "engine/seen_check.h"

#include "config/config.h"
#include "engine/visited.h"
#include "runtime/locks.h"
#include "config/url_identity.h"

std::uint32_t url_seen_check(const char* scheme, const char* host, int port, const char* path,
                             const char* query, const char* post_data, const char* method,
                             std::optional<std::string>* content_type_out, int mode)
{
    // An empty query or POST data simply leaves its part out of the identity.
    const char* q = query && *query ? query : nullptr;
    const char* p = post_data && *post_data ? post_data : nullptr;
    const UrlIdentity id = url_identity_of(scheme, host, port, path, q, p);
    const std::uint32_t crc = id.crc;

    // The record is read while the set is locked: another worker may be
    // completing it at the same moment.
    LockGuard guard(lock_visited, unlock_visited);
    VisitCheck seen = visited_check(id, method == kMethodHead ? VISIT_ANY : VISIT_DOWNLOADED);
    if (seen.not_seen || !seen.record) return crc;

    const Config* cfg = config_current();
    const bool browsable = cfg && cfg->make_web_browsable == 0;
    // With probing on, only a fetch that succeeded makes an address known.
    if (browsable && seen.record->code <= 0) return crc;

    if (mode == 2 && content_type_out) *content_type_out = seen.record->content_type;
    return 0;
}
