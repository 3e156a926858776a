// Statistics of the whole program: bytes sent, received and saved, files
// saved, and what became of each address, printed as one report at the end
// (on the console and optionally into a file under FileRoot).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/statistics_level.h"  // the reporter levels, STATS_LEVEL_*
#include "runtime/address.h"

// Entry states of a reported address.
constexpr int STATS_STATE_SIZE_LIMIT = 0;  // size outside the limits
constexpr int STATS_STATE_NOTE = 1;        // ended with a note (given up)
constexpr int STATS_STATE_PLAIN = 2;

// Selects the reporter of `level`, zeroes the sent and received counters and
// starts a fresh list of addresses.
void stats_init(int level);

// Takes the current time (and its "DD/MM/YY" and "HH:MM:SS" texts).
void stats_start_time();
void stats_end_time();

// Byte counters (atomic, 64-bit).
void stats_add_sent(std::uint64_t n);
void stats_add_received(std::uint64_t n);
void stats_add_saved_bytes(std::uint64_t n);
// Counts the file stored as `file` (its place: directory and name); a file
// that this run has stored before, under another address or again, counts
// once, so that the count is that of the files on disk.
void stats_count_saved_file(std::string_view file);

std::uint64_t stats_bytes_sent();
std::uint64_t stats_bytes_received();
std::uint64_t stats_bytes_saved();
std::uint64_t stats_files_saved();

// Reporters: all take the same arguments (a present query or POST data
// counts even when empty). `note` is copied.
using StatsReporter = void (*)(int status, const Address& address, const char* referer, int state,
                               const char* note);
void stats_report_none(int status, const Address& address, const char* referer, int state, const char* note);
void stats_report_200(int status, const Address& address, const char* referer, int state, const char* note);
void stats_report_all(int status, const Address& address, const char* referer, int state, const char* note);

// The reporter selected by stats_init.
StatsReporter stats_reporter();
// Calls the selected reporter.
void stats_report(int status, const Address& address, const char* referer, int state, const char* note);

// Records one address under `status` (0..999; other statuses have no list
// and are not recorded). An address already recorded moves to the list of
// its new status and keeps its first referer and display text. `key` is the
// CRC-32 of `key_text`; an address is the one already recorded when the keys
// are equal and so are the texts (a side without its text, nullptr, matches
// the first entry of its key), so addresses whose CRC-32s collide keep
// entries of their own.
void stats_record(int status, const char* referer, const char* display, std::uint32_t key, int state,
                  const char* note, const char* key_text = nullptr);

// Writes the report (console, and the SaveStatsToFile file when set) and
// resets the three byte counters. The listed addresses are consumed.
void print_statistics();

// The report as it would be printed on the console (for tests and for
// print_statistics); `file_form` gives the file's wording of the lines.
std::string stats_report_text(bool file_form);

// How the report shows a byte count ("21 MB", "21503 kB", "21503 B": value
// and unit as separate parts) and a duration ("359s", "6m 0s", "6h 0m 0s").
struct StatsSize {
    std::uint64_t value;
    const char* unit;
};
StatsSize stats_size_shown(std::uint64_t bytes);
std::string stats_duration_text(std::int64_t seconds);

// Frees the list of addresses.
void stats_free();
