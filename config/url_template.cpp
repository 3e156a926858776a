// Expansion of URL templates: date macros, then a recursive generator over
// the bracket syntax. Every generator call passes on the address that stands
// in the result buffer when it ends, so the same address comes up many times;
// only one that differs from the address passed on just before is passed on.
#include "config/url_template.h"
#include "config/config.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "runtime/codecs.h"
#include "runtime/console.h"
#include "runtime/thread_state.h"

namespace {

constexpr int kResultSize = 1000;   // result buffer, with its terminating NUL
constexpr int kStackEntries = 100;  // entries of each repeat stack
// Generator calls nested at once. Each repetition of a group costs a few
// levels, so this is far above what an address of 999 bytes needs, and far
// below what the thread's stack can hold.
constexpr int kMaxNesting = 3000;
// Generator calls one template may cost in all. A template's addresses can
// grow as a product of its sets and counts (ten sets of ten bytes already
// stand for 10^10 addresses, each a start entry); this lets a million
// addresses through, well under a second of work, and ends a template that
// asks for more.
constexpr int64_t kMaxSteps = int64_t{1} << 21;
int64_t g_max_steps = kMaxSteps;
// How often, in generator calls, the stop request is looked at (a power of
// two; also at the first call).
constexpr int64_t kStopCheckEvery = 1024;

// ------------------------------------------------------------------ clock

TemplateClock g_clock = nullptr;

std::time_t clock_now() { return g_clock != nullptr ? g_clock() : std::time(nullptr); }

std::tm local_date(std::time_t moment) {
    std::tm out{};
    if (localtime_r(&moment, &out) == nullptr) out = std::tm{};
    return out;
}

std::tm today() { return local_date(clock_now()); }
std::tm yesterday() { return local_date(clock_now() - 86400); }

const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string format_number(int value, int mode) {
    char text[16];
    std::snprintf(text, sizeof text, mode == 2 ? "%02d" : "%d", value);
    return text;
}

std::string format_month(const std::tm& date, int mode) {
    if (mode == 3) return kMonthNames[(date.tm_mon % 12 + 12) % 12];
    return format_number(date.tm_mon + 1, mode);
}

std::string format_short_year(const std::tm& date) {
    int year = date.tm_year + 1900;
    std::string text = format_number(year - 2000, 1);
    return year < 2010 ? "0" + text : text;
}

// ------------------------------------------------------------- date macros

struct MacroRow {
    const char* name;
    std::string (*value)(int mode);
    int mode;
};

// Tried in this order at each "$"; the first name that begins there wins.
const MacroRow kMacroTable[] = {
    {"$yday", macro_yday, 1},         {"$0yday", macro_yday, 2},
    {"$day", macro_day, 1},           {"$0day", macro_day, 2},
    {"$ymonth", macro_ymonth, 1},     {"$0ymonth", macro_ymonth, 2},
    {"$month", macro_month, 1},       {"$0month", macro_month, 2},
    {"$yshortyear", macro_yshortyear, 1}, {"$yyear", macro_yyear, 1},
    {"$ytextmonth", macro_ymonth, 3}, {"$shortyear", macro_shortyear, 1},
    {"$year", macro_year, 1},         {"$textmonth", macro_month, 3},
};

// ---------------------------------------------------------------- generator

// Where a group or set of the template begins, and how many more copies of
// it a "{...}" has asked for so far.
struct RepeatEntry {
    int start = -1;  // position of its "(" or "[" in the template; -1 = never seen
    // Position of the ")" or "]" that closed it last; a repeat applies to it
    // only right after that closer, so a stray closer repeats nothing.
    int close = -1;
    int counter = 0;
    int out_start = -1;  // where its latest copy begins in the result buffer
};

// One repeat stack. Every generator call works on its own copy, so only the
// entries in use are stored (entries beyond them read as unset).
class RepeatStack {
public:
    RepeatEntry get(int index) const {
        if (index < 0 || static_cast<size_t>(index) >= entries_.size()) return {};
        return entries_[static_cast<size_t>(index)];
    }
    // nullptr when the index lies outside the stack's 100 entries.
    RepeatEntry* at(int index) {
        if (index < 0 || index >= kStackEntries) return nullptr;
        if (static_cast<size_t>(index) >= entries_.size())
            entries_.resize(static_cast<size_t>(index) + 1);
        return &entries_[static_cast<size_t>(index)];
    }

private:
    std::vector<RepeatEntry> entries_;
};

// Per-thread expansion state.
struct TemplateState {
    std::array<char, kResultSize> current{};   // the address being generated
    std::array<char, kResultSize> previous{};  // the address passed on last
    const char* post_data = nullptr;
    char web = 0;
    int first = 1;
    bool spoiled = false;        // `current` holds an address that did not fit
    int nesting = 0;             // generator calls active
    int64_t skipped = 0;         // writes refused because the address did not fit
    bool nesting_reported = false;
    int64_t steps = 0;           // generator calls made for this template
    bool abandoned = false;      // out of work or stopped: nothing more is generated
    std::vector<std::string>* passed_on = nullptr;
};

thread_local TemplateState t_state;

// The callback slot is program-wide: templates are expanded only while the
// main thread reads the configuration.
PatternUrlCallback g_callback = nullptr;
TemplateStopCheck g_stop_check = nullptr;

// Writes `n` bytes at `out`. False when the address would not fit.
bool put(int out, const char* bytes, size_t n) {
    TemplateState& st = t_state;
    if (out < 0 || static_cast<size_t>(out) + n > static_cast<size_t>(kResultSize - 1)) {
        ++st.skipped;
        if (st.skipped == 1)
            print_error("Adresa vygenerovana ze sablony je delsi nez %d znaku a bude "
                        "vynechana: %.60s...\n",
                        kResultSize - 1, st.current.data());
        st.spoiled = true;
        return false;
    }
    std::memcpy(st.current.data() + out, bytes, n);
    return true;
}

bool put_byte(int out, char c) { return put(out, &c, 1); }

// Passes on the address in the result buffer, unless it is the one passed on
// just before or it did not fit.
void pass_on() {
    TemplateState& st = t_state;
    if (st.spoiled || st.abandoned) return;
    if (std::strcmp(st.current.data(), st.previous.data()) == 0) return;
    st.previous = st.current;

    std::string address(st.current.data());
    percent_encode(address);
    if (st.passed_on != nullptr) st.passed_on->push_back(address);
    if (g_callback != nullptr) {
        // The callback may read or change the text in place during the call.
        std::vector<char> text(address.begin(), address.end());
        text.push_back('\0');
        char* pointer = text.data();
        g_callback(&pointer, st.post_data, &config_of_thread(), st.web, &st.first);
    }
}

// Reads a decimal number the way the runtime's formatted scan reads "%d"
// (leading white space, a sign, at least one digit), clamped to the range of
// int. Advances `p` past it; false when there is no number.
bool scan_int(const char*& p, int* value) {
    const char* q = p;
    while (*q == ' ' || (*q >= '\t' && *q <= '\r')) ++q;
    bool negative = false;
    if (*q == '+' || *q == '-') negative = *q++ == '-';
    if (*q < '0' || *q > '9') return false;
    int64_t v = 0;
    while (*q >= '0' && *q <= '9') {
        if (v < int64_t{1} << 40) v = v * 10 + (*q - '0');
        ++q;
    }
    if (negative) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    *value = static_cast<int>(v);
    p = q;
    return true;
}

bool scan_literal(const char*& p, char c) {
    if (*p != c) return false;
    ++p;
    return true;
}

// The numeric forms of a set, tried in order: "0%d-%d;%d", "%d-%d;%d",
// "0%d-%d", "%d-%d". A form fits when all its numbers are read.
struct NumberSet {
    int from = 0;
    int to = 0;
    int step = 1;
    bool padded = false;
};

bool scan_number_set(const std::string& content, NumberSet* out) {
    for (int form = 0; form < 4; ++form) {
        bool padded = form == 0 || form == 2;
        bool stepped = form < 2;
        const char* p = content.c_str();
        NumberSet n;
        n.padded = padded;
        if (padded && !scan_literal(p, '0')) continue;
        if (!scan_int(p, &n.from)) continue;
        if (!scan_literal(p, '-')) continue;
        if (!scan_int(p, &n.to)) continue;
        if (stepped) {
            if (!scan_literal(p, ';')) continue;
            if (!scan_int(p, &n.step)) continue;
        }
        *out = n;
        return true;
    }
    return false;
}

int decimal_length(int64_t v) {
    char text[24];
    return std::snprintf(text, sizeof text, "%lld", static_cast<long long>(v));
}

// Zeros shared at the front: the positions at which the part before the
// first "-" and the part after it both have the digit 0.
int shared_leading_zeros(const std::string& content) {
    size_t dash = content.find('-');
    if (dash == std::string::npos) return 0;
    int zeros = 0;
    for (size_t i = 0; i < dash && dash + 1 + i < content.size(); ++i) {
        if (content[i] != '0' || content[dash + 1 + i] != '0') break;
        ++zeros;
    }
    return zeros;
}

void expand_url_pattern(const std::string& tpl, int position, int out, RepeatStack groups,
                        RepeatStack sets, int group_depth, int set_depth);

// Counts the generator calls active; too deep a nesting abandons the address.
class NestingGuard {
public:
    NestingGuard() { ++t_state.nesting; }
    ~NestingGuard() { --t_state.nesting; }
    bool too_deep() const { return t_state.nesting > kMaxNesting; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
};

// Counts one generator call; true when the template is to be abandoned
// (its work bound reached, or the program asked to stop).
bool out_of_work() {
    TemplateState& st = t_state;
    if (st.abandoned) return true;
    ++st.steps;
    if (st.steps > g_max_steps) {
        st.abandoned = true;
        print_error("Sablona adresy vyzaduje prilis mnoho prace; po %lld krocich bylo jeji "
                    "rozvijeni ukonceno a dalsi adresy nebudou vygenerovany.\n",
                    static_cast<long long>(g_max_steps));
        return true;
    }
    if ((st.steps & (kStopCheckEvery - 1)) == 1 && g_stop_check != nullptr && g_stop_check()) {
        st.abandoned = true;
        return true;
    }
    return false;
}

void report_nesting() {
    TemplateState& st = t_state;
    st.spoiled = true;
    if (!st.nesting_reported) {
        st.nesting_reported = true;
        print_error("Sablona adresy je vnorena prilis hluboko; cast adres nebude "
                    "vygenerovana.\n");
    }
}

// "[...]" at `position`; `close` is the position of its "]".
void expand_set(const std::string& tpl, int position, int close, int out,
                const RepeatStack& groups, const RepeatStack& sets, int group_depth,
                int set_depth) {
    std::string content = tpl.substr(static_cast<size_t>(position) + 1,
                                     static_cast<size_t>(close - position - 1));
    int rest = close + 1;

    auto each_byte = [&] {
        for (char c : content) {
            if (c == '\\') continue;
            if (put_byte(out, c)) expand_url_pattern(tpl, rest, out + 1, groups, sets, group_depth, set_depth);
        }
    };

    // A list of bytes.
    if (content.find('-') == std::string::npos || content.find("\\-") != std::string::npos) {
        each_byte();
        return;
    }

    // Numbers.
    NumberSet numbers;
    if (scan_number_set(content, &numbers)) {
        if (numbers.from > numbers.to) {
            expand_url_pattern(tpl, rest, out, groups, sets, group_depth, set_depth);
            return;
        }
        // A step of 0 or below would never reach the end: count by ones.
        int64_t step = numbers.step > 0 ? numbers.step : 1;
        int zeros = shared_leading_zeros(content);
        int width = decimal_length(numbers.to);
        for (int64_t v = numbers.from; v <= numbers.to; v += step) {
            std::string text = std::to_string(v);
            if (numbers.padded) {
                int pad = zeros + width - static_cast<int>(text.size());
                if (pad > 0) text.insert(0, static_cast<size_t>(pad), '0');
            }
            // A number that does not fit costs work too: a range may reach
            // the int limit, and none of its later numbers is shorter.
            if (put(out, text.data(), text.size()))
                expand_url_pattern(tpl, rest, out + static_cast<int>(text.size()), groups, sets,
                                   group_depth, set_depth);
            else
                (void)out_of_work();
            if (t_state.abandoned) break;
        }
        return;
    }

    // A range of bytes "x-y". Content in which only the first byte reads
    // (such as "a-" or "ab-c") is no range: its bytes are a list.
    if (content.size() < 3 || content[1] != '-') {
        each_byte();
        return;
    }
    unsigned first = static_cast<unsigned char>(content[0]);
    unsigned last = static_cast<unsigned char>(content[2]);
    if (first > last) {
        expand_url_pattern(tpl, rest, out, groups, sets, group_depth, set_depth);
        return;
    }
    for (unsigned c = first; c <= last; ++c) {
        if (put_byte(out, static_cast<char>(c)))
            expand_url_pattern(tpl, rest, out + 1, groups, sets, group_depth, set_depth);
    }
}

// "{...}" at `position`; `close` is the position of its "}". False when the
// template is abandoned here (nothing is passed on from this call).
bool expand_repeat(const std::string& tpl, int position, int close, int out, RepeatStack groups,
                   RepeatStack sets, int group_depth, int set_depth) {
    std::string content = tpl.substr(static_cast<size_t>(position) + 1,
                                     static_cast<size_t>(close - position - 1));
    int rest = close + 1;

    // The item repeated: the group just closed when ")" stands right before
    // "{", else the set just closed after "]". Anything else repeats nothing.
    char before = position > 0 ? tpl[static_cast<size_t>(position) - 1] : '\0';
    RepeatStack* stack = nullptr;
    int index = 0;
    if (before == ')') {
        stack = &groups;
        index = group_depth + 1;
    } else if (before == ']') {
        stack = &sets;
        index = set_depth + 1;
    } else {
        return false;
    }
    RepeatEntry* item = stack->at(index);
    // A ")" or "]" without its opener (also one after an item that was closed
    // earlier) repeats nothing.
    if (item == nullptr || item->start < 0 || item->close != position - 1) return false;
    int item_start = item->start;
    int item_out_start = item->out_start;

    bool range = content.find('-') != std::string::npos;
    const char* p = content.c_str();
    int m = 0;
    int n = 0;
    if (!range) {
        if (!scan_int(p, &n)) return false;
        if (item->counter < n - 1) {
            ++item->counter;
            expand_url_pattern(tpl, item_start, out, groups, sets, group_depth, set_depth);
        } else {
            item->counter = 0;
            expand_url_pattern(tpl, rest, out, groups, sets, group_depth, set_depth);
        }
        return true;
    }

    if (!scan_int(p, &m) || !scan_literal(p, '-') || !scan_int(p, &n)) return false;
    if (m > n) {
        expand_url_pattern(tpl, rest, out, groups, sets, group_depth, set_depth);
        return true;
    }
    int kept = item->counter;
    bool ran_again = false;
    for (int64_t k = m; k <= n; ++k) {
        item = stack->at(index);
        if (item->counter < k - 1) {
            // Running the item once more gives every longer count. Each later
            // count would run exactly the same expansion again, which only
            // repeats addresses already passed on and grows with the factorial
            // of the count range, so it runs once.
            if (ran_again) break;
            ran_again = true;
            ++item->counter;
            expand_url_pattern(tpl, item_start, out, groups, sets, group_depth, set_depth);
        } else {
            item->counter = 0;
            if (m == 0 && k == 0 && out > 0) {
                // Count 0: take back the item's copy: all it wrote, which is
                // more than one byte for a longer group or a number.
                int from = item_out_start >= 0 && item_out_start < out ? item_out_start : out - 1;
                TemplateState& st = t_state;
                std::string taken(st.current.data() + from, static_cast<size_t>(out - from));
                std::memset(st.current.data() + from, 0, taken.size());
                expand_url_pattern(tpl, rest, from, groups, sets, group_depth, set_depth);
                std::memcpy(st.current.data() + from, taken.data(), taken.size());
            } else {
                expand_url_pattern(tpl, rest, out, groups, sets, group_depth, set_depth);
            }
        }
        stack->at(index)->counter = kept;
    }
    return true;
}

void expand_url_pattern(const std::string& tpl, int position, int out, RepeatStack groups,
                        RepeatStack sets, int group_depth, int set_depth) {
    TemplateState& st = t_state;
    NestingGuard guard;
    if (out_of_work()) return;
    if (guard.too_deep()) {
        report_nesting();
        return;
    }

    // The address is assembled afresh from `out` on.
    if (out >= 0 && out < kResultSize)
        std::memset(st.current.data() + out, 0, static_cast<size_t>(kResultSize - out));
    st.spoiled = false;

    const int length = static_cast<int>(tpl.size());
    while (position < length) {
        char c = tpl[static_cast<size_t>(position)];
        if (c == '\\' && position + 1 < length) {
            if (!put_byte(out, tpl[static_cast<size_t>(position) + 1])) return;
            ++out;
            position += 2;
        } else if (c == '(') {
            RepeatEntry* entry = groups.at(group_depth + 1);
            if (entry == nullptr) {
                report_nesting();
                return;
            }
            ++group_depth;
            entry->start = position;
            entry->out_start = out;
            expand_url_pattern(tpl, position + 1, out, groups, sets, group_depth, set_depth);
            break;
        } else if (c == ')') {
            // A stray ")" leaves the stack alone.
            if (group_depth > -1) {
                if (RepeatEntry* closed = groups.at(group_depth)) closed->close = position;
                --group_depth;
            }
            ++position;
        } else if (c == ']') {
            if (set_depth > -1) --set_depth;  // a stray "]" leaves the stack alone
            ++position;
        } else if (c == '[') {
            size_t close = tpl.find(']', static_cast<size_t>(position));
            if (close == std::string::npos) return;
            RepeatEntry* entry = sets.at(set_depth + 1);
            if (entry == nullptr) {
                report_nesting();
                return;
            }
            entry->start = position;
            entry->close = static_cast<int>(close);
            entry->out_start = out;
            expand_set(tpl, position, static_cast<int>(close), out, groups, sets, group_depth,
                       set_depth);
            break;
        } else if (c == '{') {
            size_t close = tpl.find('}', static_cast<size_t>(position));
            if (close == std::string::npos) return;
            if (!expand_repeat(tpl, position, static_cast<int>(close), out, groups, sets,
                               group_depth, set_depth))
                return;
            break;
        } else {
            if (!put_byte(out, c)) return;
            ++out;
            ++position;
        }
    }
    pass_on();
}

}  // namespace

// ------------------------------------------------------------------ macros

std::string macro_day(int mode) { return format_number(today().tm_mday, mode == 2 ? 2 : 1); }
std::string macro_yday(int mode) { return format_number(yesterday().tm_mday, mode == 2 ? 2 : 1); }
std::string macro_month(int mode) { return format_month(today(), mode); }
std::string macro_ymonth(int mode) { return format_month(yesterday(), mode); }
std::string macro_year(int) { return format_number(today().tm_year + 1900, 1); }
std::string macro_yyear(int) { return format_number(yesterday().tm_year + 1900, 1); }
std::string macro_shortyear(int) { return format_short_year(today()); }
std::string macro_yshortyear(int) { return format_short_year(yesterday()); }

void url_template_set_clock(TemplateClock clock) { g_clock = clock; }

void url_template_set_work_bound(int64_t calls) { g_max_steps = calls > 0 ? calls : kMaxSteps; }

void url_template_set_stop_check(TemplateStopCheck check) { g_stop_check = check; }

std::string expand_date_macros(std::string_view text) {
    std::string out(text);
    size_t at = 0;
    while ((at = out.find('$', at)) != std::string::npos) {
        if (at > 0 && out[at - 1] == '\\') {
            ++at;  // kept; the backslash later makes the "$" literal
            continue;
        }
        const MacroRow* row = nullptr;
        for (const MacroRow& r : kMacroTable) {
            if (out.compare(at, std::strlen(r.name), r.name) == 0) {
                row = &r;
                break;
            }
        }
        if (row == nullptr) {
            ++at;
            continue;
        }
        std::string value = row->value(row->mode);
        out.replace(at, std::strlen(row->name), value);
        at += value.size();
    }
    return out;
}

std::vector<std::string> for_each_pattern_url(const char* url_template, const char* post_data,
                                              PatternUrlCallback callback, char web) {
    std::vector<std::string> passed;
    if (url_template == nullptr) return passed;

    g_callback = callback;
    TemplateState& st = t_state;
    st.post_data = post_data;
    st.web = web;
    st.first = 1;
    st.previous.fill('\0');
    st.current.fill('\0');
    st.spoiled = false;
    st.nesting = 0;
    st.skipped = 0;
    st.nesting_reported = false;
    st.steps = 0;
    st.abandoned = false;
    st.passed_on = &passed;

    std::string tpl(url_template);
    percent_decode(tpl, nullptr, 1);
    tpl = expand_date_macros(tpl);
    // Positions in the template are ints; a configuration line is far shorter.
    if (tpl.size() < static_cast<size_t>(INT32_MAX / 2))
        expand_url_pattern(tpl, 0, 0, RepeatStack{}, RepeatStack{}, -1, -1);

    if (st.skipped > 1)
        print_error("Ze sablony bylo vynechano %lld prilis dlouhych adres.\n",
                    static_cast<long long>(st.skipped));
    st.passed_on = nullptr;
    return passed;
}
