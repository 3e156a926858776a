// Real FTP daemons for tests, each started as the test's own child on a
// free port of 127.0.0.1 with a configuration the test writes into its own
// temporary directory, and stopped by the test.
//
// VsftpdServer serves a copy of a tree to anonymous users; PureFtpdServer
// serves a tree to one account of its own user database. Both need root
// rights (the daemons insist on them); available() tells whether they can
// run here at all, and a test skips when not.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testsupport {

// What both daemons have: a temporary directory of their own that holds the
// served tree (root()) and their files, the port they listen on and their
// process, stopped with the object.
class FtpDaemon {
public:
    FtpDaemon(const FtpDaemon&) = delete;
    FtpDaemon& operator=(const FtpDaemon&) = delete;

    const std::filesystem::path& root() const { return root_; }
    void stop();
    uint16_t port() const { return port_; }
    const std::string& error() const { return error_; }

protected:
    // The served tree is the directory `root_name` of a new temporary one.
    FtpDaemon(const std::string& dir_prefix, const std::string& root_name);
    ~FtpDaemon();

    // Starts the daemon on a free port (see start_on_free_port); false with
    // error() set to `what` and the reason when it did not listen.
    bool start_listening(const std::function<std::vector<std::string>(uint16_t)>& command,
                         const std::filesystem::path& output, const std::string& what);

    TempDir dir_;
    std::filesystem::path root_;
    std::string error_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

class VsftpdServer : public FtpDaemon {
public:
    VsftpdServer();
    ~VsftpdServer();

    static bool available();

    // Writes the configuration, starts vsftpd and waits until it listens.
    // False with a reason in error(). vsftpd refuses a root the anonymous
    // user could write to, so start() makes it read-only (the destructor
    // gives the rights back so that the directory can go).
    bool start();
    // What vsftpd wrote to its own log (for failure messages).
    std::string log() const;
};

class PureFtpdServer : public FtpDaemon {
public:
    PureFtpdServer();

    static bool available();

    // The one account of its user database; root() is its home, which is
    // also the root it sees.
    static constexpr const char* user() { return "tester"; }
    static constexpr const char* password() { return "secret"; }

    // Makes the user database, starts pure-ftpd in the foreground and waits
    // until it listens. False with a reason in error().
    bool start();
    std::string log() const;

private:
    bool make_user_database();
};

}  // namespace testsupport
