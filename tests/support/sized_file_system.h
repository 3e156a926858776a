// A file system of a fixed size for tests of what fits on a disk, mounted
// on a directory of its own and unmounted when the object ends: a tmpfs,
// or an ext2 image on a loop device. Only a process allowed to mount
// (root) gets one; the others are told why not, so that the test can be
// skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace testsupport {

enum class SizedKind { Tmpfs, Ext2 };

class SizedFileSystem {
public:
    SizedFileSystem(std::int64_t bytes, SizedKind kind = SizedKind::Tmpfs);
    ~SizedFileSystem();
    SizedFileSystem(const SizedFileSystem&) = delete;
    SizedFileSystem& operator=(const SizedFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    // Why it could not be mounted ("" when it is).
    const std::string& error() const { return error_; }
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    void mount_ext2(std::int64_t bytes);

    TempDir image_dir_{"harvel_sized_fs_image"};
    TempDir dir_{"harvel_sized_fs"};
    bool mounted_ = false;
    std::string error_;
};

}  // namespace testsupport
