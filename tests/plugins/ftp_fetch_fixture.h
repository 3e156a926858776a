// A test of the FTP plug-in against a scripted server: the configuration,
// the server, the request and the body it fills, and their cleanup after.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "config/config.h"
#include "plugins/ftp_plugin.h"
#include "plugins/ftp_session.h"
#include "runtime/body_buffer.h"
#include "tests/support/ftp_server.h"

class FtpFetchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_set_defaults(&cfg, 1);
        cfg->connection_timeout = 2;
        ASSERT_TRUE(server.ok());
        request.method = kMethodGet;
    }
    void TearDown() override
    {
        buffer_free(&body);
        ftp_thread_cleanup();
        server.stop();
        config_of_thread() = config_main();
        config_free();
    }

    // Fetches `path` from the server (or from `port`) into the body, which
    // keeps what it already held.
    FetchResult fetch(const std::string& path, std::uint16_t port = 0)
    {
        parts.address = Address{"FTP", "127.0.0.1", port ? port : server.port(), path, std::nullopt, std::nullopt};
        return ftp_get(&body, parts, request);
    }

    std::string body_text() const { return std::string(buffer_held(body)); }

    Config* cfg = nullptr;
    testsupport::ScriptedFtpServer server;
    BodyBuffer* body = nullptr;
    UrlParts parts;
    GetRequest request;
};
