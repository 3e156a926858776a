// The keyboard thread ("KEYBOARD_READER"): Alt and "+" adds a crawl worker,
// Alt and "-" removes one, through the change routine main hands it.
//
// Not built yet: the thread is not started.
#pragma once

// The change routine: called with +1 or -1; returns the number of workers
// started.
using ThreadCountChange = int (*)(int delta);

// Starts the thread. 0.
int keyboard_reader_start(ThreadCountChange change);
