#include "engine/state_files.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string_view>

#include "config/config.h"
#include "config/url_filter.h"
#include "config/url_identity.h"
#include "engine/queue.h"
#include "engine/startup.h"
#include "engine/visited.h"
#include "engine/worker.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "runtime/console.h"
#include "runtime/crc32.h"
#include "runtime/file_store.h"
#include "runtime/locks.h"
#include "runtime/lzw.h"
#include "runtime/strings.h"
#include "runtime/threads.h"
#include "runtime/url.h"

namespace {

constexpr size_t kItemLines = 17;
// Line 17 of a record written for a configured start entry.
constexpr int kStartEntryTag = -1;
constexpr size_t kVisitLines = 13;

// The lines of one record of either file, its end line included.
constexpr size_t record_lines(bool items) { return (items ? kItemLines : kVisitLines) + 1; }

// The record that closes each file of a save: it names no address, so
// older loaders drop it as they drop any such record. It holds the save's
// id, the same in both files of one save, and in the items file the start
// depth of the entry whose jobs the save holds (the entries are crawled one
// after another, so every job of a save comes from one entry), the id of
// the visited file this run had in place when the save began and the
// save's FileRoot. Its last field is the check value: the CRC-32 of every
// byte of the text before it.
constexpr std::string_view kTrailerMark = "#harvel-state";
constexpr size_t kSaveIdLength = 16;

struct SaveTrailer {
    std::string save_id;
    int start_depth = 0;
    // Items file: the save id of the visited file in place before this save
    // (empty: none of this run's). A kill between the two renames leaves the
    // queue beside that file, which a loader can then take.
    std::string earlier_id;
    // Items file: the FileRoot the saved run copied into, as its
    // configuration resolved it (empty in the files of builds before it,
    // whose closing record left that line empty).
    std::string file_root;
};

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
    int depth = 1;
    bool start_entry = false;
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
    // Every job is written with the tag of ordinary workers, the only
    // workers a resumed run starts. The line marks the configured start
    // entries instead, so that a loader can tell whose state the file holds
    // (older loaders do not read it).
    put_number(out, f.start_entry ? kStartEntryTag : 0);
    // The job's link depth on the end line, which older loaders skip: a
    // resumed run goes on counting MaxHops where the stopped one was.
    out += std::to_string(f.depth);
    out += "\r\n";
    return out;
}

// A job in progress keeps the byte it continues from but is not forced; a
// queued job comes back from its first byte.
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
    f.depth = std::max(1, job.depth);
    return item_record(f);
}

std::string start_record(const StartUrl& entry, int mode)
{
    ItemFields f;
    f.mode = mode;
    f.address = &entry.address;
    f.method = entry.method;
    f.server_charset = entry.charset;
    f.start_entry = true;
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

// A new save's id: random, told apart from any other save's.
std::string new_save_id()
{
    std::random_device device;
    const uint64_t id = (uint64_t{device()} << 32 | device()) ^
                        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    char text[kSaveIdLength + 1];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(id));
    return text;
}

// The closing record up to its check value: in the items file the save id
// takes the query's line, the start depth the POST data's, the earlier
// visited file's id the referer's and FileRoot the host's; in the visited
// file the save id takes the query's line. The mark stands in the path's
// line of both. Builds before FileRoot was saved left the host's line empty,
// so their closing records are read by the same rule, with no FileRoot.
std::string trailer_head(const SaveTrailer& trailer, bool items)
{
    std::string out;
    if (items) {
        put_number(out, 0);
        put_text(out, kTrailerMark);
        put_text(out, trailer.save_id);
        put_number(out, trailer.start_depth);
        put_number(out, 0);
        out += '\n';  // scheme
        put_text(out, trailer.earlier_id);
        put_text(out, trailer.file_root);
        out.append(5, '\n');  // method to page charset
        out += "0\n0\n0\n";  // force, range
    } else {
        out += "0\n0\n0\n";  // identity, kind, state
        put_text(out, trailer.save_id);
        out += "\n0\n\n\n";  // POST data, port, scheme, host
        put_text(out, kTrailerMark);
        out.append(3, '\n');  // content type, local name, charset
    }
    return out;
}

// The check value on the record's last line (the tag's, or the references'),
// then the record's end line.
std::string trailer_tail(uint32_t check, bool items) { return std::to_string(check) + (items ? "\n\r\n" : "\n \r\n"); }

// One state file being written: an LZW stream that goes to a file beside
// the target and takes the target's name only once it is whole and on disk,
// so that a save cut short (a kill, a full disk) leaves the earlier file as
// it was. A save that fails is reported.
class StateFileWriter {
public:
    explicit StateFileWriter(std::string path)
        : path_(std::move(path)), temp_(path_ + ".tmp"), file_(open_for_write(temp_.c_str()))
    {
        ok_ = static_cast<bool>(file_);
    }
    ~StateFileWriter()
    {
        // Not committed: the earlier file stays.
        if (file_)
            file_close(file_);
        if (!committed_)
            file_remove(temp_.c_str());
    }
    StateFileWriter(const StateFileWriter&) = delete;
    StateFileWriter& operator=(const StateFileWriter&) = delete;

    void add(const std::string& record)
    {
        check_ = crc32_bytes(record, check_);
        encoder_.encode_string(record);
        if (++since_flush_ >= 64)
            flush();
    }

    // Closes the records with the save's closing record.
    void close(const SaveTrailer& trailer, bool items)
    {
        add(trailer_head(trailer, items));
        add(trailer_tail(check_, items));
    }

    // Ends the stream and makes it durable under the temporary name; false
    // (reported) when that fails.
    bool finish()
    {
        encoder_.finish();
        flush();
        ok_ = ok_ && file_sync(file_) == 1;
        ok_ = file_close(file_) == 1 && ok_;
        file_ = nullptr;
        if (!ok_)
            report();
        return ok_;
    }

    // Gives the finished file the target's name; false (reported) when it
    // cannot.
    bool commit()
    {
        if (!ok_)
            return false;
        committed_ = file_rename(temp_.c_str(), path_.c_str()) == 1;
        if (!committed_)
            report();
        return committed_;
    }

private:
    void flush()
    {
        since_flush_ = 0;
        const std::string bytes = encoder_.take_output();
        if (ok_ && !bytes.empty() && file_write_all(file_, bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size()))
            ok_ = false;
    }

    void report() const
    {
        print_error("Chyba pri ukladani stavu do souboru %s, predchozi stav zustava\n", display_cut(path_).c_str());
    }

    std::string path_;
    std::string temp_;
    FileHandle file_;
    LzwEncoder encoder_;
    int since_flush_ = 0;
    uint32_t check_ = 0;  // CRC-32 of the text added so far
    bool ok_ = false;
    bool committed_ = false;
};

bool is_in_flight(const VisitEntry& e, const std::vector<UrlIdentity>& in_flight)
{
    const UrlIdentity id(e.crc, e.text);
    return std::any_of(in_flight.begin(), in_flight.end(),
                       [&](const UrlIdentity& other) { return identity_same(id, other); });
}

void write_visited(StateFileWriter& out, const std::vector<UrlIdentity>& in_flight)
{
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

// The lines of one record and its end line (the array's last slot); false
// when the record is cut short (its end line may be missing at the end of
// the file).
template <size_t N>
bool read_record(const StateLineReader& next, std::array<std::string, N>& lines)
{
    for (size_t i = 0; i + 1 < N; ++i)
        if (!next(lines[i]))
            return false;
    if (!next(lines[N - 1]))
        lines[N - 1].clear();
    return true;
}

// The file whose records are being read, for the messages about them.
std::string g_loading_name;

void visit_from_lines(const std::array<std::string, kVisitLines + 1>& l)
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

// The configured GetFile entry that a record stands for, so that a resumed
// job gets the entry's mirror list back; null when none.
SourceUrl* configured_sources(const Address& address)
{
    const Config* cfg = config_main();
    if (!cfg || !cfg->get_files)
        return nullptr;
    for (const StartUrl& entry : *cfg->get_files)
        if (identity_same(address_identity(entry.address), address_identity(address)))
            return entry.sources;
    return nullptr;
}

// A record that no save of this program writes and that would do harm
// when taken: a port the connection layer cannot use, or a byte range of a
// page already copied whole (the range would replace it). Reported.
bool item_refused(const QueueAddArgs& a, const std::string& display)
{
    const char* why = nullptr;
    if (a.address.port <= 0 || a.address.port > 65535) {
        why = "neplatny port";
    } else if (a.range_start > 0) {
        LockGuard visited(lock_visited, unlock_visited);
        if (!visited_check(address_identity(a.address), VISIT_DOWNLOADED).not_seen)
            why = "rozsah bajtu stranky, ktera uz je stazena cela";
    }
    if (!why)
        return false;
    print_error("Zaznam %s v souboru stavu %s ma %s, vynechava se\n", display_cut(display).c_str(),
                display_cut(g_loading_name).c_str(), why);
    return true;
}

// The arguments of queue_add that a record of the items file stands for;
// every field of the record goes through here.
QueueAddArgs item_args(const std::array<std::string, kItemLines + 1>& l)
{
    QueueAddArgs a;
    a.mode = int_of(l[0], 0, 2);
    a.address.path = l[1];
    a.address.query = optional_text(l[2]);
    a.address.post_data = optional_text(l[3]);
    a.address.port = int_of(l[4], INT32_MIN, INT32_MAX);
    a.address.scheme = l[5];
    a.address.host = l[7];
    a.referer = nonempty_or_null(l[6]);
    a.method = method_of(l[8], a.address.post_data);
    a.reply_file_name = nonempty_or_null(l[9]);
    a.content_type = nonempty_or_null(l[10]);
    a.server_charset = nonempty_or_null(l[11]);
    a.page_charset = nonempty_or_null(l[12]);
    a.force = int_of(l[13], 0, 1);
    a.range_start = number_of(l[14], 0, INT64_MAX);
    a.range_end = number_of(l[15], 0, INT64_MAX);
    // A range with an end is a piece of a split file as earlier builds
    // queued them, to be appended to the copy: its file comes whole instead,
    // for the copy there may hold another version or none of the bytes before.
    if (a.range_end > 0) a.range_start = a.range_end = 0;
    // Only ordinary workers exist when the run resumes (line 17 is not taken).
    a.affinity_tag = 0;
    // The depth on the end line; a record of an older file has none.
    a.depth = l[kItemLines].empty() ? 1 : int_of(l[kItemLines], 1, INT32_MAX);
    a.attempt = 1;
    if (a.mode == 2)
        a.sources = configured_sources(a.address);
    return a;
}

bool item_from_lines(const std::array<std::string, kItemLines + 1>& l)
{
    if (l[5].empty() || l[7].empty() || l[1].empty())
        return false;
    // A configured start entry is no job of the save: the resumed run takes
    // the start lists after the saved jobs, in the order and with the start
    // depth of an uninterrupted run (the entries handled are refused there).
    if (number_of(l[16], INT32_MIN, INT32_MAX) == kStartEntryTag)
        return false;
    QueueAddArgs a = item_args(l);
    const std::string display = address_display_line(a.address);
    a.display_url = display.c_str();
    if (item_refused(a, display))
        return false;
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

bool is_number(std::string_view text)
{
    if (text.starts_with('-'))
        text.remove_prefix(1);
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One state file decoded whole before anything of it is taken.
struct DecodedFile {
    std::string path;
    bool opened = false;
    bool complete = false;     // exactly what the encoder writes for its text
    std::vector<std::string> lines;  // of the records, the closing record left out
    std::optional<SaveTrailer> trailer;  // the closing record of a file of this build, sound
};

// Each line of a text, where it begins, and its bytes without the CRs.
struct TextLines {
    std::vector<std::string> lines;
    std::vector<size_t> starts;
};

// A line ends at LF; a last line without one still counts.
TextLines lines_of_text(const std::string& text)
{
    TextLines t;
    for (size_t at = 0; at < text.size();) {
        const size_t lf = std::min(text.find('\n', at), text.size());
        std::string line;
        for (size_t i = at; i < lf; ++i)
            if (text[i] != '\r')
                line.push_back(text[i]);
        t.lines.push_back(std::move(line));
        t.starts.push_back(at);
        at = lf + 1;
    }
    return t;
}

// The closing record at the end of the text, when it is whole, exactly as
// the writer writes it, and its check value matches the text before it.
std::optional<SaveTrailer> trailer_of(const std::string& text, const TextLines& t, bool items)
{
    const size_t n = record_lines(items);
    if (t.lines.size() < n)
        return std::nullopt;
    const size_t first = t.lines.size() - n;
    const std::string& id = t.lines[first + (items ? 2 : 3)];
    const std::string& depth = t.lines[first + 3];  // of the items file
    const std::string& earlier = t.lines[first + 6];  // of the items file
    const std::string& root = t.lines[first + 7];     // of the items file
    const std::string& check_line = t.lines[t.lines.size() - 2];
    if (id.size() != kSaveIdLength || (items && !is_number(depth)) || !is_number(check_line))
        return std::nullopt;
    if (items && !earlier.empty() && earlier.size() != kSaveIdLength)
        return std::nullopt;
    SaveTrailer trailer{id, items ? int_of(depth, INT32_MIN, INT32_MAX) : 0, items ? earlier : std::string(),
                        items ? root : std::string()};
    const auto check = static_cast<uint32_t>(number_of(check_line, 0, UINT32_MAX));
    // Rebuilt from what was read: any other byte in it makes it differ.
    if (std::string_view(text).substr(t.starts[first]) != trailer_head(trailer, items) + trailer_tail(check, items))
        return std::nullopt;
    if (crc32_bytes(std::string_view(text).substr(0, t.starts[t.lines.size() - 2])) != check)
        return std::nullopt;
    return trailer;
}

DecodedFile decode_bytes(const std::string& bytes, bool items)
{
    DecodedFile d;
    d.opened = true;
    const std::optional<std::string> text = lzw_decode_exact(bytes);
    if (!text)
        return d;
    d.complete = true;
    TextLines t = lines_of_text(*text);
    d.trailer = trailer_of(*text, t, items);
    if (d.trailer)
        t.lines.resize(t.lines.size() - record_lines(items));
    d.lines = std::move(t.lines);
    return d;
}

DecodedFile decode_file(const std::string& path, bool items)
{
    const std::optional<std::string> content = file_content(path);
    DecodedFile d = content ? decode_bytes(*content, items) : DecodedFile{};
    d.path = path;
    return d;
}

// Whether the lines fall into records of `n` lines and an end line, with
// numbers where the writer puts them and the end line it writes.
bool records_shaped(const std::vector<std::string>& lines, size_t n, std::initializer_list<size_t> numbers,
                    bool (*end_ok)(const std::string&))
{
    if (lines.size() % (n + 1) != 0)
        return false;
    for (size_t r = 0; r < lines.size(); r += n + 1) {
        for (const size_t i : numbers)
            if (!is_number(lines[r + i]))
                return false;
        if (!end_ok(lines[r + n]))
            return false;
    }
    return true;
}

bool items_shaped(const std::vector<std::string>& lines)
{
    return records_shaped(lines, kItemLines, {0, 4, 13, 14, 15, 16},
                          [](const std::string& end) { return end.empty() || is_number(end); });
}

bool visited_shaped(const std::vector<std::string>& lines)
{
    return records_shaped(lines, kVisitLines, {0, 1, 2, 5, 12}, [](const std::string& end) { return end == " "; });
}

bool record_names(const std::vector<std::string>& lines, size_t r, const Address& a)
{
    return ascii_equal_ci(lines[r + 5], a.scheme) && ascii_equal_ci(lines[r + 7], a.host) &&
           number_of(lines[r + 4], INT32_MIN, INT32_MAX) == a.port && lines[r + 1] == a.path &&
           lines[r + 2] == a.query.value_or("");
}

// Whether an items file was written for this configuration's start
// entries: the entries it marks are exactly the configured ones; a file of
// an older save, which marks none, holds each configured GetPage and GetWeb
// entry.
bool items_belong(const std::vector<std::string>& lines, const Config& cfg)
{
    std::vector<std::pair<const StartUrl*, int>> entries;
    const std::pair<const StartList*, int> lists[] = {{cfg.get_pages, 1}, {cfg.get_webs, 0}, {cfg.get_files, 2}};
    for (const auto& [list, mode] : lists)
        if (list)
            for (const StartUrl& entry : *list)
                entries.emplace_back(&entry, mode);
    const size_t step = kItemLines + 1;
    std::vector<size_t> marked;
    for (size_t r = 0; r < lines.size(); r += step)
        if (number_of(lines[r + 16], INT32_MIN, INT32_MAX) == kStartEntryTag)
            marked.push_back(r);
    auto found = [&](const StartUrl& e, int mode, const std::vector<size_t>& among) {
        return std::any_of(among.begin(), among.end(), [&](size_t r) {
            return number_of(lines[r], 0, 2) == mode && record_names(lines, r, e.address);
        });
    };
    if (marked.empty()) {
        std::vector<size_t> all;
        for (size_t r = 0; r < lines.size(); r += step)
            all.push_back(r);
        return std::all_of(entries.begin(), entries.end(),
                           [&](const auto& e) { return e.second == 2 || found(*e.first, e.second, all); });
    }
    if (marked.size() != entries.size())
        return false;
    return std::all_of(entries.begin(), entries.end(), [&](const auto& e) { return found(*e.first, e.second, marked); });
}

// Whether every record names an address and bears no closing record's mark,
// as every record of a save does but its closing one: any other record is a
// closing record damaged past recognition.
bool records_named(const std::vector<std::string>& lines, bool items)
{
    const size_t step = record_lines(items);
    for (size_t r = 0; r < lines.size(); r += step) {
        if (items ? lines[r + 5].empty() : number_of(lines[r], 0, UINT32_MAX) == 0)
            return false;
        if (lines[r + (items ? 1 : 8)] == kTrailerMark)
            return false;
    }
    return true;
}

// A FileRoot as the directory it names: its real path while it exists, else
// its text without repeated separators and "." levels; ends in '/'. So the
// texts "/t/x/" and "/t//x/./", or a link to /t/x, name one root, and a
// save into a root since removed still matches a configuration that names
// it in the same words.
std::string root_identity(const std::string& root)
{
    const std::string real = file_real_path(root.c_str());
    const std::string_view text = real.empty() ? std::string_view(root) : std::string_view(real);
    std::string out;
    for (size_t at = 0; at <= text.size();) {
        const size_t slash = std::min(text.find('/', at), text.size());
        const std::string_view level = text.substr(at, slash - at);
        if (!level.empty() && level != ".") {
            out += '/';
            out += level;
        }
        at = slash + 1;
    }
    return out + '/';
}

// The FileRoot line a save writes: the configuration's root, resolved
// against the program's directory when it was read.
std::string saved_root(const Config* cfg)
{
    std::string line;
    put_text(line, cfg && cfg->file_root ? cfg->file_root : "");
    line.pop_back();
    return line;
}

// Why a state file cannot be taken, or nothing when it can. An items file
// of another FileRoot is refused: its handled pages were copied into
// another tree, and taken they would be skipped in this one.
std::optional<std::string> file_problem(const DecodedFile& d, bool items, const Config& cfg)
{
    if (!d.opened)
        return std::nullopt;
    if (!d.complete || !(items ? items_shaped(d.lines) : visited_shaped(d.lines)) || !records_named(d.lines, items))
        return "je poskozeny nebo neuplny";
    if (items && !items_belong(d.lines, cfg))
        return "patri k jinym startovnim adresam, nez ma tato konfigurace";
    if (items && d.trailer && !d.trailer->file_root.empty() && cfg.file_root &&
        root_identity(d.trailer->file_root) != root_identity(cfg.file_root))
        return "patri k jinemu adresari FileRoot (" + display_cut(d.trailer->file_root) +
               "), nez ma tato konfigurace";
    return std::nullopt;
}

// A state file that cannot be taken and why.
struct Refusal {
    const DecodedFile* file = nullptr;
    std::string problem;
};

// Why the two files cannot be taken together, when they cannot. The two
// files of one save belong together. A queue may also stand beside the
// visited file that its run had in place before it (or beside none, when
// its run had none): a kill between the two renames of a save leaves them
// so, and nothing is skipped when they are taken, since the pages handled
// since that visited file was written are only fetched again. Any other
// visited file, which would skip pages that no queued job leads to, is
// refused. Files of older saves carry no save id and are taken together as
// before; one of them beside a file of this build is of another save.
std::optional<Refusal> pair_problem(const DecodedFile& visited, const DecodedFile& items)
{
    const std::string items_name = display_cut(items.path);
    if (visited.opened && !items.opened)
        return Refusal{&visited, "nema vedle sebe soubor fronty " + items_name};
    if (items.trailer && !visited.opened && !items.trailer->earlier_id.empty())
        return Refusal{&items, "nema vedle sebe soubor navstivenych adres " + display_cut(visited.path)};
    if (visited.opened && (items.trailer || visited.trailer) &&
        (!items.trailer || !visited.trailer ||
         (items.trailer->save_id != visited.trailer->save_id && items.trailer->earlier_id != visited.trailer->save_id)))
        return Refusal{&visited, "neni ze stejneho ulozeni jako soubor fronty " + items_name};
    return std::nullopt;
}

// Hands the decoded lines to `reader`.
void read_lines(const DecodedFile& d, int (*reader)(const StateLineReader&, const std::string&))
{
    size_t i = 0;
    reader(
        [&](std::string& line) {
            if (i >= d.lines.size())
                return false;
            line = d.lines[i++];
            return true;
        },
        d.path);
}

// Set once the stop has saved the run: no later save is written.
bool g_sealed = false;

// The visited file this run has in place, as far as it knows: the directory
// of its state files and the file's save id (empty: none of this run's).
// Under lock_state_files.
struct VisitedInPlace {
    std::string dir;
    std::string save_id;
};
VisitedInPlace g_visited_in_place;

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
    if (g_sealed) {
        // The stop saved the run for good; what is left now holds less.
        unlock_inflight_items();
        return;
    }
    const Config* cfg = config_main();
    std::vector<UrlIdentity> in_flight_ids;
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
        // Every configured entry: they tell a loader whose state the file
        // holds.
        const std::pair<const StartList*, int> lists[] = {{cfg->get_pages, 1}, {cfg->get_webs, 0}, {cfg->get_files, 2}};
        for (const auto& [list, mode] : lists)
            if (list)
                for (const StartUrl& entry : *list)
                    items.add(start_record(entry, mode));
    }
    const std::string dir_text = dir ? dir : "";
    const SaveTrailer trailer{new_save_id(), start_path_depth,
                              g_visited_in_place.dir == dir_text ? g_visited_in_place.save_id : std::string(),
                              saved_root(cfg)};
    items.close(trailer, true);
    // The visited file is written at every save, with nothing handled too,
    // so that no visited file of an earlier save or of another
    // configuration stays beside this queue.
    StateFileWriter visited(state_file_path(dir, cfg ? cfg->saved_url_file : "Harvel.crc"));
    write_visited(visited, in_flight_ids);
    visited.close(trailer, false);
    // Both files are whole on disk before either takes its name, so that a
    // stop during the save leaves the earlier pair. The queue takes its
    // name first: a kill between the two renames leaves the new queue beside
    // the visited file it names as the earlier one, which resumes by
    // fetching pages again, never by skipping them.
    if (!items.finish() || !visited.finish())
        return;
    if (items.commit() && visited.commit())
        g_visited_in_place = {dir_text, trailer.save_id};
}

void state_seal()
{
    LockGuard files(lock_state_files, unlock_state_files);
    g_sealed = true;
}

int state_read_visited(const StateLineReader& next, const std::string& name)
{
    g_loading_name = name;
    int count = 0;
    std::array<std::string, kVisitLines + 1> lines;
    while (read_record(next, lines)) {
        visit_from_lines(lines);
        ++count;
    }
    return count;
}

int state_read_items(const StateLineReader& next, const std::string& name)
{
    g_loading_name = name;
    int count = 0;
    std::array<std::string, kItemLines + 1> lines;
    while (read_record(next, lines))
        count += item_from_lines(lines) ? 1 : 0;
    return count;
}

bool state_file_acceptable(const std::string& bytes, bool items)
{
    const Config* cfg = config_main();
    return cfg && !file_problem(decode_bytes(bytes, items), items, *cfg);
}

int state_load(const char* dir, std::optional<int>* start_depth)
{
    const Config* cfg = config_main();
    if (!cfg)
        return 0;
    // The order of the savers: the sets first, then the files.
    LockGuard queue(lock_queue, unlock_queue);
    LockGuard visited(lock_visited, unlock_visited);
    LockGuard files(lock_state_files, unlock_state_files);
    // Both files are judged before either is taken: they are one state.
    const DecodedFile visited_file = decode_file(state_file_path(dir, cfg->saved_url_file), false);
    const DecodedFile items_file = decode_file(state_file_path(dir, cfg->for_save_url_file), true);
    // A refused visited file, or one of an older build, is none of this
    // run's: no later save names it.
    g_visited_in_place = {dir ? dir : "", std::string()};
    std::optional<Refusal> refused;
    for (const auto& [file, items] : {std::pair{&visited_file, false}, std::pair{&items_file, true}})
        if (std::optional<std::string> problem = file_problem(*file, items, *cfg); problem && !refused)
            refused = Refusal{file, *problem};
    if (!refused)
        refused = pair_problem(visited_file, items_file);
    if (refused) {
        print_error("Soubor stavu %s %s; stav se nenacte a stahovani zacne od zacatku\n",
                    display_cut(refused->file->path).c_str(), refused->problem.c_str());
        return 0;
    }
    if (visited_file.trailer)
        g_visited_in_place.save_id = visited_file.trailer->save_id;
    if (visited_file.opened)
        read_lines(visited_file, state_read_visited);
    if (items_file.opened)
        read_lines(items_file, state_read_items);
    if (start_depth)
        *start_depth = items_file.trailer ? std::optional<int>(items_file.trailer->start_depth) : std::nullopt;
    return visited_file.opened || items_file.opened ? 1 : 0;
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
