// The protocol plug-in table and the fetch dispatcher.
//
// Every fetch goes through fetch_url: it finds the plug-in of the address's
// scheme, calls its get operation and hands back one FetchResult together
// with the body in the caller's BodyBuffer handle. This header also holds the
// record every get and merge operation returns, the plug-in record and the
// thread hooks that give each crawl worker and segment thread its own flat
// copy of the configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/fetch_types.h"

struct BodyBuffer;   // runtime/body_buffer.h
struct Config;       // config/config.h
struct SegmentJob;   // segmented downloads
struct Event;        // platform event (the run's wake-up event)

// Lookups over the plug-in table (read-only, no lock). Case is ignored.
const ProtocolPlugin* plugin_find(const char* scheme);
int plugin_default_port(const char* scheme);  // 0 when no plug-in lists the scheme
// Whether the plug-in of the scheme delivers a file's bytes as they are, in
// order, and continues them from any offset (a range, a restart): the bytes
// of a fetch cut short are then a true prefix a later fetch continues.
bool plugin_continues_by_offset(const char* scheme);

// The null-terminated table in use.
const ProtocolPlugin* const* plugin_table();
// Replaces the table (tests); null restores the built-in one. Returns the
// table that was in use. Call it only while no other thread fetches.
const ProtocolPlugin* const* plugin_table_override(const ProtocolPlugin* const* table);

// Thread hooks given to the thread manager.
struct WorkerArg {
    Config* config = nullptr;  // the record each new thread copies
    int group_id = 0;
};
// Start hook of a crawl worker: private Config copy (freed with the thread's
// data), then the worker adopts the smallest pending affinity tag. Returns 0.
int worker_thread_init(void* worker_arg);
// A crawl worker that stays for the next run of its group starts it as a new
// worker would: its Config copy taken again from the record `worker_arg`
// names (which the run's start entry may have changed), and a pending
// affinity tag adopted. Returns 0.
int worker_thread_renew(void* worker_arg);
// Start hook of a segment thread: the same without the affinity tag.
int segment_thread_init(void* worker_arg);
// Exit hook of workers and segment threads: each plug-in's thread_cleanup,
// in table order. Returns 0.
int plugins_thread_cleanup(void* unused = nullptr);

// Installs the engine's transport hooks: the statistics count the bytes the
// connections move and list the redirect hops they follow, and the visited
// set learns the addresses that HEAD probes turn into downloads; the FTP
// plug-in counts its bytes and hands listing entries to the link pipeline;
// the MMS plug-in gets its counters, its agent text and its queue. Called
// before the first fetch of a run (and safe to call again at any time).
void fetch_install_transport_hooks();

// Fetches the address in `parts` with the plug-in of its scheme. `parts`
// receives the final address after redirects, *body the body (its length is
// what counts: bodies may hold NUL bytes).
FetchResult fetch_url(BodyBuffer** body, UrlParts& parts, const FetchRequest& request);
