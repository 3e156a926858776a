// The command-line options: a static table of option records and the three
// routines that read it (a check that every argument is known, the lookup of
// one option's value, and a cursor over the arguments after a matched option).
#pragma once

#include <cstddef>

constexpr int kArgOptionCount = 10;  // option records in the table (5 in use)
constexpr int kArgGroupCount = 10;   // alias groups per record (0..7 have a meaning)
constexpr int kArgAliasCount = 10;   // aliases per group

// An alias group's position in its record gives how its aliases match:
//   0 equal (case-sensitive), value = the next argument, which is not checked
//   1 equal, value = the argument itself
//   2 begins with the alias (ASCII case ignored, after leading blanks, tabs,
//     CR and LF), value = the text after the alias
//   3 begins with the alias as in 2, value = the argument itself
//   4..7 as 0..3, and every later argument is accepted unchecked
struct ArgOption {
    const char* groups[kArgGroupCount][kArgAliasCount + 1];  // each list ends with nullptr
};

// Records of the table.
enum : int {
    ARG_HELP = 0,
    ARG_GENCRC = 1,
    ARG_CONFPATH = 2,
    ARG_VERBOSE = 3,
    ARG_LOAD = 4,
};

extern const ArgOption kArgOptions[kArgOptionCount];

// 0 when every argument from argv[1] on is known, else the index of the
// first argument that matches no alias. `table` holds kArgOptionCount records.
int arg_check(const ArgOption* table, char** argv, int argc);

// The value of the first match of that option (aliases tried by group in the
// order 0, 2, 1, 3, 4, 5, 6, 7); nullptr when the option is absent.
char* arg_find_option(const ArgOption& option, char** argv, int argc);

// One alias of one kind (0..7, as the groups above, except that kinds 1 and 2
// swap: kind 1 is "prefix, text after" and kind 2 "equal, argument") against
// argv[1..argc-1]; stores argc, argv and the cursor for arg_next.
char* arg_match(int argc, char** argv, const char* alias, int kind);

// The argument after the cursor, advancing the cursor; nullptr once the
// cursor has reached the last argument.
char* arg_next();
