// Listings sent by an FTP server: the names of a name listing, what a long
// listing tells of them, and the page of links they become.
#include <algorithm>
#include <set>

#include "fuzz/fuzz_common.h"
#include "plugins/ftp_listing.h"
#include "runtime/local_name.h"

namespace {

std::size_t g_linked = 0;

int keep(std::string&, const Address&, const std::string&, int, int)
{
    ++g_linked;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input = fuzz::text_of(data, size);
    // The name listing, then after a NUL the long listing of the same
    // directory.
    const std::size_t split = input.find('\0');
    const std::string listing = input.substr(0, split);
    const std::string list = split == std::string::npos ? std::string() : input.substr(split + 1);

    const std::vector<std::string> entries = ftp_listing_entries(listing, "/pub/").names;
    for (const std::string& name : entries) {
        if (name.empty() || name == "." || name == ".." || name.find_first_of("\r\n/") != std::string::npos)
            __builtin_trap();
        if (listing.find(name) == std::string::npos) __builtin_trap();
    }
    // No entry's copy takes the listing page's name, and two entries never
    // share one.
    std::set<std::string> copies;
    for (const std::string& name : std::set<std::string>(entries.begin(), entries.end())) {
        const std::string address = ftp_listing_entry_address(name);
        const std::string copy = local_name_listed_file(address.substr(address.rfind("./", 0) == 0 ? 2 : 0), "index.htm");
        if (copy == "index.htm" || !copies.insert(copy).second) __builtin_trap();
    }
    const FtpListedKinds kinds = ftp_list_kinds(list, entries);
    for (const FtpNameSet* set : {&kinds.directories, &kinds.links})
        for (const std::string& name : *set)
            if (std::find(entries.begin(), entries.end(), name) == entries.end()) __builtin_trap();

    FtpListingSettings s;
    s.page = Address{"FTP", "h", 21, "/pub/", std::nullopt, std::nullopt};
    s.page_url = "ftp://h/pub/";
    s.dir = "/pub/";
    s.job_mode = 0;
    s.save_index = true;
    s.link = keep;
    s.directories = &kinds.directories;
    g_linked = 0;
    const std::optional<std::string> page = ftp_listing_page(listing, s);
    if (!page) __builtin_trap();
    if (g_linked > entries.size()) __builtin_trap();
    // Entries never open a tag of their own: every "<" is the page's, three
    // for each entry linked.
    std::size_t tags = 0;
    for (char c : *page) tags += c == '<';
    if (tags != 10 + 3 * g_linked) __builtin_trap();
    return 0;
}
