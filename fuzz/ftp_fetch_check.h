// One FTP fetch against scripted peers, for the FTP fuzz targets: the
// control peer sends its whole script at once, the data peer answers each
// data connection with the next of its texts. The PASV and EPSV replies of
// a script name the data peer through placeholders ("{P}" becomes "p1,p2",
// "{E}" the decimal port), so that inputs reach the transfer. After the
// fetch, what it answered is checked against the length it was told: a
// file is never longer than SIZE, and never a success with another length;
// a transfer after a held part that ends short keeps the held bytes in
// front of its own (206), or stands in their place from the file's first
// byte (200) only with more bytes than they were.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "fuzz/loopback_peer.h"
#include "plugins/ftp_plugin.h"
#include "runtime/body_buffer.h"
#include "tests/support/address.h"

namespace fuzz {

struct FtpFetchCase {
    std::string control;             // the control peer's bytes, placeholders in place
    std::vector<std::string> data;   // one text per data connection
    // bit 0 HEAD, bits 1-2 path, bit 3 a piece, bit 4 a held part, bit 5
    // the held part's bytes carried as the file's first
    uint8_t options = 0;
};

inline void replace_all(std::string& text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// A piece of bytes 100..399; a held part of the file's first 50 bytes.
constexpr int64_t kPieceFirst = 100;
constexpr int64_t kPieceLast = 399;
constexpr size_t kHeld = 50;

inline void run_ftp_fetch(FtpFetchCase c)
{
    ConfigScope scope;
    scope.cfg->connection_timeout = 1;
    LoopbackPeer data_peer(std::move(c.data));
    const int port = data_peer.port();
    replace_all(c.control, "{P}", std::to_string(port / 256) + "," + std::to_string(port % 256));
    replace_all(c.control, "{E}", std::to_string(port));
    LoopbackPeer control_peer({c.control});

    static const char* const kPaths[] = {"/f.bin", "/dir/", "/a%20b.txt", "/pub"};
    UrlParts parts;
    parts.address = testsupport::address_of("FTP", "127.0.0.1", control_peer.port(), kPaths[(c.options >> 1) & 3]);
    GetRequest request;
    request.method = (c.options & 1) ? kMethodHead : kMethodGet;
    const bool piece = (c.options & 8) != 0;
    const bool held = (c.options & 16) != 0;
    if (piece) {
        request.range_start = kPieceFirst;
        request.range_end = kPieceLast;
    }
    BodyBuffer* body = nullptr;
    const std::string held_bytes(kHeld, 'h');
    if (held) buffer_append(&body, held_bytes.data(), kHeld, kHeld);
    if (held && (c.options & 32) != 0 && !piece) request.file_start = held_bytes;
    const FetchResult r = ftp_get(&body, parts, request);
    ftp_thread_cleanup();

    const bool listing = !parts.address.path.empty() && parts.address.path.back() == '/';
    const int64_t length = body ? static_cast<int64_t>(body->length) : 0;
    const int64_t size = r.total_length;
    if (!listing && request.method == kMethodGet && size > 0 && r.status != 404) {
        // The bytes due: the piece (as far as the file goes), or the file.
        const int64_t due = piece ? std::min(kPieceLast, size - 1) - kPieceFirst + 1 : size;
        if (length > std::max<int64_t>(due, held ? kHeld : 0)) __builtin_trap();
        if (r.code == FETCH_OK && due > 0 && length != due) __builtin_trap();
    }
    if (r.code == FETCH_OK && r.status != 200 && r.status != 206 && r.status != 404) __builtin_trap();
    if (held && !listing && request.method == kMethodGet && r.code == FETCH_FAILED && body) {
        if (r.status == 206 && std::string_view(buffer_held(body)).substr(0, kHeld) != held_bytes) __builtin_trap();
        if (r.status == 200 && length <= static_cast<int64_t>(kHeld)) __builtin_trap();
    }
    buffer_free(&body);
}

}  // namespace fuzz
