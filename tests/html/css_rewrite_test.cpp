#include "html/css_rewrite.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "tests/html/scan_recorder.h"
#include "tests/support/address.h"

namespace {

const char* const kSheetUrl = "http://example.com/css/site.css";

TEST(CssUrlParse, Table)
{
    struct {
        const char* text;
        int length;
        const char* url;     // nullptr: absent
        const char* source;  // nullptr: absent
    } cases[] = {
        {"(a.png) x", 7, "a.png", "(a.png)"},
        {"('a.png')", 9, "a.png", "('a.png')"},
        {"(\"a.png\")", 9, "a.png", "(\"a.png\")"},
        {"( 'a b.png' )", 13, " a b.png ", "( 'a b.png' )"},
        {"(/img/curly.png)", 16, "/img/curly.png", "(/img/curly.png)"},
        {"(\"a)b.png\") rest", 11, "a)b.png", "(\"a)b.png\")"},
        {"(\"data:image/svg+xml,<svg fill='url(%23g)'/>\")", 46,
         "data:image/svg+xml,&lt;svg fill=url(%23g)/&gt;", "(\"data:image/svg+xml,<svg fill='url(%23g)'/>\")"},
        {"(\"open.png) x", 11, "open.png", "(\"open.png)"},
        {"(no-close.png", 13, "no-close.png", "(no-close.png"},
        {"a.png)", 6, "a.png", "a.png)"},
        {"x) (y)", -1, nullptr, nullptr},
        {"()", 2, "", "()"},
        {"(a&amp;b.png)", 13, "a&amp;b.png", "(a&amp;b.png)"},
        {"(a&b.png)", 9, "a&amp;b.png", "(a&b.png)"},
    };
    for (const auto& c : cases) {
        CssUrl u = css_url_parse(c.text);
        EXPECT_EQ(u.length, c.length) << c.text;
        EXPECT_EQ(u.url.has_value(), c.url != nullptr) << c.text;
        EXPECT_EQ(u.source.has_value(), c.source != nullptr) << c.text;
        if (c.url && u.url) {
            EXPECT_EQ(*u.url, c.url) << c.text;
        }
        if (c.source && u.source) {
            EXPECT_EQ(*u.source, c.source) << c.text;
        }
    }
}

// A backslash starts an escape as CSS reads it: one to six hexadecimal
// digits and one white space after them, a line end (nothing), or any other
// character (itself). The character comes out in the sheet's charset where
// that holds it, else in UTF-8.
TEST(CssUnescape, Table)
{
    struct {
        const char* text;
        const char* charset;
        std::string out;
    } cases[] = {
        {"caf\\e9 .txt", "utf-8", "caf\xC3\xA9.txt"},
        {"caf\\0000e9.txt", "utf-8", "caf\xC3\xA9.txt"},   // six digits, no blank needed
        {"caf\\e9  .txt", "utf-8", "caf\xC3\xA9 .txt"},   // only one blank belongs to the escape
        {"caf\\E9\t.txt", "", "caf\xC3\xA9.txt"},
        {"caf\\e9\r\n.txt", "", "caf\xC3\xA9.txt"},     // CR LF is one white space
        {"\\10C elo.png", "utf-8", "\xC4\x8C" "elo.png"},
        {"\\10C elo.png", "windows-1250", "\xC8" "elo.png"},
        {"caf\\e9 .txt", "windows-1250", "caf\xE9.txt"},
        {"a\\ b.png", "", "a b.png"},
        {"q\\'s.png", "", "q's.png"},
        {"a\\\\b", "", "a\\b"},
        {"a\\)b", "", "a)b"},
        {"x\\\ny", "", "xy"},                              // an escaped line end continues the string
        {"\\31 x.png", "", "1x.png"},
        {"\\0 x", "", "\xEF\xBF\xBDx"},                     // CSS reads 0 as U+FFFD
        {"\\D800 x", "", "\xEF\xBF\xBDx"},
        {"\\110000 x", "", "\xEF\xBF\xBDx"},
        {"tail\\", "", "tail"},
        {"plain.png", "", "plain.png"},
        {"", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(css_unescape(c.text, c.charset), c.out) << c.text << " in " << c.charset;
}

class CssRewriteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_set_defaults(&cfg_, 1);
        charset_[0] = '\0';
    }
    void TearDown() override { config_free(); }

    std::optional<std::string> rewrite(const std::string& sheet, int depth = 1)
    {
        std::string buffer = sheet;
        return css_rewrite(buffer.data(), static_cast<int64_t>(buffer.size()),
                           testsupport::address_of("HTTP", "example.com", 80), "/css/site.css", kSheetUrl, 0, depth,
                           kMethodGet, charset_, nullptr);
    }

    Config* cfg_ = nullptr;
    char charset_[PAGE_CHARSET_SIZE];
    RecorderScope recorder_;
};

const std::string kComment = css_saved_comment(kSheetUrl);

TEST_F(CssRewriteTest, ReferencesInEveryNotation)
{
    struct {
        const char* sheet;
        const char* expected;
        std::vector<std::string> links;
    } cases[] = {
        {"a{b:url(x.png)}", "a{b:url(~x.png)}", {"x.png"}},
        {"a{b:url('x.png')}", "a{b:url('~x.png')}", {"x.png"}},
        {"a{b:url(\"x.png\")}", "a{b:url(\"~x.png\")}", {"x.png"}},
        {"a{b:URL( \"x.png\" )}", "a{b:URL( \"~x.png\" )}", {"x.png"}},
        {"a{b:url( x.png )}", "a{b:url( ~x.png )}", {"x.png"}},
        {"a{b:url(/img/curly.png)}", "a{b:url(~/img/curly.png)}", {"/img/curly.png"}},
        {"a{b:url(data:image/png;base64,AAAA)} c{d:url(y.png)}",
         "a{b:url(~data:image/png;base64,AAAA)} c{d:url(~y.png)}",
         {"data:image/png;base64,AAAA", "y.png"}},
        {"a{b:url(\"data:image/svg+xml,<svg fill='url(%23g)'/>\")} c{d:url(z.png)}",
         "a{b:url(\"~data:image/svg+xml,&lt;svg fill=url(%23g)/&gt;\")} c{d:url(~z.png)}",
         {"data:image/svg+xml,&lt;svg fill=url(%23g)/&gt;", "z.png"}},
        {"a{b:url()} c{d:url('')} e{f:url(  )}", "a{b:url()} c{d:url('')} e{f:url(  )}", {}},
        {".url{color:red} /* url */ a{b:url(y.png)}", ".url{color:red} /* url */ a{b:url(~y.png)}", {"y.png"}},
        // A reference the sheet ends inside is read, and gains no ')'.
        {"a{b:url(x.png", "a{b:url(~x.png", {"x.png"}},
        {"a{b:url( 'x.png' ", "a{b:url( '~x.png' ", {"x.png"}},
        {"a{b:url(img.php?a=1&b=2)}", "a{b:url(~img.php?a=1&amp;b=2)}", {"img.php?a=1&amp;b=2"}},
        {"a{b:url(refuse.png)}", "a{b:url(refuse.png)}", {"refuse.png"}},
        {"@import url(\"more.css\");", "@import url(\"~more.css\");", {"more.css"}},
        {"no references at all", "no references at all", {}},
        {"a{b:url(a.png)url(b.png)}", "a{b:url(~a.png)url(~b.png)}", {"a.png", "b.png"}},
        // A fragment alone names a part of the page that uses the sheet.
        {"a{mask:url(#m)} b{c:url( '#g' )} d{e:url(x.png#f)}", "a{mask:url(#m)} b{c:url( '#g' )} d{e:url(~x.png#f)}",
         {"x.png#f"}},
        // An address written with escapes is the text they stand for (in
        // the sheet's charset, here the default UTF-8); the link replaces
        // the text as written, quotes and the rest of the reference stay.
        {"a{b:url(\"caf\\e9 .txt\")}", "a{b:url(\"~caf\xC3\xA9.txt\")}", {"caf\xC3\xA9.txt"}},
        {"a{b:url(caf\\e9 .txt)}", "a{b:url(~caf\xC3\xA9.txt)}", {"caf\xC3\xA9.txt"}},
        {"a{b:url( 'q\\'s.png' ) c}", "a{b:url( '~q's.png' ) c}", {"q's.png"}},
        {"a{b:url(a\\).png)}", "a{b:url(~a).png)}", {"a).png"}},
        // The link step reads references in what it is handed, so the
        // characters escapes stand for come to it as references.
        {"a{b:url(\"x\\\"y.png\")}", "a{b:url(\"~x&quot;y.png\")}", {"x&quot;y.png"}},
        {"a{b:url(a&amp;b\\2e png)}", "a{b:url(~a&amp;amp;b.png)}", {"a&amp;amp;b.png"}},
        {"a{b:url(\\23 m)}", "a{b:url(\\23 m)}", {}},      // "#m": a fragment alone
        // An "@import" of a string names a sheet as url() does.
        {"@import \"more.css\";", "@import \"~more.css\";", {"more.css"}},
        {"@IMPORT  'sub/\\6d ore.css' screen;", "@IMPORT  '~sub/more.css' screen;", {"sub/more.css"}},
        {"@import url(u.css); @import \"i.css\";", "@import url(~u.css); @import \"~i.css\";",
         {"u.css", "i.css"}},
        {"@import \"open.css\n;", "@import \"open.css\n;", {}},
        {"@import ;a{b:url(x.png)}", "@import ;a{b:url(~x.png)}", {"x.png"}},
        {"@import \"\";", "@import \"\";", {}},
    };
    for (const auto& c : cases) {
        recorded_links().clear();
        std::optional<std::string> out = rewrite(c.sheet);
        ASSERT_TRUE(out) << c.sheet;
        EXPECT_EQ(*out, std::string(c.expected) + kComment) << c.sheet;
        EXPECT_EQ(recorded_values(), c.links) << c.sheet;
    }
}

// References and escapes alike are characters of the sheet, written as its
// charset writes them (UTF-8 where it cannot hold them).
TEST_F(CssRewriteTest, CharactersComeInTheSheetsCharset)
{
    std::strcpy(charset_, "windows-1250");
    rewrite("a{b:url(caf&eacute;.png)} c{d:url(caf\\e9 -2.png)} e{f:url(\\3b1 .png)}");
    EXPECT_EQ(recorded_values(), (std::vector<std::string>{"caf\xE9.png", "caf\xE9-2.png", "\xCE\xB1.png"}));
}

// An address never mixes two encodings: with one character that the
// sheet's charset cannot hold, the whole address is UTF-8.
TEST_F(CssRewriteTest, OneEncodingPerAddress)
{
    std::strcpy(charset_, "iso-8859-2");
    rewrite("a{b:url(\"\\f1 and\\fa .png\")} c{d:url(\\fa .png)} e{f:url(\xE8\\f1 .png)}");
    EXPECT_EQ(recorded_values(), (std::vector<std::string>{"\xC3\xB1" "and\xC3\xBA.png", "\xFA.png",
                                                           "\xC4\x8D\xC3\xB1.png"}));
}

// A sheet is read as characters of its charset before escapes are looked
// for: the 0x5C that ends Shift_JIS "表" or "ソ" starts none, quoted or not,
// and the link replaces the name as written.
TEST_F(CssRewriteTest, ShiftJisSecondBytesAreNoEscapes)
{
    std::strcpy(charset_, "shift_jis");
    const std::string name = "\x95\x5C\x83\x5C.txt";
    const std::optional<std::string> out =
        rewrite("a{b:url(" + name + ")} c{d:url('" + name + "')} @import \"" + name + "\";e{f:url(\\5c x.png)}");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "a{b:url(~" + name + ")} c{d:url('~" + name + "')} @import \"~" + name +
                        "\";e{f:url(~\\x.png)}" + kComment);
    EXPECT_EQ(recorded_values(), (std::vector<std::string>{name, name, name, "\\x.png"}));
}

TEST_F(CssRewriteTest, LinksGetTheSheetContext)
{
    rewrite("a{b:url(x.png)}", 7);
    ASSERT_EQ(recorded_links().size(), 1u);
    EXPECT_EQ(recorded_links()[0].base, "/css/site.css");
    EXPECT_EQ(recorded_links()[0].depth, 7);
    EXPECT_EQ(recorded_links()[0].base_flag, 0);
    EXPECT_FALSE(recorded_links()[0].post);
}

TEST_F(CssRewriteTest, CharsetRule)
{
    rewrite("a{}\n@charset \"iso-8859-2\";\n@charset \"utf-8\";");
    EXPECT_STREQ(charset_, "iso-8859-2");

    std::strcpy(charset_, "koi8-r");
    rewrite("@charset 'windows-1250';");
    EXPECT_STREQ(charset_, "windows-1250");

    rewrite("@charset utf-8\nbody{}");
    EXPECT_STREQ(charset_, "utf-8");

    rewrite("@charset ;");
    EXPECT_STREQ(charset_, "utf-8");

    rewrite("@charset \"" + std::string(100, 'x') + "\";");
    EXPECT_STREQ(charset_, "utf-8");
}

TEST_F(CssRewriteTest, DeeperThanMaxHopsIsLeftAlone)
{
    cfg_->max_hops = 2;
    EXPECT_FALSE(rewrite("a{b:url(x.png)}", 3).has_value());
    EXPECT_TRUE(recorded_links().empty());
    EXPECT_TRUE(rewrite("a{b:url(x.png)}", 2).has_value());
}

TEST_F(CssRewriteTest, CommentAndAdjustSwitches)
{
    cfg_->info_source_page = 1;
    EXPECT_EQ(*rewrite("a{b:url(x.png)}"), "a{b:url(~x.png)}");
    cfg_->adjust_html = 0;
    EXPECT_EQ(*rewrite("a{b:url(x.png)}"), "a{b:url(x.png)}");
    EXPECT_EQ(recorded_values(), (std::vector<std::string>{"x.png", "x.png"}));
}

TEST_F(CssRewriteTest, NulBytesBecomeBlanks)
{
    std::string sheet("a{b:\0url(x.png)}", 16);
    EXPECT_EQ(*rewrite(sheet), "a{b: url(~x.png)}" + kComment);
}

TEST_F(CssRewriteTest, HostileSheetsStayLinear)
{
    std::string open_quotes;
    for (int i = 0; i < 50000; ++i) open_quotes += "url(\"x) ";
    std::string unclosed;
    for (int i = 0; i < 50000; ++i) unclosed += "url( ";
    std::string words(300000, 'u');
    for (const std::string& sheet : {open_quotes, unclosed, words, std::string("url"), std::string("url(")}) {
        recorded_links().clear();
        std::optional<std::string> out = rewrite(sheet);
        ASSERT_TRUE(out);
    }
}

}  // namespace

namespace {

// With the program's own link pipeline.
TEST(CssRewritePipeline, DataAddressesStayAndPathsBecomeRelative)
{
    Config* cfg = nullptr;
    config_set_defaults(&cfg, 1);
    cfg->info_source_page = 1;
    char charset[PAGE_CHARSET_SIZE] = "";
    std::string sheet =
        "a{b:url(data:image/png;base64,AAAA)} c{d:url(\"/img/curly.png\")} e{f:url(data:,)} g{h:url(data:x)}";
    std::optional<std::string> out = css_rewrite(sheet.data(), static_cast<int64_t>(sheet.size()),
                                                 testsupport::address_of("HTTP", "example.com", 80), "/css/site.css",
                                                 kSheetUrl, 0, 1, kMethodGet, charset, nullptr);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "a{b:url(data:image/png;base64,AAAA)} c{d:url(\"../img/curly.png\")} e{f:url(data:,)} "
                    "g{h:url(data:x)}");
    config_free();
}

}  // namespace
