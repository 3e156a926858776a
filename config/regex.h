// Regular expressions of the configuration (CompareRegExp, UrlRegExp,
// UrlNotRegExp, UrlRegExpNotForDownload): our own small engine. A pattern is
// compiled once into a node program and then tested, concurrently and
// read-only, against subjects: URL paths and queries, and whole page bodies
// from the network.
//
// Dialect (bytes, case-sensitive): "^" "$" "." "[set]" "[^set]" "(group)"
// (at most 9) "\x" (x literally), "|" alternatives, "*" "+" "?" repeats.
// Everything else stands for itself; a pattern without any of "^$.[()|?+*\"
// is tested as a plain substring.
#pragma once
#include <cstdint>
#include <vector>

// Node kinds of the program.
enum RegexNodeKind : unsigned char {
    RX_END = 0,           // the program's end: a match
    RX_SUBJECT_START = 1, // position is the subject's start
    RX_SUBJECT_END = 2,   // position is at the terminating NUL
    RX_ANY_BYTE = 3,      // one byte, not the end
    RX_IN_SET = 4,        // one byte of the operand string
    RX_NOT_IN_SET = 5,    // one byte not in the operand string, not the end
    RX_BRANCH = 6,        // one alternative; a chain of them is an alternation
    RX_BACK = 7,          // a jump backwards, closing a loop
    RX_LITERAL = 8,       // the operand string exactly
    RX_EMPTY = 9,         // matches the empty text
    RX_STAR = 10,         // single-byte operand node, zero or more times
    RX_PLUS = 11,         // single-byte operand node, one or more times
    RX_OPEN = 20,         // RX_OPEN + n: group n begins (1..9)
    RX_CLOSE = 30,        // RX_CLOSE + n: group n ends
};

inline constexpr unsigned char kRegexSign = 156;  // first byte of every program

// A compiled expression. Created by regex_compile, freed by regex_free; shared
// by all threads through the Config copies and never changed after compiling.
// Node layout in `program`: kind byte, two-byte "next" offset (high byte
// first, 0 = none; forwards, except backwards for RX_BACK), then the operand
// (a NUL-terminated string for sets and literals; the body's nodes for
// branch, star and plus).
struct Regex {
    unsigned char has_special = 0;  // 1 when the pattern has a special character
    unsigned char first_char = 0;   // every match begins with this byte (0 = unknown)
    unsigned char anchored = 0;     // 1 when every match begins at the subject's start
    const char* must_text = nullptr;  // points into program: a literal every match contains
    int must_length = 0;
    std::vector<unsigned char> program;  // sign byte, then the nodes
    std::vector<char> pattern;           // the pattern text, for the plain-substring test

    Regex() = default;
    Regex(const Regex&) = delete;  // must_text points into our own program
    Regex& operator=(const Regex&) = delete;
};

// nullptr for a nullptr pattern, a syntax error or a program of 32767 bytes
// or more. Prints nothing.
Regex* regex_compile(const char* pattern);

// 1 when the expression matches somewhere in `subject`, else 0 (also for a
// nullptr argument or a damaged program). Safe on megabytes of hostile input:
// the search never recurses on the machine stack, and a search that would
// exceed its work bound answers 0.
int regex_match(const Regex* re, const char* subject);

// Frees a compiled expression (nullptr is ignored).
void regex_free(Regex* re);

// Work bound of one regex_match call, in interpreter steps.
inline constexpr int64_t kRegexStepLimit = 50'000'000;
