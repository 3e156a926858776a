#include "tests/support/sized_file_system.h"

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

SizedFileSystem::SizedFileSystem(std::int64_t bytes)
{
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
        mounted_ = true;
    else
        error_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
}

SizedFileSystem::~SizedFileSystem()
{
    if (mounted_)
        ::umount2(dir_.path().c_str(), MNT_DETACH);
}

std::int64_t SizedFileSystem::used() const
{
    struct statvfs s {};
    if (::statvfs(dir_.path().c_str(), &s) != 0)
        return -1;
    return static_cast<std::int64_t>(s.f_blocks - s.f_bfree) * static_cast<std::int64_t>(s.f_frsize);
}

}  // namespace testsupport
