#include "tests/support/file_servers.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>

#include "tests/support/doc_servers.h"
#include "tests/support/nginx.h"

namespace testsupport {

FileServer::FileServer(FileServerKind kind, int rate)
{
    if (kind == FileServerKind::Nginx) {
        nginx_ = std::make_unique<NginxServer>(rate > 0 ? "    limit_rate " + std::to_string(rate) + ";\n" : "");
    } else {
        apache_ = std::make_unique<DocServer>(DocServerKind::Apache);
        if (rate > 0)
            apache_->limit_rate(rate);
    }
}

FileServer::~FileServer() = default;

bool FileServer::available(FileServerKind kind, bool rate_limited)
{
    if (kind == FileServerKind::Nginx)
        return NginxServer::available();
    return rate_limited ? DocServer::rate_limit_available(DocServerKind::Apache)
                        : DocServer::available(DocServerKind::Apache);
}

bool FileServer::start() { return nginx_ ? nginx_->start() : apache_->start(); }

void FileServer::stop()
{
    if (nginx_)
        nginx_->stop();
    else
        apache_->stop();
}

bool FileServer::put_file(const std::string& relative_path, const std::string& content, std::int64_t modified)
{
    const std::filesystem::path root = nginx_ ? nginx_->root() : apache_->root();
    const std::filesystem::path path = root / relative_path;
    const std::filesystem::path beside = path.string() + ".new";
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    {
        std::ofstream out(beside, std::ios::binary);
        out << content;
        if (!out)
            return false;
    }
    chmod(beside.c_str(), 0644);
    const timeval times[2] = {{static_cast<time_t>(modified), 0}, {static_cast<time_t>(modified), 0}};
    if (utimes(beside.c_str(), times) != 0)
        return false;
    std::filesystem::rename(beside, path, ec);
    return !ec;
}

std::uint16_t FileServer::port() const { return nginx_ ? nginx_->port() : apache_->port(); }

std::string FileServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

std::string FileServer::error() const { return nginx_ ? nginx_->error() : apache_->error(); }

std::string FileServer::access_log() const { return nginx_ ? nginx_->access_log() : apache_->access_log(); }

}  // namespace testsupport
