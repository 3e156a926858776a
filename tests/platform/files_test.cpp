#include "platform/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = tmp_.path().string(); }

    testsupport::TempDir tmp_{"files_test"};
    std::string dir_;
};

TEST(PosixPath, Table)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"//?/C:\\mirror\\HTTP\\h\\x", "C:/mirror/HTTP/h/x"},
        {"\\\\?\\C:\\a", "C:/a"},
        {"/tmp//root/HTTP//h", "/tmp/root/HTTP/h"},
        {"a\\\\b//c", "a/b/c"},
        {"relative/x", "relative/x"},
        {"/", "/"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(posix_path(c.in), c.out) << c.in;
}

TEST_F(FilesTest, OpenModes)
{
    std::string path = dir_ + "/f";
    EXPECT_FALSE(file_open(path.c_str(), FileOpenMode::Read));
    EXPECT_EQ(file_last_error(), ENOENT);
    EXPECT_FALSE(file_open(path.c_str(), FileOpenMode::Append));

    FileHandle w = file_open(path.c_str(), FileOpenMode::CreateNew);
    ASSERT_TRUE(w);
    EXPECT_EQ(file_write_all(w, "hello", 5), 5);
    EXPECT_EQ(file_close(w), 1);
    EXPECT_FALSE(file_open(path.c_str(), FileOpenMode::CreateNew));
    EXPECT_EQ(file_last_error(), EEXIST);

    FileHandle a = file_open(path.c_str(), FileOpenMode::Append);
    ASSERT_TRUE(a);
    EXPECT_EQ(file_write_all(a, " world", 6), 6);
    file_close(a);

    FileHandle u = file_open(path.c_str(), FileOpenMode::Update);
    ASSERT_TRUE(u);
    EXPECT_EQ(file_size(u), 11);
    EXPECT_EQ(file_truncate(u, 5), 1);
    EXPECT_EQ(file_size(u), 5);
    EXPECT_EQ(file_seek(u, 1, SEEK_SET), 1);
    char buf[8] = {};
    EXPECT_EQ(file_read(u, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "ello");
    EXPECT_EQ(file_tell(u), 5);
    EXPECT_EQ(file_read(u, buf, sizeof buf), 0);
    file_close(u);

    FileHandle t = file_open(path.c_str(), FileOpenMode::Write);
    ASSERT_TRUE(t);
    EXPECT_EQ(file_size(t), 0);
    file_close(t);

    // A directory is not a file.
    EXPECT_FALSE(file_open(dir_.c_str(), FileOpenMode::Read));
    EXPECT_EQ(file_last_error(), EISDIR);
}

TEST_F(FilesTest, LargeWritesArriveWhole)
{
    std::string path = dir_ + "/big";
    std::string data(3 * 1024 * 1024 + 7, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 31);
    FileHandle h = file_open(path.c_str(), FileOpenMode::Write);
    ASSERT_TRUE(h);
    EXPECT_EQ(file_write_all(h, data.data(), data.size()), static_cast<int64_t>(data.size()));
    file_close(h);
    EXPECT_EQ(fs::file_size(path), data.size());
}

TEST_F(FilesTest, FullDeviceGivesAShortWrite)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    FileHandle h = file_open("/dev/full", FileOpenMode::Write);
    ASSERT_TRUE(h);
    EXPECT_LT(file_write_all(h, "abc", 3), 3);
    EXPECT_EQ(file_last_error(), ENOSPC);
    file_close(h);
}

TEST_F(FilesTest, StatusOfEntries)
{
    std::string path = dir_ + "/f";
    FileStatus st;
    EXPECT_EQ(file_stat(path.c_str(), &st), 0);
    EXPECT_FALSE(st.exists);
    EXPECT_EQ(st.attributes, FILE_ATTR_INVALID);

    FileHandle h = file_open(path.c_str(), FileOpenMode::Write);
    file_write_all(h, "12345", 5);
    file_close(h);
    ASSERT_EQ(file_stat(path.c_str(), &st), 1);
    EXPECT_TRUE(st.is_regular);
    EXPECT_FALSE(st.is_directory);
    EXPECT_EQ(st.size, 5);
    EXPECT_GT(st.modified, 0);
    EXPECT_GT(st.created, 0);
    EXPECT_LE(st.created, st.modified + 1);
    EXPECT_EQ(file_attributes_of(path.c_str()) & FILE_ATTR_DIRECTORY, 0u);

    ASSERT_EQ(file_stat(dir_.c_str(), &st), 1);
    EXPECT_TRUE(st.is_directory);
    EXPECT_NE(file_attributes_of(dir_.c_str()) & FILE_ATTR_DIRECTORY, 0u);
}

TEST_F(FilesTest, DirectoriesAndRemoval)
{
    std::string sub = dir_ + "/sub";
    EXPECT_EQ(directory_create(sub.c_str()), 1);
    EXPECT_EQ(directory_create(sub.c_str()), 0);
    EXPECT_EQ(file_last_error(), EEXIST);
    EXPECT_EQ(directory_usable(sub.c_str()), 1);
    EXPECT_EQ(directory_usable((dir_ + "/none").c_str()), 0);
    EXPECT_EQ(directory_create((dir_ + "/none/deeper").c_str()), 0);
    EXPECT_EQ(file_last_error(), ENOENT);

    std::string f = sub + "/f";
    file_close(file_open(f.c_str(), FileOpenMode::Write));
    EXPECT_EQ(directory_usable(f.c_str()), 0);
    EXPECT_EQ(file_remove(f.c_str()), 1);
    EXPECT_EQ(file_remove(f.c_str()), 0);
    EXPECT_EQ(file_last_error(), ENOENT);
}

TEST(ProcessDirectories, CurrentAndProgram)
{
    std::string cwd = current_directory();
    EXPECT_FALSE(cwd.empty());
    EXPECT_EQ(fs::path(cwd), fs::current_path());
    std::string prog = program_directory();
    ASSERT_FALSE(prog.empty());
    EXPECT_TRUE(fs::is_directory(prog));
}

}  // namespace
