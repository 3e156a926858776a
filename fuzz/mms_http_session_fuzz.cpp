// A whole fetch of an mms:// address against a hostile server: the MMS
// plug-in's attempts over HTTP (response heads, the ASF header of "$H"
// chunks, the framed stream, live pieces and their bounds) and its fall back
// to MMS over TCP, each connection answered by the next part of the input.
// The first byte chooses the request: HEAD or GET, a byte range, and a small
// MaxDocSize. Whatever the server sends, the body never exceeds MaxDocSize
// and the fetch ends.
#include <cstdint>
#include <string>

#include "config/config.h"
#include "fuzz/fuzz_common.h"
#include "fuzz/loopback_peer.h"
#include "plugins/mms_plugin.h"
#include "plugins/mms_tcp.h"
#include "runtime/body_buffer.h"
#include "tests/support/address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    fuzz::ConfigScope scope;
    scope.cfg->connection_timeout = 1;
    const uint8_t options = data[0];
    if (options & 4) scope.cfg->max_doc_size = 3000;
    mms_set_live_pause(0);
    mms_live_totals_forget();

    fuzz::LoopbackPeer peer(
        fuzz::split_replies(fuzz::text_of(data + 1, size - 1), "--next--\n"));
    mms_tcp_set_port(peer.port());
    UrlParts parts;
    parts.address = testsupport::address_of("MMS", "127.0.0.1", peer.port(), "/media/clip.asf");
    GetRequest request;
    request.method = (options & 1) ? kMethodHead : kMethodGet;
    if (options & 2) {
        request.range_start = 1000;
        request.range_end = 5000;
    }
    BodyBuffer* body = nullptr;
    (void)mms_get(&body, parts, request);
    if (body && static_cast<int64_t>(body->length) > scope.cfg->max_doc_size) __builtin_trap();
    buffer_free(&body);
    mms_tcp_set_port(0);
    return 0;
}
