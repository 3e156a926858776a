// Addresses as separate parts: splitting an address into scheme, host, port,
// path, query and fragment (resolving relative addresses against the current
// page), joining a link to a base, normalising paths and query texts, and the
// one-line display text of an address.
//
// Eight schemes are known, each also written with two backslashes in place of
// the two slashes: http, https, file, mms, mmst, mmsu, mmsh and ftp. Scheme
// names travel in upper case ("HTTP", "HTTPS", "FILE", "MMS", "MMST", "MMSU",
// "MMSH", "FTP") in a caller's character buffer of at least kUrlSchemeSize
// bytes.
//
// Query and fragment texts are std::string with the empty text meaning
// "absent": an empty query never survives splitting anyway.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/address.h"

// Bytes of a scheme buffer: up to 9 characters and the NUL.
constexpr size_t kUrlSchemeSize = 10;

// A user name and password written in an address ("user:password@host").
struct AddressCredentials {
    std::string user;
    std::string password;  // empty when the address gives none
    std::string key;       // host ":" port of the address
    bool ftp = false;      // an ftp address: an FTP account, else an HTTP credential
};

// The default port of a known scheme (any case): 80, 443, 21, 1755; 0 for
// "FILE" and for schemes it does not know.
int url_scheme_default_port(const char* scheme);

// The scheme name `text` begins with, after blanks: "javascript" of
// "javascript:void(0)", "gopher" of "gopher://h/x" (a letter, then letters,
// digits, "+", "-" or ".", then ':'). Empty when it begins with none; a
// single letter before ':' is a drive letter ("C:/x"), not a scheme.
std::string_view url_scheme_name(std::string_view text);

// Whether `name` (any case) is one of the schemes this module splits
// addresses of.
bool url_scheme_known(std::string_view name);

// Splits `url` and fills the other outputs.
//  - url: the address; modified in place: cut at its query or fragment mark,
//    a user part in front of the host removed, a scheme-relative "//h/p"
//    given the base's scheme.
//  - host, path: on entry the current page's host and path (the base of a
//    relative address, and the connection decision); on return the address's.
//    A relative address keeps the host (and port) as they were.
//  - port: the address's port (the scheme's default when none is written).
//  - scheme: on entry the upper-case scheme of the page being left, on return
//    that of the new address (unchanged for a relative address).
//  - connection: set to "close" when the next request must not reuse the
//    open connection; never set to anything else. May be nullptr.
//  - query, fragment: the texts after '?' and '#' without their marks
//    (empty when absent).
//  - credentials: a user name and password written in front of the host
//    (percent escapes decoded),
//    handed back for the caller to keep (the configuration files them under
//    their key); nullopt when the address has none, or when the split fails.
//    May be nullptr: the caller does not want them.
// Returns 1, or 0 when an absolute address has no host text (a file address
// may have an empty one: "file:///dir/x") or its port is outside 1..65535;
// then query and fragment are set while host, path, port, scheme and
// connection are as on entry.
int url_split(std::string& url, std::string& host, std::string& path, int& port, char* scheme,
              std::string* connection, std::string& query, std::string& fragment,
              std::optional<AddressCredentials>* credentials);

// What url_join makes of the backslashes of a reference.
enum class RefBackslashes {
    as_slashes,  // each stands for '/', as browsers read an address
    // The caller has turned those that stand for '/' into it already: the
    // rest are bytes of characters (the 0x5C of Shift_JIS "表").
    as_read,
};

// `ref` resolved against the address or path in `base`: an address or a
// scheme-relative "//host/..." is returned as it is (backslashes turned into
// slashes, as `backslashes` says); "/x" replaces the base's path; "#f" and
// "?q" (or nothing) keep the base's path; anything else goes below the
// base's directory, each leading "../" climbing one level but never above
// the root. A base written with a backslash scheme prefix is rewritten in
// place to its two-slash form.
std::string url_join(std::string_view ref, std::string& base,
                     RefBackslashes backslashes = RefBackslashes::as_slashes);

// Normalises a path, or the path part of an absolute address, in place:
// "//" and "/./" collapse, "dir/../" segments are resolved. Returns `path`.
std::string& path_normalize(std::string& path);

// The separators every caller passes to query_normalize, in their order.
extern const char* const kQuerySeparators[2];  // "&amp;", "&"

// Replaces `text` by its canonical form: parameters split at the separators,
// sorted by byte value and joined with the first separator, leaving out those
// that begin (without regard to case) with one of the `ignored` names (the
// IgnoreGetParam or IgnorePostParam list; may be nullptr). When the last
// parameter of the sorted order is left out, the text ends in a separator.
// Returns 1, or 0 (text untouched) when `text` is empty or no separator is given.
int query_normalize(std::string& text, const char* const* separators, int separator_count,
                    const std::vector<std::string>* ignored);

// A printf-style consumer of one formatted line; called as writer("%s", line).
// print_msg, print_error, print_info, console_set_title and capture_line fit.
using LineWriter = void (*)(const char* format, ...);

// Formats the display line of an address and hands it to `writer`:
// lower-case scheme, "://", host, ":" and the port unless it is 0, 21, 80 or
// 443, the path, "?" and the query when there is one, " - " and the note when
// there is one, then "\r\n". With a charset name the line is converted from
// that charset to UTF-8 first. Empty query, note and charset mean absent.
// The address of a line that is shown (any writer but capture_line) is cut
// by display_cut; a captured line keeps it whole.
void url_format_line(std::string_view scheme, std::string_view host, int port, std::string_view path,
                     std::string_view query, std::string_view note, std::string_view charset,
                     LineWriter writer);

// The display line of an address, by the rule of url_format_line (an empty
// query shows as none).
void address_format_line(const Address& a, std::string_view note, std::string_view charset, LineWriter writer);
// The display line of an address as a text, trimmed and without its line end.
std::string address_display_line(const Address& a);

// Line writer that keeps a trimmed copy of the line (the argument after the
// format, which must be "%s") as the calling thread's captured line,
// replacing the previous one.
void capture_line(const char* format, ...);

// The calling thread's captured line; nullptr when there is none. Valid until
// the next capture_line or captured_line_free on this thread.
const char* captured_line();

// Drops the calling thread's captured line.
void captured_line_free();
