// Reading back a copied site the way a browser reads it from disk: the
// saved pages and redirect pages of a mirror, the links in them, and what
// each link opens. Tests of whole copies use it to find broken links.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport::mirror_links {

// Both the comment closing a saved page and the one of a generated redirect
// page name the address the file was made from after this text.
inline constexpr char kSourceMark[] = "Ulozeno z adresy: ";
inline constexpr char kRedirectMark[] = "Tento soubor byl automaticky generovan softwarem";

bool starts_with(const std::string& s, const std::string& prefix);

// The character references a page may write in an attribute decoded
// ("&amp;", "&lt;", "&gt;", "&quot;", "&#39;", "&#x26;").
std::string html_unescape(const std::string& s);

// %XX decoded (no other change).
std::string percent_decode(const std::string& s);

std::string trim(const std::string& s);

// The addresses of the candidates of a srcset value (a list of addresses,
// each with its descriptors, separated by commas; no descriptor here holds
// a comma).
std::vector<std::string> srcset_addresses(const std::string& value);

// Every address a browser would load from the text: href and src values,
// the candidates of srcset values, url() references (those of a style
// attribute read as HTML first), "@import" strings and the target of a
// meta refresh.
std::vector<std::string> links_in(const std::string& text);

// The address a saved file was made from (its closing comment), or empty.
std::string source_of(const std::filesystem::path& file);

bool is_redirect_page(const std::filesystem::path& file);

// The copy of one site: the saved pages and style sheets, and apart from
// them the generated redirect pages, each by the address it names.
struct Mirror {
    std::filesystem::path root;                              // <FileRoot>/<SCHEME>/<host>_<port>
    std::map<std::string, std::filesystem::path> pages;      // address -> file
    std::map<std::string, std::filesystem::path> redirects;  // address of a hop -> its page
};

Mirror read_mirror(const std::filesystem::path& root);

// One line per saved file: its address and its place.
std::string describe(const Mirror& m);

// What a link of a saved page opens when the page is viewed from disk:
// character references decoded, the fragment and query fall away, %XX is
// decoded and the rest is taken against the page's folder. Empty when the
// link does not stay on disk.
std::optional<std::filesystem::path> open_from_disk(const std::filesystem::path& page, const std::string& link);

// A link that is left for the browser to ignore or to send elsewhere.
bool not_a_resource(const std::string& link);

// Follows the refresh of generated redirect pages from `file` to the page
// they lead to (at most a few hops).
std::filesystem::path through_redirects(std::filesystem::path file);

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Checks every link of every saved file of `m`: each must stay on disk,
// inside the mirror, and open an existing file, not a directory. `origin` is
// the site's own address, which no saved link may still name. Returns the
// faults found.
std::vector<std::string> broken_links(const Mirror& m, const std::string& origin);

// The lines, each indented, one a line.
std::string joined(const std::vector<std::string>& lines);

// Every file below `root`, one a line (its path relative to `root`).
std::string stored_files(const std::filesystem::path& root);

// Every regular file below `root` with its bytes, by its path relative to
// `root`; empty when `root` is no directory.
std::map<std::string, std::string> files_below(const std::filesystem::path& root);

// The link of the <a> element whose text is `anchor` in a saved page.
std::optional<std::string> anchor_link(const std::string& page, const std::string& anchor);

// What a visitor reaches from the page `start` by following links on disk:
// every regular file a link opens, with its bytes, by its path relative to
// `root`; the pages among them (those whose text holds "<html") are
// followed in turn. The start page itself is left out unless a link leads
// back to it.
std::map<std::string, std::string> reached_from(const std::filesystem::path& start, const std::filesystem::path& root);

}  // namespace testsupport::mirror_links
