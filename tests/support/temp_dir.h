// Temporary directories for tests, and the mirror most tests copy into: a
// fresh main configuration whose FileRoot lies inside such a directory.
#pragma once

#include <filesystem>
#include <string>

struct Config;  // config/config.h

namespace testsupport {

// A fresh directory of its own below the system's temporary directory
// ("<prefix>-XXXXXX", so that a left-over one tells which test made it),
// removed with everything in it when the object ends. Throws when no
// directory can be made, which fails the test that wanted it.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "harvel");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path ending in "/", the form FileRoot and directory arguments take.
    std::string slashed() const { return path_.string() + "/"; }

private:
    std::filesystem::path path_;
};

// A temporary directory with a fresh main configuration (the defaults)
// whose FileRoot is the directory `mirror` below it (the temporary
// directory itself when `mirror` is empty), made beforehand. The
// configuration is freed before the directory goes; a fixture that keeps
// one as a member sees both from its constructor to its destructor, so its
// TearDown may still read the configuration.
class TempMirror {
public:
    explicit TempMirror(const std::string& prefix = "harvel", const std::string& mirror = "");
    ~TempMirror();
    TempMirror(const TempMirror&) = delete;
    TempMirror& operator=(const TempMirror&) = delete;

    // The temporary directory.
    const std::filesystem::path& dir() const { return tmp_.path(); }
    // FileRoot, ending in "/".
    const std::string& root() const { return root_; }

    Config* cfg = nullptr;

private:
    TempDir tmp_;
    std::string root_;
};

}  // namespace testsupport
