#include "runtime/local_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/address.h"
#include "runtime/charsets.h"
#include "runtime/crc32.h"
#include "runtime/file_store.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

std::string crc(const std::string& text) { return std::to_string(static_cast<int32_t>(crc32_string(text))); }

TEST(LocalName, OneRuleForEveryAddress)
{
    struct Case {
        const char* path;
        std::optional<std::string> query;
        std::optional<std::string> post;
        std::optional<std::string> file;
        bool adjust;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/a/b.html", std::nullopt, std::nullopt, std::nullopt, true, "/a/b.html"},
        {"/a/", std::nullopt, std::nullopt, std::nullopt, true, "/a/index.htm"},
        {"/a/list.php", "b=2&a=1", std::nullopt, std::nullopt, true, "/a/" + crc("a=1&amp;b=2") + "list.php"},
        {"/a/send.php", std::nullopt, "p=1", std::nullopt, true, "/a/" + crc("p=1") + "send.php"},
        {"/a/both.php", "q=1", "p=1", std::nullopt, true, "/a/" + crc("q=1") + crc("p=1") + "both.php"},
        // Present but empty POST data adds no number.
        {"/a/p.php", "q=1", "", std::nullopt, true, "/a/" + crc("q=1") + "p.php"},
        {"/a/p.php", "", "", std::nullopt, true, "/a/p.php"},
        // A directory address with a query names its default page too.
        {"/news/", "page=1", std::nullopt, std::nullopt, true, "/news/" + crc("page=1") + "index.htm"},
        {"/news/", "page=1", std::nullopt, std::nullopt, false, "/news/index.htm_page=1"},
        // Without AdjustHTML a '/' of the query stays inside the last level,
        // as its escape.
        {"/list.php", "a=../../up/x", std::nullopt, std::nullopt, false, "/list.php_a=..%2F..%2Fup%2Fx"},
        {"/list.php", "a=..\\x", std::nullopt, std::nullopt, false, "/list.php_a=..%5Cx"},
        {"/d/p.php", "b=2&a=1", std::nullopt, std::nullopt, false, "/d/p.php_a=1&amp;b=2"},
        // A reply's file name replaces the last segment.
        {"/dl/get", std::nullopt, std::nullopt, "report.bin", true, "/dl/report.bin"},
        {"/dl/get", "id=7", std::nullopt, "report.bin", true, "/dl/" + crc("id=7") + "report.bin"},
        {"/dl/get", "id=7", std::nullopt, "report.bin", false, "/dl/report.bin_id=7"},
    };
    for (const Case& c : cases) {
        LocalNameSettings s;
        s.adjust_html = c.adjust;
        s.default_page = "index.htm";
        EXPECT_EQ(local_name_of(c.path, c.query, c.post, c.file, s), c.expected) << c.path;
    }
}

TEST(LocalName, IgnoredParametersLeaveTheName)
{
    const std::vector<std::string> ignored = {"sid"};
    LocalNameSettings s;
    s.default_page = "index.htm";
    s.ignore_get_params = &ignored;
    EXPECT_EQ(local_name_of("/p.php", std::string("sid=9&a=1"), std::nullopt, std::nullopt, s),
              local_name_of("/p.php", std::string("a=1&sid=3"), std::nullopt, std::nullopt, s));
}

TEST(LocalName, LongLevelsAreShortenedTheSameWayEveryTime)
{
    const std::string level(300, 'a');
    const std::string shortened = local_name_short_level(level + ".html");
    EXPECT_LE(shortened.size(), kLocalLevelMax);
    EXPECT_EQ(shortened, local_name_short_level(level + ".html"));
    EXPECT_EQ(shortened.substr(shortened.size() - 5), ".html");
    EXPECT_NE(shortened, local_name_short_level(level + "b.html")) << "another level, another name";
    EXPECT_EQ(local_name_short_level("short.html"), "short.html");

    // No cut inside a percent escape.
    std::string escaped;
    for (int i = 0; i < 150; ++i)  // 300 bytes on disk
        escaped += "%C3%A9";
    const std::string cut = local_name_short_level(escaped);
    EXPECT_NE(cut, escaped);
    EXPECT_EQ(cut.find('-') % 3, 0u) << cut;

    LocalNameSettings s;
    s.default_page = "index.htm";
    const std::string text = local_name_of("/" + level + "/" + level + ".php", std::string("q=1"), std::nullopt,
                                           std::nullopt, s);
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('/', at);
        if (end == std::string::npos)
            end = text.size();
        EXPECT_LE(end - at, kLocalLevelMax) << text;
    }
}

// A level is measured by the bytes it takes on disk: escapes decoded, bytes
// that are not UTF-8 as their three-byte escapes; whatever charset a page
// names, every level the naming writes fits the bound.
TEST(LocalName, ALevelIsMeasuredByTheBytesItTakesOnDisk)
{
    auto times = [](int n, const std::string& piece) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += piece;
        return s;
    };
    const struct {
        const char* name;
        std::string level;
        bool shortened;
    } cases[] = {
        {"ASCII at the limit", std::string(255, 'a'), false},
        {"ASCII over the limit", std::string(256, 'a'), true},
        {"UTF-8 that fits", "d-" + times(100, "\xC5\xBE"), false},
        {"8-bit bytes growing past the limit as escapes", "d-" + std::string(130, '\x9e') + ".html", true},
        {"escapes that fit once decoded", times(80, "%C3%A9"), false},
        {"escapes over the limit once decoded", times(150, "%C3%A9"), true},
        {"ASCII and one stray byte", std::string(200, 'A') + "%FF", false},
        {"ASCII and stray bytes past the limit", std::string(200, 'A') + times(20, "%FF"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = local_name_short_level(c.level);
        EXPECT_EQ(got != c.level, c.shortened);
        EXPECT_LE(local_level_disk_size(got), kLocalLevelMax);
        // The measure is what the store writes.
        EXPECT_EQ(local_level_name(got).size(), local_level_disk_size(got));
        EXPECT_EQ(local_level_name(c.level).size(), local_level_disk_size(c.level));
    }

    // A level of 8-bit bytes keeps its first bytes, each standing alone.
    const std::string latin2 = "d-" + std::string(130, '\x9e') + ".html";
    const std::string got = local_name_short_level(latin2);
    EXPECT_EQ(got.substr(0, 64), latin2.substr(0, 64));
    EXPECT_EQ(got.substr(got.size() - 5), ".html");
    EXPECT_EQ(local_level_name(got).substr(0, 8), "d-%9E%9E");
}

TEST(LocalName, TypeExtensionAndCleanFileNames)
{
    EXPECT_EQ(local_name_with_type_extension("page.php", "text/html"), "page.php.html");
    EXPECT_EQ(local_name_with_type_extension("page.htm", " text/html "), std::nullopt);
    EXPECT_EQ(local_name_with_type_extension("about", "text/html; charset=utf-8"), "about.html");
    EXPECT_EQ(local_name_with_type_extension("x", ""), std::nullopt);
    EXPECT_EQ(local_name_with_type_extension("x", "application/x-unknown-thing"), std::nullopt);

    EXPECT_EQ(local_name_clean_file("y\r\nInjected: yes"), "y__Injected: yes");
    EXPECT_EQ(local_name_clean_file("a\tb\x7f" "c/d\\e"), "a_b_c_d_e");
    EXPECT_EQ(local_name_clean_file(".."), "__");
}

// A name a server proposed keeps only its last segment; control bytes
// become '_' like every other unsafe character of a name.
TEST(LocalName, ProposedFileNamesBecomeSafeLastSegments)
{
    const struct {
        std::string proposed;
        const char* safe;  // null: no usable name
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../etc/passwd", "passwd"},
        {"/abs/path/x.html", "x.html"},
        {"..\\..\\windows\\win.ini", "win.ini"},
        {"dir/..", nullptr},
        {"dir/.", nullptr},
        {"dir/", nullptr},
        {"  spaced name.txt ", "spaced name.txt"},
        {"a\r\nb.txt", "a__b.txt"},
        {"y\r\nInjected: yes", "y__Injected: yes"},
        {"tab\there\x7f\x01.bin", "tab_here__.bin"},
        {std::string("x\0y/../z\0.txt", 14), "z_.txt_"},  // NULs inside and at the end
        {"...", "___"},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proposed);
        const std::optional<std::string> got = local_name_reply_file(c.proposed);
        if (c.safe)
            EXPECT_EQ(got, std::string(c.safe));
        else
            EXPECT_FALSE(got.has_value());
    }
}

TEST(LocalName, AReplyNameIsClaimedOnlyWhenNoOtherAddressHoldsIt)
{
    local_names_forget();
    EXPECT_TRUE(local_name_claim("HTTP/h/index.htm", "own /", true));
    EXPECT_FALSE(local_name_claim("HTTP/h/index.htm", "other /dl", false));
    EXPECT_TRUE(local_name_claim("HTTP/h/index.htm", "own /", false));
    EXPECT_TRUE(local_name_claim("HTTP/h/report.bin", "other /dl", false));
    EXPECT_TRUE(local_name_claim("HTTP/h/report.bin", "own /report.bin", true)) << "an own name always wins";
    local_names_forget();
    EXPECT_TRUE(local_name_claim("HTTP/h/index.htm", "other /dl", false));
    local_names_forget();
}

}  // namespace

namespace {

// The link to a stored copy decodes, in a browser, to the name the store
// gave each level: one rule from the same text.
TEST(LocalName, TheLinkNamesTheStoredFile)
{
    struct Case {
        const char* text;
        const char* link;
    } cases[] = {
        {"noindex/q%3Fx.txt", "noindex/q%253Fx.txt"},
        {"lt%3Cgt%3E.txt", "lt%253Cgt%253E.txt"},
        {"col:on.txt", "col%253Aon.txt"},
        {"a%26b;c%20d.txt", "a%26b;c%20d.txt"},
        {"a&b.txt", "a%26b.txt"},
        {"../up/caf%e9.txt", "../up/caf%25E9.txt"},
        {"../up/caf%C3%A9.txt", "../up/caf%C3%A9.txt"},
        {"%9Elu%9DA.html#s%20x", "%259Elu%259DA.html#s%20x"},
        {"./%2e%2e/x.html", "./__/x.html"},
        {"%2Fslash.txt", "%252Fslash.txt"},
        {"\"q\"'s (1).txt", "%2522q%2522%27s%20%281%29.txt"},
        {"%25%23%3F.txt", "%2525%23%253F.txt"},
        {"plain/name-1_2.html", "plain/name-1_2.html"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(local_name_link(c.text), c.link) << c.text;
    }
}

// Levels as pages link them: each has a name of its own on disk, made of
// its bytes alone, and the link to it, once a browser decodes it, names that
// file. Names of ASCII or UTF-8 keep the name they always had.
TEST(LocalName, DifferentLevelsNeverShareAName)
{
    struct Case {
        const char* level;
        const char* on_disk;
        const char* link;
    } cases[] = {
        // Bytes that are not UTF-8 stay apart as escapes.
        {"caf%E9.html", "caf%E9.html", "caf%25E9.html"},
        {"caf%E8.html", "caf%E8.html", "caf%25E8.html"},
        {"caf%e9.html", "caf%E9.html", "caf%25E9.html"},  // the same address
        {"caf\xE9.html", "caf%E9.html", "caf%25E9.html"},  // the same, as raw bytes
        {"a%E2%82", "a%E2%82", "a%25E2%2582"},
        {"x%81.txt", "x%81.txt", "x%2581.txt"},
        {"x%8d.txt", "x%8D.txt", "x%258D.txt"},
        {"%8Aa.txt", "%8Aa.txt", "%258Aa.txt"},
        {"%E9x%81.txt", "%E9x%81.txt", "%25E9x%2581.txt"},
        {"50%25%E9.txt", "50%25%E9.txt", "50%2525%25E9.txt"},
        {"q%E9%2541.txt", "q%E9%2541.txt", "q%25E9%252541.txt"},
        {"mix%C3%A9%FF.txt", "mix\xC3\xA9%FF.txt", "mix%C3%A9%25FF.txt"},  // UTF-8 kept among them
        // A name holding such an escape or "%25" as text has its '%'
        // written apart.
        {"caf%25E9.html", "caf%25E9.html", "caf%2525E9.html"},
        {"caf%2525E9.html", "caf%2525E9.html", "caf%252525E9.html"},
        {"%C3%A9%2525.txt", "\xC3\xA9%2525.txt", "%C3%A9%252525.txt"},
        // Names of ASCII or UTF-8, unchanged, '%' and all.
        {"100%25.txt", "100%.txt", "100%25.txt"},
        {"per%25cent.txt", "per%cent.txt", "per%25cent.txt"},
        {"lit%2541.txt", "lit%41.txt", "lit%2541.txt"},
        {"a%2520b.pdf", "a%20b.pdf", "a%2520b.pdf"},
        {"caf%25e9.html", "caf%e9.html", "caf%25e9.html"},
        {"caf%C3%A9.html", "caf\xC3\xA9.html", "caf%C3%A9.html"},
        {"cafe%CC%81.html", "cafe\xCC\x81.html", "cafe%CC%81.html"},
        {"caf%EF%BF%BD.html", "caf\xEF\xBF\xBD.html", "caf%EF%BF%BD.html"},
        {"%C5%A0a.txt", "\xC5\xA0" "a.txt", "%C5%A0a.txt"},
        {"plain.html", "plain.html", "plain.html"},
        // Characters a file name cannot hold are escapes too, and a name
        // holding such an escape as text has its '%' written apart.
        {"a%3Fb.txt", "a%3Fb.txt", "a%253Fb.txt"},
        {"a:b.txt", "a%3Ab.txt", "a%253Ab.txt"},
        {"a%3ab.txt", "a%3Ab.txt", "a%253Ab.txt"},  // the same address
        {"a*b.txt", "a%2Ab.txt", "a%252Ab.txt"},
        {"a%22b.txt", "a%22b.txt", "a%2522b.txt"},
        {"a|b.txt", "a%7Cb.txt", "a%257Cb.txt"},
        {"a%3Cb%3E.txt", "a%3Cb%3E.txt", "a%253Cb%253E.txt"},
        {"a%5Cb.txt", "a%5Cb.txt", "a%255Cb.txt"},
        {"a%2Fb.txt", "a%2Fb.txt", "a%252Fb.txt"},
        {"a%01b.txt", "a%01b.txt", "a%2501b.txt"},
        {"a%253Ab.txt", "a%253Ab.txt", "a%25253Ab.txt"},
        {"a_b.txt", "a_b.txt", "a_b.txt"},
        {"%95%5C.txt", "%95%5C.txt", "%2595%255C.txt"},  // Shift_JIS, second byte '\'
        {"%95_.txt", "%95_.txt", "%2595_.txt"},           // Shift_JIS, second byte '_'
        {"%C3%A9:%E9.txt", "\xC3\xA9%3A%E9.txt", "%C3%A9%253A%25E9.txt"},
        // Escapes in lower case or of other characters are no such mark.
        {"a%253ab.txt", "a%3ab.txt", "a%253ab.txt"},
        {"a%2541b.txt", "a%41b.txt", "a%2541b.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(local_level_name(c.level), c.on_disk);
        EXPECT_EQ(local_name_link(c.level), c.link);
    }

    // Every server name of one directory has a file of its own.
    const std::vector<std::string> levels = {
        "caf%E9.html", "caf%E8.html", "caf%25E9.html", "caf%25E8.html", "caf%2525E9.html", "caf%25e9.html",
        "caf%C3%A9.html", "cafe%CC%81.html", "caf%EF%BF%BD.html", "caf%E9%25.html", "caf%25%E9.html",
        "caf%2525.html", "caf%25.html", "x%81.txt", "x%8D.txt", "x%2581.txt", "x%258D.txt", "x%EF%BF%BD.txt",
        "x%C2%81.txt", "x%81%25.txt", "x%2581%2525.txt", "%8Aa.txt", "%C5%A0a.txt", "q%E9%2541.txt", "q%E9A.txt",
        "%E9.txt", "%25E9.txt", "100%25.txt", "100%2525.txt", "x%2525y.txt", "x%25y.txt", "a_b.txt",
        "a%3Fb.txt", "a%3Ab.txt", "a%2Ab.txt", "a%22b.txt", "a%7Cb.txt", "a%3Cb.txt", "a%3Eb.txt", "a%5Cb.txt",
        "a%2Fb.txt", "a%09b.txt", "a%7Fb.txt", "a%253Fb.txt", "a%25253Fb.txt", "a%253fb.txt", "%95%5C.txt",
        "%95_.txt", "%95%2F.txt", "a%3F%E9.txt", "a%253F%E9.txt"};
    std::vector<std::string> names;
    for (const std::string& level : levels) {
        const std::string name = local_level_name(level);
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_NE(names[i], name) << levels[i] << " and " << level << " share a name";
        names.push_back(name);
    }
}

TEST(LocalName, ADirectoryAskedForWithoutItsSlash)
{
    const auto at = [](const char* path, const char* query = nullptr) {
        return Address{"HTTP", "h", 80, path, query ? std::optional<std::string>(query) : std::nullopt, std::nullopt};
    };
    EXPECT_TRUE(local_name_into_directory(at("/d/sub"), at("/d/sub/"), "index.html"));
    EXPECT_TRUE(local_name_into_directory(at("/d/sub"), at("/d/sub/index.html"), "index.html"));
    EXPECT_TRUE(local_name_into_directory(at("/d/sub"), at("/d/sub/index.html.html"), "index.html"));
    EXPECT_FALSE(local_name_into_directory(at("/d/sub"), at("/d/sub/other.html"), "index.html"));
    EXPECT_FALSE(local_name_into_directory(at("/d/sub"), at("/d/sub/x/"), "index.html"));
    EXPECT_FALSE(local_name_into_directory(at("/d/sub"), at("/d/subway/"), "index.html"));
    EXPECT_FALSE(local_name_into_directory(at("/d/sub/"), at("/d/sub/"), "index.html"));
    EXPECT_FALSE(local_name_into_directory(at("/d/sub", "a=1"), at("/d/sub/"), "index.html"));
    EXPECT_FALSE(local_name_into_directory(at("/d/sub"), at("/d/sub/", "a=1"), "index.html"));
    Address other = at("/d/sub/");
    other.host = "elsewhere";
    EXPECT_FALSE(local_name_into_directory(at("/d/sub"), other, "index.html"));
}

// A name of the form a level takes when it moves aside is never a level's
// own: such a name moves one number up, so that the two never meet on disk.
TEST(LocalName, OwnNamesNeverReadAsNamesMovedAside)
{
    struct Case {
        const char* level;
        const char* own;
    } cases[] = {
        {"blog", "blog"},
        {"~1.blog", "~2.blog"},
        {"~9.x", "~10.x"},
        {"~19.x.html", "~20.x.html"},
        {"%7E1.blog", "~2.blog"},
        {"~%31.blog", "~2.blog"},
        {"~1.%25E9", "~2.%25E9"},
        {"~1.a%2Fb", "~2.a%2Fb"},
        {"~01.x", "~01.x"},
        {"~0.x", "~0.x"},
        {"~.x", "~.x"},
        {"~1", "~1"},
        {"~1x.y", "~1x.y"},
        {"a~1.x", "a~1.x"},
    };
    std::vector<std::string> levels;
    for (const Case& c : cases) {
        EXPECT_EQ(local_name_own_level(c.level), c.own) << c.level;
        EXPECT_EQ(local_level_name(local_name_own_level(c.level)), local_level_name(c.own)) << c.level;
        levels.push_back(c.level);
    }
    for (const char* more : {"~2.blog", "~10.x", "~1.~1.blog", "~2.~1.blog", "1.blog", "index.html", "~1.index.html"})
        levels.push_back(more);
    EXPECT_EQ(local_name_aside_level("blog"), "~1.blog");
    // Every level's own name and every name aside are names apart, and two
    // levels of different bytes keep names of their own.
    for (size_t i = 0; i < levels.size(); ++i) {
        const std::string own = local_level_name(local_name_own_level(levels[i]));
        const std::string aside = local_level_name(local_name_aside_level(local_name_own_level(levels[i])));
        for (size_t j = 0; j < levels.size(); ++j) {
            EXPECT_NE(aside, local_level_name(local_name_own_level(levels[j]))) << levels[i] << " and " << levels[j];
            if (local_level_bytes(levels[i]) != local_level_bytes(levels[j])) {
                EXPECT_NE(own, local_level_name(local_name_own_level(levels[j]))) << levels[i] << " and " << levels[j];
                EXPECT_NE(aside, local_level_name(local_name_aside_level(local_name_own_level(levels[j]))))
                    << levels[i] << " and " << levels[j];
            }
        }
    }
}

// A page and a directory of one name: whichever is named first keeps the
// name, the other moves aside, and every later naming agrees. Before the
// first naming of a run, what stands on disk decides.
TEST(LocalName, APageAndADirectoryOfOneNameEachKeepAName)
{
    testsupport::TempMirror mirror{"harvel-settled"};
    LocalNameSettings names;
    names.default_page = "index.html";
    const auto settled = [&](const char* host, const char* text) {
        return local_name_settled("HTTP", host, 80, text, names);
    };
    struct Step {
        const char* host;
        const char* text;
        const char* stored;
    } steps[] = {
        // The page first: the directory moves aside, at every depth below.
        {"a", "/blog", "/blog"},
        {"a", "/blog/post1", "/~1.blog/post1"},
        {"a", "/blog/2020/x.html", "/~1.blog/2020/x.html"},
        {"a", "/blog", "/blog"},
        {"a", "/blog/post1", "/~1.blog/post1"},
        // The directory first: the page moves aside.
        {"b", "/blog/post1", "/blog/post1"},
        {"b", "/blog", "/~1.blog"},
        {"b", "/blog/post1", "/blog/post1"},
        // The default page of "/" and a directory named like it.
        {"c", "/index.html", "/index.html"},
        {"c", "/index.html/x", "/~1.index.html/x"},
        // Deeper levels are named apart on their own.
        {"d", "/a/b", "/a/b"},
        {"d", "/a/b/c", "/a/~1.b/c"},
        {"d", "/a", "/~1.a"},
        // A level whose own name reads like a name aside is never one.
        {"e", "/~1.blog", "/~2.blog"},
        {"e", "/blog/x", "/blog/x"},
        {"e", "/blog", "/~1.blog"},
    };
    for (const Step& s : steps)
        EXPECT_EQ(settled(s.host, s.text), s.stored) << s.host << s.text;

    // FTP listings and flat copies keep their names.
    EXPECT_EQ(local_name_settled("FTP", "a", 21, "/blog/post1", names), "/blog/post1");
    EXPECT_EQ(local_name_settled("FTP", "a", 21, "/blog", names), "/blog");
    LocalNameSettings flat = names;
    flat.flat = true;
    EXPECT_EQ(local_name_settled("HTTP", "b", 80, "/blog", flat), "/blog");

    // A later run over the same tree: what stands on disk decides first.
    const std::filesystem::path site = std::filesystem::path(mirror.root()) / "HTTP";
    testsupport::write_file(site / "f" / "blog", "page");
    std::filesystem::create_directories(site / "f" / "docs" / "x");
    local_names_forget();
    EXPECT_EQ(settled("f", "/blog/post1"), "/~1.blog/post1");
    EXPECT_EQ(settled("f", "/blog"), "/blog");
    EXPECT_EQ(settled("f", "/docs"), "/~1.docs");
    EXPECT_EQ(settled("f", "/docs/x/y"), "/docs/x/y");
    local_names_forget();
}

}  // namespace

namespace {

// A name with a type's extension is another address's own name on some
// sites ("/about" served as text/html, and "/about.html"): whichever the
// run meets first keeps it, and the other never lands on its copy.
TEST(LocalName, ANameGivenForATypeIsNeverAnotherAddressesCopy)
{
    testsupport::TempMirror mirror{"harvel-typed"};
    LocalNameSettings names;
    names.default_page = "index.html";
    names.typed_names = true;
    const auto address = [](const char* host, const char* path) {
        Address a;
        a.scheme = "HTTP";
        a.host = host;
        a.port = 80;
        a.path = path;
        return a;
    };
    const auto own = [&](const Address& a) {
        return local_name_settled(a, local_name_of(a.path, a.query, a.post_data, std::nullopt, names), names);
    };
    local_names_forget();

    // The typed name first: the address whose own name it is stands aside,
    // and the typed name stays its taker's however often it is asked.
    const Address about = address("a", "/about");
    const Address about_html = address("a", "/about.html");
    EXPECT_EQ(local_name_typed(about, "text/html", names), std::optional<std::string>("about.html"));
    EXPECT_EQ(own(about_html), "/~1.about.html");
    EXPECT_EQ(local_name_typed(about, "text/html", names), std::optional<std::string>("about.html"));

    // The own name first: the other address keeps its bare name.
    const Address help = address("b", "/help");
    EXPECT_EQ(own(address("b", "/help.html")), "/help.html");
    EXPECT_EQ(local_name_typed(help, "text/html", names), std::nullopt);
    EXPECT_EQ(own(help), "/help");

    // A name a reply gave another address is not taken for a type either.
    const LocalPlace faq = local_name_place(address("c", "/faq.html"), "/faq.html", nullptr, names, false);
    EXPECT_TRUE(local_name_claim(faq.dir + "/" + faq.file, local_name_owner(address("c", "/download"), names), false));
    EXPECT_EQ(local_name_typed(address("c", "/faq"), "text/html", names), std::nullopt);

    // Two addresses asking for one typed name: the first keeps it.
    EXPECT_EQ(local_name_typed(address("d", "/x"), "text/html", names), std::optional<std::string>("x.html"));
    EXPECT_EQ(local_name_typed(address("d", "/x.htm"), "text/html", names), std::nullopt);
    EXPECT_EQ(local_name_typed(address("d", "/page.htm"), "text/html", names), std::nullopt)
        << "a name that has its type's extension takes none";

    // Without MakeWebBrowsable no name is given for a type.
    LocalNameSettings untyped = names;
    untyped.typed_names = false;
    EXPECT_EQ(local_name_typed(address("e", "/y"), "text/html", untyped), std::nullopt);
    local_names_forget();
}

}  // namespace
