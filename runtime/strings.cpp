#include "runtime/strings.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <random>

#include "platform/process.h"
#include "runtime/address.h"
#include "runtime/ascii.h"
#include "runtime/console.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr char kOutOfMemoryBanner[] = "\r\n********\r\nDosla pamet\r\n********\r\n";

// A block set aside at start and given back when the heap runs out, so that
// printing the banner has some room to work in.
std::atomic<void*> g_reserve{nullptr};
constexpr std::size_t kReserveSize = 256 * 1024;

std::atomic<bool> g_fatal_started{false};

// Ends the process. Only the first thread to get here does the work; any
// other thread that fails at the same moment waits for the process to end.
[[noreturn]] void fatal_end(const char* message, int code)
{
    if (g_fatal_started.exchange(true)) {
        for (;;)
            ::pause();
    }
    std::free(g_reserve.exchange(nullptr));
    std::set_new_handler(nullptr);
    if (message) {
        try {
            print_error("%s", message);
        } catch (...) {
            // The console could not format the message: write it raw.
            const ssize_t ignored = ::write(2, message, std::strlen(message));
            (void)ignored;
        }
    }
    platform_exit(code);  // puts the terminal back first
}

void new_handler_out_of_memory()
{
    out_of_memory();
}


constexpr const char* kDefaultUnsafeChars = ":\\*?\"<>|";
constexpr const char* kDefaultUnsafeRepl = "________";

}  // namespace

// ---------------------------------------------------------------------------
// Memory

void memory_init()
{
    if (!g_reserve.load())
        g_reserve.store(std::malloc(kReserveSize));
    std::set_new_handler(new_handler_out_of_memory);
    // Large bodies held in memory (pages up to their bound) are made and
    // freed again job after job. Kept in the heap, the next job reuses the
    // same pages; mapped afresh, every page was faulted in and cleared again.
    platform_reuse_blocks_up_to(std::size_t{64} << 20);
}

void out_of_memory()
{
    fatal_end(kOutOfMemoryBanner, 2);
}

void runtime_fatal(const char* message, int code)
{
    fatal_end(message, code);
}

MemBlock mem_alloc(int64_t n)
{
    if (n < 0 || static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
        out_of_memory();
    const std::size_t size = n == 0 ? 1 : static_cast<std::size_t>(n);
    void* p = std::malloc(size);
    if (!p)
        out_of_memory();
    return MemBlock(static_cast<char*>(p));
}

// ---------------------------------------------------------------------------
// String fields

int string_assign(std::optional<std::string>& dst, const char* src)
{
    if (!src) {
        dst.reset();
        return 0;
    }
    if (dst && src == dst->c_str())
        return 0;
    std::string copy(src);  // before the old value goes: src may point into it
    dst = std::move(copy);
    return 1;
}

// ---------------------------------------------------------------------------
// Joining and replacing

ReplaceResult string_replace_first(std::string_view s, std::string_view pattern, std::string_view replacement,
                                   int64_t start, int64_t limit)
{
    ReplaceResult result;
    if (start < 0)
        start = 0;
    if (pattern.empty() || static_cast<uint64_t>(start) > s.size()) {
        result.text.assign(s);
        return result;
    }
    const std::size_t at = s.find(pattern, static_cast<std::size_t>(start));
    if (at == std::string_view::npos ||
        (limit != 0 && static_cast<int64_t>(at + pattern.size()) > limit)) {
        result.text.assign(s);
        return result;
    }
    result.text.reserve(s.size() - pattern.size() + replacement.size());
    result.text.append(s.substr(0, at));
    result.text.append(replacement);
    result.text.append(s.substr(at + pattern.size()));
    result.end = static_cast<int64_t>(at + replacement.size());
    return result;
}

// ---------------------------------------------------------------------------
// Fixed areas

std::string_view bounded_text(const char* text, std::size_t size)
{
    if (!text || size == 0)
        return {};
    return std::string_view(text, strnlen(text, size - 1));
}

void copy_bounded(char* area, std::size_t size, const char* text)
{
    if (!area || size == 0)
        return;
    const std::string_view part = bounded_text(text, size);
    if (!part.empty())
        std::memmove(area, part.data(), part.size());
    area[part.size()] = '\0';
}

// ---------------------------------------------------------------------------
// Searching and comparing

const char* starts_with_ci(const char* s, const char* prefix)
{
    if (!s || !prefix)
        return nullptr;
    while (ascii_is_blank(*s))
        ++s;
    for (; *prefix; ++prefix, ++s) {
        if (*s == '\0' || ascii_lower(*s) != ascii_lower(*prefix))
            return nullptr;
    }
    return s;
}

char* starts_with_ci(char* s, const char* prefix)
{
    return const_cast<char*>(starts_with_ci(static_cast<const char*>(s), prefix));
}

int has_prefix_ci(const char* s, const char* prefix)
{
    return starts_with_ci(s, prefix) ? 1 : 0;
}

bool has_prefix_ci(std::string_view s, std::string_view prefix)
{
    std::size_t i = 0;
    while (i < s.size() && ascii_is_blank(s[i]))
        ++i;
    return ascii_begins_with_ci(s.substr(i), prefix);
}

bool address_port_is_default(int port)
{
    return port == 0 || port == 21 || port == 80 || port == 443;
}

std::string address_line(std::string_view scheme, std::string_view host, int port, std::string_view rest)
{
    // Built in one allocation: every link of a page asks for a few lines.
    std::string line;
    line.reserve(scheme.size() + 3 + host.size() + 12 + rest.size());
    for (const char c : scheme)
        line.push_back(ascii_lower(c));
    line += "://";
    line += host;
    if (!address_port_is_default(port)) {
        line += ':';
        line += std::to_string(port);
    }
    line += rest;
    return line;
}

std::string address_line(const Address& address, std::string_view rest)
{
    return address_line(address.scheme, address.host, address.port, rest);
}


namespace {

// The length of the UTF-8 character that starts `text` (its lead byte and
// continuation bytes as that lead byte asks for), 0 when none starts there.
size_t utf8_length(std::string_view text)
{
    const auto lead = static_cast<unsigned char>(text[0]);
    const size_t n = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (n == 0 || text.size() < n)
        return 0;
    for (size_t i = 1; i < n; ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
            return 0;
    return n;
}

void append_escape(std::string& out, const char* form, unsigned value)
{
    char escape[8];
    std::snprintf(escape, sizeof escape, form, value);
    out += escape;
}

// Where a cut at `end` goes so as not to split an escape that
// display_visible wrote: before the escape's backslash when it reaches past
// `end`.
size_t cut_before_escape(std::string_view shown, size_t end)
{
    for (size_t back = 1; back < 6 && back <= end; ++back) {
        const size_t at = end - back;
        if (shown[at] != '\\' || at + 1 >= shown.size())
            continue;
        const size_t length = shown[at + 1] == 'x' ? 4 : shown[at + 1] == 'u' ? 6 : 0;
        if (length > back)
            return at;
    }
    return end;
}

}  // namespace

std::string display_visible(std::string_view text, bool line_breaks)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            if (line_breaks && (c == '\n' || c == '\r' || c == '\t'))
                out += static_cast<char>(c);
            else
                append_escape(out, "\\x%02x", c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const size_t n = utf8_length(text.substr(i));
        if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            append_escape(out, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
        } else if (n > 0) {
            out.append(text.substr(i, n));
        } else {
            // A byte outside a UTF-8 character: a C1 control to a terminal
            // that reads bytes, anything else shows as it is.
            if (c <= 0x9F)
                append_escape(out, "\\x%02x", c);
            else
                out += static_cast<char>(c);
            i += 1;
            continue;
        }
        i += n;
    }
    return out;
}

std::string display_cut(std::string_view text, size_t limit)
{
    const std::string shown = display_visible(text);
    if (shown.size() <= limit)
        return shown;
    size_t end = limit;
    // Back to the first byte of the character the limit falls in.
    while (end > 0 && (static_cast<unsigned char>(shown[end]) & 0xC0) == 0x80)
        --end;
    end = cut_before_escape(shown, end);
    std::string out(shown.substr(0, end));
    out += kDisplayCutMark;
    return out;
}

char* string_ends_with(char* s, const char* suffix)
{
    if (!s || !suffix)
        return nullptr;
    const std::size_t cut = std::strcspn(s, "\r\n");
    s[cut] = '\0';
    const std::size_t suffix_len = std::strlen(suffix);
    if (cut < suffix_len)
        return nullptr;
    char* at = s + cut - suffix_len;
    return std::memcmp(at, suffix, suffix_len) == 0 ? at : nullptr;
}

char* string_ends_with(std::string& s, const char* suffix)
{
    const std::size_t cut = s.find_first_of("\r\n");
    if (cut != std::string::npos)
        s.resize(cut);
    if (!suffix)
        return nullptr;
    const std::string_view suffix_view(suffix);
    if (s.size() < suffix_view.size())
        return nullptr;
    const std::size_t at = s.size() - suffix_view.size();
    return std::string_view(s).substr(at) == suffix_view ? s.data() + at : nullptr;
}

const char* stristr(const char* s, const char* needle)
{
    if (!s || !needle)
        return nullptr;
    if (*needle == '\0')
        return s;
    const char first_lower = ascii_lower(needle[0]);
    const char first_upper = ascii_upper(needle[0]);
    for (; *s; ++s) {
        if (*s != first_lower && *s != first_upper)
            continue;
        const char* a = s + 1;
        const char* b = needle + 1;
        while (*b && *a && ascii_lower(*a) == ascii_lower(*b)) {
            ++a;
            ++b;
        }
        if (*b == '\0')
            return s;
        if (*a == '\0')
            return nullptr;  // the rest of s is shorter than the needle
    }
    return nullptr;
}

char* stristr(char* s, const char* needle)
{
    return const_cast<char*>(stristr(static_cast<const char*>(s), needle));
}

const char* stristr_before(const char* s, const char* needle, const char* stop)
{
    const char* found = stristr(s, needle);
    if (!found || !stop)
        return found;
    const char* stop_at = stristr(s, stop);
    if (stop_at && stop_at < found)
        return nullptr;
    return found;
}

char* stristr_before(char* s, const char* needle, const char* stop)
{
    return const_cast<char*>(stristr_before(static_cast<const char*>(s), needle, stop));
}

const std::string* strlist_find_ci(const std::vector<std::string>& list, const char* s)
{
    if (!s)
        return nullptr;
    for (const std::string& item : list) {
        if (ascii_equal_ci(item, s))
            return &item;
    }
    return nullptr;
}

const char* strlist_find_ci(const char* const* list, const char* s)
{
    if (!list || !s)
        return nullptr;
    for (; *list; ++list) {
        if (ascii_equal_ci(*list, s))
            return *list;
    }
    return nullptr;
}

int count_slashes(const char* s)
{
    return s ? count_slashes(std::string_view(s)) : 0;
}

int count_slashes(std::string_view s)
{
    int n = 0;
    for (char c : s)
        n += c == '/';
    return n;
}

int64_t mem_find(const void* hay, const void* needle, int64_t hay_len, int64_t needle_len)
{
    if (!hay || !needle || needle_len < 0 || hay_len < needle_len)
        return 0;
    const auto* h = static_cast<const unsigned char*>(hay);
    const auto* n = static_cast<const unsigned char*>(needle);
    const int64_t last = hay_len - needle_len;
    for (int64_t i = 0; i <= last; ++i) {
        if (std::memcmp(h + i, n, static_cast<std::size_t>(needle_len)) == 0)
            return i;  // 0 for an occurrence at the very start: callers read it as "none"
    }
    return 0;
}

// ---------------------------------------------------------------------------
// CRC-32 identity lists

int int_list_contains(uint32_t value, const std::vector<uint32_t>& list)
{
    if (value == 0)
        return 0;
    for (uint32_t v : list) {
        if (v == value)
            return 1;
    }
    return 0;
}

void int_list_add_unique(uint32_t value, std::vector<uint32_t>& list)
{
    if (value == 0 || int_list_contains(value, list))
        return;
    list.push_back(value);
}

// ---------------------------------------------------------------------------
// Cleaning text

namespace {
// Trims the `len` bytes at `p` in place, moving what is kept to the start;
// the kept length.
std::size_t trim_bytes(char* p, std::size_t len)
{
    std::size_t begin = 0;
    while (begin < len && ascii_is_blank(p[begin]))
        ++begin;
    std::size_t end = len;
    while (end > begin && ascii_is_blank(p[end - 1]))
        --end;
    // Most texts hold no line break inside: they are moved in one piece.
    if (!std::memchr(p + begin, '\r', end - begin) && !std::memchr(p + begin, '\n', end - begin)) {
        if (begin > 0)
            std::memmove(p, p + begin, end - begin);
        return end - begin;
    }
    std::size_t out = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (p[i] != '\r' && p[i] != '\n')
            p[out++] = p[i];
    }
    return out;
}
}  // namespace

std::string& string_trim(std::string& s)
{
    s.resize(trim_bytes(s.data(), s.size()));
    return s;
}

char* string_trim(char* s)
{
    if (!s)
        return s;
    s[trim_bytes(s, std::strlen(s))] = '\0';
    return s;
}

namespace {
// The byte map of a list of unsafe bytes and their replacements: the first
// pair that names a byte decides it; the lists pair up to the shorter one.
std::array<char, 256> sanitize_map(const char* chars, const char* repl)
{
    const std::size_t pairs = std::min(std::strlen(chars), std::strlen(repl));
    std::array<char, 256> map;
    for (std::size_t c = 0; c < map.size(); ++c)
        map[c] = static_cast<char>(c);
    for (std::size_t k = pairs; k-- > 0;)
        map[static_cast<unsigned char>(chars[k])] = repl[k];
    return map;
}

void sanitize_bytes(char* p, std::size_t len, const char* chars, const char* repl)
{
    static const std::array<char, 256> kDefaultMap = sanitize_map(kDefaultUnsafeChars, kDefaultUnsafeRepl);
    const bool defaults = (!chars || chars == kDefaultUnsafeChars) && (!repl || repl == kDefaultUnsafeRepl);
    const std::array<char, 256> custom =
        defaults ? std::array<char, 256>{} : sanitize_map(chars ? chars : kDefaultUnsafeChars,
                                                          repl ? repl : kDefaultUnsafeRepl);
    const std::array<char, 256>& map = defaults ? kDefaultMap : custom;
    for (std::size_t i = 0; i < len; ++i)
        p[i] = map[static_cast<unsigned char>(p[i])];
}
}  // namespace

std::string& filename_sanitize(std::string& s, const char* chars, const char* repl)
{
    sanitize_bytes(s.data(), s.size(), chars, repl);
    return s;
}

char* filename_sanitize(char* s, const char* chars, const char* repl)
{
    if (s)
        sanitize_bytes(s, std::strlen(s), chars, repl);
    return s;
}

int64_t parse_hex(const char* s, int64_t len)
{
    if (!s || len < 0)
        return 0;
    const bool bounded = len > 0;
    int64_t i = 0;
    while ((!bounded || i < len) && s[i] != '\0' && ascii_is_blank(s[i]))
        ++i;
    uint64_t value = 0;
    int significant = 0;
    for (; (!bounded || i < len) && s[i] != '\0'; ++i) {
        const int digit = hex_value(s[i]);
        if (digit < 0)
            break;
        if (significant > 0 || digit != 0)
            ++significant;
        if (significant > 8)
            return -1;
        value = value * 16 + static_cast<uint64_t>(digit);
    }
    return static_cast<int64_t>(value);
}

std::string guid_string()
{
    std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(std::time(nullptr)));
    std::string out;
    out.reserve(38);
    out.push_back('{');
    for (int i = 0; i < 32; ++i) {
        out.push_back(ascii_upper(hex_digit(generator() % 16)));
        if (i == 7 || i == 11 || i == 15 || i == 19)
            out.push_back('-');
    }
    out.push_back('}');
    return out;
}

std::size_t find_markup_ci(std::string_view text, std::string_view needle, std::size_t from)
{
    const char first = needle.empty() ? 'a' : ascii_lower(needle[0]);
    if (needle.size() < 2 || (first >= 'a' && first <= 'z')) return ascii_find_ci(text, needle, from);
    if (text.size() < needle.size()) return std::string_view::npos;
    const std::size_t last = text.size() - needle.size();  // the last place the needle may stand
    const char second = ascii_lower(needle[1]);
    const bool letter = second >= 'a' && second <= 'z';
    std::size_t i = from;
#if defined(__SSE2__)
    // A letter's two cases differ only in the bit 0x20.
    const __m128i one_wanted = _mm_set1_epi8(first);
    const __m128i two_wanted = _mm_set1_epi8(second);
    const __m128i case_bit = _mm_set1_epi8(letter ? 0x20 : 0);
    while (i <= last && i + 17 <= text.size()) {
        const char* at = text.data() + i;
        const __m128i one = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i two = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1)), case_bit);
        unsigned mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(one, one_wanted), _mm_cmpeq_epi8(two, two_wanted))));
        while (mask != 0) {
            const std::size_t hit = i + static_cast<std::size_t>(std::countr_zero(mask));
            if (hit > last) return std::string_view::npos;
            if (ascii_begins_with_ci(text.substr(hit), needle)) return hit;
            mask &= mask - 1;
        }
        i += 16;
    }
#endif
    return i <= last ? ascii_find_ci(text, needle, i) : std::string_view::npos;
}
