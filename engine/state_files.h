// State files: the queue and the handled addresses written to two files so
// that an interrupted crawl can be resumed ("--load"), written every AutoSave
// minutes by the "AUTOSAVE" thread and when Ctrl+C stops the program.
//
// Not built yet: the operations answer that nothing was saved or read, and
// the autosave thread is not started.
#pragma once

#include <vector>

struct QueueItem;

// Writes both state files: the jobs in progress (`in_flight`, which this
// call frees), the queue from `first` on and the configured start entries.
// The caller holds lock_queue, lock_visited and lock_inflight_items; this
// call releases lock_inflight_items once the jobs in progress are written.
void state_save(QueueItem* first, const char* dir, std::vector<QueueItem*> in_flight, int interrupted);

// Reads the two state files into the visited set and the queue. 1 when at
// least one of them was read, else 0.
int state_load(const char* dir);

// Starts the "AUTOSAVE" thread that saves every `minutes` minutes. 0.
int autosave_start(int minutes, const char* dir);
