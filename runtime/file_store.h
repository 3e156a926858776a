// The local file store: the mirror tree under FileRoot (one directory per
// scheme, one per site below it, then the address's own path), the local
// path of an address, opening files by their local names, storing bodies,
// the size and time of an existing copy, and small file helpers.
//
// Local names. Every name handed to the opening functions goes through one
// name builder (local_file_name), so a name that was stored is found again
// by the existence tests and lookups:
//  - names below FileRoot are taken level by level: each level is
//    percent-decoded on its own (opening functions only) and named by its
//    bytes alone (see below), and a level "." or ".." has its dots replaced
//    by '_'. Such a name can never leave FileRoot, whatever escapes the
//    network sent;
//  - other names (the configuration, the state files, local files read by
//    file:// addresses) are decoded as a whole and converted to UTF-8: text
//    that is valid UTF-8 stays, otherwise it is read in the given charset
//    when that is known, else in DefaultPageEncoding (undecodable bytes
//    become U+FFFD);
//  - "\" separators, doubled separators and a "//?/" prefix are accepted and
//    turned into a plain POSIX path.
// A level below FileRoot is named by its bytes, never by a charset: the same
// address gets the same name whichever page links it, in whatever charset,
// in this run and the next, and two different levels never get one name. A
// level of ASCII or valid UTF-8 without a character a file name cannot hold
// keeps its bytes; in any other level each byte that is no part of a valid
// UTF-8 sequence, each of '/', '\', : * ? " < > |, each control character
// (C0 and DEL) is written "%XX" and every '%' "%25"; a level of ASCII or
// UTF-8 holding such an escape or "%25" as text has its '%' written "%25"
// too (local_level_name). The charset the functions below take is read
// only for names outside FileRoot.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"

struct Address;

// Where an address's local copy lives.
struct LocalPath {
    std::string dir;   // FileRoot, the host directory, "/", the directory levels; ends with '/'; escapes kept
    std::string root;  // FileRoot, the host directory and "/"
    std::string file;  // the last segment of the path; "" for a path ending in '/'
    int created = 1;   // 0 when a directory level could not be made (a store into it fails)
};

// A node of the host-directory registry.
struct HostDirEntry {
    std::string name;                   // scheme name (scheme node) or host key (host node)
    std::optional<std::string> scheme;  // the scheme of a host node; absent in a scheme node
};

struct ReadLineResult {
    int length = 0;  // bytes stored in the buffer
    int at_end = 0;  // 1 when the end of the file came before a line end
    int error = 0;   // the error code of a failed read, else 0
};

// A moment in UTC, broken down.
struct CalendarTime {
    int year = 0;
    int month = 0;        // 1-12
    int day_of_week = 0;  // 0 Sunday .. 6 Saturday
    int day = 0;          // 1-31
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// --- Directories and names ---------------------------------------------

// Sets FileRoot, the directory every local name below it starts from (the
// configuration sets it when it reads the key; "" forgets it).
void file_store_set_root(std::string_view file_root);

// The site key: the host with : \ * ? " < > | replaced by '_', then "_" and
// the port unless the port is 0, 21, 80 or 443.
std::string host_key(const char* host, int port);

// "scheme/hostkey", the site's directory below FileRoot. Unless `no_create`,
// the scheme and host directories are made the first time they are met
// (under lock_host_dirs) and remembered; with `no_create` nothing is made or
// remembered.
std::string host_directory(const char* scheme, const char* host, int port, int no_create, const char* charset);
// The same, for the site of `address`.
std::string host_directory(const Address& address, int no_create, const char* charset);

// The local path of `url_path` (which begins with '/') in the site
// `host_dir`. The characters : \ * ? " < > | and the control bytes of
// `url_path` are written as their escapes (local_text_escaped) in `dir` and
// `file`. Unless `no_create`, every directory level is made. A file standing
// where a level must be stays: it is a copy, and local_name_settled names
// levels so that none stands in the way. A level that cannot be made (that
// one, or another) is reported ("%s\n" with the directory, then "Chyba pri
// vytvareni adresarove struktury\r\n") and gives `created` 0; when FileRoot
// itself is unusable the process ends with exit code 1.
LocalPath make_local_path(std::string_view host_dir, std::string_view url_path, int no_create, const char* charset);

// Forgets every registered scheme and host directory.
void host_dirs_free();

// The POSIX name under which `path` is stored (see the top of this file).
// `decode` 1 percent-decodes (keeping '+'), as the opening functions do.
std::string local_file_name(std::string_view path, const char* charset, int decode);

// The name one level of a local-name text (one name between '/', as
// local_file_name receives it) has on disk: escapes decoded, named by its
// bytes (valid UTF-8 as it is, other bytes, separators and characters
// unsafe in file names as "%XX", see above), and "." and ".." neutralised.
// Every stored level is named by this rule.
std::string local_level_name(std::string_view level);

// The bytes one level of a local-name text names: its escapes decoded as
// local_level_name decodes them, before they are named on disk.
std::string local_level_bytes(std::string_view level);

// Whether local_level_name keeps a byte of a decoded level as it is (the
// separators, the characters unsafe in file names and control bytes are
// written as escapes).
bool local_level_keeps(char c);

// `text` (a local-name text, levels between '/', escapes kept) with each
// byte that local_level_keeps does not keep, other than '/' and '%', written
// as its escape ("a:b" becomes "a%3Ab"): the same name as the character
// escaped in the address, and no backslash that a path could read as a
// separator.
std::string local_text_escaped(std::string_view text);

// The bytes that one level of a name (as local_file_name receives it) takes
// on the file system: the size of its local_level_name. Every writer of a
// name (the store and the links to it) measures it alike.
size_t local_level_disk_size(std::string_view level);

// --- Opening -------------------------------------------------------------

// Create or truncate for writing; failure prints "Chyba pri ukladani souboru
// %s\n" and returns no file.
FileHandle open_for_write(const char* path, const char* charset = nullptr);
// The same, for the statistics file and the state files.
FileHandle open_for_write_report(const char* path, const char* charset = nullptr);
// An existing file, for appending; failure as open_for_write.
FileHandle open_for_append(const char* path, const char* charset = nullptr);
// An existing file, for reading; failure prints "Chyba pri otevirani souboru
// %s\n" and returns no file.
FileHandle open_for_read(const char* path, const char* charset = nullptr);

// Deletion, attribute query and directory creation under the same names,
// without percent-decoding (callers pass decoded paths). 1 on success;
// file_attributes gives FILE_ATTR_INVALID for a missing entry.
int remove_file(const char* path, const char* charset = nullptr);
uint32_t file_attributes(const char* path, const char* charset = nullptr);
int make_directory(const char* path, const char* charset = nullptr);

// --- Storing -------------------------------------------------------------

// How a store treats an existing copy and the name it used.
struct StoreOptions {
    bool preserve_files = false;  // PreserveFiles on: an existing copy is kept, the new one numbered
    bool give_name_back = false;  // MakeWebBrowsable on: an empty *saved_name receives the name used
    // Stored only where nothing holds the name yet, under the name itself
    // (a part of a file, worth less than any copy); an existing entry makes
    // the store fail without a message. Not for appending.
    bool only_new = false;
    // The time the stored copy takes, in seconds since 1970 (0: the time of
    // the store): the Last-Modified of the version its bytes are, so that a
    // later resume can ask for that version.
    int64_t modified = 0;
    // The spool a copy is stored from (store_spooled) is of no further
    // use: a part is then moved into place as a whole copy is, and where
    // its bytes are appended (or cannot be moved) each block's room is
    // handed back as soon as it is written, so that the spool and the copy
    // never hold the same bytes at once for more than a block: keeping or
    // continuing a part takes no more room than its bytes.
    bool consume_spool = false;
};

// Writes `length` bytes of `data` as the file `dir` + "/" + name (just the
// name when `dir` is null), where name is *saved_name when it holds one,
// else `name`. With `append` the bytes are added to an existing file. With
// preserve_files and the file present, the first free name "N.name"
// (N = 1, 2, ...) is used and given back in *saved_name; with
// give_name_back, an empty *saved_name receives the name used.
// Returns 1 when every byte was written; 0 (after "Chyba pri ukladani
// souboru %s\n") when the file could not be opened or written. The caller
// counts a complete store in its statistics.
int store_file(const char* name, const char* dir, const void* data, int64_t length, int append,
               std::optional<std::string>* saved_name, const char* charset, const StoreOptions& options = {});

// A copy written as its bytes arrive, for a stream that is never held whole.
// The file is opened with the first bytes written (a fetch that brings
// nothing leaves nothing behind) and, like every store, written beside an
// earlier copy: only finish() puts it in that copy's place. A stream that is
// not finished (a fetch cut short) is taken back when the stream ends, and
// the earlier copy stays as it was. PreserveFiles numbers it as store_file
// does.
struct StoreTarget;
class StoreStream {
public:
    StoreStream(std::string name, std::string dir, const char* charset, const StoreOptions& options = {});
    ~StoreStream();
    StoreStream(const StoreStream&) = delete;
    StoreStream& operator=(const StoreStream&) = delete;

    // Writes `n` bytes (opening the file first); false, after "Chyba pri
    // ukladani souboru %s", when the file cannot be opened or written (every
    // later write fails too).
    bool write(const void* data, int64_t n);
    // Puts the complete copy in place; true when it is stored.
    bool finish();
    bool opened() const { return target_ != nullptr; }
    int64_t written() const { return written_; }
    // The copy's directory, "/" and the name it is stored under (numbered
    // with PreserveFiles); empty before the first write.
    std::string shown() const;

private:
    std::string name_;
    std::string dir_;
    std::string charset_;
    StoreOptions options_;
    std::optional<std::string> saved_name_;
    std::unique_ptr<StoreTarget> target_;
    int64_t written_ = 0;
    bool failed_ = false;
    bool finished_ = false;
};

// A fetched body written to a file under FileRoot as it arrives, so that a
// large download is never held in memory. The file goes when the spool
// ends, unless store_spooled put it in place of the copy.
class BodySpool {
    struct Made {};  // only create() makes a spool

public:
    // A new, empty spool file under FileRoot; null when none can be made.
    static std::unique_ptr<BodySpool> create();
    BodySpool(Made, std::string path, FileHandle handle) : path_(std::move(path)), handle_(handle) {}
    ~BodySpool();
    BodySpool(const BodySpool&) = delete;
    BodySpool& operator=(const BodySpool&) = delete;

    // Adds `n` bytes at the end; false (with nothing of them kept) when the
    // file cannot take them.
    bool write(const void* data, int64_t n);
    // Adds `n` bytes of `other` from `offset` on (all of them by default)
    // at the end, a block at a time.
    bool append_from(const BodySpool& other, int64_t offset = 0, int64_t n = -1);
    // Adds all of `other`'s bytes at the end, a block at a time, handing
    // each block's room in `other` back once it is added: `other` is spent
    // (it goes after this), and the two never hold the same bytes for more
    // than a block. A failure leaves the blocks added before it.
    bool consume_from(BodySpool& other);
    // Up to `n` bytes from `offset` on (fewer where the spool ends; none
    // when it cannot be read).
    std::string read(int64_t offset, int64_t n) const;
    // Lets the file's handle go until the next write opens it again: a
    // spool that waits to be read holds no descriptor.
    void seal();
    int64_t size() const { return size_; }
    const std::string& path() const { return path_; }

private:
    // The handle for the next bytes, opened again (at the spool's end) after
    // a seal; false when it cannot be.
    bool writable();
    // append_from inside the system; none when it cannot copy that way.
    std::optional<bool> copy_inside(const BodySpool& other, int64_t offset, int64_t n);

    friend int store_spooled(const char*, const char*, BodySpool&, int64_t, int, std::optional<std::string>*,
                             const char*, const StoreOptions&);
    std::string path_;
    FileHandle handle_;
    int64_t size_ = 0;
    bool placed_ = false;  // renamed into place: nothing to take back
};

// Removes the spools under FileRoot that processes no longer running left
// behind (a run that was killed); those of running processes stay. Returns
// how many went.
int spools_remove_left_over();

// store_file for a spooled body: the spool's bytes from `skip` on. A whole
// copy, or a part whose spool is consumed, is renamed into place (no byte
// is copied); an appended part is copied in blocks. Returns 1 when every
// byte is stored, as store_file.
int store_spooled(const char* name, const char* dir, BodySpool& spool, int64_t skip, int append,
                  std::optional<std::string>* saved_name, const char* charset, const StoreOptions& options = {});

// 1 when `path` (a local name, built as the opening functions build it)
// names a regular file.
int is_regular_file(const char* path, const char* charset = nullptr);

// --- Dates -------------------------------------------------------------

// "Sun, 06 Jan 2019 09:05:03 GMT"; "" when the day of week is outside 0-6
// or the month outside 1-12.
std::string http_date(const CalendarTime* t);

// Seconds since 1970-01-01 UTC, broken down in UTC.
CalendarTime calendar_time_utc(int64_t seconds);

// --- Small file I/O ------------------------------------------------------

// Writes the bytes of `text` (without its NUL); returns the number written.
// A short write prints "Chyba pri ukladani souboru %s\n" with `name` (the
// file's name as the caller knows it). No file or no text gives 0.
int64_t write_text(FileHandle h, const char* text, const char* name = nullptr);

// Reads one byte at a time into `buf` until a '\n' has been stored (it is
// kept) or max - 1 bytes are stored, then writes a NUL.
//   failed read: {0, 0, error}; a read that delivers nothing: {stored, 1, 0};
//   otherwise {stored, 0, 0}; no file, no buffer or max < 1: {0, 0, 0}.
ReadLineResult* read_line(ReadLineResult* out, FileHandle h, char* buf, int max);

// 1 when the file position stands at the end of the file; otherwise 0, with
// the position left where it was.
int at_end_of_file(FileHandle h);

// Closes the file; a failure prints "Soubor nelze ulozit. Malo mista na
// disku?\n" and gives 0, else 1.
int close_file(FileHandle h);
