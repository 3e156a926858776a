#include "tests/support/range_site.h"

#include <sys/time.h>

#include <optional>
#include <utility>

#include "tests/support/files.h"

namespace testsupport {

std::string request_path(const std::string& request)
{
    const std::string line = request.substr(0, request.find("\r\n"));
    const size_t from = line.find(' ') + 1;
    return line.substr(from, line.find(' ', from) - from);
}

RangeSite::RangeSite()
{
    server_.set_handler([this](const std::string& request, int) { return answer(request); });
}

void RangeSite::put(const std::string& path, std::string data, int version)
{
    std::lock_guard<std::mutex> hold(mutex_);
    files_[path] = File{std::move(data), version};
}

void RangeSite::redirect(const std::string& path, const std::string& target)
{
    std::lock_guard<std::mutex> hold(mutex_);
    redirects_[path] = target;
}

void RangeSite::set_pace(std::size_t block, int pause_ms)
{
    std::lock_guard<std::mutex> hold(mutex_);
    block_ = block;
    pause_ms_ = pause_ms;
}

void RangeSite::hold_next(std::size_t bytes)
{
    std::lock_guard<std::mutex> hold(mutex_);
    hold_ = bytes;
}

void RangeSite::hold_at(std::size_t offset)
{
    std::lock_guard<std::mutex> hold(mutex_);
    hold_at_ = offset;
}

int RangeSite::held() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return held_;
}

void RangeSite::cut_next(std::size_t bytes)
{
    std::lock_guard<std::mutex> hold(mutex_);
    cut_ = bytes;
}

std::string RangeSite::last_modified(int version)
{
    return "Mon, 01 Jan 2024 00:" + std::string(version < 10 ? "0" : "") + std::to_string(version % 60) + ":00 GMT";
}

bool RangeSite::write_copy_of(const std::filesystem::path& copy, const std::string& bytes, int version)
{
    write_file(copy, bytes);
    // 2024-01-01 00:MM:00 UTC, as last_modified writes it.
    const time_t modified = 1704067200 + 60 * (version % 60);
    const timeval times[2] = {{modified, 0}, {modified, 0}};
    return utimes(copy.c_str(), times) == 0;
}

std::vector<std::string> RangeSite::requests_of(const std::string& path) const
{
    std::vector<std::string> of;
    for (const std::string& r : server_.requests())
        if (request_path(r) == path)
            of.push_back(r);
    return of;
}

int RangeSite::answers(int status) const
{
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = answered_.find(status);
    return it == answered_.end() ? 0 : it->second;
}

std::size_t RangeSite::body_bytes() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return body_bytes_;
}

ScriptedReply RangeSite::answer(const std::string& request)
{
    std::lock_guard<std::mutex> hold(mutex_);
    const std::string path = request_path(request);
    if (const auto to = redirects_.find(path); to != redirects_.end()) {
        ++answered_[302];
        return ScriptedReply(http_response(302, "Found", {"Location: " + to->second}, ""));
    }
    const auto it = files_.find(path);
    if (it == files_.end()) {
        ++answered_[404];
        return ScriptedReply(http_response(404, "Not Found", {}, ""));
    }
    const File& f = it->second;
    const std::string etag = "\"v" + std::to_string(f.version) + "\"";
    const std::string modified = last_modified(f.version);
    std::vector<std::string> headers = {"Content-Type: application/octet-stream", "Accept-Ranges: bytes",
                                        "ETag: " + etag, "Last-Modified: " + modified};
    AskedRange range = asked_range(request, f.data.size());
    const std::optional<std::string> if_range = header_of(request, "If-Range");
    if (range.asked && if_range && *if_range != etag && *if_range != modified) range.asked = false;
    std::string body;
    std::string reply;
    const std::size_t first = range.asked && range.first < f.data.size() ? range.first : 0;
    if (!range.asked || range.first >= f.data.size()) {
        body = f.data;
        reply = http_response(200, "OK", headers, body);
        ++answered_[200];
    } else {
        headers.push_back("Content-Range: bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                          "/" + std::to_string(f.data.size()));
        body = f.data.substr(range.first, range.last - range.first + 1);
        reply = http_response(206, "Partial Content", headers, body);
        ++answered_[206];
    }
    if (cut_ > 0 && cut_ < body.size()) {
        body_bytes_ += cut_;
        return ScriptedReply(reply.substr(0, reply.size() - body.size() + std::exchange(cut_, 0)),
                             ScriptedReply::After::Close);
    }
    body_bytes_ += body.size();
    ScriptedReply r(reply);
    if (block_ > 0) {
        for (std::size_t at = reply.size() - body.size() + block_; at < reply.size(); at += block_)
            r.splits.push_back(at);
        r.delay_between_ms = pause_ms_;
    }
    std::optional<std::size_t> sent;  // the body's bytes sent before the hold
    if (hold_ > 0 && hold_ < body.size())
        sent = std::exchange(hold_, 0);
    else if (hold_at_ < first + body.size())
        sent = hold_at_ > first ? hold_at_ - first : 0;
    if (sent) {
        // The server's sleep ends when it stops.
        r.splits = {reply.size() - body.size() + *sent};
        r.delay_between_ms = 24 * 3600 * 1000;
        ++held_;
    }
    return r;
}

}  // namespace testsupport
