// Events: a flag that threads wait for. A manual-reset event stays set until
// reset; an auto-reset event lets one waiter through and resets itself.
// Waits use the monotonic clock and end early when the waiting thread is
// asked to stop (platform/thread.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

enum class WaitResult { Signaled, Timeout, Stopped };

struct Event {
    explicit Event(bool manual, bool initially_set) : manual_reset(manual), set(initially_set) {}
    const bool manual_reset;
    std::mutex mutex;
    std::condition_variable changed;
    bool set;
};

std::unique_ptr<Event> event_create(bool manual_reset, bool initially_set);
void event_set(Event* event);
void event_reset(Event* event);
// timeout_ms < 0 waits forever; 0 tests without blocking (and, for an
// auto-reset event, consumes the signal as a wait would).
WaitResult event_wait(Event* event, int64_t timeout_ms);
// Whether the event is set, without waiting and without consuming it.
bool event_is_set(Event* event);
