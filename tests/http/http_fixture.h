// Shared set-up of the HTTP transport tests: a fresh main configuration per
// test, the cookie jar, console output captured into a file, and a helper
// that runs one get operation.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "config/config.h"
#include "engine/fetch.h"
#include "engine/queue.h"
#include "http/connection.h"
#include "http/cookies.h"
#include "http/http_get.h"
#include "http/response.h"
#include "runtime/body_buffer.h"
#include "runtime/console.h"
#include "tests/support/files.h"

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_set_defaults(&cfg, 1);
        fetch_install_transport_hooks();
        net_startup();
        cookie_jar_new();
        char pattern[] = "/tmp/harvel-http-console-XXXXXX";
        console_fd_ = mkstemp(pattern);
        console_path_ = pattern;
        console_set_output(console_fd_, false);
    }

    void TearDown() override
    {
        net_close();
        http_thread_state_free();
        cookie_jar_free();
        connection_state().result = FetchResult{};
        connection_state().give_up = 0;
        console_set_output(1, false);
        close(console_fd_);
        unlink(console_path_.c_str());
        config_free();
    }

    // Everything printed on the console since the test began.
    std::string console_text() const
    {
        return testsupport::read_file(console_path_);
    }

    // A GetPage entry for host:port, the server a realm's password may answer.
    void add_start_entry(const std::string& host, int port)
    {
        StartUrl entry;
        entry.address.scheme = "HTTP";
        entry.address.host = host;
        entry.address.port = port;
        entry.address.path = "/";
        cfg->get_pages->push_back(entry);
    }

    Config* cfg = nullptr;

private:
    int console_fd_ = -1;
    std::string console_path_;
};

struct Fetched {
    FetchResult result;
    std::string body;
    bool has_body = false;
    UrlParts parts;
};

inline UrlParts make_parts(const std::string& scheme, uint16_t port, const std::string& path,
                           std::optional<std::string> query = std::nullopt,
                           std::optional<std::string> post = std::nullopt,
                           std::optional<std::string> referer = std::nullopt,
                           const std::string& host = "127.0.0.1")
{
    UrlParts p;
    p.address.scheme = scheme;
    p.address.host = host;
    p.address.port = port;
    p.address.path = path;
    p.address.query = std::move(query);
    p.address.post_data = std::move(post);
    p.referer = std::move(referer);
    return p;
}

// Runs http_get on `parts` with `request` and collects the outcome.
inline Fetched run_get(UrlParts parts, GetRequest request, BodyBuffer* initial = nullptr)
{
    Fetched f;
    BodyBuffer* body = initial;
    f.result = http_get(&body, parts, request);
    if (body != nullptr) {
        f.has_body = true;
        f.body.assign(body->data.data(), body->length);
        buffer_free(&body);
    }
    f.parts = parts;
    return f;
}

inline GetRequest get_request(const char* method = kMethodGet)
{
    GetRequest r;
    r.method = method;
    r.expected = 200;
    r.clear = 1;
    return r;
}
