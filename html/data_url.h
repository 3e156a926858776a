// "data:" addresses: the content is written into the address itself, so
// such an address is never fetched, queued or rewritten. Every link source
// parses a found address with data_url_parse and leaves it alone when the
// parse yields data.
#pragma once

#include <optional>
#include <string>

// A parsed "data:" address. All fields absent (and base64 0) for a text that
// is not a "data:" address or has no ",".
struct DataUrl {
    std::optional<std::string> media_type;  // header before its first ';' (or the whole header)
    std::optional<std::string> charset;     // value of the "charset" parameter
    int base64 = 0;                         // 1 when the header holds ";base64" (exact case)
    std::optional<std::string> data;        // everything after the first ','; "" when nothing follows
};

// Parses `text` (null allowed; the text is not changed). Leading blanks,
// tabs, CR and LF are skipped and "data:" is matched in any letter case.
DataUrl data_url_parse(const char* text);

// Releases the parse's texts; the record is left all-absent.
void data_url_free(DataUrl& url);
