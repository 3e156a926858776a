#include "runtime/file_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <mutex>
#include <new>
#include <set>

#include "platform/process.h"
#include "runtime/address.h"
#include "runtime/ascii.h"
#include "runtime/charsets.h"
#include "runtime/console.h"
#include "runtime/local_name.h"
#include "runtime/locks.h"
#include "runtime/strings.h"
#include "runtime/url.h"

namespace {

// Characters that never reach the file system inside one level of a name
// below FileRoot: the separators and the characters unsafe in file names.
constexpr char kLevelUnsafe[] = "/\\:*?\"<>|";

// Percent escapes of one name decoded in place, '+' kept: a '%' followed by
// one or two hexadecimal digits becomes that byte; "%00" and a '%' without a
// digit stay as they are. Unlike the general decoder nothing is trimmed, so
// a level keeps every byte it was given.
void decode_escapes(std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 1 < s.size()) {
            int hi = hex_value(s[i + 1]);
            if (hi >= 0) {
                int value = hi;
                size_t used = 1;
                if (i + 2 < s.size()) {
                    int lo = hex_value(s[i + 2]);
                    if (lo >= 0) {
                        value = hi * 16 + lo;
                        used = 2;
                    }
                }
                if (value != 0) {
                    out.push_back(static_cast<char>(value));
                    i += used;
                    continue;
                }
            }
        }
        out.push_back(s[i]);
    }
    s.swap(out);
}

// Text whose bytes are not plain ASCII becomes UTF-8 (valid UTF-8 stays;
// otherwise it is read in `charset` when known, else in DefaultPageEncoding).
void to_utf8(std::string& s, const char* charset)
{
    if (is_ascii(s))
        return;
    const char* from = charset != nullptr && *charset != '\0' ? charset : nullptr;
    s = convert_charset(s, from, "UTF-8");
}

constexpr std::string_view kUpperHex = "0123456789ABCDEF";

// Whether the escaped form of a level writes byte `b` as an escape wherever
// it stands: '%' (so that every '%' of the form begins an escape), the
// separators, the characters unsafe in file names and the control bytes.
// Bytes that begin no valid UTF-8 sequence are escaped too.
bool always_escaped(unsigned char b)
{
    return b == '%' || !local_level_keeps(static_cast<char>(b));
}

// Whether `text` holds what the escaped form of a level (level_text) always
// holds: an escape it writes, as it writes it ('%' and two upper-case
// hexadecimal digits naming '%', an unsafe or control byte, or a byte of
// 0x80 or above).
bool holds_escape_mark(std::string_view text)
{
    for (size_t at = text.find('%'); at != std::string_view::npos && at + 2 < text.size();
         at = text.find('%', at + 1)) {
        const size_t high = kUpperHex.find(text[at + 1]);
        const size_t low = kUpperHex.find(text[at + 2]);
        if (high == std::string_view::npos || low == std::string_view::npos)
            continue;
        // A NUL is never decoded, so "%00" is no escape the form writes.
        const auto b = static_cast<unsigned char>(high * 16 + low);
        if (b >= 0x80 || (b != 0 && always_escaped(b)))
            return true;
    }
    return false;
}

// A level in its escaped form: each byte that always_escaped names or that
// begins no valid UTF-8 sequence as '%' and two upper-case hexadecimal
// digits, the rest (other ASCII and whole UTF-8 sequences) as it is. Its
// escapes read back to exactly its bytes.
std::string escaped_level(std::string_view level)
{
    std::string out;
    out.reserve(level.size() + 16);
    for (size_t at = 0; at < level.size();) {
        const auto c = static_cast<unsigned char>(level[at]);
        const size_t n = utf8_sequence_length(level, at);
        if (n == 0 || always_escaped(c)) {
            out.push_back('%');
            out.push_back(kUpperHex[c >> 4]);
            out.push_back(kUpperHex[c & 15]);
            ++at;
        } else {
            out.append(level.substr(at, n));
            at += n;
        }
    }
    return out;
}

// The text of one decoded level on disk: a function of its bytes alone, so
// that an address has one name whichever page links it and whatever charset
// that page is written in, and two different levels never come out alike.
// A level of ASCII or valid UTF-8 without a character a file name cannot
// hold is its own name. Any other level is written in its escaped form
// (escaped_level), which always holds the mark of holds_escape_mark (the
// escape of a byte of 0x80 or above, or of an unsafe character); a level
// that holds such a mark as text is written in its escaped form too (every
// '%' of it as "%25"), so that it is never taken for an escaped one. Only
// names holding an unsafe character, a byte that is not UTF-8 or such text
// ("%25", "%E9", "%3A") look different on disk.
std::string level_text(std::string level)
{
    const bool plain = is_utf8(level) && !holds_escape_mark(level) &&
                       std::none_of(level.begin(), level.end(), [](char c) {
                           return c != '%' && always_escaped(static_cast<unsigned char>(c));
                       });
    return plain ? level : escaped_level(level);
}

// One level of a name below FileRoot, made safe: decoded on its own, named
// by its bytes (level_text, which writes separators and unsafe characters
// as escapes), and the levels "." and ".." neutralised, so that no level
// can climb out.
std::string safe_level(std::string level, bool decode)
{
    if (decode)
        decode_escapes(level);
    level = level_text(std::move(level));
    if (level == "." || level == "..")
        level.assign(level.size(), '_');
    if (level.empty())
        level = "_";
    return level;
}

// FileRoot exactly as the configuration gave it; set once a run's
// configuration is read, read by every worker.
struct FileRootSetting {
    std::mutex lock;
    std::string text;
};

FileRootSetting& file_root_setting()
{
    static FileRootSetting setting;
    return setting;
}

// FileRoot exactly as configured (the text from which local paths start).
std::string file_root_text()
{
    FileRootSetting& root = file_root_setting();
    std::lock_guard<std::mutex> guard(root.lock);
    return root.text;
}

// FileRoot as a POSIX path ending in '/'; "" when there is none.
std::string file_root_prefix()
{
    std::string text = file_root_text();
    if (text.empty())
        return text;
    std::string root = posix_path(text);
    if (root.empty() || root.back() != '/')
        root.push_back('/');
    return root;
}

// 1 when `real` (a built POSIX name) lies strictly below FileRoot.
bool strictly_below_root(const std::string& real)
{
    std::string root = file_root_prefix();
    return !root.empty() && real.size() > root.size() && real.compare(0, root.size(), root) == 0;
}

// Makes the missing directories between FileRoot and `real` (exclusive),
// for a chain that vanished or was never made.
void make_parents_below_root(const std::string& real)
{
    std::string root = file_root_prefix();
    if (root.empty() || real.compare(0, root.size(), root) != 0)
        return;
    for (size_t at = real.find('/', root.size()); at != std::string::npos; at = real.find('/', at + 1)) {
        std::string parent = real.substr(0, at);
        directory_create(parent.c_str());
    }
}

// Creates the directory named by the running text of make_local_path.
// Returns true when it exists afterwards. A failure is reported; it is fatal
// only when FileRoot itself cannot hold anything.
bool create_level(const std::string& running, const char* charset)
{
    std::string real = local_file_name(running, charset, 1);
    if (directory_create(real.c_str()))
        return true;
    int error = file_last_error();
    if (error == EEXIST) {
        // A file standing where the level must be is a copy, and no copy is
        // removed to make room for another.
        FileStatus status;
        if (file_stat(real.c_str(), &status) && status.is_directory)
            return true;
    } else if (error == ENOENT && strictly_below_root(real)) {
        make_parents_below_root(real);
        if (directory_create(real.c_str()))
            return true;
        FileStatus status;
        if (file_last_error() == EEXIST && file_stat(real.c_str(), &status) && status.is_directory)
            return true;
    }

    print_error("%s\n", display_cut(running).c_str());
    print_error("Chyba pri vytvareni adresarove struktury\r\n");
    std::string root = file_root_prefix();
    if (!root.empty() && !directory_usable(root.c_str()))
        runtime_fatal(nullptr, 1);  // the messages are out; the terminal is put back
    return false;
}

// The host-directory registry.
struct HostDirRegistry {
    std::vector<HostDirEntry> schemes;
    std::vector<HostDirEntry> hosts;
};

HostDirRegistry& host_dirs()
{
    static HostDirRegistry registry;
    return registry;
}

// Composed text of a stored file (what messages show).
std::string composed_path(const char* dir, const std::string& name)
{
    return dir != nullptr ? std::string(dir) + "/" + name : name;
}

// The POSIX name of a stored file: the directory built as every local name
// is, and the file name as one level, so that a name can never add levels.
std::string stored_real_name(const char* dir, const std::string& name, const char* charset)
{
    std::string level = safe_level(name, true);
    if (dir == nullptr)
        return level;
    std::string base = local_file_name(dir, charset, 1);
    if (base.empty() || base.back() != '/')
        base.push_back('/');
    return base + level;
}

FileHandle open_named(const char* path, const char* charset, FileOpenMode mode, const char* failure_format)
{
    const char* shown = path != nullptr ? path : "";
    std::string real = local_file_name(shown, charset, 1);
    FileHandle h = file_open(real.c_str(), mode);
    if (!h)
        print_error(failure_format, display_cut(shown).c_str());
    return h;
}

}  // namespace

// --- Directories and names -------------------------------------------------

std::string host_key(const char* host, int port)
{
    std::string key = host != nullptr ? host : "";
    filename_sanitize(key);
    if (!address_port_is_default(port))
        key += "_" + std::to_string(port);
    return key;
}

std::string host_directory(const char* scheme, const char* host, int port, int no_create, const char* charset)
{
    std::string scheme_name = scheme != nullptr ? scheme : "";
    std::string key = host_key(host, port);
    std::string text = scheme_name + "/" + key;
    if (no_create)
        return text;

    LockGuard guard(lock_host_dirs, unlock_host_dirs);
    HostDirRegistry& registry = host_dirs();

    bool scheme_known = false;
    for (const HostDirEntry& e : registry.schemes)
        if (e.name == scheme_name) {
            scheme_known = true;
            break;
        }
    if (!scheme_known) {
        std::string level = "/" + scheme_name + "/";
        LocalPath made = make_local_path("", level.data(), 0, charset);
        if (made.created)
            registry.schemes.push_back(HostDirEntry{scheme_name, std::nullopt});
    }

    bool host_known = false;
    for (const HostDirEntry& e : registry.hosts)
        if (e.name == key && e.scheme == scheme_name) {
            host_known = true;
            break;
        }
    if (!host_known) {
        std::string level = "/" + key + "/";
        LocalPath made = make_local_path(scheme_name, level.data(), 0, charset);
        if (made.created)
            registry.hosts.push_back(HostDirEntry{key, scheme_name});
    }
    return text;
}

std::string host_directory(const Address& address, int no_create, const char* charset)
{
    return host_directory(address.scheme.c_str(), address.host.c_str(), address.port, no_create, charset);
}

LocalPath make_local_path(std::string_view host_dir, std::string_view url_path, int no_create, const char* charset)
{
    LocalPath local;
    // A character a file name cannot hold stands in the texts as its escape,
    // which the name of its level writes as it writes the same character
    // escaped in the address: the two are one name, and never another's.
    const std::string path = local_text_escaped(url_path);
    local.root = file_root_text() + std::string(host_dir) + "/";

    std::string running = local.root;
    const char* p = path.c_str();
    while (*p == '/')
        ++p;
    const char* last_slash = std::strrchr(p, '/');
    if (last_slash != nullptr) {
        // When the deepest directory stands already, so does every level
        // above it: one look then replaces an attempt to make each level.
        bool standing = false;
        if (!no_create) {
            std::string whole = running;
            whole.append(p, static_cast<size_t>(last_slash - p) + 1);
            FileStatus status;
            standing = file_stat(local_file_name(whole, charset, 1).c_str(), &status) && status.is_directory;
        }
        const char* start = p;
        while (start <= last_slash) {
            const char* end = std::strchr(start, '/');
            running.append(start, static_cast<size_t>(end - start) + 1);
            if (!no_create && !standing && local.created && end > start)
                local.created = create_level(running, charset) ? 1 : 0;
            start = end + 1;
        }
        p = last_slash + 1;
    }
    local.dir = running;
    local.file = p;
    return local;
}

void file_store_set_root(std::string_view file_root)
{
    FileRootSetting& root = file_root_setting();
    std::lock_guard<std::mutex> guard(root.lock);
    root.text.assign(file_root);
}

void host_dirs_free()
{
    LockGuard guard(lock_host_dirs, unlock_host_dirs);
    host_dirs().schemes.clear();
    host_dirs().hosts.clear();
}

std::string local_file_name(std::string_view path, const char* charset, int decode)
{
    std::string raw = posix_path(path);
    std::string root = file_root_prefix();
    if (!root.empty() && (raw.compare(0, root.size(), root) == 0 || raw + "/" == root)) {
        std::string out = root;
        size_t at = root.size();
        while (at < raw.size()) {
            size_t end = raw.find('/', at);
            if (end == std::string::npos)
                end = raw.size();
            if (end > at) {
                out += safe_level(raw.substr(at, end - at), decode != 0);
                out.push_back('/');
            }
            at = end + 1;
        }
        if (out.size() > 1)
            out.pop_back();
        return out;
    }

    std::string s(path);
    if (decode)
        decode_escapes(s);
    to_utf8(s, charset);
    return posix_path(s);
}

bool local_level_keeps(char c)
{
    return !ascii_is_control(c) && std::strchr(kLevelUnsafe, c) == nullptr;
}

std::string local_text_escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '/' || c == '%' || local_level_keeps(c)) {
            out.push_back(c);
            continue;
        }
        const auto b = static_cast<unsigned char>(c);
        out.push_back('%');
        out.push_back(kUpperHex[b >> 4]);
        out.push_back(kUpperHex[b & 15]);
    }
    return out;
}

std::string local_level_bytes(std::string_view level)
{
    std::string bytes(level);
    decode_escapes(bytes);
    return bytes;
}

std::string local_level_name(std::string_view level)
{
    return safe_level(std::string(level), true);
}

size_t local_level_disk_size(std::string_view level)
{
    // The name is made as the store makes it: the bound then holds for
    // exactly what is written, and every writer measures alike.
    return safe_level(std::string(level), true).size();
}

// --- Opening -----------------------------------------------------------------

FileHandle open_for_write(const char* path, const char* charset)
{
    return open_named(path, charset, FileOpenMode::Write, "Chyba pri ukladani souboru %s\n");
}

FileHandle open_for_write_report(const char* path, const char* charset)
{
    return open_for_write(path, charset);
}

FileHandle open_for_append(const char* path, const char* charset)
{
    return open_named(path, charset, FileOpenMode::Append, "Chyba pri ukladani souboru %s\n");
}

FileHandle open_for_read(const char* path, const char* charset)
{
    return open_named(path, charset, FileOpenMode::Read, "Chyba pri otevirani souboru %s\n");
}

int remove_file(const char* path, const char* charset)
{
    if (path == nullptr)
        return 0;
    return file_remove(local_file_name(path, charset, 0).c_str());
}

uint32_t file_attributes(const char* path, const char* charset)
{
    if (path == nullptr)
        return FILE_ATTR_INVALID;
    return file_attributes_of(local_file_name(path, charset, 0).c_str());
}

int make_directory(const char* path, const char* charset)
{
    if (path == nullptr)
        return 0;
    return directory_create(local_file_name(path, charset, 0).c_str());
}

// --- Storing -----------------------------------------------------------------

// Where one store writes. A failed store leaves no empty or partial file
// under the copy's name: a new copy is written beside it and renamed over
// it once complete, a numbered copy made for the store is removed, and an
// append is cut back to the bytes the file held before.
//
// Writers of one copy, threads of this run or other running copies of the
// program, exclude each other by a lock on the copy's own file: the file
// written in place, or, while a new copy is written beside it, the earlier
// copy, which keeps that lock until the new one has replaced it.
struct StoreTarget {
    FileHandle handle;
    FileHandle guard;          // the earlier copy, locked, while a new one is written beside it
    std::string real;          // the copy's POSIX name
    std::string beside;        // the file written in its place, when not `real` itself
    std::string shown;         // what messages name
    bool created = false;      // `real` was made by this store (a numbered copy)
    int64_t appended_to = -1;  // an append: the size before it
};

namespace {

// Opens `path` and takes the writers' lock on it. A lock won on a file that
// another writer removed or replaced meanwhile guards nothing: the name is
// then opened again.
FileHandle open_locked(const char* path, FileOpenMode mode)
{
    for (;;) {
        FileHandle h = file_open(path, mode);
        if (!h || !file_lock(h) || file_link_count(h) != 0)
            return h;
        file_close(h);
    }
}

// The first free of the name itself, "1.name", "2.name", ...: each candidate
// is created exclusively, so an existing copy is never overwritten and two
// writers never pick the same name.
void open_preserved(StoreTarget& t, const char* dir, const std::string& used, const char* charset,
                    std::string& chosen)
{
    for (long n = 0;; ++n) {
        std::string candidate = n == 0 ? used : std::to_string(n) + "." + used;
        std::string real = stored_real_name(dir, candidate, charset);
        t.handle = open_locked(real.c_str(), FileOpenMode::CreateNew);
        if (t.handle) {
            chosen = candidate;
            t.shown = composed_path(dir, candidate);
            t.real = real;
            t.created = true;
            return;
        }
        int error = file_last_error();
        FileStatus status;
        bool regular = error == EEXIST && file_stat(real.c_str(), &status) && status.is_regular;
        if (error != EEXIST || (n == 0 && !regular)) {
            t.shown = composed_path(dir, candidate);
            return;
        }
    }
}

void open_for_appending(StoreTarget& t)
{
    t.handle = open_locked(t.real.c_str(), FileOpenMode::Append);
    if (t.handle)
        t.appended_to = file_size(t.handle);
}

// A fresh file in the copy's directory, under a hidden name of its own.
void open_new_beside(StoreTarget& t)
{
    // Exclusive creation keeps writers (of this run or another) apart; the
    // clock only makes a name left over by an ended run unlikely to be met.
    static std::atomic<uint64_t> serial{static_cast<uint64_t>(std::time(nullptr)) << 16};
    const size_t slash = t.real.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : t.real.substr(0, slash + 1);
    for (int tries = 0; tries < 100 && !t.handle; ++tries) {
        t.beside = folder + ".harvel-" + std::to_string(serial++) + ".part";
        t.handle = file_open(t.beside.c_str(), FileOpenMode::CreateNew);
        if (!t.handle && file_last_error() != EEXIST)
            break;
    }
    if (!t.handle)
        t.beside.clear();
}

// Opens where a store that is not an append writes. Only a regular file (or
// none) is replaced so: what else holds the name (a device, a directory) is
// written to, or refuses, as it stands.
void open_beside(StoreTarget& t)
{
    for (int tries = 0; tries < 100; ++tries) {
        // A name nothing holds yet (the common case in a fresh mirror) is
        // written in place: a store that fails removes what it made, and
        // nothing else was there to lose.
        t.handle = open_locked(t.real.c_str(), FileOpenMode::CreateNew);
        if (t.handle) {
            t.created = true;
            return;
        }
        if (file_last_error() != EEXIST)
            return;
        FileStatus status;
        if (file_stat(t.real.c_str(), &status) && !status.is_regular) {
            t.handle = file_open(t.real.c_str(), FileOpenMode::Write);
            return;
        }
        // An earlier copy stays whole until the new one is complete beside it.
        // (One that cannot be read is replaced all the same, unguarded.)
        t.guard = open_locked(t.real.c_str(), FileOpenMode::Read);
        if (t.guard || file_last_error() != ENOENT) {
            open_new_beside(t);
            return;
        }
        // The earlier copy went away meanwhile: the name is free again.
    }
}

// Closes the file and, when every byte went out, puts it under its name;
// otherwise takes back what this store left. True when the copy is stored.
// What this store made and could not complete goes while the lock is
// still held, so that a writer waiting for it finds the name free rather
// than removes a copy made after it.
bool finish_store(StoreTarget& t, bool complete)
{
    if (!complete && t.appended_to >= 0)
        file_truncate(t.handle, t.appended_to);
    if (!complete && t.created)
        file_remove(t.real.c_str());
    bool stored = close_file(t.handle) && complete;
    if (!t.beside.empty()) {
        if (stored)
            stored = file_rename(t.beside.c_str(), t.real.c_str()) == 1;
        if (!stored)
            file_remove(t.beside.c_str());
    } else if (!stored && complete && t.created) {
        file_remove(t.real.c_str());
    }
    if (t.guard)
        file_close(t.guard);
    return stored;
}

}  // namespace

namespace {

// Opens the target of a store of `used` in `dir`: a numbered copy with
// preserve, the existing file with append, else beside an earlier copy.
// Gives the name used back as store_file describes it.
void open_target(StoreTarget& t, const char* dir, std::string used, bool append, std::optional<std::string>* saved_name,
                 const char* charset, const StoreOptions& options)
{
    t.shown = composed_path(dir, used);
    bool taken = false;  // an only-new store found the name held
    if (options.only_new && !append) {
        t.real = stored_real_name(dir, used, charset);
        t.handle = open_locked(t.real.c_str(), FileOpenMode::CreateNew);
        t.created = static_cast<bool>(t.handle);
        taken = !t.handle && file_last_error() == EEXIST;
    } else if (options.preserve_files && !append) {
        std::string chosen = used;
        open_preserved(t, dir, used, charset, chosen);
        if (t.handle && chosen != used && saved_name != nullptr)
            *saved_name = chosen;
    } else {
        t.real = stored_real_name(dir, used, charset);
        if (append)
            open_for_appending(t);
        else
            open_beside(t);
    }
    if (saved_name != nullptr && !(saved_name->has_value() && !(*saved_name)->empty()) && options.give_name_back)
        *saved_name = used;
    if (!t.handle) {
        if (t.guard)
            file_close(t.guard);
        t.guard = FileHandle{};
        if (!taken)
            print_error("Chyba pri ukladani souboru %s\n", display_cut(t.shown).c_str());
    }
}

// What a store returns once its file is closed: 1 when stored (the copy
// then takes the version's time), else 0 after the message.
int end_store(const StoreTarget& t, bool stored, const StoreOptions& options)
{
    if (!stored) {
        print_error("Chyba pri ukladani souboru %s\n", display_cut(t.shown).c_str());
        return 0;
    }
    if (options.modified > 0)
        file_set_modified(t.real.c_str(), options.modified);
    return 1;
}

std::string name_to_use(const char* name, const std::optional<std::string>* saved_name)
{
    const bool holds_name = saved_name != nullptr && saved_name->has_value() && !(*saved_name)->empty();
    return holds_name ? **saved_name : std::string(name != nullptr ? name : "");
}

}  // namespace

int store_file(const char* name, const char* dir, const void* data, int64_t length, int append,
               std::optional<std::string>* saved_name, const char* charset, const StoreOptions& options)
{
    if (length < 0 || (length > 0 && data == nullptr))
        return 0;
    StoreTarget t;
    open_target(t, dir, name_to_use(name, saved_name), append != 0, saved_name, charset, options);
    if (!t.handle)
        return 0;
    const int64_t written = length > 0 ? file_write_all(t.handle, data, static_cast<size_t>(length)) : 0;
    return end_store(t, finish_store(t, written == length), options);
}

StoreStream::StoreStream(std::string name, std::string dir, const char* charset, const StoreOptions& options)
    : name_(std::move(name)), dir_(std::move(dir)), charset_(charset ? charset : ""), options_(options)
{
}

StoreStream::~StoreStream()
{
    if (target_ && target_->handle)
        finish_store(*target_, false);
}

bool StoreStream::write(const void* data, int64_t n)
{
    if (failed_ || finished_ || n < 0 || (n > 0 && data == nullptr))
        return false;
    if (!target_) {
        target_ = std::make_unique<StoreTarget>();
        open_target(*target_, dir_.c_str(), name_, false, &saved_name_, charset_.empty() ? nullptr : charset_.c_str(),
                    options_);
        if (!target_->handle) {
            failed_ = true;
            return false;
        }
    }
    if (n > 0 && file_write_all(target_->handle, data, static_cast<size_t>(n)) != n) {
        print_error("Chyba pri ukladani souboru %s\n", display_cut(target_->shown).c_str());
        finish_store(*target_, false);
        target_->handle = FileHandle{};
        failed_ = true;
        return false;
    }
    written_ += n;
    return true;
}

std::string StoreStream::shown() const { return target_ ? target_->shown : std::string(); }

bool StoreStream::finish()
{
    if (failed_ || finished_ || !target_ || !target_->handle)
        return false;
    finished_ = true;
    const bool stored = end_store(*target_, finish_store(*target_, true), options_) != 0;
    target_->handle = FileHandle{};
    return stored;
}

namespace {

constexpr char kSpoolPrefix[] = ".spool-";

// The spools of this process not yet taken back by their owners: whatever
// is left of them goes when the process ends, however it ends.
struct LiveSpools {
    std::mutex lock;
    std::set<std::string> paths;
};

LiveSpools& live_spools()
{
    // Never destroyed: the exit hook runs after static destructors may have
    // begun.
    static LiveSpools* spools = [] {
        alignas(LiveSpools) static unsigned char storage[sizeof(LiveSpools)];
        return new (storage) LiveSpools();
    }();
    return *spools;
}

void remove_live_spools()
{
    LiveSpools& live = live_spools();
    std::lock_guard<std::mutex> guard(live.lock);
    for (const std::string& path : live.paths)
        file_remove(path.c_str());
    live.paths.clear();
}

void spool_listed(const std::string& path, bool live)
{
    static std::once_flag hooked;
    std::call_once(hooked, [] { platform_add_exit_hook(remove_live_spools); });
    LiveSpools& spools = live_spools();
    std::lock_guard<std::mutex> guard(spools.lock);
    if (live)
        spools.paths.insert(path);
    else
        spools.paths.erase(path);
}

// The process that made a spool, by its name ".spool-<pid>-..."; 0 when
// the name tells none.
int64_t spool_owner(const std::string& name)
{
    int64_t pid = 0;
    for (size_t i = sizeof kSpoolPrefix - 1; i < name.size() && name[i] != '-'; ++i) {
        if (name[i] < '0' || name[i] > '9' || pid > INT32_MAX)
            return 0;
        pid = pid * 10 + (name[i] - '0');
    }
    return pid;
}

}  // namespace

std::unique_ptr<BodySpool> BodySpool::create()
{
    const std::string root = file_root_prefix();
    if (root.empty())
        return nullptr;
    const auto stamp = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::string base = root + kSpoolPrefix + std::to_string(platform_process_id()) + "-" + std::to_string(stamp);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = base + "-" + std::to_string(attempt);
        // Listed before it exists, so that no exit can come between.
        spool_listed(path, true);
        FileHandle h = file_open(path.c_str(), FileOpenMode::CreateNew);
        if (h)
            return std::make_unique<BodySpool>(Made{}, path, h);
        spool_listed(path, false);
        if (file_last_error() != EEXIST)
            return nullptr;
    }
    return nullptr;
}

BodySpool::~BodySpool()
{
    if (handle_)
        file_close(handle_);
    if (!placed_)
        file_remove(path_.c_str());
    spool_listed(path_, false);
}

int spools_remove_left_over()
{
    const std::string root = file_root_prefix();
    if (root.empty())
        return 0;
    int removed = 0;
    for (const std::string& name : directory_names(root.c_str())) {
        if (name.compare(0, sizeof kSpoolPrefix - 1, kSpoolPrefix) != 0)
            continue;
        const int64_t owner = spool_owner(name);
        if (owner == platform_process_id() || platform_process_running(owner))
            continue;
        removed += file_remove((root + name).c_str());
    }
    return removed;
}

bool BodySpool::writable()
{
    if (handle_)
        return true;
    // Not opened for appending: the system copies only to a file written
    // at its position.
    handle_ = file_open(path_.c_str(), FileOpenMode::Update);
    if (handle_ && file_seek(handle_, size_, SEEK_SET) == size_)
        return true;
    seal();
    return false;
}

bool BodySpool::write(const void* data, int64_t n)
{
    if (placed_ || n < 0 || (n > 0 && data == nullptr) || !writable())
        return false;
    if (n > 0 && file_write_all(handle_, data, static_cast<size_t>(n)) != n) {
        // A short write is taken back: the spool holds whole writes only.
        file_truncate(handle_, size_);
        file_seek(handle_, size_, SEEK_SET);
        return false;
    }
    size_ += n;
    return true;
}

void BodySpool::seal()
{
    if (handle_)
        file_close(handle_);
    handle_ = FileHandle{};
}

namespace {

// Reads the file at `path` from `offset` on a block at a time and hands each
// block to sink(data, n), which tells whether it took it: `n` bytes, or all
// up to the end when `n` is below 0. False when the file ends before `n`
// bytes, a read fails or the sink refuses a block.
template <class Sink>
bool read_blocks(const std::string& path, int64_t offset, int64_t n, Sink&& sink, bool release = false)
{
    FileHandle from = file_open(path.c_str(), release ? FileOpenMode::Update : FileOpenMode::Read);
    if (!from)
        return false;
    std::vector<char> block(size_t{1} << 20);
    bool ok = file_seek(from, offset, SEEK_SET) >= 0;
    for (int64_t left = n, at = offset; ok && left != 0;) {
        const size_t want = left < 0 ? block.size() : static_cast<size_t>(std::min<int64_t>(left, block.size()));
        const int64_t got = file_read(from, block.data(), want);
        if (got <= 0) {
            ok = got == 0 && left < 0;
            break;
        }
        ok = sink(block.data(), got);
        // With `release` the block read gives its room back (see
        // StoreOptions::consume_spool); where it cannot, it stays.
        if (ok && release)
            file_release_range(from, at, got);
        at += got;
        if (left > 0)
            left -= got;
    }
    file_close(from);
    return ok;
}

}  // namespace

std::optional<bool> BodySpool::copy_inside(const BodySpool& other, int64_t offset, int64_t n)
{
    if (placed_ || !writable())
        return false;
    FileHandle from = file_open(other.path_.c_str(), FileOpenMode::Read);
    if (!from)
        return false;
    const int64_t copied = file_copy_range(from, offset, handle_, n);
    file_close(from);
    if (copied < 0)
        return std::nullopt;
    if (copied == n) {
        size_ += n;
        return true;
    }
    // A short copy is taken back: the spool holds whole appends only.
    file_truncate(handle_, size_);
    file_seek(handle_, size_, SEEK_SET);
    return false;
}

bool BodySpool::append_from(const BodySpool& other, int64_t offset, int64_t n)
{
    if (offset < 0 || offset > other.size_)
        return false;
    if (n < 0 || n > other.size_ - offset)
        n = other.size_ - offset;
    if (n == 0)
        return true;
    // A copy inside the system spares a pass of every byte through memory.
    if (const std::optional<bool> copied = copy_inside(other, offset, n))
        return *copied;
    return read_blocks(other.path_, offset, n, [&](const char* data, int64_t k) { return write(data, k); });
}

bool BodySpool::consume_from(BodySpool& other)
{
    if (other.size_ == 0)
        return true;
    return read_blocks(
        other.path_, 0, other.size_, [&](const char* data, int64_t k) { return write(data, k); }, true);
}

std::string BodySpool::read(int64_t offset, int64_t n) const
{
    std::string out;
    if (offset < 0 || offset >= size_ || n <= 0)
        return out;
    n = std::min(n, size_ - offset);
    if (!read_blocks(path_, offset, n, [&](const char* data, int64_t k) {
            out.append(data, static_cast<size_t>(k));
            return true;
        }))
        out.clear();
    return out;
}

int store_spooled(const char* name, const char* dir, BodySpool& spool, int64_t skip, int append,
                  std::optional<std::string>* saved_name, const char* charset, const StoreOptions& options)
{
    if (skip < 0 || skip > spool.size())
        return 0;
    StoreTarget t;
    open_target(t, dir, name_to_use(name, saved_name), append != 0, saved_name, charset, options);
    if (!t.handle)
        return 0;
    bool written = false;
    // A part is copied while its spool goes on with the next attempt; one
    // whose spool is of no further use is moved into place as a whole copy
    // is.
    if (append == 0 && skip == 0 && !spool.placed_ && (!options.only_new || options.consume_spool)) {
        // The spool becomes the copy: renamed over the file the target made
        // for it (beside an earlier copy, or under the name itself).
        spool.seal();
        const std::string& into = t.beside.empty() ? t.real : t.beside;
        written = file_rename(spool.path_.c_str(), into.c_str()) == 1;
        spool.placed_ = written;
        if (written)
            spool_listed(spool.path_, false);
    }
    if (!written)
        written = read_blocks(
            spool.path_, skip, -1,
            [&](const char* data, int64_t k) { return file_write_all(t.handle, data, static_cast<size_t>(k)) == k; },
            options.consume_spool);
    return end_store(t, finish_store(t, written), options);
}

int is_regular_file(const char* path, const char* charset)
{
    if (path == nullptr)
        return 0;
    FileStatus status;
    return file_stat(local_file_name(path, charset, 1).c_str(), &status) && status.is_regular ? 1 : 0;
}

// --- Dates ---------------------------------------------------------------------

std::string http_date(const CalendarTime* t)
{
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (t == nullptr || t->day_of_week < 0 || t->day_of_week > 6 || t->month < 1 || t->month > 12)
        return std::string();
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t->day_of_week], t->day,
                  kMonths[t->month - 1], t->year, t->hour, t->minute, t->second);
    return text;
}

CalendarTime calendar_time_utc(int64_t seconds)
{
    CalendarTime t;
    std::time_t when = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (gmtime_r(&when, &parts) == nullptr)
        return t;
    t.year = parts.tm_year + 1900;
    t.month = parts.tm_mon + 1;
    t.day_of_week = parts.tm_wday;
    t.day = parts.tm_mday;
    t.hour = parts.tm_hour;
    t.minute = parts.tm_min;
    t.second = parts.tm_sec;
    return t;
}

// --- Small file I/O ----------------------------------------------------------

int64_t write_text(FileHandle h, const char* text, const char* name)
{
    if (!h || text == nullptr)
        return 0;
    size_t n = std::strlen(text);
    int64_t written = file_write_all(h, text, n);
    if (written != static_cast<int64_t>(n))
        print_error("Chyba pri ukladani souboru %s\n", display_cut(name != nullptr ? name : "").c_str());
    return written;
}

ReadLineResult* read_line(ReadLineResult* out, FileHandle h, char* buf, int max)
{
    if (out == nullptr)
        return nullptr;
    *out = ReadLineResult{};
    if (!h || buf == nullptr || max < 1) {
        if (buf != nullptr && max >= 1)
            buf[0] = '\0';
        return out;
    }
    int stored = 0;
    while (stored < max - 1) {
        char c;
        int64_t got = file_read(h, &c, 1);
        if (got < 0) {
            buf[0] = '\0';
            out->error = file_last_error();
            return out;
        }
        if (got == 0) {
            buf[stored] = '\0';
            out->length = stored;
            out->at_end = 1;
            return out;
        }
        buf[stored++] = c;
        if (c == '\n')
            break;
    }
    buf[stored] = '\0';
    out->length = stored;
    return out;
}

int at_end_of_file(FileHandle h)
{
    int64_t at = file_tell(h);
    int64_t size = file_size(h);
    return at >= 0 && size >= 0 && at >= size ? 1 : 0;
}

int close_file(FileHandle h)
{
    if (!h)
        return 0;
    if (!file_close(h)) {
        print_error("Soubor nelze ulozit. Malo mista na disku?\n");
        return 0;
    }
    return 1;
}
