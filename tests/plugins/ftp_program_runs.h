// Runs of the program that copy one file of a scripted FTP server: the
// configuration and where the copy lands.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/files.h"

// A configuration in `dir` that copies `path` of the scripted server on
// `port` into dir/out, with `settings` (lines) after the common ones.
inline std::filesystem::path get_file_conf(const std::filesystem::path& dir, int port, const std::string& path,
                                           const std::string& settings)
{
    const std::filesystem::path conf = dir / "harvel.conf";
    testsupport::write_file(conf, "FileRoot " + (dir / "out").string() +
                                      "/\nNumberOfThreads 1\nAutoSave 0\nThreadOnlineChanges off\n" + settings +
                                      "GetFile ftp://127.0.0.1:" + std::to_string(port) + path + "\n");
    return conf;
}

// Where get_file_conf's run keeps the copy of `name`.
inline std::filesystem::path scripted_copy(const std::filesystem::path& dir, int port, const std::string& name)
{
    return dir / "out" / "FTP" / ("127.0.0.1_" + std::to_string(port)) / name;
}
