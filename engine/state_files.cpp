#include "engine/state_files.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <optional>
#include <string_view>

#include "config/config.h"
#include "engine/queue.h"
#include "engine/startup.h"
#include "engine/visited.h"
#include "engine/worker.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "runtime/console.h"
#include "runtime/file_store.h"
#include "runtime/locks.h"
#include "runtime/lzw.h"
#include "runtime/strings.h"
#include "runtime/threads.h"
#include "runtime/url.h"

namespace {

constexpr size_t kItemLines = 17;
constexpr size_t kVisitLines = 13;
// The longest line read back: long enough for any POST data or path this
// program writes, short enough that a damaged file cannot exhaust memory.
constexpr size_t kLineMax = size_t{1} << 20;
// Encoded bytes gathered before they go to the file.
constexpr size_t kWriteChunk = size_t{1} << 16;

// --- Writing ---------------------------------------------------------------

// One field per line. A line break inside a field would shift every field
// after it, so it is left out.
void put_text(std::string& out, std::string_view text)
{
    for (const char c : text)
        if (c != '\n' && c != '\r')
            out.push_back(c);
    out.push_back('\n');
}

void put_number(std::string& out, int64_t n) { put_text(out, std::to_string(n)); }

const char* method_text(const char* method)
{
    if (method == kMethodHead)
        return "HEAD";
    if (method == kMethodPost)
        return "POST";
    return "GET";
}

// The address part of an item record (lines 2 to 6 and 8 come from it).
struct ItemFields {
    int mode = 0;
    const Address* address = nullptr;
    std::string_view referer;
    const char* method = nullptr;
    std::string_view reply_file_name, content_type, server_charset, page_charset;
    int force = 0;
    int64_t range_start = 0, range_end = 0;
};

std::string item_record(const ItemFields& f)
{
    const Address& a = *f.address;
    std::string out;
    put_number(out, f.mode);
    put_text(out, a.path);
    put_text(out, a.query.value_or(""));
    put_text(out, a.post_data.value_or(""));
    put_number(out, a.port);
    put_text(out, a.scheme);
    put_text(out, f.referer);
    put_text(out, a.host);
    put_text(out, method_text(f.method));
    put_text(out, f.reply_file_name);
    put_text(out, f.content_type);
    put_text(out, f.server_charset);
    put_text(out, f.page_charset);
    put_number(out, f.force);
    put_number(out, f.range_start);
    put_number(out, f.range_end);
    // Every job comes back with the tag of ordinary workers: the worker that
    // a range job was tied to does not exist in the resumed run.
    put_number(out, 0);
    out += "\r\n";
    return out;
}

// A job in progress keeps its byte range but is not forced; a queued job
// comes back whole.
std::string job_record(const QueueItem& job, bool in_flight)
{
    ItemFields f;
    f.mode = job.mode;
    f.address = &job.address;
    f.referer = job.referer ? std::string_view(*job.referer) : std::string_view();
    f.method = job.method;
    f.reply_file_name = job.reply_file_name ? std::string_view(*job.reply_file_name) : std::string_view();
    f.content_type = job.content_type ? std::string_view(*job.content_type) : std::string_view();
    f.server_charset = job.server_charset;
    f.page_charset = job.page_charset;
    f.force = in_flight ? 0 : job.force;
    if (in_flight) {
        f.range_start = job.range_start;
        f.range_end = job.range_end;
    }
    return item_record(f);
}

std::string start_record(const StartUrl& entry, int mode)
{
    ItemFields f;
    f.mode = mode;
    f.address = &entry.address;
    f.method = entry.method;
    f.server_charset = entry.charset;
    return item_record(f);
}

std::string visit_record(const VisitEntry& e)
{
    const VisitRecord& r = *e.record;
    std::string out;
    put_text(out, std::to_string(e.crc));
    put_number(out, e.kind);
    put_number(out, r.state);
    put_text(out, r.address.query.value_or(""));
    put_text(out, r.address.post_data.value_or(""));
    put_number(out, r.address.port);
    put_text(out, r.address.scheme);
    put_text(out, r.address.host);
    put_text(out, r.address.path);
    put_text(out, r.content_type.value_or(""));
    put_text(out, r.local_name.value_or(""));
    put_text(out, r.charset.value_or(""));
    put_number(out, r.refs);
    out += " \r\n";
    return out;
}

// One state file being written: an LZW stream whose bytes go to the file
// in chunks. A file that cannot be opened is not written.
class StateFileWriter {
public:
    explicit StateFileWriter(const std::string& path) : file_(open_for_write_report(path.c_str())) {}
    ~StateFileWriter()
    {
        encoder_.finish();
        flush();
        if (file_)
            file_close(file_);
    }
    StateFileWriter(const StateFileWriter&) = delete;
    StateFileWriter& operator=(const StateFileWriter&) = delete;

    void add(const std::string& record)
    {
        encoder_.encode_string(record);
        if (++since_flush_ >= 64)
            flush();
    }

private:
    void flush()
    {
        since_flush_ = 0;
        const std::string bytes = encoder_.take_output();
        if (file_ && !bytes.empty())
            file_write_all(file_, bytes.data(), bytes.size());
    }

    FileHandle file_;
    LzwEncoder encoder_;
    int since_flush_ = 0;
};

bool is_in_flight(const VisitEntry& e, const std::vector<UrlIdentity>& in_flight)
{
    const UrlIdentity id(e.crc, e.text);
    return std::any_of(in_flight.begin(), in_flight.end(),
                       [&](const UrlIdentity& other) { return identity_same(id, other); });
}

void write_visited(const std::string& path, const std::vector<UrlIdentity>& in_flight)
{
    StateFileWriter out(path);
    for (const VisitEntry* e = visited_list_head(); e; e = e->next) {
        if (!e->record || e->record->state == -1 || is_in_flight(*e, in_flight))
            continue;
        out.add(visit_record(*e));
    }
}

// --- Reading ---------------------------------------------------------------

// The decimal number at the start of a line; 0 when there is none, the
// nearest bound when it does not fit.
int64_t number_of(std::string_view line, int64_t low, int64_t high)
{
    size_t i = 0;
    while (i < line.size() && line[i] == ' ')
        ++i;
    int64_t n = 0;
    const auto [end, error] = std::from_chars(line.data() + i, line.data() + line.size(), n);
    (void)end;
    if (error == std::errc::result_out_of_range)
        n = line.substr(i).starts_with('-') ? low : high;
    return std::clamp(n, low, high);
}

int int_of(std::string_view line, int low, int high) { return static_cast<int>(number_of(line, low, high)); }

const char* method_of(std::string_view text, const std::optional<std::string>& post_data)
{
    if (text == "HEAD")
        return kMethodHead;
    if (text == "POST" && post_data)
        return kMethodPost;
    return kMethodGet;
}

// The lines of one record and its end line; false when the record is cut
// short (its end line may be missing at the end of the file).
template <size_t N>
bool read_record(const StateLineReader& next, std::array<std::string, N>& lines)
{
    for (std::string& line : lines)
        if (!next(line))
            return false;
    std::string end;
    next(end);
    return true;
}

void visit_from_lines(const std::array<std::string, kVisitLines>& l)
{
    const auto crc = static_cast<uint32_t>(number_of(l[0], 0, UINT32_MAX));
    if (crc == 0)
        return;
    // A known identity keeps the outcome it has.
    if (!visited_check(UrlIdentity(crc), VISIT_ANY).not_seen)
        return;
    const int kind = int_of(l[1], VISIT_PROBED, VISIT_DOWNLOADED);
    std::shared_ptr<VisitRecord> r = visited_add({UrlIdentity(crc)}, nullptr, kind);
    if (!r)
        return;
    r->state = int_of(l[2], 0, INT32_MAX);
    r->address.query = optional_text(l[3]);
    r->address.post_data = optional_text(l[4]);
    r->address.port = int_of(l[5], 0, 65535);
    r->address.scheme = l[6];
    r->address.host = l[7];
    r->address.path = l[8];
    r->content_type = optional_text(l[9]);
    r->local_name = optional_text(l[10]);
    r->charset = optional_text(l[11]);
    // Line 13, the saved count of references, is not taken: the count is
    // that of the entries this run holds (visited_add set it).
}

bool item_from_lines(const std::array<std::string, kItemLines>& l)
{
    if (l[5].empty() || l[7].empty() || l[1].empty())
        return false;
    QueueAddArgs a;
    a.mode = int_of(l[0], 0, 2);
    a.address.path = l[1];
    a.address.query = optional_text(l[2]);
    a.address.post_data = optional_text(l[3]);
    a.address.port = int_of(l[4], 0, 65535);
    a.address.scheme = l[5];
    a.address.host = l[7];
    const std::string display = address_display_line(a.address);
    a.display_url = display.c_str();
    a.referer = nonempty_or_null(l[6]);
    a.method = method_of(l[8], a.address.post_data);
    a.reply_file_name = nonempty_or_null(l[9]);
    a.content_type = nonempty_or_null(l[10]);
    a.server_charset = nonempty_or_null(l[11]);
    a.page_charset = nonempty_or_null(l[12]);
    a.force = int_of(l[13], 0, 1);
    a.range_start = number_of(l[14], 0, INT64_MAX);
    a.range_end = number_of(l[15], 0, INT64_MAX);
    // Only ordinary workers exist when the run resumes (line 17 is not taken).
    a.affinity_tag = 0;
    a.depth = 1;
    a.attempt = 1;
    queue_add(a);
    return true;
}

// The whole content of a state file; nullopt when it cannot be opened.
std::optional<std::string> file_content(const std::string& path)
{
    FileHandle file = open_for_read(path.c_str());
    if (!file)
        return std::nullopt;
    std::string content;
    char chunk[65536];
    for (;;) {
        const int64_t n = file_read(file, chunk, sizeof chunk);
        if (n <= 0)
            break;
        content.append(chunk, static_cast<size_t>(n));
    }
    file_close(file);
    return content;
}

// Decodes one state file with `reader`; false when it cannot be opened.
bool load_file(const std::string& path, int (*reader)(const StateLineReader&))
{
    std::optional<std::string> content = file_content(path);
    if (!content)
        return false;
    LzwDecoder decoder(std::move(*content));
    reader([&](std::string& line) { return decoder.read_line(line, kLineMax); });
    if (decoder.corrupt())
        print_error("Fatal error during code expansion.\n");
    return true;
}

// --- Autosave ----------------------------------------------------------------

// Set by autosave_start before the thread starts, read only by the thread.
struct AutosaveSettings {
    int64_t interval_ms = 0;
    std::string dir;
};
AutosaveSettings g_autosave;

// Waits for the interval in short steps, so that the stop flag (set by
// Ctrl+C) and a stop of the thread both end the wait soon. False when the
// thread is to end.
bool autosave_wait(int64_t ms)
{
    constexpr int64_t kStepMs = 50;
    for (int64_t left = ms; left > 0; left -= kStepMs) {
        if (stop_requested.load() || !platform_sleep_ms(std::min(left, kStepMs)))
            return false;
    }
    return stop_requested.load() == 0 && !platform_stop_requested();
}

void autosave_once(const char* dir)
{
    LockGuard queue(lock_queue, unlock_queue);
    LockGuard visited(lock_visited, unlock_visited);
    const int gid = current_worker_group();
    lock_inflight_items();
    std::vector<QueueItem*> jobs;
    if (gid != NO_WORKER_GROUP) {
        // Not handed out: the workers keep their jobs; they free one only
        // after the in-flight lock, which state_save holds while it reads.
        for (void* p : thread_data_collect(kDataForDownload, 0, gid))
            jobs.push_back(static_cast<QueueItem*>(p));
    } else if (QueueItem* running = worker_inline_job()) {
        jobs.push_back(running);
    }
    state_save(queue_first(), dir, jobs, 0);
}

int autosave_thread(void*)
{
    const AutosaveSettings& s = g_autosave;
    while (autosave_wait(s.interval_ms)) {
        print_info("Autosaving ... Ukladani po %d minutach\n", static_cast<int>(s.interval_ms / 60000));
        autosave_once(s.dir.c_str());
    }
    return 1;
}

}  // namespace

std::string state_file_path(const char* dir, const char* name)
{
    const std::string_view n = name ? name : "";
    const size_t first = n.find_first_not_of(' ');
    if ((first != std::string_view::npos && n[first] == '/') || (n.size() > 1 && n[1] == ':'))
        return std::string(n);
    std::string path = dir ? dir : "";
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path + std::string(n);
}

void state_save(QueueItem* first, const char* dir, const std::vector<QueueItem*>& in_flight, int interrupted)
{
    LockGuard files(lock_state_files, unlock_state_files);
    const Config* cfg = config_main();
    std::vector<UrlIdentity> in_flight_ids;
    {
        StateFileWriter items(state_file_path(dir, cfg ? cfg->for_save_url_file : "Harvel.url"));
        for (const QueueItem* job : in_flight) {
            if (!job)
                continue;
            items.add(job_record(*job, true));
            in_flight_ids.emplace_back(job->crc, job->identity_text);
        }
        if (interrupted == 1) {
            visited_remove(in_flight_ids);
            in_flight_ids.clear();
        }
        unlock_inflight_items();

        for (const QueueItem* job = first; job; job = job->next)
            items.add(job_record(*job, false));
        if (cfg) {
            if (cfg->get_pages)
                for (const StartUrl& entry : *cfg->get_pages)
                    items.add(start_record(entry, 1));
            if (cfg->get_webs)
                for (const StartUrl& entry : *cfg->get_webs)
                    items.add(start_record(entry, 0));
        }
    }
    // With nothing handled an earlier visited file stays as it is.
    if (visited_count() > 0)
        write_visited(state_file_path(dir, cfg ? cfg->saved_url_file : "Harvel.crc"), in_flight_ids);
}

int state_read_visited(const StateLineReader& next)
{
    int count = 0;
    std::array<std::string, kVisitLines> lines;
    while (read_record(next, lines)) {
        visit_from_lines(lines);
        ++count;
    }
    return count;
}

int state_read_items(const StateLineReader& next)
{
    int count = 0;
    std::array<std::string, kItemLines> lines;
    while (read_record(next, lines))
        count += item_from_lines(lines) ? 1 : 0;
    return count;
}

int state_load(const char* dir)
{
    const Config* cfg = config_main();
    if (!cfg)
        return 0;
    const std::string visited_path = state_file_path(dir, cfg->saved_url_file);
    const std::string items_path = state_file_path(dir, cfg->for_save_url_file);
    // The order of the savers: the sets first, then the files.
    LockGuard queue(lock_queue, unlock_queue);
    LockGuard visited(lock_visited, unlock_visited);
    LockGuard files(lock_state_files, unlock_state_files);
    int result = 0;
    if (load_file(visited_path, state_read_visited))
        result = 1;
    if (load_file(items_path, state_read_items))
        result = 1;
    return result;
}

int autosave_start(int minutes, const char* dir) { return autosave_start_interval(int64_t{minutes} * 60000, dir); }

int autosave_start_interval(int64_t interval_ms, const char* dir)
{
    g_autosave.interval_ms = interval_ms;
    g_autosave.dir = dir ? dir : "";
    const int gid = thread_group_open("AUTOSAVE");
    thread_group_set_max(1, gid);
    thread_start_single(autosave_thread, nullptr, nullptr, nullptr, nullptr, nullptr, gid);
    return 0;
}
