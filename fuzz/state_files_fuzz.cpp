// The readers of the state files' text over hostile lines: the items reader
// queues what it accepts and the visited reader fills the visited set; the
// first byte picks the reader, the rest is split into lines at LF. With the
// first byte's second bit, the rest is instead a whole state file judged as
// the loader judges one before taking it.
#include "engine/state_files.h"
#include "fuzz/fuzz_common.h"
#include "runtime/locks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    fuzz::ConfigScope scope;
    const std::string text = fuzz::text_of(data + 1, size - 1);
    if (data[0] & 2) {
        state_file_acceptable(text, (data[0] & 1) == 0);
        return 0;
    }
    size_t pos = 0;
    const StateLineReader next = [&](std::string& line) {
        if (pos >= text.size()) return false;
        size_t lf = text.find('\n', pos);
        if (lf == std::string::npos) lf = text.size();
        line.assign(text, pos, lf - pos);
        pos = lf + 1;
        return true;
    };
    LockGuard queue(lock_queue, unlock_queue);
    LockGuard visited(lock_visited, unlock_visited);
    if (data[0] & 1)
        state_read_visited(next);
    else
        state_read_items(next);
    return 0;
}
