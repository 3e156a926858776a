// Whole files for tests: read back as bytes, and written with the
// directories they need.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// The bytes of the file at `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Writes `bytes` to `path` (replacing what was there), creating the missing
// directories above it first.
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace testsupport
