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
    bool for_good = false;  // set by event_set_for_good: no wait or reset clears it
    int sleepers = 0;       // threads blocked in event_wait; a set wakes only these
};

std::unique_ptr<Event> event_create(bool manual_reset, bool initially_set);
void event_set(Event* event);
// Sets the event once and for all, whatever its kind: every waiter, present
// and to come, is let through, and neither a wait nor a reset clears it. For
// an event that announces an end, which nothing can take back.
void event_set_for_good(Event* event);
// Whether event_set_for_good was called on the event.
bool event_is_set_for_good(Event* event);
// Clears the event, unless it is set for good.
void event_reset(Event* event);
// timeout_ms < 0 waits forever; 0 tests without blocking (and, for an
// auto-reset event, consumes the signal as a wait would).
WaitResult event_wait(Event* event, int64_t timeout_ms);
// Whether the event is set, without waiting and without consuming it.
bool event_is_set(Event* event);
