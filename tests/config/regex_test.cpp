#include "config/regex.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct RegexDeleter {
    void operator()(Regex* re) const { regex_free(re); }
};
using RegexPtr = std::unique_ptr<Regex, RegexDeleter>;

RegexPtr compile(const char* pattern) { return RegexPtr(regex_compile(pattern)); }

struct MatchCase {
    const char* pattern;
    const char* subject;
    int expected;
};

void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << "/" << c.pattern << "/ on \"" << c.subject << "\"";
}

class RegexMatchTable : public ::testing::TestWithParam<MatchCase> {};

TEST_P(RegexMatchTable, Matches) {
    const MatchCase& c = GetParam();
    RegexPtr re = compile(c.pattern);
    ASSERT_NE(re, nullptr) << c.pattern;
    EXPECT_EQ(regex_match(re.get(), c.subject), c.expected)
        << "pattern " << c.pattern << " subject " << c.subject;
}

const MatchCase kMatchCases[] = {
    // plain substrings, case-sensitive
    {"pdf", "/doc/file.pdf", 1},
    {"pdf", "/doc/file.PDF", 0},
    {"", "anything", 1},
    {"{}", "a{}b", 1},
    // anchors
    {"^/a", "/a/b", 1},
    {"^/a", "/b/a", 0},
    {"html$", "x.html", 1},
    {"html$", "x.html?y", 0},
    {"^$", "", 1},
    {"^$", "x", 0},
    {"a$|^b", "xa", 1},
    {"a$|^b", "bx", 1},
    {"a$|^b", "xbx", 0},
    // alternatives, empty alternative
    {"a|", "zzz", 1},
    {"|a", "", 1},
    {"cat|dog", "hotdog", 1},
    {"cat|dog", "cow", 0},
    {"x(cat|dog)y", "xdogy", 1},
    {"x(cat|dog)y", "xdog", 0},
    // repeats
    {"ab*c", "ac", 1},
    {"ab*c", "abbbc", 1},
    {"ab*c", "abxc", 0},
    {"ab+c", "ac", 0},
    {"ab+c", "abbc", 1},
    {"ab?c", "abc", 1},
    {"ab?c", "abbc", 0},
    {"(ab)+c", "ababc", 1},
    {"(ab)+c", "c", 0},
    {"^(ab)*c", "c", 1},
    {"^(ab)*c", "ababc", 1},
    {"^(ab)*c", "abac", 0},
    {"(a*)?b", "b", 1},
    {"(a|b)*c$", "abbac", 1},
    {"(a|b)*c$", "abbacd", 0},
    {"a.*b", "axxxb", 1},
    {"a.*b", "axxx", 0},
    {"a.+b", "ab", 0},
    {"x[0-9]+y", "x123y", 1},
    {"x[0-9]+y", "x12a3y", 0},
    {"^[^/]*$", "abc", 1},
    {"^[^/]*$", "a/c", 0},
    {"(x|xy)z", "xyz", 1},   // needs backing out of the first alternative
    {"a*a*a*b", "aaaab", 1},
    {"((a)(b)(c)(d)(e)(f)(g)(h))", "abcdefgh", 1},
    // sets
    {"[^]x]", "]]x", 0},
    {"[^]x]", "]x]q", 1},
    {"[]x]", "a]", 1},
    {"[a-]", "b-", 1},
    {"[a-]", "a", 1},
    {"[a-]", "b", 0},
    {"[-a]", "-", 1},
    {"[a-c]", "b", 1},
    {"[a-c]", "d", 0},
    {"[a-a]", "a", 1},
    // escapes and dot
    {"a\\.b", "a.b", 1},
    {"a\\.b", "axb", 0},
    {"\\(", "f(x)", 1},
    {"\\*", "a*", 1},
    {"a.c", "abc", 1},
    {"a.c", "ac", 0},
    {"a$", "a\n", 0},
    // first byte and required literal hints must not hide matches
    {"b*abc", "xxabc", 1},
    {"b*abc", "xxab", 0},
    {"(a|b)?longword", "..longword..", 1},
    {"(a|b)?longword", "..longwor..", 0},
};

INSTANTIATE_TEST_SUITE_P(Table, RegexMatchTable, ::testing::ValuesIn(kMatchCases));

TEST(Regex, PatternsThatDoNotCompile) {
    const char* bad[] = {
        "(a*)*",   // star on what may be empty
        "(a?)+",
        "(|a)*",
        "a**",     // two repeat signs
        "a*?",
        "a+*",
        "*a",      // repeat sign with nothing before it
        "+",
        "a|*b",
        "(*a)",
        "[b-a]",   // range end below its start
        "[abc",    // set without its closing bracket
        "[]",
        "[^]",
        "(abc",    // group without ")"
        "abc)",    // stray ")"
        "a\\",     // backslash at the very end
        "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)",  // ten groups
        "(^)*",
    };
    for (const char* p : bad) EXPECT_EQ(compile(p), nullptr) << p;
    EXPECT_EQ(regex_compile(nullptr), nullptr);
}

TEST(Regex, PatternsThatCompile) {
    const char* good[] = {
        "(a*)?", "(a)(b)(c)(d)(e)(f)(g)(h)(i)", "a|", "[a-]", "[^]x]", "^", "$", "(^a|b)?",
    };
    for (const char* p : good) EXPECT_NE(compile(p), nullptr) << p;
}

TEST(Regex, NullArgumentsAnswerNoMatch) {
    RegexPtr re = compile("a");
    EXPECT_EQ(regex_match(re.get(), nullptr), 0);
    EXPECT_EQ(regex_match(nullptr, "a"), 0);
    EXPECT_EQ(regex_match(nullptr, nullptr), 0);
}

TEST(Regex, DamagedProgramAnswersNoMatch) {
    RegexPtr re = compile("a.c");
    ASSERT_NE(re, nullptr);
    re->program[0] = 0;
    EXPECT_EQ(regex_match(re.get(), "abc"), 0);
}

TEST(Regex, CompiledRecordAndHints) {
    RegexPtr plain = compile("abc");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->has_special, 0);
    EXPECT_EQ(plain->program[0], kRegexSign);

    RegexPtr lit = compile("ab.d");
    ASSERT_NE(lit, nullptr);
    EXPECT_EQ(lit->has_special, 1);
    EXPECT_EQ(lit->first_char, 'a');
    EXPECT_EQ(lit->anchored, 0);
    EXPECT_EQ(lit->must_text, nullptr);

    RegexPtr anchored = compile("^/x");
    ASSERT_NE(anchored, nullptr);
    EXPECT_EQ(anchored->anchored, 1);
    EXPECT_EQ(anchored->first_char, 0);

    // The first piece is repeated: every match must contain the longest
    // literal of the top level (the later one on equal length).
    RegexPtr must = compile("x*abc.de.fgh");
    ASSERT_NE(must, nullptr);
    ASSERT_NE(must->must_text, nullptr);
    EXPECT_EQ(std::string(must->must_text, static_cast<size_t>(must->must_length)), "fgh");

    RegexPtr two = compile("a|b");
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->first_char, 0);
    EXPECT_EQ(two->anchored, 0);
}

TEST(Regex, ProgramLayoutOfAStar) {
    // sign, branch, star over a one-byte literal, end
    RegexPtr re = compile("a*");
    ASSERT_NE(re, nullptr);
    const std::vector<unsigned char>& p = re->program;
    ASSERT_GE(p.size(), 15u);
    EXPECT_EQ(p[0], kRegexSign);
    EXPECT_EQ(p[1], RX_BRANCH);
    EXPECT_EQ(p[4], RX_STAR);
    EXPECT_EQ(p[7], RX_LITERAL);
    EXPECT_EQ(p[10], 'a');
    EXPECT_EQ(p[11], 0);
    EXPECT_EQ(p[12], RX_END);
}

TEST(Regex, OversizedProgramIsRefused) {
    std::string big(40000, 'x');
    big += ".";
    EXPECT_EQ(compile(big.c_str()), nullptr);
    std::string fits(1000, 'x');
    fits += ".";
    EXPECT_NE(compile(fits.c_str()), nullptr);
}

TEST(Regex, HighBytesCompareUnsigned) {
    RegexPtr range = compile("^[\x80-\xff]+$");
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(regex_match(range.get(), "\xc3\xa9\xff\x80"), 1);
    EXPECT_EQ(regex_match(range.get(), "\xc3" "a"), 0);

    RegexPtr low_to_high = compile("x[a-\xe9]y");
    ASSERT_NE(low_to_high, nullptr);
    EXPECT_EQ(regex_match(low_to_high.get(), "x\xe0y"), 1);
    EXPECT_EQ(regex_match(low_to_high.get(), "x\xeay"), 0);
    EXPECT_EQ(regex_match(low_to_high.get(), "x_y"), 0);  // '_' is below 'a'

    // A range from a high byte down to ASCII is backwards once bytes are unsigned.
    EXPECT_EQ(compile("[\xe9-a]"), nullptr);

    RegexPtr excluded = compile("[^\xe9]");
    ASSERT_NE(excluded, nullptr);
    EXPECT_EQ(regex_match(excluded.get(), "\xe9\xe9"), 0);
    EXPECT_EQ(regex_match(excluded.get(), "\xe9\xea"), 1);

    RegexPtr star = compile("^a[\xe0-\xef]*b$");
    ASSERT_NE(star, nullptr);
    EXPECT_EQ(regex_match(star.get(), "a\xe1\xe2\xef" "b"), 1);
    EXPECT_EQ(regex_match(star.get(), "a\xe1\xf0" "b"), 0);

    RegexPtr literal = compile("\xe9t\xe9.");
    ASSERT_NE(literal, nullptr);
    EXPECT_EQ(regex_match(literal.get(), "l'\xe9t\xe9!"), 1);
}

// Whole page bodies come from the network: the search must neither recurse
// per byte nor run for ever, whatever the pattern and the megabyte of input.
TEST(Regex, MegabyteSubjectsAnswerWithoutCrashing) {
    const size_t kSize = 1 << 20;
    std::string as(kSize, 'a');

    struct BigCase {
        const char* pattern;
        std::string subject;
        int expected;
    };
    std::string ab;
    for (size_t i = 0; i < kSize / 2; ++i) ab += "ab";
    const BigCase cases[] = {
        {"(a|aa)*[bc]", as, 0},           // exponential for a plain backtracker
        {"(a|aa)*[bc]", as + "c", 1},
        {"^(ab)*c", ab + "c", 1},         // one loop iteration per two bytes
        {"^(ab)*c", ab + "x", 0},
        {"(a*)?(a*)?(a*)?[xy]", as, 0},
        {"^(a|b)+$", ab, 1},
        {"^(a|b)+$", ab + "c", 0},
        {"a.*b", as + "b", 1},
    };
    for (const BigCase& c : cases) {
        RegexPtr re = compile(c.pattern);
        ASSERT_NE(re, nullptr) << c.pattern;
        EXPECT_EQ(regex_match(re.get(), c.subject.c_str()), c.expected) << c.pattern;
    }
}

TEST(Regex, QuadraticSearchIsBoundedAndAnswersNoMatch) {
    // Every start position rescans the rest of the subject: far beyond the
    // work bound on a megabyte. The answer is "no match", in bounded time.
    std::string subject(1 << 20, 'a');
    RegexPtr re = compile("[^x]*[^y]*[bc]");
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(regex_match(re.get(), subject.c_str()), 0);
}

TEST(Regex, SharedExpressionMatchesFromManyThreads) {
    RegexPtr re = compile("^/(img|css)/[a-z]+\\.(png|css)$");
    ASSERT_NE(re, nullptr);
    const Regex* shared = re.get();
    std::vector<int> results(8, -1);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([shared, t, &results] {
            int ok = 1;
            for (int i = 0; i < 2000; ++i) {
                const char* subject = (i + static_cast<int>(t)) % 2 ? "/img/logo.png" : "/js/x.png";
                int want = (i + static_cast<int>(t)) % 2 ? 1 : 0;
                if (regex_match(shared, subject) != want) ok = 0;
            }
            results[t] = ok;
        });
    }
    for (std::thread& th : threads) th.join();
    for (int r : results) EXPECT_EQ(r, 1);
}

}  // namespace
