// A link step for the scanner tests: records every address that the
// scanner, the forms and the style-sheet rewriter hand over, refuses those
// whose text holds "refuse", admits the rest and (with AdjustHTML on)
// replaces the found text by "~" and the trimmed address, so the rewritten
// page shows which text was taken for which address.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "html/html_rewrite.h"
#include "runtime/strings.h"

struct RecordedLink {
    std::string value;                 // trimmed address
    std::string found;                 // the text searched for in the host text
    int base_flag = 0;
    std::optional<std::string> post;   // POST data of a form address
    std::string base;                  // the base in force when it was handed over
    int depth = 0;
    int job_mode = -1;                 // the page job's mode the link arrived with
};

inline std::vector<RecordedLink>& recorded_links()
{
    static std::vector<RecordedLink> links;
    return links;
}

inline int recording_link_step(std::string_view value, std::string_view found, LinkPageContext& ctx,
                               std::optional<std::string>* post, int base_flag, std::string& host_text,
                               std::optional<std::string>* link_out)
{
    RecordedLink r;
    r.value = std::string(value);
    string_trim(r.value);
    r.found = std::string(found);
    r.base_flag = base_flag;
    if (post && *post) r.post = **post;
    r.base = ctx.base ? *ctx.base : std::string();
    r.depth = ctx.depth;
    r.job_mode = ctx.mode;
    recorded_links().push_back(r);
    if (r.value.find("refuse") != std::string::npos) return 0;
    if (base_flag) return 1;
    const Config* cfg = config_current();
    if (cfg && cfg->adjust_html == 1) {
        std::string link = "~" + r.value;
        host_text = string_replace_first(host_text, found, link, 0, 0).text;
        if (link_out) *link_out = link;
    }
    return 1;
}

// Installs the recorder for the lifetime of a scope.
struct RecorderScope {
    LinkStepFn previous;
    RecorderScope() : previous(link_step_override(&recording_link_step)) { recorded_links().clear(); }
    ~RecorderScope() { link_step_override(previous); }
    RecorderScope(const RecorderScope&) = delete;
    RecorderScope& operator=(const RecorderScope&) = delete;
};

// The recorded addresses, one text each.
inline std::vector<std::string> recorded_values()
{
    std::vector<std::string> v;
    for (const RecordedLink& r : recorded_links()) v.push_back(r.value);
    return v;
}
