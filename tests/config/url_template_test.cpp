#include "config/url_template.h"
#include "config/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <ctime>
#include <string>
#include <vector>

#include "runtime/console.h"
#include "runtime/thread_state.h"
#include "tests/support/temp_dir.h"

namespace {

// ----------------------------------------------------------- injected clock

std::time_t g_fixed_moment = 0;
std::time_t fixed_clock() { return g_fixed_moment; }

// Noon local time of the given date, so that "yesterday" is a whole day back
// whatever the time zone.
std::time_t local_noon(int year, int month, int day) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

class ClockedTest : public ::testing::Test {
protected:
    void set_date(int year, int month, int day) {
        g_fixed_moment = local_noon(year, month, day);
        url_template_set_clock(fixed_clock);
    }
    void TearDown() override { url_template_set_clock(nullptr); }
};

struct MacroCase {
    int year, month, day;
    const char* text;
    const char* expected;
};

void PrintTo(const MacroCase& c, std::ostream* os) {
    *os << c.year << "-" << c.month << "-" << c.day << " \"" << c.text << "\"";
}

class DateMacroTable : public ClockedTest, public ::testing::WithParamInterface<MacroCase> {};

TEST_P(DateMacroTable, Expands) {
    const MacroCase& c = GetParam();
    set_date(c.year, c.month, c.day);
    EXPECT_EQ(expand_date_macros(c.text), c.expected);
}

const MacroCase kMacroCases[] = {
    {2018, 3, 5, "$day", "5"},
    {2018, 3, 5, "$0day", "05"},
    {2018, 3, 5, "$month", "3"},
    {2018, 3, 5, "$0month", "03"},
    {2018, 3, 5, "$textmonth", "Mar"},
    {2018, 3, 5, "$year", "2018"},
    {2018, 3, 5, "$shortyear", "18"},
    {2018, 3, 5, "$yday", "4"},
    {2018, 3, 5, "$0yday", "04"},
    {2018, 3, 5, "$ymonth", "3"},
    {2018, 3, 5, "$0ymonth", "03"},
    {2018, 3, 5, "$ytextmonth", "Mar"},
    {2018, 3, 5, "$yyear", "2018"},
    {2018, 3, 5, "$yshortyear", "18"},
    {2018, 1, 1, "$ytextmonth", "Dec"},
    {2018, 1, 1, "$yyear", "2017"},
    {2018, 1, 1, "$yday/$0ymonth", "31/12"},
    {2018, 3, 1, "$0yday.$0ymonth", "28.02"},
    {2005, 7, 9, "$shortyear", "05"},
    {2010, 1, 1, "$yshortyear $shortyear", "09 10"},
    {2018, 11, 25, "/$year/$0month/$0day/", "/2018/11/25/"},
    {2018, 3, 5, "$price", "$price"},
    {2018, 3, 5, "\\$year", "\\$year"},
    {2018, 3, 5, "$years", "2018s"},
    {2018, 3, 5, "$", "$"},
    {2018, 3, 5, "a$$day", "a$5"},
    {2018, 3, 5, "$0day$0month$year", "05032018"},
};

INSTANTIATE_TEST_SUITE_P(Table, DateMacroTable, ::testing::ValuesIn(kMacroCases));

TEST_F(ClockedTest, MacroRoutinesByMode) {
    set_date(2018, 3, 5);
    EXPECT_EQ(macro_day(1), "5");
    EXPECT_EQ(macro_day(2), "05");
    EXPECT_EQ(macro_month(3), "Mar");
    EXPECT_EQ(macro_ymonth(3), "Mar");
    EXPECT_EQ(macro_year(2), "2018");   // years ignore the mode
    EXPECT_EQ(macro_yyear(3), "2018");
    EXPECT_EQ(macro_shortyear(1), "18");
    EXPECT_EQ(macro_yshortyear(2), "18");
    EXPECT_EQ(macro_yday(2), "04");
}

// ----------------------------------------------------------- bracket syntax

struct TemplateCase {
    const char* tpl;
    std::vector<std::string> expected;
};

void PrintTo(const TemplateCase& c, std::ostream* os) { *os << "\"" << c.tpl << "\""; }

class TemplateTable : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(TemplateTable, Generates) {
    const TemplateCase& c = GetParam();
    EXPECT_EQ(for_each_pattern_url(c.tpl, nullptr, nullptr, 0), c.expected);
}

std::vector<std::string> numbered(const char* prefix, int from, int to, int step, int width,
                                  const char* suffix) {
    std::vector<std::string> out;
    for (int v = from; v <= to; v += step) {
        char text[32];
        std::snprintf(text, sizeof text, "%0*d", width, v);
        out.push_back(std::string(prefix) + text + suffix);
    }
    return out;
}

const TemplateCase kTemplateCases[] = {
    {"http://a/p[1-3].html", {"http://a/p1.html", "http://a/p2.html", "http://a/p3.html"}},
    {"http://a/[001-100].jpg", numbered("http://a/", 1, 100, 1, 3, ".jpg")},
    {"http://a/[01-10]", numbered("http://a/", 1, 10, 1, 2, "")},
    {"http://a/[0-100;5]", numbered("http://a/", 0, 100, 5, 1, "")},
    {"http://a/[001-010]", numbered("http://a/", 1, 10, 1, 3, "")},
    {"http://a/[abc]/", {"http://a/a/", "http://a/b/", "http://a/c/"}},
    {"http://a/[a-c]/", {"http://a/a/", "http://a/b/", "http://a/c/"}},
    {"http://a/[a\\-c]/", {"http://a/a/", "http://a/-/", "http://a/c/"}},
    {"http://a/[5-1]x", {"http://a/x"}},
    {"http://a/[c-a]x", {"http://a/x"}},
    {"http://a/(ab){3}", {"http://a/ababab"}},
    {"http://a/(x[0-1]){2}",
     {"http://a/x0x0", "http://a/x0x1", "http://a/x1x0", "http://a/x1x1"}},
    {"http://a/x[ab]{0-1}y",
     {"http://a/xy", "http://a/xay", "http://a/xy", "http://a/xby"}},
    // count 0 takes back the item's whole copy, also when it is longer than a byte
    {"http://a/x(ab){0-2}y", {"http://a/xy", "http://a/xaby", "http://a/xababy"}},
    {"http://a/x[8-10]{0-1}",
     {"http://a/x", "http://a/x8", "http://a/x", "http://a/x9", "http://a/x", "http://a/x10"}},
    {"http://a/(ab){2}[1-2]", {"http://a/abab1", "http://a/abab2"}},
    {"http://a/p[1-3", {}},
    {"http://a/p{3", {}},
    {"http://a/\\[1-2\\]", {"http://a/%5b1-2%5d"}},  // made literal, then percent-encoded
    {"http://a/b c", {"http://a/b%20c"}},
    {"http://a/~x", {"http://a/%7ex"}},
    {"http://a/plain", {"http://a/plain"}},
    // a step of 0 or below counts by ones instead of never ending
    {"http://a/[1-3;0]", {"http://a/1", "http://a/2", "http://a/3"}},
    {"http://a/[1-3;-2]", {"http://a/1", "http://a/2", "http://a/3"}},
    // a closing sign without its opener neither breaks the stacks nor repeats anything
    {"http://a/x)](y){2}", {"http://a/xyy"}},
    {"http://a/x)){2}", {}},
    {"http://a/]]]z[1-2]", {"http://a/z1", "http://a/z2"}},
    // a repeat after a stray closer does not run the item closed before it again
    {"http://a/x[ab]{2}]{2}",
     {"http://a/xaa", "http://a/xab", "http://a/xba", "http://a/xbb"}},
    {"[ab]{2}]{2}]{2}]{2}]{2}", {"aa", "ab", "ba", "bb"}},
    {"http://a/(a){2}){2}){2})", {"http://a/aa"}},
    {"http://a/(q)x){3}", {"http://a/qx"}},
    // "x-" is no range: its bytes are a list
    {"http://a/[q-]", {"http://a/q", "http://a/-"}},
    {"http://a/[ab-c]", {"http://a/a", "http://a/b", "http://a/-", "http://a/c"}},
    // bytes above 0x7F range as unsigned and are passed on percent-encoded
    {"http://a/[\xe8-\xea]", {"http://a/%e8", "http://a/%e9", "http://a/%ea"}},
    // a template is percent-decoded first (keeping "+")
    {"http://a/%5B1-2%5D+", {"http://a/1%2b", "http://a/2%2b"}},
};

INSTANTIATE_TEST_SUITE_P(Table, TemplateTable, ::testing::ValuesIn(kTemplateCases));

// ----------------------------------------------------------------- callback

struct Received {
    std::string address;
    std::string post_data;
    Config** cfg;
    char web;
    int first;
};

std::vector<Received> g_received;

void recording_callback(char** address, const char* post_data, Config** cfg, char web,
                        int* first) {
    g_received.push_back({*address, post_data ? post_data : "", cfg, web, *first});
    *first = 0;  // as the configuration's callback does once it made the start entry
}

TEST(UrlTemplate, CallbackGetsEveryAddressWithItsContext) {
    g_received.clear();
    std::vector<std::string> passed =
        for_each_pattern_url("http://h/[1-3]", "q=1", recording_callback, 1);
    ASSERT_EQ(g_received.size(), 3u);
    EXPECT_EQ(passed.size(), 3u);
    for (size_t i = 0; i < g_received.size(); ++i) {
        EXPECT_EQ(g_received[i].address, passed[i]);
        EXPECT_EQ(g_received[i].post_data, "q=1");
        EXPECT_EQ(g_received[i].cfg, &config_of_thread());
        EXPECT_EQ(g_received[i].web, 1);
        EXPECT_EQ(g_received[i].first, i == 0 ? 1 : 0);
    }
    EXPECT_EQ(g_received[0].address, "http://h/1");

    // A new template starts with the first flag set again.
    g_received.clear();
    for_each_pattern_url("http://h/x", nullptr, recording_callback, 0);
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0].first, 1);
    EXPECT_EQ(g_received[0].web, 0);
}

TEST(UrlTemplate, DateMacrosBeforeBrackets) {
    g_fixed_moment = local_noon(2018, 3, 5);
    url_template_set_clock(fixed_clock);
    std::vector<std::string> passed =
        for_each_pattern_url("http://n/$year/$0month/[1-2]\\$year", nullptr, nullptr, 0);
    url_template_set_clock(nullptr);
    EXPECT_EQ(passed, (std::vector<std::string>{"http://n/2018/03/1%24year",
                                               "http://n/2018/03/2%24year"}));
}

// ------------------------------------------------------------------- bounds

TEST(UrlTemplate, AddressThatDoesNotFitIsSkipped) {
    std::string prefix = "http://a/" + std::string(987, 'x');  // 996 bytes
    std::string tpl = prefix + "[1-100000]";
    std::vector<std::string> passed = for_each_pattern_url(tpl.c_str(), nullptr, nullptr, 0);
    // 996 + up to 3 digits fit in 999 bytes; 1000 and above do not.
    ASSERT_EQ(passed.size(), 999u);
    EXPECT_EQ(passed.front(), prefix + "1");
    EXPECT_EQ(passed.back(), prefix + "999");

    std::string too_long = "http://a/" + std::string(2000, 'y');
    EXPECT_TRUE(for_each_pattern_url(too_long.c_str(), nullptr, nullptr, 0).empty());

    // A repeat that grows past the buffer stops there and passes nothing cut short.
    EXPECT_TRUE(for_each_pattern_url("http://a/(abc){1000}", nullptr, nullptr, 0).empty());

    // The addresses that fit are still generated next to one that does not.
    std::string zs(600, 'z');
    std::string mixed = "http://a/[ab](" + zs + "){1-2}";
    EXPECT_EQ(for_each_pattern_url(mixed.c_str(), nullptr, nullptr, 0),
              (std::vector<std::string>{"http://a/a" + zs, "http://a/b" + zs}));
}

TEST(UrlTemplate, DeepNestingIsBounded) {
    // More groups than the stack holds: abandoned, no address cut short.
    std::string deep = "http://a/" + std::string(150, '(') + "x" + std::string(150, ')');
    EXPECT_TRUE(for_each_pattern_url(deep.c_str(), nullptr, nullptr, 0).empty());

    std::string fits = "http://a/" + std::string(50, '(') + "x" + std::string(50, ')');
    EXPECT_EQ(for_each_pattern_url(fits.c_str(), nullptr, nullptr, 0),
              std::vector<std::string>{"http://a/x"});

    // An empty group repeated a huge number of times writes nothing, so only
    // the nesting bound ends it.
    EXPECT_TRUE(for_each_pattern_url("http://a/(){100000000}", nullptr, nullptr, 0).empty());
    // A small count of it is harmless.
    EXPECT_EQ(for_each_pattern_url("http://a/(){5}b", nullptr, nullptr, 0),
              std::vector<std::string>{"http://a/b"});
}

TEST(UrlTemplate, WideCountRangeEnds) {
    // Every count from 1 to 30 of one group: the 30 addresses come out, in
    // bounded work.
    std::vector<std::string> passed = for_each_pattern_url("http://a/(q){1-30}", nullptr, nullptr, 0);
    std::vector<std::string> distinct;
    for (const std::string& a : passed)
        if (std::find(distinct.begin(), distinct.end(), a) == distinct.end()) distinct.push_back(a);
    ASSERT_EQ(distinct.size(), 30u);
    for (size_t i = 0; i < distinct.size(); ++i)
        EXPECT_EQ(distinct[i], "http://a/" + std::string(i + 1, 'q'));

    // A count range of billions over an empty item ends too.
    for_each_pattern_url("http://a/(){0-2000000000}", nullptr, nullptr, 0);
}

// The console output of `body`, caught in a file.
template <typename Body>
std::string console_output_of(Body body) {
    testsupport::TempDir tmp{"harvel-template"};
    const std::string path = (tmp.path() / "console.out").string();
    FILE* out = std::fopen(path.c_str(), "w");
    console_set_output(fileno(out), false);
    body();
    console_set_output(1, false);
    std::fclose(out);
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Seven sets that each list one byte ten times: ten million ways to the same
// address.
const char kTenMillionWays[] =
    "http://a/[aaaaaaaaaa][aaaaaaaaaa][aaaaaaaaaa][aaaaaaaaaa][aaaaaaaaaa][aaaaaaaaaa]"
    "[aaaaaaaaaa]";

TEST(UrlTemplate, WorkIsBoundedWithAMessage) {
    std::vector<std::string> passed;
    std::string said = console_output_of(
        [&] { passed = for_each_pattern_url(kTenMillionWays, nullptr, nullptr, 0); });
    // What came out before the bound is kept.
    EXPECT_EQ(passed, std::vector<std::string>{"http://a/aaaaaaa"});
    EXPECT_NE(said.find("Sablona adresy vyzaduje prilis mnoho prace"), std::string::npos) << said;

    // A million addresses are well inside the bound, with nothing said.
    said = console_output_of(
        [&] { passed = for_each_pattern_url("http://a/[1-1000000]", nullptr, nullptr, 0); });
    EXPECT_EQ(passed.size(), 1000000u);
    EXPECT_EQ(said, "");
}

TEST(UrlTemplate, RepeatsThatMultiplyEndAtTheWorkBound) {
    // A set of three bytes repeated 152 times stands for 3^152 addresses (a
    // fuzzer's reproducer), two bytes 200 times for 2^200: both end, with the
    // first addresses passed on and the message said.
    for (const char* tpl : {"http://h/x[/\\-c]{152}", "http://h/p[ab]{200}q"}) {
        std::vector<std::string> passed;
        const std::string said =
            console_output_of([&] { passed = for_each_pattern_url(tpl, nullptr, nullptr, 0); });
        EXPECT_FALSE(passed.empty()) << tpl;
        EXPECT_NE(said.find("Sablona adresy vyzaduje prilis mnoho prace"), std::string::npos) << tpl;
    }
}

TEST(UrlTemplate, NumberRangesUpToTheIntLimitEndAtTheWorkBound) {
    // Once the bound is reached no further number of the range is written,
    // and numbers that do not fit count as work: without either, a range up
    // to 2^31 runs for minutes (the second is a fuzzer's reproducer).
    // A low bound keeps the test short; the default one ends these alike.
    url_template_set_work_bound(10000);
    const std::string long_prefix = "http://a/" + std::string(987, 'x');  // 996 bytes
    const std::string fitting_none = long_prefix + "[1000-2147483647]";
    for (const std::string& tpl : {std::string("http://h/[0-2147483647]"),
                                   std::string("ht\x91" "8\x91\x91\x90[000-88888888888888801t*5]{\n\x10"),
                                   fitting_none}) {
        std::vector<std::string> passed;
        const std::string said =
            console_output_of([&] { passed = for_each_pattern_url(tpl.c_str(), nullptr, nullptr, 0); });
        EXPECT_NE(said.find("Sablona adresy vyzaduje prilis mnoho prace"), std::string::npos) << tpl.substr(0, 40);
    }
    url_template_set_work_bound(0);
}

int g_stop_checks = 0;
bool stop_after_three_checks() { return ++g_stop_checks > 3; }
bool stop_now() { return true; }

TEST(UrlTemplate, StopCheckAbandonsTheTemplate) {
    // Asked at the first call and now and then after it: stopping at once
    // generates nothing, and stopping later ends the template early, quietly.
    url_template_set_stop_check(stop_now);
    EXPECT_TRUE(for_each_pattern_url("http://a/[1-3]", nullptr, nullptr, 0).empty());

    g_stop_checks = 0;
    url_template_set_stop_check(stop_after_three_checks);
    std::vector<std::string> passed;
    std::string said = console_output_of(
        [&] { passed = for_each_pattern_url(kTenMillionWays, nullptr, nullptr, 0); });
    EXPECT_EQ(g_stop_checks, 4);
    EXPECT_EQ(said, "");
    url_template_set_stop_check(nullptr);
    EXPECT_EQ(for_each_pattern_url("http://a/[1-3]", nullptr, nullptr, 0).size(), 3u);
}

}  // namespace
