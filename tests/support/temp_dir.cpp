#include "tests/support/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "config/config.h"
#include "runtime/file_store.h"

namespace testsupport {

TempDir::TempDir(const std::string& prefix)
{
    const std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    path_ = name.data();
}

TempDir::~TempDir()
{
    // Left-overs are harmless; a test must not fail while cleaning up.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

TempMirror::TempMirror(const std::string& prefix, const std::string& mirror) : tmp_(prefix)
{
    const std::filesystem::path root = mirror.empty() ? tmp_.path() : tmp_.path() / mirror;
    std::filesystem::create_directories(root);
    root_ = root.string() + "/";
    config_set_defaults(&cfg, 1);
    cfg->file_root = cfg->store->keep(root_);
    file_store_set_root(cfg->file_root);
}

TempMirror::~TempMirror() { config_free(); }

}  // namespace testsupport
