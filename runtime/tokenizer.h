// A destructive, resumable splitter of text at a set of delimiter strings.
//
// Delimiters may be of any length and are found without regard to ASCII
// case; they are tried in list order, and at equal positions the one earlier
// in the list wins ("&amp;" listed before "&" wins over it). The text is cut
// in place: a delimiter that ends a token is overwritten with blanks and its
// last character with a NUL, so a token ended by a multi-character delimiter
// carries trailing blanks (one fewer than the delimiter's length).
//
// Sequence handshake: a call continues the running sequence only when `text`
// is null, `delimiters` is the very list of that sequence, and `*sequence`
// equals the state's sequence number. Any call with a text starts a new
// sequence and stores its number in `*sequence`. A null text that does not
// continue the running sequence returns {-1, -1, nullptr} and leaves the
// state alone.
//
// Quote mode (non-zero): a delimiter occurrence inside single or double
// quotes is skipped (and, with mode 2, one inside parentheses). Quotes are
// counted from where the search starts; the count of a quote kind stops at
// the first such quote that stands at that start or right after a backslash.
// Boundary strings limit that awareness: an occurrence that ends at or after
// the boundary position (the nearest end of a boundary string's first
// occurrence) is taken as it is. The k-th open boundary (k from 1) is itself
// searched with mode (quote_mode & 2^k), the k-th close boundary (k from 0)
// with mode (close_mode & 2^k).
//
// A delimiter right at the start of the remaining text is stepped over and
// the token runs to the next delimiter (searched with `close_mode`, 0 meaning
// the same as `quote_mode`, and the close boundaries, null meaning the open
// ones). So two delimiters in a row are consumed together, three in a row
// give an empty token.
//
// While a sequence runs, the caller must not change the text after the last
// token returned (the tokens themselves may be changed freely): the state
// remembers where delimiters and boundary strings were found further on, so
// that a long text is split in linear time even when a boundary string lies
// far ahead or nowhere.
#pragma once

#include <cstddef>

// One remembered plain search: the first occurrence of `needle` at or after
// `from` is `found` (null: none up to the end of the text).
struct TokenizerMemo {
    char needle[16] = {};
    const char* from = nullptr;
    const char* found = nullptr;
};

struct TokenizerState {
    const char* const* delimiters = nullptr;  // the list of the running sequence
    char* text = nullptr;                     // start of the text of the running sequence
    std::size_t offset = 0;                   // where the next search starts, from `text`
    int sequence = 0;                         // number of the running sequence
    TokenizerMemo memo[8];                    // searches of the running sequence
    int memo_next = 0;                        // the entry to reuse next
    const char* text_end = nullptr;           // the NUL that ends the text, once it was looked for
};

struct TokenResult {
    int index = -1;           // delimiter that ended the token; -1 for the end of the text or no token
    int status = -1;          // 0 when a token is returned, -1 when none is
    char* token = nullptr;    // the token inside the caller's text; null when nothing is left
};

// Splits off the next token. `state` null means the calling thread's own
// state. Fills *out and returns out.
TokenResult* tokenize(TokenResult* out, char* text, const char* const* delimiters, int count, int* sequence,
                      int quote_mode, const char* const* open_bounds, int open_count, int close_mode,
                      const char* const* close_bounds, int close_count, TokenizerState* state);

// tokenize with a fresh private state: the first token of `text` without
// disturbing the thread's running sequence. `*sequence` is not written (the
// private state's number would mean nothing after the call).
TokenResult* tokenize_first(TokenResult* out, char* text, const char* const* delimiters, int count, int* sequence,
                            int quote_mode, const char* const* open_bounds, int open_count, int close_mode,
                            const char* const* close_bounds, int close_count);

// Clears the calling thread's tokenizer state.
void tokenizer_reset();
