// A scripted HTTP site of files for tests of resumed and split downloads:
// each file is served whole (200) or as the byte range a request asks
// (206 with Content-Range), with an ETag and a Last-Modified of its own; a
// request whose If-Range names another version gets the whole file, as a
// server does once the file changed. Paths may redirect (302) to others,
// and while the site is slow its answers come in blocks with a pause
// between them, so that a stop lands in the middle of a file; an answer
// may also be held after a given number of bytes (or at an offset of the
// file), or cut short.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/scripted_server.h"

namespace testsupport {

// The path a request line asks for.
std::string request_path(const std::string& request);

class RangeSite {
public:
    RangeSite();
    bool ok() const { return server_.ok(); }
    std::uint16_t port() const { return server_.port(); }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

    // Serves `data` at `path` as version `version` (its ETag, and part of
    // its Last-Modified).
    void put(const std::string& path, std::string data, int version = 1);
    // `path` answers 302 with a Location of `target`.
    void redirect(const std::string& path, const std::string& target);
    // Answers come in blocks of `block` bytes with `pause_ms` between them;
    // 0 sends each answer at once.
    void set_pace(std::size_t block, int pause_ms);
    // The next answer of a file's bytes (whole or a range) sends `bytes` of
    // its body and then holds the rest back until the site stops, so that a
    // client can be stopped with exactly those bytes received.
    void hold_next(std::size_t bytes);
    // Every later answer that reaches byte `offset` of its file sends the
    // file's bytes up to it (none when it starts there or beyond) and then
    // holds the rest back until the site stops, so that the pieces of a
    // split stop exactly there too. SIZE_MAX holds nothing.
    void hold_at(std::size_t offset);
    // The answers held so far (by hold_next or hold_at).
    int held() const;
    // The next answer of a file's bytes sends `bytes` of its body and then
    // closes the connection: a transfer cut short.
    void cut_next(std::size_t bytes);

    // The Last-Modified text of a version.
    static std::string last_modified(int version);
    // Writes `bytes` to `copy` as a local copy of a file of version
    // `version` keeps them: its time that version's Last-Modified, which a
    // continuation names in its If-Range. false when the time cannot be set.
    static bool write_copy_of(const std::filesystem::path& copy, const std::string& bytes, int version);

    // Every request the site read, and those for `path` only.
    std::vector<std::string> requests() const { return server_.requests(); }
    std::vector<std::string> requests_of(const std::string& path) const;
    // The answers sent so far with `status` (200, 206, ...).
    int answers(int status) const;
    // The bytes of the bodies the site answered so far (an answer the peer
    // stopped reading counts whole).
    std::size_t body_bytes() const;
    int connections() const { return server_.connections(); }

private:
    struct File {
        std::string data;
        int version = 1;
    };
    ScriptedReply answer(const std::string& request);

    mutable std::mutex mutex_;
    std::map<std::string, File> files_;
    std::map<std::string, std::string> redirects_;
    std::map<int, int> answered_;
    std::size_t body_bytes_ = 0;
    std::size_t block_ = 0;
    int pause_ms_ = 0;
    std::size_t hold_ = 0;
    std::size_t hold_at_ = SIZE_MAX;
    std::size_t cut_ = 0;
    int held_ = 0;
    ScriptedServer server_;
};

}  // namespace testsupport
