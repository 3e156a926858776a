#include "html/forms.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "tests/html/scan_recorder.h"
#include "tests/support/address.h"

namespace {

const char* const kPageUrl = "http://example.com/dir/index.html";

// Every <script> element of `page`, their contents joined.
std::string scripts_of(const std::string& page)
{
    std::string js;
    size_t at = 0;
    while ((at = page.find("<script>", at)) != std::string::npos) {
        size_t end = page.find("</script>", at);
        if (end == std::string::npos) break;
        js += page.substr(at + 8, end - at - 8);
        js += "\n";
        at = end + 9;
    }
    return js;
}

// Runs node on `program`; returns its exit status, its output in *out.
int run_node(const std::string& args, const std::string& program, std::string* out)
{
    char path[] = "/tmp/forms_test_XXXXXX.js";
    int fd = mkstemps(path, 3);
    if (fd < 0) return -1;
    close(fd);
    {
        std::ofstream f(path, std::ios::binary);
        f << program;
    }
    std::string cmd = "node " + args + " " + path + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string text;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int status = p ? pclose(p) : -1;
    unlink(path);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class FormsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_set_defaults(&cfg_, 1);
        cfg_->info_source_page = 1;  // no closing comment in the expectations
        charset_[0] = '\0';
    }
    void TearDown() override { config_free(); }

    std::string pass2(const std::string& page, int mode = 0)
    {
        std::string buffer = page;
        std::optional<std::string> out = html_rewrite(
            buffer.data(), static_cast<int64_t>(buffer.size()), testsupport::address_of("HTTP", "example.com", 80),
            "/dir/index.html", kPageUrl, mode, 1, kMethodGet, HTML_PASS_NAVIGATION, charset_, nullptr);
        return out ? *out : std::string("<null>");
    }

    Config* cfg_ = nullptr;
    char charset_[PAGE_CHARSET_SIZE];
    RecorderScope recorder_;
};

TEST_F(FormsTest, GetFormReplacesTheOldQuery)
{
    EXPECT_EQ(pass2("<form action=\"s.php?x=1\" method=get><input type=hidden name=h value=1></form>"),
              "<form action=\"~s.php?h=1\" method=get><input type=hidden name=h value=1></form>");
    ASSERT_EQ(recorded_links().size(), 1u);
    EXPECT_EQ(recorded_links()[0].value, "s.php?h=1");
    EXPECT_FALSE(recorded_links()[0].post);
}

// A reference in a field's value is a character of the page: it is sent as
// the bytes that character has in the page's charset (UTF-8 where the
// charset does not hold it), like the character written raw.
TEST_F(FormsTest, ReferencesInValuesAreCharactersOfThePage)
{
    struct {
        const char* charset;
        const char* query;
    } cases[] = {
        {"utf-8", "s.php?h=caf%c3%a9&amp;o=%c4%8c"},
        {"windows-1250", "s.php?h=caf%e9&amp;o=%c8"},
        {"iso-8859-1", "s.php?h=caf%e9&amp;o=%c4%8c"},
    };
    for (const auto& c : cases) {
        recorded_links().clear();
        std::strcpy(charset_, c.charset);
        pass2("<form action=\"s.php\"><input type=hidden name=h value=\"caf&eacute;\">"
              "<select name=o><option>&#x10C;</select></form>");
        ASSERT_FALSE(recorded_links().empty()) << c.charset;
        EXPECT_EQ(recorded_links()[0].value, c.query) << c.charset;
    }
}

TEST_F(FormsTest, GetFormWithoutFieldsKeepsItsAction)
{
    EXPECT_EQ(pass2("<form action=\"s.php?x=1\"></form>"), "<form action=\"~s.php?x=1\"></form>");
    EXPECT_EQ(recorded_values(), std::vector<std::string>{"s.php?x=1"});
}

// The action's value is replaced, never the same text in another attribute
// of the form tag.
TEST_F(FormsTest, ActionIsReplacedWhereTheActionStands)
{
    struct {
        const char* page;
        const char* expected;
    } cases[] = {
        {"<form id=\"go\" action=\"go\"></form>", "<form id=\"go\" action=\"~go\"></form>"},
        {"<form name=search action=search method=post></form>",
         "<form name=search action=~search method=post></form>"},
        {"<form class=\"s.php\" action=\"s.php\"><input type=hidden name=h value=1></form>",
         "<form class=\"s.php\" action=\"~s.php?h=1\"><input type=hidden name=h value=1></form>"},
    };
    for (const auto& c : cases) {
        recorded_links().clear();
        EXPECT_EQ(pass2(c.page), c.expected) << c.page;
        EXPECT_EQ(recorded_links().size(), 1u) << c.page;
    }
}

// A short action that also occurs in the element's name or in an earlier
// attribute value ("f" in "form", "post" in method=post) is replaced where
// the action stands, not inside the name.
TEST_F(FormsTest, ShortActionsAreNotReplacedInTheElementName)
{
    struct {
        const char* page;
        const char* expected;
    } cases[] = {
        {"<form action=\"f\"><input type=hidden name=h value=1></form>",
         "<form action=\"~f?h=1\"><input type=hidden name=h value=1></form>"},
        {"<form action=\"f\"></form>", "<form action=\"~f\"></form>"},
        {"<FORM action=o method=post></FORM>", "<FORM action=~o method=post></FORM>"},
        {"<form action=\"rm\"><select name=s><option>a</select></form>", nullptr},
    };
    for (const auto& c : cases) {
        recorded_links().clear();
        const std::string out = pass2(c.page);
        if (c.expected) {
            EXPECT_EQ(out, c.expected) << c.page;
        } else {
            EXPECT_NE(out.find("<form action=\"~rm?s=a\" name=\"formhv_"), std::string::npos) << out;
        }
        EXPECT_FALSE(recorded_links().empty()) << c.page;
    }
}

TEST_F(FormsTest, PostFormsCarryTheirData)
{
    pass2("<form action=p.php method=POST><input type=hidden name=a value=1><input type=hidden name=b value=2>"
          "</form><form action=q.php method=post></form>");
    ASSERT_EQ(recorded_links().size(), 2u);
    EXPECT_EQ(recorded_links()[0].value, "p.php");
    ASSERT_TRUE(recorded_links()[0].post);
    EXPECT_EQ(*recorded_links()[0].post, "a=1&amp;b=2");
    EXPECT_EQ(recorded_links()[1].value, "q.php");
    EXPECT_FALSE(recorded_links()[1].post);
}

TEST_F(FormsTest, FieldKinds)
{
    pass2("<form action=f.php>"
          "<input type=checkbox name=c1 value=no>"
          "<input type=checkbox name=c2 checked>"
          "<input type=CHECKBOX name=c3 value=\"x y\" checked>"
          "<input type=radio name=r value=a>"
          "<input type=radio name=r value=b checked>"
          "<input name=t value=\"v&amp;w\">"
          "<input type=password name=pw>"
          "<input type=submit name=go value=Go>"
          "<input type=hidden name=empty>"
          "<input type=image name=img value=1>"
          "<input type=text value=noname>"
          "<inputbox name=ib>"
          "</form>");
    EXPECT_EQ(recorded_values(),
              std::vector<std::string>{
                  "f.php?c2=on&amp;c3=x%20y&amp;r=b&amp;t=v&w&amp;pw=&amp;go=Go&amp;empty=&amp;ib="});
}

TEST_F(FormsTest, ConfiguredValuesAreUsedOnceWhenAskedSo)
{
    cfg_->store->form_values.push_back(FormValue{"q", std::string("from conf"), 1, 0});
    cfg_->store->form_values.push_back(FormValue{"u", std::string("always"), 0, 0});
    cfg_->store->form_values.push_back(FormValue{"q", std::string("post value"), 0, 2});
    const std::string form = "<form action=f.php><input name=q value=own><input type=radio name=u checked></form>";
    pass2(form + form + "<form action=p.php method=post><input name=q value=own></form>");
    EXPECT_EQ(recorded_values(),
              (std::vector<std::string>{"f.php?q=from%20conf&amp;u=always", "f.php?q=own&amp;u=always", "p.php"}));
    EXPECT_EQ(*recorded_links()[2].post, "q=post%20value");
}

const char* const kTwoSelects =
    "<form name=f action=s.php>"
    "<select name=s1><option value=1>One<option value=2 selected>Two<option>3</select>"
    "<select name=s2><option value=x>X</option><option value=y>Y</option></select>"
    "</form>";

TEST_F(FormsTest, VariantsOfTwoSelectsWithTheExactScript)
{
    cfg_->form_variants_number = 4;
    const std::string out = pass2(kTwoSelects);
    const std::vector<std::string> expected_links = {
        "s.php?s1=2&amp;s2=x",  // the form itself: the selected option, else the first
        "s.php?s1=1&amp;s2=x", "s.php?s1=1&amp;s2=y", "s.php?s1=2&amp;s2=x",
        "s.php?s1=2&amp;s2=y", "s.php?s1=3&amp;s2=x",
    };
    EXPECT_EQ(recorded_values(), expected_links);

    const std::string expected =
        "<script>var l_all_arrs_data_f = new Array();\n"
        "l_all_arrs_data_f['1 x'] = '~s.php?s1=1&amp;s2=x';\n"
        "l_all_arrs_data_f['1 y'] = '~s.php?s1=1&amp;s2=y';\n"
        "l_all_arrs_data_f['2 x'] = '~s.php?s1=2&amp;s2=x';\n"
        "l_all_arrs_data_f['2 y'] = '~s.php?s1=2&amp;s2=y';\n"
        "l_all_arrs_data_f['3 x'] = '~s.php?s1=3&amp;s2=x';\n"
        "</script>"
        "<script>  function updateHarvelSubmitActionf() {\n"
        "l_sel0 = document.forms['f']['s1']; \n"
        " l_val0 = l_sel0.options[l_sel0.selectedIndex].value;\n"
        "    if (!l_val0) {\n"
        "      l_val0 = l_sel0.options[l_sel0.selectedIndex].innerText;\n"
        "    }\n"
        "\n"
        "l_sel1 = document.forms['f']['s2']; \n"
        " l_val1 = l_sel1.options[l_sel1.selectedIndex].value;\n"
        "    if (!l_val1) {\n"
        "      l_val1 = l_sel1.options[l_sel1.selectedIndex].innerText;\n"
        "    }\n"
        "\n"
        "l_href = l_all_arrs_data_f[l_val0 + ' ' + l_val1];\n"
        "\n"
        "if (l_href) document.forms['f'].action = l_href;\n"
        "\n"
        "}\n</script>\n"
        "<form name=f action=~s.php?s1=2&amp;s2=x onsubmit=\"updateHarvelSubmitActionf();\">"
        "<select name=s1><option value=1>One<option value=2 selected>Two<option>3</select>"
        "<select name=s2><option value=x>X</option><option value=y>Y</option></select>"
        "</form>";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(run_node("--check", scripts_of(out), nullptr), 0);
}

TEST_F(FormsTest, UnboundedVariantsGiveEveryCombination)
{
    cfg_->form_variants_number = 0;
    pass2(kTwoSelects);
    EXPECT_EQ(recorded_links().size(), 7u);
    EXPECT_EQ(recorded_links().back().value, "s.php?s1=3&amp;s2=y");
}

TEST_F(FormsTest, VariantsOfPostFormsAndWithoutAdjust)
{
    cfg_->adjust_html = 0;
    const std::string page =
        "<form action=p.php method=post><input type=hidden name=h value=1>"
        "<select name=s><option value=a><option value=b></select></form>";
    const std::string out = pass2(page);
    EXPECT_EQ(out, page);  // no script, nothing rewritten
    ASSERT_EQ(recorded_links().size(), 3u);
    EXPECT_EQ(*recorded_links()[0].post, "h=1&amp;s=a");
    EXPECT_EQ(*recorded_links()[1].post, "h=1&amp;s=a");
    EXPECT_EQ(*recorded_links()[2].post, "h=1&amp;s=b");
    for (const RecordedLink& r : recorded_links()) EXPECT_EQ(r.value, "p.php");
}

TEST_F(FormsTest, UnnamedFormGetsAGeneratedName)
{
    const int before = form_unnamed_next();
    const std::string out = pass2("<form action=s.php><select name=s><option>a<option>b</select></form>");
    const std::string name = "formhv_" + std::to_string(before + 1);
    EXPECT_NE(out.find("var l_all_arrs_data_" + name + " = new Array();"), std::string::npos) << out;
    EXPECT_NE(out.find("document.forms['" + name + "']"), std::string::npos) << out;
    EXPECT_NE(out.find("<form action=~s.php?s=a name=\"" + name + "\" onsubmit=\"updateHarvelSubmitAction" + name +
                       "();\">"),
              std::string::npos)
        << out;
}

TEST_F(FormsTest, ExistingOnsubmitIsKeptAfterTheCall)
{
    const std::string out = pass2(
        "<form name=\"f\" action=\"s.php\" onsubmit='return check(\"x\")'><select name=s><option>a</select></form>");
    EXPECT_NE(out.find("<form name=\"f\" action=\"~s.php?s=a\" onsubmit=\"updateHarvelSubmitActionf(); return "
                       "check(&quot;x&quot;)\">"),
              std::string::npos)
        << out;
}

TEST_F(FormsTest, JavascriptActionIsCopied)
{
    const std::string page = "<form action=\"javascript:send()\"><input type=hidden name=a value=1></form>";
    EXPECT_EQ(pass2(page), page);
    EXPECT_TRUE(recorded_links().empty());
}

TEST_F(FormsTest, FormsOnlyInGetWebRunsWithParseForms)
{
    const std::string page = "<form action=s.php><input type=hidden name=a value=1></form>";
    EXPECT_EQ(pass2(page, 1), page);
    EXPECT_TRUE(recorded_links().empty());
    cfg_->parse_forms = 1;
    EXPECT_EQ(pass2(page, 0), page);
    EXPECT_TRUE(recorded_links().empty());
}

TEST_F(FormsTest, FormWithoutActionUsesThePageAddress)
{
    EXPECT_EQ(pass2("<form method=get><input type=hidden name=a value=1></form>"),
              "<form method=get action=\"~http://example.com/dir/index.html?a=1\"><input type=hidden name=a "
              "value=1></form>");
    recorded_links().clear();
    EXPECT_EQ(pass2("<form action=\"\" method=post><input type=hidden name=a value=1></form>"),
              "<form action=\"~http://example.com/dir/index.html\" method=post><input type=hidden name=a "
              "value=1></form>");
    EXPECT_EQ(*recorded_links()[0].post, "a=1");
}

TEST_F(FormsTest, UnclosedFormDoesNotEndTheScan)
{
    cfg_->info_source_page = 0;
    const std::string out = pass2(
        "<form action=a.php><input type=hidden name=h value=1><a href=x.html>x</a>"
        "<form action=b.php><input type=hidden name=k value=2></form><a href=y.html>y</a>");
    EXPECT_EQ(out,
              "<form action=~a.php?h=1><input type=hidden name=h value=1><a href=~x.html>x</a>"
              "<form action=~b.php?k=2><input type=hidden name=k value=2></form><a href=~y.html>y</a>" +
                  html_saved_page_comment(kPageUrl));
    EXPECT_EQ(recorded_values(), (std::vector<std::string>{"a.php?h=1", "x.html", "b.php?k=2", "y.html"}));
}

// Page text with quotes, dashes, backslashes and closing tags must give
// scripts that parse and find the variant the user picked.
TEST_F(FormsTest, HostileNamesGiveWorkingScripts)
{
    const std::string page =
        "<form name=\"search-form\" action=\"s.php\">"
        "<select name=\"age'group\"><option value=\"Children's\">c<option value='say \"hi\"'>h"
        "<option value=\"a\\b<i>&\">x</select>"
        "<select name=\"k\"><option>line one\n</option><option value=\"2\">2</option></select>"
        "</form>";
    const std::string out = pass2(page);
    const std::string js = scripts_of(out);
    std::string message;
    ASSERT_EQ(run_node("--check", js, &message), 0) << message << "\n" << out;

    // Pick the second list's second option with each option of the first.
    const std::string harness =
        "var picks = [0, 1, 2];\n"
        "var document = { forms: { 'search-form': { action: 'orig',\n"
        "  \"age'group\": { selectedIndex: 0, options: [ {value: \"Children's\"}, {value: 'say \"hi\"'},\n"
        "      {value: 'a\\\\b<i>&'} ] },\n"
        "  'k': { selectedIndex: 1, options: [ {value: 'line one'}, {value: '2'} ] } } } };\n" +
        js +
        "var f = document.forms['search-form'];\n"
        "for (var i = 0; i < picks.length; i++) {\n"
        "  f['age\\'group'].selectedIndex = picks[i]; f.action = 'orig';\n"
        "  updateHarvelSubmitActionsearch_form();\n"
        "  console.log(f.action);\n"
        "}\n";
    ASSERT_EQ(run_node("", harness, &message), 0) << message << "\n" << harness;
    EXPECT_EQ(message,
              "~s.php?age'group=Children's&amp;k=2\n"
              "~s.php?age'group=say%20%22hi%22&amp;k=2\n"
              "~s.php?age'group=a%5cb%3ci%3e&&amp;k=2\n");
}

TEST_F(FormsTest, ManyFormsAndListsStayBounded)
{
    std::string page;
    for (int i = 0; i < 20000; ++i) page += "<form action=a.php><input type=hidden name=h value=1>";
    page += "</form>";
    pass2(page);
    EXPECT_EQ(recorded_links().size(), 20000u);

    // Ten lists of ten options: the default bound on variants keeps this small.
    recorded_links().clear();
    std::string lists = "<form name=big action=b.php>";
    for (int s = 0; s < 10; ++s) {
        lists += "<select name=s" + std::to_string(s) + ">";
        for (int o = 0; o < 10; ++o) lists += "<option>" + std::to_string(o);
        lists += "</select>";
    }
    lists += "<select name=\"unclosed\"><option value=\"";
    pass2(lists);
    EXPECT_EQ(recorded_links().size(), 1u + static_cast<size_t>(cfg_->form_variants_number) + 1u);

    // Many closed lists, then many options that belong to none of them:
    // each option must not search back through every closed list.
    recorded_links().clear();
    std::string closed = "<form action=c.php>";
    for (int s = 0; s < 100000; ++s) closed += "<select name=s></select>";
    for (int o = 0; o < 100000; ++o) closed += "<option>";
    closed += "</form>";
    pass2(closed);
    EXPECT_EQ(recorded_values(), std::vector<std::string>{"c.php"});
}

// Options join the most recent list that is still open: after an inner
// list closes, the outer one takes the options again; a list without a
// name is not recorded and its options go to the open named list.
TEST_F(FormsTest, OptionsJoinTheMostRecentOpenList)
{
    cfg_->form_generate_variants = 1;  // off: only the form's own address
    pass2("<form action=f.php>"
          "<select name=a><option value=1 selected>"
          "<select name=b><option value=2 selected></select>"
          "<option value=3 selected>"
          "<select><option value=4 selected></select>"
          "</select><option value=5 selected></form>");
    EXPECT_EQ(recorded_values(), std::vector<std::string>{"f.php?a=1&amp;a=3&amp;a=4&amp;b=2"});
}

TEST(FormScripts, Pieces)
{
    EXPECT_EQ(formjs_array_begin("my form"), "<script>var l_all_arrs_data_my_form = new Array();\n");
    EXPECT_EQ(formjs_array_end(), "</script>");
    EXPECT_EQ(*formjs_array_entry("a'b.html", "f-1", 2, {"x", "y'z"}),
              "l_all_arrs_data_f_1['x y\\'z'] = 'a\\'b.html';\n");
    EXPECT_FALSE(formjs_array_entry(nullptr, "f", 1, {"x"}));
    EXPECT_FALSE(formjs_array_entry("l", "f", 0, {}));
    EXPECT_FALSE(formjs_submit_function(nullptr, "f", 1, {"s"}));
    EXPECT_FALSE(formjs_submit_function("f", "f", 0, {}));
    EXPECT_EQ(*formjs_submit_function("f", "f", 1, {"s"}),
              "<script>  function updateHarvelSubmitActionf() {\n"
              "l_sel0 = document.forms['f']['s']; \n"
              " l_val0 = l_sel0.options[l_sel0.selectedIndex].value;\n"
              "    if (!l_val0) {\n"
              "      l_val0 = l_sel0.options[l_sel0.selectedIndex].innerText;\n"
              "    }\n"
              "\n"
              "l_href = l_all_arrs_data_f[l_val0];\n"
              "\n"
              "if (l_href) document.forms['f'].action = l_href;\n"
              "\n"
              "}\n</script>\n");
}

TEST(FormScripts, Escaping)
{
    EXPECT_EQ(js_identifier_part("search-form.1 \xC3\xA9"), "search_form_1___");
    EXPECT_EQ(js_string_escape("a\\b'c\"d\ne\rf</script>g\xE2\x80\xA8"),
              "a\\\\b\\'c\\\"d\\ne\\rf<\\/script>g\\u2028");
    EXPECT_EQ(html_attribute_escape("say \"hi\" & <b>"), "say &quot;hi&quot; & <b>");
}

}  // namespace
