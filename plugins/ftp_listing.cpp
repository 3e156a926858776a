#include "plugins/ftp_listing.h"

#include "runtime/ascii.h"
#include "runtime/codecs.h"
#include "runtime/console.h"
#include "runtime/file_store.h"
#include "runtime/local_name.h"
#include "runtime/strings.h"

namespace {

// A long-listing line is matched to names only up to this length, and a
// link's name looked for before its first few arrows: a server's line of
// megabytes would otherwise cost time to the square of its length.
constexpr std::size_t kLongLineMax = 4096;
constexpr int kArrowsMax = 4;

// The levels a loop is looked for in, from the end of a path: enough for a
// link that leads a few dozen levels up, while a server's endless path
// costs no more than a short one. Longer loops end at MaxHops.
constexpr std::size_t kLoopLevelsMax = 96;

std::string html_text(std::string text) { return entities_encode(text); }

// What a page shows of a listed name: the name as the server listed it,
// under the rule for text from the network, so that its bytes reach the
// reader and no control byte does.
std::string shown_name(std::string_view name) { return html_text(display_visible(name)); }

// The lines of a transfer, cut at CR and LF, the empty ones left out.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        if (end > pos) fn(text.substr(pos, end - pos));
        pos = end + 1;
    }
}

// `path` without the "/" at either end.
std::string_view inner_levels(std::string_view path)
{
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
}

void append_escape(std::string& out, char c)
{
    out += '%';
    out += hex_digit(static_cast<unsigned char>(c) >> 4);
    out += hex_digit(static_cast<unsigned char>(c));
}

// The longest of `names` that `text` ends with, right after a blank; none
// when no name fits. Every blank of the text is a place a name may start,
// and the first that gives a known name gives the longest.
std::optional<std::string> trailing_name(std::string_view text, const FtpNameSet& names)
{
    for (std::size_t blank = text.find(' '); blank != std::string_view::npos; blank = text.find(' ', blank + 1)) {
        const auto it = names.find(text.substr(blank + 1));
        if (it != names.end()) return *it;
    }
    return std::nullopt;
}

// Whether a listing line is the error text of a server's ls about what it
// was asked for: "<what>: <message>", <what> being empty, "." or one word of
// `argument` (with or without its closing slashes).
bool error_text(std::string_view line, std::string_view argument)
{
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos) return false;
    const std::string_view what = line.substr(0, colon);
    if (what.empty() || what == ".") return true;
    while (!argument.empty()) {
        const std::size_t blank = argument.find(' ');
        std::string_view word = argument.substr(0, blank);
        argument = blank == std::string_view::npos ? std::string_view() : argument.substr(blank + 1);
        if (word == what) return true;
        while (!word.empty() && word.back() == '/') word.remove_suffix(1);
        if (!word.empty() && word == what) return true;
    }
    return false;
}

}  // namespace

std::string ftp_listing_entry_address(std::string_view name)
{
    std::string out;
    const std::size_t colon = name.find(':');
    if (colon != std::string_view::npos && colon < name.find('/')) out = "./";
    const std::size_t first = name.find_first_not_of(' ');
    const std::size_t last = name.find_last_not_of(' ');
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool outer_blank = c == ' ' && (i < first || first == std::string_view::npos || i > last);
        if (c == '%' || c == '#' || c == '?' || c == '\\' || outer_blank)
            append_escape(out, c);
        else
            out += c;
    }
    return out;
}

FtpListingEntries ftp_listing_entries(std::string_view listing, std::string_view dir, std::string_view argument)
{
    const std::string_view listed = inner_levels(dir);
    FtpListingEntries entries;
    for_each_line(listing, [&](std::string_view name) {
        const std::size_t slash = name.rfind('/');
        if (slash != std::string_view::npos && slash + 1 < name.size() && inner_levels(name.substr(0, slash)) == listed)
            name.remove_prefix(slash + 1);
        if (name == "." || name == "..") return;
        if (name.find('/') != std::string_view::npos || error_text(name, argument)) {
            ++entries.left_out;
            return;
        }
        entries.names.emplace_back(name);
    });
    return entries;
}

FtpListedKinds ftp_mlsd_kinds(std::string_view mlsd)
{
    FtpListedKinds kinds;
    for_each_line(mlsd, [&](std::string_view line) {
        const std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos || blank + 1 >= line.size()) return;
        const std::string_view name = line.substr(blank + 1);
        std::string_view facts = line.substr(0, blank);
        while (!facts.empty()) {
            const std::size_t semi = facts.find(';');
            const std::string_view fact = facts.substr(0, semi);
            facts = semi == std::string_view::npos ? std::string_view() : facts.substr(semi + 1);
            if (!ascii_begins_with_ci(fact, "type=")) continue;
            const std::string_view type = fact.substr(5);
            if (ascii_equal_ci(type, "dir"))
                kinds.directories.emplace(name);
            else if (!ascii_equal_ci(type, "file") && !ascii_equal_ci(type, "cdir") && !ascii_equal_ci(type, "pdir"))
                kinds.links.emplace(name);
            break;
        }
    });
    return kinds;
}

FtpListedKinds ftp_list_kinds(std::string_view list, const std::vector<std::string>& names)
{
    const FtpNameSet known(names.begin(), names.end());
    FtpListedKinds kinds;
    for_each_line(list, [&](std::string_view line) {
        if (line.size() > kLongLineMax) return;
        if (line.front() == 'd' || line.find(" <DIR> ") != std::string_view::npos) {
            if (const std::optional<std::string> name = trailing_name(line, known)) kinds.directories.insert(*name);
            return;
        }
        if (line.front() != 'l') return;
        // The name ends at one of the arrows; the first that closes a known
        // name is taken, as a target may hold an arrow too.
        constexpr std::string_view kArrow = " -> ";
        int arrows = 0;
        for (std::size_t arrow = line.find(kArrow); arrow != std::string_view::npos && ++arrows <= kArrowsMax;
             arrow = line.find(kArrow, arrow + 1)) {
            if (const std::optional<std::string> name = trailing_name(line.substr(0, arrow), known)) {
                kinds.links.insert(*name);
                return;
            }
        }
    });
    return kinds;
}

std::optional<std::string> ftp_pwd_directory(std::string_view reply)
{
    if (reply.substr(0, 4) != "257 ") return std::nullopt;
    std::size_t at = reply.find('"');
    if (at == std::string_view::npos) return std::nullopt;
    std::string dir;
    for (++at; at < reply.size(); ++at) {
        if (reply[at] != '"') {
            dir += reply[at];
        } else if (at + 1 < reply.size() && reply[at + 1] == '"') {
            dir += '"';
            ++at;
        } else {
            return dir.empty() ? std::nullopt : std::optional<std::string>(dir);
        }
    }
    return std::nullopt;
}

bool ftp_path_loops(std::string_view path)
{
    std::vector<std::string_view> levels;
    std::string_view rest = inner_levels(path);
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        if (slash != 0) levels.push_back(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    if (levels.size() > kLoopLevelsMax) levels.erase(levels.begin(), levels.end() - static_cast<std::ptrdiff_t>(kLoopLevelsMax));
    const std::size_t n = levels.size();
    for (std::size_t run = 1; 3 * run <= n; ++run) {
        bool repeats = true;
        for (std::size_t i = n - 2 * run; i < n && repeats; ++i)
            repeats = levels[i] == levels[i - run];
        if (repeats) return true;
    }
    return false;
}

namespace {

// The local-name text of an entry's copy, from its address in the listing:
// a file's or a directory's name moves aside from the listing page's
// (local_name_listed_file).
std::string entry_copy_name(std::string_view address, std::string_view default_page)
{
    if (address.empty()) return std::string();
    const std::size_t at = address.rfind("./", 0) == 0 ? 2 : 0;
    const bool directory = address.back() == '/';
    const std::string_view name = address.substr(at, address.size() - at - (directory ? 1 : 0));
    return std::string(address.substr(0, at)) + local_name_listed_file(name, default_page) + (directory ? "/" : "");
}

}  // namespace

std::optional<std::string> ftp_listing_page(std::string_view listing, const FtpListingSettings& s)
{
    return ftp_listing_page(ftp_listing_entries(listing, s.dir).names, s);
}

std::optional<std::string> ftp_listing_page(const std::vector<std::string>& entries, const FtpListingSettings& s)
{
    const bool keep_page = s.save_index;
    std::string page;
    if (keep_page) {
        page = "<html>\r\n  <head>\r\n    <meta author=\"Generated by ";
        page += CONSOLE_BANNER;
        page += "\"</meta>\r\n    <title>" + html_text(s.page_url) + "</title>\r\n  </head>\r\n  <body>\r\n";
    }
    // The links of a page that is not kept are made all the same in GetWeb
    // runs: making them is what queues the entries.
    const FtpListingLinkFn link = s.job_mode == 0 ? s.link : (keep_page ? s.local_link : nullptr);
    for (const std::string& name : entries) {
        if (ftp_path_loops(s.dir + "/" + name + "/")) continue;
        std::string text = ftp_listing_entry_address(name);
        if (s.directories && s.directories->count(name) && text.back() != '/') text += '/';
        const std::string address = text;
        if (link) link(text, s.page, s.page_url, s.job_mode, s.depth);
        if (!keep_page) continue;
        if (s.unreachable && s.unreachable->count(name)) {
            page += "    " + shown_name(name) + "<br>\r\n";
            continue;
        }
        if (text == address) text = local_name_link(entry_copy_name(address, s.default_page));
        page += "    <a href=\"" + html_text(text) + "\">" + shown_name(name) + "</a><br>\r\n";
    }
    if (!keep_page) return std::nullopt;
    page += "  </body>\r\n</html>\r\n";
    return page;
}
