#include "engine/fetch.h"
#include "plugins/file_plugin.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"
#include "runtime/body_buffer.h"
#include "runtime/thread_state.h"
#include "tests/support/temp_dir.h"

namespace {

class FilePlugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_set_defaults(&cfg, 1);
        dir = tmp.path().string();
        previous_table = plugin_table_override(nullptr);
        request.method = kMethodGet;
    }
    void TearDown() override
    {
        buffer_free(&body);
        plugin_table_override(previous_table);
        config_of_thread() = config_main();
        config_free();
    }
    std::string write(const std::string& name, const std::string& bytes)
    {
        const std::string path = dir + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    FetchResult get(const std::string& host, const std::string& path)
    {
        parts.address.scheme = "FILE";
        parts.address.host = host;
        parts.address.path = path;
        return file_get(&body, parts, request);
    }
    std::string body_text() const { return body ? std::string(body->data.data(), body->length) : ""; }

    testsupport::TempDir tmp{"harvel-file"};
    Config* cfg = nullptr;
    std::string dir;
    const ProtocolPlugin* const* previous_table = nullptr;
    BodyBuffer* body = nullptr;
    UrlParts parts;
    GetRequest request;
};

TEST_F(FilePlugin, ReadsTheWholeFileWithItsBytes)
{
    std::string bytes;
    for (int i = 0; i < 25000; ++i) bytes += static_cast<char>(i % 256);  // NUL bytes included
    const std::string path = write("page.html", bytes);
    FetchResult r = get("", path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.received, 25000);
    EXPECT_EQ(r.content_type, "text/html");
    EXPECT_EQ(body_text(), bytes);
    EXPECT_EQ(body->data[body->length], '\0');
}

TEST_F(FilePlugin, SizesAroundOneBlock)
{
    for (size_t size : {size_t{0}, size_t{1}, FILE_READ_BLOCK - 1, FILE_READ_BLOCK, FILE_READ_BLOCK + 1}) {
        SCOPED_TRACE(size);
        buffer_free(&body);
        const std::string bytes(size, 'b');
        FetchResult r = get("", write("f" + std::to_string(size), bytes));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.received, static_cast<int64_t>(size));
        ASSERT_NE(body, nullptr);  // an empty file still has a body
        EXPECT_EQ(body_text(), bytes);
    }
}

TEST_F(FilePlugin, ContentTypeFromTheExtension)
{
    const struct {
        const char* name;
        const char* type;
    } cases[] = {
        {"a.html", "text/html"},
        {"A.HTML", "text/html"},
        {"x.css", "text/css"},
        {"noextension", ""},
        {"dot.dir/noext", ""},
        {"x.unknownext", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get("", write(c.name, "x")).content_type, c.type);
    }
}

TEST_F(FilePlugin, MissingFileAndHeadAreAnswers)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    FetchResult missing = get("", dir + "/nothing-here");
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(body, nullptr);

    EXPECT_EQ(get("", "").status, 404);

    request.method = kMethodHead;
    FetchResult head = get("", write("h.html", "content"));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.code, 1);
    EXPECT_EQ(head.content_type, "text/html");
    EXPECT_EQ(body, nullptr);
}

TEST_F(FilePlugin, OnlyRegularFilesAreRead)
{
    // A directory and a device answer 404 at once (so do endless devices and
    // pipes, which are not tried here: read, they would never end).
    std::filesystem::create_directories(dir + "/sub");
    for (const std::string& path : {dir + "/sub", std::string("/dev/null")}) {
        for (const char* method : {kMethodGet, kMethodHead}) {
            SCOPED_TRACE(path + " " + method);
            request.method = method;
            testing::internal::CaptureStderr();
            testing::internal::CaptureStdout();
            FetchResult r = get("", path);
            const std::string printed =
                testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
            EXPECT_EQ(r.status, 404);
            EXPECT_EQ(r.code, 1);
            EXPECT_EQ(body, nullptr);
            EXPECT_NE(printed.find("Chyba pri otevirani souboru"), std::string::npos);
        }
    }
}

TEST_F(FilePlugin, AnEarlierBodyIsReplacedNotExtended)
{
    buffer_append(&body, "stale", 5, 5);
    get("", write("fresh.txt", "fresh"));
    EXPECT_EQ(body_text(), "fresh");
}

TEST_F(FilePlugin, LocalNames)
{
    const struct {
        const char* host;
        const char* path;
        const char* name;
    } cases[] = {
        {"", "/tmp/x", "/tmp/x"},
        {"", "/C:/dir/x", "C:/dir/x"},
        {"", "/C|/dir/x", "C:/dir/x"},
        {"C|", "/dir/x", "C://dir/x"},  // the opening collapses the doubled separator
        {"server", "/share/x", "server//share/x"},
        {"", "/", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_local_name(c.host, c.path), c.name) << c.host << c.path;
}

TEST_F(FilePlugin, DriveLetterFormsReadTheSameFile)
{
    const std::string saved = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    write("C:/dir/x.txt", "drive");
    get("", "/C:/dir/x.txt");
    EXPECT_EQ(body_text(), "drive");
    buffer_free(&body);
    get("", "/C|/dir/x.txt");
    EXPECT_EQ(body_text(), "drive");
    std::filesystem::current_path(saved);
}

TEST_F(FilePlugin, FetchedThroughTheDispatcher)
{
    const std::string path = write("a b.txt", std::string("x\0y", 3));
    parts.address.scheme = "file";
    parts.address.host = "";
    parts.address.path = dir + "/a%20b.txt";
    FetchRequest fetch;
    fetch.method = kMethodGet;
    FetchResult r = fetch_url(&body, parts, fetch);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_EQ(body_text(), std::string("x\0y", 3));
    EXPECT_EQ(body->complete, 1);
}

TEST_F(FilePlugin, SymbolicLinksOutOfAGetWebTreeAreNotFollowed)
{
    namespace fs = std::filesystem;
    write("site/in.txt", "inside");
    write("outside/secret.txt", "secret");
    write("elsewhere/start.html", "start");
    fs::create_symlink(dir + "/site/in.txt", dir + "/site/alias.txt");
    fs::create_symlink(dir + "/outside/secret.txt", dir + "/site/leak.txt");
    fs::create_symlink(dir + "/outside", dir + "/site/door");
    fs::create_symlink(dir + "/elsewhere/start.html", dir + "/site/index.html");
    StartUrl web;
    web.address.scheme = "FILE";
    web.address.path = dir + "/site/index.html";
    cfg->get_webs->assign({web});
    const struct {
        const char* path;
        int status;
        const char* body;
    } cases[] = {
        {"/site/in.txt", 200, "inside"},
        {"/site/alias.txt", 200, "inside"},
        {"/site/leak.txt", 404, ""},
        {"/site/door/secret.txt", 404, ""},
        // The start page itself is read wherever it leads.
        {"/site/index.html", 200, "start"},
        // Outside every tree the plug-in reads what it is given.
        {"/outside/secret.txt", 200, "secret"},
    };
    for (const auto& c : cases) {
        buffer_free(&body);
        const FetchResult r = get("", dir + c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(body_text(), c.body) << c.path;
    }
    cfg->get_webs->clear();
}

}  // namespace
