// Listings sent by an FTP server, turned into a page of links.
#include "fuzz/fuzz_common.h"
#include "plugins/ftp_listing.h"

namespace {

int keep(std::string&, const Address&, const std::string&, int, int) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = fuzz::text_of(data, size);
    FtpListingSettings s;
    s.page = Address{"FTP", "h", 21, "/pub/", std::nullopt, std::nullopt};
    s.page_url = "ftp://h/pub/";
    s.job_mode = 0;
    s.save_index = true;
    s.link = keep;
    const std::optional<std::string> page = ftp_listing_page(text, s);
    if (!page) __builtin_trap();
    // Entries never open a tag of their own: every "<" is the page's.
    std::size_t tags = 0;
    for (char c : *page) tags += c == '<';
    std::size_t lines = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        lines += end > pos;
        pos = end + 1;
    }
    if (tags != 10 + 3 * lines) __builtin_trap();
    return 0;
}
