// A directory listing (the names an NLST transfer sends, one a line) turned
// into a page of links, with each entry handed to the crawler's link
// pipeline so that a GetWeb run copies the whole tree.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "runtime/address.h"

// The crawler's link pipeline for one entry of a listing found at `page`
// (whose display line is `page_url`) in a job of mode `job_mode`. `text`
// holds the entry as an address relative to the page; when the entry is
// admitted and links are adjusted, the pipeline replaces it by the link to
// its local copy. Returns 1 when the entry was admitted.
using FtpListingLinkFn = int (*)(std::string& text, const Address& page, const std::string& page_url, int job_mode);

struct FtpListingSettings {
    Address page;               // the listing's address (its path ends with "/")
    std::string page_url;       // its display line
    int job_mode = 1;           // 0 GetWeb: entries are admitted as new jobs
    bool save_index = false;    // FTPSaveDirIndex: the listing is kept as a page
    FtpListingLinkFn link = nullptr;  // null: entries are not followed
    // Outside GetWeb runs, for a kept page only: makes the link to an
    // entry's local copy without queuing it. Null: entries stay as listed.
    FtpListingLinkFn local_link = nullptr;
    // Entries known to be directories (from ftp_mlsd_directories): their
    // links end with "/", so that they name the directory's own page.
    const std::set<std::string, std::less<>>* directories = nullptr;
};

// The names of the directories in a machine listing (MLSD: "facts; name"
// lines, "type=dir" among the facts). The directory itself and its parent
// are left out.
std::set<std::string, std::less<>> ftp_mlsd_directories(std::string_view mlsd);

// An entry name as an address relative to its directory: "%", "#" and "?"
// are percent-encoded (they are part of a file name, not a query or a
// fragment), and a name whose first segment holds ":" gets "./" in front so
// that it is never read as a scheme.
std::string ftp_listing_entry_address(std::string_view name);

// Runs every non-empty line of `listing` through the link pipeline (GetWeb
// runs; in other runs a kept page's entries are only linked) and, with save_index on, gives the page: a title with the page
// address and one link per entry, every text HTML-escaped. None with
// save_index off (the listing is not kept).
std::optional<std::string> ftp_listing_page(std::string_view listing, const FtpListingSettings& settings);
