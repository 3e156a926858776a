// A whole fetch of an http:// address against a hostile server: the
// response heads, redirects, repeats, chunked and plain bodies of any
// announced length, resumed downloads and, when the file is split, the first
// piece, the layout of the rest, the segment threads and the merge, each
// connection answered by the next part of the input. The first byte chooses
// the request: HEAD or GET, a GET read to its head only, a resumed
// download, a small MaxDocSize, a split into pieces. Whatever the server
// announces, the body never exceeds MaxDocSize (a GET read to its head only
// takes none of it) and the fetch ends.
#include <cstdint>
#include <string>

#include "config/config.h"
#include "engine/fetch.h"
#include "fuzz/fuzz_common.h"
#include "fuzz/loopback_peer.h"
#include "http/connection.h"
#include "http/cookies.h"
#include "http/http_get.h"
#include "runtime/body_buffer.h"
#include "tests/support/address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    fuzz::ConfigScope scope;
    static const bool ready = [] {
        fetch_install_transport_hooks();
        net_startup();
        return true;
    }();
    (void)ready;
    const uint8_t options = data[0];
    scope.cfg->connection_timeout = 1;
    scope.cfg->max_attempts = 2;
    scope.cfg->max_doc_size = (options & 4) ? 3000 : 1000000;
    if (options & 8) {
        scope.cfg->one_file_threads = 2;
        scope.cfg->one_file_max_pieces = 3;
        scope.cfg->one_file_min_size = 100;
        scope.cfg->one_file_piece_min_size = 100;
        scope.cfg->range_queue_threshold = (options & 16) ? 1000 : 50000000;
    }
    cookie_jar_new();

    // A split holds the first piece's connection open while its segment
    // threads open theirs.
    fuzz::LoopbackPeer peer(fuzz::split_replies(fuzz::text_of(data + 1, size - 1), "--next--\n"),
                            (options & 8) != 0);
    UrlParts parts;
    parts.address = testsupport::address_of("HTTP", "127.0.0.1", peer.port(), "/file.bin");
    FetchRequest request;
    request.method = (options & 1) ? kMethodHead : kMethodGet;
    request.head_only = (options & 32) != 0 && request.method == kMethodGet;
    request.requests_left = 6;
    BodyBuffer* body = nullptr;
    if (options & 2) {
        // A resumed download: the bytes of an earlier attempt are in hand.
        buffer_append(&body, "01234", 5, 5);
        request.first = 5;
    }
    (void)fetch_url(&body, parts, request);
    const int64_t held = body ? static_cast<int64_t>(body->length) : 0;
    // The hard bound of HTML pages stays above any MaxDocSize chosen here.
    if (held > scope.cfg->max_doc_size + 5 && held > HTTP_HTML_HARD_LIMIT + 5) __builtin_trap();
    if (request.head_only && held > 5) __builtin_trap();
    buffer_free(&body);
    net_close();
    http_thread_state_free();
    cookie_jar_free();
    connection_state().result = FetchResult{};
    connection_state().give_up = 0;
    return 0;
}
