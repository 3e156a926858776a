#include "tests/support/sized_file_system.h"

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace testsupport {

namespace {

// Runs `program` with `args`, its output dropped; true when it ends with 0.
bool run_quietly(const std::string& program, const std::vector<std::string>& args)
{
    const pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(program.c_str(), argv.data());
        _exit(127);
    }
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
    if (!run_quietly("mkfs.ext2", {"-q", "-F", "-m", "0", image})) {
        error_ = "mkfs.ext2 cannot make a file system here";
        return;
    }
    if (!run_quietly("mount", {"-o", "loop", image, dir_.path().string()})) {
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
