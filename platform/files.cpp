#include "platform/files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// Large transfers are cut into pieces the system accepts in one call.
constexpr size_t kMaxTransfer = size_t{1} << 30;

thread_local int last_error = 0;

int fail(int error)
{
    last_error = error;
    return 0;
}

uint32_t attributes_from_mode(mode_t mode)
{
    uint32_t attributes = 0;
    if (S_ISDIR(mode))
        attributes |= FILE_ATTR_DIRECTORY;
    if ((mode & S_IWUSR) == 0)
        attributes |= FILE_ATTR_READONLY;
    return attributes == 0 ? FILE_ATTR_NORMAL : attributes;
}

}  // namespace

std::string posix_path(std::string_view name)
{
    if (name.size() >= 4 && (name[0] == '/' || name[0] == '\\') && (name[1] == '/' || name[1] == '\\') &&
        name[2] == '?' && (name[3] == '/' || name[3] == '\\'))
        name.remove_prefix(4);

    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == '\\')
            c = '/';
        if (c == '/' && !out.empty() && out.back() == '/')
            continue;
        out.push_back(c);
    }
    return out;
}

FileHandle file_open(const char* path, FileOpenMode mode)
{
    if (path == nullptr || *path == '\0') {
        last_error = ENOENT;
        return FileHandle();
    }
    int flags = O_CLOEXEC;
    switch (mode) {
    case FileOpenMode::Read:
        flags |= O_RDONLY;
        break;
    case FileOpenMode::Write:
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
        break;
    case FileOpenMode::Append:
        flags |= O_WRONLY | O_APPEND;
        break;
    case FileOpenMode::CreateNew:
        flags |= O_WRONLY | O_CREAT | O_EXCL;
        break;
    case FileOpenMode::Update:
        flags |= O_RDWR;
        break;
    }
    int fd;
    do {
        fd = ::open(path, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        last_error = errno;
        return FileHandle();
    }
    // A directory opens for reading on POSIX; as a file it is of no use.
    // (Opened for writing, it is refused by open itself.)
    struct stat st;
    if (mode == FileOpenMode::Read && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        last_error = EISDIR;
        return FileHandle();
    }
    return FileHandle(fd);
}

int file_close(FileHandle h)
{
    if (!h)
        return fail(EBADF);
    if (::close(h.fd) != 0 && errno != EINTR)
        return fail(errno);
    return 1;
}

int64_t file_read(FileHandle h, void* buffer, size_t n)
{
    if (!h || buffer == nullptr) {
        last_error = EBADF;
        return -1;
    }
    if (n > kMaxTransfer)
        n = kMaxTransfer;
    for (;;) {
        ssize_t got = ::read(h.fd, buffer, n);
        if (got >= 0)
            return got;
        if (errno != EINTR) {
            last_error = errno;
            return -1;
        }
    }
}

int64_t file_write_all(FileHandle h, const void* data, size_t n)
{
    if (!h) {
        last_error = EBADF;
        return 0;
    }
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < n) {
        size_t step = n - done > kMaxTransfer ? kMaxTransfer : n - done;
        ssize_t put = ::write(h.fd, p + done, step);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            last_error = errno;
            break;
        }
        if (put == 0) {  // the system took nothing: no room left
            last_error = ENOSPC;
            break;
        }
        done += static_cast<size_t>(put);
    }
    return static_cast<int64_t>(done);
}

int64_t file_copy_range(FileHandle from, int64_t offset, FileHandle to, int64_t n)
{
    if (!from || !to || offset < 0 || n < 0) {
        last_error = EBADF;
        return -1;
    }
    loff_t at = static_cast<loff_t>(offset);
    int64_t done = 0;
    while (done < n) {
        const size_t step = n - done > static_cast<int64_t>(kMaxTransfer) ? kMaxTransfer : static_cast<size_t>(n - done);
        const ssize_t put = ::copy_file_range(from.fd, &at, to.fd, nullptr, step, 0);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            last_error = errno;
            const bool unsupported =
                errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF;
            return done == 0 && unsupported ? -1 : done;
        }
        if (put == 0)  // the end of `from`
            break;
        done += put;
    }
    return done;
}

int64_t file_seek(FileHandle h, int64_t offset, int whence)
{
    if (!h) {
        last_error = EBADF;
        return -1;
    }
    off_t at = ::lseek(h.fd, static_cast<off_t>(offset), whence);
    if (at < 0) {
        last_error = errno;
        return -1;
    }
    return at;
}

int64_t file_tell(FileHandle h)
{
    return file_seek(h, 0, SEEK_CUR);
}

int64_t file_size(FileHandle h)
{
    struct stat st;
    if (!h || ::fstat(h.fd, &st) != 0) {
        last_error = h ? errno : EBADF;
        return -1;
    }
    return st.st_size;
}

int file_lock(FileHandle h)
{
    if (!h)
        return fail(EBADF);
    int rc;
    do {
        rc = ::flock(h.fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        last_error = errno;
        return 0;
    }
    return 1;
}

int64_t file_link_count(FileHandle h)
{
    struct stat st;
    if (!h || ::fstat(h.fd, &st) != 0) {
        last_error = h ? errno : EBADF;
        return -1;
    }
    return static_cast<int64_t>(st.st_nlink);
}

int file_truncate(FileHandle h, int64_t size)
{
    if (!h)
        return fail(EBADF);
    int rc;
    do {
        rc = ::ftruncate(h.fd, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 1 : fail(errno);
}

int file_release_range(FileHandle h, int64_t offset, int64_t n)
{
    if (!h || offset < 0 || n <= 0)
        return fail(EBADF);
    int rc;
    do {
        rc = ::fallocate(h.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                         static_cast<off_t>(n));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 1 : fail(errno);
}

int file_flush(FileHandle h)
{
    return h ? 1 : fail(EBADF);
}

int file_sync(FileHandle h)
{
    if (!h)
        return fail(EBADF);
    return fsync(h.fd) == 0 ? 1 : fail(errno);
}

int file_stat(const char* path, FileStatus* out)
{
    FileStatus status;
    if (path == nullptr || *path == '\0') {
        if (out)
            *out = status;
        return fail(ENOENT);
    }
#ifdef STATX_BTIME
    struct statx sx;
    if (::statx(AT_FDCWD, path, 0, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
        status.exists = true;
        status.is_directory = S_ISDIR(sx.stx_mode);
        status.is_regular = S_ISREG(sx.stx_mode);
        status.size = static_cast<int64_t>(sx.stx_size);
        status.modified = sx.stx_mtime.tv_sec;
        status.has_birth_time = (sx.stx_mask & STATX_BTIME) != 0;
        status.created = status.has_birth_time ? sx.stx_btime.tv_sec : status.modified;
        status.attributes = attributes_from_mode(sx.stx_mode);
        if (out)
            *out = status;
        return 1;
    }
    if (errno != ENOSYS) {
        last_error = errno;
        if (out)
            *out = status;
        return 0;
    }
#endif
    struct stat st;
    if (::stat(path, &st) != 0) {
        last_error = errno;
        if (out)
            *out = status;
        return 0;
    }
    status.exists = true;
    status.is_directory = S_ISDIR(st.st_mode);
    status.is_regular = S_ISREG(st.st_mode);
    status.size = st.st_size;
    status.modified = st.st_mtime;
    status.created = st.st_mtime;
    status.attributes = attributes_from_mode(st.st_mode);
    if (out)
        *out = status;
    return 1;
}

uint32_t file_attributes_of(const char* path)
{
    FileStatus status;
    file_stat(path, &status);
    return status.attributes;
}

int file_remove(const char* path)
{
    if (path == nullptr || *path == '\0')
        return fail(ENOENT);
    return ::unlink(path) == 0 ? 1 : fail(errno);
}

int file_rename(const char* from, const char* to)
{
    if (from == nullptr || to == nullptr || *from == '\0' || *to == '\0')
        return fail(ENOENT);
    return std::rename(from, to) == 0 ? 1 : fail(errno);
}

int file_set_modified(const char* path, int64_t seconds)
{
    if (path == nullptr || *path == '\0')
        return fail(ENOENT);
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, path, times, 0) == 0 ? 1 : fail(errno);
}

std::vector<std::string> directory_names(const char* path)
{
    std::vector<std::string> names;
    DIR* dir = path != nullptr ? ::opendir(path) : nullptr;
    if (dir == nullptr)
        return names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

std::string file_real_path(const char* path)
{
    if (path == nullptr || *path == '\0')
        return {};
    char resolved[PATH_MAX];
    return ::realpath(path, resolved) ? std::string(resolved) : std::string();
}

int directory_create(const char* path)
{
    if (path == nullptr || *path == '\0')
        return fail(ENOENT);
    return ::mkdir(path, 0777) == 0 ? 1 : fail(errno);
}

int directory_usable(const char* path)
{
    struct stat st;
    if (path == nullptr || *path == '\0' || ::stat(path, &st) != 0)
        return 0;
    return S_ISDIR(st.st_mode) && ::access(path, W_OK | X_OK) == 0 ? 1 : 0;
}

int file_last_error()
{
    return last_error;
}

std::string current_directory()
{
    std::string buffer(PATH_MAX, '\0');
    if (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        last_error = errno;
        return std::string();
    }
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    while (buffer.size() > 1 && buffer.back() == '/')
        buffer.pop_back();
    return buffer;
}

std::string program_directory()
{
    std::string buffer(PATH_MAX, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) {
        last_error = errno;
        return std::string();
    }
    buffer.resize(static_cast<size_t>(n));
    size_t slash = buffer.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    buffer.resize(slash == 0 ? 1 : slash);
    return buffer;
}

int set_current_directory(const char* path)
{
    if (path == nullptr || ::chdir(path) != 0) {
        last_error = path == nullptr ? EINVAL : errno;
        return 0;
    }
    return 1;
}
