// The second half of the crawl worker: what becomes of a fetched answer.

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <span>
#include <string_view>

#include "config/config.h"
#include "config/regex.h"
#include "config/store_settings.h"
#include "doclinks/link_glue.h"
#include "engine/queue.h"
#include "engine/statistics.h"
#include "engine/visited.h"
#include "engine/worker.h"
#include "html/css_rewrite.h"
#include "html/html_rewrite.h"
#include "html/link_admit.h"
#include "html/link_rewrite.h"
#include "html/redirect_pages.h"
#include "http/cookies.h"
#include "platform/files.h"
#include "plugins/playlist.h"
#include "runtime/ascii.h"
#include "runtime/body_buffer.h"
#include "runtime/charsets.h"
#include "runtime/console.h"
#include "runtime/crc32.h"
#include "runtime/file_store.h"
#include "runtime/local_name.h"
#include "runtime/locks.h"
#include "runtime/strings.h"
#include "runtime/url.h"

namespace {

// The notes of a fetched copy that was not stored.
constexpr const char* kNotSavedTooBig = "nebylo ulozeno (prilis velky soubor)";

// What a processor leaves to be stored.
enum class Keep { Text, AsFetched, Nothing };

// The place of a name, as a claim key.
std::string claim_key(const QueueItem& job, const std::string& text, const LocalNameSettings& names)
{
    return local_name_claim_place(job.address, text, worker_name_charset(job), names);
}

// With MakeWebBrowsable on, link admission asks the server for each link and
// writes the name the reply gave, so a reply's file name names the copy.
// Without it links keep the address's own name; the reply's name is then
// never taken (see BodyHandler::run), and a job carries a name only when it
// was queued with one (the numbered pieces of a live broadcast, each a copy
// of its own).
bool reply_names_copy(const Config* cfg) { return cfg && cfg->make_web_browsable == 0; }

std::optional<std::string> copy_reply_name(const QueueItem& job)
{
    return job.reply_file_name ? local_name_reply_file(*job.reply_file_name) : std::nullopt;
}

// A spooled body was judged by its first bytes when it was spilled.
bool begins_with_html(const BodyBuffer* body)
{
    return body && !body->spool && begins_as_html_page(buffer_held(body));
}

// Reads `n` bytes of a local file from `offset`; false when the file is
// missing or shorter.
bool read_range(const std::string& real, std::int64_t offset, std::int64_t n, std::string& out)
{
    FileHandle f = file_open(real.c_str(), FileOpenMode::Read);
    if (!f)
        return false;
    out.clear();
    out.reserve(static_cast<size_t>(n));
    std::vector<char> block(64 * 1024);
    if (offset == 0 || file_seek(f, offset, SEEK_SET) == offset) {
        while (static_cast<std::int64_t>(out.size()) < n) {
            const size_t want = static_cast<size_t>(std::min<std::int64_t>(
                n - static_cast<std::int64_t>(out.size()), static_cast<std::int64_t>(block.size())));
            const std::int64_t got = file_read(f, block.data(), want);
            if (got <= 0)
                break;
            out.append(block.data(), static_cast<size_t>(got));
        }
    }
    file_close(f);
    return static_cast<std::int64_t>(out.size()) == n;
}

bool read_prefix(const std::string& real, std::int64_t n, std::string& out) { return read_range(real, 0, n, out); }

// A line of a job that ends without its whole copy: the address as the
// saved line shows it (a port that is not a default one kept), then the note.
void failure_line(const QueueItem& job, const char* note, LineWriter writer)
{
    address_format_line(job.address, note ? note : "", job.reply_charset.c_str(), writer);
}

void partial_line(const JobWork& w) { failure_line(*w.job, WORKER_PARTIAL_NOTE, print_error); }

class BodyHandler;

// What the choice of a body's processor looks at.
struct BodyFacts {
    const std::string& content_type;
    const BodyBuffer* body;
    const FetchResult& result;
    const Config* cfg;
};

// One kind of body that a processor reads: the content types it is known by
// (each may be a part of the header's value), what else must hold, and the
// processor.
struct BodyProcessor {
    std::span<const std::string_view> types;
    bool (*sniffed)(const BodyBuffer*);         // knows the kind from the body when the type does not; may be null
    bool (*condition)(const BodyFacts&);        // may be null
    bool method_by_regexp;                      // CompareRegexp chooses the method of the links found
    Keep (BodyHandler::*process)(std::string& text);

    bool accepts(const BodyFacts& f) const;
};

class BodyHandler {
public:
    explicit BodyHandler(JobWork& w)
        : w_(w),
          job_(*w.job),
          cfg_(config_current()),
          // Before a directory's DefaultPage joins the path: the stopped part
          // and the stored copy are named under the same settings.
          names_(local_name_settings_for(local_name_settings(cfg_), job_.address.scheme, job_.address.path))
    {
    }

    void run();
    // A stop cut the fetch short: see worker_keep_partial. The offset just
    // past the bytes the copy holds once the part (or the whole file) is
    // kept, 0 when nothing was kept.
    std::int64_t keep_stopped_part();

private:
    JobWork& w_;
    QueueItem& job_;
    Config* cfg_;
    LocalNameSettings names_;
    // The copy's local-name text as it is stored (settled), and its last
    // level as the address names it, before settling: the name the pending
    // record keeps, from which links name the copy again.
    std::string local_text_;
    std::string own_file_;
    // The path as fetched: a directory's DefaultPage belongs to its local
    // name only, never to the base its links are resolved against.
    std::string fetched_path_;
    // Why a fetched copy was not stored (nullptr while it was, or was not
    // due): the statistics and the saved line say so.
    const char* not_saved_ = nullptr;
    // The copy was stored whole (it replaced any part on disk).
    bool whole_saved_ = false;
    // A stop found the whole file fetched.
    bool whole_at_stop_ = false;
    // The offset just past the bytes the copy holds once this attempt
    // stored the body as it came (0 while it did not).
    std::int64_t stored_end_ = 0;

    const BodyBuffer* body() const { return job_.body; }
    // The body is no whole file, only the bytes that came before the fetch
    // failed: it is kept (SavePartialDownloadedFiles) where no copy stands,
    // or where it continues the copy it resumed, and never counted saved.
    bool is_part() const
    {
        return (w_.stopped && !whole_at_stop_) || w_.requeued ||
               (w_.outcome == 1 && !fetch_code_is_settled(w_.result.code));
    }
    std::int64_t body_len() const { return buffer_total(body()); }
    bool head_only() const { return job_.method == kMethodHead || (cfg_ && cfg_->method_head); }

    std::optional<std::string> copy_file_name();
    void name_copy();
    void report();
    void report_as(int state, const char* note, int status = 0);
    bool part_stays() const;
    void report_partial();
    void not_saved(int state, const char* why);
    void redirect_pages();
    void dispatch();
    const BodyProcessor* choose_processor() const;
    bool join_local_prefix();
    std::int64_t store_stopped_part();
    bool holds_whole_file() const;
    // The page's own path with its query: the base that links on it are
    // resolved against (not its local name).
    std::string page_path() const;
    template <class Rewriter>
    Keep rewrite_body(std::string& text, Keep unreadable, Rewriter&& rewriter);
    Keep process_html(std::string& text);
    Keep process_css(std::string& text);
    Keep process_document_links(int (*process)(const char*, std::size_t, const LinkScanContext&));
    Keep process_flash(std::string& text);
    Keep process_pdf(std::string& text);
    Keep process_playlist(std::string& text);
    void store(const char* data, std::int64_t length, bool rewritten);
    bool store_bytes(const LocalPlace& p, const char* data, std::int64_t skip, std::int64_t& length, bool continuation,
                     const StoreOptions& options, std::optional<std::string>& saved);
    bool part_on_disk() const;
    bool replaces_part_on_disk(const LocalPlace& p, const std::string& name, std::int64_t length) const;
    void saved_line(std::int64_t tested);
    LocalPlace place(bool create) const
    {
        return local_name_place(job_.address, local_text_, worker_name_charset(job_), names_, create);
    }
    // The name of the local copy in `p.dir`: the one the pending record holds
    // (read under the naming lock into `saved`), else the place's own. The
    // record's name is the address's own one unless a store numbered it;
    // the place gives the name it takes on disk.
    std::string copy_name(const LocalPlace& p, std::optional<std::string>& saved) const
    {
        if (w_.pending) {
            LockGuard naming(lock_file_naming, unlock_file_naming);
            saved = w_.pending->local_name;
        }
        if (saved && *saved == own_file_)
            saved = p.file;
        return saved && !saved->empty() ? *saved : p.file;
    }
};

// The file name that replaces the last segment of the path, with
// MakeWebBrowsable on: a reply's or the queued job's file name, unless
// another address of this run holds that name already, else the segment with
// its type's extension where that name is free. nullopt: the path's own
// segment.
std::optional<std::string> BodyHandler::copy_file_name()
{
    const std::string owner = local_name_owner(job_.address, names_);
    if (const std::optional<std::string> reply = copy_reply_name(job_)) {
        const std::string text = local_name_of(job_.address.path, job_.address.query, job_.address.post_data, reply, names_);
        if (local_name_claim(claim_key(job_, text, names_), owner, false))
            return reply;
        job_.reply_file_name.reset();
    }
    local_name_claim(
        claim_key(job_,
                  local_name_of(job_.address.path, job_.address.query, job_.address.post_data, std::nullopt, names_),
                  names_),
        owner, true);
    if (!cfg_ || cfg_->make_web_browsable != 0 || w_.result.status >= 400)
        return std::nullopt;
    return local_name_typed(job_.address, w_.result.content_type, names_);
}

// Names the copy once: the local text every later step stores under, and,
// with MakeWebBrowsable on, the file name kept in the pending record for the
// links that admission writes to it.
void BodyHandler::name_copy()
{
    const std::optional<std::string> file = copy_file_name();
    const std::string text = local_name_of(job_.address.path, job_.address.query, job_.address.post_data, file, names_);
    local_text_ = local_name_settled(job_.address, text, names_);
    own_file_ = text.substr(text.rfind('/') + 1);
    if (!file || !cfg_ || cfg_->make_web_browsable != 0 || w_.result.status >= 400 || !w_.pending)
        return;
    LockGuard naming(lock_file_naming, unlock_file_naming);
    w_.pending->local_name = own_file_;
}

void BodyHandler::report()
{
    if (job_.force || w_.result.status < 1)
        return;
    const int state = w_.result.code == FETCH_SIZE_LIMIT ? STATS_STATE_SIZE_LIMIT
                      : w_.outcome == 1                  ? STATS_STATE_NOTE
                                                         : STATS_STATE_PLAIN;
    report_as(state, w_.note);
    w_.reported = 1;
}

void BodyHandler::report_as(int state, const char* note, int status)
{
    // The address as requested, with the POST data of the final request.
    Address reported = w_.saved;
    reported.post_data = job_.address.post_data;
    stats_report(status > 0 ? status : w_.result.status, reported, present_or_null(job_.referer), state, note);
}

// The job ends with a part of the file on disk as its own: this attempt
// kept one, or an earlier attempt did and this one neither replaced it with
// the whole file nor brought the file at all (it was given up, or the
// server answered without the file, which leaves the part a prefix of a
// file it no longer serves).
bool BodyHandler::part_stays() const
{
    if (w_.requeued || w_.stopped)
        return false;
    return w_.kept_part || (job_.part_kept_status != 0 && !whole_saved_ && (w_.outcome == 1 || w_.result.status >= 300));
}

// The one line of a job that ends with a part kept, and its entry in the
// statistics, which says the same. An attempt that nothing answered names
// the last status an earlier one was answered with.
void BodyHandler::report_partial()
{
    partial_line(w_);
    // A part kept says what became of the address, even where the disk
    // refused the rest of the copy.
    if (job_.force)
        return;
    const int status = w_.result.status > 0 ? w_.result.status : job_.part_kept_status;
    if (status > 0)
        report_as(STATS_STATE_NOTE, WORKER_PARTIAL_NOTE, status);
}

// A copy that was fetched but not stored is never dropped in silence: its
// entry in the statistics says why, and so does its saved line.
void BodyHandler::not_saved(int state, const char* why)
{
    not_saved_ = why;
    if (w_.reported)
        report_as(state, why);
}

void BodyHandler::redirect_pages()
{
    if (job_.method == kMethodHead)
        return;
    if (w_.requeued && !(cfg_ && cfg_->save_partial == 0))
        return;
    const StoredPages stored =
        redirect_stubs_write(w_.result.redirect_hops, job_.address, w_.result, job_.server_charset.c_str());
    stats_add_saved_bytes(stored.bytes);
    for (const std::string& file : stored.files)
        stats_count_saved_file(file);
}

// A partial answer that continues a local copy is joined to the copy's
// first bytes before a processor reads it, so that the processor sees the
// whole document (and the body is stored whole afterwards).
bool BodyHandler::join_local_prefix()
{
    if (!fetch_body_continues(w_.result) || w_.body_start <= 0)
        return true;
    LocalPlace p = place(false);
    std::optional<std::string> saved;
    const std::string name = copy_name(p, saved);
    std::string prefix;
    if (!read_prefix(local_name_real(p.dir, name, worker_name_charset(job_)), w_.body_start, prefix)) {
        print_error("Chyba pri otevirani souboru %s\n", display_cut(p.dir + "/" + name).c_str());
        return false;
    }
    prefix.append(job_.body->data.data(), job_.body->length);
    buffer_replace(&job_.body, prefix.data(), prefix.size());
    w_.body_start = 0;
    return true;
}

// The rewriters read the body relative to the address as fetched, in the
// charset the answer named. The job's mode and method reach them as
// arguments; the configuration is only read.
std::string BodyHandler::page_path() const
{
    const Address& a = job_.address;
    return a.query && !a.query->empty() ? fetched_path_ + "?" + *a.query : fetched_path_;
}

template <class Rewriter>
Keep BodyHandler::rewrite_body(std::string& text, Keep unreadable, Rewriter&& rewriter)
{
    if (!join_local_prefix())
        return Keep::Nothing;
    char charset[PAGE_CHARSET_SIZE] = {};
    charset_area_set(charset, w_.result.response_charset);
    const std::string own_path = page_path();
    std::optional<std::string> out = rewriter(charset, own_path.c_str());
    if (!out)
        return unreadable;
    text = std::move(*out);
    return Keep::Text;
}

// A page that cannot be read is not stored at all: a half-understood page
// would link into nowhere.
Keep BodyHandler::process_html(std::string& text)
{
    return rewrite_body(text, Keep::Nothing, [&](char* charset, const char* own_path) {
        return html_rewrite(job_.body->data.data(), body_len(), job_.address, local_text_.c_str(),
                            w_.parts.display_url.c_str(), job_.mode, job_.depth + 1, job_.method, HTML_BOTH_PASSES,
                            charset, job_.server_charset.c_str(), own_path);
    });
}

// A style sheet that cannot be read is kept as fetched.
Keep BodyHandler::process_css(std::string& text)
{
    return rewrite_body(text, Keep::AsFetched, [&](char* charset, const char* own_path) {
        return css_rewrite(job_.body->data.data(), body_len(), job_.address, local_text_.c_str(),
                           w_.parts.display_url.c_str(), job_.mode, job_.depth + 1, job_.method, charset,
                           job_.server_charset.c_str(), own_path);
    });
}

// Links inside Flash and PDF documents are admitted like page links; the
// document itself is stored as it came.
Keep BodyHandler::process_document_links(int (*process)(const char*, std::size_t, const LinkScanContext&))
{
    if (!join_local_prefix())
        return Keep::Nothing;
    const std::string own_path = page_path();
    LinkScanContext context;
    context.scheme = job_.address.scheme.c_str();
    context.host = job_.address.host.c_str();
    context.port = job_.address.port;
    context.path = own_path.c_str();
    context.page_url = w_.parts.display_url.c_str();
    context.depth = job_.depth + 1;
    context.method = job_.method;
    context.mode = job_.mode;
    process(job_.body->data.data(), job_.body->length, context);
    return Keep::AsFetched;
}

Keep BodyHandler::process_flash(std::string&) { return process_document_links(process_swf_file); }
Keep BodyHandler::process_pdf(std::string&) { return process_document_links(process_pdf_file); }

// A playlist becomes a page of links to its streams (admitted with the
// scheme MMS) and to the playlists it names (admitted past the URL filter,
// never past the duplicate tests, so that playlists naming each other are
// each fetched once).
Keep BodyHandler::process_playlist(std::string& text)
{
    return rewrite_body(text, Keep::AsFetched, [&](char* charset, const char* own_path) {
        std::string base = own_path;
        const char* page_url = w_.parts.display_url.c_str();
        auto step = [&](const PlaylistLink& link) {
            LinkPageContext ctx = link_page_context(job_.address, &base, local_text_.c_str(), page_url, job_.mode,
                                                    job_.depth + 1, job_.method, charset, job_.server_charset.c_str());
            if (link.stream)
                ctx.page.scheme = "MMS";
            ctx.force = link.stream ? LINK_FORCE_NONE : LINK_FORCE_FILTER;
            std::string host_text = link.target;
            std::optional<std::string> made;
            link_rewrite_link(link.target, link.target, ctx, nullptr, 0, host_text, &made);
            return made;
        };
        const PlaylistPage page{job_.address, w_.parts.display_url, cfg_ && cfg_->info_source_page == 0};
        // Beyond MaxHops the page lists its entries without admitting them,
        // so that playlists naming further playlists end like pages do.
        const bool admit = !cfg_ || job_.depth + 1 <= cfg_->max_hops;
        return playlist_to_html(buffer_held(job_.body), page,
                                admit ? PlaylistLinkStep(step) : PlaylistLinkStep());
    });
}

namespace processor_types {
constexpr std::string_view html[] = {"text/html"};
constexpr std::string_view css[] = {"text/css"};
constexpr std::string_view playlist[] = {"audio/x-ms-wax", "audio/x-ms-wma", "video/x-ms-asf", "video/x-ms-afs",
                                         "video/x-ms-wvx", "video/x-ms-wmv", "video/x-ms-wma"};
constexpr std::string_view flash[] = {"application/x-shockwave-flash"};
constexpr std::string_view pdf[] = {"application/pdf"};
}  // namespace processor_types

// Whether the content type names one of `types`.
bool typed_as(std::string_view content_type, std::span<const std::string_view> types)
{
    return std::any_of(types.begin(), types.end(),
                       [&](std::string_view t) { return content_type.find(t) != std::string_view::npos; });
}

// Pieces encoded in different ways cannot be read as one text.
bool decodable(const BodyFacts& f) { return f.result.no_decode != NO_DECODE_MIXED_ENCODINGS; }
// A playlist is converted when it reads as one, whatever its length: a
// media file served under a playlist's type is kept as it came.
bool playlist_text(const BodyFacts& f)
{
    return f.body && playlist_body_looks_like(buffer_held(f.body));
}
bool flash_wanted(const BodyFacts& f) { return f.cfg && f.cfg->process_flash == 0; }
bool pdf_wanted(const BodyFacts& f) { return f.cfg && f.cfg->process_pdf == 0; }

}  // namespace

// Flash and PDF documents are read whole only when their links are wanted.
bool worker_stores_as_fetched(const std::string& content_type)
{
    const Config* cfg = config_current();
    const FetchResult none;
    const BodyFacts facts{content_type, nullptr, none, cfg};
    const auto typed = [&](std::span<const std::string_view> types) { return typed_as(content_type, types); };
    return !typed(processor_types::html) && !typed(processor_types::css) && !typed(processor_types::playlist) &&
           !(typed(processor_types::flash) && flash_wanted(facts)) && !(typed(processor_types::pdf) && pdf_wanted(facts));
}

namespace {

bool BodyProcessor::accepts(const BodyFacts& f) const
{
    if (!typed_as(f.content_type, types) && !(sniffed && sniffed(f.body)))
        return false;
    return !condition || condition(f);
}

// The rows are tried in order: a body that several rows accept (a playlist
// type whose body begins with "<html") goes to the first of them.
const BodyProcessor* BodyHandler::choose_processor() const
{
    static const BodyProcessor kProcessors[] = {
        {processor_types::html, begins_with_html, decodable, true, &BodyHandler::process_html},
        {processor_types::css, nullptr, nullptr, true, &BodyHandler::process_css},
        {processor_types::playlist, nullptr, playlist_text, true, &BodyHandler::process_playlist},
        {processor_types::flash, nullptr, flash_wanted, false, &BodyHandler::process_flash},
        {processor_types::pdf, nullptr, pdf_wanted, false, &BodyHandler::process_pdf},
    };
    // Error pages, the files of a GetFile run and the pages a plug-in made
    // are stored as they came.
    if (w_.result.status >= 300 || job_.mode == 2 || w_.result.made_page)
        return nullptr;
    const BodyFacts facts{w_.result.content_type, body(), w_.result, cfg_};
    for (const BodyProcessor& p : kProcessors)
        if (p.accepts(facts))
            return &p;
    return nullptr;
}

void BodyHandler::dispatch()
{
    const BodyProcessor* processor = choose_processor();
    const bool record = w_.ok >= 0 || worker_out_of_attempts(w_);
    if (!processor) {
        if (record && worker_records_unforced(w_))
            worker_record_outcome(w_);
        if (w_.result.status >= 300 && cfg_ && cfg_->save_errors != 0)
            return;
        if (worker_stopped())
            return;
        store(body() ? body()->data.data() : "", body_len(), false);
        saved_line(head_only() ? 0 : body_len());
        return;
    }

    if (record)
        worker_record_outcome(w_);
    if (processor->method_by_regexp && cfg_ && cfg_->compare_regexp && !cfg_->method_head) {
        const char* method = regex_match(cfg_->compare_regexp, job_.body->data.data()) ? kMethodGet : kMethodHead;
        LockGuard inflight(lock_inflight_items, unlock_inflight_items);
        job_.method = method;
    }
    std::string text;
    const Keep keep = (this->*processor->process)(text);
    if (keep == Keep::Nothing || worker_stopped())
        return;
    if (keep == Keep::Text) {
        const std::int64_t length = head_only() ? 0 : static_cast<std::int64_t>(text.size());
        store(text.data(), static_cast<std::int64_t>(text.size()), true);
        saved_line(length);
        return;
    }
    store(job_.body->data.data(), body_len(), false);
    saved_line(head_only() ? 0 : body_len());
}

void BodyHandler::store(const char* data, std::int64_t length, bool rewritten)
{
    if (head_only() || !cfg_)
        return;
    if (length < cfg_->min_doc_size)
        return;
    if (length > cfg_->max_doc_size) {
        const LocalPlace p = place(false);
        print_error("Soubor %s ma %" PRId64 " B, vic nez MaxDocSize, a nebude ulozen\n", display_cut(p.dir + "/" + p.file).c_str(),
                    length);
        not_saved(STATS_STATE_SIZE_LIMIT, kNotSavedTooBig);
        return;
    }
    LocalPlace p = place(true);

    std::optional<std::string> saved;
    const std::string name = copy_name(p, saved);

    // A partial answer (206, or a split's joined pieces) that continues
    // bytes of the local copy is appended; everything else replaces the
    // copy. A rewritten text is always a whole document.
    const bool continuation = !rewritten && fetch_body_continues(w_.result) && w_.body_start > 0;
    std::int64_t skip = 0;
    if (continuation) {
        if (w_.result.trim_partial_op && !(job_.body && job_.body->spool)) {
            w_.result.trim_partial_op(name.c_str(), p.dir.c_str(), data,
                                      static_cast<std::int64_t>(w_.result.first_block_length));
        } else {
            // Only the bytes beyond what the copy already holds are added,
            // so every byte of the resource is in the file once.
            FileStatus st;
            const std::string real = local_name_real(p.dir, name, worker_name_charset(job_));
            if (!file_stat(real.c_str(), &st) || !st.is_regular || st.size < w_.body_start) {
                print_error("Chyba pri ukladani souboru %s\n", display_cut(p.dir + "/" + name).c_str());
                not_saved(STATS_STATE_NOTE, WORKER_NOT_SAVED_NOTE);
                return;
            }
            skip = std::min(st.size - w_.body_start, length);
        }
    }
    if (continuation && skip == length)
        return;
    const bool part = is_part();
    StoreOptions options = store_options(cfg_);
    // A part that does not continue the copy goes only where no copy
    // stands: an earlier copy is worth more than a part. Only a longer
    // true prefix of the part the job stands for replaces that part, which
    // is no copy to preserve.
    const bool replaces = part && !continuation && replaces_part_on_disk(p, name, length);
    options.only_new = part && !continuation && !replaces;
    if (replaces)
        options.preserve_files = false;
    // The body's spool goes with the job unless a retry goes on with it: a
    // part kept, or the rest of a file added, is then moved or consumed
    // into place, never held twice.
    options.consume_spool = !w_.requeued;
    // Bytes stored as they came keep the time of their version, which a
    // later resume asks for.
    if (!rewritten && !w_.result.last_modified.empty())
        options.modified = cookie_date_parse(w_.result.last_modified.c_str()).value_or(0);
    if (store_bytes(p, data, skip, length, continuation, options, saved)) {
        stats_add_saved_bytes(static_cast<std::uint64_t>(length - skip));
        if (!rewritten)
            stored_end_ = w_.body_start + length;
        if (part) {
            w_.kept_part = true;
        } else {
            whole_saved_ = true;
            stats_count_saved_file(p.dir + "/" + (saved && !saved->empty() ? *saved : p.file));
        }
    } else if (!part) {
        not_saved(STATS_STATE_NOTE, WORKER_NOT_SAVED_NOTE);
    }
    if (w_.pending) {
        LockGuard naming(lock_file_naming, unlock_file_naming);
        w_.pending->local_name = saved && *saved == p.file ? std::optional<std::string>(own_file_) : saved;
    }
}

// Whether the file under the copy's name is a part, of the version the
// answer came from, that this job stands for: the local copy its bytes
// continued, or a part that an earlier attempt kept of the bytes it
// carries.
bool BodyHandler::part_on_disk() const
{
    if (w_.result.changed_version || !fetch_same_version(w_.result, w_.version))
        return false;
    return w_.known_end - w_.prior_length > 0 || job_.part_kept_status != 0;
}

// A part from the file's first byte (a transfer that started the file
// again) replaces the part the job stands for only when it holds more:
// that part is then a prefix of it.
bool BodyHandler::replaces_part_on_disk(const LocalPlace& p, const std::string& name, std::int64_t length) const
{
    if (!part_on_disk())
        return false;
    FileStatus st;
    const std::string real = local_name_real(p.dir, name, worker_name_charset(job_));
    return file_stat(real.c_str(), &st) && st.is_regular && st.size < length;
}

// The bytes of a spooled body are stored from its spool (moved into place
// where nothing else needs it); any other body's from `data`. A part whose
// last bytes its spool cannot take keeps those the spool holds, which are
// still the file's first: `length` then says how many there are.
bool BodyHandler::store_bytes(const LocalPlace& p, const char* data, std::int64_t skip, std::int64_t& length,
                              bool continuation, const StoreOptions& options, std::optional<std::string>& saved)
{
    std::optional<std::string>* name_back = w_.pending ? &saved : nullptr;
    BodyBuffer* b = job_.body;
    if (b && b->spool && data == b->data.data()) {
        if (!buffer_spill(b)) {
            if (!is_part() || b->spool->size() <= skip)
                return false;
            length = b->spool->size();
        }
        return store_spooled(p.file.c_str(), p.dir.c_str(), *b->spool, skip, continuation ? 1 : 0, name_back,
                             worker_name_charset(job_), options) != 0;
    }
    return store_file(p.file.c_str(), p.dir.c_str(), data + skip, length - skip, continuation ? 1 : 0, name_back,
                      worker_name_charset(job_), options) != 0;
}

void BodyHandler::saved_line(std::int64_t tested)
{
    // A job queued again says nothing yet: its next attempt tells.
    if (!cfg_ || w_.requeued)
        return;
    if (job_.method == kMethodHead && !cfg_->method_head)
        return;
    // Over MaxDocSize the copy's own message stands for the line.
    if (tested < cfg_->min_doc_size || tested > cfg_->max_doc_size || !w_.reported)
        return;
    // The partial line stands for it, also where the disk refused the rest
    // of the copy: one line says what became of the address.
    if (part_stays())
        return;
    const char* note = not_saved_ ? not_saved_ : w_.note;
    address_format_line(job_.address, note ? note : "", job_.reply_charset.c_str(), print_msg);
}


// The outcome record of a job that ends without a body to handle.
void record_bodyless(JobWork& w)
{
    if ((w.ok >= 0 || worker_out_of_attempts(w)) && worker_records_unforced(w))
        worker_record_outcome(w);
}

void BodyHandler::run()
{
    {
        // Autosave and Ctrl+C may be writing this job out.
        LockGuard inflight(lock_inflight_items, unlock_inflight_items);
        fetched_path_ = job_.address.path;
        // Directory address: its default page.
        if (!job_.address.path.empty() && job_.address.path.back() == '/' && !job_.address.query.has_value() &&
            w_.result.code != FETCH_REDIRECT_REFUSED && cfg_ && cfg_->default_page)
            job_.address.path += cfg_->default_page;
        if (w_.result.response_file_name && reply_names_copy(cfg_))
            job_.reply_file_name = w_.result.response_file_name;
        if (job_.reply_file_name)
            job_.reply_file_name = local_name_reply_file(*job_.reply_file_name);
    }

    name_copy();
    report();
    redirect_pages();

    // A part is kept only under SavePartialDownloadedFiles, whether its job
    // is queued again or given up.
    if (!job_.body || (is_part() && !(cfg_ && cfg_->save_partial == 0))) {
        if (part_stays()) {
            report_partial();
            record_bodyless(w_);
        } else {
            worker_failure_line(w_);
        }
        return;
    }
    // Bytes the disk refused: the copy is not saved, whatever part of it
    // may be kept.
    if (w_.result.write_failed)
        not_saved(STATS_STATE_NOTE, WORKER_NOT_SAVED_NOTE);
    dispatch();
    buffer_free(&job_.body);
    // A job that ends with a part of the file kept, by this attempt or an
    // earlier one: it is kept, and the failure is reported all the same. A
    // last attempt that nothing answered had no saved line to say it was
    // given up: this line does.
    if (part_stays())
        report_partial();
    else if (w_.outcome == 1 && !w_.reported)
        failure_line(job_, w_.note, print_error);
}

// The line of a stopped fetch says what stays of it: a part of the file
// (this attempt's, or one on disk that it neither replaced nor continued),
// the whole file, or for an answer the stop cut short with nothing of it
// kept, that the page was not fetched.
std::int64_t BodyHandler::keep_stopped_part()
{
    const std::int64_t kept_end = store_stopped_part();
    if (whole_at_stop_)
        return kept_end;
    if (w_.kept_part || job_.part_kept_status != 0 || part_on_disk())
        partial_line(w_);
    else if (w_.result.status > 0 && !head_only())
        failure_line(job_, WORKER_GIVE_UP_NOTE, print_error);
    return kept_end;
}

// Only the bytes of a file stored as it came are a prefix a later fetch
// continues by their count: not a page a processor rewrites, an error
// page, a listing page the plug-in made, a window of the file, nor a body
// still in its content coding.
//
// A stop that came as the last bytes arrived cut nothing off: a body that
// holds the whole file is stored, counted and reported as any saved copy.
std::int64_t BodyHandler::store_stopped_part()
{
    const FetchResult& r = w_.result;
    if (!cfg_ || head_only() || body_len() <= 0 || job_.range_end > 0)
        return 0;
    if ((r.status != 200 && !fetch_body_continues(r)) || r.made_page || r.changed_version || !r.content_encoding.empty())
        return 0;
    if (job_.address.path.ends_with('/') || choose_processor() ||
        (job_.mode != 2 && (!worker_stores_as_fetched(r.content_type) || worker_copy_is_page(job_))))
        return 0;
    // A whole answer holds the file from its first byte.
    if (!fetch_body_continues(r))
        w_.body_start = 0;
    whole_at_stop_ = holds_whole_file();
    if (!whole_at_stop_ && cfg_->save_partial != 0)
        return 0;
    // Bytes that end or continue a copy by their count: only where the
    // plug-in lays bytes one after the other.
    if ((!whole_at_stop_ || fetch_body_continues(r)) && !plugin_continues_by_offset(job_.address.scheme.c_str()))
        return 0;
    name_copy();
    if (whole_at_stop_)
        report();
    store(job_.body->data.data(), body_len(), false);
    if (whole_at_stop_)
        saved_line(body_len());
    return w_.kept_part || whole_saved_ ? stored_end_ : 0;
}

// Whether the body holds the whole file: its bytes reach the total the
// answer named (a range answer or a split's pieces, from the first byte
// asked for), or a whole answer of announced length came to its end. Bytes
// whose version the server could not confirm are no whole file whatever
// their count.
bool BodyHandler::holds_whole_file() const
{
    const FetchResult& r = w_.result;
    if (r.version_unconfirmed)
        return false;
    if (r.total_length > 0)
        return w_.body_start + body_len() == r.total_length;
    return r.status == 200 && r.length_known != 0 && r.chunked == 0 && r.code > 0;
}

}  // namespace

void worker_record_address(VisitRecord& rec, const QueueItem& job)
{
    rec.address = job.address;
    if (!job.reply_charset.empty())
        rec.charset = job.reply_charset;
    else
        rec.charset.reset();
}

void worker_record_outcome(JobWork& w)
{
    QueueItem& job = *w.job;
    LockGuard visited(lock_visited, unlock_visited);
    if (worker_stopped())
        return;
    std::shared_ptr<VisitRecord> rec =
        visited_add(w.result.redirect_crcs, w.pending, job.method == kMethodHead ? VISIT_PROBED : VISIT_DOWNLOADED);
    VisitRecord* r = rec ? rec.get() : w.pending.get();
    if (!r)
        return;
    r->state = w.has_body;
    worker_record_address(*r, job);
    r->error = w.result.status >= 300 ? 1 : 0;
    if (w.result.status < 300)
        r->content_type = w.result.content_type;
    r->code = w.result.code;
    r->status = w.result.status;
}

void worker_failure_line(JobWork& w)
{
    QueueItem& job = *w.job;
    const Config* cfg = config_current();
    if (w.outcome == 1)
        failure_line(job, w.note, print_error);
    else if (job.method == kMethodHead && cfg && cfg->method_head)
        failure_line(job, nullptr, print_msg);
    record_bodyless(w);
}

bool worker_records_unforced(const JobWork& w) { return !w.job->force || w.pending_reset; }

void worker_handle_result(JobWork& w)
{
    BodyHandler handler(w);
    handler.run();
}

// ---------------------------------------------------------------------------
// Resuming a local copy

namespace {

// A content type whose documents are stored with their links rewritten.
bool rewritten_type(std::string_view type)
{
    return type.find("text/html") != std::string_view::npos || type.find("text/css") != std::string_view::npos;
}

// The type the name's extension stands for; empty when none.
std::string_view name_type(std::string_view name)
{
    const size_t slash = name.rfind('/');
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return {};
    const char* type = extension_to_mime_type(name.substr(dot));
    return type ? std::string_view(type) : std::string_view();
}

// Whether the copy named `name` of the job is one whose links were
// rewritten: its recorded type or its name's extension says so.
bool rewritten_copy(const QueueItem& job, std::string_view name)
{
    return (job.content_type && rewritten_type(*job.content_type)) || rewritten_type(name_type(name));
}

// Playlists that are never media (a ".asf" or ".wmv" may be either): their
// copies are converted into pages.
bool playlist_copy(const QueueItem& job, std::string_view name)
{
    for (std::string_view type : {"audio/x-ms-wax", "video/x-ms-wvx"})
        if (job.content_type && job.content_type->find(type) != std::string::npos)
            return true;
    for (std::string_view ext : {".asx", ".wax", ".wvx"})
        if (ascii_ends_with_ci(name, ext))
            return true;
    return false;
}

// Whether the local copy can be continued byte for byte: it must hold the
// fetched bytes unchanged. A copy that a processor rewrote carries the
// program's banner in its closing comment; a page or style sheet that this
// run would hand to a processor is not continued either (its rewritten copy
// could not be joined with raw bytes).
bool copy_as_fetched(const std::string& real, std::int64_t size, const QueueItem& job)
{
    FileHandle f = file_open(real.c_str(), FileOpenMode::Read);
    if (!f)
        return false;
    constexpr std::int64_t kLook = 4096;
    std::string head(static_cast<size_t>(std::min(size, kLook)), '\0');
    std::int64_t got = file_read(f, head.data(), head.size());
    head.resize(got > 0 ? static_cast<size_t>(got) : 0);
    std::string tail;
    if (size > kLook) {
        tail.assign(static_cast<size_t>(kLook), '\0');
        if (file_seek(f, size - kLook, SEEK_SET) >= 0) {
            got = file_read(f, tail.data(), tail.size());
            tail.resize(got > 0 ? static_cast<size_t>(got) : 0);
        } else {
            tail.clear();
        }
    }
    file_close(f);

    const char* banner = CONSOLE_BANNER;
    const std::string mark(banner, std::strlen(banner) - 1);  // without its closing blank
    if (head.find(mark) != std::string::npos || tail.find(mark) != std::string::npos)
        return false;

    if (job.mode == 2)
        return true;
    if (rewritten_copy(job, real))
        return false;
    if (begins_as_html_page(head))
        return false;
    return true;
}

}  // namespace

namespace {

// The address by which the local copy of the job, were it asking
// `address`, is looked up.
LocalCopyAddress copy_address_at(const QueueItem& job, const Address& address)
{
    LocalCopyAddress a;
    a.scheme = address.scheme;
    a.host = address.host;
    a.port = address.port;
    a.path = address.path;
    a.query = address.query;
    a.post_data = address.post_data;
    a.file_name = copy_reply_name(job);
    return a;
}

}  // namespace

LocalCopyAddress worker_copy_address(const QueueItem& job) { return copy_address_at(job, job.address); }

void worker_name_queued_copies()
{
    const Config* cfg = config_current();
    if (!cfg)
        return;
    const LocalNameSettings names = local_name_settings(cfg);
    LockGuard queue(lock_queue, unlock_queue);
    for (const QueueItem* job = queue_first(); job; job = job->next)
        local_copy_name(worker_copy_address(*job), names);
}

const char* worker_name_charset(const QueueItem& job)
{
    if (!job.server_charset.empty())
        return job.server_charset.c_str();
    return !job.reply_charset.empty() ? job.reply_charset.c_str() : job.page_charset.c_str();
}

bool worker_copy_is_page(const QueueItem& job)
{
    const Config* cfg = config_current();
    if (!cfg)
        return false;
    const LocalCopyAddress a = worker_copy_address(job);
    const std::string name = local_copy_name(a, local_name_settings(cfg));
    return rewritten_copy(job, name) || playlist_copy(job, name);
}

namespace {

// The place of a fresh job's local copy of `address`, where resuming looks
// for it.
LocalPlace resume_place(const QueueItem& job, const Address& address, const Config* cfg, bool create)
{
    const LocalCopyAddress a = copy_address_at(job, address);
    const LocalNameSettings names = local_name_settings(cfg);
    return local_name_place(address, local_copy_name(a, names), worker_name_charset(job), names, create);
}

// The local copy of `address` as the job names it, with the path it is
// found under.
LocalCopyFacts copy_facts(const QueueItem& job, const Address& address, const Config* cfg, std::string& real)
{
    const LocalPlace p = resume_place(job, address, cfg, false);
    real = local_name_real(p.dir, p.file, worker_name_charset(job));
    FileStatus st;
    if (!file_stat(real.c_str(), &st) || !st.is_regular)
        return {};
    const CalendarTime t = calendar_time_utc(st.modified);
    return LocalCopyFacts{st.size, http_date(&t), real};
}

}  // namespace

LocalCopyFacts worker_copy_facts(const QueueItem& job)
{
    const Config* cfg = config_current();
    std::string real;
    return cfg ? copy_facts(job, job.address, cfg, real) : LocalCopyFacts{};
}

std::string worker_copy_start(const QueueItem& job, std::int64_t n)
{
    const Config* cfg = config_current();
    std::string real;
    std::string start;
    if (!cfg || copy_facts(job, job.address, cfg, real).size < n || !read_prefix(real, n, start))
        start.clear();
    return start;
}

LocalCopyFacts worker_resumable_copy_at(const QueueItem& job, const Address& address)
{
    const Config* cfg = config_current();
    if (!cfg || cfg->file_resume != 0)
        return {};
    std::string real;
    const LocalCopyFacts copy = copy_facts(job, address, cfg, real);
    if (copy.size <= 0 || !copy_as_fetched(real, copy.size, job))
        return {};
    return copy;
}

LocalCopyFacts worker_resumable_copy(const QueueItem& job) { return worker_resumable_copy_at(job, job.address); }

std::string worker_copy_tail(const LocalCopyFacts& copy, std::int64_t end)
{
    const std::int64_t n = std::min(end, WORKER_COPY_TAIL_BYTES);
    std::string tail;
    if (copy.path.empty() || n <= 0 || end > copy.size || !read_range(copy.path, end - n, n, tail))
        tail.clear();
    return tail;
}

std::string worker_conditional_time(const QueueItem& job)
{
    const Config* cfg = config_current();
    if (!cfg || cfg->only_after_creation_time != 0 || worker_copy_is_page(job))
        return std::string();
    std::string real;
    const LocalCopyFacts copy = copy_facts(job, job.address, cfg, real);
    if (!copy_as_fetched(real, copy.size, job))
        return std::string();
    return local_copy_time(worker_copy_address(job), local_name_settings(cfg), worker_name_charset(job));
}

void worker_keep_partial(JobWork& w)
{
    // The bytes are those of the final address (a redirect followed): the
    // part is kept under its name, where the next run looks for a copy of
    // it, and the job in progress, saved for a resumed run, asks that
    // address for the rest.
    const Address asked = w.job->address;
    {
        LockGuard inflight(lock_inflight_items, unlock_inflight_items);
        w.job->address = w.parts.address;
    }
    BodyHandler handler(w);
    const std::int64_t kept_end = handler.keep_stopped_part();
    // The job is saved as one in progress: a resumed run (-l) continues the
    // part from its end, as a retry would, whatever FileResume says. With
    // nothing kept it starts again from the address it was queued with.
    LockGuard inflight(lock_inflight_items, unlock_inflight_items);
    if (kept_end > 0)
        w.job->range_start = kept_end;
    else
        w.job->address = asked;
}
