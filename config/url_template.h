// URL templates: one GetPage/GetWeb value standing for many addresses.
// Date macros ("$year", "$0day", ...) are replaced first, then the bracket
// syntax is expanded:
//   [abc] [a\-c]        each listed byte
//   [1-10] [001-100] [0-100;5]   numbers (zero-padded when written so), with step
//   [a-z]               each byte of the range
//   (..)                a group, for repeats
//   {n} {m-n}           the preceding group or set n times / m to n times
//   \x                  x literally
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

struct Config;

// Receives each generated address (a NUL-terminated text owned by the
// expansion, which the callback may read or change in place during the call;
// it is released afterwards), the
// template's POST data, the calling thread's Config pointer, the web flag
// (1 GetWeb, 0 GetPage) and the first flag (1 until the first start entry is
// made; the callback clears it).
using PatternUrlCallback = void (*)(char** address, const char* post_data, Config** cfg,
                                    char web, int* first);

// Expands `url_template` (percent-decoded with '+' kept, date macros replaced)
// and passes every generated address, percent-encoded, to `callback` (which may
// be nullptr). Consecutive repeats are passed on once. Returns the addresses
// passed on, in order, so a caller without a callback loses none. An address
// that would not fit in the 1000-byte result is skipped with a message. The
// expansion's work is bounded: a template that asks for more ends with a
// message, keeping the addresses passed on before; it ends as well, without a
// message, once the stop check (see url_template_set_stop_check) answers true.
std::vector<std::string> for_each_pattern_url(const char* url_template, const char* post_data,
                                              PatternUrlCallback callback, char web);

// The text with every date macro replaced. A "$" preceded by "\" is left as it
// is (with its backslash); a "$" that begins no macro name stays.
std::string expand_date_macros(std::string_view text);

// The macro values for the clock's current moment ("today") and that moment
// minus 86400 seconds ("yesterday"), in local time. mode 1: plain number,
// 2: two digits, 3: three-letter English month name (month routines only);
// the year routines ignore the mode.
std::string macro_day(int mode);
std::string macro_yday(int mode);
std::string macro_month(int mode);
std::string macro_ymonth(int mode);
std::string macro_year(int mode);
std::string macro_yyear(int mode);
std::string macro_shortyear(int mode);
std::string macro_yshortyear(int mode);

// The clock that the date macros read; nullptr restores the system clock.
// Tests inject a fixed moment here.
using TemplateClock = std::time_t (*)();
void url_template_set_clock(TemplateClock clock);

// Asked now and then during an expansion: true when the program is to stop,
// which abandons the template. nullptr (the default) never stops.
using TemplateStopCheck = bool (*)();
void url_template_set_stop_check(TemplateStopCheck check);

// The work bound of one expansion, in generator calls; beyond it the
// template is abandoned with a message. Fuzzing lowers it so that inputs
// that multiply stay cheap; 0 restores the default.
void url_template_set_work_bound(int64_t calls);
