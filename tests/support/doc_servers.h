// Real Apache and lighttpd servers for tests: each started as a child
// process on a free port of 127.0.0.1 with a configuration the test writes
// into its own temporary directory (document root, logs, pid file), serving
// directory listings (and pages named "*.l2html" as text/html in
// iso-8859-2), and stopped by the test. Nothing outside the temporary
// directory is touched.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "tests/support/temp_dir.h"

namespace testsupport {

enum class DocServerKind {
    Apache,    // apache2 -X: Options Indexes, FancyIndexing HTMLTable, MaxKeepAliveRequests 5
    Lighttpd,  // lighttpd -D: dir-listing.activate
};

class DocServer {
public:
    explicit DocServer(DocServerKind kind);
    ~DocServer();
    DocServer(const DocServer&) = delete;
    DocServer& operator=(const DocServer&) = delete;

    // Whether the server's binary (and for Apache its modules) is installed.
    static bool available(DocServerKind kind);

    // Writes the configuration, starts the server and waits until it
    // listens on its port (at most a few seconds). False with a reason in
    // error(). The server dies with the thread that started it.
    bool start();
    // Stops the server (SIGTERM, then SIGKILL when it lingers) and waits.
    void stop();
    // Sends each answer at about `bytes_per_second` (rounded to whole KiB),
    // so that a download takes a while; called before start().
    void limit_rate(int bytes_per_second) { rate_kib_ = std::max(1, bytes_per_second / 1024); }
    // Whether limit_rate works for the server as installed.
    static bool rate_limit_available(DocServerKind kind);
    // Apache only: an address without an extension is answered from the
    // file that has one ("/data" from "data.json", with its type and a
    // Content-Location naming the file: Options MultiViews); called before
    // start().
    void negotiate_extensions() { multiviews_ = true; }
    // Whether negotiate_extensions works for the server as installed.
    static bool negotiation_available(DocServerKind kind);

    DocServerKind kind() const { return kind_; }
    const char* name() const { return kind_ == DocServerKind::Apache ? "apache2" : "lighttpd"; }
    uint16_t port() const { return port_; }
    // The document root.
    const std::string& root() const { return root_; }
    const std::string& error() const { return error_; }
    // Writes a file under the document root (directories are made); the
    // name's bytes are used as they are.
    bool write_file(const std::string& relative_path, const std::string& content);
    // One line per answered request: the request line and the status.
    std::string access_log() const;
    std::string error_log() const;

private:
    std::string config_text() const;
    std::string apache_config() const;
    std::string lighttpd_config() const;

    DocServerKind kind_;
    TempDir dir_;
    std::string prefix_;
    std::string root_;
    std::string error_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    int rate_kib_ = 0;  // KiB a second per answer; 0: no limit
    bool multiviews_ = false;
};

}  // namespace testsupport
