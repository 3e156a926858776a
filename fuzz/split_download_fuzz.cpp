// The pieces of a split download against a hostile server: piece 0 on the
// owner's thread, then the later pieces with piece 0's version to match,
// each connection answered by the next part of the input (statuses,
// Content-Range, lengths, validators, bodies and cuts as the input says),
// then the merge. The first byte chooses the number and size of the pieces.
// Whatever the server sends, no piece holds more than its range, the merge
// holds no more than the pieces, and the run ends.
#include <cstdint>
#include <memory>
#include <string>

#include "config/config.h"
#include "fuzz/fuzz_common.h"
#include "fuzz/loopback_peer.h"
#include "http/connection.h"
#include "http/http_get.h"
#include "http/response.h"
#include "platform/thread.h"
#include "runtime/body_buffer.h"
#include "runtime/segments.h"

namespace {

void no_sleep(int64_t) {}

void add_piece(int index, std::int64_t first, std::int64_t last, std::uint32_t owner)
{
    auto piece = std::make_unique<SegmentPiece>();
    piece->index = index;
    piece->first = first;
    piece->last = last;
    segment_piece_add(std::move(piece), owner);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    fuzz::ConfigScope scope;
    scope.cfg->connection_timeout = 1;
    scope.cfg->max_attempts = 2;
    scope.cfg->server_overloaded_timeout_ms = 1;
    http_set_sleep_hook(no_sleep);
    const int pieces = 1 + (data[0] & 3);
    const std::int64_t piece_size = 1 + ((data[0] >> 2) & 15);

    fuzz::LoopbackPeer peer(fuzz::split_replies(fuzz::text_of(data + 1, size - 1), "--next--\n"));
    const std::uint32_t owner = platform_current_thread_id();
    SegmentJob job;
    job.owner_thread = owner;
    job.address.scheme = "HTTP";
    job.address.host = "127.0.0.1";
    job.address.port = peer.port();
    job.address.path = "/big.bin";
    job.method = kMethodGet;
    SegmentJob* listed = segment_job_new(std::move(job));
    add_piece(0, 0, piece_size - 1, owner);
    (void)http_segment_worker(listed);
    for (int i = 1; i < pieces; ++i) add_piece(i, i * piece_size, (i + 1) * piece_size - 1, owner);
    (void)http_segment_worker(listed);

    for (int i = 0; i < pieces; ++i) {
        const PieceResult* r = segment_result_of_index(i, owner);
        if (r && r->body && r->result.status == 206 && static_cast<std::int64_t>(r->body->length) > piece_size)
            __builtin_trap();
    }
    BodyBuffer* merged = nullptr;
    (void)merge_segments(nullptr, &merged, owner);
    if (merged && static_cast<std::int64_t>(merged->length) > pieces * piece_size) __builtin_trap();
    buffer_free(&merged);
    segment_result_remove_all(owner);
    segment_job_remove(owner);
    net_close();
    http_thread_state_free();
    http_set_sleep_hook(nullptr);
    return 0;
}
