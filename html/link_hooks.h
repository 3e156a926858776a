// What link admission needs from the crawler. The HTML code finds addresses,
// filters and names them, and reports the ones it admits; the queue, the
// visited set and the plug-in dispatcher belong to the engine, which hands
// them over as this record of functions when it creates its queue and
// visited set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/fetch_types.h"

struct BodyBuffer;

// One admitted link, as a job for the queue. Texts may be null (absent).
struct AdmittedLink {
    Address address;                  // no empty query or POST data
    const char* display_url = nullptr;
    const char* referer = nullptr;    // the page the link was found on
    int mode = 0;                     // the page job's mode (GetPage, GetWeb, GetFile)
    int depth = 1;
    const char* method = nullptr;     // shared method constant
    int force = 0;                    // LinkForce: LINK_FORCE_ALL: no duplicate tests
    const char* reply_file_name = nullptr;
    const char* content_type = nullptr;
    const char* server_charset = nullptr;
    const char* page_charset = nullptr;
    int requests_made = 0;            // requests a probe already made of the address
};

// The recorded outcome of an address fetched or probed before: its final
// address, the name of its local copy and what the answer said.
struct KnownOutcome {
    int state = 0;                            // 1 when a body arrived
    Address address;                          // the final address
    std::optional<std::string> local_name;
    std::optional<std::string> content_type;
    std::optional<std::string> charset;
    int error = 0;                            // 1 when the status was 300 or above
    int code = 0;                             // FetchCode
    int status = 0;
};

struct LinkHooks {
    // Queues one admitted link (an equal queued or handled job refuses it).
    void (*queue_link)(const AdmittedLink& link) = nullptr;
    // The seen check that probes hand to the transport.
    SeenCheckFn seen_check = nullptr;
    // Fetches an address through the plug-in of its scheme (HEAD probes).
    FetchResult (*probe)(BodyBuffer** body, UrlParts& parts, const FetchRequest& request) = nullptr;
    // Copies the recorded outcome of `id` (probed or downloaded) into *out;
    // false when the address is not known. The copy is made consistently
    // while other workers may be completing the record.
    bool (*find_outcome)(const UrlIdentity& id, KnownOutcome* out) = nullptr;
    // Registers a probe's outcome under every identity of its chain; an
    // identity registered first keeps its own record.
    void (*record_probe)(const std::vector<UrlIdentity>& ids, const KnownOutcome& outcome) = nullptr;
    // Counts pages that admission stored itself (redirect pages of a probe).
    void (*count_saved)(const std::vector<std::string>& files, std::uint64_t bytes) = nullptr;
};

// Installs the hooks (before any worker runs); link admission reads them on
// every call. Until hooks are installed link admission only filters and
// names: nothing is probed or queued.
void link_hooks_install(const LinkHooks& hooks);
const LinkHooks& link_hooks();
