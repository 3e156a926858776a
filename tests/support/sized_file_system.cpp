#include "tests/support/sized_file_system.h"

#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "tests/support/server_process.h"

namespace testsupport {

namespace {

// Runs the program `argv` names (a full path) to its end, its output
// dropped; true when it ends with 0.
bool run_to_end(const std::vector<std::string>& argv)
{
    const pid_t pid = start_server_process(argv);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

SizedFileSystem::SizedFileSystem(std::int64_t bytes, SizedKind kind)
{
    if (kind == SizedKind::Ext2) {
        mount_ext2(bytes);
        return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
        mounted_ = true;
    else
        error_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
}

void SizedFileSystem::mount_ext2(std::int64_t bytes)
{
    const std::string image = (image_dir_.path() / "disk.img").string();
    {
        std::ofstream out(image, std::ios::binary);
        out.seekp(bytes - 1);
        out.put('\0');
        if (!out) {
            error_ = "cannot make the image " + image;
            return;
        }
    }
    if (!run_to_end({"/sbin/mkfs.ext2", "-q", "-F", "-m", "0", image})) {
        error_ = "mkfs.ext2 cannot make a file system here";
        return;
    }
    if (!run_to_end({"/bin/mount", "-o", "loop", image, dir_.path().string()})) {
        error_ = "cannot mount a loop device here";
        return;
    }
    mounted_ = true;
}

SizedFileSystem::~SizedFileSystem()
{
    if (mounted_)
        ::umount2(dir_.path().c_str(), MNT_DETACH);
}

}  // namespace testsupport
