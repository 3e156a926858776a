// File platform layer: open, read, write, seek, sizes, times, attributes,
// directory creation and deletion over POSIX.
//
// Names handed to this layer are POSIX paths whose bytes are UTF-8 (the local
// file store builds them). posix_path() turns a name written the other way
// round (a "//?/" long-path prefix, backslash separators, doubled
// separators) into that form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// An open file. A default-constructed handle (or one made from nullptr)
// stands for "no file", so a handle can be tested and compared like a
// pointer: `if (!h)`, `h == nullptr`.
struct FileHandle {
    int fd = -1;

    FileHandle() = default;
    FileHandle(std::nullptr_t) {}
    explicit FileHandle(int descriptor) : fd(descriptor) {}

    explicit operator bool() const { return fd >= 0; }
    friend bool operator==(FileHandle a, FileHandle b) { return a.fd == b.fd || (a.fd < 0 && b.fd < 0); }
    friend bool operator==(FileHandle a, std::nullptr_t) { return a.fd < 0; }
};

enum class FileOpenMode {
    Read,       // existing file, reading
    Write,      // create or truncate, writing
    Append,     // existing file, writing at its end
    CreateNew,  // create a file that must not exist yet, writing
    Update,     // existing file, reading and writing, not truncated
};

// Attribute bits of file_attributes_of (the classic attribute word).
constexpr uint32_t FILE_ATTR_READONLY = 0x1;
constexpr uint32_t FILE_ATTR_DIRECTORY = 0x10;
constexpr uint32_t FILE_ATTR_NORMAL = 0x80;
constexpr uint32_t FILE_ATTR_INVALID = 0xFFFFFFFFu;  // no such entry

struct FileStatus {
    bool exists = false;
    bool is_directory = false;
    bool is_regular = false;
    int64_t size = 0;
    int64_t modified = 0;        // seconds since 1970-01-01 UTC
    int64_t created = 0;         // birth time where the file system keeps one, else `modified`
    bool has_birth_time = false;
    uint32_t attributes = FILE_ATTR_INVALID;
};

// "//?/C:\a\\b" -> "C:/a/b"; "\\?\x" -> "x"; "a//b\c" -> "a/b/c". A leading
// "/" stays; nothing else changes.
std::string posix_path(std::string_view name);

FileHandle file_open(const char* path, FileOpenMode mode);
// 1 when the descriptor was closed cleanly, 0 otherwise (also for no file).
int file_close(FileHandle h);

// Bytes read, 0 at the end of the file, -1 on failure.
int64_t file_read(FileHandle h, void* buffer, size_t n);
// Writes all n bytes, going on after short writes and interruptions. Returns
// the number of bytes written: less than n means failure (see
// file_last_error).
int64_t file_write_all(FileHandle h, const void* data, size_t n);
// The new position, or -1. `whence` is SEEK_SET, SEEK_CUR or SEEK_END.
int64_t file_seek(FileHandle h, int64_t offset, int whence);
int64_t file_tell(FileHandle h);
// Size of the open file in bytes, -1 on failure.
int64_t file_size(FileHandle h);
// Waits for an exclusive lock on the open file and takes it: 1 when held.
// Files opened separately, in this process or in another, exclude each
// other; closing the file releases the lock.
int file_lock(FileHandle h);
// Names the open file has in the file system (0 once it was removed, or
// replaced by a rename); -1 on failure.
int64_t file_link_count(FileHandle h);
// Copies up to n bytes of `from`, starting at `offset` there, to `to` at
// its position (which moves past them), inside the system: the bytes never
// pass through the caller. `to` must not be open for appending. Returns the
// number of bytes copied: fewer than n where `from` ends or a copy fails
// (see file_last_error); -1, with nothing copied, when the system cannot
// copy between these files that way (the caller then reads and writes them).
int64_t file_copy_range(FileHandle from, int64_t offset, FileHandle to, int64_t n);

// 1 on success.
int file_truncate(FileHandle h, int64_t size);
// Hands the room of `n` bytes from `offset` on back to the file system,
// the file keeping its size (those bytes then read as zeros). 0 where the
// file system cannot do that (the bytes stay as they were), else 1. `h`
// must be open for writing.
int file_release_range(FileHandle h, int64_t offset, int64_t n);
// Writes go straight to the system, so there is nothing of ours to flush;
// kept so that callers can mark the points where data must be out. 1.
int file_flush(FileHandle h);

// Makes the file's written bytes durable (fsync). 1 on success.
int file_sync(FileHandle h);

// Fills *out; 1 when the entry exists, else 0 (out->exists false).
// Symbolic links are followed.
int file_stat(const char* path, FileStatus* out);
uint32_t file_attributes_of(const char* path);
// 1 when the entry (a file, or a symbolic link itself) was removed.
int file_remove(const char* path);
// 1 when `from` now has the name `to`, replacing a file of that name in one
// step; 0 otherwise (see file_last_error).
int file_rename(const char* from, const char* to);
// Sets the entry's modification time (and its access time) to `seconds`
// since 1970-01-01 UTC. 1 on success.
int file_set_modified(const char* path, int64_t seconds);
// The names in the directory, "." and ".." left out; empty when it cannot
// be read.
std::vector<std::string> directory_names(const char* path);
// The absolute name of `path` with every symbolic link, "." and ".."
// resolved; "" when it does not exist or cannot be resolved.
std::string file_real_path(const char* path);
// 1 when the directory was created; 0 otherwise (see file_last_error; an
// existing entry gives EEXIST).
int directory_create(const char* path);

// 1 when `path` is an existing directory in which entries can be made.
int directory_usable(const char* path);

// The error code of the calling thread's last failed operation (errno).
int file_last_error();

// The current directory ("" when it cannot be read) and the directory of
// the running program ("" when unknown), both without a trailing "/".
std::string current_directory();
std::string program_directory();

// Makes `path` the current directory. 1 on success, 0 otherwise (see
// file_last_error).
int set_current_directory(const char* path);
