// Reading configuration files: lines of any length, comments and the UTF-8
// byte order mark, the unknown-line report, nested files and the directory
// that relative names in a file are taken from. config_parse_file itself is
// declared in config/config_parser.h.
#pragma once

#include <string>

// `name` when it is absolute, else `name` inside `dir`.
std::string config_join_path(const std::string& dir, const std::string& name);

// `dir` as an absolute directory text ending in "/" (relative to the
// current directory).
std::string config_absolute_dir(const char* dir);
