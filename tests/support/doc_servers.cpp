#include "tests/support/doc_servers.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/server_process.h"

namespace testsupport {

namespace {

const char kApache[] = "/usr/sbin/apache2";
const char kLighttpd[] = "/usr/sbin/lighttpd";
const char kApacheModules[] = "/usr/lib/apache2/modules";
const char* const kApacheModuleList[][2] = {
    {"mpm_event_module", "mod_mpm_event.so"}, {"authz_core_module", "mod_authz_core.so"},
    {"dir_module", "mod_dir.so"},             {"autoindex_module", "mod_autoindex.so"},
    {"mime_module", "mod_mime.so"},
};

// Loaded only when answers are to be sent slowly.
const char* const kApacheRateModules[][2] = {
    {"env_module", "mod_env.so"},
    {"ratelimit_module", "mod_ratelimit.so"},
};

// Loaded only when addresses are negotiated.
const char* const kApacheNegotiationModule[2] = {"negotiation_module", "mod_negotiation.so"};

bool apache_module_present(const char* const (&module)[2])
{
    return access((std::string(kApacheModules) + "/" + module[1]).c_str(), R_OK) == 0;
}

}  // namespace

DocServer::DocServer(DocServerKind kind)
    : kind_(kind), dir_(kind == DocServerKind::Apache ? "harvel-apache" : "harvel-lighttpd"),
      prefix_(dir_.path().string()), root_(prefix_ + "/html")
{
    std::error_code ec;
    std::filesystem::create_directories(root_, ec);
    std::filesystem::create_directories(prefix_ + "/logs", ec);
    std::filesystem::create_directories(prefix_ + "/run", ec);
    // Apache started by root serves as an unprivileged user, who must reach
    // the document root.
    chmod(prefix_.c_str(), 0755);
    chmod(root_.c_str(), 0755);
}

DocServer::~DocServer() { stop(); }

bool DocServer::available(DocServerKind kind)
{
    if (kind == DocServerKind::Lighttpd)
        return access(kLighttpd, X_OK) == 0;
    if (access(kApache, X_OK) != 0)
        return false;
    for (const auto& module : kApacheModuleList)
        if (!apache_module_present(module))
            return false;
    return true;
}

bool DocServer::negotiation_available(DocServerKind kind)
{
    return kind == DocServerKind::Apache && available(kind) && apache_module_present(kApacheNegotiationModule);
}

bool DocServer::write_file(const std::string& relative_path, const std::string& content)
{
    const std::filesystem::path path = std::filesystem::path(root_) / relative_path;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary);
    out << content;
    out.close();
    chmod(path.c_str(), 0644);
    return static_cast<bool>(out);
}

bool DocServer::rate_limit_available(DocServerKind kind)
{
    if (!available(kind))
        return false;
    if (kind == DocServerKind::Lighttpd)
        return true;
    for (const auto& module : kApacheRateModules)
        if (!apache_module_present(module))
            return false;
    return true;
}

std::string DocServer::access_log() const { return read_file(prefix_ + "/logs/access.log"); }

std::string DocServer::error_log() const
{
    return read_file(prefix_ + "/logs/error.log") + read_file(prefix_ + "/logs/output.log");
}

std::string DocServer::apache_config() const
{
    std::ostringstream c;
    c << "ServerRoot " << prefix_ << "\n"
      << "DefaultRuntimeDir " << prefix_ << "/run\n"
      << "PidFile " << prefix_ << "/run/httpd.pid\n"
      << "Listen 127.0.0.1:" << port_ << "\n"
      << "ServerName 127.0.0.1\n";
    if (geteuid() == 0)
        c << "User www-data\nGroup www-data\n";
    const auto load = [&c](const char* const (&module)[2]) {
        c << "LoadModule " << module[0] << " " << kApacheModules << "/" << module[1] << "\n";
    };
    for (const auto& module : kApacheModuleList)
        load(module);
    if (rate_kib_ > 0)
        for (const auto& module : kApacheRateModules)
            load(module);
    if (multiviews_)
        load(kApacheNegotiationModule);
    c << "TypesConfig /etc/mime.types\n"
      << "ErrorLog " << prefix_ << "/logs/error.log\n"
      << "LogFormat \"%r %>s\" harvel\n"
      << "CustomLog " << prefix_ << "/logs/access.log harvel\n"
      << "KeepAlive On\n"
      << "MaxKeepAliveRequests 5\n"
      << "DocumentRoot " << root_ << "\n"
      << "<Directory " << root_ << ">\n"
      << "  Options Indexes" << (multiviews_ ? " MultiViews" : "") << "\n"
      << "  Require all granted\n";
    if (rate_kib_ > 0)
        c << "  SetOutputFilter RATE_LIMIT\n"
          << "  SetEnv rate-limit " << rate_kib_ << "\n";
    c << "</Directory>\n"
      << "DirectoryIndex index.html\n"
      << "IndexOptions FancyIndexing HTMLTable\n"
      << "AddType \"text/html; charset=iso-8859-2\" .l2html\n";
    return c.str();
}

std::string DocServer::lighttpd_config() const
{
    std::ostringstream c;
    c << "server.document-root = \"" << root_ << "\"\n"
      << "server.bind = \"127.0.0.1\"\n"
      << "server.port = " << port_ << "\n"
      << "server.modules = ( \"mod_dirlisting\", \"mod_accesslog\" )\n"
      << "server.errorlog = \"" << prefix_ << "/logs/error.log\"\n"
      << "accesslog.filename = \"" << prefix_ << "/logs/access.log\"\n"
      << "accesslog.format = \"%r %>s\"\n"
      << "index-file.names = ( \"index.html\" )\n"
      << "dir-listing.activate = \"enable\"\n"
      // Files change between the runs of one test.
      << "server.stat-cache-engine = \"disable\"\n"
      << (rate_kib_ > 0 ? "server.kbytes-per-connection = " + std::to_string(rate_kib_) + "\n" : std::string())
      << "mimetype.assign = ( \".html\" => \"text/html\", \".css\" => \"text/css\", \".txt\" => \"text/plain\","
      << " \".png\" => \"image/png\", \".l2html\" => \"text/html; charset=iso-8859-2\" )\n";
    return c.str();
}

std::string DocServer::config_text() const
{
    return kind_ == DocServerKind::Apache ? apache_config() : lighttpd_config();
}

bool DocServer::start()
{
    if (!available(kind_)) {
        error_ = std::string(name()) + " is not installed";
        return false;
    }
    const std::string conf_path = prefix_ + "/server.conf";
    const auto command = [&](uint16_t port) {
        port_ = port;
        std::ofstream(conf_path) << config_text();
        return kind_ == DocServerKind::Apache ? std::vector<std::string>{kApache, "-X", "-f", conf_path}
                                              : std::vector<std::string>{kLighttpd, "-D", "-f", conf_path};
    };
    bool fork_failed = false;
    if (start_on_free_port(pid_, port_, command, prefix_ + "/logs/output.log", SIGTERM, fork_failed))
        return true;
    if (fork_failed) {
        error_ = "fork failed";
        return false;
    }
    error_ = std::string(name()) + " did not start: " + error_log();
    return false;
}

void DocServer::stop() { stop_server_process(pid_, SIGTERM); }

}  // namespace testsupport
