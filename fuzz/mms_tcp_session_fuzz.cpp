// A whole fetch over MMS over TCP against a hostile server: the command
// handshake, the ASF header packets, the stream selection and the media
// packets, written to the local copy as they come. The server's replies are
// the input (all sent on the one connection). The first byte chooses HEAD or
// GET and the address's scheme and path. Whatever the server sends, the
// fetch ends, and a fetch that failed leaves no file.
#include <cstdint>
#include <filesystem>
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
    // The copies go below the mirror root, which must stand; each input
    // starts with it empty.
    const std::string mirror = fuzz::mirror_root();
    std::error_code ignored;
    std::filesystem::remove_all(mirror, ignored);
    std::filesystem::create_directories(mirror, ignored);
    const uint8_t options = data[0];

    fuzz::LoopbackPeer peer({fuzz::text_of(data + 1, size - 1)});
    mms_tcp_set_port(peer.port());
    UrlParts parts;
    parts.address = testsupport::address_of((options & 2) ? "MMSU" : "MMST", "127.0.0.1", 1755,
                                            (options & 4) ? "/media/clip.wmv" : "/media/clip.asf");
    GetRequest request;
    request.method = (options & 1) ? kMethodHead : kMethodGet;
    BodyBuffer* body = nullptr;
    const FetchResult r = mms_get(&body, parts, request);
    // The stream goes to its file, never to the body, and a fetch that
    // failed leaves no file at all.
    if (body) __builtin_trap();
    if (r.code == FETCH_OK && r.status != 200) __builtin_trap();
    if (r.code < 0)
        for (const auto& e : std::filesystem::recursive_directory_iterator(mirror, ignored))
            if (e.is_regular_file()) __builtin_trap();
    mms_tcp_set_port(0);
    return 0;
}
