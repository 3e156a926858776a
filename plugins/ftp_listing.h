// A directory listing (the names an NLST transfer sends, one a line) turned
// into a page of links, with each entry handed to the crawler's link
// pipeline so that a GetWeb run copies the whole tree.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/address.h"

// The crawler's link pipeline for one entry of a listing found at `page`
// (whose display line is `page_url`) in a job of mode `job_mode`; entries
// admitted as jobs get the link depth `depth`. `text` holds the entry as an
// address relative to the page; when the entry is admitted and links are
// adjusted, the pipeline replaces it by the link to its local copy. Returns
// 1 when the entry was admitted.
using FtpListingLinkFn = int (*)(std::string& text, const Address& page, const std::string& page_url, int job_mode,
                                 int depth);

using FtpNameSet = std::set<std::string, std::less<>>;

struct FtpListingSettings {
    Address page;               // the listing's address (its path ends with "/")
    std::string page_url;       // its display line
    std::string dir;            // the listed directory's decoded path, as the server was asked for it
    int job_mode = 1;           // 0 GetWeb: entries are admitted as new jobs
    int depth = 0;              // the link depth of the entries: the listing's own depth + 1
    bool save_index = false;    // FTPSaveDirIndex: the listing is kept as a page
    std::string default_page;       // DefaultPage: the name of this page, which no entry's copy takes
    FtpListingLinkFn link = nullptr;  // null: entries are not followed
    // Outside GetWeb runs, for a kept page only: makes the link to an
    // entry's local copy without queuing it. Null: entries stay as listed.
    FtpListingLinkFn local_link = nullptr;
    // Entries known to be directories: their links end with "/", so that
    // they name the directory's own page.
    const FtpNameSet* directories = nullptr;
    // Entries the server refused to give (a directory it does not let the
    // session into, a link that leads nowhere).
    const FtpNameSet* unreachable = nullptr;
};

// The entries of a name listing of the directory `dir` (a decoded path
// ending in "/"), asked for with `argument` after NLST's options (the path
// as sent; "" for a listing of the session's working directory): lines cut
// at CR and LF, empty lines, "." and ".." left out. A server that writes
// each name with the directory it listed ("pub/a.txt" for "/pub/") gives the
// name's last level. Lines that are no entry of the directory are left out
// and counted: any other line holding "/", and the error text a server's
// ls writes into the data ("<what>: <message>", where <what> is empty, "."
// or one of the blank-separated words of `argument`, with or without its
// closing slashes: some servers hand a path with blanks to ls as several).
struct FtpListingEntries {
    std::vector<std::string> names;
    std::size_t left_out = 0;
};
FtpListingEntries ftp_listing_entries(std::string_view listing, std::string_view dir, std::string_view argument = {});

// What a long listing (LIST, in the layout of "ls -l" or of the "<DIR>"
// style) tells of the names a name listing gave: the directories, and the
// symbolic links, which may lead to directories. Each line is matched to the
// longest of `names` it ends with (a link's before its " -> "), so that
// names with blanks are found whole; lines that match no name are skipped.
struct FtpListedKinds {
    FtpNameSet directories;
    FtpNameSet links;
};
FtpListedKinds ftp_list_kinds(std::string_view list, const std::vector<std::string>& names);

// The same from a machine listing (MLSD: "facts; name" lines): "type=dir"
// among the facts makes a directory; a type other than file, dir, cdir and
// pdir (a server's own, such as "OS.unix=slink") may be a link. The
// directory itself and its parent are left out.
FtpListedKinds ftp_mlsd_kinds(std::string_view mlsd);

// The directory a PWD reply names: 257 and the name in double quotes, a
// quote inside it doubled. None for any other reply.
std::optional<std::string> ftp_pwd_directory(std::string_view reply);

// An entry name as an address relative to its directory: "%", "#", "?" and
// "\\" are percent-encoded (they are part of a file name, not a query, a
// fragment or a separator), so are blanks at either end (a link's value is
// trimmed), and a name whose first segment holds ":" gets "./" in front so
// that it is never read as a scheme.
std::string ftp_listing_entry_address(std::string_view name);

// Whether the decoded path `path` ends in the same run of levels three times
// over ("/a/b/x/y/x/y/x/y/"): the mark of a directory that contains itself
// through a link, whose copy would otherwise nest until the depth limits.
bool ftp_path_loops(std::string_view path);

// Runs every entry of `listing` through the link pipeline (GetWeb runs; in
// other runs a kept page's entries are only linked) and, with save_index
// on, gives the page: a title with the page address and one link per
// entry, every text HTML-escaped; a link's text is the entry's name as the
// server listed it, under the display rule for network text. An entry the pipeline left as it was
// (links not adjusted, or not admitted) is linked by the name its copy has,
// so that page and copies agree whatever the name holds. An entry the
// server does not give (settings.unreachable) is followed all the same, so
// that its failure is reported, but shown without a link: it has no copy to
// open. None with save_index off (the listing is not kept). Entries whose
// path loops are left out.
std::optional<std::string> ftp_listing_page(std::string_view listing, const FtpListingSettings& settings);
// The same for the entries ftp_listing_entries gave of the listing.
std::optional<std::string> ftp_listing_page(const std::vector<std::string>& entries,
                                            const FtpListingSettings& settings);
