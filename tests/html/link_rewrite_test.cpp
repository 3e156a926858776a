#include "runtime/file_store.h"
#include "html/link_rewrite.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "engine/queue.h"
#include "engine/visited.h"
#include "runtime/crc32.h"

namespace {

const auto none = std::nullopt;

// ---------------------------------------------------------------------------
// Tag helpers

struct ValueCase {
    const char* tag;
    const char* name;
    int first_tag_only;
    std::optional<std::string> expected;
};

class AttributeValueTable : public ::testing::TestWithParam<ValueCase> {};

TEST_P(AttributeValueTable, ReadsTheFirstOccurrence)
{
    const ValueCase& c = GetParam();
    EXPECT_EQ(tag_get_attribute_value(c.tag, c.name, c.first_tag_only), c.expected)
        << c.tag << " / " << c.name << " / " << c.first_tag_only;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AttributeValueTable,
    ::testing::Values(
        ValueCase{"img src=\"a.png\"", "src", 1, "a.png"},
        ValueCase{"img src=\" a.png \"", "src", 1, "a.png "},
        ValueCase{"img src='a b.png'", "src", 1, "a b.png"},
        ValueCase{"img src=a.png alt=x", "src", 1, "a.png"},
        ValueCase{"img src = \"a.png\"", "src", 1, "a.png"},
        ValueCase{"IMG SRC=\"A.png\"", "src", 1, "A.png"},
        ValueCase{"img\tsrc=\r\n'x'", "src", 1, "x"},
        // An occurrence that fails the boundary test does not hide the name after it.
        ValueCase{"img data-src=\"x.png\" src=\"y.png\"", "src", 1, "y.png"},
        ValueCase{"img srcset=\"x.png\" src=\"y.png\"", "src", 1, "y.png"},
        ValueCase{"img title=src src=y.png", "src", 1, "y.png"},
        ValueCase{"img srcsrc=x", "src", 1, none},
        // Occurrences inside quotes do not count, nor do quotes of the other kind.
        ValueCase{"img onerror=\"src=x\" src=y", "src", 1, "y"},
        ValueCase{"img alt='\"src\"' src=b", "src", 1, "b"},
        ValueCase{"option selected", "selected", 1, "yes"},
        ValueCase{"option selected>", "selected", 1, "yes"},
        ValueCase{"input value=\"\"", "value", 1, none},
        ValueCase{"input value=", "value", 1, none},
        ValueCase{"a href=\"x", "href", 1, "x"},
        ValueCase{"a title=x>text src=y", "src", 1, none},
        ValueCase{"a title=x>text src=y", "src", 0, "y"},
        ValueCase{"a title=\"x>y\" href=z>", "href", 1, "z"},
        ValueCase{"a;href=z", "href", 1, "z"},
        ValueCase{"x;charset=utf-8", "charset", 0, "utf-8"},
        ValueCase{"0; url=page.html", "url", 0, "page.html"},
        // At the start of the text neither boundary test is made.
        ValueCase{"src=x", "src", 0, "x"},
        ValueCase{"srcset=x", "src", 0, "yes"},
        ValueCase{"img alt=x", "src", 1, none}));

// A tag's attributes read once answer every name as the per-name readers do,
// however the name stands in the tag.
struct TagReadCase {
    const char* tag;
    const char* name;
    std::optional<std::string> value;
    std::optional<std::size_t> position;
};

class TagAttributesTable : public ::testing::TestWithParam<TagReadCase> {};

TEST_P(TagAttributesTable, AnswerAsThePerNameReaders)
{
    const TagReadCase& c = GetParam();
    const TagAttributes read(c.tag);
    const std::optional<std::string_view> value = read.value(c.name);
    EXPECT_EQ(value ? std::optional<std::string>(std::string(*value)) : std::nullopt, c.value) << c.tag << " / " << c.name;
    EXPECT_EQ(read.value_position(c.name), c.position) << c.tag << " / " << c.name;
    EXPECT_EQ(tag_get_attribute_value(c.tag, c.name, 0), c.value) << c.tag << " / " << c.name;
    EXPECT_EQ(tag_attribute_value_position(c.tag, c.name), c.position) << c.tag << " / " << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TagAttributesTable,
    ::testing::Values(
        TagReadCase{"img src=\"a.png\"", "src", "a.png", 9},
        TagReadCase{"IMG SRC = 'A b.png' alt=x", "src", "A b.png", 11},
        TagReadCase{"img alt=x src=a.png", "src", "a.png", 14},
        // The first occurrence outside quotes that stands as a name counts.
        TagReadCase{"img data-src=\"x\" src=\"y\"", "src", "y", 22},
        TagReadCase{"img srcset=\"x\" src=\"y\"", "src", "y", 20},
        TagReadCase{"img data-srcset=\"x\" srcset=\"y\"", "srcset", "y", 28},
        TagReadCase{"object metadata=x data=y", "data", "y", 23},
        TagReadCase{"img title=src src=y", "src", "y", 18},
        TagReadCase{"img onerror=\"src=x\" src=y", "src", "y", 24},
        TagReadCase{"img alt='\"src\"' src=b", "src", "b", 20},
        TagReadCase{"img alt=don't src=b", "src", none, none},
        TagReadCase{"a;href=z", "href", "z", 7},
        TagReadCase{"a\"href=z", "href", none, none},
        TagReadCase{"a href=z;rel=x", "rel", "x", 13},
        // A name with no "=" reads "yes"; at the start no boundary is tested.
        TagReadCase{"option selected>", "selected", "yes", none},
        TagReadCase{"style type=x", "style", "yes", none},
        TagReadCase{"srcset=x", "src", "yes", none},
        TagReadCase{"input value=\"\"", "value", none, none},
        TagReadCase{"input value=", "value", none, none},
        TagReadCase{"meta http-equiv=refresh content=\"0; url=a.html\"", "http-equiv", "refresh", 16},
        TagReadCase{"meta content=x http-equiv=refresh", "content", "x", 13},
        TagReadCase{"a title=\"x\" href", "href", "yes", none},
        TagReadCase{"a href=\"unclosed", "href", "unclosed", 8},
        // A name that no word can hold is still looked for.
        TagReadCase{"a x=1 =y", "=", none, none},
        TagReadCase{"", "href", none, none},
        TagReadCase{"a hre f=x", "href", none, none}));

TEST(TagFindAttribute, SkipsQuotedTextAndIgnoresCase)
{
    const char* tag = "a title=\"href\" HREF=y";
    EXPECT_EQ(tag_find_attribute(tag, "href"), tag + 15);
    const char* mixed = "a title='it\"s' href=y";
    EXPECT_EQ(tag_find_attribute(mixed, "href"), mixed + 15);
    EXPECT_EQ(tag_find_attribute("a title=\"href\"", "href"), nullptr);
    EXPECT_EQ(tag_find_attribute(static_cast<const char*>(nullptr), "href"), nullptr);
    char writable[] = "img src=x";
    EXPECT_EQ(tag_find_attribute(writable, "src"), writable + 4);
}

struct AppendCase {
    const char* tag;
    const char* attribute;
    int cut;
    std::optional<std::string> expected;
};

class AppendAttributeTable : public ::testing::TestWithParam<AppendCase> {};

TEST_P(AppendAttributeTable, AddsBeforeTheClosingBracket)
{
    const AppendCase& c = GetParam();
    EXPECT_EQ(tag_append_attribute(c.tag, c.attribute, c.cut), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppendAttributeTable,
    ::testing::Values(AppendCase{"form action=x>rest", "name=\"f\"", 1, "form action=x name=\"f\">"},
                      AppendCase{"form action=x>rest", "name=\"f\"", 0, "form action=x>rest name=\"f\">"},
                      AppendCase{"form title=\"a>b\">", "name=\"f\"", 1, "form title=\"a>b\" name=\"f\">"},
                      AppendCase{"form", "id=1", 1, "form id=1>"},
                      AppendCase{nullptr, "id=1", 1, none},
                      AppendCase{"form", nullptr, 1, none}));

struct RemoveCase {
    const char* tag;
    const char* name;
    int first_tag_only;
    const char* expected;
    bool removed;
};

class RemoveAttributeTable : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(RemoveAttributeTable, DeletesNameAndValue)
{
    const RemoveCase& c = GetParam();
    std::string tag = c.tag;
    int rc = tag_remove_attribute(tag, c.name, c.first_tag_only);
    EXPECT_EQ(tag, c.expected) << c.tag;
    EXPECT_EQ(rc != 0, c.removed) << c.tag;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveAttributeTable,
    ::testing::Values(RemoveCase{"form onsubmit=\"go()\" action=x", "onsubmit", 1, "form  action=x", true},
                      RemoveCase{"form onsubmit='go()'>", "onsubmit", 1, "form >", true},
                      RemoveCase{"form onsubmit=go() action=x", "onsubmit", 1, "form  action=x", true},
                      RemoveCase{"form ONSUBMIT = \"go()\"", "onsubmit", 1, "form ", true},
                      RemoveCase{"input checked type=x", "checked", 1, "input  type=x", true},
                      RemoveCase{"input value=\"\" x", "value", 1, "input value=\"\" x", false},
                      RemoveCase{"a data-onsubmit=1 onsubmit=2", "onsubmit", 1, "a data-onsubmit=1 onsubmit=2", false},
                      RemoveCase{"a\"onsubmit=2", "onsubmit", 1, "a\"onsubmit=2", false},
                      RemoveCase{"a href=x", "title", 1, "a href=x", false},
                      RemoveCase{"a x> onsubmit=1", "onsubmit", 1, "a x> onsubmit=1", false},
                      RemoveCase{"a x> onsubmit=1", "onsubmit", 0, "a x> ", true},
                      RemoveCase{"form onsubmit=\"go()", "onsubmit", 1, "form ", true}));

TEST(ElementTextUntil, RunsFromTheTagToTheEndText)
{
    const std::string pristine = "<p>x<form action=a.php>y</FORM>z";
    std::string page = pristine;
    const size_t at = page.find("form");
    page[page.find('>', at)] = '\0';  // the scanner cuts its pieces out of the working page
    ElementText e = element_text_until(pristine.c_str(), page.c_str(), page.c_str() + at, "</form", "action");
    EXPECT_EQ(e.length, 20);
    EXPECT_EQ(e.text, "<form action=a.php>y");
    EXPECT_EQ(e.attribute_value, "a.php");

    ElementText no_attr = element_text_until(pristine.c_str(), page.c_str(), page.c_str() + at, "</form", nullptr);
    EXPECT_EQ(no_attr.text, "<form action=a.php>y");
    EXPECT_FALSE(no_attr.attribute_value);

    ElementText missing = element_text_until(pristine.c_str(), page.c_str(), page.c_str() + at, "</table", "action");
    EXPECT_EQ(missing.length, -1);
    EXPECT_FALSE(missing.text);
    EXPECT_FALSE(missing.attribute_value);
}

// ---------------------------------------------------------------------------
// The link pipeline

class LinkPipeline : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_set_defaults(&cfg, 1);
        cfg->file_root = cfg->store->keep("/m/");
        file_store_set_root(cfg->file_root);
        sets_init();
        mode = 1;  // a GetPage run: the URL filter lets every link pass
        base = "/dir/page.html";
    }
    void TearDown() override
    {
        visited_free_all();
        sets_free();
        config_free();
    }

    LinkPageContext page()
    {
        LinkPageContext c;
        c.page.scheme = "HTTP";
        c.page.host = "h";
        c.page.port = 80;
        c.base = &base;
        c.path = "/dir/page.html";
        c.page_url = "http://h/dir/page.html";
        c.mode = mode;
        c.depth = 2;
        c.method = kMethodGet;
        return c;
    }

    int mode = 1;  // the page job's mode page() hands on

    // Every queued job as "host:port path[?query] method".
    static std::vector<std::string> queued()
    {
        std::vector<std::string> jobs;
        while (QueueItemPtr item{queue_take()}) {
            std::string j = item->address.host + ":" + std::to_string(item->address.port) + " " + item->address.path;
            if (item->address.query) j += "?" + *item->address.query;
            j += std::string(" ") + (item->method ? item->method : "-");
            jobs.push_back(j);
        }
        return jobs;
    }

    Config* cfg = nullptr;
    std::string base;
};

struct PipelineCase {
    const char* value;
    const char* host_text;
    int admitted;
    const char* expected_text;
    const char* expected_job;  // nullptr: nothing queued
};

class PipelineTable : public LinkPipeline, public ::testing::WithParamInterface<PipelineCase> {};

TEST_P(PipelineTable, TestsResolvesAdmitsAndRewrites)
{
    const PipelineCase& c = GetParam();
    LinkPageContext ctx = page();
    std::string text = c.host_text;
    EXPECT_EQ(link_rewrite(c.value, c.value, ctx, nullptr, 0, text), c.admitted) << c.value;
    EXPECT_EQ(text, c.expected_text) << c.value;
    std::vector<std::string> jobs = queued();
    if (c.expected_job) {
        ASSERT_EQ(jobs.size(), 1u) << c.value;
        EXPECT_EQ(jobs[0], c.expected_job);
    } else {
        EXPECT_TRUE(jobs.empty()) << c.value;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipelineTable,
    ::testing::Values(
        PipelineCase{"a.png", "img src=\"a.png\"", 1, "img src=\"a.png\"", "h:80 /dir/a.png GET"},
        PipelineCase{"../img/b.png", "img src=../img/b.png", 1, "img src=../img/b.png", "h:80 /img/b.png GET"},
        PipelineCase{" a.png ", "img src=\" a.png \"", 1, "img src=\"a.png\"", "h:80 /dir/a.png GET"},
        PipelineCase{"HTTP://h/x.html", "a href=\"HTTP://h/x.html\"", 1, "a href=\"../x.html\"", "h:80 /x.html GET"},
        PipelineCase{"http://h/dir/sub/", "a href=\"http://h/dir/sub/\"", 1, "a href=\"sub/index.htm\"",
                     "h:80 /dir/sub/ GET"},
        PipelineCase{"news://h/x", "a href=\"news://h/x\"", 0, "a href=\"news://h/x\"", nullptr},
        PipelineCase{"go.php?u=http://h/x", "a href=\"go.php?u=http://h/x\"", 0, "a href=\"go.php?u=http://h/x\"",
                     nullptr},
        PipelineCase{"data:image/png;base64,AAAA", "img src=\"data:image/png;base64,AAAA\"", 0,
                     "img src=\"data:image/png;base64,AAAA\"", nullptr},
        PipelineCase{"data:,", "img src=\"data:,\"", 0, "img src=\"data:,\"", nullptr},
        // A scheme without a plug-in is no path on the page's server, well formed or not.
        PipelineCase{"data:x", "img src=\"data:x\"", 0, "img src=\"data:x\"", nullptr},
        PipelineCase{"javascript:x", "img src=\"javascript:x\"", 0, "img src=\"javascript:x\"", nullptr},
        PipelineCase{"gopher:x", "img src=\"gopher:x\"", 0, "img src=\"gopher:x\"", nullptr},
        PipelineCase{" Mailto:a@h", "img src=\" Mailto:a@h\"", 0, "img src=\" Mailto:a@h\"", nullptr},
        // A colon after a path character, or after one letter (a drive), names no scheme.
        PipelineCase{"a_b:c.png", "img src=\"a_b:c.png\"", 1, "img src=\"a_b%253Ac.png\"", "h:80 /dir/a_b:c.png GET"},
        PipelineCase{"b.html#top", "a href=\"b.html#top\"", 1, "a href=\"b.html#top\"", "h:80 /dir/b.html GET"}));

// A name that needs escapes: the link written names the stored file
// (decoded, named by its bytes whatever the page's charset, unsafe
// characters as escapes), escaped again where a browser would read it
// otherwise;
// the address asked for is the one the page meant, its character references
// decoded once.
struct EscapedCase {
    const char* value;     // as the page writes it
    const char* charset;   // the page's
    const char* link;      // what the value becomes
    const char* job;       // the address asked for
};

class EscapedNames : public LinkPipeline, public ::testing::WithParamInterface<EscapedCase> {};

TEST_P(EscapedNames, TheLinkNamesTheStoredFile)
{
    const EscapedCase& c = GetParam();
    char charset[PAGE_CHARSET_SIZE] = {};
    std::snprintf(charset, sizeof charset, "%s", c.charset);
    LinkPageContext ctx = page();
    ctx.charset = charset;
    ctx.markup = true;
    std::string text = std::string("a href=\"") + c.value + "\"";
    ASSERT_EQ(link_rewrite(c.value, c.value, ctx, nullptr, 0, text), 1) << c.value;
    EXPECT_EQ(text, std::string("a href=\"") + c.link + "\"");
    const std::vector<std::string> jobs = queued();
    ASSERT_FALSE(jobs.empty());
    EXPECT_EQ(jobs[0], std::string("h:80 ") + c.job + " GET");
}

INSTANTIATE_TEST_SUITE_P(
    Listings, EscapedNames,
    ::testing::Values(EscapedCase{"q%3Fx.txt", "UTF-8", "q%253Fx.txt", "/dir/q%3Fx.txt"},
                      EscapedCase{"lt%3Cgt%3E.txt", "UTF-8", "lt%253Cgt%253E.txt", "/dir/lt%3Cgt%3E.txt"},
                      EscapedCase{"./col:on.txt", "UTF-8", "col%253Aon.txt", "/dir/col:on.txt"},
                      EscapedCase{"two%20blanks%20.txt", "UTF-8", "two%20blanks%20.txt", "/dir/two%20blanks%20.txt"},
                      EscapedCase{"semi;colon.txt", "UTF-8", "semi;colon.txt", "/dir/semi;colon.txt"},
                      EscapedCase{"amp&amp;er.txt", "UTF-8", "amp%26er.txt", "/dir/amp%26er.txt"},
                      // Decoded once: the name holds the text "&lt;".
                      EscapedCase{"a&amp;lt;b.txt", "UTF-8", "a%26lt;b.txt", "/dir/a%26lt;b.txt"},
                      // Bytes that are not UTF-8 are named by their escapes,
                      // whatever the page's charset, raw or escaped alike.
                      EscapedCase{"caf%e9.txt", "ISO-8859-1", "caf%25E9.txt", "/dir/caf%e9.txt"},
                      EscapedCase{"caf\xE9.txt", "ISO-8859-1", "caf%25E9.txt", "/dir/caf\xE9.txt"},
                      EscapedCase{"caf%e9.txt", "UTF-8", "caf%25E9.txt", "/dir/caf%e9.txt"},
                      // A reference is a character of the page: written as
                      // that character is written raw in the page's charset.
                      EscapedCase{"caf&eacute;.txt", "UTF-8", "caf%C3%A9.txt", "/dir/caf\xC3\xA9.txt"},
                      EscapedCase{"&#x10C;elo.png", "UTF-8", "%C4%8Celo.png", "/dir/\xC4\x8C" "elo.png"},
                      EscapedCase{"&#x10C;elo.png", "windows-1250", "%25C8elo.png", "/dir/\xC8" "elo.png"},
                      EscapedCase{"caf&eacute;.txt", "windows-1250", "caf%25E9.txt", "/dir/caf\xE9.txt"},
                      EscapedCase{"%9Elu%9DA.html", "windows-1250", "%259Elu%259DA.html", "/dir/%9Elu%9DA.html"},
                      EscapedCase{"%BElu%BBA.html", "iso-8859-2", "%25BElu%25BBA.html", "/dir/%BElu%BBA.html"},
                      EscapedCase{"caf%C3%A9.txt", "iso-8859-2", "caf%C3%A9.txt", "/dir/caf%C3%A9.txt"},
                      EscapedCase{"x%23y%25z.txt#part", "UTF-8", "x%23y%25z.txt#part", "/dir/x%23y%25z.txt"},
                      // Read as browsers read an attribute value.
                      EscapedCase{"caf&#233.txt", "UTF-8", "caf%C3%A9.txt", "/dir/caf\xC3\xA9.txt"},
                      EscapedCase{"caf&eacute.txt", "windows-1250", "caf%25E9.txt", "/dir/caf\xE9.txt"},
                      EscapedCase{"&#128;.txt", "UTF-8", "%E2%82%AC.txt", "/dir/\xE2\x82\xAC.txt"},
                      // One encoding: with a character windows-1250 cannot
                      // hold, the whole address is UTF-8.
                      EscapedCase{"&#241;and&#250;.png", "windows-1250", "%C3%B1and%C3%BA.png",
                                  "/dir/\xC3\xB1" "and\xC3\xBA.png"},
                      // A Shift_JIS second byte 0x5C is no backslash (which
                      // stands for '/'): the name is asked as written.
                      EscapedCase{"\x95\x5C\x83\x5C.txt", "shift_jis", "%2595%255C%2583%255C.txt",
                                  "/dir/\x95\x5C\x83\x5C.txt"},
                      EscapedCase{"a\\b.txt", "shift_jis", "a/b.txt", "/dir/a/b.txt"}));

// A path with 8-bit bytes is also asked in the server's charset, but only
// where it reads in the page's charset: a byte that would become U+FFFD (or
// a character the server's charset cannot hold) names no file anybody
// linked, so such a link brings its one job alone.
TEST_F(LinkPipeline, APathIsAskedInTheServersCharsetOnlyWhereItReadsInThePages)
{
    struct {
        const char* value;
        const char* page_charset;
        const char* server_charset;
        std::vector<std::string> jobs;
    } cases[] = {
        {"caf\xE9.txt", "UTF-8", "UTF-8", {"h:80 /dir/caf\xE9.txt GET"}},
        {"caf%E9.txt", "UTF-8", "UTF-8", {"h:80 /dir/caf%E9.txt GET"}},
        {"caf\xC3\xA9.txt", "UTF-8", "UTF-8", {"h:80 /dir/caf\xC3\xA9.txt GET"}},
        {"caf\xE9.txt", "windows-1250", "UTF-8", {"h:80 /dir/caf\xE9.txt GET", "h:80 /dir/caf\xC3\xA9.txt GET"}},
        {"\x81x.txt", "windows-1250", "UTF-8", {"h:80 /dir/\x81x.txt GET"}},  // no character of windows-1250
        {"\xC4\x8C.txt", "UTF-8", "windows-1252", {"h:80 /dir/\xC4\x8C.txt GET"}},  // not held by windows-1252
        // The second bytes 0x5C of Shift_JIS characters are part of them.
        {"\x95\x5C\x83\x5C.txt", "shift_jis", "UTF-8",
         {"h:80 /dir/\x95\x5C\x83\x5C.txt GET", "h:80 /dir/\xE8\xA1\xA8\xE3\x82\xBD.txt GET"}},
    };
    for (const auto& c : cases) {
        char charset[PAGE_CHARSET_SIZE] = {};
        std::snprintf(charset, sizeof charset, "%s", c.page_charset);
        std::snprintf(cfg->default_server_encoding, sizeof cfg->default_server_encoding, "%s", c.server_charset);
        LinkPageContext ctx = page();
        ctx.charset = charset;
        ctx.markup = true;
        std::string text = std::string("a href=\"") + c.value + "\"";
        ASSERT_EQ(link_rewrite(c.value, c.value, ctx, nullptr, 0, text), 1) << c.value;
        EXPECT_EQ(queued(), c.jobs) << c.value << " in " << c.page_charset;
        visited_free_all();
        sets_free();
    }
}

TEST_F(LinkPipeline, EntitiesInAQueryAreItsSeparators)
{
    LinkPageContext ctx = page();
    ctx.markup = true;
    std::string text = "a href=\"b.php?z=1&amp;a=2\"";
    ASSERT_EQ(link_rewrite("b.php?z=1&amp;a=2", "b.php?z=1&amp;a=2", ctx, nullptr, 0, text), 1);
    const std::string crc = std::to_string(static_cast<int32_t>(crc32_string("a=2&amp;z=1")));
    EXPECT_EQ(text, "a href=\"" + crc + "b.php\"");
    EXPECT_EQ(queued(), std::vector<std::string>{"h:80 /dir/b.php?z=1&a=2 GET"});
}

TEST_F(LinkPipeline, ReplacesTheFirstOccurrenceOfTheFoundText)
{
    cfg->save_links_relative = 1;
    LinkPageContext ctx = page();
    std::string text = "img alt=\"a.png\" src=\"a.png\"";
    EXPECT_EQ(link_rewrite("a.png", "a.png", ctx, nullptr, 0, text), 1);
    EXPECT_EQ(text, "img alt=\"file:///m/HTTP/h/dir/a.png\" src=\"a.png\"");
}

struct FormCase {
    int relative;  // SaveLinksRelative
    const char* value;
    const char* expected;
};

class LinkForms : public LinkPipeline, public ::testing::WithParamInterface<FormCase> {};

TEST_P(LinkForms, ByPortAndSaveLinksRelative)
{
    const FormCase& c = GetParam();
    cfg->save_links_relative = c.relative ? 0 : 1;
    LinkPageContext ctx = page();
    std::string text = std::string("img src=\"") + c.value + "\"";
    ASSERT_EQ(link_rewrite(c.value, c.value, ctx, nullptr, 0, text), 1);
    EXPECT_EQ(text, std::string("img src=\"") + c.expected + "\"");
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkForms,
                         ::testing::Values(FormCase{1, "http://h/a/x.png", "../a/x.png"},
                                           FormCase{1, "http://h:8080/a/x.png", "../../h_8080/a/x.png"},
                                           FormCase{1, "https://h/a/x.png", "../../../HTTPS/h/a/x.png"},
                                           FormCase{0, "http://h/a/x.png", "file:///m/HTTP/h/a/x.png"},
                                           FormCase{0, "http://h:8080/a/x.png", "file:///m/HTTP/h_8080/a/x.png"},
                                           FormCase{0, "http://h/a/b|c.png", "file:///m/HTTP/h/a/b%257Cc.png"}));

TEST_F(LinkPipeline, FlatNamingGivesTheBareFileName)
{
    cfg->create_directory_structure = 1;
    struct {
        int relative;
        const char* value;
        const char* expected;
    } cases[] = {
        {1, "http://h/a/b/x.png", "x.png"},
        {1, "http://h/a/", "index.htm"},
        {1, "http://h/a/y.html#/home", "y.html#/home"},
        {0, "http://h/a/b/x.png", "/m/HTTP/h/x.png"},
        {0, "http://h:8080/a/x.png", "/m/HTTP/h_8080/x.png"},
    };
    for (const auto& c : cases) {
        cfg->save_links_relative = c.relative ? 0 : 1;
        LinkPageContext ctx = page();
        std::string text = c.value;
        ASSERT_EQ(link_rewrite(c.value, c.value, ctx, nullptr, 0, text), 1) << c.value;
        EXPECT_EQ(text, c.expected) << c.value;
    }
}

TEST_F(LinkPipeline, QueryAddressesGetTheirCrcName)
{
    LinkPageContext ctx = page();
    std::string text = "a href=\"b.php?z=1&a=2\"";
    ASSERT_EQ(link_rewrite("b.php?z=1&a=2", "b.php?z=1&a=2", ctx, nullptr, 0, text), 1);
    const std::string crc = std::to_string(static_cast<int32_t>(crc32_string("a=2&amp;z=1")));
    EXPECT_EQ(text, "a href=\"" + crc + "b.php\"");
    EXPECT_EQ(queued(), std::vector<std::string>{"h:80 /dir/b.php?z=1&a=2 GET"});
}

TEST_F(LinkPipeline, FormPostDataNamesTheCopyAndMakesAPostJob)
{
    LinkPageContext ctx = page();
    std::optional<std::string> post = "b=2&a=1";
    std::string text = "form action=\"send.php\" method=post";
    ASSERT_EQ(link_rewrite("send.php", "send.php", ctx, &post, 0, text), 1);
    const std::string crc = std::to_string(static_cast<int32_t>(crc32_string("a=1&amp;b=2")));
    EXPECT_EQ(text, "form action=\"" + crc + "send.php\" method=post");
    EXPECT_EQ(post, "b=2&a=1");
    EXPECT_EQ(queued(), std::vector<std::string>{"h:80 /dir/send.php POST"});
}

TEST_F(LinkPipeline, AdjustHtmlOffQueuesButLeavesTheText)
{
    cfg->adjust_html = 0;
    LinkPageContext ctx = page();
    std::string text = "img src=\"http://h/a/x.png\"";
    std::optional<std::string> link = "stale";
    EXPECT_EQ(link_rewrite_link("http://h/a/x.png", "http://h/a/x.png", ctx, nullptr, 0, text, &link), 1);
    EXPECT_EQ(text, "img src=\"http://h/a/x.png\"");
    EXPECT_FALSE(link);
    EXPECT_EQ(queued().size(), 1u);
}

TEST_F(LinkPipeline, RefusedAddressLeavesTheTextAndQueuesNothing)
{
    mode = 0;  // GetWeb: the filter keeps the crawl on its host
    LinkPageContext ctx = page();
    std::string text = "a href=\"http://elsewhere/x.html\"";
    EXPECT_EQ(link_rewrite("http://elsewhere/x.html", "http://elsewhere/x.html", ctx, nullptr, 0, text), 0);
    EXPECT_EQ(text, "a href=\"http://elsewhere/x.html\"");
    EXPECT_TRUE(queued().empty());

    // A playlist's EntryRef forces its job past the filter's choices, not
    // past its bounds: another site stays refused while FollowOutside is off.
    ctx.force = 1;
    EXPECT_EQ(link_rewrite("http://elsewhere/x.html", "http://elsewhere/x.html", ctx, nullptr, 0, text), 0);
    EXPECT_TRUE(queued().empty());
    cfg->follow_outside = 0;
    cfg->follow_outside_in_domain = 0;
    EXPECT_EQ(link_rewrite("http://elsewhere/x.html", "http://elsewhere/x.html", ctx, nullptr, 0, text), 1);
    QueueItemPtr item{queue_take()};
    ASSERT_TRUE(item);
    EXPECT_EQ(item->force, 1);
    EXPECT_EQ(item->address.host, "elsewhere");
}

TEST_F(LinkPipeline, BaseAddressIsOnlyFiltered)
{
    LinkPageContext ctx = page();
    std::string text = "base href=\"http://h/new/\"";
    EXPECT_EQ(link_rewrite("http://h/new/", "http://h/new/", ctx, nullptr, 1, text), 1);
    EXPECT_EQ(text, "base href=\"http://h/new/\"");
    EXPECT_TRUE(queued().empty());
}

TEST_F(LinkPipeline, KeepsThePageContextAndTheConfiguredMethod)
{
    cfg->method = kMethodHead;
    LinkPageContext ctx = page();
    ctx.page.port = 8080;
    std::string text = "a href=\"https://other:444/x\"";
    link_rewrite("https://other:444/x", "https://other:444/x", ctx, nullptr, 0, text);
    EXPECT_EQ(ctx.page.scheme, "HTTP");
    EXPECT_EQ(ctx.page.host, "h");
    EXPECT_EQ(ctx.page.port, 8080);
    EXPECT_EQ(cfg->method, kMethodHead);
}

TEST_F(LinkPipeline, ResolvesAgainstTheBaseAndNormalises)
{
    base = "http:\\\\h/x/y/page.html";
    LinkPageContext ctx = page();
    std::string text = "img src=\"./a/../b.png\"";
    ASSERT_EQ(link_rewrite("./a/../b.png", "./a/../b.png", ctx, nullptr, 0, text), 1);
    EXPECT_EQ(queued(), std::vector<std::string>{"h:80 /x/y/b.png GET"});
    // The backslash form of the base was rewritten by the join.
    EXPECT_EQ(base.rfind("http://", 0), 0u);
}

}  // namespace
