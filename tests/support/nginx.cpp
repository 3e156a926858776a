#include "tests/support/nginx.h"
#include "tests/support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/mirror_links.h"

namespace testsupport {

namespace {

const char kNginx[] = "/usr/sbin/nginx";

}  // namespace

std::vector<LoggedRequest> logged_requests(const std::string& log)
{
    std::vector<LoggedRequest> out;
    size_t at = 0;
    while ((at = log.find('"', at)) != std::string::npos) {
        const size_t end = log.find('"', at + 1);
        if (end == std::string::npos) break;
        const std::string line = log.substr(at + 1, end - at - 1);
        const size_t blank = line.find(' ');
        const size_t version = line.rfind(" HTTP/");
        LoggedRequest r;
        if (blank != std::string::npos && version != std::string::npos && version > blank) {
            r.method = line.substr(0, blank);
            r.path = mirror_links::percent_decode(line.substr(blank + 1, version - blank - 1));
        }
        r.status = std::atoi(log.c_str() + end + 1);
        out.push_back(r);
        at = end + 1;
    }
    return out;
}

NginxServer::NginxServer(std::string server_config, std::string http_config)
    : server_config_(std::move(server_config)),
      http_config_(std::move(http_config)),
      dir_("harvel-nginx"),
      prefix_(dir_.path().string()),
      root_(prefix_ + "/html")
{
    std::error_code ec;
    std::filesystem::create_directories(root_, ec);
    std::filesystem::create_directories(prefix_ + "/logs", ec);
    std::filesystem::create_directories(prefix_ + "/temp", ec);
}

// The directory goes after the server has stopped.
NginxServer::~NginxServer() { stop(); }

bool NginxServer::available()
{
    return access(kNginx, X_OK) == 0;
}

void NginxServer::use_tls(std::string certificate_file, std::string key_file)
{
    tls_certificate_ = std::move(certificate_file);
    tls_key_ = std::move(key_file);
}

bool NginxServer::write_file(const std::string& relative_path, const std::string& content)
{
    std::filesystem::path path = std::filesystem::path(root_) / relative_path;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary);
    out << content;
    return static_cast<bool>(out);
}

std::string NginxServer::access_log() const
{
    return read_file(prefix_ + "/logs/access.log");
}

std::string NginxServer::error_log() const
{
    return read_file(prefix_ + "/logs/error.log");
}

std::string NginxServer::config_text() const
{
    std::string t = prefix_ + "/temp";
    std::ostringstream conf;
    conf << "daemon off;\n"
         << "master_process off;\n"
         << "worker_processes 1;\n"
         << "pid " << prefix_ << "/logs/nginx.pid;\n"
         << "error_log " << prefix_ << "/logs/error.log warn;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  log_format harvel '$connection $connection_requests \"$request\" $status $body_bytes_sent';\n"
         << "  access_log " << prefix_ << "/logs/access.log harvel;\n"
         << "  client_body_temp_path " << t << "/body;\n"
         << "  proxy_temp_path " << t << "/proxy;\n"
         << "  fastcgi_temp_path " << t << "/fastcgi;\n"
         << "  uwsgi_temp_path " << t << "/uwsgi;\n"
         << "  scgi_temp_path " << t << "/scgi;\n"
         << "  types { text/html html htm; text/css css; text/plain txt; image/png png;"
         << " application/octet-stream bin; }\n"
         << "  default_type application/octet-stream;\n"
         << "  keepalive_timeout 30s;\n"
         << http_config_ << "\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << (tls_certificate_.empty() ? ";\n" : " ssl;\n");
    if (!tls_certificate_.empty())
        conf << "    ssl_certificate " << tls_certificate_ << ";\n"
             << "    ssl_certificate_key " << tls_key_ << ";\n";
    conf << "    server_name localhost;\n"
         << "    root " << root_ << ";\n"
         << server_config_ << "\n"
         << "  }\n"
         << "}\n";
    return conf.str();
}

bool NginxServer::start()
{
    if (!available()) {
        error_ = "nginx is not installed";
        return false;
    }
    const auto command = [&](uint16_t port) {
        port_ = port;
        const std::string conf_path = prefix_ + "/nginx.conf";
        std::ofstream(conf_path) << config_text();
        const std::string early_log = prefix_ + "/logs/early.log";
        return std::vector<std::string>{kNginx, "-p", prefix_, "-c", conf_path, "-e", early_log};
    };
    bool fork_failed = false;
    if (start_on_free_port(pid_, port_, command, "", SIGQUIT, fork_failed))
        return true;
    if (fork_failed) {
        error_ = "fork failed";
        return false;
    }
    error_ = "nginx did not start: " + error_log();
    return false;
}

void NginxServer::limit_connections(int per_client, int status, int rate)
{
    http_config_ += "\n  limit_conn_zone $binary_remote_addr zone=perclient:1m;\n";
    server_config_ += "\n    limit_conn perclient " + std::to_string(per_client) + ";\n    limit_conn_status " +
                      std::to_string(status) + ";\n";
    if (rate > 0)
        server_config_ += "    limit_rate " + std::to_string(rate) + ";\n";
}

void NginxServer::stop() { stop_server_process(pid_, SIGQUIT); }

}  // namespace testsupport
