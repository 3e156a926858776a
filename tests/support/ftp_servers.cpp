#include "tests/support/ftp_servers.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/server_process.h"

namespace testsupport {

namespace {

namespace fs = std::filesystem;

const char kVsftpd[] = "/usr/sbin/vsftpd";
const char kPureFtpd[] = "/opt/harvel-test/pure-ftpd/usr/sbin/pure-ftpd";
const char kPurePw[] = "/opt/harvel-test/pure-ftpd/usr/bin/pure-pw";
const char kProftpd[] = "/opt/harvel-test/proftpd/usr/sbin/proftpd";
const char kInetutilsFtpd[] = "/opt/harvel-test/inetutils-ftpd/usr/sbin/ftpd";
// The system's python, which the twisted package is installed for.
const char kSystemPython[] = "/usr/bin/python3";

// The server "twistd ftp" makes, listening on the loopback address only.
const char kTwistedScript[] = R"PY(
import sys
from twisted.cred import checkers, portal
from twisted.internet import reactor
from twisted.protocols import ftp
root, port = sys.argv[1], int(sys.argv[2])
factory = ftp.FTPFactory()
factory.tld = root
factory.portal = portal.Portal(ftp.FTPRealm(root), [checkers.AllowAnonymousAccess()])
factory.protocol = ftp.FTP
reactor.listenTCP(port, factory, interface="127.0.0.1")
reactor.run()
)PY";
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

// The home directory of the account anonymous sessions run as; "" when
// there is none.
std::string ftp_account_home()
{
    const struct passwd* account = getpwnam(kFtpAccount);
    return account && account->pw_dir ? account->pw_dir : "";
}

// The name of the ftp account's group; "" when there is none.
std::string ftp_account_group()
{
    const struct passwd* account = getpwnam(kFtpAccount);
    const struct group* g = account ? getgrgid(account->pw_gid) : nullptr;
    return g && g->gr_name ? g->gr_name : "";
}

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

bool FtpDaemon::start_under_inetd(const std::vector<std::string>& argv, const fs::path& output,
                                  const std::optional<BindMount>& mount, const std::string& what)
{
    std::string why;
    pid_ = start_inetd_process(argv, output.string(), mount, port_, why);
    if (pid_ > 0) return true;
    error_ = what + " did not start: " + why;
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
                            << "max_per_ip=" << per_address_ << "\n"
                            << "anon_max_rate=" << retr_rate_ * 1024 << "\n"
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
        std::vector<std::string> argv{kPureFtpd, "-S", "127.0.0.1," + std::to_string(port), "-l", database,
                                      "-P", "127.0.0.1", "-E", "-H", "-A"};
        // Logins per address (-C) and the rate of a user's transfers (-T).
        if (per_address_ > 0) argv.insert(argv.end(), {"-C", std::to_string(per_address_)});
        if (retr_rate_ > 0) argv.insert(argv.end(), {"-T", std::to_string(retr_rate_)});
        return argv;
    };
    return start_listening(command, dir_.path() / "pure-ftpd.log", "pure-ftpd");
}

// ---------------------------------------------------------------- proftpd

ProftpdServer::ProftpdServer() : FtpDaemon("harvel-proftpd", "root") {}

bool ProftpdServer::available()
{
    return access(kProftpd, X_OK) == 0 && geteuid() == 0 && account_exists(kFtpAccount) &&
           !ftp_account_group().empty();
}

std::string ProftpdServer::log() const { return read_file(dir_.path() / "proftpd.log"); }

bool ProftpdServer::start()
{
    if (!available()) {
        error_ = "proftpd cannot run here (missing, or not root)";
        return false;
    }
    open_for_reading(root_);
    // proftpd enters the served tree as the ftp account before it locks
    // itself in, so the way there must be open to it (to pass, not to read).
    std::error_code ec;
    fs::permissions(dir_.path(), fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add, ec);
    const fs::path conf = dir_.path() / "proftpd.conf";
    const std::string group = ftp_account_group();
    const auto command = [&](uint16_t port) {
        // Only the loopback address, nothing looked up, nothing logged
        // outside the test's directory.
        std::ofstream(conf) << "ServerType standalone\n"
                            << "DefaultServer on\n"
                            << "SocketBindTight on\n"
                            << "DefaultAddress 127.0.0.1\n"
                            << "Port " << port << "\n"
                            << "UseIPv6 off\n"
                            << "User " << kFtpAccount << "\n"
                            << "Group " << group << "\n"
                            << "PidFile " << (dir_.path() / "proftpd.pid").string() << "\n"
                            << "ScoreboardFile " << (dir_.path() / "proftpd.scoreboard").string() << "\n"
                            << "SystemLog " << (dir_.path() / "proftpd.log").string() << "\n"
                            << "TransferLog none\n"
                            << "WtmpLog off\n"
                            << "DelayTable none\n"
                            << "UseFtpUsers off\n"
                            << "UseReverseDNS off\n"
                            << "MaxInstances 30\n"
                            << (retr_rate_ > 0 ? "TransferRate RETR " + std::to_string(retr_rate_) + "\n" : "")
                            << (per_address_ > 0 ? "MaxClientsPerHost " + std::to_string(per_address_) + "\n" : "")
                            << "<Anonymous " << root_.string() << ">\n"
                            << "  User " << kFtpAccount << "\n"
                            << "  Group " << group << "\n"
                            << "  UserAlias anonymous " << kFtpAccount << "\n"
                            << "  RequireValidShell off\n"
                            << "</Anonymous>\n";
        return std::vector<std::string>{kProftpd, "--nodaemon", "--config", conf.string()};
    };
    return start_listening(command, dir_.path() / "stderr.log", "proftpd");
}

// --------------------------------------------------------- inetutils ftpd

InetutilsFtpd::InetutilsFtpd() : FtpDaemon("harvel-inetutils-ftpd", "root") {}

bool InetutilsFtpd::available()
{
    std::error_code ec;
    const std::string home = ftp_account_home();
    return access(kInetutilsFtpd, X_OK) == 0 && geteuid() == 0 && !home.empty() && fs::is_directory(home, ec);
}

std::string InetutilsFtpd::log() const { return read_file(dir_.path() / "ftpd.log"); }

bool InetutilsFtpd::start()
{
    if (!available()) {
        error_ = "inetutils ftpd cannot run here (missing, not root, or no ftp account)";
        return false;
    }
    open_for_reading(root_);
    // Anonymous sessions only (-A); its log goes to syslog, so only what
    // it writes to its error output is kept.
    return start_under_inetd({kInetutilsFtpd, "-A"}, dir_.path() / "ftpd.log",
                             BindMount{root_.string(), ftp_account_home()}, "inetutils ftpd");
}

// ----------------------------------------------------------------- twisted

TwistedFtpd::TwistedFtpd() : FtpDaemon("harvel-twisted-ftpd", "root") {}

bool TwistedFtpd::available()
{
    return access(kSystemPython, X_OK) == 0 &&
           system("/usr/bin/python3 -c 'import twisted.protocols.ftp' >/dev/null 2>&1") == 0;
}

std::string TwistedFtpd::log() const { return read_file(dir_.path() / "twisted.log"); }

bool TwistedFtpd::start()
{
    if (!available()) {
        error_ = "the twisted FTP server cannot run here (python3-twisted missing)";
        return false;
    }
    const fs::path script = dir_.path() / "twisted_ftp.py";
    std::ofstream(script) << kTwistedScript;
    const auto command = [&](uint16_t port) {
        return std::vector<std::string>{kSystemPython, script.string(), root_.string(), std::to_string(port)};
    };
    return start_listening(command, dir_.path() / "twisted.log", "the twisted FTP server");
}

std::unique_ptr<FtpDaemon> limited_ftpd(LimitedFtpd kind)
{
    switch (kind) {
    case LimitedFtpd::Vsftpd: return VsftpdServer::available() ? std::make_unique<VsftpdServer>() : nullptr;
    case LimitedFtpd::Proftpd: return ProftpdServer::available() ? std::make_unique<ProftpdServer>() : nullptr;
    case LimitedFtpd::PureFtpd: return PureFtpdServer::available() ? std::make_unique<PureFtpdServer>() : nullptr;
    }
    return nullptr;
}

const char* limited_ftpd_name(LimitedFtpd kind)
{
    switch (kind) {
    case LimitedFtpd::Vsftpd: return "vsftpd";
    case LimitedFtpd::Proftpd: return "proftpd";
    case LimitedFtpd::PureFtpd: return "pureftpd";
    }
    return "";
}

std::string limited_ftpd_settings(LimitedFtpd kind, uint16_t port)
{
    if (kind != LimitedFtpd::PureFtpd) return "";
    return "FTPServer 127.0.0.1:" + std::to_string(port) + "\nFTPUserName " + PureFtpdServer::user() +
           "\nFTPPassword " + PureFtpdServer::password() + "\n";
}

}  // namespace testsupport
