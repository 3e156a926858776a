// Text helpers used all over the program: memory exhaustion handling, joining
// and replacing, case-insensitive searching, CRC-32 identity lists and the
// small cleaners for header, configuration and file-name text.
//
// Text is held in std::string; the functions that hand back a position
// ("pointer into the argument or nullptr") keep the C-string form because
// their callers walk the text from there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/ascii.h"  // the character rules (case, blanks, hexadecimal digits)

struct Address;

// ---------------------------------------------------------------------------
// Memory

// Installs the new-handler that turns an exhausted heap anywhere in the
// program into the out-of-memory banner and exit code 2. Called once at start.
void memory_init();

// Prints "\r\n********\r\nDosla pamet\r\n********\r\n" through print_error and
// ends the process with exit code 2. Safe to call from any thread; only the
// first caller prints.
[[noreturn]] void out_of_memory();

// Prints `message` (when not null) through print_error and ends the process
// with `code` through platform_exit (which puts the terminal back).
[[noreturn]] void runtime_fatal(const char* message, int code);

struct MemFree {
    void operator()(void* p) const noexcept { std::free(p); }
};
using MemBlock = std::unique_ptr<char[], MemFree>;

// A raw block of n bytes for the few places that want one (packet and read
// areas). Never returns an empty result: a failed allocation, a negative n
// (a size computation that went below zero) or an n beyond what the address
// space can hold ends the process through out_of_memory(). n of 0 gives a
// one-byte block.
MemBlock mem_alloc(int64_t n);

// ---------------------------------------------------------------------------
// String fields

// Replaces an optional text field. A null `src` empties the field and gives 0;
// `src` pointing at the field's own text changes nothing and gives 0;
// otherwise the field gets a copy of `src` (which may point into the old
// value) and the result is 1.
int string_assign(std::optional<std::string>& dst, const char* src);

// The C-string view of a text for interfaces where null means "none". Two
// readings exist because an empty query or POST text is an address of its
// own in some places (a present "?" with nothing after it) and means "none"
// in others.
// The text when it is present, even when empty; null when absent.
inline const char* present_or_null(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }
// The text when it holds at least one character; null when absent or empty.
inline const char* nonempty_or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }
inline const char* nonempty_or_null(const std::optional<std::string>& s)
{
    return s && !s->empty() ? s->c_str() : nullptr;
}

// The way back from a C string, present reading: a copy of `s` when it is
// given, even when empty; absent for null. (optional_text below is the way
// back with the non-empty reading.)
inline std::optional<std::string> present_text(const char* s)
{
    if (!s) return std::nullopt;
    return std::string(s);
}

// ---------------------------------------------------------------------------
// Fixed areas

// The part of `text` that an area of `size` bytes holds with its closing NUL:
// up to the first NUL, at most size - 1 bytes. Empty for a null text or a
// size of 0. Also the rule for cutting a name to the size of such an area.
std::string_view bounded_text(const char* text, std::size_t size);

// Copies bounded_text(text, size) into `area` and closes it with a NUL, so a
// null text leaves the area empty. `text` may point into the area itself.
void copy_bounded(char* area, std::size_t size, const char* text);
template <std::size_t N>
void copy_bounded(char (&area)[N], const char* text)
{
    copy_bounded(area, N, text);
}

// ---------------------------------------------------------------------------
// Searching

// The first position at or after `from` of any byte of `set` (a few bytes),
// npos when none: std::string_view::find_first_of, without its search of
// the set per byte of the text (every link found is searched this way).
inline std::size_t find_any_of(std::string_view text, std::string_view set, std::size_t from = 0)
{
    for (std::size_t i = from; i < text.size(); ++i)
        for (const char c : set)
            if (text[i] == c)
                return i;
    return std::string_view::npos;
}

// ascii_find_ci for a needle that opens with a byte that is no letter and
// runs two bytes or more ("<form", "</style"): the places where its first two
// bytes stand are found sixteen at a time, which matters for a search that
// runs through the rest of a large page.
std::size_t find_markup_ci(std::string_view text, std::string_view needle, std::size_t from = 0);

// Whether a body's first bytes are those of a page ("<html", any case): such
// a body is a page whatever type it was served as.
inline bool begins_as_html_page(std::string_view head) { return ascii_begins_with_ci(head, "<html"); }

// ---------------------------------------------------------------------------
// Joining and replacing

namespace strings_detail {
inline std::string_view piece(const char* p) { return p ? std::string_view(p) : std::string_view(); }
inline std::string_view piece(std::nullptr_t) { return {}; }
inline std::string_view piece(std::string_view p) { return p; }
inline std::string_view piece(const std::string& p) { return p; }
inline std::string_view piece(const std::optional<std::string>& p) { return p ? std::string_view(*p) : std::string_view(); }
}  // namespace strings_detail

// Joins the pieces in order. Null `const char*` pieces and absent optionals
// are skipped; an empty piece counts as present (it simply adds nothing).
template <class... Pieces>
std::string string_concat(const Pieces&... pieces)
{
    std::string out;
    out.reserve((std::size_t{0} + ... + strings_detail::piece(pieces).size()));
    (out.append(strings_detail::piece(pieces)), ...);
    return out;
}

struct ReplaceResult {
    std::string text;  // the new text
    int64_t end = 0;   // offset just after the inserted replacement; 0 when nothing was replaced
};

// Replaces the first occurrence of `pattern` (case-sensitive) at or after
// byte offset `start`. A match is accepted when `limit` is 0 or the match ends
// at or before offset `limit`. Without an accepted match (start beyond the
// text, no occurrence, a match ending beyond the limit, an empty pattern) the
// result is a plain copy with `end` 0. Replace every occurrence by calling
// again with the previous `end` as the new start.
ReplaceResult string_replace_first(std::string_view s, std::string_view pattern, std::string_view replacement,
                                   int64_t start, int64_t limit);

// ---------------------------------------------------------------------------
// Searching and comparing

// Skips leading blanks, tabs, CR and LF of `s`; when the rest begins with
// `prefix` (ASCII case-insensitive) returns the position just after the
// prefix in `s`, else nullptr (also for null arguments).
const char* starts_with_ci(const char* s, const char* prefix);
char* starts_with_ci(char* s, const char* prefix);
// 1 when starts_with_ci would match, else 0.
int has_prefix_ci(const char* s, const char* prefix);
// The same rule on a piece of text that need not end with a NUL (a piece of
// a page): never reads past the view.
bool has_prefix_ci(std::string_view s, std::string_view prefix);

// First cuts `s` at its first CR or LF (even when the answer is no), then
// returns the position of `suffix` in `s` when `s` ends with it
// (case-sensitive), else nullptr.
char* string_ends_with(char* s, const char* suffix);
char* string_ends_with(std::string& s, const char* suffix);

// First occurrence of `needle` in `s` without regard to ASCII case; nullptr
// when either is null or there is none. An empty needle is found at `s`.
// Bytes of 0x80 and above compare exactly, so a UTF-8 character is never
// matched in part.
const char* stristr(const char* s, const char* needle);
char* stristr(char* s, const char* needle);

// stristr(s, needle), except that the answer is nullptr when `stop` is given
// and a case-insensitive occurrence of `stop` lies before the needle's.
const char* stristr_before(const char* s, const char* needle, const char* stop);
char* stristr_before(char* s, const char* needle, const char* stop);

// The first element equal to `s` without regard to ASCII case, else nullptr.
const std::string* strlist_find_ci(const std::vector<std::string>& list, const char* s);
// The same over a null-terminated array of C strings.
const char* strlist_find_ci(const char* const* list, const char* s);

// The number of '/' characters (a path's depth); 0 for null.
int count_slashes(const char* s);
int count_slashes(std::string_view s);

// Byte offset of the first occurrence of the `needle_len` bytes of `needle`
// within the first `hay_len` bytes of `hay`. 0 means "not found": the result
// is 0 when hay_len < needle_len, when there is no occurrence, and also when
// the first occurrence starts at offset 0 (later occurrences are then not
// reported). Callers treat 0 as the absence of an occurrence.
int64_t mem_find(const void* hay, const void* needle, int64_t hay_len, int64_t needle_len);

// ---------------------------------------------------------------------------
// Address lines

// Ports that an address line leaves out (0 stands for the scheme's own).
bool address_port_is_default(int port);

// `s`, or absent when it is empty (where the empty text means "none").
inline std::optional<std::string> optional_text(const std::string& s)
{
    if (s.empty()) return std::nullopt;
    return s;
}

// The address line: lower-case scheme, "://", host, ":" and the port unless
// it is a default one, then `rest` (a path, or a local path text).
std::string address_line(std::string_view scheme, std::string_view host, int port, std::string_view rest);
// The same, for the site of `address` (its path and query are not used).
std::string address_line(const Address& address, std::string_view rest);

// The one rule for text the program shows (every console printer, the window
// title, and through display_cut every shown address and path): control
// bytes become visible escapes, so that nothing a server sent can move the
// cursor, retitle or clear the terminal. C0 bytes and DEL become "\x1b"
// forms; the C1 controls become "\u009b" when written in UTF-8 and "\x9b"
// as lone bytes outside a UTF-8 character. With `line_breaks`, LF, CR and
// TAB stay as they are (the lines of the program's own messages).
std::string display_visible(std::string_view text, bool line_breaks = false);

// How much of an address the console and the statistics show. The whole
// address stays where it is data (queues, identities, saved pages); what is
// shown is cut at this many bytes and marked, so that one link of half a
// megabyte cannot print megabytes on every line that names it.
constexpr size_t kDisplayLimit = 4096;
// What follows a text that display_cut has cut.
inline constexpr std::string_view kDisplayCutMark = "...(zkraceno)";
// `text` as display_visible shows it (line breaks escaped too: a shown
// address is one line) when that is at most `limit` bytes; else its first
// `limit` bytes (less the tail of a UTF-8 character or of an escape cut in
// two) and kDisplayCutMark.
std::string display_cut(std::string_view text, size_t limit = kDisplayLimit);


// ---------------------------------------------------------------------------
// CRC-32 identity lists (0 is never a member)

// 1 when `value` is in `list`, else 0.
int int_list_contains(uint32_t value, const std::vector<uint32_t>& list);
// Appends `value` unless it is already there (or is 0).
void int_list_add_unique(uint32_t value, std::vector<uint32_t>& list);

// ---------------------------------------------------------------------------
// Cleaning text

// Removes leading and trailing blanks, tabs, CR and LF, then deletes every CR
// and LF left inside the text. Returns its argument.
std::string& string_trim(std::string& s);
// The same in place on a C string (fixed areas); null stays null.
char* string_trim(char* s);

// Every occurrence of the i-th character of `chars` becomes the i-th
// character of `repl`, for i up to the end of the shorter of the two. Null
// `chars` means ":\\*?\"<>|" and null `repl` eight underscores, so by default
// the characters that are unsafe in file names become '_'.
std::string& filename_sanitize(std::string& s, const char* chars = nullptr, const char* repl = nullptr);
char* filename_sanitize(char* s, const char* chars = nullptr, const char* repl = nullptr);

// The value of a hexadecimal number (a chunk size) at the start of `s`:
// leading blanks, tabs, CR and LF are skipped, then hexadecimal digits (either
// case) are read up to the first character that is not one ("1a;ext" is
// 0x1A, "ff\r\n" is 255). Only the first `len` characters of `s` are looked
// at; `len` 0 means up to the end of the string.
// Results: the value (0 to 0xFFFFFFFF); 0 when no digit is there (also for a
// null `s` or a negative `len`); -1 (refused) when the number has more than 8
// significant digits, i.e. does not fit in 32 bits.
int64_t parse_hex(const char* s, int64_t len);

// "{" 8-4-4-4-12 upper-case hexadecimal digits "}" (38 characters). The
// pseudo-random generator is seeded with the current second on every call, so
// two calls within the same second give the same text.
std::string guid_string();
