#include "runtime/file_store.h"
#include "html/html_rewrite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <span>
#include <string>
#include <vector>

#include "config/config.h"
#include "engine/fetch.h"
#include "engine/queue.h"
#include "engine/visited.h"
#include "runtime/charsets.h"
#include "platform/thread.h"
#include "tests/html/scan_recorder.h"
#include "tests/support/address.h"
#include "tests/support/temp_dir.h"

namespace {

const char* const kPageUrl = "http://example.com/dir/index.html";
const std::string kComment = html_saved_page_comment(kPageUrl);

std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(HARVEL_SOURCE_DIR) + "/tests/html/fixtures/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct ScanCase {
    const char* name;
    const char* page;
    const char* expected;
};

class HtmlRewriteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_set_defaults(&cfg_, 1);
        charset_[0] = '\0';
    }
    void TearDown() override { config_free(); }

    // Each case's page comes out as expected, the closing comment after it;
    // with `one_link`, each case records exactly one link.
    void expect_rewrites(std::span<const ScanCase> cases, bool one_link)
    {
        for (const ScanCase& c : cases) {
            recorded_links().clear();
            std::optional<std::string> out = rewrite(c.page);
            ASSERT_TRUE(out) << c.name;
            EXPECT_EQ(*out, std::string(c.expected) + kComment) << c.name;
            if (one_link) {
                EXPECT_EQ(recorded_links().size(), 1u) << c.name;
            }
        }
    }

    // Runs the scanner on a copy of `page` with the recorder in place.
    std::optional<std::string> rewrite(const std::string& page, int selector = HTML_BOTH_PASSES, int mode = 0,
                                       int depth = 1)
    {
        std::string buffer = page;
        return html_rewrite(buffer.data(), static_cast<int64_t>(buffer.size()),
                            testsupport::address_of("HTTP", "example.com", 80), "/dir/index.html", kPageUrl, mode,
                            depth, kMethodGet, selector, charset_, nullptr);
    }

    // One pass without the closing comment.
    std::string pass_text(const std::string& page, int pass, int mode = 0)
    {
        std::string buffer = page;
        std::string base = "/dir/index.html";
        return html_rewrite_pass(buffer.data(), static_cast<int64_t>(buffer.size()),
                                 testsupport::address_of("HTTP", "example.com", 80), base, "/dir/index.html", kPageUrl,
                                 mode, 1, kMethodGet, pass, 0, charset_, nullptr);
    }

    Config* cfg_ = nullptr;
    char charset_[PAGE_CHARSET_SIZE];
    RecorderScope recorder_;
};

TEST_F(HtmlRewriteTest, GoldenPageBothPasses)
{
    std::optional<std::string> out = rewrite(fixture("scanner_page.html"));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, fixture("scanner_page.expected.html"));

    // Pass 1 resources in document order, then pass 2 navigation; the base
    // tag is offered (with the base flag) in pass 1 and is gone in pass 2.
    const std::vector<std::string> expected = {
        "http://example.com/site/", "bg.png", "app.js", "tile.gif", "side.png", "refuse.png", "pic.png", "movie.swf",
        "main.css", "page.html", "map.html", "next.html",
    };
    EXPECT_EQ(recorded_values(), expected);
    EXPECT_EQ(recorded_links()[0].base_flag, 1);
    for (size_t i = 1; i < recorded_links().size(); ++i) {
        EXPECT_EQ(recorded_links()[i].base_flag, 0);
        EXPECT_EQ(recorded_links()[i].base, "http://example.com/site/") << recorded_links()[i].value;
        EXPECT_EQ(recorded_links()[i].depth, 1);
    }
    EXPECT_STREQ(charset_, "windows-1250");
}

TEST_F(HtmlRewriteTest, GetPageRunSkipsHrefOfTagsBeginningWithA)
{
    std::optional<std::string> out = rewrite(
        "<a href=\"x.html\">x</a><area href=\"m.html\"><abbr href=\"b.html\"></abbr><link href=\"s.css\">", 63, 1);
    ASSERT_TRUE(out);
    EXPECT_EQ(recorded_values(), std::vector<std::string>{"s.css"});
    EXPECT_EQ(*out, "<a href=\"x.html\">x</a><area href=\"m.html\"><abbr href=\"b.html\"></abbr><link href=\"~s.css\">" +
                        kComment);
    EXPECT_EQ(recorded_links()[0].job_mode, 1);
}

// Small pages through both passes; the closing comment is left out of the
// expectations (each case adds it).
TEST_F(HtmlRewriteTest, RebuildsTagsAndCopiesText)
{
    const ScanCase cases[] = {
        {"plain text", "just text, no tags", "just text, no tags"},
        {"doubled close", "<p>>x", "<p>>x"},
        {"doubled open", "<<b>bold", "<<b>bold"},
        {"a '<' inside a tag", "<a href=x <b>", "<a href=~x <b>"},
        {"closing tags", "<p>a</p ><br/>", "<p>a</p ><br/>"},
        {"quoted greater-than", "<a title=\"1>0\" href=y>t</a>", "<a title=\"1>0\" href=~y>t</a>"},
        {"apostrophe in bare value", "<a title=don't href=z>t</a>", "<a title=don't href=z>t</a>"},
        {"comment", "<!-- a --><p>x", "<!-- a --><p>x"},
        {"comment with >>", "<!-- a -->>x", "<!-- a -->>x"},
        {"comment hides tags", "<!-- <img src=a.png> --><img src=b.png>", "<!-- <img src=a.png> --><img src=~b.png>"},
        {"comment then text", "<!--c--> t <b>", "<!--c--> t <b>"},
        {"empty tag", "a<>b", "a<>b"},
        {"page ends with <", "text<", "text<"},
        {"img with blanks", "<img src=\" a.png \">", "<img src=\" ~a.png\">"},
        {"the value of the link's attribute replaced", "<img alt=\"a.png\" src=\"a.png\">",
         "<img alt=\"a.png\" src=\"~a.png\">"},
        {"refused stays", "<img src=refuse.png>", "<img src=refuse.png>"},
        {"skipped hrefs", "<a href=\"#t\">1</a><a href=\" JavaScript:x()\">2</a><a href=MAILTO:x>3</a>",
         "<a href=\"#t\">1</a><a href=\" JavaScript:x()\">2</a><a href=MAILTO:x>3</a>"},
        {"javascript src followed", "<img src=\"javascript:x\">", "<img src=\"~javascript:x\">"},
        {"empty attribute", "<img src=\"\">", "<img src=\"\">"},
    };
    expect_rewrites(cases, false);
}

// Text that a page holds reaches its copy byte for byte: a '<' that opens
// no markup is text, as browsers read it, and so is everything inside the
// elements that hold text rather than markup, up to their end tags.
TEST_F(HtmlRewriteTest, TextThePageHoldsReachesTheCopyAsItStands)
{
    const char* const pages[] = {
        "<p>a < b</p>",
        "<p>a <= b</p>",
        "<p>a << b</p>",
        "<p>x<y and y<z</p>",
        "<p>1 <2 and 3< 4, <- and <3 and <</p>",
        "<pre>if (a<b) return;</pre>",
        "<textarea>a < b <= c</textarea>",
        "<textarea><p>a</p> <img src=x.png> <!-- </textarea>",
        "<title>a<b & <i>c</i></title>",
        "<xmp><b>shown as it is</b></xmp>",
        "<iframe src=\"\"><a href=x>fallback</a></iframe>",
        "<noembed><img src=x.png></noembed>",
        "<plaintext><a href=x>everything to the end</a></plaintext>",
        "<script>if (a<b && c>d) x = '<img src=\"y.png\">';</script>",
        "<script><!-- document.write(\"<script src=x.js></script>\"); if (a<b) y(); --></script>",
        "<script>x = '<!--'; y = 1 </script >",
        "<SCRIPT>a</sCrIpT\t>",
        "<style>a > b { color: red } p:before { content: \"<\" }</style>",
        "<style media=\"a<b\">x{}</STYLE/>",
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">",
        "<?xml version=\"1.0\"?><p>",
        "<![CDATA[ <img src=x.png> ]]>",
        "a</>b</ x>c</3>",
        "<!-->a<!--->b<!---->c",
        "<!-- x --!>y",
        "<!-- <img src=x.png> -- > still a comment -->",
        "a<>b<%= c %><#d",
        "text ending in <",
        "text ending in </",
        "<p title=\"x\" <b>bold</p>",
        "<p>>x<<b>y</b>>>",
        "<!-- a -->>x<<y",
        "<p class=unclosed",
        "caf\xC3\xA9 < \xE2\x82\xAC <\xC3\xA9",
    };
    for (const char* page : pages) {
        recorded_links().clear();
        std::optional<std::string> out = rewrite(page);
        ASSERT_TRUE(out) << page;
        EXPECT_EQ(*out, page + kComment) << page;
        EXPECT_TRUE(recorded_links().empty()) << page << " gave " << recorded_links().front().value;
    }
}

// The links after and around such text are read where they stand, and
// the tags inside an element of text are none.
TEST_F(HtmlRewriteTest, LinksAroundTextAreReadWhereTheyStand)
{
    const ScanCase cases[] = {
        {"after a bare '<'", "x<y <img src=a.png> a<=b", "x<y <img src=~a.png> a<=b"},
        {"after a textarea", "<textarea><img src=no.png></textarea><img src=a.png>",
         "<textarea><img src=no.png></textarea><img src=~a.png>"},
        {"after a title", "<title><a href=no></title><a href=a>x</a>", "<title><a href=no></title><a href=~a>x</a>"},
        {"after a script's escaped section",
         "<script><!-- document.write('<script src=no.js></script><img src=no.png>'); --></script><img src=a.png>",
         "<script><!-- document.write('<script src=no.js></script><img src=no.png>'); --></script><img src=~a.png>"},
        {"after a comment closed by --!>", "<!-- x --!><img src=a.png>", "<!-- x --!><img src=~a.png>"},
        {"after an abrupt comment", "<!--><img src=a.png>", "<!--><img src=~a.png>"},
        {"after a declaration", "<!DOCTYPE html><img src=a.png>", "<!DOCTYPE html><img src=~a.png>"},
        {"an iframe's own address", "<iframe src=a.html><img src=no.png></iframe>",
         "<iframe src=~a.html><img src=no.png></iframe>"},
        {"a noscript's image", "<noscript><img src=a.png></noscript>", "<noscript><img src=~a.png></noscript>"},
        {"a '<' inside the tag", "<img alt=x <b src=a.png>", "<img alt=x <b src=~a.png>"},
        {"not a style element", "<stylesheet><img src=a.png></stylesheet>", "<stylesheet><img src=~a.png></stylesheet>"},
        {"a style element ending inside a reference", "<style>a{b:url(a.png</style>",
         "<style>a{b:url(~a.png</style>"},
    };
    expect_rewrites(cases, true);
}

// Any page at all, its links refused, comes out as it went in: random
// pages of markup, text, bare '<', comments, scripts and elements of text,
// with forms left alone and no closing comment.
TEST_F(HtmlRewriteTest, RandomPagesWithoutAdmittedLinksAreCopiedByteForByte)
{
    const LinkStepFn recorder = link_step_override(
        [](std::string_view, std::string_view, LinkPageContext&, std::optional<std::string>*, int, std::string&,
           std::optional<std::string>*) { return 0; });
    cfg_->info_source_page = 1;
    cfg_->parse_forms = 1;
    const std::string_view pieces[] = {
        "<", ">", "</", "<p>", "</p>", "<a href=x.html>", "</a>", "<img src='a.png' srcset=\"b.png 2x, c.png\">",
        "<!--", "-->", "--!>", "<!-->", "<script>", "</script>", "<script type=x>", "<style>", "</style>",
        "<textarea>", "</textarea>", "<title>", "</title>", "<xmp>", "<plaintext>", "<iframe>", "</iframe>",
        "<!DOCTYPE html>", "<?xml?>", "</>", "<base href=\"http://h/\">", "<meta http-equiv=refresh content=\"0; url=x\">",
        "<meta charset=utf-8>", "\"", "'", "=", " ", "\n", "a", "<b", "url(x.png)", "<div style=\"background:url(y)\">",
        std::string_view("\0", 1), "\xC3\xA9", "<form action=f>", "</form>", "<![CDATA[", "]]>", "<!-", "&lt;",
        "a < b", "x<=y", "<<", "<br/>", "<SCRIPT>", "</SCRIPT >", "<!--<script>", "document.write('<img src=q>')",
    };
    std::mt19937 rng(20240611);
    for (int k = 0; k < 3000; ++k) {
        std::string page;
        const int count = static_cast<int>(rng() % 40);
        for (int i = 0; i < count; ++i) {
            const size_t pick = rng() % (std::size(pieces) + 8);
            if (pick < std::size(pieces))
                page += pieces[pick];
            else
                page += static_cast<char>(rng() % 256);
        }
        for (const int selector : {HTML_BOTH_PASSES, HTML_PASS_RESOURCES, HTML_PASS_NAVIGATION}) {
            const std::optional<std::string> out = rewrite(page, selector);
            ASSERT_TRUE(out);
            ASSERT_EQ(*out, page) << "selector " << selector;
        }
    }
    link_step_override(recorder);
}

// Each image candidate of an <img> or <source> srcset is an image link of
// the first pass: rewritten where it stands, its descriptors, commas and
// blanks kept as written.
TEST_F(HtmlRewriteTest, SrcsetCandidatesAreImageLinks)
{
    const struct {
        const char* name;
        const char* page;
        const char* expected;
        std::vector<std::string> links;
    } cases[] = {
        {"densities after a src", "<img src=\"a.png\" srcset=\"a.png 1x, b.png 2x\">",
         "<img src=\"~a.png\" srcset=\"~a.png 1x, ~b.png 2x\">", {"a.png", "a.png", "b.png"}},
        {"a source of a picture", "<picture><source srcset=\"c.webp\"><img src=a.png></picture>",
         "<picture><source srcset=\"~c.webp\"><img src=~a.png></picture>", {"c.webp", "a.png"}},
        {"from the root", "<img srcset=\"/srcset/d.png 2x\">", "<img srcset=\"~/srcset/d.png 2x\">", {"/srcset/d.png"}},
        {"widths", "<img srcset='s.png 480w,m.png 800w' sizes=\"(max-width: 600px) 480px, 800px\">",
         "<img srcset='~s.png 480w,~m.png 800w' sizes=\"(max-width: 600px) 480px, 800px\">", {"s.png", "m.png"}},
        {"blanks and commas as written", "<img srcset=\"\n  a.png\t1x ,\n b.png  2x,c.png, ,d.png\">",
         "<img srcset=\"\n  ~a.png\t1x ,\n ~b.png  2x,~c.png, ,~d.png\">", {"a.png", "b.png", "c.png", "d.png"}},
        {"commas inside an address", "<img srcset=\"x,y.png 1x, img.php?s=1,2 2x\">",
         "<img srcset=\"~x,y.png 1x, ~img.php?s=1,2 2x\">", {"x,y.png", "img.php?s=1,2"}},
        {"a longer link before a shorter", "<img srcset=\"ab.png 1x, a.png 2x, ab.png 3x\">",
         "<img srcset=\"~ab.png 1x, ~a.png 2x, ~ab.png 3x\">", {"ab.png", "a.png", "ab.png"}},
        {"descriptors a browser refuses", "<img srcset=\"q.png 2q, w.png 1x 2x, z.png 0w, h.png 10h, ok.png 1.5x\">",
         "<img srcset=\"q.png 2q, w.png 1x 2x, z.png 0w, h.png 10h, ~ok.png 1.5x\">", {"ok.png"}},
        {"a descriptor in parentheses", "<img srcset=\"p.png 1x (a, b), r.png 2x\">",
         "<img srcset=\"p.png 1x (a, b), ~r.png 2x\">", {"r.png"}},
        {"upper case", "<IMG SRCSET=\"U.png 2x\">", "<IMG SRCSET=\"~U.png 2x\">", {"U.png"}},
        {"bare value", "<img srcset=b.png>", "<img srcset=~b.png>", {"b.png"}},
        {"src after srcset", "<img srcset=\"x.png 2x\" src=\"y.png\">", "<img srcset=\"~x.png 2x\" src=\"~y.png\">",
         {"y.png", "x.png"}},
        {"lazy copies before", "<img data-src=\"l.png\" data-srcset=\"l.png 2x\" srcset=\"r.png 2x\" src=\"s.png\">",
         "<img data-src=\"l.png\" data-srcset=\"l.png 2x\" srcset=\"~r.png 2x\" src=\"~s.png\">", {"s.png", "r.png"}},
        {"the same text in alt", "<img alt=\"b.png 2x\" srcset=\"b.png 2x\">", "<img alt=\"b.png 2x\" srcset=\"~b.png 2x\">",
         {"b.png"}},
        {"other elements", "<div srcset=\"d.png\"></div><a srcset=\"e.png\">x</a><imgx srcset=f.png>",
         "<div srcset=\"d.png\"></div><a srcset=\"e.png\">x</a><imgx srcset=f.png>", {}},
        {"empty", "<img srcset=\"\"><img srcset=\" , \">", "<img srcset=\"\"><img srcset=\" , \">", {}},
        {"refused candidate stays", "<img srcset=\"refuse.png 1x, k.png 2x\">", "<img srcset=\"refuse.png 1x, ~k.png 2x\">",
         {"refuse.png", "k.png"}},
    };
    for (const auto& c : cases) {
        recorded_links().clear();
        std::optional<std::string> out = rewrite(c.page);
        ASSERT_TRUE(out) << c.name;
        EXPECT_EQ(*out, c.expected + kComment) << c.name;
        EXPECT_EQ(recorded_values(), c.links) << c.name;
    }

    // The second pass leaves them to the first; a GetPage run takes them as
    // what the page embeds.
    recorded_links().clear();
    EXPECT_EQ(pass_text("<img srcset=\"a.png 2x\">", 2), "<img srcset=\"a.png 2x\">");
    EXPECT_TRUE(recorded_links().empty());
    std::optional<std::string> out = rewrite("<img srcset=\"a.png 2x\">", HTML_BOTH_PASSES, 1);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "<img srcset=\"~a.png 2x\">" + kComment);
    ASSERT_EQ(recorded_links().size(), 1u);
    EXPECT_EQ(recorded_links()[0].job_mode, 1);
}

// The link replaces the value of the attribute that holds it, never the same
// text standing earlier in another attribute of the tag.
TEST_F(HtmlRewriteTest, LinkReplacesTheValueOfItsOwnAttribute)
{
    const ScanCase cases[] = {
        {"id before href", "<a id=\"about\" href=\"about\">x</a>", "<a id=\"about\" href=\"~about\">x</a>"},
        {"bare values", "<a title=about href=about>x</a>", "<a title=about href=~about>x</a>"},
        {"longer value holding the text", "<a title=\"about us\" href=about>x</a>",
         "<a title=\"about us\" href=~about>x</a>"},
        {"image and background", "<td alt=\"bg\" background=\"bg\">", "<td alt=\"bg\" background=\"~bg\">"},
        {"meta refresh after a name", "<meta name=\"m\" http-equiv=\"refresh\" content=\"0; url=m\">",
         "<meta name=\"m\" http-equiv=\"refresh\" content=\"0; url=~m\">"},
        {"style after the same text", "<i title=\"background:url(i)\" style=\"background:url(i)\">",
         "<i title=\"background:url(i)\" style=\"background:url(~i)\">"},
    };
    expect_rewrites(cases, true);
}

// A tag is read for an attribute wherever and in whatever case it spells
// the name, in long tags and in a last tag that the page cuts short, and
// spelling only the name's first letters reads nothing.
TEST_F(HtmlRewriteTest, AttributeNamesAreFoundInAnyCaseAndPlace)
{
    const ScanCase cases[] = {
        {"far into a long tag", "<img class=\"illustration-wide-frame\" title=\"a long title\" SRC=\"pic.png\">",
         "<img class=\"illustration-wide-frame\" title=\"a long title\" SRC=\"~pic.png\">"},
        {"mixed case", "<td class=\"cell\" BackGround=\"bg.gif\">", "<td class=\"cell\" BackGround=\"~bg.gif\">"},
        {"navigation far into a long tag",
         "<a class=\"reference internal\" title=\"len\" hReF=\"../library/functions.html#len\">len</a>",
         "<a class=\"reference internal\" title=\"len\" hReF=\"~../library/functions.html#len\">len</a>"},
        {"first letters only", "<a class=\"hr sr sty bac dat\" title=\"hre src-less\" hREF=h.html>x</a>",
         "<a class=\"hr sr sty bac dat\" title=\"hre src-less\" hREF=~h.html>x</a>"},
        {"last tag cut short", "<p>x</p><img SrC=end.png", "<p>x</p><img SrC=~end.png"},
        {"last tag cut short after a long one", "<p class=\"a long paragraph class\">x</p><a HREF=e",
         "<p class=\"a long paragraph class\">x</p><a HREF=~e"},
    };
    expect_rewrites(cases, true);
}

// An address that also occurs in the element's name ("a" in <a href="a">)
// or in an attribute's name ("s" in <img src="s">) is replaced where it
// stands as a value, never in a name.
TEST_F(HtmlRewriteTest, ShortAddressesAreNotReplacedInTheElementName)
{
    const ScanCase cases[] = {
        {"anchor", "<a href=\"a\">x</a>", "<a href=\"~a\">x</a>"},
        {"anchor bare", "<a href=a>x</a>", "<a href=~a>x</a>"},
        {"upper-case name", "<A HREF=\"A\">x</A>", "<A HREF=\"~A\">x</A>"},
        {"image", "<img src=\"i\">", "<img src=\"~i\">"},
        {"image prefix", "<img src=\"im\">", "<img src=\"~im\">"},
        {"link", "<link href=\"link\">", "<link href=\"~link\">"},
        {"name ends with a line break", "<a\nhref=a>x</a>", "<a\nhref=~a>x</a>"},
        {"meta refresh", "<meta http-equiv=\"refresh\" content=\"0; url=m\">",
         "<meta http-equiv=\"refresh\" content=\"0; url=~m\">"},
        {"style attribute", "<i style=\"background:url(i)\">", "<i style=\"background:url(~i)\">"},
        {"attribute name", "<a href=\"h\">x</a>", "<a href=\"~h\">x</a>"},
        {"attribute name, bare", "<img src=s>", "<img src=~s>"},
        {"earlier attribute name", "<img class=c src=l>", "<img class=c src=~l>"},
        {"earlier value holding the text", "<img alt=\"see s\" src=s>", "<img alt=\"see s\" src=~s>"},
    };
    expect_rewrites(cases, true);
}

// The stored page keeps every byte it came with, NUL bytes too, in both
// passes: links around them are still read and rewritten.
TEST_F(HtmlRewriteTest, NulBytesAreKept)
{
    const std::string page("<p>a\0b</p><img src=x.png>\0\0<a href=y.html>y</a>\0", 48);
    std::optional<std::string> out = rewrite(page);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, std::string("<p>a\0b</p><img src=~x.png>\0\0<a href=~y.html>y</a>\0", 50) + kComment);
}

// A page of two or four bytes a character is stored as it came, unscanned,
// whether its byte order mark or its charset says what it is.
TEST_F(HtmlRewriteTest, WideUnicodePageIsKeptUnscanned)
{
    auto utf16le = [](const std::string& ascii) {
        std::string wide;
        for (char c : ascii) {
            wide += c;
            wide += '\0';
        }
        return wide;
    };
    const std::string body = utf16le("<a href=x.html>x</a>");
    struct Case {
        std::string page;
        const char* charset;
    } cases[] = {
        {"\xFF\xFE" + body, ""},
        {std::string("\xFE\xFF\0<", 4), ""},
        {std::string("\0\0\xFE\xFF\0\0\0<", 8), ""},
        {body, "UTF-16LE"},
        {body, "utf-32"},
        {body, " ucs-2"},
    };
    for (const Case& c : cases) {
        std::snprintf(charset_, sizeof charset_, "%s", c.charset);
        std::optional<std::string> out = rewrite(c.page);
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, c.page) << c.charset;
    }
    EXPECT_TRUE(recorded_links().empty());
    EXPECT_TRUE(text_is_wide_unicode("\xEF\xBB\xBF<p>", "") == false);
    EXPECT_TRUE(text_is_wide_unicode("<p>", "utf-8") == false);
}

TEST_F(HtmlRewriteTest, UnterminatedCommentEndsThePassWithoutComment)
{
    std::optional<std::string> out = rewrite("<p>x</p><!-- open <img src=a.png>");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "<p>x</p><!-- open <img src=a.png>");
    EXPECT_TRUE(recorded_links().empty());
}

TEST_F(HtmlRewriteTest, ScriptContentsAreCopiedUnchanged)
{
    const std::string page =
        "<script src=\"lib.js\"></script>"
        "<SCRIPT type=\"text/javascript\">for(i=0;i<n;i++){ s = '<img src=\"x.png\">' + \"<a href=y>\"; }</SCRIPT>"
        "<p><a href=after.html>a</a>";
    std::optional<std::string> out = rewrite(page);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "<script src=\"~lib.js\"></script>"
                    "<SCRIPT type=\"text/javascript\">for(i=0;i<n;i++){ s = '<img src=\"x.png\">' + \"<a href=y>\"; "
                    "}</SCRIPT>"
                    "<p><a href=~after.html>a</a>" +
                        kComment);
    EXPECT_EQ(recorded_values(), (std::vector<std::string>{"lib.js", "after.html"}));
}

TEST_F(HtmlRewriteTest, ScriptWithoutClosingTagRunsToTheEnd)
{
    std::optional<std::string> out = rewrite("<script>if (a<b) go();<img src=x>");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "<script>if (a<b) go();<img src=x>" + kComment);
    EXPECT_TRUE(recorded_links().empty());
}

TEST_F(HtmlRewriteTest, AbsoluteBaseDisappearsAndGovernsBothPasses)
{
    std::optional<std::string> out = rewrite("<base href=\"http://h\"><img src=a.png><a href=b.html>b</a>");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "<img src=~a.png><a href=~b.html>b</a>" + kComment);
    ASSERT_EQ(recorded_links().size(), 3u);
    EXPECT_EQ(recorded_links()[0].value, "http://h/");
    EXPECT_EQ(recorded_links()[0].base_flag, 1);
    EXPECT_EQ(recorded_links()[1].base, "http://h/");
    EXPECT_EQ(recorded_links()[2].base, "http://h/");
}

TEST_F(HtmlRewriteTest, RelativeBaseIsResolvedAgainstThePage)
{
    struct {
        const char* href;
        const char* base;
    } cases[] = {
        {"/", "http://example.com/"},
        {"sub/", "http://example.com/dir/sub/"},
        {"../up/", "http://example.com/up/"},
        {"//cdn/x", "http://cdn/x"},
        {"//cdn", "http://cdn/"},
        {"https://secure.example.com", "https://secure.example.com/"},
        {"gopher://g", "gopher://g/"},
    };
    for (const auto& c : cases) {
        recorded_links().clear();
        std::optional<std::string> out =
            rewrite(std::string("<base href=\"") + c.href + "\"><img src=a.png>", HTML_PASS_RESOURCES);
        ASSERT_TRUE(out);
        ASSERT_EQ(recorded_links().size(), 2u) << c.href;
        EXPECT_EQ(recorded_links()[0].value, c.base) << c.href;
        EXPECT_EQ(recorded_links()[1].base, c.base) << c.href;
    }
}

// A base is an address of the page like any other: its references are read.
TEST_F(HtmlRewriteTest, BaseWrittenWithReferences)
{
    struct {
        const char* href;
        const char* base;
    } cases[] = {
        {"&#x2F;n5sub&#47;", "http://example.com/n5sub/"},
        {"/caf&eacute;/", "http://example.com/caf\xC3\xA9/"},
        {"http:&#47;&#47;h/d&#x2f;", "http://h/d/"},
    };
    for (const auto& c : cases) {
        recorded_links().clear();
        std::optional<std::string> out =
            rewrite(std::string("<base href=\"") + c.href + "\"><img src=in.txt>", HTML_PASS_RESOURCES);
        ASSERT_TRUE(out);
        ASSERT_EQ(recorded_links().size(), 2u) << c.href;
        EXPECT_EQ(recorded_links()[0].value, c.base) << c.href;
        EXPECT_EQ(recorded_links()[1].base, c.base) << c.href;
    }
}

TEST_F(HtmlRewriteTest, RefusedBaseStaysButStillSetsTheBase)
{
    std::optional<std::string> out = rewrite("<base href=\"http://refuse.example/\"><img src=a.png>", 1);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "<base href=\"http://refuse.example/\"><img src=~a.png>" + kComment);
    EXPECT_EQ(recorded_links()[1].base, "http://refuse.example/");
}

TEST_F(HtmlRewriteTest, MetaCharsetFillsOnlyAnEmptyArea)
{
    const std::string page =
        "<meta http-equiv=\"content-type\" content=\"text/html; charset=iso-8859-2\">"
        "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">";
    rewrite(page);
    EXPECT_STREQ(charset_, "iso-8859-2");

    std::strcpy(charset_, "koi8-r");
    rewrite(page);
    EXPECT_STREQ(charset_, "koi8-r");
}

TEST_F(HtmlRewriteTest, MetaCharsetAttributeFillsOnlyAnEmptyArea)
{
    const std::string page = "<meta charset=\" iso-8859-2 \"><meta charset=\"utf-8\">";
    rewrite(page);
    EXPECT_STREQ(charset_, "iso-8859-2");

    std::strcpy(charset_, "koi8-r");
    rewrite(page);
    EXPECT_STREQ(charset_, "koi8-r");
}

TEST_F(HtmlRewriteTest, OverlongMetaCharsetIsIgnored)
{
    const std::string name(150, 'x');
    rewrite("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=" + name +
            "\"><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">");
    EXPECT_STREQ(charset_, "utf-8");
    EXPECT_EQ(charset_area_set(charset_, std::string(1000, 'y')), 0);
    EXPECT_STREQ(charset_, "");
    EXPECT_EQ(charset_area_set(charset_, std::string(99, 'y')), 1);
    EXPECT_EQ(std::strlen(charset_), 99u);
}

TEST_F(HtmlRewriteTest, MetaRefreshIsFollowedInPassTwo)
{
    std::string page = "<meta http-equiv=\"Refresh\" content=\"0; url=page.html\">";
    EXPECT_EQ(pass_text(page, 1), page);
    EXPECT_TRUE(recorded_links().empty());
    EXPECT_EQ(pass_text(page, 2), "<meta http-equiv=\"Refresh\" content=\"0; url=~page.html\">");
    EXPECT_EQ(recorded_values(), std::vector<std::string>{"page.html"});
}

// A refresh's address runs to the end of its content, without the quotes
// and the blanks around it.
TEST(RefreshAddress, Table)
{
    struct {
        const char* content;
        const char* address;  // nullptr: none
    } cases[] = {
        {"0; url=page.html", "page.html"},
        {"0; url=a b.txt", "a b.txt"},
        {"0;URL = 'a b.txt' ", "a b.txt"},
        {"5; url=\"x y.html\" trailing", "x y.html"},
        {"0; url='open b.txt", "open b.txt"},
        {"0, url=c.html", "c.html"},
        {"url=d.html", "d.html"},
        {"0; curl=e.html; url=f g.html", "f g.html"},
        {"0; url", nullptr},
        {"0; url=  ", nullptr},
        {"0; url=''", nullptr},
        {"5", nullptr},
    };
    for (const auto& c : cases) {
        const std::optional<std::string_view> got = refresh_address(c.content);
        EXPECT_EQ(got.has_value(), c.address != nullptr) << c.content;
        if (got && c.address) {
            EXPECT_EQ(*got, c.address) << c.content;
        }
    }
}

TEST_F(HtmlRewriteTest, RefreshAddressRunsToTheEndOfTheContent)
{
    const std::string page = "<meta http-equiv=\"refresh\" content=\"0; url=a b.txt\">";
    EXPECT_EQ(pass_text(page, 2), "<meta http-equiv=\"refresh\" content=\"0; url=~a b.txt\">");
    EXPECT_EQ(recorded_values(), std::vector<std::string>{"a b.txt"});
}

TEST_F(HtmlRewriteTest, StyleElementsAndAttributes)
{
    EXPECT_EQ(pass_text("<style>a.url{color:red}</style>", 1), "<style>a.url{color:red}</style>");
    EXPECT_TRUE(recorded_links().empty());

    EXPECT_EQ(pass_text("<style>b{background:url(x.png)}</style><p>", 1), "<style>b{background:url(~x.png)}</style><p>");
    EXPECT_EQ(recorded_values(), std::vector<std::string>{"x.png"});

    recorded_links().clear();
    EXPECT_EQ(pass_text("<div style=\"background:URL( 'a.png' ); list-style: url(b.png)\">", 1),
              "<div style=\"background:URL( '~a.png' ); list-style: url(~b.png)\">");
    EXPECT_EQ(recorded_values(), (std::vector<std::string>{"a.png", "b.png"}));

    // Pass 2 leaves style contents alone.
    recorded_links().clear();
    EXPECT_EQ(pass_text("<style>a < b { x: url(y.png) }</style>", 2), "<style>a < b { x: url(y.png) }</style>");
    EXPECT_TRUE(recorded_links().empty());
}

// A style attribute's value is read as HTML first, then as CSS: references
// may write the quotes of a url() or the characters of its address. A
// Shift_JIS page's 0x5C after a first byte is part of a character, no CSS
// escape. The link replaces the address as written.
TEST_F(HtmlRewriteTest, StyleIsReadAsCharactersOfThePageThenAsCss)
{
    struct {
        const char* charset;
        const char* page;
        const char* expected;
        std::string address;
    } cases[] = {
        {"", "<span style=\"background:url(&quot;caf\\e9 .txt&quot;)\">",
         "<span style=\"background:url(&quot;~caf\xC3\xA9.txt&quot;)\">", "caf\xC3\xA9.txt"},
        {"", "<span style=\"background:url(&quot;a b.png&quot;)\">",
         "<span style=\"background:url(&quot;~a b.png&quot;)\">", "a b.png"},
        {"", "<span style=\"background:url(caf&eacute.txt)\">", "<span style=\"background:url(~caf\xC3\xA9.txt)\">",
         "caf\xC3\xA9.txt"},
        {"", "<span style='background:url(&#x27;q.png&#39;)'>", "<span style='background:url(&#x27;~q.png&#39;)'>",
         "q.png"},
        {"", "<span style=\"background:url(a&amp;b.png)\">", "<span style=\"background:url(~a&amp;b.png)\">",
         "a&amp;b.png"},
        {"windows-1250", "<span style=\"background:url(&#241;and\\fa .png)\">",
         "<span style=\"background:url(~\xC3\xB1" "and\xC3\xBA.png)\">", "\xC3\xB1" "and\xC3\xBA.png"},
        {"shift_jis", "<p style=\"background:url('\x95\x5C\x83\x5C.txt')\">",
         "<p style=\"background:url('~\x95\x5C\x83\x5C.txt')\">", "\x95\x5C\x83\x5C.txt"},
        {"shift_jis", "<style>p{background:url(\x95\x5C\x83\x5C.txt)}</style>",
         "<style>p{background:url(~\x95\x5C\x83\x5C.txt)}</style>", "\x95\x5C\x83\x5C.txt"},
        {"shift_jis", "<p style=\"background:url(&quot;\x95\x5C.txt&quot;)\">",
         "<p style=\"background:url(&quot;~\x95\x5C.txt&quot;)\">", "\x95\x5C.txt"},
    };
    for (const auto& c : cases) {
        recorded_links().clear();
        std::strcpy(charset_, c.charset);
        EXPECT_EQ(pass_text(c.page, 1), c.expected) << c.page;
        EXPECT_EQ(recorded_values(), std::vector<std::string>{c.address}) << c.page;
    }
}

TEST_F(HtmlRewriteTest, UnterminatedStyleEndsPassOne)
{
    std::optional<std::string> out = rewrite("<p><style>b{background:url(x.png)}", HTML_PASS_RESOURCES);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "<p><style>b{background:url(x.png)}");
    EXPECT_TRUE(recorded_links().empty());
}

TEST_F(HtmlRewriteTest, PagesDeeperThanMaxHopsAreCopied)
{
    cfg_->max_hops = 3;
    const std::string page = "<img src=a.png><a href=b.html>b</a>";
    std::optional<std::string> out = rewrite(page, HTML_BOTH_PASSES, 0, 4);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, page + kComment);
    EXPECT_TRUE(recorded_links().empty());
    out = rewrite(page, HTML_BOTH_PASSES, 0, 3);
    EXPECT_EQ(recorded_links().size(), 2u);
}

TEST_F(HtmlRewriteTest, SelectorsAndComment)
{
    const std::string page = "<img src=a.png><a href=b.html>b</a>";
    EXPECT_EQ(*rewrite(page, HTML_PASS_RESOURCES), "<img src=~a.png><a href=b.html>b</a>" + kComment);
    EXPECT_EQ(*rewrite(page, HTML_PASS_NAVIGATION), "<img src=a.png><a href=~b.html>b</a>" + kComment);
    EXPECT_FALSE(rewrite(page, 3).has_value());

    cfg_->info_source_page = 1;
    EXPECT_EQ(*rewrite(page), "<img src=~a.png><a href=~b.html>b</a>");
    cfg_->info_source_page = 0;
    cfg_->adjust_html = 0;
    EXPECT_EQ(*rewrite(page), page + kComment);
}

TEST_F(HtmlRewriteTest, TagEnds)
{
    struct {
        const char* text;
        size_t end;
        bool closed;
    } cases[] = {
        {"p>x", 1, true},
        // A '<' does not end a tag.
        {"a href=x <b>", 11, true},
        {"a href=x <b", 11, false},
        {"a title=\"x>y\" href=z>t", 20, true},
        {"a title='x<y'>t", 13, true},
        {"a title=don't>t", 13, true},
        {"p title=\"x>hello</p>more", 19, true},
        {"p title=\"unterminated", 21, false},
        // A quote opens a value only where an "=" (blanks aside) stands before it.
        {"a title = \"x>y\">t", 15, true},
        {"a title \"x>y\">t", 10, true},
        {"a x=\"1\" \"y>z\">", 10, true},
        // A "</" inside a value ends its quotes there.
        {"a x='</b>' y=\">\">t", 8, true},
        // Tags longer than the scanner's sixteen-byte steps.
        {"a title=\"a long value with > inside it\" href=z>t", 46, true},
        {"p title=\"a long value that runs past </p> the closing mark\">", 40, true},
        {"a class=\"reference internal\" title='it's' href=\"../library/functions.html#len\">len</a>", 78, true},
        {"div class=\"one two three four five six seven\" id=\"x\"", 52, false},
        {"", 0, false},
    };
    for (const auto& c : cases) {
        bool closed = !c.closed;
        TagEndMemo memo;
        EXPECT_EQ(html_tag_end(c.text, 0, &closed, &memo), c.end) << c.text;
        EXPECT_EQ(closed, c.closed) << c.text;
    }
}

// Hostile pages: every one must be scanned without a crash, an overrun (the
// sanitizer build checks) or a hang, and keep its text.
TEST_F(HtmlRewriteTest, HostilePagesAreScannedSafely)
{
    std::vector<std::string> pages = {
        "<", "<<<<", ">>>", "<!--", "<!-", "<a href=\"", "<a href='x", "<img src=", "<style>", "<script>",
        "<form>", "<base href=>", "<meta http-equiv=refresh content=\"url=", "<a title=\"" + std::string(200000, 'q'),
        "<img src=\"" + std::string(300000, 'a') + "\">", std::string(100000, '<'), std::string(100000, '>'),
    };
    std::string many_quotes;
    for (int i = 0; i < 20000; ++i) many_quotes += "<a x=\"<b y='";
    pages.push_back(many_quotes);
    std::string many_comments;
    for (int i = 0; i < 20000; ++i) many_comments += "<!-- a=\"--> ";
    pages.push_back(many_comments);

    std::mt19937 rng(12345);
    const char alphabet[] = "<>\"'=/!- abcsrhfmtyle:()url";
    for (int k = 0; k < 200; ++k) {
        std::string p;
        int len = static_cast<int>(rng() % 400);
        for (int i = 0; i < len; ++i) p += alphabet[rng() % (sizeof alphabet - 1)];
        pages.push_back(p);
    }
    for (const std::string& page : pages) {
        std::optional<std::string> out = rewrite(page);
        ASSERT_TRUE(out);
        EXPECT_LE(out->size(), page.size() * 3 + kComment.size() + 64);
    }
}

}  // namespace

namespace {

// The scanner with the program's own link pipeline: addresses are resolved,
// admitted (queued) and rewritten to relative links of their local copies.
// The link step of the stop test: asks the scanning thread to stop at the
// link numbered `stop_at` (0: it was asked before the page started).
struct StopAtLink {
    static inline std::atomic<int> seen{0};
    static inline int stop_at = 0;
    static inline ThreadHandle scanner;
    static int step(std::string_view, std::string_view, LinkPageContext&, std::optional<std::string>*, int,
                    std::string&, std::optional<std::string>*)
    {
        if (++seen == stop_at)
            platform_thread_request_stop(scanner);
        return 1;
    }
};

struct StoppedScan {
    std::string page;
    char charset[PAGE_CHARSET_SIZE] = {};
    std::optional<std::string> out;
};

int scan_on_own_thread(void* arg)
{
    StoppedScan& scan = *static_cast<StoppedScan*>(arg);
    scan.out = html_rewrite(scan.page.data(), static_cast<int64_t>(scan.page.size()),
                            testsupport::address_of("HTTP", "example.com", 80), "/dir/index.html", kPageUrl, 0, 1,
                            kMethodGet, HTML_BOTH_PASSES, scan.charset, nullptr);
    return 0;
}

// A hard stop does not wait for the rest of a large page: the worker looks
// at its stop request while it scans, and gives the page up.
TEST_F(HtmlRewriteTest, StopRequestGivesUpALargePageSoon)
{
    std::string page;
    for (int i = 0; i < 50000; ++i)
        page += "<a href=\"p" + std::to_string(i) + ".html\">x</a>\n";
    link_step_override(&StopAtLink::step);
    for (const int stop_at : {0, 10}) {
        SCOPED_TRACE(stop_at);
        StopAtLink::seen = 0;
        StopAtLink::stop_at = stop_at;
        StoppedScan scan{page};
        StopAtLink::scanner = platform_thread_create(scan_on_own_thread, &scan);
        ASSERT_TRUE(StopAtLink::scanner);
        if (stop_at == 0)
            platform_thread_request_stop(StopAtLink::scanner);
        platform_thread_resume(StopAtLink::scanner);
        ASSERT_TRUE(platform_thread_wait(StopAtLink::scanner, 60000));
        EXPECT_FALSE(scan.out.has_value());
        // Four pieces to a link here: at most one check interval goes by.
        EXPECT_LE(StopAtLink::seen.load(), stop_at + 65);
        StopAtLink::scanner.reset();
    }
}

class HtmlRewritePipelineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        base_ = mirror_.dir().string();
        cfg_ = mirror_.cfg;
        cfg_->info_source_page = 1;
        charset_[0] = '\0';
    }
    std::string rewrite(const std::string& page)
    {
        std::string buffer = page;
        std::optional<std::string> out = html_rewrite(
            buffer.data(), static_cast<int64_t>(buffer.size()), testsupport::address_of("HTTP", "example.com", 80),
            "/dir/index.html", kPageUrl, 0, 1, kMethodGet, HTML_BOTH_PASSES, charset_, nullptr);
        return out ? *out : std::string("<null>");
    }

    testsupport::TempMirror mirror_{"html_rewrite_test"};
    std::string base_;
    Config* cfg_ = nullptr;
    char charset_[PAGE_CHARSET_SIZE];
};

TEST_F(HtmlRewritePipelineTest, LinksBecomeRelativeLocalLinks)
{
    EXPECT_EQ(rewrite("<img src=\"pic.png\"><img src=\"data:image/png;base64,AAAA\">"
                      "<a href=\"news://h/x\">n</a><a href=\"/top/a.html\">a</a>"
                      "<div style=\"background:url('/img/curly.png')\">"),
              "<img src=\"pic.png\"><img src=\"data:image/png;base64,AAAA\">"
              "<a href=\"news://h/x\">n</a><a href=\"../top/a.html\">a</a>"
              "<div style=\"background:url('../img/curly.png')\">");
}

TEST_F(HtmlRewritePipelineTest, ShortLinkReplacesTheValueNotTheElementName)
{
    cfg_->save_links_relative = 1;  // off: absolute links, which differ from the value
    const std::string dir = "file://" + base_ + "/HTTP/example.com/dir/";
    EXPECT_EQ(rewrite("<a href=\"a\">x</a><img src=\"i\"><a href=\"h\">y</a>"),
              "<a href=\"" + dir + "a\">x</a><img src=\"" + dir + "i\"><a href=\"" + dir + "h\">y</a>");
}

// With MakeWebBrowsable on, links are probed and named by their content
// type; a plug-in answers the probes from a table of paths and types.
FetchResult typed_answer(BodyBuffer**, UrlParts& parts, const GetRequest&)
{
    FetchResult r;
    r.status = 200;
    r.code = 1;
    if (parts.address.path == "/dir/about") r.content_type = "text/html";
    if (parts.address.path == "/dir/pic") r.content_type = "image/png";
    return r;
}

const ProtocolPlugin kTypedWeb = {"typed web", {"HTTP"}, {80}, typed_answer, nullptr, nullptr, nullptr, nullptr,
                                  nullptr};
const ProtocolPlugin* const kTypedTable[] = {&kTypedWeb, nullptr};

class HtmlRewriteBrowsableTest : public HtmlRewritePipelineTest {
protected:
    void SetUp() override
    {
        HtmlRewritePipelineTest::SetUp();
        previous_ = plugin_table_override(kTypedTable);
        cfg_->make_web_browsable = 0;  // on
        sets_init();
    }
    void TearDown() override
    {
        visited_free_all();
        sets_free();
        plugin_table_override(previous_);
        HtmlRewritePipelineTest::TearDown();
    }

    const ProtocolPlugin* const* previous_ = nullptr;
};

TEST_F(HtmlRewriteBrowsableTest, NamedLinkKeepsTheOtherAttributesOfItsTag)
{
    const ScanCase cases[] = {
        {"id before href", "<a id=\"about\" href=\"about\">x</a>", "<a id=\"about\" href=\"about.html\">x</a>"},
        {"title after href", "<a href=about title=about>x</a>", "<a href=about.html title=about>x</a>"},
        {"alt before src", "<img alt=\"pic\" src=\"pic\">", "<img alt=\"pic\" src=\"pic.png\">"},
    };
    for (const ScanCase& c : cases) EXPECT_EQ(rewrite(c.page), c.expected) << c.name;
}

}  // namespace
