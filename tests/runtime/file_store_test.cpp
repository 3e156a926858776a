#include "runtime/file_store.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/store_settings.h"
#include "engine/statistics.h"
#include "platform/files.h"
#include "runtime/body_buffer.h"
#include "runtime/console.h"
#include "runtime/crc32.h"
#include "runtime/local_name.h"
#include "runtime/locks.h"
#include "runtime/thread_state.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::read_file;
using testsupport::spools_below;

void write_all(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Every entry below `dir`, as paths relative to it.
std::set<std::string> tree_of(const std::string& dir)
{
    std::set<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        entries.insert(fs::relative(e.path(), dir).string());
    return entries;
}

// A mirror in a fresh temporary directory: <tmp>/outer/root/ is FileRoot,
// so anything that escapes FileRoot shows up in <tmp>/outer.
class FileStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        base_ = mirror_.dir().string();
        outer_ = base_ + "/outer";
        root_ = mirror_.root();
        cfg_ = mirror_.cfg;
        log_path_ = base_ + "/console.log";
        log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        console_set_output(log_fd_, false);
    }

    void TearDown() override
    {
        console_set_output(1, false);
        ::close(log_fd_);
        host_dirs_free();
    }

    std::string console_text() { return read_file(log_path_); }

    testsupport::TempMirror mirror_{"filestore_test", "outer/root"};
    Config* cfg_ = nullptr;
    std::string base_, outer_, root_, log_path_;
    int log_fd_ = -1;
};

TEST_F(FileStoreTest, HostKeysCarryOnlyUnusualPorts)
{
    struct Case {
        const char* host;
        int port;
        const char* key;
    } cases[] = {
        {"a:b", 8080, "a_b_8080"}, {"a:b", 80, "a_b"},   {"a:b", 443, "a_b"},
        {"a:b", 21, "a_b"},        {"a:b", 0, "a_b"},    {"Ex*am|ple", 1755, "Ex_am_ple_1755"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(host_key(c.host, c.port), c.key) << c.host << " " << c.port;
}

TEST_F(FileStoreTest, HostDirectoryMakesSchemeAndHostOnce)
{
    EXPECT_EQ(host_directory("HTTP", "a:b", 8080, 0, nullptr), "HTTP/a_b_8080");
    EXPECT_TRUE(fs::is_directory(root_ + "HTTP/a_b_8080"));

    // Registered directories are not made again; the registry remembers them.
    fs::remove(root_ + "HTTP/a_b_8080");
    EXPECT_EQ(host_directory("HTTP", "a:b", 8080, 0, nullptr), "HTTP/a_b_8080");
    EXPECT_FALSE(fs::exists(root_ + "HTTP/a_b_8080"));

    // Without creation nothing is made or registered.
    EXPECT_EQ(host_directory("FTP", "h", 21, 1, nullptr), "FTP/h");
    EXPECT_FALSE(fs::exists(root_ + "FTP"));
    EXPECT_EQ(host_directory("FTP", "h", 21, 0, nullptr), "FTP/h");
    EXPECT_TRUE(fs::is_directory(root_ + "FTP/h"));

    host_dirs_free();
    host_directory("HTTP", "a:b", 8080, 0, nullptr);
    EXPECT_TRUE(fs::is_directory(root_ + "HTTP/a_b_8080"));
}

TEST_F(FileStoreTest, LocalPathOfAnAddress)
{
    host_directory("HTTP", "h", 80, 0, nullptr);
    char path[] = "/x/y/z.html";
    LocalPath p = make_local_path("HTTP/h", path, 0, nullptr);
    EXPECT_EQ(p.dir, root_ + "HTTP/h/x/y/");
    EXPECT_EQ(p.root, root_ + "HTTP/h/");
    EXPECT_EQ(p.file, "z.html");
    EXPECT_EQ(p.created, 1);
    EXPECT_TRUE(fs::is_directory(root_ + "HTTP/h/x/y"));

    char dir_only[] = "/x/";
    EXPECT_EQ(make_local_path("HTTP/h", dir_only, 0, nullptr).file, "");

    // A character a file name cannot hold is written as its escape, the
    // address text left as it was.
    char odd[] = "/a?b|c";
    LocalPath q = make_local_path("HTTP/h", odd, 1, nullptr);
    EXPECT_STREQ(odd, "/a?b|c");
    EXPECT_EQ(q.file, "a%3Fb%7Cc");
    EXPECT_EQ(make_local_path("HTTP/h", "/d:e\\f/g*h", 1, nullptr).dir, root_ + "HTTP/h/d%3Ae%5Cf/");

    char not_made[] = "/p/q/r";
    LocalPath r = make_local_path("HTTP/h", not_made, 1, nullptr);
    EXPECT_EQ(r.dir, root_ + "HTTP/h/p/q/");
    EXPECT_FALSE(fs::exists(root_ + "HTTP/h/p"));

    // Escapes stay in the texts and are decoded on disk only.
    char escaped[] = "/a%20b/c.html";
    LocalPath e = make_local_path("HTTP/h", escaped, 0, nullptr);
    EXPECT_EQ(e.dir, root_ + "HTTP/h/a%20b/");
    EXPECT_TRUE(fs::is_directory(root_ + "HTTP/h/a b"));
}

TEST_F(FileStoreTest, FileInTheWayOfADirectoryIsKept)
{
    host_directory("HTTP", "h", 80, 0, nullptr);
    write_all(root_ + "HTTP/h/x", "was a page");
    char path[] = "/x/y.html";
    LocalPath p = make_local_path("HTTP/h", path, 0, nullptr);
    EXPECT_EQ(p.created, 0);
    EXPECT_EQ(read_file(root_ + "HTTP/h/x"), "was a page");
    EXPECT_EQ(store_file(p.file.c_str(), p.dir.c_str(), "body", 4, 0, nullptr, nullptr), 0);
    EXPECT_EQ(read_file(root_ + "HTTP/h/x"), "was a page");

    // Named as every copy is, the directory moves aside and both are stored.
    const LocalNameSettings names = local_name_settings(cfg_);
    const std::string text = local_name_settled("HTTP", "h", 80, "/x/y.html", names);
    EXPECT_EQ(text, "/~1.x/y.html");
    const LocalPlace q = local_name_place("HTTP", "h", 80, text, nullptr, names, true);
    ASSERT_EQ(q.created, 1);
    ASSERT_EQ(store_file(q.file.c_str(), q.dir.c_str(), "body", 4, 0, nullptr, nullptr), 1);
    EXPECT_EQ(read_file(root_ + "HTTP/h/~1.x/y.html"), "body");
    EXPECT_EQ(read_file(root_ + "HTTP/h/x"), "was a page");
}

TEST_F(FileStoreTest, HostileNamesStayInsideFileRoot)
{
    struct Case {
        const char* url_path;  // as the network sent it
        const char* stored;    // where the body must land, below the site
    } cases[] = {
        {"/%2e%2e/x", "__/x"},
        {"/%2e%2e/%2e%2e/%2e%2e/x", "__/__/__/x"},
        {"/..%2fetc", "..%2Fetc"},
        {"/..%2f..%2f..%2fescape", "..%2F..%2F..%2Fescape"},
        {"/a/../../b", "a/__/__/b"},
        {"/%5c..", "%5C.."},
        {"/%5c..%5c..%5cx", "%5C..%5C..%5Cx"},
        {"/d/%2e%2e", "d/__"},
        {"/d/%2e", "d/_"},
        {"/%2E%2E%2F%2E%2E%2Fy/z", "..%2F..%2Fy/z"},
        {"/a%3a%2a%3f%22%3c%3e%7cb", "a%3A%2A%3F%22%3C%3E%7Cb"},
        {"/x%00y", "x%00y"},
        {"/y%0D%0AInjected%3A%20yes", "y%0D%0AInjected%3A yes"},
        {"/t%09a%01b%1fc%7fd", "t%09a%01b%1Fc%7Fd"},
    };
    std::string site = host_directory("HTTP", "h", 80, 0, nullptr);
    for (const Case& c : cases) {
        std::vector<char> path(c.url_path, c.url_path + std::strlen(c.url_path) + 1);
        LocalPath p = make_local_path(site, path.data(), 0, nullptr);
        EXPECT_EQ(store_file(p.file.c_str(), p.dir.c_str(), "x", 1, 0, nullptr, nullptr), 1) << c.url_path;
        EXPECT_TRUE(fs::is_regular_file(root_ + "HTTP/h/" + c.stored)) << c.url_path;
        EXPECT_EQ(is_regular_file((p.dir + p.file).c_str()), 1) << c.url_path;
    }
    // Nothing was made beside FileRoot, nor above it.
    EXPECT_EQ(tree_of(outer_).count("root"), 1u);
    for (const std::string& entry : tree_of(outer_))
        EXPECT_EQ(entry.rfind("root", 0), 0u) << entry;
    for (const std::string& entry : tree_of(base_))
        EXPECT_TRUE(entry.rfind("outer", 0) == 0 || entry == "console.log") << entry;
}

TEST_F(FileStoreTest, NameBuilderTable)
{
    struct Case {
        const char* below_root;
        int decode;
        const char* expected;
    } cases[] = {
        {"HTTP/h/a%20b/c", 1, "HTTP/h/a b/c"},
        {"HTTP/h/a%20b/c", 0, "HTTP/h/a%20b/c"},
        // Undecoded, "a%E9b" is the name itself, whose '%' is written apart
        // from the escape of an unreadable byte.
        {"HTTP/h/a%E9b/c", 0, "HTTP/h/a%25E9b/c"},
        {"HTTP/h//x", 1, "HTTP/h/x"},
        {"HTTP\\h\\x", 1, "HTTP/h/x"},
        {"HTTP/h/%2e%2e/x", 1, "HTTP/h/__/x"},
        {"HTTP/h/../x", 0, "HTTP/h/__/x"},
        {"HTTP/h/a+b", 1, "HTTP/h/a+b"},
        {"HTTP/h/%41%4", 1, "HTTP/h/A%04"},  // the decoded byte 4 is a control character
        {"HTTP/h/%zz%", 1, "HTTP/h/%zz%"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(local_file_name(root_ + c.below_root, nullptr, c.decode), root_ + c.expected) << c.below_root;

    // The long-path form of a name is accepted.
    EXPECT_EQ(local_file_name("//?/" + root_ + "HTTP\\h\\x", nullptr, 1), root_ + "HTTP/h/x");
    // Names outside FileRoot are decoded as a whole and kept.
    EXPECT_EQ(local_file_name("conf/my%20file.conf", nullptr, 1), "conf/my file.conf");
    EXPECT_EQ(local_file_name("conf//a\\b", nullptr, 0), "conf/a/b");
}

TEST_F(FileStoreTest, OverlongLevelFailsOnlyThatStore)
{
    std::string site = host_directory("HTTP", "h", 80, 0, nullptr);
    std::string path = "/" + std::string(300, 'a') + "/page.html";
    LocalPath p = make_local_path(site, path.data(), 0, nullptr);
    EXPECT_EQ(p.created, 0);
    EXPECT_NE(console_text().find("Chyba pri vytvareni adresarove struktury\r\n"), std::string::npos);
    EXPECT_EQ(store_file(p.file.c_str(), p.dir.c_str(), "x", 1, 0, nullptr, nullptr), 0);

    // The program goes on: the next address is stored as usual.
    char next[] = "/ok/page.html";
    LocalPath q = make_local_path(site, next, 0, nullptr);
    EXPECT_EQ(q.created, 1);
    EXPECT_EQ(store_file(q.file.c_str(), q.dir.c_str(), "y", 1, 0, nullptr, nullptr), 1);

    std::string long_file = std::string(300, 'b');
    EXPECT_EQ(store_file(long_file.c_str(), q.dir.c_str(), "z", 1, 0, nullptr, nullptr), 0);
}

TEST_F(FileStoreTest, UnusableFileRootEndsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    cfg_->file_root = cfg_->store->keep(base_ + "/missing/");
    file_store_set_root(base_ + "/missing/");
    EXPECT_EXIT(
        {
            // The end is immediate: exit handlers of the C library (and the
            // destructors of static objects other threads may still use) do
            // not run, so this one cannot change the exit code.
            std::atexit([] { _exit(7); });
            char path[] = "/HTTP/";
            make_local_path("", path, 0, nullptr);
        },
        ::testing::ExitedWithCode(1), "");
}

TEST_F(FileStoreTest, PreserveFilesNumbersNewCopies)
{
    const StoreOptions keep{true, true};
    std::string dir = root_ + "HTTP/h/";
    fs::create_directories(dir);

    std::optional<std::string> saved;
    ASSERT_EQ(store_file("index.htm", dir.c_str(), "first", 5, 0, &saved, nullptr, keep), 1);
    EXPECT_EQ(saved, "index.htm");

    std::optional<std::string> second;
    ASSERT_EQ(store_file("index.htm", dir.c_str(), "second", 6, 0, &second, nullptr, keep), 1);
    EXPECT_EQ(second, "1.index.htm");

    std::optional<std::string> third;
    ASSERT_EQ(store_file("index.htm", dir.c_str(), "third", 5, 0, &third, nullptr, keep), 1);
    EXPECT_EQ(third, "2.index.htm");

    EXPECT_EQ(read_file(dir + "index.htm"), "first");
    EXPECT_EQ(read_file(dir + "1.index.htm"), "second");
    EXPECT_EQ(read_file(dir + "2.index.htm"), "third");

    // A saved name given by the caller replaces the file name.
    std::optional<std::string> given = std::string("other.htm");
    ASSERT_EQ(store_file("index.htm", dir.c_str(), "o", 1, 0, &given, nullptr, keep), 1);
    EXPECT_EQ(given, "other.htm");
    EXPECT_EQ(read_file(dir + "other.htm"), "o");
}

TEST_F(FileStoreTest, PreserveFilesFromManyThreadsNeverSharesAName)
{
    std::string dir = root_ + "HTTP/h/";
    fs::create_directories(dir);
    constexpr int kThreads = 4;
    constexpr int kStores = 25;

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t, &dir] {
            config_of_thread() = cfg_;
            for (int i = 0; i < kStores; ++i) {
                std::string body = "body " + std::to_string(t) + "/" + std::to_string(i);
                EXPECT_EQ(store_file("page.html", dir.c_str(), body.data(), static_cast<int64_t>(body.size()), 0,
                                     nullptr, nullptr, StoreOptions{true, false}),
                          1);
            }
        });
    for (std::thread& th : threads)
        th.join();

    std::set<std::string> bodies;
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        ++files;
        bodies.insert(read_file(e.path().string()));
    }
    EXPECT_EQ(files, size_t{kThreads * kStores});
    EXPECT_EQ(bodies.size(), size_t{kThreads * kStores});
}

TEST_F(FileStoreTest, AppendAddsToAnExistingCopy)
{
    std::string dir = root_ + "HTTP/h/";
    fs::create_directories(dir);
    ASSERT_EQ(store_file("f.bin", dir.c_str(), "abc", 3, 0, nullptr, nullptr), 1);
    ASSERT_EQ(store_file("f.bin", dir.c_str(), "def", 3, 1, nullptr, nullptr), 1);
    EXPECT_EQ(read_file(dir + "f.bin"), "abcdef");

    // Appending never picks a numbered name, even with PreserveFiles on.
    ASSERT_EQ(store_file("f.bin", dir.c_str(), "g", 1, 1, nullptr, nullptr, StoreOptions{true, false}), 1);
    EXPECT_EQ(read_file(dir + "f.bin"), "abcdefg");

    // Appending needs the partial copy.
    EXPECT_EQ(store_file("missing.bin", dir.c_str(), "x", 1, 1, nullptr, nullptr), 0);
    EXPECT_NE(console_text().find("Chyba pri ukladani souboru " + dir + "/missing.bin\n"), std::string::npos);
}

TEST_F(FileStoreTest, BodiesAreStoredWholeAndLeftToTheCallerToCount)
{
    std::string dir = root_ + "HTTP/h/";
    fs::create_directories(dir);
    uint64_t files_before = stats_files_saved();
    uint64_t bytes_before = stats_bytes_saved();

    const char body[] = {'a', '\0', 'b', '\0', 'c'};
    ASSERT_EQ(store_file("nul.bin", dir.c_str(), body, 5, 0, nullptr, nullptr), 1);
    EXPECT_EQ(read_file(dir + "nul.bin"), std::string(body, 5));
    // The engine counts what it stores (see the worker's tests).
    EXPECT_EQ(stats_files_saved(), files_before);
    EXPECT_EQ(stats_bytes_saved(), bytes_before);

    ASSERT_EQ(store_file("empty.bin", dir.c_str(), nullptr, 0, 0, nullptr, nullptr), 1);
    EXPECT_EQ(fs::file_size(dir + "empty.bin"), 0u);
}

TEST_F(FileStoreTest, FullDiskFailsTheStoreAndCountsNothing)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    uint64_t files_before = stats_files_saved();
    uint64_t bytes_before = stats_bytes_saved();
    std::string body(100000, 'x');
    EXPECT_EQ(store_file("full", "/dev", body.data(), static_cast<int64_t>(body.size()), 0, nullptr, nullptr), 0);
    EXPECT_NE(console_text().find("Chyba pri ukladani souboru /dev/full\n"), std::string::npos);
    EXPECT_EQ(stats_files_saved(), files_before);
    EXPECT_EQ(stats_bytes_saved(), bytes_before);

    FileHandle h = open_for_write("/dev/full");
    ASSERT_TRUE(h);
    EXPECT_EQ(write_text(h, "hello", "report.txt"), 0);
    EXPECT_NE(console_text().find("Chyba pri ukladani souboru report.txt\n"), std::string::npos);
    close_file(h);
}

// A name reaches the disk by its bytes alone: ASCII and UTF-8 as they are,
// other bytes as "%XX", whatever charset the page that linked it was in, so
// that one address has one name and two never share one. A level read in a
// two-byte charset would grow past the bound of a name; by its bytes it
// stays within it.
TEST_F(FileStoreTest, NamesReachTheDiskByTheirBytesWhateverTheCharset)
{
    std::string site = host_directory("HTTP", "h", 80, 0, nullptr);
    struct Case {
        std::string url_path;
        const char* charset;
        std::string on_disk;
    } cases[] = {
        {"/%E8ist%E9.html", "windows-1250", "%E8ist%E9.html"},
        {"/%E8ist%E9.html", "iso-8859-2", "%E8ist%E9.html"},
        {"/%E8ist%E9.html", nullptr, "%E8ist%E9.html"},
        {"/%C4%8Dist%C3%A9.html", "windows-1250", "\xC4\x8Dist\xC3\xA9.html"},  // UTF-8 stays
        {"/\xE8\x61.html", "windows-1250", "%E8a.html"},                        // raw 8-bit bytes
        {"/%E9t%E9.html", "utf-16", "%E9t%E9.html"},
        {"/" + std::string(200, 'A') + "%FF", "utf-16", std::string(200, 'A') + "%FF"},
    };
    for (const Case& c : cases) {
        fs::remove_all(root_ + "HTTP/h");
        host_dirs_free();
        site = host_directory("HTTP", "h", 80, 0, nullptr);
        std::vector<char> path(c.url_path.c_str(), c.url_path.c_str() + c.url_path.size() + 1);
        LocalPath p = make_local_path(site, path.data(), 0, c.charset);
        ASSERT_EQ(store_file(p.file.c_str(), p.dir.c_str(), "x", 1, 0, nullptr, c.charset), 1) << c.url_path;

        std::vector<std::string> names;
        DIR* d = ::opendir((root_ + "HTTP/h").c_str());
        ASSERT_NE(d, nullptr);
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        ::closedir(d);
        ASSERT_EQ(names.size(), 1u) << c.url_path;
        EXPECT_EQ(names[0], c.on_disk) << c.url_path;

        // The same name is found again by the lookups.
        EXPECT_EQ(is_regular_file((p.dir + p.file).c_str(), c.charset), 1) << c.url_path;
        FileHandle h = open_for_read((p.dir + p.file).c_str(), c.charset);
        EXPECT_TRUE(h) << c.url_path;
        close_file(h);
    }
}

// The address of a copy looked up on the site "h".
LocalCopyAddress copy_of(std::string_view path, int port = 80, std::optional<std::string> query = std::nullopt,
                         std::optional<std::string> post = std::nullopt)
{
    LocalCopyAddress a;
    a.scheme = "HTTP";
    a.host = "h";
    a.port = port;
    a.path = path;
    a.query = std::move(query);
    a.post_data = std::move(post);
    return a;
}

TEST_F(FileStoreTest, LocalCopySizeAndTimeFindTheStoredCopy)
{
    const LocalNameSettings names = local_name_settings(cfg_);
    std::string site = host_directory("HTTP", "h", 8080, 0, nullptr);
    char path[] = "/d/file.bin";
    LocalPath p = make_local_path(site, path, 0, nullptr);
    ASSERT_EQ(store_file(p.file.c_str(), p.dir.c_str(), "12345", 5, 0, nullptr, nullptr), 1);

    EXPECT_EQ(local_copy_size(copy_of("/d/file.bin", 8080), names, nullptr), 5);
    EXPECT_EQ(local_copy_size(copy_of("/d/other.bin", 8080), names, nullptr), 0);
    EXPECT_EQ(local_copy_size(copy_of("/d/file.bin", 80), names, nullptr), 0);

    std::string date = local_copy_time(copy_of("/d/file.bin", 8080), names, nullptr);
    ASSERT_EQ(date.size(), 29u) << date;
    EXPECT_EQ(date.substr(25), " GMT");
    EXPECT_EQ(local_copy_time(copy_of("/d/none", 8080), names, nullptr), "");

    // Missing lookups print nothing.
    EXPECT_EQ(console_text().find("Chyba"), std::string::npos);
}

TEST_F(FileStoreTest, LocalCopyLookupNamesLikeTheCrawler)
{
    std::string site = root_ + "HTTP/h/";
    fs::create_directories(site + "d");

    // A directory address is its default page.
    write_all(site + "d/index.htm", "ab");
    EXPECT_EQ(local_copy_size(copy_of("/d/"), local_name_settings(cfg_), nullptr), 2);

    // With AdjustHTML on, a query becomes the signed CRC-32 of its normal form
    // in front of the file name.
    std::string q_crc = std::to_string(static_cast<int32_t>(crc32_string("a=1&amp;b=2")));
    write_all(site + "d/" + q_crc + "p.php", "abc");
    EXPECT_EQ(local_copy_size(copy_of("/d/p.php", 80, "b=2&a=1"), local_name_settings(cfg_), nullptr), 3);

    std::string p_crc = std::to_string(static_cast<int32_t>(crc32_string("x=1")));
    write_all(site + "d/" + q_crc + p_crc + "p.php", "abcd");
    EXPECT_EQ(local_copy_size(copy_of("/d/p.php", 80, "a=1&b=2", "x=1"), local_name_settings(cfg_), nullptr), 4);

    write_all(site + "d/" + p_crc + "form.php", "abcde");
    EXPECT_EQ(local_copy_size(copy_of("/d/form.php", 80, std::nullopt, "x=1"), local_name_settings(cfg_), nullptr),
              5);

    // Without AdjustHTML the query follows the name ('?' stored as '_').
    cfg_->adjust_html = 0;
    write_all(site + "d/p.php_a=1&amp;b=2", "abcdef");
    EXPECT_EQ(local_copy_size(copy_of("/d/p.php", 80, "b=2&a=1"), local_name_settings(cfg_), nullptr), 6);
}

TEST_F(FileStoreTest, LocalCopySizeIsSixtyFourBit)
{
    std::string dir = root_ + "HTTP/h/";
    fs::create_directories(dir);
    int fd = ::open((dir + "big.iso").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const int64_t size = int64_t{5} << 30;
    ASSERT_EQ(::ftruncate(fd, size), 0);  // sparse: takes no room
    ::close(fd);
    EXPECT_EQ(local_copy_size(copy_of("/big.iso"), local_name_settings(cfg_), nullptr), size);
}

TEST(HttpDate, ValidDates)
{
    CalendarTime t;
    t.year = 2019;
    t.month = 1;
    t.day_of_week = 0;
    t.day = 6;
    t.hour = 9;
    t.minute = 5;
    t.second = 3;
    EXPECT_EQ(http_date(&t), "Sun, 06 Jan 2019 09:05:03 GMT");

    CalendarTime from_clock = calendar_time_utc(1546765503);
    EXPECT_EQ(http_date(&from_clock), "Sun, 06 Jan 2019 09:05:03 GMT");
    CalendarTime late = calendar_time_utc(1703980799);
    EXPECT_EQ(http_date(&late), "Sat, 30 Dec 2023 23:59:59 GMT");

    struct Bad {
        int day_of_week;
        int month;
    } bad[] = {{7, 1}, {-1, 1}, {0, 0}, {0, 13}};
    for (const Bad& b : bad) {
        t.day_of_week = b.day_of_week;
        t.month = b.month;
        EXPECT_EQ(http_date(&t), "") << b.day_of_week << " " << b.month;
    }
    EXPECT_EQ(http_date(nullptr), "");
}

TEST_F(FileStoreTest, ReadLineSplitsLongLinesAndKeepsLineEnds)
{
    std::string path = base_ + "/lines.txt";
    write_all(path, std::string(2000, 'x') + "\nshort\nlast");
    FileHandle h = open_for_read(path.c_str());
    ASSERT_TRUE(h);
    std::vector<char> buf(1000);
    ReadLineResult r;

    read_line(&r, h, buf.data(), 1000);
    EXPECT_EQ(r.length, 999);
    EXPECT_EQ(r.at_end, 0);
    EXPECT_EQ(std::strlen(buf.data()), 999u);
    read_line(&r, h, buf.data(), 1000);
    EXPECT_EQ(r.length, 999);
    read_line(&r, h, buf.data(), 1000);
    EXPECT_EQ(r.length, 3);
    EXPECT_STREQ(buf.data(), "xx\n");
    read_line(&r, h, buf.data(), 1000);
    EXPECT_STREQ(buf.data(), "short\n");
    EXPECT_EQ(r.at_end, 0);
    EXPECT_EQ(at_end_of_file(h), 0);
    read_line(&r, h, buf.data(), 1000);
    EXPECT_STREQ(buf.data(), "last");
    EXPECT_EQ(r.length, 4);
    EXPECT_EQ(r.at_end, 1);
    EXPECT_EQ(at_end_of_file(h), 1);
    EXPECT_EQ(close_file(h), 1);

    read_line(&r, FileHandle(), buf.data(), 1000);
    EXPECT_EQ(r.length, 0);
    EXPECT_EQ(r.at_end, 0);
    EXPECT_EQ(r.error, 0);
}

TEST_F(FileStoreTest, OpeningReportsFailures)
{
    std::string missing = base_ + "/nope/x.txt";
    EXPECT_FALSE(open_for_read(missing.c_str()));
    EXPECT_NE(console_text().find("Chyba pri otevirani souboru " + missing + "\n"), std::string::npos);
    EXPECT_FALSE(open_for_write(missing.c_str()));
    EXPECT_NE(console_text().find("Chyba pri ukladani souboru " + missing + "\n"), std::string::npos);
    EXPECT_FALSE(open_for_append((base_ + "/absent.txt").c_str()));

    std::string report = base_ + "/report%20file.txt";
    FileHandle h = open_for_write_report(report.c_str());
    ASSERT_TRUE(h);
    EXPECT_EQ(write_text(h, "line\r\n"), 6);
    EXPECT_EQ(close_file(h), 1);
    EXPECT_EQ(read_file(base_ + "/report file.txt"), "line\r\n");
}

TEST_F(FileStoreTest, DirectoryAttributeAndRemoval)
{
    std::string dir = base_ + "/made";
    EXPECT_EQ(make_directory(dir.c_str()), 1);
    EXPECT_EQ(make_directory(dir.c_str()), 0);
    EXPECT_NE(file_attributes(dir.c_str()) & FILE_ATTR_DIRECTORY, 0u);
    write_all(dir + "/f", "x");
    EXPECT_EQ(file_attributes((dir + "/f").c_str()) & FILE_ATTR_DIRECTORY, 0u);
    EXPECT_EQ(file_attributes((dir + "/none").c_str()), FILE_ATTR_INVALID);
    EXPECT_EQ(remove_file((dir + "/f").c_str()), 1);
    EXPECT_FALSE(fs::exists(dir + "/f"));
    EXPECT_EQ(remove_file((dir + "/f").c_str()), 0);
}

// Another writer of the copy (a thread of this run or another running copy
// of the program) holds the copy's lock: a store of the same copy, in place
// or appended, waits for it and then writes whole; a store of another copy
// does not wait. No lock file is made for any of them.
TEST_F(FileStoreTest, AStoreWaitsWhileAnotherWriterHoldsTheCopy)
{
    struct Case {
        const char* name;
        int append;
        const char* expected;
    };
    const Case cases[] = {
        {"replaced.html", 0, "new"},
        {"appended.html", 1, "oldnew"},
    };
    host_directory("HTTP", "h", 80, 0, nullptr);
    const std::string dir = root_ + "HTTP/h/";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_all(dir + c.name, "old");
        // The other writer: a descriptor of its own, as another process has.
        const int other = ::open((dir + c.name).c_str(), O_RDONLY);
        ASSERT_GE(other, 0);
        ASSERT_EQ(::flock(other, LOCK_EX), 0);
        std::atomic<int> stored{-1};
        std::thread writer([&] { stored = store_file(c.name, dir.c_str(), "new", 3, c.append, nullptr, nullptr); });
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(stored.load(), -1) << "stored while another writer held the copy";
        EXPECT_EQ(read_file(dir + c.name), "old");
        EXPECT_FALSE(fs::exists(named_mutex_file((dir + c.name).c_str())));
        EXPECT_EQ(store_file("other.html", dir.c_str(), "x", 1, 0, nullptr, nullptr), 1);
        ::close(other);
        writer.join();
        EXPECT_EQ(stored.load(), 1);
        EXPECT_EQ(read_file(dir + c.name), c.expected);
    }
    // Nothing but the copies is left in the folder (no file written beside).
    EXPECT_EQ(tree_of(dir), (std::set<std::string>{"appended.html", "other.html", "replaced.html"}));
}

// Several writers replace one copy at once, from threads and from another
// process: every store succeeds and the copy ends whole, one writer's bytes.
TEST_F(FileStoreTest, ConcurrentWritersOfOneCopyLeaveItWhole)
{
    host_directory("HTTP", "h", 80, 0, nullptr);
    const std::string dir = root_ + "HTTP/h/";
    const std::string a(50000, 'a'), b(70000, 'b');
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int ok = 1;
        for (int i = 0; i < 100; ++i)
            ok &= store_file("same.html", dir.c_str(), b.data(), static_cast<int64_t>(b.size()), 0, nullptr, nullptr);
        _exit(ok == 1 ? 0 : 1);
    }
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i)
                if (store_file("same.html", dir.c_str(), a.data(), static_cast<int64_t>(a.size()), 0, nullptr, nullptr) != 1)
                    ++failures;
        });
    for (std::thread& t : threads)
        t.join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(failures.load(), 0);
    const std::string copy = read_file(dir + "same.html");
    EXPECT_TRUE(copy == a || copy == b) << "a torn copy of " << copy.size() << " bytes";
    EXPECT_EQ(tree_of(dir), (std::set<std::string>{"same.html"}));
}

}  // namespace

namespace {

// A body of `bytes` spilled to its spool up to `spilled` bytes, the rest held.
BodyBuffer* spooled_body(const std::string& bytes, size_t spilled)
{
    BodyBuffer* b = nullptr;
    buffer_append(&b, bytes.data(), static_cast<int64_t>(spilled), static_cast<int64_t>(bytes.size()));
    EXPECT_TRUE(buffer_spill(b));
    if (bytes.size() > spilled)
        buffer_append(&b, bytes.data() + spilled, static_cast<int64_t>(bytes.size() - spilled),
                      static_cast<int64_t>(bytes.size()));
    return b;
}

}  // namespace

TEST_F(FileStoreTest, ASpillKeepsEveryByteOnceAndTheSpoolGoesWithTheBody)
{
    BodyBuffer* b = spooled_body("0123456789", 6);
    ASSERT_NE(b->spool, nullptr);
    EXPECT_EQ(b->length, 4u);
    EXPECT_EQ(buffer_total(b), 10);
    EXPECT_EQ(read_file(b->spool->path()), "012345");
    EXPECT_EQ(b->spool->path().rfind(root_, 0), 0u) << b->spool->path();
    EXPECT_EQ(spools_below(root_).size(), 1u);
    buffer_free(&b);
    EXPECT_TRUE(spools_below(root_).empty());
}

// Joining pieces: a spooled piece or target carries the whole join to the
// spool, in order; an empty target takes the first piece over.
TEST_F(FileStoreTest, JoinedBodiesHoldThePiecesInOrder)
{
    struct Case {
        const char* name;
        bool first_spooled;
        bool second_spooled;
    };
    for (const Case c : {Case{"memory", false, false}, Case{"spooled first", true, false},
                         Case{"spooled second", false, true}, Case{"both spooled", true, true}}) {
        BodyBuffer* target = nullptr;
        BodyBuffer* first = c.first_spooled ? spooled_body("abcdef", 4) : nullptr;
        if (!first)
            buffer_append(&first, "abcdef", 6, 6);
        BodyBuffer* second = c.second_spooled ? spooled_body("ghijk", 2) : nullptr;
        if (!second)
            buffer_append(&second, "ghijk", 5, 5);
        ASSERT_TRUE(buffer_join(&target, &first)) << c.name;
        EXPECT_EQ(first, nullptr);
        ASSERT_TRUE(buffer_join(&target, &second)) << c.name;
        EXPECT_EQ(second, nullptr);
        EXPECT_EQ(buffer_total(target), 11) << c.name;
        std::string all = target->spool ? read_file(target->spool->path()) : std::string();
        all.append(target->data.data(), target->length);
        EXPECT_EQ(all, "abcdefghijk") << c.name;
        EXPECT_EQ(target->spool != nullptr, c.first_spooled || c.second_spooled) << c.name;
        buffer_free(&target);
        EXPECT_TRUE(spools_below(root_).empty()) << c.name;
    }
}

// Cutting a spooled answer back to the bytes that were asked keeps exactly
// the first ones, whether the cut falls in the spool or in the held tail.
TEST_F(FileStoreTest, ASpooledBodyCutKeepsItsFirstBytes)
{
    for (const size_t keep : {size_t{0}, size_t{3}, size_t{6}, size_t{8}, size_t{10}, size_t{12}}) {
        SCOPED_TRACE(keep);
        BodyBuffer* b = spooled_body("0123456789", 6);
        buffer_keep_first(&b, keep);
        if (keep == 0) {
            EXPECT_EQ(b, nullptr);
        } else {
            ASSERT_NE(b, nullptr);
            std::string all = b->spool ? read_file(b->spool->path()) : std::string();
            all.append(b->data.data(), b->length);
            EXPECT_EQ(all, std::string("0123456789").substr(0, keep));
            EXPECT_EQ(buffer_total(b), static_cast<int64_t>(std::min<size_t>(keep, 10)));
            buffer_free(&b);
        }
        EXPECT_TRUE(spools_below(root_).empty());
    }
}

// A whole copy is the spool renamed into place, beside an earlier copy until
// then; a continuation copies the bytes past `skip` onto the copy's end.
TEST_F(FileStoreTest, SpooledBodiesAreRenamedIntoPlaceOrAppended)
{
    const std::string dir = root_ + "HTTP/h/";
    fs::create_directories(dir);
    write_all(dir + "f.bin", "an earlier, longer copy");

    BodyBuffer* b = spooled_body("new bytes", 9);
    ASSERT_EQ(store_spooled("f.bin", dir.c_str(), *b->spool, 0, 0, nullptr, nullptr), 1);
    EXPECT_EQ(read_file(dir + "f.bin"), "new bytes");
    buffer_free(&b);
    EXPECT_EQ(read_file(dir + "f.bin"), "new bytes");

    b = spooled_body("s more", 6);
    ASSERT_EQ(store_spooled("f.bin", dir.c_str(), *b->spool, 1, 1, nullptr, nullptr), 1);
    EXPECT_EQ(read_file(dir + "f.bin"), "new bytes more");
    buffer_free(&b);

    // PreserveFiles numbers the new copy and names it back.
    b = spooled_body("kept apart", 10);
    std::optional<std::string> saved;
    ASSERT_EQ(store_spooled("f.bin", dir.c_str(), *b->spool, 0, 0, &saved, nullptr, StoreOptions{true, false}), 1);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(read_file(dir + *saved), "kept apart");
    EXPECT_EQ(read_file(dir + "f.bin"), "new bytes more");
    buffer_free(&b);

    EXPECT_TRUE(spools_below(root_).empty());
    for (const std::string& entry : tree_of(dir))
        EXPECT_TRUE(entry == "f.bin" || entry == *saved) << entry;
}

// The rest that completes a copy is appended from a spool of no further
// use: every byte lands once on the copy's end, and where the file system
// takes room back, the spool holds none of it afterwards, so the rest never
// stands on disk twice.
TEST_F(FileStoreTest, AConsumedSpoolGivesItsRoomBackAsItIsAppended)
{
    const std::string dir = root_ + "HTTP/h/";
    fs::create_directories(dir);
    const std::string part = "the first bytes, ";
    std::string rest;
    for (int i = 0; rest.size() < 3 * 1024 * 1024 + 77; ++i)
        rest += "block " + std::to_string(i) + " of the rest; ";
    write_all(dir + "f.bin", part);

    BodyBuffer* b = spooled_body(rest, rest.size());
    StoreOptions consume;
    consume.consume_spool = true;
    ASSERT_EQ(store_spooled("f.bin", dir.c_str(), *b->spool, 0, 1, nullptr, nullptr, consume), 1);
    EXPECT_TRUE(read_file(dir + "f.bin") == part + rest);

    struct stat spool_stat {};
    ASSERT_EQ(stat(b->spool->path().c_str(), &spool_stat), 0);
    // Whether this file system punches holes at all.
    const std::string probe = dir + "probe";
    write_all(probe, std::string(1 << 20, 'p'));
    FileHandle h = file_open(probe.c_str(), FileOpenMode::Update);
    const bool punches = file_release_range(h, 0, 1 << 20) == 1;
    file_close(h);
    if (punches) {
        EXPECT_LT(static_cast<std::int64_t>(spool_stat.st_blocks) * 512, 1 << 20) << "the spool kept its room";
    }
    buffer_free(&b);
    EXPECT_TRUE(spools_below(root_).empty());
}

// A part of a file goes only where nothing holds the name (without a
// message when something does), is copied out of its spool, which goes on
// with the next attempt, or moved out of it (the same file) where the spool
// is spent, and a copy takes the time of its version.
TEST_F(FileStoreTest, APartGoesOnlyWhereNoCopyStandsAndACopyTakesItsVersionsTime)
{
    const std::string dir = root_ + "HTTP/h/";
    fs::create_directories(dir);
    StoreOptions part;
    part.only_new = true;
    part.preserve_files = true;  // a part is never numbered
    part.modified = 1704067200;

    write_all(dir + "copy.bin", "an earlier copy");
    EXPECT_EQ(store_file("copy.bin", dir.c_str(), "part", 4, 0, nullptr, nullptr, part), 0);
    EXPECT_EQ(read_file(dir + "copy.bin"), "an earlier copy");
    EXPECT_EQ(console_text().find("Chyba"), std::string::npos) << console_text();

    BodyBuffer* b = spooled_body("part of it", 10);
    ASSERT_EQ(store_spooled("new.bin", dir.c_str(), *b->spool, 0, 0, nullptr, nullptr, part), 1);
    EXPECT_EQ(read_file(dir + "new.bin"), "part of it");
    // The spool stays with its body, which a later attempt continues.
    ASSERT_TRUE(fs::exists(b->spool->path()));
    buffer_free(&b);
    EXPECT_TRUE(spools_below(root_).empty());

    FileStatus st;
    ASSERT_TRUE(file_stat((dir + "new.bin").c_str(), &st));
    EXPECT_EQ(st.modified, 1704067200);

    BodyBuffer* spent = spooled_body("the part a stop kept", 20);
    struct stat spool_stat {};
    ASSERT_EQ(stat(spent->spool->path().c_str(), &spool_stat), 0);
    part.consume_spool = true;
    ASSERT_EQ(store_spooled("kept.bin", dir.c_str(), *spent->spool, 0, 0, nullptr, nullptr, part), 1);
    EXPECT_EQ(read_file(dir + "kept.bin"), "the part a stop kept");
    struct stat kept_stat {};
    ASSERT_EQ(stat((dir + "kept.bin").c_str(), &kept_stat), 0);
    EXPECT_EQ(kept_stat.st_ino, spool_stat.st_ino) << "the part was copied, not moved";
    EXPECT_EQ(kept_stat.st_mtime, 1704067200);
    buffer_free(&spent);
    EXPECT_TRUE(spools_below(root_).empty());
    EXPECT_EQ(tree_of(dir), (std::set<std::string>{"copy.bin", "kept.bin", "new.bin"}));
}
