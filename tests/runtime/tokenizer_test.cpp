#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "runtime/tokenizer.h"

namespace {

using Pieces = std::vector<std::pair<int, std::string>>;

const char* const kAmp[] = {"&amp;", "&"};
const char* const kAmpOnly[] = {"&"};
const char* const kX[] = {"x"};
const char* const kSemicolon[] = {";"};
const char* const kComma[] = {","};
const char* const kLess[] = {"<"};
const char* const kTagBounds[] = {">", "</"};
const char* const kGreater[] = {">"};

struct Split {
    const char* name;
    const char* text;
    const char* const* delimiters;
    int count;
    int quote_mode;
    const char* const* open_bounds;
    int open_count;
    int close_mode;
    const char* const* close_bounds;
    int close_count;
    Pieces expected;
};

// Runs one sequence on a private state until it reports the end.
Pieces split_all(const Split& c)
{
    std::string text = c.text;
    TokenizerState state;
    int sequence = 0;
    Pieces out;
    char* next = text.data();
    for (int guard = 0; guard < 100; ++guard) {
        TokenResult r;
        tokenize(&r, next, c.delimiters, c.count, &sequence, c.quote_mode, c.open_bounds, c.open_count, c.close_mode,
                 c.close_bounds, c.close_count, &state);
        next = nullptr;
        if (r.status != 0) {
            EXPECT_EQ(r.index, -1);
            EXPECT_EQ(r.token, nullptr);
            return out;
        }
        out.emplace_back(r.index, r.token);
    }
    ADD_FAILURE() << "the sequence never ended";
    return out;
}

TEST(Tokenizer, DelimiterQuoteAndBoundaryRules)
{
    const Split cases[] = {
        {"second separator of the list", "b=2&a=1", kAmp, 2, 0, nullptr, 0, 0, nullptr, 0,
         {{1, "b=2"}, {-1, "a=1"}}},
        {"long delimiter is blanked, earlier in list wins", "x&amp;y", kAmp, 2, 0, nullptr, 0, 0, nullptr, 0,
         {{0, "x    "}, {-1, "y"}}},
        {"two delimiters in a row are consumed together", "a&&b", kAmpOnly, 1, 0, nullptr, 0, 0, nullptr, 0,
         {{0, "a"}, {-1, "b"}}},
        {"three in a row give an empty token", "a&&&b", kAmpOnly, 1, 0, nullptr, 0, 0, nullptr, 0,
         {{0, "a"}, {0, ""}, {-1, "b"}}},
        {"trailing delimiter", "a&", kAmpOnly, 1, 0, nullptr, 0, 0, nullptr, 0, {{0, "a"}}},
        {"no delimiter at all", "plain", kAmpOnly, 1, 0, nullptr, 0, 0, nullptr, 0, {{-1, "plain"}}},
        {"matching ignores case", "AbcXdef", kX, 1, 0, nullptr, 0, 0, nullptr, 0, {{0, "Abc"}, {-1, "def"}}},
        {"plain mode ignores quotes", "a='x;y';b", kSemicolon, 1, 0, nullptr, 0, 0, nullptr, 0,
         {{0, "a='x"}, {0, "y'"}, {-1, "b"}}},
        {"single quotes hide delimiters", "a='x;y';b", kSemicolon, 1, 1, nullptr, 0, 0, nullptr, 0,
         {{0, "a='x;y'"}, {-1, "b"}}},
        {"double quotes hide delimiters", "a=\"x,y\",b", kComma, 1, 1, nullptr, 0, 0, nullptr, 0,
         {{0, "a=\"x,y\""}, {-1, "b"}}},
        {"a quote after a backslash ends the counting", "a=\\'x;y';b", kSemicolon, 1, 1, nullptr, 0, 0, nullptr, 0,
         {{0, "a=\\'x"}, {-1, "y';b"}}},
        {"a quote at the start of the text ends the counting", "'a;b';c", kSemicolon, 1, 1, nullptr, 0, 0, nullptr, 0,
         {{0, "'a"}, {-1, "b';c"}}},
        {"mode 1 does not look at parentheses", "f(a,b),c", kComma, 1, 1, nullptr, 0, 0, nullptr, 0,
         {{0, "f(a"}, {0, "b)"}, {-1, "c"}}},
        {"mode 2 skips delimiters inside parentheses", "f(a,b),c", kComma, 1, 2, nullptr, 0, 0, nullptr, 0,
         {{0, "f(a,b)"}, {-1, "c"}}},
        {"quoted delimiter before the boundary is skipped", "p title='a<b'>x<i>", kLess, 1, 1, kTagBounds, 2, 0,
         nullptr, 0, {{0, "p title='a<b'>x"}, {-1, "i>"}}},
        {"delimiter past the boundary is taken inside an open quote", "p title='a>b<i>c", kLess, 1, 1, kTagBounds, 2,
         0, nullptr, 0, {{0, "p title='a>b"}, {-1, "i>c"}}},
        {"without boundaries the open quote hides the rest", "p title='a>b<i>c", kLess, 1, 1, nullptr, 0, 0, nullptr,
         0, {{-1, "p title='a>b<i>c"}}},
        // The first open boundary is searched plainly (mode 1 AND 2), so the
        // ">" inside the quotes sets the limit and "<q" is taken.
        {"open boundary searched plainly", "a t='x>y<q'>z<b", kLess, 1, 1, kGreater, 1, 0, nullptr, 0,
         {{0, "a t='x>y"}, {0, "q'>z"}, {-1, "b"}}},
        // After a leading delimiter the close boundaries are used; the first
        // of them is searched quote-aware (mode 1 AND 1), so the limit is the
        // ">" after the closing quote and "<q" stays inside the token.
        {"close boundary searched quote-aware", "<a t='x>y<q'>z<b", kLess, 1, 1, kGreater, 1, 0, nullptr, 0,
         {{0, "a t='x>y<q'>z"}, {-1, "b"}}},
        {"close mode applies after a leading delimiter", ";x='b;c';d", kSemicolon, 1, 0, nullptr, 0, 1, nullptr, 0,
         {{0, "x='b;c'"}, {-1, "d"}}},
        {"empty text", "", kAmpOnly, 1, 0, nullptr, 0, 0, nullptr, 0, {}},
    };
    for (const Split& c : cases)
        EXPECT_EQ(split_all(c), c.expected) << c.name;
}

TEST(Tokenizer, LeadingDelimiterUsesTheSecondSearch)
{
    // "<" at the start is stepped over; with close mode 1 the second search
    // skips the quoted "<".
    std::string text = "<x a='1<2'>rest";
    TokenizerState state;
    int sequence = 0;
    TokenResult r;
    tokenize(&r, text.data(), kLess, 1, &sequence, 0, nullptr, 0, 1, nullptr, 0, &state);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.index, -1);
    EXPECT_STREQ(r.token, "x a='1<2'>rest");
}

TEST(Tokenizer, SequenceHandshake)
{
    std::string first = "a&b&c";
    std::string second = "1&2";
    TokenizerState state;
    int seq_first = 0;
    int seq_second = 0;
    TokenResult r;

    tokenize(&r, first.data(), kAmpOnly, 1, &seq_first, 0, nullptr, 0, 0, nullptr, 0, &state);
    EXPECT_STREQ(r.token, "a");
    EXPECT_EQ(seq_first, state.sequence);

    // A new text starts a new sequence.
    tokenize(&r, second.data(), kAmpOnly, 1, &seq_second, 0, nullptr, 0, 0, nullptr, 0, &state);
    EXPECT_STREQ(r.token, "1");
    EXPECT_NE(seq_first, seq_second);

    // The old number no longer continues anything.
    tokenize(&r, nullptr, kAmpOnly, 1, &seq_first, 0, nullptr, 0, 0, nullptr, 0, &state);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.index, -1);
    EXPECT_EQ(r.token, nullptr);

    // Nor does another delimiter list or a missing number; the running
    // sequence is left alone by these refusals.
    tokenize(&r, nullptr, kAmp, 2, &seq_second, 0, nullptr, 0, 0, nullptr, 0, &state);
    EXPECT_EQ(r.status, -1);
    tokenize(&r, nullptr, kAmpOnly, 1, nullptr, 0, nullptr, 0, 0, nullptr, 0, &state);
    EXPECT_EQ(r.status, -1);

    tokenize(&r, nullptr, kAmpOnly, 1, &seq_second, 0, nullptr, 0, 0, nullptr, 0, &state);
    EXPECT_EQ(r.status, 0);
    EXPECT_STREQ(r.token, "2");
    tokenize(&r, nullptr, kAmpOnly, 1, &seq_second, 0, nullptr, 0, 0, nullptr, 0, &state);
    EXPECT_EQ(r.status, -1);
}

TEST(Tokenizer, FirstTokenLeavesTheThreadSequenceIntact)
{
    tokenizer_reset();
    std::string running = "a;b;c";
    std::string other = "x;y";
    int sequence = 0;
    TokenResult r;
    tokenize(&r, running.data(), kSemicolon, 1, &sequence, 0, nullptr, 0, 0, nullptr, 0, nullptr);
    EXPECT_STREQ(r.token, "a");
    const int running_number = sequence;

    tokenize_first(&r, other.data(), kSemicolon, 1, &sequence, 0, nullptr, 0, 0, nullptr, 0);
    EXPECT_STREQ(r.token, "x");
    EXPECT_EQ(sequence, running_number);

    tokenize(&r, nullptr, kSemicolon, 1, &sequence, 0, nullptr, 0, 0, nullptr, 0, nullptr);
    EXPECT_STREQ(r.token, "b");
}

TEST(Tokenizer, ResetEndsTheThreadSequence)
{
    std::string text = "a;b";
    int sequence = 0;
    TokenResult r;
    tokenize(&r, text.data(), kSemicolon, 1, &sequence, 0, nullptr, 0, 0, nullptr, 0, nullptr);
    tokenizer_reset();
    tokenize(&r, nullptr, kSemicolon, 1, &sequence, 0, nullptr, 0, 0, nullptr, 0, nullptr);
    EXPECT_EQ(r.status, -1);
}

TEST(Tokenizer, NullTextWithoutSequenceReturnsNothing)
{
    TokenizerState state;
    int sequence = 0;
    TokenResult r;
    r.status = 5;
    tokenize(&r, nullptr, kSemicolon, 1, &sequence, 0, nullptr, 0, 0, nullptr, 0, &state);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.index, -1);
    EXPECT_EQ(r.token, nullptr);
    EXPECT_EQ(state.sequence, 0);
}

// A running sequence remembers earlier searches; starting afresh at every
// token with a new state must give exactly the same tokens.
TEST(Tokenizer, ContinuingASequenceMatchesFreshSearches)
{
    const char* const delimiter_sets[][2] = {{"<", nullptr}, {"&amp;", "&"}, {";", ","}, {"</", "<"}};
    const int delimiter_counts[] = {1, 2, 2, 2};
    const char alphabet[] = "<>'\"()&;,a b/\\amp";
    std::mt19937 rng(2024);
    for (int round = 0; round < 400; ++round) {
        std::string text;
        const int length = static_cast<int>(rng() % 200);
        for (int i = 0; i < length; ++i)
            text.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
        const int set = static_cast<int>(rng() % 4);
        const int mode = static_cast<int>(rng() % 3);
        const int close_mode = static_cast<int>(rng() % 3);
        const bool bounds = rng() % 2 == 0;
        const char* const* open_bounds = bounds ? kTagBounds : nullptr;
        const int open_count = bounds ? 2 : 0;

        std::string continued = text;
        std::string fresh = text;
        TokenizerState running;
        int sequence = 0;
        char* next = continued.data();
        std::size_t fresh_pos = 0;
        for (int step = 0; step < 300; ++step) {
            TokenResult a;
            tokenize(&a, next, delimiter_sets[set], delimiter_counts[set], &sequence, mode, open_bounds, open_count,
                     close_mode, nullptr, 0, &running);
            next = nullptr;
            TokenizerState once;
            int once_sequence = 0;
            TokenResult b;
            tokenize(&b, fresh.data() + fresh_pos, delimiter_sets[set], delimiter_counts[set], &once_sequence, mode,
                     open_bounds, open_count, close_mode, nullptr, 0, &once);
            fresh_pos += once.offset;
            ASSERT_EQ(a.status, b.status) << text << " step " << step;
            ASSERT_EQ(a.index, b.index) << text << " step " << step;
            if (a.status != 0)
                break;
            ASSERT_EQ(a.token - continued.data(), b.token - fresh.data()) << text << " step " << step;
            ASSERT_STREQ(a.token, b.token) << text << " step " << step;
        }
    }
}

}  // namespace
