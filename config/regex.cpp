// Compiler and matcher of the configuration's regular expressions.
//
// The compiler is a recursive-descent parser run twice over the pattern: the
// first pass only counts the program's size, the second writes the nodes.
// The matcher is a backtracking interpreter of the node program that keeps its
// choice points on an explicit heap stack (no recursion on the machine stack,
// whatever the subject), remembers the (node, position) states it has already
// explored so that nested repeats cannot explode, and gives up with "no match"
// past a fixed work bound.
#include "config/regex.h"

#include <cstring>
#include <memory>

namespace {

constexpr int kMaxGroups = 10;          // group numbers 1..9; slot 0 is the whole match
constexpr size_t kMaxProgram = 32767;   // a program of this size or more is refused
constexpr const char kSpecial[] = "^$.[()|?+*\\";

// Properties that each parse routine reports about what it parsed.
constexpr int kWorst = 0;         // nothing known
constexpr int kHasWidth = 1;      // matches only non-empty text
constexpr int kSimple = 2;        // exactly one byte wide
constexpr int kStarStart = 4;     // begins with a "*" or "?" piece

bool is_repeat(char c) { return c == '*' || c == '+' || c == '?'; }

// ---------------------------------------------------------------- compiling

// Working state of one compilation; on the compiling thread's stack.
struct Compiler {
    const char* parse = nullptr;  // current position in the pattern
    int group_count = 1;          // next group number
    bool emitting = false;        // false: pass 1 (counting); true: pass 2
    size_t size = 0;              // pass 1: bytes counted
    std::vector<unsigned char>* out = nullptr;  // pass 2: the program
    bool too_big = false;

    size_t here() const { return emitting ? out->size() : size; }

    void emit_byte(unsigned char b) {
        if (emitting)
            out->push_back(b);
        else
            ++size;
    }

    size_t emit_node(unsigned char kind) {
        size_t at = here();
        emit_byte(kind);
        emit_byte(0);
        emit_byte(0);
        return at;
    }

    unsigned char kind(size_t node) const { return (*out)[node]; }

    // Next node of `node`, or 0 when it has none (offset 0 is the sign byte,
    // never a node).
    size_t next_of(size_t node) const {
        unsigned offset = (unsigned((*out)[node + 1]) << 8) | (*out)[node + 2];
        if (offset == 0) return 0;
        return kind(node) == RX_BACK ? node - offset : node + offset;
    }

    // Links the last node of the chain that starts at `chain` to `target`.
    void link_tail(size_t chain, size_t target) {
        if (!emitting) return;
        size_t last = chain;
        for (size_t n = next_of(last); n != 0; n = next_of(last)) last = n;
        size_t offset = kind(last) == RX_BACK ? last - target : target - last;
        if (offset > 0xFFFF) {  // cannot happen below the size limit; refuse anyway
            too_big = true;
            return;
        }
        (*out)[last + 1] = static_cast<unsigned char>(offset >> 8);
        (*out)[last + 2] = static_cast<unsigned char>(offset & 0xFF);
    }

    // link_tail on the body of a branch; nothing for other nodes.
    void link_body_tail(size_t node, size_t target) {
        if (!emitting || node == 0 || kind(node) != RX_BRANCH) return;
        link_tail(node + 3, target);
    }

    // Puts a node of `kind` in front of the code that begins at `at`.
    void insert_node(unsigned char node_kind, size_t at) {
        if (!emitting) {
            size += 3;
            return;
        }
        unsigned char head[3] = {node_kind, 0, 0};
        out->insert(out->begin() + static_cast<std::ptrdiff_t>(at), head, head + 3);
    }

    size_t alternation(bool in_group, int* flags);
    size_t alternative(int* flags);
    size_t piece(int* flags);
    size_t atom(int* flags);
    size_t set(int* flags);
};

constexpr size_t kFail = static_cast<size_t>(-1);

// A whole pattern, or the inside of a group (after its "(").
size_t Compiler::alternation(bool in_group, int* flags) {
    *flags = kHasWidth;
    size_t head = kFail;
    int group = 0;
    if (in_group) {
        if (group_count >= kMaxGroups) return kFail;
        group = group_count++;
        head = emit_node(static_cast<unsigned char>(RX_OPEN + group));
    }

    int sub = 0;
    size_t branch = alternative(&sub);
    if (branch == kFail) return kFail;
    if (head != kFail)
        link_tail(head, branch);
    else
        head = branch;
    if (!(sub & kHasWidth)) *flags &= ~kHasWidth;
    *flags |= sub & kStarStart;

    while (*parse == '|') {
        ++parse;
        branch = alternative(&sub);
        if (branch == kFail) return kFail;
        link_tail(head, branch);
        if (!(sub & kHasWidth)) *flags &= ~kHasWidth;
        *flags |= sub & kStarStart;
    }

    size_t closer = emit_node(static_cast<unsigned char>(in_group ? RX_CLOSE + group : int{RX_END}));
    link_tail(head, closer);
    if (emitting) {
        for (size_t b = head; b != 0; b = next_of(b)) link_body_tail(b, closer);
    }

    if (in_group) {
        if (*parse++ != ')') return kFail;  // group without its ")"
    } else if (*parse != '\0') {
        return kFail;  // a stray ")" or other rest
    }
    return head;
}

// One alternative: a branch node and its pieces.
size_t Compiler::alternative(int* flags) {
    *flags = kWorst;
    size_t branch = emit_node(RX_BRANCH);
    size_t chain = kFail;
    while (*parse != '\0' && *parse != '|' && *parse != ')') {
        int sub = 0;
        size_t latest = piece(&sub);
        if (latest == kFail) return kFail;
        *flags |= sub & kHasWidth;
        if (chain == kFail)
            *flags |= sub & kStarStart;
        else
            link_tail(chain, latest);
        chain = latest;
    }
    if (chain == kFail) emit_node(RX_EMPTY);
    return branch;
}

// An atom with its optional repeat sign.
size_t Compiler::piece(int* flags) {
    int sub = 0;
    size_t at = atom(&sub);
    if (at == kFail) return kFail;

    char op = *parse;
    if (!is_repeat(op)) {
        *flags = sub;
        return at;
    }
    if (!(sub & kHasWidth) && op != '?') return kFail;  // "*" or "+" on what may be empty
    *flags = op != '+' ? (kWorst | kStarStart) : (kWorst | kHasWidth);

    if (op == '*' && (sub & kSimple)) {
        insert_node(RX_STAR, at);
    } else if (op == '*') {
        // branch(atom, back to the branch), branch(empty)
        insert_node(RX_BRANCH, at);
        link_body_tail(at, emit_node(RX_BACK));
        link_body_tail(at, at);
        link_tail(at, emit_node(RX_BRANCH));
        link_tail(at, emit_node(RX_EMPTY));
    } else if (op == '+' && (sub & kSimple)) {
        insert_node(RX_PLUS, at);
    } else if (op == '+') {
        // atom, branch(back to the atom), branch(empty)
        size_t loop = emit_node(RX_BRANCH);
        link_tail(at, loop);
        link_tail(emit_node(RX_BACK), at);
        link_tail(loop, emit_node(RX_BRANCH));
        link_tail(at, emit_node(RX_EMPTY));
    } else {
        // "?": branch(atom), branch(empty)
        insert_node(RX_BRANCH, at);
        link_tail(at, emit_node(RX_BRANCH));
        size_t empty = emit_node(RX_EMPTY);
        link_tail(at, empty);
        link_body_tail(at, empty);
    }
    ++parse;
    if (is_repeat(*parse)) return kFail;  // two repeat signs in a row
    return at;
}

size_t Compiler::set(int* flags) {
    size_t node;
    if (*parse == '^') {
        node = emit_node(RX_NOT_IN_SET);
        ++parse;
    } else {
        node = emit_node(RX_IN_SET);
    }
    if (*parse == ']' || *parse == '-') emit_byte(static_cast<unsigned char>(*parse++));
    while (*parse != '\0' && *parse != ']') {
        if (*parse == '-') {
            ++parse;
            if (*parse == ']' || *parse == '\0') {
                emit_byte('-');
            } else {
                // Bytes compare unsigned, so ranges over 0x80..0xFF work.
                unsigned from = static_cast<unsigned char>(parse[-2]) + 1u;
                unsigned to = static_cast<unsigned char>(parse[0]);
                if (from > to + 1) return kFail;  // end below start
                for (; from <= to; ++from) emit_byte(static_cast<unsigned char>(from));
                ++parse;
            }
        } else {
            emit_byte(static_cast<unsigned char>(*parse++));
        }
    }
    emit_byte('\0');
    if (*parse != ']') return kFail;  // set without its "]"
    ++parse;
    *flags |= kHasWidth | kSimple;
    return node;
}

size_t Compiler::atom(int* flags) {
    *flags = kWorst;
    size_t node;
    char c = *parse++;
    switch (c) {
    case '^':
        return emit_node(RX_SUBJECT_START);
    case '$':
        return emit_node(RX_SUBJECT_END);
    case '.':
        *flags |= kHasWidth | kSimple;
        return emit_node(RX_ANY_BYTE);
    case '[':
        return set(flags);
    case '(': {
        int sub = 0;
        node = alternation(true, &sub);
        if (node == kFail) return kFail;
        *flags |= sub & (kHasWidth | kStarStart);
        return node;
    }
    case '\0':
    case '|':
    case ')':
        return kFail;  // not reached: the alternative stops before these
    case '?':
    case '+':
    case '*':
        return kFail;  // a repeat sign with nothing before it
    case '\\':
        if (*parse == '\0') return kFail;  // backslash at the very end
        node = emit_node(RX_LITERAL);
        emit_byte(static_cast<unsigned char>(*parse++));
        emit_byte('\0');
        *flags |= kHasWidth | kSimple;
        return node;
    default: {
        --parse;
        size_t len = std::strcspn(parse, kSpecial);
        // In "ab*" only the b repeats: leave the run's last byte to a literal of its own.
        if (len > 1 && is_repeat(parse[len])) --len;
        *flags |= kHasWidth;
        if (len == 1) *flags |= kSimple;
        node = emit_node(RX_LITERAL);
        for (size_t i = 0; i < len; ++i) emit_byte(static_cast<unsigned char>(*parse++));
        emit_byte('\0');
        return node;
    }
    }
}

// ----------------------------------------------------------------- matching

// Reads a node of a (trusted, self-made) program.
struct Program {
    const unsigned char* code;
    size_t length;

    unsigned char kind(size_t node) const { return code[node]; }
    size_t next_of(size_t node) const {
        unsigned offset = (unsigned(code[node + 1]) << 8) | code[node + 2];
        if (offset == 0) return 0;
        return code[node] == RX_BACK ? node - offset : node + offset;
    }
    static size_t body(size_t node) { return node + 3; }
    const unsigned char* operand(size_t node) const { return code + node + 3; }
};

// A choice point: an alternative still to try (node is a branch), or the
// next repeat count still to try (node is a star or plus, aux the count).
struct Choice {
    uint32_t node;
    uint32_t aux;
    size_t pos;
};

// Working state of one regex_match call; on the caller's stack (the vectors'
// storage on the heap), so threads share nothing but the read-only program.
class Matcher {
public:
    Matcher(const Program& prog, const unsigned char* subject, size_t length)
        : prog_(prog), s_(subject), n_(length) {}

    // 1 match, 0 no match, -1 gave up (work bound).
    int attempt(size_t start);

private:
    enum class Seen { fresh, explored };
    // What one node did: the subject goes on matching, this path failed, or
    // the end node was reached.
    enum class Step { on, failed, matched };
    Step step(size_t& scan, size_t& pos);
    // Resumes at the latest choice point: 1 resumed, 0 none left, -1 gave up.
    int backtrack(size_t& scan, size_t& pos);
    Seen visit(size_t node, size_t pos);
    size_t count_repeats(size_t operand_node, size_t pos, size_t* steps_taken) const;
    bool take_star(const Choice& c, size_t* scan, size_t* pos);

    const Program& prog_;
    const unsigned char* s_;
    size_t n_;
    std::vector<Choice> stack_;
    int64_t steps_ = 0;

    // Explored states, built once the search has become long: index of each
    // memo-worthy node, and one bit per (such node, position).
    bool memo_ready_ = false;
    bool memo_off_ = false;
    std::vector<int32_t> memo_index_;
    std::vector<uint64_t> memo_bits_;
    size_t memo_nodes_ = 0;
};

constexpr int64_t kMemoAfterSteps = 100'000;     // short searches need no memo
constexpr size_t kMemoMaxBits = size_t(1) << 28; // 32 MB of state bits at most
constexpr size_t kMaxChoices = size_t(1) << 22;  // 64 MB of choice points at most

// Whether (node, pos) was reached before in this call. Such a state has been
// explored to its end without a match (or is being explored further up the
// same path, where going round again finds nothing new), so it is cut off.
Matcher::Seen Matcher::visit(size_t node, size_t pos) {
    if (memo_off_) return Seen::fresh;
    if (!memo_ready_) {
        if (steps_ < kMemoAfterSteps) return Seen::fresh;
        memo_ready_ = true;
        memo_index_.assign(prog_.length, -1);
        size_t at = 1;
        while (at + 3 <= prog_.length) {
            unsigned char k = prog_.kind(at);
            size_t next = prog_.next_of(at);
            bool chain_head = k == RX_BRANCH && next != 0 && prog_.kind(next) == RX_BRANCH;
            if (chain_head || k == RX_STAR || k == RX_PLUS)
                memo_index_[at] = static_cast<int32_t>(memo_nodes_++);
            at += 3;
            if (k == RX_IN_SET || k == RX_NOT_IN_SET || k == RX_LITERAL)
                at += std::strlen(reinterpret_cast<const char*>(prog_.code + at)) + 1;
        }
        size_t bits = memo_nodes_ * (n_ + 1);
        if (memo_nodes_ == 0 || bits / memo_nodes_ != n_ + 1 || bits > kMemoMaxBits) {
            memo_off_ = true;
            return Seen::fresh;
        }
        memo_bits_.assign((bits + 63) / 64, 0);
    }
    int32_t index = memo_index_[node];
    if (index < 0) return Seen::fresh;
    size_t bit = static_cast<size_t>(index) * (n_ + 1) + pos;
    uint64_t mask = uint64_t(1) << (bit % 64);
    if (memo_bits_[bit / 64] & mask) return Seen::explored;
    memo_bits_[bit / 64] |= mask;
    return Seen::fresh;
}

// How many times in a row the single-byte node fits from `pos`.
size_t Matcher::count_repeats(size_t node, size_t pos, size_t* steps_taken) const {
    size_t count = 0;
    switch (prog_.kind(node)) {
    case RX_ANY_BYTE:
        count = n_ - pos;
        break;
    case RX_LITERAL: {
        unsigned char b = prog_.operand(node)[0];
        while (pos + count < n_ && s_[pos + count] == b) ++count;
        break;
    }
    case RX_IN_SET:
    case RX_NOT_IN_SET: {
        bool member[256] = {};
        for (const unsigned char* m = prog_.operand(node); *m; ++m) member[*m] = true;
        bool want = prog_.kind(node) == RX_IN_SET;
        while (pos + count < n_ && member[s_[pos + count]] == want) ++count;
        break;
    }
    default:
        break;  // the compiler puts only single-byte nodes under star and plus
    }
    *steps_taken = count / 16 + 1;
    return count;
}

// Takes the largest repeat count not above c.aux that may lead on; pushes the
// remaining counts back as a choice. False when no count is left.
bool Matcher::take_star(const Choice& c, size_t* scan, size_t* pos) {
    size_t star = c.node;
    size_t minimum = prog_.kind(star) == RX_STAR ? 0 : 1;
    size_t next = prog_.next_of(star);
    // When a literal follows, only counts that leave its first byte next can lead on.
    int wanted = next != 0 && prog_.kind(next) == RX_LITERAL ? prog_.operand(next)[0] : -1;
    size_t count = c.aux;
    for (;;) {
        if (count < minimum || count == static_cast<size_t>(-1)) return false;
        ++steps_;
        if (wanted < 0 || (c.pos + count < n_ && s_[c.pos + count] == wanted)) break;
        --count;
    }
    if (count > minimum) stack_.push_back({c.node, static_cast<uint32_t>(count - 1), c.pos});
    *scan = next;
    *pos = c.pos + count;
    return true;
}

Matcher::Step Matcher::step(size_t& scan, size_t& pos) {
    bool failed = false;
    unsigned char kind = prog_.kind(scan);
    size_t next = prog_.next_of(scan);
    switch (kind) {
    case RX_END:
        return Step::matched;
    case RX_SUBJECT_START:
        failed = pos != 0;
        break;
    case RX_SUBJECT_END:
        failed = pos != n_;
        break;
    case RX_ANY_BYTE:
        if (pos >= n_)
            failed = true;
        else
            ++pos;
        break;
    case RX_IN_SET:
    case RX_NOT_IN_SET: {
        if (pos >= n_) {
            failed = true;
            break;
        }
        const char* members = reinterpret_cast<const char*>(prog_.operand(scan));
        bool in = std::memchr(members, s_[pos], std::strlen(members)) != nullptr;
        if (in != (kind == RX_IN_SET))
            failed = true;
        else
            ++pos;
        break;
    }
    case RX_LITERAL: {
        const unsigned char* lit = prog_.operand(scan);
        size_t len = std::strlen(reinterpret_cast<const char*>(lit));
        if (pos >= n_ || s_[pos] != lit[0] || n_ - pos < len ||
            std::memcmp(s_ + pos, lit, len) != 0)
            failed = true;
        else
            pos += len;
        break;
    }
    case RX_BRANCH:
        if (next == 0 || prog_.kind(next) != RX_BRANCH) {
            next = Program::body(scan);  // a single alternative: just its body
        } else if (visit(scan, pos) == Seen::explored) {
            failed = true;
        } else {
            stack_.push_back({static_cast<uint32_t>(next), 0, pos});
            next = Program::body(scan);
        }
        break;
    case RX_STAR:
    case RX_PLUS: {
        if (visit(scan, pos) == Seen::explored) {
            failed = true;
            break;
        }
        size_t work = 0;
        size_t count = count_repeats(Program::body(scan), pos, &work);
        steps_ += static_cast<int64_t>(work);
        Choice c{static_cast<uint32_t>(scan), 0, pos};
        if (count > UINT32_MAX) count = UINT32_MAX;
        c.aux = static_cast<uint32_t>(count);
        if (!take_star(c, &next, &pos)) failed = true;
        break;
    }
    case RX_BACK:
    case RX_EMPTY:
        break;
    default:
        if (kind > RX_OPEN && kind < RX_OPEN + kMaxGroups) break;
        if (kind > RX_CLOSE && kind < RX_CLOSE + kMaxGroups) break;
        failed = true;  // unknown node: treat as a dead end
        break;
    }
    scan = next;
    return failed ? Step::failed : Step::on;
}

int Matcher::backtrack(size_t& scan, size_t& pos) {
    for (;;) {
        if (stack_.empty()) return 0;
        Choice c = stack_.back();
        stack_.pop_back();
        if (++steps_ > kRegexStepLimit) return -1;
        if (prog_.kind(c.node) == RX_BRANCH) {
            size_t following = prog_.next_of(c.node);
            if (following != 0 && prog_.kind(following) == RX_BRANCH)
                stack_.push_back({static_cast<uint32_t>(following), 0, c.pos});
            scan = Program::body(c.node);
            pos = c.pos;
            return 1;
        }
        if (take_star(c, &scan, &pos)) return 1;
    }
}

int Matcher::attempt(size_t start) {
    stack_.clear();
    size_t scan = 1;  // the first node, after the sign byte
    size_t pos = start;

    for (;;) {
        if (++steps_ > kRegexStepLimit) return -1;
        Step outcome = Step::failed;  // a chain that ends without the end node
        if (scan != 0 && scan + 3 <= prog_.length) outcome = step(scan, pos);
        if (outcome == Step::matched) return 1;
        if (stack_.size() > kMaxChoices) return -1;
        if (outcome == Step::failed) {
            int resumed = backtrack(scan, pos);
            if (resumed <= 0) return resumed;
        }
    }
}

}  // namespace

Regex* regex_compile(const char* pattern) {
    if (pattern == nullptr) return nullptr;

    // Pass 1: check the syntax and count the program's size.
    Compiler counter;
    counter.parse = pattern;
    counter.emit_byte(kRegexSign);
    int flags = 0;
    if (counter.alternation(false, &flags) == kFail) return nullptr;
    if (counter.size >= kMaxProgram) return nullptr;

    auto re = std::make_unique<Regex>();
    re->has_special = std::strpbrk(pattern, kSpecial) != nullptr ? 1 : 0;
    size_t pattern_length = std::strlen(pattern);
    re->pattern.assign(pattern, pattern + pattern_length + 1);

    // Pass 2: the same parse, writing the nodes.
    re->program.reserve(counter.size);
    Compiler writer;
    writer.parse = pattern;
    writer.emitting = true;
    writer.out = &re->program;
    writer.emit_byte(kRegexSign);
    if (writer.alternation(false, &flags) == kFail || writer.too_big) return nullptr;

    // Hints that let most subjects be rejected without the interpreter.
    Program prog{re->program.data(), re->program.size()};
    size_t scan = 1;  // the first branch
    size_t after = prog.next_of(scan);
    if (after != 0 && prog.kind(after) == RX_END) {  // a single top-level alternative
        scan = Program::body(scan);
        if (prog.kind(scan) == RX_LITERAL)
            re->first_char = prog.operand(scan)[0];
        else if (prog.kind(scan) == RX_SUBJECT_START)
            re->anchored = 1;
        if (flags & kStarStart) {
            const unsigned char* longest = nullptr;
            size_t longest_length = 0;
            for (; scan != 0; scan = prog.next_of(scan)) {
                if (prog.kind(scan) != RX_LITERAL) continue;
                size_t len = std::strlen(reinterpret_cast<const char*>(prog.operand(scan)));
                if (len >= longest_length) {
                    longest = prog.operand(scan);
                    longest_length = len;
                }
            }
            re->must_text = reinterpret_cast<const char*>(longest);
            re->must_length = static_cast<int>(longest_length);
        }
    }
    return re.release();
}

void regex_free(Regex* re) { std::unique_ptr<Regex> owned(re); }

int regex_match(const Regex* re, const char* subject) {
    if (re == nullptr || subject == nullptr) return 0;

    if (!re->has_special) {
        const char* text = re->pattern.empty() ? "" : re->pattern.data();
        return std::strstr(subject, text) != nullptr ? 1 : 0;
    }
    if (re->program.size() < 4 || re->program[0] != kRegexSign) return 0;

    size_t n = std::strlen(subject);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(subject);

    if (re->must_text != nullptr && re->must_length > 0) {
        size_t len = static_cast<size_t>(re->must_length);
        const char* at = subject;
        bool found = false;
        while ((at = std::strchr(at, re->must_text[0])) != nullptr) {
            if (std::strncmp(at, re->must_text, len) == 0) {
                found = true;
                break;
            }
            ++at;
        }
        if (!found) return 0;
    }

    Program prog{re->program.data(), re->program.size()};
    Matcher matcher(prog, s, n);

    if (re->anchored) return matcher.attempt(0) == 1 ? 1 : 0;

    if (re->first_char != 0) {
        const void* at = s;
        size_t from = 0;
        while (from < n && (at = std::memchr(s + from, re->first_char, n - from)) != nullptr) {
            size_t start = static_cast<size_t>(static_cast<const unsigned char*>(at) - s);
            int r = matcher.attempt(start);
            if (r != 0) return r == 1 ? 1 : 0;
            from = start + 1;
        }
        return 0;
    }

    for (size_t start = 0; start <= n; ++start) {
        int r = matcher.attempt(start);
        if (r != 0) return r == 1 ? 1 : 0;
    }
    return 0;
}
