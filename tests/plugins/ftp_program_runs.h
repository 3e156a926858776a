// Runs of the program that copy one file of a scripted FTP server: the
// configuration, where the copy lands, and what the server was asked.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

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

// How often the server was sent each verb.
inline std::size_t count_verb(const std::vector<std::string>& commands, const std::string& verb)
{
    return static_cast<std::size_t>(std::count_if(commands.begin(), commands.end(), [&](const std::string& c) {
        return c.rfind(verb, 0) == 0;
    }));
}

// Where a stored copy first differs from the file (its length when it is
// a prefix of it), for a failure message.
inline std::ptrdiff_t first_difference(const std::string& stored, const std::string& file)
{
    return std::mismatch(stored.begin(), stored.end(), file.begin(), file.end()).first - stored.begin();
}
