// A real nginx for tests: started as a child process on a free port of
// 127.0.0.1 with its own temporary prefix (configuration, document root,
// pid file, logs and temp paths), and stopped by the test. No root rights
// are needed and nothing outside the temporary directory is touched.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testsupport {

// One request of an access log (NginxServer::access_log): its method, its
// path with the escapes decoded, and the status of its answer.
struct LoggedRequest {
    std::string method;
    std::string path;
    int status = 0;
};

// The requests of an access log's text, in the order nginx logged them.
std::vector<LoggedRequest> logged_requests(const std::string& access_log);

class NginxServer {
public:
    // `server_config` is added inside the server block (locations and the
    // like); `http_config` inside the http block, before the server.
    explicit NginxServer(std::string server_config = "", std::string http_config = "");
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // Whether the nginx binary exists at all.
    static bool available();

    // Writes the configuration, starts nginx and waits until it listens
    // on its port (at most a few seconds). False with a reason in error().
    // nginx is killed when the thread that started it ends, so a test
    // program that dies leaves no server behind: start it from the thread
    // that also stops it (the test body or its fixture).
    bool start();
    // Stops nginx (SIGQUIT, then SIGKILL when it lingers) and waits for it.
    void stop();
    // Serves HTTPS instead of HTTP with the given PEM certificate and key
    // files; called before start().
    void use_tls(std::string certificate_file, std::string key_file);
    // Serves at most `per_client` requests of one client address at a time
    // and refuses the others with `status` (limit_conn); each answer is sent
    // at `rate` bytes a second (0: unthrottled), so requests overlap.
    // Called before start().
    void limit_connections(int per_client, int status, int rate = 0);

    uint16_t port() const { return port_; }
    // The document root ("<prefix>/html").
    const std::string& root() const { return root_; }
    const std::string& prefix() const { return prefix_; }
    const std::string& error() const { return error_; }
    // Writes a file under the document root (directories are made).
    bool write_file(const std::string& relative_path, const std::string& content);
    // The text of nginx's error log (for failure messages).
    std::string error_log() const;
    // The access log, one line per request: connection number, requests
    // made on that connection so far, the request line in quotes, status
    // and body bytes sent. nginx writes a line when the answer is done.
    std::string access_log() const;

private:
    // The configuration for the chosen port.
    std::string config_text() const;

    std::string server_config_;
    std::string http_config_;
    TempDir dir_;
    std::string prefix_;
    std::string root_;
    std::string error_;
    std::string tls_certificate_;
    std::string tls_key_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace testsupport
