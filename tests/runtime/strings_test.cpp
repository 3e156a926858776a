#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "runtime/console.h"
#include "runtime/strings.h"

// The address and thread sanitizers' allocators end a program that asks for
// an impossible size with their own report and code.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HARVEL_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HARVEL_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace {

constexpr const char* kBanner = "\r\n\\*\\*\\*\\*\\*\\*\\*\\*\r\nDosla pamet\r\n\\*\\*\\*\\*\\*\\*\\*\\*\r\n";

// Death tests read the child's standard error; the printers write to the
// console's descriptor, so point it there first.
void console_to_stderr()
{
    console_set_output(2, false);
}

TEST(StringAssign, CopiesReplacesAndClears)
{
    std::optional<std::string> field;
    EXPECT_EQ(string_assign(field, "abc"), 1);
    EXPECT_EQ(field, "abc");

    // The very same text: nothing happens.
    const char* same = field->c_str();
    EXPECT_EQ(string_assign(field, same), 0);
    EXPECT_EQ(field->c_str(), same);

    // A source inside the old value is copied before the old value goes.
    EXPECT_EQ(string_assign(field, field->c_str() + 1), 1);
    EXPECT_EQ(field, "bc");

    EXPECT_EQ(string_assign(field, nullptr), 0);
    EXPECT_FALSE(field.has_value());
}

// An empty query ("page?") is a present text for present_or_null and none
// for nonempty_or_null; both give the very text when it has characters.
TEST(TextOrNull, PresentAndNonEmptyReadingsTable)
{
    struct Case {
        std::optional<std::string> text;
        bool present;   // present_or_null gives the text
        bool nonempty;  // nonempty_or_null gives the text
    };
    const Case cases[] = {
        {std::nullopt, false, false},
        {std::string(), true, false},
        {std::string("a=1"), true, true},
        {std::string(" "), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? "\"" + *c.text + "\"" : std::string("absent"));
        const char* present = present_or_null(c.text);
        const char* nonempty = nonempty_or_null(c.text);
        EXPECT_EQ(present != nullptr, c.present);
        EXPECT_EQ(nonempty != nullptr, c.nonempty);
        if (present) {
            EXPECT_EQ(present, c.text->c_str());
        }
        if (nonempty) {
            EXPECT_EQ(nonempty, c.text->c_str());
        }
        // A plain string reads like a present optional.
        const std::string plain = c.text.value_or("");
        EXPECT_EQ(nonempty_or_null(plain) != nullptr, !plain.empty());
    }
}

// The way back keeps the same two readings: a C text that is given (even
// empty) stays present, an empty std::string means none.
TEST(TextOrNull, OptionalTextsReadBackTheSameWay)
{
    EXPECT_FALSE(present_text(nullptr).has_value());
    EXPECT_EQ(present_text(""), std::optional<std::string>(""));
    EXPECT_EQ(present_text("a=1"), std::optional<std::string>("a=1"));
    EXPECT_FALSE(optional_text(std::string()).has_value());
    EXPECT_EQ(optional_text("a=1"), std::optional<std::string>("a=1"));

    const std::optional<std::string> empty_query = std::string();
    EXPECT_EQ(present_text(present_or_null(empty_query)), empty_query);
}

TEST(BoundedText, CutsToTheAreaAndAtTheFirstNul)
{
    struct Case {
        const char* text;
        std::size_t size;
        const char* expected;
    };
    const Case cases[] = {
        {"abcdefgh", 5, "abcd"}, {"abcd", 5, "abcd"}, {"abc", 5, "abc"},  {"", 5, ""},
        {nullptr, 5, ""},        {"abc", 1, ""},      {"abc", 0, ""},     {"HTTPS", 10, "HTTPS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text ? c.text : "(null)") + " in " + std::to_string(c.size));
        EXPECT_EQ(bounded_text(c.text, c.size), c.expected);
    }
    const char with_nul[] = {'a', 'b', '\0', 'c', 'd', '\0'};
    EXPECT_EQ(bounded_text(with_nul, sizeof with_nul), "ab");
}

TEST(BoundedCopy, FixedFieldCopiesAreBounded)
{
    char field[5];
    copy_bounded(field, "abcdefgh");
    EXPECT_STREQ(field, "abcd");
    copy_bounded(field, nullptr);
    EXPECT_STREQ(field, "");
}

TEST(BoundedCopy, AreaGivenBySizeAndTextInsideTheArea)
{
    char area[8];
    std::memset(area, 'x', sizeof area);
    copy_bounded(area, 4, "windows-1250");
    EXPECT_STREQ(area, "win");
    EXPECT_EQ(area[4], 'x');  // nothing written past the size

    std::strcpy(area, "abcdef");
    copy_bounded(area, sizeof area, area + 2);
    EXPECT_STREQ(area, "cdef");

    copy_bounded(area, 0, "abc");  // no room at all: the area is left alone
    EXPECT_STREQ(area, "cdef");
}

// The markup search finds what ascii_find_ci finds, from every start, in
// texts long enough for its sixteen-byte steps and with the needle in any
// case, at the very end, cut short by the end, or absent.
TEST(FindMarkupCi, FindsWhatTheCaseIgnoringSearchFinds)
{
    const std::string filler(40, 'x');
    const std::vector<std::string> texts = {
        "",
        "<",
        "<form",
        "</FORM>",
        "<p>" + filler + "<Form action=a></form>" + filler + "</fOrM",
        filler + "<f<fo<for<form" + filler + "</</f</fo</for</form",
        filler + "</styl" + filler + "</stylE>" + filler,
        filler + "</scrip" + filler + "</SCRIPT",
        std::string("<a>\0<form>\0</form>", 19) + filler,
        filler + "<form",
    };
    const std::vector<std::string> needles = {"<form", "</form", "</style", "</script", "<f", "<"};
    for (const std::string& text : texts) {
        for (const std::string& needle : needles) {
            for (size_t from = 0; from <= text.size() + 1; ++from) {
                EXPECT_EQ(find_markup_ci(text, needle, from), ascii_find_ci(text, needle, from))
                    << "needle " << needle << " from " << from << " in " << text;
            }
        }
    }
}

TEST(StringConcat, SkipsAbsentPiecesAndKeepsEmptyOnes)
{
    EXPECT_EQ(string_concat(nullptr, "", nullptr), "");
    EXPECT_EQ(string_concat(static_cast<const char*>(nullptr), "a"), "a");
    const std::string mid = "-mid-";
    const std::optional<std::string> absent;
    const std::optional<std::string> present = "!";
    EXPECT_EQ(string_concat("http://", mid, absent, "x", present), "http://-mid-x!");
    char buffer[] = "buf";
    EXPECT_EQ(string_concat(buffer, std::string_view("view")), "bufview");
}

TEST(StringReplaceFirst, Table)
{
    struct Case {
        const char* s;
        const char* pattern;
        const char* replacement;
        int64_t start;
        int64_t limit;
        const char* text;
        int64_t end;
    };
    const Case cases[] = {
        {"a-b-c", "-", "+", 2, 0, "a-b+c", 4},
        {"a-b-c", "-", "+", 2, 3, "a-b-c", 0},   // the match would end beyond the limit
        {"a-b-c", "-", "+", 2, 4, "a-b+c", 4},   // ends exactly at the limit
        {"a-b-c", "-", "+", 0, 0, "a+b-c", 2},
        {"a-b-c", "-", "<>", 0, 0, "a<>b-c", 3},
        {"a-b-c", "-", "", 0, 0, "ab-c", 1},
        {"a-b-c", "x", "+", 0, 0, "a-b-c", 0},
        {"a-b-c", "-", "+", 9, 0, "a-b-c", 0},   // start beyond the end
        {"a-b-c", "", "+", 0, 0, "a-b-c", 0},    // empty pattern
    };
    for (const Case& c : cases) {
        const ReplaceResult r = string_replace_first(c.s, c.pattern, c.replacement, c.start, c.limit);
        EXPECT_EQ(r.text, c.text) << c.s << " / " << c.pattern << " from " << c.start;
        EXPECT_EQ(r.end, c.end) << c.s << " / " << c.pattern << " from " << c.start;
    }
}

TEST(StringReplaceFirst, RepeatedCallsReplaceEveryOccurrence)
{
    std::string text = "a&b&c&";
    int64_t start = 0;
    for (;;) {
        ReplaceResult r = string_replace_first(text, "&", "&amp;", start, 0);
        if (r.end == 0)
            break;
        text = std::move(r.text);
        start = r.end;
    }
    EXPECT_EQ(text, "a&amp;b&amp;c&amp;");
}

TEST(StartsWithCi, SkipsLeadingWhitespaceAndIgnoresCase)
{
    const char* header = "  \r\nHost: x";
    EXPECT_EQ(starts_with_ci(header, "host:"), header + 9);
    EXPECT_STREQ(starts_with_ci(header, "HOST:"), " x");
    EXPECT_EQ(has_prefix_ci("Hos", "host"), 0);
    EXPECT_EQ(has_prefix_ci("\tGetWeb http://x", "getweb "), 1);
    EXPECT_EQ(starts_with_ci(static_cast<const char*>(nullptr), "a"), nullptr);
    EXPECT_EQ(starts_with_ci("a", nullptr), nullptr);
    char mutable_text[] = "Content-Type: text/html";
    char* rest = starts_with_ci(mutable_text, "content-type:");
    ASSERT_NE(rest, nullptr);
    *rest = '_';
    EXPECT_STREQ(mutable_text, "Content-Type:_text/html");
}

TEST(StringEndsWith, CutsAtFirstLineBreakThenCompares)
{
    char text[] = "index.html\r\nmore";
    char* at = string_ends_with(text, ".html");
    EXPECT_STREQ(text, "index.html");
    EXPECT_EQ(at, text + 5);

    char other[] = "index.htm\n";
    EXPECT_EQ(string_ends_with(other, ".html"), nullptr);
    EXPECT_STREQ(other, "index.htm");  // cut even when the answer is no

    char shorter[] = "ml";
    EXPECT_EQ(string_ends_with(shorter, ".html"), nullptr);
    EXPECT_EQ(string_ends_with(static_cast<char*>(nullptr), ".html"), nullptr);

    std::string s = "page.HTML\r\n";
    EXPECT_EQ(string_ends_with(s, ".html"), nullptr);  // case counts
    EXPECT_EQ(s, "page.HTML");
    std::string t = "a/b.css";
    EXPECT_EQ(string_ends_with(t, ".css"), t.data() + 3);
}

TEST(Stristr, FindsWithoutRegardToCase)
{
    const char* s = "Hello <BODY> world";
    EXPECT_EQ(stristr(s, "<body>"), s + 6);
    EXPECT_EQ(stristr(s, "WORLD"), s + 13);
    EXPECT_EQ(stristr(s, "worlds"), nullptr);
    EXPECT_EQ(stristr(s, ""), s);
    EXPECT_EQ(stristr(static_cast<const char*>(nullptr), "a"), nullptr);
    EXPECT_EQ(stristr(s, nullptr), nullptr);
    // Bytes above 0x7F compare exactly.
    const char* accented = "\xC3\x89t\xC3\xA9";
    EXPECT_EQ(stristr(accented, "\xC3\xA9"), accented + 3);
    EXPECT_EQ(stristr("abc", "abcd"), nullptr);
}

TEST(StristrBefore, StopTextBeforeTheNeedleHidesIt)
{
    EXPECT_EQ(stristr_before("a B d", "d", "b"), nullptr);
    const char* s = "a D b";
    EXPECT_EQ(stristr_before(s, "d", "b"), s + 2);
    EXPECT_EQ(stristr_before(s, "d", nullptr), s + 2);
    EXPECT_EQ(stristr_before(s, "x", "a"), nullptr);
}

TEST(StrlistFindCi, FindsFirstEqualElement)
{
    const std::vector<std::string> list = {"Alpha", "beta", "BETA"};
    const std::string* found = strlist_find_ci(list, "BeTa");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, &list[1]);
    EXPECT_EQ(strlist_find_ci(list, "bet"), nullptr);
    EXPECT_EQ(strlist_find_ci(list, nullptr), nullptr);

    const char* const array[] = {"one", "Two", nullptr};
    EXPECT_EQ(strlist_find_ci(array, "two"), array[1]);
    EXPECT_EQ(strlist_find_ci(array, "three"), nullptr);
}

TEST(CountSlashes, CountsEverySlash)
{
    EXPECT_EQ(count_slashes("/a/b/c.html"), 3);
    EXPECT_EQ(count_slashes(""), 0);
    EXPECT_EQ(count_slashes(static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(count_slashes(std::string("//")), 2);
}

TEST(MemFind, ZeroMeansNotFoundIncludingAnOccurrenceAtTheStart)
{
    EXPECT_EQ(mem_find("abxab", "ab", 5, 2), 0);  // the match at 0 hides the one at 3
    EXPECT_EQ(mem_find("xxab", "ab", 4, 2), 2);
    EXPECT_EQ(mem_find("xxab", "ab", 3, 2), 0);   // only the first 3 bytes count
    EXPECT_EQ(mem_find("ab", "abc", 2, 3), 0);
    EXPECT_EQ(mem_find("xyz", "q", 3, 1), 0);
    const char binary[] = {'\0', '\x01', '\0', '\x02', '\x03'};
    const char needle[] = {'\0', '\x02'};
    EXPECT_EQ(mem_find(binary, needle, 5, 2), 2);
}

TEST(IntList, AddsOnlyNewNonZeroValues)
{
    std::vector<uint32_t> list;
    EXPECT_EQ(int_list_contains(5, list), 0);
    int_list_add_unique(5, list);
    EXPECT_EQ(list, (std::vector<uint32_t>{5}));
    int_list_add_unique(5, list);
    EXPECT_EQ(list, (std::vector<uint32_t>{5}));
    int_list_add_unique(0xFFFFFFFFU, list);
    int_list_add_unique(0, list);  // 0 is never a member
    EXPECT_EQ(list, (std::vector<uint32_t>{5, 0xFFFFFFFFU}));
    EXPECT_EQ(int_list_contains(0xFFFFFFFFU, list), 1);
    EXPECT_EQ(int_list_contains(0, list), 0);
}

TEST(StringTrim, Table)
{
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"  \r\n ", ""},
        {" a\r\nb ", "ab"},
        {"", ""},
        {"\tx y\t", "x y"},
        {"a\nb\rc", "abc"},
        {"plain", "plain"},
    };
    for (const Case& c : cases) {
        std::string s = c.in;
        EXPECT_EQ(string_trim(s), c.out) << '"' << c.in << '"';
        char area[32];
        std::strcpy(area, c.in);
        EXPECT_STREQ(string_trim(area), c.out) << '"' << c.in << '"';
    }
    EXPECT_EQ(string_trim(static_cast<char*>(nullptr)), nullptr);
}

TEST(FilenameSanitize, DefaultAndCustomPairs)
{
    std::string s = "a:b?c";
    EXPECT_EQ(filename_sanitize(s), "a_b_c");
    std::string all = ":\\*?\"<>|ok";
    EXPECT_EQ(filename_sanitize(all), "________ok");
    std::string custom = "a.b-c.d";
    EXPECT_EQ(filename_sanitize(custom, ".-", "+"), "a+b-c+d");  // pairs up to the shorter list
    char area[] = "x|y";
    EXPECT_STREQ(filename_sanitize(area), "x_y");
    EXPECT_EQ(filename_sanitize(static_cast<char*>(nullptr)), nullptr);
}

TEST(ParseHex, Table)
{
    struct Case {
        const char* s;
        int64_t len;
        int64_t value;
    };
    const Case cases[] = {
        {"ff\r\n", 0, 255},
        {"", 0, 0},
        {"1a;ext", 0, 0x1A},          // stops at the extension
        {"1 a", 3, 1},                // stops at the blank
        {"\r\n1A\r\n", 0, 0x1A},      // the line break that ends the previous chunk
        {"abc", 2, 0xAB},             // only the first len characters
        {"0", 0, 0},
        {"zz", 0, 0},
        {"FFFFFFFF", 0, 0xFFFFFFFF},
        {"000000001a", 0, 0x1A},      // leading zeros are not significant
        {"100000000", 0, -1},         // nine significant digits: refused
        {"123456789abcdef", 0, -1},
        {"10", -1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_hex(c.s, c.len), c.value) << '"' << c.s << "\" len " << c.len;
    EXPECT_EQ(parse_hex(nullptr, 0), 0);
}

TEST(GuidString, FormAndReseedingBySecond)
{
    const std::string g = guid_string();
    ASSERT_EQ(g.size(), 38u);
    EXPECT_EQ(g.front(), '{');
    EXPECT_EQ(g.back(), '}');
    for (size_t i = 1; i < 37; ++i) {
        if (i == 9 || i == 14 || i == 19 || i == 24)
            EXPECT_EQ(g[i], '-') << g;
        else
            EXPECT_TRUE((g[i] >= '0' && g[i] <= '9') || (g[i] >= 'A' && g[i] <= 'F')) << g;
    }
    // Two calls within one second give the same text.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::time_t before = std::time(nullptr);
        const std::string a = guid_string();
        const std::string b = guid_string();
        if (std::time(nullptr) != before)
            continue;
        EXPECT_EQ(a, b);
        return;
    }
    ADD_FAILURE() << "never managed two calls within one second";
}

TEST(MemAlloc, GivesWritableBlocks)
{
    MemBlock block = mem_alloc(64);
    ASSERT_NE(block, nullptr);
    std::memset(block.get(), 'x', 64);
    MemBlock empty = mem_alloc(0);
    EXPECT_NE(empty, nullptr);
}

TEST(MemAllocDeathTest, NegativeSizeIsFatalOutOfMemory)
{
    EXPECT_EXIT(
        {
            console_to_stderr();
            mem_alloc(-1);
        },
        testing::ExitedWithCode(2), kBanner);
}

TEST(MemAllocDeathTest, FailedAllocationIsFatalOutOfMemory)
{
#ifdef HARVEL_SANITIZER_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator aborts on impossible sizes itself";
#else
    EXPECT_EXIT(
        {
            console_to_stderr();
            mem_alloc(int64_t{1} << 62);
        },
        testing::ExitedWithCode(2), kBanner);
#endif
}

TEST(MemoryInitDeathTest, ExhaustedHeapInOperatorNewEndsWithCode2)
{
#ifdef HARVEL_SANITIZER_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator aborts on impossible sizes itself";
#else
    EXPECT_EXIT(
        {
            console_to_stderr();
            memory_init();
            void* p = ::operator new(std::size_t{1} << 62);
            ::operator delete(p);
        },
        testing::ExitedWithCode(2), kBanner);
#endif
}

TEST(DisplayVisible, ControlBytesBecomeVisibleEscapes)
{
    const struct {
        std::string text;
        bool line_breaks;
        std::string shown;
    } cases[] = {
        {"plain \xc4\x8d text", false, "plain \xc4\x8d text"},
        {"\x1b]0;t\x07\x1b[2J", false, "\\x1b]0;t\\x07\\x1b[2J"},
        {"a\tb\r\nc", false, "a\\x09b\\x0d\\x0ac"},
        {"a\tb\r\nc", true, "a\tb\r\nc"},
        {std::string("nul\0del\x7f", 8), true, "nul\\x00del\\x7f"},
        // C1 controls: CSI and OSC in UTF-8, and as lone bytes.
        {"a\xc2\x9b" "2Jb\xc2\x9d", false, "a\\u009b2Jb\\u009d"},
        {"a\x9b" "2J\x85", false, "a\\x9b2J\\x85"},
        // Other characters of the C2 lead byte, and bytes that are no
        // character but no control either, stay.
        {"\xc2\xa0\xc2\xa9\xe9\xff\xc2", false, "\xc2\xa0\xc2\xa9\xe9\xff\xc2"},
        {"\xe2\x82\xac\xf0\x9f\x98\x80", false, "\xe2\x82\xac\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(display_visible(c.text, c.line_breaks), c.shown) << c.text;
}

TEST(DisplayCut, LongTextsAreCutAndMarkedOnACharacterBoundary)
{
    const std::string mark(kDisplayCutMark);
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    const struct {
        std::string text;
        size_t limit;
        std::string shown;
    } cases[] = {
        {"short", 10, "short"},
        {"exactly10!", 10, "exactly10!"},
        {"eleven char", 10, "eleven cha" + mark},
        {"ab" + euro + "cd", 3, "ab" + mark},
        {"ab" + euro + "cd", 5, "ab" + euro + mark},
        {"", 0, ""},
        {std::string(kDisplayLimit + 1, 'a'), kDisplayLimit, std::string(kDisplayLimit, 'a') + mark},
        // Shown addresses are one line, with their escapes whole.
        {"a\r\nb", 20, "a\\x0d\\x0ab"},
        {"ab\x1b[2J", 4, "ab" + mark},
        {"ab\xc2\x9bx", 7, "ab" + mark},
        {"ab\xc2\x9bx", 8, "ab\\u009b" + mark},
    };
    for (const auto& c : cases)
        EXPECT_EQ(display_cut(c.text, c.limit), c.shown) << c.text.substr(0, 20);
    EXPECT_EQ(display_cut(std::string(500000, 'x')).size(), kDisplayLimit + mark.size());
}

}  // namespace
