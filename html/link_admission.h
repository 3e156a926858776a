// The working state of one link admission, shared by its phases: filtering
// (link_admit.cpp), learning the final address (link_learn.cpp) and naming
// the local copy (link_naming.cpp). Not for other modules.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "runtime/address.h"

struct Config;

namespace link_admission {

// Statuses that steer admission.
constexpr int kStatusNoName = 400;  // names and types come only from answers below this
constexpr int kStatusError = 300;   // an error for the visited set; unfollowed 3xx gets ".html"

// Admission's addresses never hold an empty query: an empty query is none,
// as splitting gives it. Drops a present but empty query.
void drop_empty_query(Address& a);

// Whether two addresses differ in scheme, host, port, path or query.
bool differs(const Address& a, const Address& b);

// Everything one admission works on.
struct Admission {
    Config* cfg = nullptr;
    Address link;                      // the address as found, later as it finally stands
    std::string fragment;
    std::string display;               // the link as found, as a line; made for a probe
    std::string link_charset;          // the link's charset (bounded)
    const char* page_url = nullptr;
    int mode = 1;                      // the page job's mode

    Address final_parts;               // from a recorded outcome or the probe
    int status = 0;
    int code = 0;
    std::optional<std::string> content_type;  // as the outcome gives it
    std::string reply_charset;         // the answer's charset, or the recorded one
    std::optional<std::string> local_name;
    bool reply_named = false;          // local_name is the file name the reply gave
    bool from_visited = false;
    bool probe_ran = false;
    int probe_requests = 0;            // requests the probe made of the address
    bool reencoded_ok = false;
    bool directory = false;            // the link names a directory: its path got DefaultPage
};

// Learns the final form of `ask` from its recorded outcome, or else from a
// HEAD probe whose outcome is then recorded; `charset` is the charset the
// address is written in.
void learn_final(Admission& a, const Address& ask, const std::string& charset);

// The naming rules: sets (or clears) the local name of the copy of
// `address` from the answer's content type and status.
void name_copy(Admission& a, const Address& address);

// The local path text of the admitted link, relative to the site's mirror
// directory; `fragment_on_name`: the fragment follows a local name.
std::string admitted_local_name(const Admission& a, const Config* cfg, bool fragment_on_name);

}  // namespace link_admission
