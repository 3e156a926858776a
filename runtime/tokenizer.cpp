#include "runtime/tokenizer.h"

#include <cstring>

#include "runtime/strings.h"

namespace {

thread_local TokenizerState t_state;

// Counts quotes and parentheses from the start of a search up to a position,
// incrementally, so that skipping many quoted occurrences stays linear.
struct QuoteScan {
    const char* start;
    const char* pos;
    unsigned single_quotes = 0;
    bool single_stopped = false;
    unsigned double_quotes = 0;
    bool double_stopped = false;
    std::size_t opened = 0;
    std::size_t closed = 0;

    explicit QuoteScan(const char* from) : start(from), pos(from) {}

    void count_quote(unsigned& count, bool& stopped)
    {
        if (stopped)
            return;
        if (pos == start || pos[-1] == '\\')
            stopped = true;
        else
            ++count;
    }

    void advance_to(const char* target)
    {
        for (; pos < target; ++pos) {
            switch (*pos) {
            case '\'':
                count_quote(single_quotes, single_stopped);
                break;
            case '"':
                count_quote(double_quotes, double_stopped);
                break;
            case '(':
                ++opened;
                break;
            case ')':
                ++closed;
                break;
            default:
                break;
            }
        }
    }

    bool inside(int mode) const
    {
        return (single_quotes & 1U) != 0 || (double_quotes & 1U) != 0 || (mode == 2 && opened > closed);
    }
};

void memo_clear(TokenizerState& st)
{
    for (TokenizerMemo& m : st.memo)
        m = TokenizerMemo{};
    st.memo_next = 0;
    st.text_end = nullptr;
}

// The end of the text from `from` on: after the last token the only NUL is
// the one that ends the text, so it is looked for once per sequence.
char* text_end(TokenizerState& st, char* from)
{
    if (!st.text_end || st.text_end < from)
        st.text_end = from + std::strlen(from);
    return const_cast<char*>(st.text_end);
}

// stristr(at, needle), answered from the state's memo when an earlier search
// of the same sequence already covered `at`. The text after the last token is
// not changed while the sequence runs, and the only NUL after it is the end
// of the text, so an earlier answer from a position at or before `at` holds
// as long as the occurrence it found is not before `at`.
char* memo_stristr(TokenizerState& st, char* at, const char* needle)
{
    const std::size_t len = std::strlen(needle);
    const bool memorable = len < sizeof(TokenizerMemo{}.needle);
    if (memorable) {
        for (const TokenizerMemo& m : st.memo) {
            if (m.from && m.from <= at && (!m.found || m.found >= at) && std::strcmp(m.needle, needle) == 0)
                return const_cast<char*>(m.found);
        }
    }
    char* found = stristr(at, needle);
    if (memorable) {
        TokenizerMemo* slot = nullptr;
        for (TokenizerMemo& m : st.memo) {
            if (m.from && std::strcmp(m.needle, needle) == 0) {
                slot = &m;
                break;
            }
        }
        if (!slot) {
            slot = &st.memo[st.memo_next];
            st.memo_next = (st.memo_next + 1) % static_cast<int>(sizeof st.memo / sizeof st.memo[0]);
        }
        std::memcpy(slot->needle, needle, len + 1);
        slot->from = at;
        slot->found = found;
    }
    return found;
}

// First occurrence of `needle` from `from` that the mode lets through: with a
// non-zero mode, occurrences inside quotes (or parentheses for mode 2) are
// skipped unless they end at or after `boundary` (null: no boundary).
char* find_occurrence(TokenizerState& st, char* from, const char* needle, int mode, const char* boundary)
{
    if (!needle || *needle == '\0')
        return nullptr;
    const std::size_t len = std::strlen(needle);
    QuoteScan quotes(from);
    char* at = from;
    for (;;) {
        char* occ = memo_stristr(st, at, needle);
        if (!occ)
            return nullptr;
        if (mode != 0 && (!boundary || occ + len < boundary)) {
            quotes.advance_to(occ);
            if (quotes.inside(mode)) {
                at = occ + 1;
                continue;
            }
        }
        return occ;
    }
}

// The nearest limit set by the boundary strings, or null when there are none
// (or the mode is plain). `first_k` is 1 for open boundaries, 0 for close ones.
const char* boundary_position(TokenizerState& st, char* from, int mode, const char* const* bounds, int count, int first_k)
{
    if (!bounds || count <= 0 || mode == 0)
        return nullptr;
    const char* best = nullptr;
    bool missing = false;
    for (int j = 0; j < count; ++j) {
        const int k = j + first_k;
        const int bound_mode = k < 31 ? (mode & (1 << k)) : 0;
        const char* bound = bounds[j];
        char* occ = find_occurrence(st, from, bound, bound_mode, nullptr);
        if (!occ) {
            missing = true;  // counts as the end of the text
            continue;
        }
        const char* candidate = occ == from ? from + 1 : occ + std::strlen(bound);
        if (!best || candidate < best)
            best = candidate;
    }
    if (!best && missing)
        best = text_end(st, from);
    return best;
}

struct Found {
    char* at = nullptr;
    int index = -1;
};

Found find_delimiter(TokenizerState& st, char* from, const char* const* delimiters, int count, int mode, const char* boundary)
{
    Found best;
    if (!delimiters)
        return best;
    for (int i = 0; i < count; ++i) {
        char* occ = find_occurrence(st, from, delimiters[i], mode, boundary);
        if (occ && (!best.at || occ < best.at)) {
            best.at = occ;
            best.index = i;
        }
    }
    return best;
}

}  // namespace

TokenResult* tokenize(TokenResult* out, char* text, const char* const* delimiters, int count, int* sequence,
                      int quote_mode, const char* const* open_bounds, int open_count, int close_mode,
                      const char* const* close_bounds, int close_count, TokenizerState* state)
{
    TokenizerState& st = state ? *state : t_state;
    TokenResult result;
    const bool continues = !text && st.text && delimiters == st.delimiters && sequence && *sequence == st.sequence;
    if (!continues) {
        if (!text) {
            // Nothing to start from; the running sequence stays as it is.
            *out = result;
            return out;
        }
        st.text = text;
        st.delimiters = delimiters;
        st.offset = 0;
        memo_clear(st);
        st.sequence = static_cast<int>(static_cast<unsigned>(st.sequence) + 1U);
        if (sequence)
            *sequence = st.sequence;
    }

    char* rest = st.text + st.offset;
    if (*rest == '\0') {
        *out = result;
        return out;
    }

    const char* boundary = boundary_position(st, rest, quote_mode, open_bounds, open_count, 1);
    Found found = find_delimiter(st, rest, delimiters, count, quote_mode, boundary);
    char* token = rest;
    if (found.at == rest) {
        // A delimiter right at the start: step over it and take the text up to
        // the next one.
        token = rest + std::strlen(delimiters[found.index]);
        const int second_mode = close_mode != 0 ? close_mode : quote_mode;
        const char* const* second_bounds = close_bounds ? close_bounds : open_bounds;
        const int second_count = close_bounds ? close_count : open_count;
        const char* second_boundary = boundary_position(st, token, second_mode, second_bounds, second_count, 0);
        found = find_delimiter(st, token, delimiters, count, second_mode, second_boundary);
    }

    if (found.at) {
        const std::size_t len = std::strlen(delimiters[found.index]);
        std::memset(found.at, ' ', len - 1);
        found.at[len - 1] = '\0';
        st.offset = static_cast<std::size_t>(found.at + len - st.text);
        result.index = found.index;
    } else {
        st.offset = static_cast<std::size_t>(text_end(st, token) - st.text);
        result.index = -1;
    }
    result.status = 0;
    result.token = token;
    *out = result;
    return out;
}

TokenResult* tokenize_first(TokenResult* out, char* text, const char* const* delimiters, int count, int* sequence,
                            int quote_mode, const char* const* open_bounds, int open_count, int close_mode,
                            const char* const* close_bounds, int close_count)
{
    // The private state is thrown away, so its sequence number means nothing
    // to the caller; *sequence is left alone so that a caller passing its own
    // running number keeps it.
    (void)sequence;
    TokenizerState private_state;
    int private_sequence = 0;
    return tokenize(out, text, delimiters, count, &private_sequence, quote_mode, open_bounds, open_count, close_mode,
                    close_bounds, close_count, &private_state);
}

void tokenizer_reset()
{
    t_state = TokenizerState{};
}
