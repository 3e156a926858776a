#include "http/transport_hooks.h"

#include <atomic>

namespace {

const TransportHooks kNoHooks{};
std::atomic<const TransportHooks*> g_hooks{&kNoHooks};

}  // namespace

void transport_hooks_install(const TransportHooks* hooks)
{
    g_hooks.store(hooks != nullptr ? hooks : &kNoHooks, std::memory_order_release);
}

const TransportHooks& transport_hooks()
{
    return *g_hooks.load(std::memory_order_acquire);
}

void transport_count_sent(std::uint64_t bytes)
{
    if (auto count = transport_hooks().count_sent)
        count(bytes);
}

void transport_count_received(std::uint64_t bytes)
{
    if (auto count = transport_hooks().count_received)
        count(bytes);
}
