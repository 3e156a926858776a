// Whole files for tests: read back as bytes, and written with the
// directories they need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// The bytes of the file at `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Writes `bytes` to `path` (replacing what was there), creating the missing
// directories above it first.
void write_file(const std::filesystem::path& path, const std::string& bytes);

// Directories (each holding one named "in the way") under both names a
// copy called `name` in `dir` can take, its own and the one it moves aside
// to ("~1." and its own): a copy no store can put there.
void block_copy_names(const std::filesystem::path& dir, const std::string& name);

// The files below `root` whose names mark a spool (".spool-"), by path;
// empty when `root` does not exist.
std::vector<std::string> spools_below(const std::filesystem::path& root);

// `n` bytes of a xorshift sequence from `seed` (not 0): a file's content
// that no shift of itself repeats, the same in every run.
std::string pseudo_random_bytes(std::size_t n, std::uint32_t seed);

// `data` as a gzip stream, as a server sends it with Content-Encoding gzip.
std::string gzip_bytes(const std::string& data);

}  // namespace testsupport
