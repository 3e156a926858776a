// The SWF scanner over files built by the tests: where link strings are
// found (frames, sprites, buttons, clip actions, initialisation actions),
// which strings count as links, and files that are cut, lie about their
// length or nest without end.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "doclinks/swf_scanner.h"
#include "tests/support/swf_builder.h"

using namespace testsupport;

namespace {

int record_link(void* context, const char* url)
{
    static_cast<std::vector<std::string>*>(context)->push_back(url);
    return 1;
}

struct Scan {
    int result = 0;
    std::vector<std::string> links;
};

Scan scan(const std::string& bytes)
{
    Scan s;
    s.result = swf_extract_links(bytes.data(), bytes.size(), &s.links, record_link);
    return s;
}

// ---------------------------------------------------------------------------
// The link test

struct LinkCase {
    const char* text;
    bool link;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class SwfLinkTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(SwfLinkTest, DecidesLikeTheListsSay)
{
    EXPECT_EQ(SwfScanner::looksLikeLink(GetParam().text), GetParam().link) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Strings, SwfLinkTest,
                         ::testing::Values(LinkCase{"http://host", true}, LinkCase{"page.html", true},
                                           LinkCase{"ab.swf", true}, LinkCase{"dir/movie.mpg", true},
                                           LinkCase{"mailto:x", false}, LinkCase{"javascript:go()", false},
                                           LinkCase{"http://host/dir/", false}, LinkCase{"a.js", false},
                                           LinkCase{"HTTP://HOST/x.PDF", true}, LinkCase{"Movie clip done.", false},
                                           LinkCase{"report.txt", true}, LinkCase{"abc.t", true},
                                           LinkCase{"rtsp://media/clip.rm", true}, LinkCase{"news://h/a.html", false},
                                           LinkCase{"mms://stream", true}, LinkCase{"", false},
                                           LinkCase{"noextension", false}));

TEST(SwfMatchList, EmptyItemEndsTheList)
{
    EXPECT_FALSE(SwfScanner::matchList("abc.xyz", "", 1));
    EXPECT_FALSE(SwfScanner::matchList("abc.xyz", "htm||xyz", 1));
    EXPECT_TRUE(SwfScanner::matchList("abc.xyz", "htm|xyz|", 1));
    EXPECT_TRUE(SwfScanner::matchList("RTSP://x", "http|rtsp", 0));
}

// ---------------------------------------------------------------------------
// Where links are found

struct SourceCase {
    const char* name;
    SwfFile file;
    std::vector<std::string> links;
};

std::vector<SourceCase> source_cases()
{
    const std::vector<std::string> frame = {swf_get_url("http://host/a.html", "_self"),
                                            swf_constant_pool({"Movie clip done.", "page.html", "mailto:x"}),
                                            swf_push({"ab.swf", "http://host/dir/"})};
    const std::vector<std::string> frame_links = {"http://host/a.html", "page.html", "ab.swf"};
    std::vector<SourceCase> cases;
    cases.push_back({"PlainFrameActions", {swf_do_action(frame)}, frame_links});
    cases.push_back({"CompressedFrameActions", {swf_do_action(frame), 6, true}, frame_links});
    cases.push_back({"LongTagHeader", {swf_tag(12, swf_actions({swf_get_url("xx.pdf")}), true)}, {"xx.pdf"}});
    cases.push_back({"InitActions", {swf_do_init_action(3, {swf_get_url("init.swf")})}, {"init.swf"}});
    // The tag after a sprite is read where the sprite's bounds say.
    cases.push_back({"SpriteThenFrame",
                     {swf_sprite(4, swf_do_action({swf_push({"inner.html"})})) + swf_do_action({swf_get_url("after.html")})},
                     {"inner.html", "after.html"}});
    cases.push_back({"SpriteInSprite",
                     {swf_sprite(4, swf_sprite(5, swf_do_action({swf_constant_pool({"deep.mp3"})})) +
                                        swf_do_action({swf_get_url("outer.gif")}))},
                     {"deep.mp3", "outer.gif"}});
    cases.push_back({"Button", {swf_button(6, {swf_get_url("button.html")})}, {"button.html"}});
    cases.push_back({"Button2ConditionActions",
                     {swf_button2(7, {{swf_get_url("press.html")}, {swf_push({"release.zip"})}})},
                     {"press.html", "release.zip"}});
    cases.push_back({"Button2WithoutConditionActions", {swf_button2(7, {{swf_get_url("never.html")}}, true)}, {}});
    cases.push_back({"ClipActions",
                     {swf_place_clip_actions({{0x1, {swf_get_url("load.html")}},
                                              {0x20000, {swf_constant_pool({"key.html"})}}},
                                             6)},
                     {"load.html", "key.html"}});
    cases.push_back({"ClipActionsOfOldVersion",
                     {swf_place_clip_actions({{0x4, {swf_push({"v5.swf"})}}}, 5), 5},
                     {"v5.swf"}});
    cases.push_back({"ClipActionsInSprite",
                     {swf_sprite(8, swf_place_clip_actions({{0x1, {swf_get_url("clip.html")}}}, 6))},
                     {"clip.html"}});
    // Text is never a link source.
    cases.push_back({"TextIsNoLink",
                     {swf_define_font(1, 2) + swf_font_info(1, "ab") + swf_define_text(1, {0, 1}) +
                      swf_edit_text("v", "http://host/t.html", false) + swf_edit_text("w", "text.html", true)},
                     {}});
    return cases;
}

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class SwfSourceTest : public ::testing::TestWithParam<SourceCase> {};

TEST_P(SwfSourceTest, ReportsTheLinksOfEverySource)
{
    const Scan s = scan(swf_file(GetParam().file));
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.links, GetParam().links);
}

INSTANTIATE_TEST_SUITE_P(Sources, SwfSourceTest, ::testing::ValuesIn(source_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Files that cannot be read

struct FailCase {
    const char* name;
    std::string bytes;
};

std::vector<FailCase> fail_cases()
{
    const std::string tags = swf_do_action({swf_get_url("lost.html")});
    const std::string plain = swf_file({tags});
    std::string corrupt = swf_file({tags, 6, true});
    corrupt[12] = static_cast<char>(corrupt[12] ^ 0x5A);
    return {
        {"ShortHeader", "FWS\x06\x10"},
        {"NotSwf", "GIF89a" + std::string(40, '\0')},
        {"DeclaresSevenBytes", swf_file({tags, 6, false, 7u})},
        {"PlainShorterThanDeclared", swf_file({tags, 6, false, static_cast<std::uint32_t>(plain.size() + 1)})},
        {"PlainDeclaresFourGigabytes", swf_file({tags, 6, false, 0xFFFFFFF0u})},
        {"CompressedDeclaresFourGigabytes", swf_file({tags, 6, true, 0xFFFFFFF0u})},
        {"CompressedShorterThanItInflates", swf_file({tags, 6, true, 20u})},
        {"CompressedCorrupt", corrupt},
        {"CompressedCut", swf_file({tags, 6, true}).substr(0, 14)},
    };
}

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class SwfFailTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(SwfFailTest, FailsWithoutReportingAnything)
{
    const Scan s = scan(GetParam().bytes);
    EXPECT_EQ(s.result, -1);
    EXPECT_TRUE(s.links.empty());
}

INSTANTIATE_TEST_SUITE_P(Files, SwfFailTest, ::testing::ValuesIn(fail_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SwfExtract, EmptyBufferIsNoWork) { EXPECT_EQ(scan("").result, 1); }

// A compressed file may declare no more than the limit; below it the file
// inflates into the declared length.
TEST(SwfExtract, CompressedDeclaredLengthIsCapped)
{
    const std::string bytes = swf_file({swf_do_action({swf_get_url("big.html")}), 6, true});
    struct Capped : SwfBufferScanner {
        explicit Capped(std::size_t cap) { max_image = cap; }
    };
    std::vector<std::string> links;
    Capped roomy(4096);
    EXPECT_TRUE(roomy.parseBuffer(bytes.data(), bytes.size(), &links, record_link));
    EXPECT_EQ(links, std::vector<std::string>{"big.html"});
    links.clear();
    Capped tight(16);
    EXPECT_FALSE(tight.parseBuffer(bytes.data(), bytes.size(), &links, record_link));
    EXPECT_TRUE(links.empty());
}

// ---------------------------------------------------------------------------
// Hostile files: every read stays inside the image

// Every cut of a file whose header names the cut length: the walk ends at
// the cut, and what it found before the cut is all it reports.
TEST(SwfHostile, EveryCutReportsOnlyLinksBeforeIt)
{
    const std::string tags =
        swf_do_action({swf_get_url("one.html")}) + swf_sprite(2, swf_do_action({swf_push({"two.html"})})) +
        swf_button2(3, {{swf_get_url("three.html")}, {swf_constant_pool({"four.html"})}}) +
        swf_place_clip_actions({{0x20001, {swf_get_url("five.html")}}}, 6) + swf_define_font(1, 3) +
        swf_font_info(1, "abc") + swf_define_text(1, {0, 2, 9}) + swf_edit_text("v", "t", false);
    const std::vector<std::string> all = {"one.html", "two.html", "three.html", "four.html", "five.html"};
    const std::string full = swf_file({tags});
    EXPECT_EQ(scan(full).links, all);
    for (size_t cut = 8; cut < full.size(); ++cut) {
        std::string bytes = full.substr(0, cut);
        const std::string length = swf_u32(static_cast<std::uint32_t>(cut));
        bytes.replace(4, 4, length);
        const Scan s = scan(bytes);
        ASSERT_EQ(s.result, 0) << cut;
        ASSERT_LE(s.links.size(), all.size());
        EXPECT_TRUE(std::equal(s.links.begin(), s.links.end(), all.begin())) << cut;
    }
}

struct HostileCase {
    const char* name;
    std::string tags;
    std::vector<std::string> links;
};

std::vector<HostileCase> hostile_cases()
{
    // A GetURL whose string runs to the end of the file without its NUL.
    const std::string unterminated = std::string(1, '\x83') + swf_u16(6) + "a.html";
    std::string deep = swf_do_action({swf_get_url("deepest.html")});
    for (int i = 0; i < 2000; ++i)
        deep = swf_sprite(static_cast<unsigned>(i), deep);
    std::string shallow = swf_do_action({swf_get_url("shallow.html")});
    for (int i = 0; i < 3; ++i)
        shallow = swf_sprite(static_cast<unsigned>(i), shallow);
    // A condition-action offset beyond the tag.
    const std::string far_offset = swf_tag(34, swf_u16(1) + std::string(1, '\0') + swf_u16(0xFFF0) + "\0", true);
    // An action claiming more bytes than its tag holds, then a good tag.
    const std::string long_action = swf_tag(12, std::string(1, '\x83') + swf_u16(0x4000) + swf_string("x.html")) +
                                    swf_do_action({swf_get_url("next.html")});
    // A pool counting more strings than it holds.
    const std::string pool = swf_u16(65535) + swf_string("pp.html") + std::string(1, '\0');
    const std::string short_pool = swf_tag(12, std::string(1, '\x88') + swf_u16(static_cast<unsigned>(pool.size())) + pool);
    // A tag claiming more bytes than the file holds.
    const std::string long_tag = swf_do_action({swf_get_url("kept.html")}) + swf_u16(12 << 6 | 0x3F) +
                                 swf_u32(0xFFFFFFFF) + swf_actions({swf_get_url("cut.html")});
    // Glyph indexes beyond the font's code table, and a font without one.
    const std::string glyphs = swf_define_font(1, 2) + swf_font_info(1, "ab") + swf_define_text(1, {0, 1, 2, 255}) +
                               swf_define_font(2, 4) + swf_define_text(2, {3}) + swf_define_text(9, {0});
    return {
        {"UnterminatedString", swf_tag(12, unterminated), {}},
        {"SpritesNestedWithoutEnd", deep, {}},
        {"SpritesNestedAFewLevels", shallow, {"shallow.html"}},
        {"ConditionActionsBeyondTheTag", far_offset + swf_do_action({swf_get_url("ok.html")}), {"ok.html"}},
        {"ActionLongerThanItsTag", long_action, {"next.html"}},
        {"PoolCountsMoreThanItHolds", short_pool, {"pp.html"}},
        {"TagLongerThanTheFile", long_tag, {"kept.html", "cut.html"}},
        {"GlyphsOutsideTheFont", glyphs, {}},
    };
}

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class SwfHostileTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(SwfHostileTest, StaysInsideTheImage)
{
    const Scan s = scan(swf_file({GetParam().tags}));
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.links, GetParam().links);
}

INSTANTIATE_TEST_SUITE_P(Files, SwfHostileTest, ::testing::ValuesIn(hostile_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Text output

// Collects what the text output operations receive.
class TextScanner : public SwfScanner {
public:
    explicit TextScanner(std::string bytes) : bytes_(std::move(bytes)) {}
    std::string text;
    std::vector<std::string> links;

protected:
    int putChar(int code) override
    {
        text.push_back(static_cast<char>(code & 0xFF));
        return 0;
    }
    void putText(const char* t) override { text += t; }
    void onLink(const char* url) override { links.push_back(url); }
    long read(void* dst, std::size_t n) override
    {
        const std::size_t count = std::min(n, bytes_.size() - at_);
        std::copy_n(bytes_.data() + at_, count, static_cast<char*>(dst));
        at_ += count;
        return static_cast<long>(count);
    }
    void onError(const char*) override {}

private:
    std::string bytes_;
    std::size_t at_ = 0;
};

TEST(SwfText, GlyphsMapThroughTheirFontOnly)
{
    TextScanner s(swf_file({swf_define_font(1, 2) + swf_font_info(1, "hi") + swf_define_text(1, {0, 1, 7, 200, 1}) +
                            swf_define_text(5, {0})}));
    ASSERT_TRUE(s.parse());
    EXPECT_EQ(s.text, "<p>hii</p>\n<p></p>\n");
}

TEST(SwfText, EditTextGoesToTheOutputAndNeverToTheLinks)
{
    TextScanner s(swf_file({swf_edit_text("v", "plain.html", false) + swf_edit_text("w", "<b>x.html</b>", true)}));
    ASSERT_TRUE(s.parse());
    EXPECT_EQ(s.text, "plain.html<b>x.html</b>\n");
    EXPECT_TRUE(s.links.empty());

    TextScanner quiet(swf_file({swf_edit_text("v", "plain.html", false)}));
    quiet.text_output = false;
    ASSERT_TRUE(quiet.parse());
    EXPECT_EQ(quiet.text, "");
}

TEST(SwfText, CodesAboveAsciiAreUtf8FromVersionSix)
{
    TextScanner s(swf_file({swf_define_font(1, 1) + swf_font_info(1, "\xE9") + swf_define_text(1, {0})}));
    ASSERT_TRUE(s.parse());
    EXPECT_EQ(s.text, "<p>\xC3\xA9</p>\n");
    TextScanner old(swf_file({swf_define_font(1, 1) + swf_font_info(1, "\xE9") + swf_define_text(1, {0}), 5}));
    ASSERT_TRUE(old.parse());
    EXPECT_EQ(old.text, "<p>\xE9</p>\n");
}

}  // namespace
