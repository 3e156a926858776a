#include "tests/support/mirror_links.h"

#include <cstring>
#include <regex>
#include <set>

#include "runtime/ascii.h"
#include "tests/support/files.h"

namespace testsupport::mirror_links {

namespace fs = std::filesystem;

bool starts_with(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

std::string html_unescape(const std::string& s)
{
    static const std::pair<const char*, const char*> kNamed[] = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&#x26;", "&"}};
    std::string out;
    for (size_t i = 0; i < s.size();) {
        bool done = false;
        for (const auto& [ref, ch] : kNamed)
            if (s.compare(i, std::strlen(ref), ref) == 0) {
                out += ch;
                i += std::strlen(ref);
                done = true;
                break;
            }
        if (!done)
            out += s[i++];
    }
    return out;
}

std::string percent_decode(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string trim(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::vector<std::string> srcset_addresses(const std::string& value)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (true) {
        at = value.find_first_not_of(" \t\r\n,", at);
        if (at == std::string::npos)
            return out;
        size_t end = value.find_first_of(" \t\r\n", at);
        if (end == std::string::npos)
            end = value.size();
        std::string address = value.substr(at, end - at);
        if (!address.empty() && address.back() == ',') {
            while (!address.empty() && address.back() == ',')
                address.pop_back();
            at = end;
        } else {
            const size_t comma = value.find(',', end);
            at = comma == std::string::npos ? value.size() : comma + 1;
        }
        out.push_back(address);
    }
}

// Every address a browser would load from the text: href and src values,
// the candidates of srcset values, url() references (those of a style
// attribute read as HTML first), "@import" strings and the target of a
// meta refresh.
std::vector<std::string> links_in(const std::string& text)
{
    static const std::regex srcset(R"re((?:^|[\s"'])srcset\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>"']+)))re",
                                   std::regex::icase);
    std::vector<std::string> addresses;
    for (std::sregex_iterator m(text.begin(), text.end(), srcset), end; m != end; ++m)
        for (size_t g = 1; g < m->size(); ++g)
            if ((*m)[g].matched) {
                for (std::string& a : srcset_addresses((*m)[g].str()))
                    addresses.push_back(std::move(a));
                break;
            }
    static const std::regex attribute(R"re((?:^|[\s"'])(?:href|src)\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>"']+)))re",
                                      std::regex::icase);
    static const std::regex url(R"re(url\(\s*(?:"([^"]*)"|'([^']*)'|([^)\s"']*))\s*\))re", std::regex::icase);
    static const std::regex import(R"re(@import\s*(?:"([^"]*)"|'([^']*)'))re", std::regex::icase);
    static const std::regex refresh(R"re(<meta[^>]*http-equiv\s*=\s*"?refresh"?[^>]*content\s*=\s*"[^"]*url=([^"]*)")re",
                                    std::regex::icase);
    static const std::regex style(R"re((?:^|[\s"'])style\s*=\s*(?:"([^"]*)"|'([^']*)'))re", std::regex::icase);
    std::vector<std::string> out = std::move(addresses);
    auto add_matches = [&out](const std::string& in, const std::regex& r) {
        for (std::sregex_iterator m(in.begin(), in.end(), r), end; m != end; ++m) {
            for (size_t g = 1; g < m->size(); ++g)
                if ((*m)[g].matched) {
                    out.push_back(trim((*m)[g].str()));
                    break;
                }
        }
    };
    // A style attribute is read as HTML first, then as CSS; the rest of the
    // text is searched with its style attributes blanked out.
    std::string rest = text;
    for (std::sregex_iterator m(text.begin(), text.end(), style), end; m != end; ++m) {
        const int g = (*m)[1].matched ? 1 : 2;
        add_matches(html_unescape((*m)[g].str()), url);
        rest.replace(static_cast<size_t>(m->position(g)), static_cast<size_t>(m->length(g)),
                     static_cast<size_t>(m->length(g)), ' ');
    }
    for (const std::regex* r : {&attribute, &url, &import, &refresh})
        add_matches(rest, *r);
    return out;
}

// The address a saved file was made from (its closing comment), or empty.
std::string source_of(const fs::path& file)
{
    const std::string text = read_file(file);
    const size_t at = text.rfind(kSourceMark);
    if (at == std::string::npos)
        return "";
    const size_t from = at + sizeof kSourceMark - 1;
    size_t end = text.find("-->", from);
    if (end == std::string::npos)
        end = text.find("*/", from);
    return end == std::string::npos ? "" : text.substr(from, end - from);
}

bool is_redirect_page(const fs::path& file)
{
    return read_file(file).find(kRedirectMark) != std::string::npos;
}

Mirror read_mirror(const fs::path& root)
{
    Mirror m;
    m.root = root;
    if (!fs::is_directory(root))
        return m;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file())
            continue;
        const std::string source = source_of(e.path());
        if (!source.empty())
            (is_redirect_page(e.path()) ? m.redirects : m.pages)[source] = e.path();
    }
    return m;
}

std::string describe(const Mirror& m)
{
    std::string s;
    for (const auto* list : {&m.pages, &m.redirects})
        for (const auto& [address, file] : *list)
            s += "  " + address + (list == &m.redirects ? " (redirect) -> " : " -> ") +
                 fs::relative(file, m.root).string() + "\n";
    return s;
}

// What a link of a saved page opens when the page is viewed from disk: the
// fragment and query fall away, %XX is decoded and the rest is taken
// against the page's folder. Empty when the link does not stay on disk.
std::optional<fs::path> open_from_disk(const fs::path& page, const std::string& link)
{
    if (link.find("://") != std::string::npos || starts_with(link, "/"))
        return std::nullopt;
    std::string path = html_unescape(link);
    path = path.substr(0, path.find('#'));
    path = path.substr(0, path.find('?'));
    return (page.parent_path() / percent_decode(path)).lexically_normal();
}

// A link that is left for the browser to ignore or to send elsewhere.
bool not_a_resource(const std::string& link)
{
    for (const char* p : {"#", "mailto:", "javascript:", "data:"})
        if (starts_with(link, p))
            return true;
    return link.empty();
}

// Follows the refresh of generated redirect pages from `file` to the page
// they lead to (at most a few hops).
fs::path through_redirects(fs::path file)
{
    for (int hop = 0; hop < 8 && fs::is_regular_file(file) && is_redirect_page(file); ++hop) {
        const std::vector<std::string> links = links_in(read_file(file));
        if (links.empty())
            break;
        std::optional<fs::path> next = open_from_disk(file, links.front());
        if (!next)
            break;
        file = *next;
    }
    return file;
}

bool same_file(const fs::path& a, const fs::path& b)
{
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

// Checks every link of every saved file of `m`: each must stay on disk,
// inside the mirror, and open an existing file. `origin` is the site's own
// address, which no saved link may still name. Returns the faults found.
std::vector<std::string> broken_links(const Mirror& m, const std::string& origin)
{
    std::vector<std::string> faults;
    const std::string root = m.root.lexically_normal().string() + "/";
    std::vector<fs::path> files;
    for (const auto* list : {&m.pages, &m.redirects})
        for (const auto& entry : *list)
            files.push_back(entry.second);
    for (const fs::path& file : files) {
        const std::string where = fs::relative(file, m.root).string() + ": ";
        std::string text = read_file(file);
        // The closing comment names the page's address on purpose.
        text = text.substr(0, text.rfind(kSourceMark));
        for (const std::string& link : links_in(text)) {
            if (not_a_resource(link))
                continue;
            if (starts_with(link, origin)) {
                faults.push_back(where + "still names the site: " + link);
                continue;
            }
            if (link.find("://") != std::string::npos)
                continue;  // another site: not fetched, left alone
            std::optional<fs::path> target = open_from_disk(file, link);
            if (!target) {
                faults.push_back(where + "root-relative link: " + link);
                continue;
            }
            if (!starts_with(target->string(), root))
                faults.push_back(where + "leaves the mirror: " + link);
            else if (fs::is_directory(*target))
                faults.push_back(where + "opens a directory: " + link);
            else if (!fs::is_regular_file(*target))
                faults.push_back(where + "opens nothing: " + link);
        }
    }
    return faults;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string s;
    for (const std::string& l : lines)
        s += "  " + l + "\n";
    return s;
}


std::string stored_files(const fs::path& root)
{
    std::string s;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            s += "  " + fs::relative(e.path(), root).string() + "\n";
    return s;
}

std::map<std::string, std::string> files_below(const fs::path& root)
{
    std::map<std::string, std::string> files;
    if (!fs::is_directory(root))
        return files;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            files[fs::relative(e.path(), root).string()] = read_file(e.path());
    return files;
}

std::optional<std::string> anchor_link(const std::string& page, const std::string& anchor)
{
    const std::regex r("href=\"([^\"]*)\"[^>]*>" + anchor + "<");
    std::smatch m;
    if (!std::regex_search(page, m, r))
        return std::nullopt;
    return m[1].str();
}

std::map<std::string, std::string> reached_from(const fs::path& start, const fs::path& root)
{
    std::map<std::string, std::string> reached;
    std::vector<fs::path> pages = {start.lexically_normal()};
    std::set<fs::path> seen = {pages.front()};
    while (!pages.empty()) {
        const fs::path page = pages.back();
        pages.pop_back();
        for (const std::string& link : links_in(read_file(page))) {
            const std::optional<fs::path> target = open_from_disk(page, link);
            if (!target || !fs::is_regular_file(*target))
                continue;
            const std::string bytes = read_file(*target);
            reached[fs::relative(*target, root).string()] = bytes;
            if (seen.insert(*target).second && bytes.find("<html") != std::string::npos)
                pages.push_back(*target);
        }
    }
    return reached;
}

}  // namespace testsupport::mirror_links
