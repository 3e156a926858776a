// The local names of server-given names: an address's path, query and POST
// data, and a file name a reply proposed, turned into the text that names
// the copy; each level of it named on disk, and the link that names it. A
// link, once a browser decodes its escapes, must name exactly the file the
// store made; no level may climb out, hold a separator or a control byte;
// two levels of different bytes never share a name.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "runtime/ascii.h"
#include "runtime/file_store.h"
#include "runtime/local_name.h"

namespace {

// What a browser makes of a link's escapes.
std::string unescaped(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

void check_level(const std::string& level)
{
    if (level.empty() || level == "." || level == "..")
        __builtin_trap();
    for (char c : level)
        if (c == '/' || c == '\\' || ascii_is_control(c))
            __builtin_trap();
}

// Every level of the link decodes to the name the store gives that level.
void check_link(const std::string& text)
{
    const std::string link = local_name_link(text);
    const std::string levels = text.substr(0, text.find('#'));
    const std::string link_levels = link.substr(0, link.find('#'));
    size_t at = 0;
    size_t link_at = 0;
    while (at <= levels.size()) {
        size_t end = levels.find('/', at);
        if (end == std::string::npos)
            end = levels.size();
        size_t link_end = link_levels.find('/', link_at);
        if (link_end == std::string::npos)
            link_end = link_levels.size();
        const std::string level = levels.substr(at, end - at);
        const std::string written = link_levels.substr(link_at, link_end - link_at);
        if (level.empty() || level == "." || level == "..") {
            if (written != level)
                __builtin_trap();
        } else {
            const std::string stored = local_level_name(level);
            check_level(stored);
            if (unescaped(written) != stored)
                __builtin_trap();
            for (char c : written)
                if (c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '&' ||
                    static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
                    __builtin_trap();
        }
        at = end + 1;
        link_at = link_end + 1;
    }
}

// The level text whose escapes decode to exactly `bytes`: every byte escaped.
std::string all_escaped(const std::string& bytes)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
    return out;
}

// Whether the store names a decoded level by all of its bytes (no "." or
// ".." neutralised, not empty, no NUL escape that is never decoded):
// separators, unsafe characters and control bytes are escapes of their own.
bool named_without_loss(const std::string& bytes)
{
    if (bytes.empty() || bytes == "." || bytes == "..")
        return false;
    return bytes.find('\0') == std::string::npos;
}

// Two different levels never share a name.
void check_apart(const std::string& a, const std::string& b)
{
    if (a == b || !named_without_loss(a) || !named_without_loss(b))
        return;
    if (local_level_name(all_escaped(a)) == local_level_name(all_escaped(b)))
        __builtin_trap();
}

// A level's own name and any name aside are apart on disk; two levels of
// different bytes keep their own names and their names aside apart.
void check_own_and_aside(const std::string& a, const std::string& b)
{
    const std::string own_a = local_name_own_level(all_escaped(a));
    const std::string own_b = local_name_own_level(all_escaped(b));
    if (local_level_name(own_a).rfind("~1.", 0) == 0)
        __builtin_trap();
    if (local_level_name(local_name_aside_level(own_a)) == local_level_name(own_b))
        __builtin_trap();
    if (a == b || !named_without_loss(a) || !named_without_loss(b) || a.size() > 64 || b.size() > 64)
        return;
    if (local_level_name(own_a) == local_level_name(own_b) ||
        local_level_name(local_name_aside_level(own_a)) == local_level_name(local_name_aside_level(own_b)))
        __builtin_trap();
}

// The levels of a settled text as they stand on disk.
std::vector<std::string> disk_levels(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('/', at);
        if (end == std::string::npos)
            end = text.size();
        if (end > at)
            out.push_back(local_level_name(text.substr(at, end - at)));
        at = end + 1;
    }
    return out;
}

// No name is both a copy and a directory of copies, whichever text comes
// first, and a text named twice is named alike.
void check_settled(const std::string& a, const std::string& b)
{
    // A text that ends in '/' names a directory: the rule is given none.
    if (a.empty() || b.empty() || a.back() == '/' || b.back() == '/')
        return;
    LocalNameSettings settings;
    settings.default_page = "index.html";
    const std::string first = local_name_settled("HTTP", "h", 80, a, settings);
    const std::vector<std::string> file_a = disk_levels(first);
    const std::vector<std::string> file_b = disk_levels(local_name_settled("HTTP", "h", 80, b, settings));
    if (local_name_settled("HTTP", "h", 80, a, settings) != first)
        __builtin_trap();
    const auto below = [](const std::vector<std::string>& file, const std::vector<std::string>& other) {
        return file.size() < other.size() && std::equal(file.begin(), file.end(), other.begin());
    };
    if (below(file_a, file_b) || below(file_b, file_a))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::quiet_console();
    FuzzedDataProvider in(data, size);
    fuzz::ConfigScope scope;
    LocalNameSettings settings;
    settings.adjust_html = in.ConsumeBool();
    settings.default_page = "index.html";
    const bool with_query = in.ConsumeBool();
    const bool with_post = in.ConsumeBool();
    const bool with_file = in.ConsumeBool();
    const std::string path = in.ConsumeRandomLengthString(512);
    std::optional<std::string> query;
    std::optional<std::string> post;
    std::optional<std::string> file;
    if (with_query)
        query = in.ConsumeRandomLengthString(128);
    if (with_post)
        post = in.ConsumeRandomLengthString(64);
    if (with_file) {
        file = local_name_reply_file(in.ConsumeRandomLengthString(128));
        if (file)
            for (char c : *file)
                if (c == '/' || c == '\\')
                    __builtin_trap();
    }
    check_apart(in.ConsumeRandomLengthString(64), in.ConsumeRandomLengthString(64));
    check_own_and_aside(in.ConsumeRandomLengthString(64), in.ConsumeRandomLengthString(64));
    check_settled(in.ConsumeRandomLengthString(128), in.ConsumeRandomLengthString(128));
    const std::string text = local_name_of(path, query, post, file, settings);
    check_link(text);
    check_link(in.ConsumeRemainingBytesAsString());
    return 0;
}
