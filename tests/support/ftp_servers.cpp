#include "tests/support/ftp_servers.h"

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/server_process.h"

namespace testsupport {

namespace {

namespace fs = std::filesystem;

const char kVsftpd[] = "/usr/sbin/vsftpd";
const char kPureFtpd[] = "/opt/harvel-test/pure-ftpd/usr/sbin/pure-ftpd";
const char kPurePw[] = "/opt/harvel-test/pure-ftpd/usr/bin/pure-pw";
// The system account anonymous vsftpd sessions and the pure-ftpd account
// run as.
const char kFtpAccount[] = "ftp";

// The account's password is stored as a SHA-512 crypt hash made beforehand
// (of "secret" with the salt "harveltest"): pure-pw would hash it with a
// cost that makes every login take seconds.
const char kPasswordHash[] =
    "$6$harveltest$fvSYupnr4es850ZDIt9MpbBKtE9ycAg5Z3R/VhpqZlYRgnL.b72F6siZ1u6AnWaFmgqcqkHsNz0jOX7967wNN/";

constexpr fs::perms kReadOnlyDir = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;

bool account_exists(const char* name) { return getpwnam(name) != nullptr; }

// The daemons chroot into the served tree and then run as an unprivileged
// account, so it must be able to read everything the test put there.
void open_for_reading(const fs::path& root)
{
    std::error_code ec;
    fs::permissions(root, kReadOnlyDir, fs::perm_options::add, ec);
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code item_ec;
        const bool dir = it->is_directory(item_ec);
        fs::permissions(it->path(), dir ? kReadOnlyDir : fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                        fs::perm_options::add, item_ec);
    }
}

// Runs `argv` to its end; true when it ended with status 0.
bool run_to_end(const std::vector<std::string>& argv, const fs::path& output)
{
    pid_t pid = start_server_process(argv, output.string());
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// ------------------------------------------------------------ both daemons

FtpDaemon::FtpDaemon(const std::string& dir_prefix, const std::string& root_name)
    : dir_(dir_prefix), root_(dir_.path() / root_name)
{
    std::error_code ec;
    fs::create_directories(root_, ec);
}

FtpDaemon::~FtpDaemon() { stop(); }

void FtpDaemon::stop() { stop_server_process(pid_, SIGTERM); }

bool FtpDaemon::start_listening(const std::function<std::vector<std::string>(uint16_t)>& command,
                                const fs::path& output, const std::string& what)
{
    bool fork_failed = false;
    if (start_on_free_port(pid_, port_, command, output.string(), SIGTERM, fork_failed))
        return true;
    error_ = fork_failed ? "fork failed" : what + " did not start: " + read_file(output);
    return false;
}

// ---------------------------------------------------------------- vsftpd

VsftpdServer::VsftpdServer() : FtpDaemon("harvel-vsftpd", "root")
{
    std::error_code ec;
    fs::create_directories(dir_.path() / "empty", ec);
}

VsftpdServer::~VsftpdServer()
{
    stop();
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_write, fs::perm_options::add, ec);
}

bool VsftpdServer::available()
{
    return access(kVsftpd, X_OK) == 0 && geteuid() == 0 && account_exists(kFtpAccount);
}

std::string VsftpdServer::log() const { return read_file(dir_.path() / "vsftpd.log"); }

bool VsftpdServer::start()
{
    if (!available()) {
        error_ = "vsftpd cannot run here (missing, or not root)";
        return false;
    }
    open_for_reading(root_);
    std::error_code ec;
    // vsftpd refuses an anonymous root that its user could write to.
    fs::permissions(root_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove, ec);
    fs::permissions(dir_.path() / "empty", kReadOnlyDir, fs::perm_options::replace, ec);
    const fs::path conf = dir_.path() / "vsftpd.conf";
    const auto command = [&](uint16_t port) {
        std::ofstream(conf) << "listen=YES\n"
                            << "listen_ipv6=NO\n"
                            << "listen_address=127.0.0.1\n"
                            << "listen_port=" << port << "\n"
                            << "background=NO\n"
                            << "anonymous_enable=YES\n"
                            << "local_enable=NO\n"
                            << "write_enable=NO\n"
                            << "anon_root=" << root_.string() << "\n"
                            << "ftp_username=" << kFtpAccount << "\n"
                            << "no_anon_password=YES\n"
                            << "seccomp_sandbox=NO\n"
                            << "isolate=NO\n"
                            << "isolate_network=NO\n"
                            << "secure_chroot_dir=" << (dir_.path() / "empty").string() << "\n"
                            << "pasv_enable=YES\n"
                            << "pasv_address=127.0.0.1\n"
                            << "connect_from_port_20=NO\n"
                            << "xferlog_enable=NO\n"
                            << "vsftpd_log_file=" << (dir_.path() / "vsftpd.log").string() << "\n"
                            << "dual_log_enable=NO\n"
                            << "syslog_enable=NO\n"
                            << "max_per_ip=0\n"
                            << "max_clients=0\n"
                            << "use_localtime=NO\n";
        return std::vector<std::string>{kVsftpd, conf.string()};
    };
    return start_listening(command, dir_.path() / "stderr.log", "vsftpd");
}

// -------------------------------------------------------------- pure-ftpd

PureFtpdServer::PureFtpdServer() : FtpDaemon("harvel-pureftpd", "home") {}

bool PureFtpdServer::available()
{
    return access(kPureFtpd, X_OK) == 0 && access(kPurePw, X_OK) == 0 && geteuid() == 0 &&
           account_exists(kFtpAccount);
}

std::string PureFtpdServer::log() const { return read_file(dir_.path() / "pure-ftpd.log"); }

bool PureFtpdServer::make_user_database()
{
    const struct passwd* account = getpwnam(kFtpAccount);
    if (!account)
        return false;
    // The fields of pure-pw's own lines; "/./" ends the part of the home
    // the account is locked in.
    const fs::path passwd_file = dir_.path() / "pureftpd.passwd";
    std::ofstream(passwd_file) << user() << ":" << kPasswordHash << ":" << account->pw_uid << ":" << account->pw_gid
                               << "::" << root_.string() << "/./::::::::::::\n";
    return run_to_end({kPurePw, "mkdb", (dir_.path() / "pureftpd.pdb").string(), "-f", passwd_file.string()},
                      dir_.path() / "pure-pw.log");
}

bool PureFtpdServer::start()
{
    if (!available()) {
        error_ = "pure-ftpd cannot run here (missing, or not root)";
        return false;
    }
    open_for_reading(root_);
    if (!make_user_database()) {
        error_ = "pure-pw failed: " + read_file(dir_.path() / "pure-pw.log");
        return false;
    }
    const std::string database = "puredb:" + (dir_.path() / "pureftpd.pdb").string();
    const auto command = [&](uint16_t port) {
        // Foreground (no -B), no anonymous logins (-E), no name lookups (-H),
        // and passive replies that name the loopback address (-P).
        return std::vector<std::string>{kPureFtpd, "-S", "127.0.0.1," + std::to_string(port), "-l", database,
                                        "-P", "127.0.0.1", "-E", "-H", "-A"};
    };
    return start_listening(command, dir_.path() / "pure-ftpd.log", "pure-ftpd");
}

}  // namespace testsupport
