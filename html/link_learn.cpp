// Learning the final address of a link: from the outcome recorded for it, or
// from a HEAD probe through the engine's dispatcher, whose outcome is then
// recorded for the next page that links to the same address.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/store_settings.h"
#include "config/url_filter.h"
#include "config/url_identity.h"
#include "html/link_admission.h"
#include "html/link_admit.h"
#include "html/link_hooks.h"
#include "html/redirect_pages.h"
#include "runtime/ascii.h"
#include "runtime/body_buffer.h"
#include "runtime/console.h"
#include "runtime/local_name.h"
#include "runtime/strings.h"
#include "runtime/url.h"

namespace link_admission {
namespace {



// The last level of the local name that the file name a reply gave makes
// for the copy of `f` (its query's number in front, as the worker names
// it), when no other address of this run holds that name (the worker
// claims it alike); none otherwise.
std::optional<std::string> claim_reply_name(const Config* cfg, const Address& f, const std::string& name)
{
    const LocalNameSettings names = local_name_settings(cfg);
    const std::string text = local_name_of(f.path, f.query, f.post_data, name, names);
    if (!local_name_claim(local_name_claim_place(f, text, nullptr, names), local_name_owner(f, names), false))
        return std::nullopt;
    return text.substr(text.rfind('/') + 1);
}

// Whether the name recorded for the copy of `known` is the one its type
// gave it (not a reply's file name that reads alike): the address is then
// kept, and naming asks for that name again, so that every link names the
// copy by its address.
bool typed_name(const Config* cfg, const Address& known, const KnownOutcome& r)
{
    const LocalNameSettings names = local_name_settings(cfg);
    const std::optional<std::string> typed = local_name_typed(known, r.content_type.value_or(""), names);
    if (!typed) return false;
    const std::string text = local_name_of(known.path, known.query, known.post_data, typed, names);
    return text.substr(text.rfind('/') + 1) == *r.local_name;
}

// Takes the final form from an outcome recorded earlier; false when there
// is none that is final.
bool recall_outcome(Admission& a, const UrlIdentity& id)
{
    const LinkHooks& hooks = link_hooks();
    KnownOutcome r;
    if (!hooks.find_outcome || !hooks.find_outcome(id, &r) || !fetch_code_is_settled(r.code)) return false;

    const Address& known = r.address;
    Address f;
    if (r.local_name && !r.local_name->empty() && r.error == 0 && !typed_name(a.cfg, known, r)) {
        size_t slash = known.path.rfind('/');
        f.path = slash == std::string::npos ? known.path + "/" : known.path.substr(0, slash + 1);
        f.path += local_name_clean_file(*r.local_name);
        // The name is the copy's own: no type adds to it.
        a.reply_named = true;
    } else {
        f.path = known.path;
        f.query = known.query;
        drop_empty_query(f);
        f.post_data = known.post_data;
    }
    f.host = known.host;
    f.scheme = ascii_upper_text(known.scheme);
    f.port = known.port;
    a.final_parts = std::move(f);
    if (r.charset && !r.charset->empty()) a.reply_charset = bounded_text(r.charset->c_str(), PAGE_CHARSET_SIZE);
    a.content_type = r.content_type;
    a.code = r.code;
    a.status = r.status;
    a.from_visited = true;
    return true;
}

// The probe's request: the address, with the page as its referer.
UrlParts probe_parts(const Admission& a, const Address& ask)
{
    UrlParts parts;
    parts.address = ask;
    parts.display_url = a.display;
    if (a.page_url)
        parts.referer = std::string(a.page_url);
    else if (a.cfg->force_referer)
        parts.referer = std::string(a.cfg->force_referer);
    return parts;
}

// One request of the probe; no lock is held meanwhile. `parts` ends naming
// the final address, `reply` holds the answer's charset. `by_get`: a GET
// read to its head only.
FetchResult ask_probe(const Admission& a, UrlParts& parts, const std::string& charset, std::vector<char>& reply,
                      BodyBuffer** body, bool by_get, int requests_left)
{
    const LinkHooks& hooks = link_hooks();
    const FetchResult zero{};
    FetchRequest req;
    req.referer = present_or_null(parts.referer);
    req.method = by_get ? kMethodGet : kMethodHead;
    req.head_only = by_get;
    req.url_filter = url_filter;
    req.job_mode = a.mode;
    req.seen_check = hooks.seen_check;
    req.upgrade_head = 0;
    req.previous = &zero;
    req.charset_in = charset.c_str();
    req.charset_out = reply.data();
    req.requests_left = requests_left;
    FetchResult outcome = hooks.probe(body, parts, req);
    reply.back() = '\0';
    return outcome;
}

// Whether a HEAD answer refuses the method itself: it says nothing of the
// address, which a GET may still find.
bool head_refused(const Address& ask, const FetchResult& outcome)
{
    return (outcome.status == 405 || outcome.status == 501) && (ask.scheme == "HTTP" || ask.scheme == "HTTPS");
}

// The probe: a HEAD request, or where the server refuses HEAD, a GET read
// to the head of its answer (the page is then named by what the GET found,
// as its job will store it).
FetchResult run_probe(const Admission& a, UrlParts& parts, const std::string& charset, std::vector<char>& reply,
                      BodyBuffer** body)
{
    const Address ask = parts.address;
    // The probe draws on the address's budget; its job gets what is left.
    FetchResult outcome = ask_probe(a, parts, charset, reply, body, false, FETCH_REQUESTS_PER_ADDRESS);
    if (!head_refused(ask, outcome) || outcome.requests_made >= FETCH_REQUESTS_PER_ADDRESS)
        return outcome;
    buffer_free(body);
    const int made = outcome.requests_made;
    parts.address = ask;
    outcome = ask_probe(a, parts, charset, reply, body, true, FETCH_REQUESTS_PER_ADDRESS - made);
    outcome.requests_made += made;
    return outcome;
}

// With MethodHead on, the probed address is the run's output, shown by the
// one display rule of an address.
void print_probed(const Address& f, const std::string& record_path)
{
    Address shown = f;
    shown.path = record_path;
    address_format_line(shown, "", "", print_msg);
}

// Records the probe's outcome under every identity of its chain. The name
// the reply gave goes with it: a page that links the address later names
// the copy as this one does.
void record_outcome(const Admission& a, const Address& f, const std::string& record_path,
                    const FetchResult& outcome, bool body_received, const std::optional<std::string>& reply_level)
{
    const LinkHooks& hooks = link_hooks();
    if (!hooks.record_probe) return;
    KnownOutcome record;
    record.state = body_received ? 1 : 0;
    record.address = f;
    record.address.path = record_path;
    if (!a.reply_charset.empty()) record.charset = a.reply_charset;
    record.error = outcome.status >= kStatusError ? 1 : 0;
    if (outcome.status < kStatusError && !outcome.content_type.empty()) record.content_type = outcome.content_type;
    record.code = outcome.code;
    record.status = outcome.status;
    if (outcome.status < kStatusError) record.local_name = reply_level;
    hooks.record_probe(outcome.redirect_crcs, record);
}

// Learns the final form by probing.
void probe_final(Admission& a, const Address& ask, const std::string& charset, const UrlIdentity& id)
{
    Config* cfg = a.cfg;
    a.probe_ran = true;
    UrlParts parts = probe_parts(a, ask);
    address_format_line(ask, "", charset, console_set_title);

    BodyBuffer* body = nullptr;
    std::vector<char> reply(CHARSET_NAME_SIZE, '\0');
    FetchResult outcome = run_probe(a, parts, charset, reply, &body);
    identity_list_add_unique(id, outcome.redirect_crcs);

    Address f = std::move(parts.address);
    f.scheme = ascii_upper_text(f.scheme);
    drop_empty_query(f);
    const bool body_received = body != nullptr;

    // Redirect pages, the printed line and the record name a directory
    // address by its default page; naming keeps the path as it is.
    std::string record_path = f.path;
    if (!record_path.empty() && record_path.back() == '/' && !f.query &&
        outcome.code != FETCH_REDIRECT_REFUSED)
        record_path += cfg->default_page ? cfg->default_page : "";

    // A reply's file name names the copy only where links are named by what
    // the server says (the worker takes it alike); elsewhere a probe only
    // learns where the address leads.
    std::optional<std::string> reply_level;
    if (cfg->make_web_browsable == 0 && outcome.response_file_name && !outcome.response_file_name->empty()) {
        std::string name = local_name_clean_file(*outcome.response_file_name);
        reply_level = claim_reply_name(cfg, f, name);
        if (reply_level) {
            a.local_name = std::move(name);
            a.reply_named = true;
        }
    }

    Address stub_end = f;
    stub_end.path = record_path;
    const StoredPages stored = redirect_stubs_write(outcome.redirect_hops, stub_end, outcome, charset.c_str());
    if (link_hooks().count_saved && !stored.files.empty()) link_hooks().count_saved(stored.files, stored.bytes);
    buffer_free(&body);

    if (cfg->method_head == 1) print_probed(f, record_path);

    a.reply_charset = bounded_text(reply.data(), PAGE_CHARSET_SIZE);
    record_outcome(a, f, record_path, outcome, body_received, reply_level);

    a.final_parts = std::move(f);
    a.status = outcome.status;
    a.code = outcome.code;
    a.content_type = optional_text(outcome.content_type);
    a.probe_requests = outcome.requests_made;
}

}  // namespace

void learn_final(Admission& a, const Address& ask, const std::string& charset)
{
    const UrlIdentity id = address_seen_identity(ask);
    a.from_visited = false;
    a.probe_ran = false;
    a.probe_requests = 0;
    if (recall_outcome(a, id)) return;
    if (!link_hooks().probe) return;
    // The probe names the link as it was found; only a probe asks for that
    // line, so it is made here (the link is still as split).
    if (a.display.empty()) a.display = address_display_line(a.link);
    probe_final(a, ask, charset, id);
}

}  // namespace link_admission
