// State files: the queue and the handled addresses written to two files so
// that an interrupted crawl can be resumed ("--load"), written every AutoSave
// minutes by the "AUTOSAVE" thread and when Ctrl+C stops the program.
//
// Each file is one LZW stream (runtime/lzw.h) of text lines. The items file
// holds records of 17 lines and an end line (the jobs in progress, the queue,
// the configured GetPage, GetWeb and GetFile entries); the end line holds the
// job's link depth (empty in files of older saves, read as 1), and line 17 is
// -1 for a configured start entry. The visited file holds records of 13
// lines and an end line (the handled addresses, newest first). Each file of
// a save ends with a record that names no address (older loaders drop it):
// the save's id, the same in both files, the start depth of the entry whose
// jobs the save holds, the id of the visited file the run had in place
// before the save, the save's FileRoot, and a CRC-32 of all the text before
// it. A save writes both files beside their targets and renames them once
// both are on disk, the queue first; a load takes them only when both are
// whole, written for this configuration's start entries and FileRoot, and
// of one save, or a queue beside the visited file its run had in place
// before it (what a kill between the renames leaves; files of older saves
// carry no id, and those of saves before FileRoot was written no root: they
// are taken as before).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct QueueItem;

// Writes both state files: the jobs in progress (`in_flight`, owned by the
// caller and left alone), the queue from `first` on and the configured start
// entries. The caller holds lock_queue, lock_visited and lock_inflight_items;
// this call releases lock_inflight_items once the jobs in progress are
// written. With `interrupted` the identities of the jobs in progress leave
// the visited set, so that a resumed run fetches them again.
void state_save(QueueItem* first, const char* dir, const std::vector<QueueItem*>& in_flight, int interrupted);

// Reads the two state files into the visited set and the queue (not the
// configured start entries: the resumed run takes the start lists after
// the saved jobs). 1 when at least one of them could be opened and both are
// sound and belong together, else 0: a file that is damaged, cut short,
// written for other start entries or another FileRoot (roots compared as
// the directories they name), of another save than the file beside it (but
// the one its queue names as the earlier), or a visited file without its
// queue file is named and nothing is taken (the run starts afresh).
// `start_depth` gets the start depth of the entry whose jobs the files
// hold, when they say it (files of older saves do not).
// Takes lock_queue and lock_visited before the state-file lock, as the
// savers do.
int state_load(const char* dir, std::optional<int>* start_depth = nullptr);

// Starts the "AUTOSAVE" thread that saves every `minutes` minutes. 0.
int autosave_start(int minutes, const char* dir);
// The same with the interval in milliseconds.
int autosave_start_interval(int64_t interval_ms, const char* dir);

// The path of a state file: `name` itself when it is absolute (begins with
// "/" after leading blanks, or has ":" as its second character), else
// joined to `dir`.
std::string state_file_path(const char* dir, const char* name);

// The readers of the two files' text, one line per call of `next` (false at
// the end). Records without a scheme, host or path are dropped, as are
// records cut short at the end and the configured start entries. Each
// returns the number of records taken. The caller holds lock_queue and
// lock_visited.
using StateLineReader = std::function<bool(std::string& line)>;
// `name` names the file in the messages about refused records.
int state_read_visited(const StateLineReader& next, const std::string& name = "");
int state_read_items(const StateLineReader& next, const std::string& name = "");

// Whether the bytes of a state file (the items file when `items`, else the
// visited file) would be taken by state_load, the file beside it aside:
// exactly what the encoder writes, in records of the writer's shape, with a
// sound closing record or none, and for the items file written for the
// main configuration's start entries and FileRoot.
bool state_file_acceptable(const std::string& bytes, bool items);

// After the stop has saved the run: no later save writes the files (it
// would hold less than the stop wrote).
void state_seal();
