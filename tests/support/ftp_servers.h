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
#include <string>

#include "tests/support/temp_dir.h"

namespace testsupport {

class VsftpdServer {
public:
    VsftpdServer();
    ~VsftpdServer();
    VsftpdServer(const VsftpdServer&) = delete;
    VsftpdServer& operator=(const VsftpdServer&) = delete;

    static bool available();

    // The anonymous root: fill it before start(). vsftpd refuses a root the
    // anonymous user could write to, so start() makes it read-only (the
    // destructor gives the rights back so that the directory can go).
    const std::filesystem::path& root() const { return root_; }

    // Writes the configuration, starts vsftpd and waits until it listens.
    // False with a reason in error().
    bool start();
    void stop();

    uint16_t port() const { return port_; }
    const std::string& error() const { return error_; }
    // What vsftpd wrote to its own log (for failure messages).
    std::string log() const;

private:
    TempDir dir_{"harvel-vsftpd"};
    std::filesystem::path root_;
    std::string error_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

class PureFtpdServer {
public:
    PureFtpdServer();
    ~PureFtpdServer();
    PureFtpdServer(const PureFtpdServer&) = delete;
    PureFtpdServer& operator=(const PureFtpdServer&) = delete;

    static bool available();

    // The account's home, which is also the root it sees: fill it before
    // start().
    const std::filesystem::path& root() const { return root_; }
    // The one account of its user database.
    static constexpr const char* user() { return "tester"; }
    static constexpr const char* password() { return "secret"; }

    // Makes the user database, starts pure-ftpd in the foreground and waits
    // until it listens. False with a reason in error().
    bool start();
    void stop();

    uint16_t port() const { return port_; }
    const std::string& error() const { return error_; }
    std::string log() const;

private:
    bool make_user_database();

    TempDir dir_{"harvel-pureftpd"};
    std::filesystem::path root_;
    std::string error_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace testsupport
