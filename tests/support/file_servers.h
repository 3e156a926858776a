// nginx or Apache serving files for a test, behind one face: the tests that
// must hold against both real servers (ranges, validators, slow answers)
// run the same steps on either.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace testsupport {

class NginxServer;
class DocServer;

enum class FileServerKind { Nginx, Apache };

class FileServer {
public:
    // `rate`: each answer is sent at about that many bytes a second (0: at
    // full speed), so that a download can be caught in its middle.
    explicit FileServer(FileServerKind kind, int rate = 0);
    ~FileServer();
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;

    // Whether the server (with the rate limit, when one is asked) is
    // installed.
    static bool available(FileServerKind kind, bool rate_limited = false);
    static const char* name(FileServerKind kind) { return kind == FileServerKind::Nginx ? "nginx" : "apache2"; }

    // Starts the server on a free port; false with a reason in error().
    bool start();
    void stop();

    // Puts a file under the document root as a new version: written beside
    // and renamed over the name, so that answers in progress go on with the
    // earlier file, and given the modification time `modified` (seconds
    // since 1970), which its Last-Modified and entity tag tell. Directories
    // are made.
    bool put_file(const std::string& relative_path, const std::string& content, std::int64_t modified);

    std::uint16_t port() const;
    std::string url(const std::string& path) const;
    std::string error() const;
    // One line per answered request: the request line and the status, among
    // other fields.
    std::string access_log() const;

private:
    std::unique_ptr<NginxServer> nginx_;
    std::unique_ptr<DocServer> apache_;
};

}  // namespace testsupport
