#include "engine/seen_check.h"

#include "config/config.h"
#include "engine/visited.h"
#include "runtime/locks.h"
#include "config/url_identity.h"

std::uint32_t url_seen_check(const Address& address, const char* method,
                             std::optional<std::string>* content_type_out, int mode)
{
    const UrlIdentity id = address_seen_identity(address);
    const std::uint32_t crc = id.crc;

    // The look-up and the record's result code need no lock_visited; the
    // content type does (another worker may be completing the record).
    const int kind = method == kMethodHead ? VISIT_ANY : VISIT_DOWNLOADED;
    const std::optional<int> code = visited_code(id, kind);
    if (!code) return crc;

    const Config* cfg = config_current();
    const bool browsable = cfg && cfg->make_web_browsable == 0;
    // With probing on, only a fetch that succeeded makes an address known.
    if (browsable && *code <= 0) return crc;

    if (mode == 2 && content_type_out) {
        LockGuard guard(lock_visited, unlock_visited);
        VisitCheck seen = visited_check(id, kind);
        if (seen.record) *content_type_out = seen.record->content_type;
    }
    return 0;
}
