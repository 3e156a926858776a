// Real FTP daemons for tests, each started as the test's own child on a
// free port of 127.0.0.1 with a configuration the test writes into its own
// temporary directory, and stopped by the test.
//
// VsftpdServer, ProftpdServer and InetutilsFtpd serve a tree to anonymous
// users; PureFtpdServer serves a tree to one account of its own user
// database. All need root rights (the daemons insist on them); available()
// tells whether they can run here at all, and a test skips when not.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

// What every daemon has: a temporary directory of their own that holds the
// served tree (root()) and their files, the port they listen on and their
// process, stopped with the object.
class FtpDaemon {
public:
    virtual ~FtpDaemon();
    FtpDaemon(const FtpDaemon&) = delete;
    FtpDaemon& operator=(const FtpDaemon&) = delete;

    // Writes the configuration the daemon needs, starts it and waits until
    // it listens. False with a reason in error().
    virtual bool start() = 0;
    // What the daemon wrote to its own log (for failure messages).
    virtual std::string log() const = 0;

    const std::filesystem::path& root() const { return root_; }
    void stop();
    uint16_t port() const { return port_; }
    const std::string& error() const { return error_; }
    // Refuses logins beyond `n` connections at once from one address
    // (vsftpd max_per_ip, proftpd MaxClientsPerHost, pure-ftpd -C); called
    // before start(). 0: no limit.
    void limit_connections_per_address(int n) { per_address_ = n; }
    // Sends every file at about `kilobytes` KiB a second per transfer
    // (vsftpd anon_max_rate, proftpd TransferRate RETR, pure-ftpd -T), so
    // that a download can be caught in its middle; called before start().
    // 0: at full speed.
    void limit_retr_rate(int kilobytes) { retr_rate_ = kilobytes; }

protected:
    // The served tree is the directory `root_name` of a new temporary one.
    FtpDaemon(const std::string& dir_prefix, const std::string& root_name);

    // Starts the daemon on a free port (see start_on_free_port); false with
    // error() set to `what` and the reason when it did not listen.
    bool start_listening(const std::function<std::vector<std::string>(uint16_t)>& command,
                         const std::filesystem::path& output, const std::string& what);
    // Starts a daemon that serves one connection on its standard input and
    // output under an inetd of the test's own (see start_inetd_process);
    // false with error() set when the listener could not be set up.
    bool start_under_inetd(const std::vector<std::string>& argv, const std::filesystem::path& output,
                           const std::optional<BindMount>& mount, const std::string& what);

    TempDir dir_;
    std::filesystem::path root_;
    std::string error_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    int per_address_ = 0;
    int retr_rate_ = 0;
};

class VsftpdServer : public FtpDaemon {
public:
    VsftpdServer();
    ~VsftpdServer() override;

    static bool available();

    // vsftpd refuses a root the anonymous user could write to, so start()
    // makes it read-only (the destructor gives the rights back so that the
    // directory can go).
    bool start() override;
    std::string log() const override;
};

class PureFtpdServer : public FtpDaemon {
public:
    PureFtpdServer();

    static bool available();

    // The one account of its user database; root() is its home, which is
    // also the root it sees.
    static constexpr const char* user() { return "tester"; }
    static constexpr const char* password() { return "secret"; }

    // Makes the user database and starts pure-ftpd in the foreground.
    bool start() override;
    std::string log() const override;

private:
    bool make_user_database();
};

// ProFTPD (unpacked beside the system: it conflicts with vsftpd as a
// package) in the foreground, anonymous logins seeing root().
class ProftpdServer : public FtpDaemon {
public:
    ProftpdServer();

    static bool available();
    bool start() override;
    std::string log() const override;
};

// The ftpd of GNU inetutils (unpacked beside the system), which only runs
// from inetd: an inetd of the test's own starts one for each connection.
// Its anonymous users see the home directory of the system's ftp account,
// over which root() is mounted in the listener's own mount namespace.
class InetutilsFtpd : public FtpDaemon {
public:
    InetutilsFtpd();

    static bool available();
    bool start() override;
    std::string log() const override;
};

// The FTP server of python3-twisted (the one "twistd ftp" runs), serving
// root() to anonymous users; run from a small script of the test's own so
// that it listens on 127.0.0.1 alone. Neither limit applies to it.
class TwistedFtpd : public FtpDaemon {
public:
    TwistedFtpd();

    static bool available();
    bool start() override;
    std::string log() const override;
};

// The daemons whose per-address limit and transfer rate a test can set.
enum class LimitedFtpd { Vsftpd, Proftpd, PureFtpd };

// A daemon of `kind`, not started yet; null when it cannot run here.
std::unique_ptr<FtpDaemon> limited_ftpd(LimitedFtpd kind);
const char* limited_ftpd_name(LimitedFtpd kind);
// The configuration lines that log the program in to the daemon of `kind`
// on `port` (none for the anonymous ones).
std::string limited_ftpd_settings(LimitedFtpd kind, uint16_t port);

}  // namespace testsupport
