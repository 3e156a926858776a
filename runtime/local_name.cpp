#include "runtime/local_name.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <mutex>

#include "platform/files.h"
#include "runtime/address.h"
#include "runtime/ascii.h"
#include "runtime/charsets.h"
#include "runtime/crc32.h"
#include "runtime/file_store.h"
#include "runtime/strings.h"
#include "runtime/url.h"

namespace {

std::string normalised(const std::optional<std::string>& text, const std::vector<std::string>* ignored)
{
    if (!text || text->empty())
        return std::string();
    std::string out = *text;
    query_normalize(out, kQuerySeparators, 2, ignored);
    return out;
}

// Whether byte `at` of `level` may begin the kept prefix's end: never inside
// a percent escape nor inside a sequence of a UTF-8 level (the 8-bit bytes
// of any other level each stand alone).
bool cut_allowed(std::string_view level, bool utf8, size_t at)
{
    if (at >= level.size())
        return true;
    if (utf8 && (static_cast<unsigned char>(level[at]) & 0xC0) == 0x80)
        return false;
    for (size_t back = 1; back <= 2 && back <= at; ++back)
        if (level[at - back] == '%')
            return false;
    return true;
}

// The names claimed in this run, each with the address that holds it. Every
// stored copy claims its name, so both are kept as 64-bit hashes: a whole
// site's names then cost a few bytes each, and two different texts meet on
// one hash about once in 10^11 runs of 20,000 names.
struct Claims {
    std::mutex lock;
    std::unordered_map<uint64_t, uint64_t> owners;
    // The names taken by an address with its type's extension added, each
    // with that address, and the names met as an address's own: a name
    // given for a type never becomes another address's own name, nor the
    // other way round (see local_name_typed).
    std::unordered_map<uint64_t, uint64_t> typed;
    std::unordered_set<uint64_t> own;
};

uint64_t text_hash(std::string_view text)
{
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (const char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

Claims& claims()
{
    static Claims c;
    return c;
}

// The settings for `address`, its own local-name text, and the claim keys
// of a text of its site and of the address as an owner.
struct OwnName {
    LocalNameSettings names;
    std::string text;
    uint64_t owner = 0;
};

// The owner of the address whose own local-name text is `own_text`.
std::string owner_text(const Address& address, const std::string& own_text)
{
    return address.scheme + "://" + address.host + ":" + std::to_string(address.port) + own_text;
}

OwnName own_name(const Address& address, const LocalNameSettings& settings)
{
    OwnName own;
    own.names = local_name_settings_for(settings, address.scheme, address.path);
    own.text = local_name_of(address.path, address.query, address.post_data, std::nullopt, own.names);
    own.owner = text_hash(owner_text(address, own.text));
    return own;
}

uint64_t place_key(const Address& address, const std::string& text, const LocalNameSettings& names)
{
    return text_hash(local_name_claim_place(address, text, nullptr, names));
}

// What stands under a name of a site's tree: a copy, or a directory of
// copies.
enum class LevelKind : uint8_t { File, Directory };

// The kind each name of the run was taken for (local_name_settled), by the
// hash of its name on disk, as the claims are kept.
struct TakenLevels {
    std::mutex lock;
    std::unordered_map<uint64_t, LevelKind> kinds;
};

TakenLevels& taken_levels()
{
    static TakenLevels t;
    return t;
}

// Whether a level (or a whole name: each of its levels then) surely fits
// kLocalLevelMax bytes on the file system without being measured: decoding
// never lengthens it, and each of its bytes becomes at most three bytes on
// disk (an escape; an empty level one "_").
bool level_surely_fits(std::string_view level)
{
    return level.size() <= kLocalLevelMax / 3;
}

// `text` with each '%' and two hexadecimal digits read as the byte they
// name.
std::string escapes_read(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The decimal number `digits` plus one.
std::string plus_one(std::string digits)
{
    size_t at = digits.size();
    while (at > 0 && digits[at - 1] == '9')
        digits[--at] = '0';
    if (at == 0)
        digits.insert(digits.begin(), '1');
    else
        ++digits[at - 1];
    return digits;
}

// `text` as the text of one level: its '/' and every character a file name
// cannot hold written as escapes, which the level's name reads as those
// characters.
std::string one_level(std::string_view text)
{
    std::string level;
    level.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '/')
            level += "%2F";
        else
            level.push_back(c);
    }
    return local_text_escaped(level);
}

// The directory levels `head` (each followed by '/') of a site whose
// directories are copied as listing pages, each named by
// local_name_listed_file.
std::string listed_levels(std::string_view head, std::string_view default_page)
{
    std::string out;
    out.reserve(head.size() + 4);
    size_t at = 0;
    for (size_t slash = head.find('/'); slash != std::string_view::npos; slash = head.find('/', at)) {
        const std::string_view level = head.substr(at, slash - at);
        if (!level.empty())
            out += local_name_listed_file(level, default_page);
        out.push_back('/');
        at = slash + 1;
    }
    out.append(head.substr(at));
    return out;
}

// The text of a level whose bytes are `bytes`: escapes that read back to
// exactly them, as the store reads a level.
std::string level_of_bytes(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size() + 8);
    for (const char c : bytes) {
        if (c == '%')
            text += "%25";
        else if (c == '/')
            text += "%2F";
        else
            text.push_back(c);
    }
    return text;
}

// The kind the name `real` (a name on disk) is taken for: the one it was
// taken for earlier in the run, else that of the entry standing under it,
// else `wanted`. The answer is kept for the rest of the run.
LevelKind level_taken(const std::string& real, LevelKind wanted)
{
    TakenLevels& t = taken_levels();
    const uint64_t key = text_hash(real);
    {
        std::lock_guard<std::mutex> guard(t.lock);
        const auto it = t.kinds.find(key);
        if (it != t.kinds.end())
            return it->second;
    }
    // Looked at outside the lock: the first answer taken stands.
    FileStatus status;
    LevelKind standing = wanted;
    if (file_stat(real.c_str(), &status))
        standing = status.is_directory ? LevelKind::Directory : LevelKind::File;
    std::lock_guard<std::mutex> guard(t.lock);
    return t.kinds.emplace(key, standing).first->second;
}

// The kind the name `text` (a local-name text) of the site is taken for,
// as level_taken gives it.
LevelKind text_taken(std::string_view scheme, std::string_view host, int port, const std::string& text,
                     const LocalNameSettings& settings, LevelKind wanted)
{
    const LocalPlace place = local_name_place(scheme, host, port, text, nullptr, settings, false);
    return level_taken(local_name_real(place.dir, place.file, nullptr), wanted);
}

// `text` settled (local_name_settled).
std::string settled_text(std::string_view scheme, std::string_view host, int port, const std::string& text,
                         const LocalNameSettings& settings)
{
    if (settings.flat || ascii_equal_ci(scheme, "FTP"))
        return text;
    std::string out;
    out.reserve(text.size() + 8);
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('/', at);
        const bool last = end == std::string::npos;
        if (last)
            end = text.size();
        const std::string_view level = std::string_view(text).substr(at, end - at);
        if (!level.empty()) {
            const LevelKind kind = last ? LevelKind::File : LevelKind::Directory;
            std::string name = local_name_own_level(level);
            // Held by the other kind: the name aside, taken for this one.
            if (text_taken(scheme, host, port, out + name, settings, kind) != kind) {
                name = local_name_aside_level(name);
                text_taken(scheme, host, port, out + name, settings, kind);
            }
            out += name;
        }
        if (!last)
            out.push_back('/');
        at = end + 1;
    }
    return out;
}

bool copy_status(const LocalCopyAddress& a, const LocalNameSettings& settings, const char* charset,
                 FileStatus* status)
{
    const std::string text = local_copy_name(a, settings);
    const LocalPlace place = local_name_place(a.scheme, a.host, a.port, text, charset, settings, false);
    const std::string real = local_name_real(place.dir, place.file, charset);
    return file_stat(real.c_str(), status) && status->is_regular;
}

}  // namespace

LocalNameParams local_name_params(const std::optional<std::string>& query, const std::optional<std::string>& post,
                                  const LocalNameSettings& settings)
{
    return LocalNameParams{normalised(query, settings.ignore_get_params),
                           normalised(post, settings.ignore_post_params)};
}

std::string local_name_crc(const std::string& text)
{
    return std::to_string(static_cast<int32_t>(crc32_string(text)));
}

std::string local_name_query(const std::string& normalised_query)
{
    return one_level(normalised_query);
}

std::string local_name_text(std::string_view path, const LocalNameParams& params,
                            const std::optional<std::string>& file_name, const LocalNameSettings& settings)
{
    const size_t slash = path.rfind('/');
    const std::string_view head = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
    std::string file(file_name ? std::string_view(*file_name)
                               : (slash == std::string_view::npos ? path : path.substr(slash + 1)));
    // A directory address, with or without a query, names its default page.
    if (file.empty())
        file = settings.default_page;
    else if (settings.listed_file && !file_name)
        file = local_name_listed_file(file, settings.default_page);

    std::string text;
    text.reserve(head.size() + file.size() + params.query.size() + 24);
    if (settings.listed_site)
        text += listed_levels(head, settings.default_page);
    else
        text += head;
    if (settings.adjust_html && (!params.query.empty() || !params.post.empty())) {
        if (!params.query.empty())
            text += local_name_crc(params.query);
        if (!params.post.empty())
            text += local_name_crc(params.post);
        text += file;
    } else if (!params.query.empty()) {
        text += file;
        text += kLocalQueryMark;
        text += local_name_query(params.query);
    } else {
        text += file;
    }
    // A short name is left as it is, without a copy.
    if (level_surely_fits(text))
        return text;
    return local_name_short_levels(text);
}

std::string local_name_of(std::string_view path, const std::optional<std::string>& query,
                          const std::optional<std::string>& post, const std::optional<std::string>& file_name,
                          const LocalNameSettings& settings)
{
    return local_name_text(path, local_name_params(query, post, settings), file_name, settings);
}

LocalNameSettings local_name_settings_for(LocalNameSettings settings, std::string_view scheme, std::string_view path)
{
    settings.listed_site = ascii_equal_ci(scheme, "FTP");
    settings.listed_file = settings.listed_site && !path.empty() && path.back() != '/';
    return settings;
}

std::string local_name_listed_file(std::string_view segment, std::string_view default_page)
{
    if (default_page.empty())
        return std::string(segment);
    const std::string name = escapes_read(segment);
    if (name == default_page)
        return "1." + std::string(default_page);
    const size_t digits = name.find_first_not_of("0123456789");
    const bool numbered = digits > 0 && digits != std::string::npos && name[0] != '0' && name[digits] == '.' &&
                          std::string_view(name).substr(digits + 1) == default_page;
    if (!numbered)
        return std::string(segment);
    return plus_one(name.substr(0, digits)) + "." + std::string(default_page);
}

std::string local_name_own_level(std::string_view level)
{
    if (level.find('~') == std::string_view::npos && level.find('%') == std::string_view::npos)
        return std::string(level);
    const std::string bytes = local_level_bytes(level);
    const size_t digits = bytes.find_first_not_of("0123456789", 1);
    const bool aside_form = bytes.size() > 2 && bytes[0] == '~' && bytes[1] != '0' && digits > 1 &&
                            digits != std::string::npos && bytes[digits] == '.';
    if (!aside_form)
        return std::string(level);
    return local_name_short_level("~" + plus_one(bytes.substr(1, digits - 1)) + level_of_bytes(bytes.substr(digits)));
}

std::string local_name_aside_level(std::string_view own)
{
    return local_name_short_level("~1." + std::string(own));
}

std::string local_name_settled(std::string_view scheme, std::string_view host, int port, const std::string& text,
                               const LocalNameSettings& settings)
{
    return settled_text(scheme, host, port, text, settings);
}

std::string local_name_settled(const Address& address, const std::string& text, const LocalNameSettings& settings)
{
    std::string settled = local_name_settled(address.scheme, address.host, address.port, text, settings);
    if (!settings.typed_names)
        return settled;
    const OwnName own = own_name(address, settings);
    if (text != own.text)
        return settled;
    const uint64_t key = place_key(address, text, own.names);
    {
        Claims& c = claims();
        std::lock_guard<std::mutex> guard(c.lock);
        const auto it = c.typed.find(key);
        if (it == c.typed.end() || it->second == own.owner) {
            c.own.insert(key);
            return settled;
        }
    }
    // Another address took this name for its type first, and links to it
    // may be written already: this address's copy stands aside.
    const size_t cut = settled.rfind('/') + 1;
    settled.replace(cut, std::string::npos, local_name_aside_level(std::string_view(settled).substr(cut)));
    text_taken(address.scheme, address.host, address.port, settled, own.names, LevelKind::File);
    return settled;
}

std::optional<std::string> local_name_typed(const Address& address, std::string_view content_type,
                                            const LocalNameSettings& settings)
{
    const size_t slash = address.path.rfind('/');
    const std::string_view segment = slash == std::string::npos ? std::string_view(address.path)
                                                                : std::string_view(address.path).substr(slash + 1);
    std::optional<std::string> typed = local_name_with_type_extension(segment, content_type);
    if (!typed || !settings.typed_names)
        return std::nullopt;
    const OwnName own = own_name(address, settings);
    const uint64_t key =
        place_key(address, local_name_of(address.path, address.query, address.post_data, typed, own.names), own.names);
    Claims& c = claims();
    std::lock_guard<std::mutex> guard(c.lock);
    const auto it = c.typed.find(key);
    if (it != c.typed.end())
        return it->second == own.owner ? typed : std::nullopt;
    const auto held = c.owners.find(key);
    if (c.own.count(key) != 0 || (held != c.owners.end() && held->second != own.owner))
        return std::nullopt;
    c.typed.emplace(key, own.owner);
    return typed;
}

std::string local_name_short_level(std::string_view level)
{
    if (level_surely_fits(level) || local_level_disk_size(level) <= kLocalLevelMax)
        return std::string(level);
    // The prefix is short enough that even bytes that are not UTF-8, each
    // written as a three-byte escape on disk, keep the level in bounds.
    constexpr size_t kPrefix = 64;
    constexpr size_t kExtensionMax = 16;
    const bool utf8 = is_utf8(level) != 0;
    size_t cut = kPrefix;
    while (cut > 0 && !cut_allowed(level, utf8, cut))
        --cut;
    std::string ext;
    const size_t dot = level.rfind('.');
    if (dot != std::string_view::npos && level.size() - dot <= kExtensionMax &&
        level.find_first_of("%?", dot) == std::string_view::npos)
        ext = level.substr(dot);
    char crc[16];
    std::snprintf(crc, sizeof crc, "-%08x", static_cast<unsigned>(crc32_string(std::string(level))));
    return std::string(level.substr(0, cut)) + crc + ext;
}

std::string local_name_short_levels(std::string_view text)
{
    if (level_surely_fits(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('/', at);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view level = text.substr(at, end - at);
        if (level_surely_fits(level))
            out.append(level);
        else
            out += local_name_short_level(level);
        if (end < text.size())
            out.push_back('/');
        at = end + 1;
    }
    return out;
}

std::optional<std::string> local_name_with_type_extension(std::string_view segment, std::string_view content_type)
{
    std::string type(content_type);
    string_trim(type);
    const char* ext = type.empty() ? nullptr : mime_type_to_extension(type);
    if (ext == nullptr)
        return std::nullopt;
    const size_t dot = segment.rfind('.');
    if (dot != std::string_view::npos && mime_type_has_extension(type, segment.substr(dot)))
        return std::nullopt;
    return std::string(segment) + ext;
}

std::string local_name_clean_file(std::string name)
{
    for (char& c : name)
        if (c == '/' || c == '\\' || ascii_is_control(c))
            c = '_';
    if (name.find_first_not_of('.') == std::string::npos)
        for (char& c : name)
            c = '_';
    return name;
}

std::optional<std::string> local_name_reply_file(std::string_view proposed)
{
    const size_t cut = proposed.find_last_of("/\\");
    std::string_view name = cut == std::string_view::npos ? proposed : proposed.substr(cut + 1);
    const size_t first = name.find_first_not_of(' ');
    if (first == std::string_view::npos)
        return std::nullopt;
    name = name.substr(first, name.find_last_not_of(' ') + 1 - first);
    if (name == "." || name == "..")
        return std::nullopt;
    return local_name_clean_file(std::string(name));
}

namespace {

// Whether a byte of a stored name stands in a link as it is.
bool link_keeps(unsigned char c)
{
    if (c <= 0x20 || c >= 0x7f)
        return false;
    return std::strchr("%#?\"'&<>()[]{}|\\^`", c) == nullptr;
}

// The bytes that local_level_name leaves as they are (no escape to decode,
// nothing for the file system to refuse) and that a link keeps as they
// are: a level of only these is its own link text.
const std::array<bool, 256> kPlainLevelByte = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[static_cast<size_t>(c)] =
            link_keeps(static_cast<unsigned char>(c)) && local_level_keeps(static_cast<char>(c));
    return table;
}();

bool plain_level(std::string_view level)
{
    for (const char c : level)
        if (!kPlainLevelByte[static_cast<unsigned char>(c)])
            return false;
    return true;
}

void append_link_level(std::string& out, const std::string& name)
{
    static const char kHex[] = "0123456789ABCDEF";
    for (const char ch : name) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (link_keeps(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
}

}  // namespace

std::string local_name_link(std::string_view text)
{
    const size_t hash = text.find('#');
    const std::string_view levels = text.substr(0, hash);
    std::string out;
    out.reserve(text.size() + 16);
    size_t at = 0;
    while (at <= levels.size()) {
        size_t end = levels.find('/', at);
        if (end == std::string_view::npos)
            end = levels.size();
        const std::string_view level = levels.substr(at, end - at);
        if (level.empty() || level == "." || level == ".." || plain_level(level))
            out.append(level);
        else
            append_link_level(out, local_level_name(level));
        if (end < levels.size())
            out.push_back('/');
        at = end + 1;
    }
    if (hash != std::string_view::npos)
        out.append(text.substr(hash));
    return out;
}

bool local_name_into_directory(const Address& from, const Address& to, std::string_view default_page)
{
    const std::string& path = from.path;
    if (path.empty() || path.back() == '/' || from.query.value_or("") != "" || to.query.value_or("") != "")
        return false;
    if (!ascii_equal_ci(from.scheme, to.scheme) || !ascii_equal_ci(from.host, to.host) || from.port != to.port)
        return false;
    if (to.path.size() <= path.size() || to.path.compare(0, path.size(), path) != 0 || to.path[path.size()] != '/')
        return false;
    const std::string_view rest = std::string_view(to.path).substr(path.size() + 1);
    return rest.empty() || (!default_page.empty() && rest.find('/') == std::string_view::npos &&
                            rest.substr(0, default_page.size()) == default_page);
}

LocalPlace local_name_place(std::string_view scheme, std::string_view host, int port, const std::string& text,
                            const char* charset, const LocalNameSettings& settings, bool create)
{
    // The scheme and host directories are made even when no directory
    // structure is kept: every site's copies live in its own directory.
    const std::string scheme_text(scheme);
    const std::string host_text(host);
    const std::string site = host_directory(scheme_text.c_str(), host_text.c_str(), port, create ? 0 : 1, charset);
    std::string full = text;
    if (full.empty() || full[0] != '/')
        full.insert(full.begin(), '/');
    const LocalPath lp = make_local_path(site, full.data(), (settings.flat || !create) ? 1 : 0, charset);
    LocalPlace place;
    place.file = lp.file.empty() ? std::string(settings.default_page) : lp.file;
    place.dir = settings.flat ? lp.root : lp.dir;
    if (!place.dir.empty() && place.dir.back() == '/')
        place.dir.pop_back();
    place.created = lp.created;
    return place;
}

LocalPlace local_name_place(const Address& address, const std::string& text, const char* charset,
                            const LocalNameSettings& settings, bool create)
{
    return local_name_place(address.scheme, address.host, address.port, text, charset, settings, create);
}

std::string local_name_real(const std::string& dir, const std::string& name, const char* charset)
{
    // The name is one level, as the store takes it: a '/' in it is a
    // character of the name.
    return local_file_name(dir + "/" + one_level(name), charset, 1);
}

std::string local_copy_name(const LocalCopyAddress& a, const LocalNameSettings& settings)
{
    const LocalNameSettings names = local_name_settings_for(settings, a.scheme, a.path);
    return local_name_settled(a.scheme, a.host, a.port, local_name_of(a.path, a.query, a.post_data, a.file_name, names),
                              names);
}

int64_t local_copy_size(const LocalCopyAddress& a, const LocalNameSettings& settings, const char* charset)
{
    FileStatus status;
    return copy_status(a, settings, charset, &status) ? status.size : 0;
}

std::string local_copy_time(const LocalCopyAddress& a, const LocalNameSettings& settings, const char* charset)
{
    FileStatus status;
    if (!copy_status(a, settings, charset, &status))
        return std::string();
    CalendarTime t = calendar_time_utc(status.created);
    return http_date(&t);
}

bool local_name_claim(const std::string& place, std::string_view owner, bool force)
{
    Claims& c = claims();
    std::lock_guard<std::mutex> guard(c.lock);
    const uint64_t who = text_hash(owner);
    auto [it, added] = c.owners.emplace(text_hash(place), who);
    if (added || it->second == who)
        return true;
    if (!force)
        return false;
    it->second = who;
    return true;
}

std::string local_name_owner(const Address& address, const LocalNameSettings& settings)
{
    const LocalNameSettings names = local_name_settings_for(settings, address.scheme, address.path);
    return owner_text(address, local_name_of(address.path, address.query, address.post_data, std::nullopt, names));
}

std::string local_name_claim_place(const Address& address, const std::string& text, const char* charset,
                                   const LocalNameSettings& settings)
{
    const LocalPlace p = local_name_place(address, text, charset, settings, false);
    return p.dir + "/" + p.file;
}

void local_names_forget()
{
    {
        Claims& c = claims();
        std::lock_guard<std::mutex> guard(c.lock);
        c.owners.clear();
        c.typed.clear();
        c.own.clear();
    }
    TakenLevels& t = taken_levels();
    std::lock_guard<std::mutex> guard(t.lock);
    t.kinds.clear();
}
