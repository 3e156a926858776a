// A file system of a fixed size for tests of what fits on a disk: a tmpfs
// mounted on a directory of its own, unmounted when the object ends. Only
// a process allowed to mount (root) gets one; the others are told why not,
// so that the test can be skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace testsupport {

class SizedFileSystem {
public:
    explicit SizedFileSystem(std::int64_t bytes);
    ~SizedFileSystem();
    SizedFileSystem(const SizedFileSystem&) = delete;
    SizedFileSystem& operator=(const SizedFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    // Why it could not be mounted ("" when it is).
    const std::string& error() const { return error_; }
    const std::filesystem::path& path() const { return dir_.path(); }
    // The bytes its files take now.
    std::int64_t used() const;

private:
    TempDir dir_{"harvel_sized_fs"};
    bool mounted_ = false;
    std::string error_;
};

}  // namespace testsupport
