#include "engine/statistics.h"


#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <functional>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "config/config.h"
#include "engine/fetch.h"
#include "runtime/ascii.h"
#include "runtime/console.h"
#include "runtime/crc32.h"
#include "runtime/crc_chain.h"
#include "runtime/file_store.h"
#include "runtime/intrusive_list.h"
#include "runtime/locks.h"
#include "runtime/strings.h"

namespace {

constexpr int kStatusCount = 1000;  // statuses 0..999 have a list each

// One recorded address. A large copy records every page, so an entry keeps
// its texts compactly: the display text only where it differs from the key
// text, the rare note out of line, and no allocation of its own (entries
// live in a deque and are linked into their status list and key chain).
struct StatsEntry {
    CrcLink<StatsEntry> same_key;  // entries of one key, oldest first
    StatsEntry* prev = nullptr;    // its status list, oldest first
    StatsEntry* next = nullptr;
    std::uint32_t key = 0;         // the chain key (chain_key)
    int status = 0;
    int state = STATS_STATE_PLAIN;
    bool has_referer = false;
    bool display_is_key = false;   // display_text is not kept: key_text is shown
    // Most referers are pages recorded earlier, shown as those show
    // themselves: their text is read there instead of kept once more.
    const StatsEntry* referer_entry = nullptr;
    // The text behind the key; empty when the reporter gave only the
    // number. Two addresses whose texts differ are two entries even when
    // their CRC-32s are equal.
    std::string key_text;
    std::string display_text;
    std::string referer;           // page that led to this address
    std::unique_ptr<std::string> note;

    const std::string& shown() const { return display_is_key ? key_text : display_text; }
    const char* referer_shown() const
    {
        if (!has_referer) return "";
        return referer_entry ? referer_entry->shown().c_str() : referer.c_str();
    }
};

using EntryChains = CrcChains<StatsEntry, &StatsEntry::same_key, &StatsEntry::key, &StatsEntry::key_text>;

// A CRC-32 of 0 is a key like any other here; the chains keep no 0.
std::uint32_t chain_key(std::uint32_t key) { return key != 0 ? key : 0xffffffffu; }

using StatusList = IntrusiveList<StatsEntry, &StatsEntry::prev, &StatsEntry::next>;

std::atomic<std::uint64_t> bytes_sent{0};
std::atomic<std::uint64_t> bytes_received{0};
std::atomic<std::uint64_t> bytes_saved{0};
std::atomic<std::uint64_t> files_saved{0};

// The places of the files stored this run (by their hashes), so that a file
// written again counts once.
struct SavedFiles {
    std::mutex lock;
    std::unordered_set<std::uint64_t> places;
};

SavedFiles& saved_files()
{
    static SavedFiles saved;
    return saved;
}

// Status lists and entries: under lock_stats_lists; the key chains: under
// lock_stats_map.
std::array<StatusList, kStatusCount> status_lists;
std::deque<StatsEntry> entries;
EntryChains entry_chains;

// The entry that stands for (key, key_text): the one with the very same text,
// else the first one where the text of either side is not known.
StatsEntry* find_entry(std::uint32_t key, const char* key_text)
{
    return entry_chains.find(UrlIdentity(chain_key(key), key_text ? std::string(key_text) : std::string()));
}

std::atomic<StatsReporter> selected_reporter{stats_report_all};

struct StatsTime {
    std::time_t at = 0;
    bool taken = false;
    std::string date_text;  // "DD/MM/YY"
    std::string time_text;  // "HH:MM:SS"
};
StatsTime start_time;
StatsTime end_time;

void take_time(StatsTime& t)
{
    t.at = std::time(nullptr);
    std::tm local{};
    localtime_r(&t.at, &local);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%02d", local.tm_mday, local.tm_mon + 1, local.tm_year % 100);
    t.date_text = buf;
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    t.time_text = buf;
    t.taken = true;
}

bool given(const char* s) { return s != nullptr; }

using Scaled = StatsSize;

Scaled scale(std::uint64_t n)
{
    constexpr std::uint64_t kMB = 1048576;
    constexpr std::uint64_t kKB = 1024;
    if ((n & ~(kMB - 1)) > 20 * kMB) return {n / kMB, "MB"};
    if (n >= 21 * kKB) return {n / kKB, "kB"};
    return {n, "B"};
}

std::string duration_text(std::int64_t d)
{
    if (d < 0) d = 0;
    char buf[64];
    if (d / 3600 > 5)
        std::snprintf(buf, sizeof buf, "%" PRId64 "h %" PRId64 "m %" PRId64 "s", d / 3600, d % 3600 / 60, d % 60);
    else if (d / 60 > 5)
        std::snprintf(buf, sizeof buf, "%" PRId64 "m %" PRId64 "s", d / 60, d % 60);
    else
        std::snprintf(buf, sizeof buf, "%" PRId64 "s", d);
    return buf;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    va_end(ap);
    return out;
}

// Hands the address lines of the report (console or file wording) to `out`
// a block at a time and returns their count: the report of a copy of a
// million pages is never held whole.
int address_lines(bool file_form, const std::function<void(const std::string&)>& out)
{
    constexpr std::size_t kBlock = 64 * 1024;
    std::string block;
    int n = 0;
    for (int status = 0; status < kStatusCount; ++status) {
        for (const StatsEntry* e = status_lists[static_cast<size_t>(status)].head(); e; e = e->next) {
            const char* tail = "";
            if (e->state == STATS_STATE_PLAIN)
                tail = "";
            else if (e->state == STATS_STATE_NOTE)
                tail = e->note ? e->note->c_str() : "";
            else
                tail = file_form ? "- nebylo ulozeno (prilis velky soubor)" : " - too big file";
            block += format("%s %d %s %s\r\n", e->shown().c_str(), status, e->referer_shown(), tail);
            ++n;
            if (block.size() >= kBlock) {
                out(block);
                block.clear();
            }
        }
    }
    if (!block.empty()) out(block);
    return n;
}

std::string totals_text(int received_files)
{
    Scaled sent = scale(bytes_sent.load());
    Scaled received = scale(bytes_received.load());
    Scaled saved = scale(bytes_saved.load());
    std::string out;
    out += format("Celkem zaslanych dat: %17" PRIu64 " %2s\n", sent.value, sent.unit);
    out += format("Celkem prijatych dat: %17" PRIu64 " %2s\n", received.value, received.unit);
    out += format("Celkem ulozenych dat: %17" PRIu64 " %2s\n", saved.value, saved.unit);
    out += format("Celkem prijatych souboru: %16d\n", received_files);
    out += format("Celkem ulozenych souboru: %16" PRIu64 "\n", files_saved.load());
    if (!end_time.taken) take_time(end_time);
    std::string start = start_time.date_text + " " + start_time.time_text;
    std::string end = end_time.date_text + " " + end_time.time_text;
    out += format("Zacatek stahovani: %23s\n", start.c_str());
    out += format("Konec stahovani: %25s\n", end.c_str());
    std::int64_t d = start_time.taken ? static_cast<std::int64_t>(end_time.at - start_time.at) : 0;
    out += format("Delka stahovani: %25s\n", duration_text(d).c_str());
    return out;
}

void clear_entries()
{
    entry_chains.reset();
    for (StatusList& list : status_lists) list.clear();
    entries.clear();
}

}  // namespace

void stats_init(int level)
{
    switch (level) {
    case STATS_LEVEL_NONE: selected_reporter = stats_report_none; break;
    case STATS_LEVEL_200: selected_reporter = stats_report_200; break;
    default: selected_reporter = stats_report_all; break;
    }
    bytes_sent = 0;
    bytes_received = 0;
    {
        std::lock_guard<std::mutex> guard(saved_files().lock);
        saved_files().places.clear();
    }
    LockGuard lists(lock_stats_lists, unlock_stats_lists);
    LockGuard map(lock_stats_map, unlock_stats_map);
    clear_entries();
}

void stats_start_time() { take_time(start_time); }
void stats_end_time() { take_time(end_time); }

void stats_add_sent(std::uint64_t n) { bytes_sent += n; }
void stats_add_received(std::uint64_t n) { bytes_received += n; }
void stats_add_saved_bytes(std::uint64_t n) { bytes_saved += n; }
void stats_count_saved_file(std::string_view file)
{
    SavedFiles& saved = saved_files();
    std::lock_guard<std::mutex> guard(saved.lock);
    if (saved.places.insert(std::hash<std::string_view>{}(file)).second)
        ++files_saved;
}

std::uint64_t stats_bytes_sent() { return bytes_sent.load(); }
std::uint64_t stats_bytes_received() { return bytes_received.load(); }
std::uint64_t stats_bytes_saved() { return bytes_saved.load(); }
std::uint64_t stats_files_saved() { return files_saved.load(); }

void stats_report_none(int, const Address&, const char*, int, const char*) {}

void stats_report_200(int status, const Address& address, const char* referer, int state, const char* note)
{
    // Every GET asks for the open range from byte 0, so a server that
    // honours ranges answers a whole page with 206: as successful as 200.
    if (status == 200 || status == 206)
        stats_report_all(status, address, referer, state, note);
}

void stats_report_all(int status, const Address& address, const char* referer, int state, const char* note)
{
    const char* scheme = address.scheme.c_str();
    const int port = address.port;
    std::string base = ascii_lower_text(address.scheme) + "://" + address.host;
    int default_port = plugin_default_port(scheme);
    if (default_port != 0 && port != 0 && port != default_port) base += ":" + std::to_string(port);
    base += address.path;
    const char* query = present_or_null(address.query);
    const char* post_data = present_or_null(address.post_data);

    std::string key_text;
    std::string display;
    if (given(query) && given(post_data)) {
        key_text = base + "?" + query + "&P=" + post_data;
        display = base + "?" + query + " (+)";
    } else if (given(query)) {
        key_text = display = base + "?" + query;
    } else if (given(post_data)) {
        key_text = base + "?" + "P=" + post_data;
        display = base + " (+)";
    } else {
        key_text = display = base;
    }
    stats_record(status, referer, display.c_str(), crc32_string(key_text.c_str()), state, note,
                 key_text.c_str());
}

StatsReporter stats_reporter() { return selected_reporter.load(); }

void stats_report(int status, const Address& address, const char* referer, int state, const char* note)
{
    selected_reporter.load()(status, address, referer, state, note);
}

void stats_record(int status, const char* referer, const char* display, std::uint32_t key, int state,
                  const char* note, const char* key_text)
{
    // A status from an untrusted status line may be anything; only 0..999 have a list.
    if (status < 0 || status >= kStatusCount) return;
    LockGuard lists(lock_stats_lists, unlock_stats_lists);
    LockGuard map(lock_stats_map, unlock_stats_map);
    StatsEntry* e = find_entry(key, key_text);
    if (e) {
        status_lists[static_cast<size_t>(e->status)].unlink(e);
    } else {
        // What the report shows is kept as it is shown: bounded, however
        // long the address is (the key text keeps it whole).
        e = &entries.emplace_back();
        e->key = chain_key(key);
        if (key_text) e->key_text = key_text;
        std::string shown = display_cut(display ? display : "");
        if (!e->key_text.empty() && shown == e->key_text)
            e->display_is_key = true;
        else
            e->display_text = std::move(shown);
        if (referer) {
            e->has_referer = true;
            std::string cut = display_cut(referer);
            const StatsEntry* page = find_entry(crc32_string(referer), referer);
            if (page && page->shown() == cut)
                e->referer_entry = page;
            else
                e->referer = std::move(cut);
        }
        entry_chains.push_back(e);
    }
    e->status = status;
    status_lists[static_cast<size_t>(status)].push_back(e);
    e->state = state;
    if (note)
        e->note = std::make_unique<std::string>(display_cut(note));
    else
        e->note.reset();
}

std::string stats_report_text(bool file_form)
{
    LockGuard lists(lock_stats_lists, unlock_stats_lists);
    LockGuard map(lock_stats_map, unlock_stats_map);
    std::string out;
    const int count = address_lines(file_form, [&](const std::string& block) { out += block; });
    out += totals_text(count);
    return out;
}

void print_statistics()
{
    const Config* cfg = config_current();
    const bool quiet = cfg ? cfg->quiet != 0 : true;
    if (!quiet) {
        print_msg("\nVypis statistik stahovani:\n");
        print_msg("==========================\n");
    }

    FileHandle file;
    if (cfg && cfg->stats_file) {
        std::string path = std::string(cfg->file_root ? cfg->file_root : "") + "/" + cfg->stats_file;
        file = open_for_write_report(path.c_str(), nullptr);
    }

    {
        LockGuard lists(lock_stats_lists, unlock_stats_lists);
        LockGuard map(lock_stats_map, unlock_stats_map);
        const int count = address_lines(false, [](const std::string& block) { print_msg("%s", block.c_str()); });
        if (file) address_lines(true, [&](const std::string& block) { write_text(file, block.c_str()); });
        std::string totals = totals_text(count);
        print_msg("%s", totals.c_str());
        if (file) write_text(file, totals.c_str());
        clear_entries();
    }

    bytes_sent = 0;
    bytes_received = 0;
    bytes_saved = 0;
    if (file) close_file(file);
    if (!quiet) print_msg("==========================\n");
}

StatsSize stats_size_shown(std::uint64_t bytes) { return scale(bytes); }

std::string stats_duration_text(std::int64_t seconds) { return duration_text(seconds); }

void stats_free()
{
    {
        std::lock_guard<std::mutex> guard(saved_files().lock);
        saved_files().places.clear();
    }
    LockGuard lists(lock_stats_lists, unlock_stats_lists);
    LockGuard map(lock_stats_map, unlock_stats_map);
    clear_entries();
}
