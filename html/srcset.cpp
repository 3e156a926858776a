#include "html/srcset.h"

namespace {

// The whitespace of HTML.
bool srcset_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool digit(char c) { return c >= '0' && c <= '9'; }

// One or more digits, not all of them zeros: a width or height above 0.
bool positive_integer(std::string_view text)
{
    bool nonzero = false;
    for (const char c : text) {
        if (!digit(c)) return false;
        nonzero = nonzero || c != '0';
    }
    return nonzero;
}

// A floating-point number as HTML writes one ("-1", "1.5", ".5", "2e1")
// that is not below zero.
bool density_number(std::string_view text)
{
    std::size_t i = 0;
    const bool minus = i < text.size() && text[i] == '-';
    if (minus) ++i;
    bool nonzero = false;
    std::size_t digits = 0;
    for (; i < text.size() && digit(text[i]); ++i, ++digits) nonzero = nonzero || text[i] != '0';
    if (i < text.size() && text[i] == '.') {
        std::size_t fraction = 0;
        for (++i; i < text.size() && digit(text[i]); ++i, ++fraction) nonzero = nonzero || text[i] != '0';
        if (fraction == 0) return false;
        digits += fraction;
    }
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
        std::size_t exponent = 0;
        for (; i < text.size() && digit(text[i]); ++i) ++exponent;
        if (exponent == 0) return false;
    }
    return i == text.size() && !(minus && nonzero);
}

// Whether a browser takes a candidate with these descriptors: at most one
// width ("480w") or one density ("2x"), and a height ("300h") only with a
// width.
bool descriptors_taken(const std::vector<std::string_view>& descriptors)
{
    bool width = false;
    bool density = false;
    bool height = false;
    for (const std::string_view d : descriptors) {
        const std::string_view number = d.substr(0, d.size() - 1);
        switch (d.back()) {
        case 'w':
            if (width || density || !positive_integer(number)) return false;
            width = true;
            break;
        case 'x':
            if (width || density || height || !density_number(number)) return false;
            density = true;
            break;
        case 'h':
            if (height || density || !positive_integer(number)) return false;
            height = true;
            break;
        default:
            return false;
        }
    }
    return !height || width;
}

// Reads the descriptors of one candidate from `pos` (after its address) up
// to the comma that ends the candidate, or the value's end; returns where
// the next candidate is looked for. A descriptor runs to whitespace, and
// parentheses hold whitespace and commas within it.
std::size_t read_descriptors(std::string_view value, std::size_t pos, std::vector<std::string_view>& descriptors)
{
    enum class State { In, Parens, After } state = State::In;
    while (pos < value.size() && srcset_space(value[pos])) ++pos;
    std::size_t begin = pos;
    auto finish = [&](std::size_t end) {
        if (end > begin) descriptors.push_back(value.substr(begin, end - begin));
    };
    for (; pos < value.size(); ++pos) {
        const char c = value[pos];
        if (state == State::In) {
            if (srcset_space(c)) {
                finish(pos);
                state = State::After;
            } else if (c == ',') {
                finish(pos);
                return pos + 1;
            } else if (c == '(') {
                state = State::Parens;
            }
        } else if (state == State::Parens) {
            if (c == ')') state = State::In;
        } else if (!srcset_space(c)) {
            state = State::In;
            begin = pos--;  // the byte opens the next descriptor: read again
        }
    }
    if (state != State::After) finish(pos);
    return pos;
}

}  // namespace

std::vector<SrcsetCandidate> srcset_candidates(std::string_view value)
{
    std::vector<SrcsetCandidate> candidates;
    std::vector<std::string_view> descriptors;
    std::size_t pos = 0;
    while (true) {
        while (pos < value.size() && (srcset_space(value[pos]) || value[pos] == ',')) ++pos;
        if (pos >= value.size()) return candidates;
        const std::size_t begin = pos;
        while (pos < value.size() && !srcset_space(value[pos])) ++pos;
        std::size_t end = pos;
        descriptors.clear();
        if (value[end - 1] == ',') {
            // "a.png," ends its candidate: the commas are no part of the address.
            while (value[end - 1] == ',') --end;
        } else {
            pos = read_descriptors(value, pos, descriptors);
        }
        if (descriptors_taken(descriptors)) candidates.push_back({begin, end - begin});
    }
}
