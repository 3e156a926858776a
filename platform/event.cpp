#include "platform/event.h"

#include <chrono>

#include "platform/thread.h"

std::unique_ptr<Event> event_create(bool manual_reset, bool initially_set)
{
    return std::make_unique<Event>(manual_reset, initially_set);
}

void event_set(Event* event)
{
    if (!event)
        return;
    int sleepers;
    {
        std::lock_guard<std::mutex> hold(event->mutex);
        event->set = true;
        sleepers = event->sleepers;
    }
    // A set that nobody waits for only leaves the flag: the next waiter sees
    // it before it sleeps.
    if (sleepers == 0)
        return;
    if (event->manual_reset)
        event->changed.notify_all();
    else
        event->changed.notify_one();
}

void event_set_for_good(Event* event)
{
    if (!event)
        return;
    {
        std::lock_guard<std::mutex> hold(event->mutex);
        event->set = true;
        event->for_good = true;
    }
    event->changed.notify_all();
}

bool event_is_set_for_good(Event* event)
{
    if (!event)
        return false;
    std::lock_guard<std::mutex> hold(event->mutex);
    return event->for_good;
}

void event_reset(Event* event)
{
    if (!event)
        return;
    std::lock_guard<std::mutex> hold(event->mutex);
    if (!event->for_good)
        event->set = false;
}

WaitResult event_wait(Event* event, int64_t timeout_ms)
{
    if (!event)
        return WaitResult::Timeout;
    StopWakeScope wake(event->mutex, event->changed);
    std::unique_lock<std::mutex> hold(event->mutex);
    auto ready = [&] { return event->set || platform_stop_requested(); };
    if (!ready() && timeout_ms != 0) {
        ++event->sleepers;
        if (timeout_ms < 0) {
            event->changed.wait(hold, ready);
        } else {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
            event->changed.wait_until(hold, deadline, ready);
        }
        --event->sleepers;
    }
    if (event->set) {
        if (!event->manual_reset && !event->for_good)
            event->set = false;
        return WaitResult::Signaled;
    }
    return platform_stop_requested() ? WaitResult::Stopped : WaitResult::Timeout;
}

bool event_is_set(Event* event)
{
    if (!event)
        return false;
    std::lock_guard<std::mutex> hold(event->mutex);
    return event->set;
}
