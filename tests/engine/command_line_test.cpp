#include "engine/command_line.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

// An argv built from texts (argv[0] is the program), ending with nullptr.
struct Args {
    std::vector<std::string> texts;
    std::vector<char*> ptrs;

    Args(std::initializer_list<const char*> list)
    {
        texts.emplace_back("harvel");
        for (const char* t : list) texts.emplace_back(t);
        for (std::string& t : texts) ptrs.push_back(t.data());
        ptrs.push_back(nullptr);
    }
    char** argv() { return ptrs.data(); }
    int argc() const { return static_cast<int>(texts.size()); }
};

std::string value_of(int option, Args& a)
{
    const char* v = arg_find_option(kArgOptions[option], a.argv(), a.argc());
    return v ? std::string(v) : std::string("<none>");
}

TEST(CommandLine, CheckFindsTheFirstUnknownArgument)
{
    const struct {
        std::initializer_list<const char*> args;
        int expected;
    } cases[] = {
        {{}, 0},
        {{"-h"}, 0},
        {{"-H"}, 1},
        {{"--HELP"}, 0},
        {{"/helpme"}, 0},
        {{"-v", "-l", "--verbose", "--Load"}, 0},
        {{"-f"}, 0},
        {{"-f", "anything"}, 0},
        {{"-f", "x", "junk"}, 3},
        {{"--confpath=/etc/h.conf", "-v"}, 0},
        {{"-g", "a", "b", "-zzz"}, 0},
        {{"--gencrc=a", "b", "--nonsense"}, 0},
        {{"junk", "-g"}, 1},
        {{"-v", "-x", "-g"}, 2},
        {{"  --verbose"}, 0},
        {{"-vv"}, 1},
    };
    for (const auto& k : cases) {
        Args a(k.args);
        EXPECT_EQ(arg_check(kArgOptions, a.argv(), a.argc()), k.expected) << testing::PrintToString(a.texts);
    }
}

TEST(CommandLine, OptionValues)
{
    const struct {
        std::initializer_list<const char*> args;
        int option;
        const char* expected;
    } cases[] = {
        {{"-f", "my.conf"}, ARG_CONFPATH, "my.conf"},
        {{"--confpath=other.conf"}, ARG_CONFPATH, "other.conf"},
        {{"--CONFPATH=Up.conf"}, ARG_CONFPATH, "Up.conf"},
        // "-f" is tried before "--confpath=", in either order on the line.
        {{"--confpath=b.conf", "-f", "a.conf"}, ARG_CONFPATH, "a.conf"},
        {{"-f", "a.conf", "--confpath=b.conf"}, ARG_CONFPATH, "a.conf"},
        {{"-f"}, ARG_CONFPATH, "<none>"},
        {{"-f", "-v"}, ARG_CONFPATH, "-v"},
        {{"-f", "-v"}, ARG_VERBOSE, "-v"},
        {{"--Verbose"}, ARG_VERBOSE, "--Verbose"},
        {{"-l"}, ARG_LOAD, "-l"},
        {{"-v"}, ARG_LOAD, "<none>"},
        {{"/?"}, ARG_HELP, "/?"},
        {{"-help"}, ARG_HELP, "-help"},
        {{"-g", "a"}, ARG_GENCRC, "a"},
        {{"--gencrc=xyz"}, ARG_GENCRC, "xyz"},
    };
    for (const auto& k : cases) {
        Args a(k.args);
        EXPECT_EQ(value_of(k.option, a), k.expected) << testing::PrintToString(a.texts);
    }
}

std::vector<std::string> gencrc_texts(Args& a)
{
    std::vector<std::string> out;
    const char* t = arg_find_option(kArgOptions[ARG_GENCRC], a.argv(), a.argc());
    while (t && *t) {
        out.emplace_back(t);
        t = arg_next();
    }
    return out;
}

TEST(CommandLine, GencrcWalksTheFollowingArguments)
{
    const std::vector<std::string> abc{"a", "b", "c"};
    Args dash{"-g", "a", "b", "c"};
    EXPECT_EQ(gencrc_texts(dash), abc);
    Args joined{"--gencrc=a", "b", "c"};
    EXPECT_EQ(gencrc_texts(joined), abc);
    Args empty_stops{"-g", "a", "", "c"};
    EXPECT_EQ(gencrc_texts(empty_stops), std::vector<std::string>{"a"});
    Args after_other{"-v", "-g", "x", "-v"};
    EXPECT_EQ(gencrc_texts(after_other), (std::vector<std::string>{"x", "-v"}));
}

TEST(CommandLine, MatchKindsAndCursor)
{
    Args a{"-x", "--pre=val", "next", "last"};
    EXPECT_STREQ(arg_match(a.argc(), a.argv(), "--PRE=", 1), "val");
    EXPECT_STREQ(arg_next(), "next");
    EXPECT_STREQ(arg_next(), "last");
    EXPECT_EQ(arg_next(), nullptr);
    EXPECT_EQ(arg_next(), nullptr);
    EXPECT_STREQ(arg_match(a.argc(), a.argv(), "-x", 0), "--pre=val");
    EXPECT_STREQ(arg_next(), "next");
    EXPECT_STREQ(arg_match(a.argc(), a.argv(), "-x", 2), "-x");
    EXPECT_EQ(arg_match(a.argc(), a.argv(), "-X", 5), nullptr);
    EXPECT_STREQ(arg_match(a.argc(), a.argv(), "--pre", 7), "--pre=val");
    EXPECT_EQ(arg_match(a.argc(), a.argv(), "last", 0), nullptr);
    EXPECT_EQ(arg_match(a.argc(), a.argv(), "-x", 9), nullptr);
}

} // namespace
