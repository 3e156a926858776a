// What the transport tells the program around it. The HTTP code keeps no
// statistics and no record of visited addresses of its own: the engine
// installs these hooks before the first fetch, and the transport calls them
// where those records must learn something. Without hooks nothing is told.
#pragma once

#include <cstdint>

#include "runtime/fetch_types.h"

struct TransportHooks {
    // Bytes that went out on, or came in from, any connection.
    void (*count_sent)(std::uint64_t bytes) = nullptr;
    void (*count_received)(std::uint64_t bytes) = nullptr;
    // A redirect answer that the transport follows, reported under its
    // own status for the address that answered it.
    void (*report_redirect)(int status, const Address& address, const char* referer) = nullptr;
    // A HEAD probe found an HTML page that is downloaded at once: the final
    // address (`crc` is what the seen check answered for it) is known from
    // now on, with the outcome of the probe, so that no other worker
    // fetches it too.
    void (*record_upgraded_probe)(std::uint32_t crc, const Address& address, const char* charset,
                                  const FetchResult& probe) = nullptr;
};

// Installs `hooks` for every thread (null: none). The record must outlive
// every fetch; installing is safe while other threads fetch.
void transport_hooks_install(const TransportHooks* hooks);
// The hooks in use (an empty record when none are installed).
const TransportHooks& transport_hooks();

// Shorthands for the counters (no-ops without hooks).
void transport_count_sent(std::uint64_t bytes);
void transport_count_received(std::uint64_t bytes);
