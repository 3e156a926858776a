#include "runtime/lzw.h"

#include <utility>

namespace {

// Bytes travel as symbols with the high bit flipped (the byte read as a
// signed value plus 128).
constexpr int symbol_of(unsigned char byte) { return byte ^ 0x80; }
constexpr char byte_of(int symbol) { return static_cast<char>(symbol ^ 0x80); }

constexpr int kCodeBits = 12;

}  // namespace

LzwEncoder::LzwEncoder() { code_value_.fill(-1); }

int LzwEncoder::find_match(int prefix, int symbol) const
{
    int i = prefix ^ (symbol << 4);
    // The table size is prime, so this step visits every slot.
    const int step = i == 0 ? 1 : kHashSlots - i;
    while (code_value_[i] != -1 && (prefix_code_[i] != prefix || append_symbol_[i] != symbol)) {
        i -= step;
        if (i < 0)
            i += kHashSlots;
    }
    return i;
}

void LzwEncoder::output_code(int code)
{
    codes_.push_back(static_cast<uint16_t>(code));
    bit_buffer_ |= static_cast<uint32_t>(code) << (32 - kCodeBits - bit_count_);
    bit_count_ += kCodeBits;
    while (bit_count_ >= 8) {
        out_.push_back(static_cast<char>(bit_buffer_ >> 24));
        out_.append(3, '\0');
        bit_buffer_ <<= 8;
        bit_count_ -= 8;
    }
}

void LzwEncoder::encode_string(std::string_view text)
{
    if (finished_)
        return;
    for (const char c : text) {
        const int symbol = symbol_of(static_cast<unsigned char>(c));
        if (first_) {
            string_code_ = symbol;
            first_ = false;
            continue;
        }
        const int i = find_match(string_code_, symbol);
        if (code_value_[i] != -1) {
            string_code_ = code_value_[i];
            continue;
        }
        // A full table stays as it is: the coding goes on with it.
        if (next_code_ <= LZW_LAST_CODE) {
            code_value_[i] = next_code_++;
            prefix_code_[i] = string_code_;
            append_symbol_[i] = static_cast<uint8_t>(symbol);
        }
        output_code(string_code_);
        string_code_ = symbol;
    }
}

void LzwEncoder::finish()
{
    if (finished_)
        return;
    finished_ = true;
    if (!first_)
        output_code(string_code_);
    output_code(LZW_END_CODE);
    // Pushes the end code's last bits out; its own bits stay behind.
    output_code(0);
}

std::string LzwEncoder::take_output()
{
    std::string out;
    out.swap(out_);
    return out;
}

LzwDecoder::LzwDecoder(std::string file) : in_(std::move(file)) {}

int LzwDecoder::input_code()
{
    while (bit_count_ <= 32 - 8 && in_.size() - in_pos_ >= 4) {
        // Only the word's low byte carries a unit; the other bytes of a
        // damaged file must not reach the bit buffer.
        const uint32_t unit = static_cast<unsigned char>(in_[in_pos_]);
        if (in_[in_pos_ + 1] != 0 || in_[in_pos_ + 2] != 0 || in_[in_pos_ + 3] != 0)
            stray_bytes_ = true;
        in_pos_ += 4;
        bit_buffer_ |= unit << (32 - 8 - bit_count_);
        bit_count_ += 8;
    }
    if (bit_count_ < kCodeBits)
        return -1;
    const int code = static_cast<int>(bit_buffer_ >> (32 - kCodeBits));
    bit_buffer_ <<= kCodeBits;
    bit_count_ -= kCodeBits;
    return code;
}

size_t LzwDecoder::decode_string(int code, size_t start)
{
    size_t n = start;
    // A chain of a sound table ends below the first string code within the
    // table's size; one that loops or runs longer is corrupt.
    while (code >= LZW_FIRST_CODE) {
        if (n >= kStackSize)
            return 0;
        stack_[n++] = append_symbol_[static_cast<size_t>(code)];
        code = prefix_code_[static_cast<size_t>(code)];
    }
    if (n >= kStackSize)
        return 0;
    stack_[n++] = static_cast<uint8_t>(code);
    return n;
}

bool LzwDecoder::fill()
{
    while (pending_pos_ >= pending_.size()) {
        if (ended_)
            return false;
        const int code = input_code();
        if (code < 0 || code == LZW_END_CODE) {
            end_code_seen_ = code == LZW_END_CODE;
            ended_ = true;
            return false;
        }
        pending_.clear();
        pending_pos_ = 0;
        if (first_) {
            first_ = false;
            if (code >= LZW_FIRST_CODE) {
                // No string is known before the first code.
                corrupt_ = ended_ = true;
                return false;
            }
            old_code_ = character_ = code;
            pending_.push_back(byte_of(code));
            return true;
        }
        size_t n = 0;
        if (code >= next_code_) {
            // The string being defined: the previous one and its own first
            // symbol.
            stack_[0] = static_cast<uint8_t>(character_);
            n = decode_string(old_code_, 1);
        } else {
            n = decode_string(code);
        }
        if (n == 0) {
            corrupt_ = ended_ = true;
            return false;
        }
        character_ = stack_[n - 1];
        for (size_t i = n; i-- > 0;)
            pending_.push_back(byte_of(stack_[i]));
        if (next_code_ <= LZW_LAST_CODE) {
            prefix_code_[static_cast<size_t>(next_code_)] = old_code_;
            append_symbol_[static_cast<size_t>(next_code_)] = static_cast<uint8_t>(character_);
            ++next_code_;
        }
        old_code_ = code;
    }
    return true;
}

bool LzwDecoder::at_end() { return pending_pos_ >= pending_.size() && !fill(); }

bool LzwDecoder::read_line(std::string& line, size_t max)
{
    line.clear();
    if (at_end())
        return false;
    for (;;) {
        if (pending_pos_ >= pending_.size() && !fill())
            return true;  // the last line of a stream without a final LF
        const size_t lf = pending_.find('\n', pending_pos_);
        const size_t stop = lf == std::string::npos ? pending_.size() : lf;
        for (size_t i = pending_pos_; i < stop; ++i) {
            if (pending_[i] != '\r' && line.size() < max)
                line.push_back(pending_[i]);
        }
        pending_pos_ = lf == std::string::npos ? stop : lf + 1;
        if (lf != std::string::npos)
            return true;
    }
}

void LzwDecoder::read_rest(std::string& out)
{
    while (!at_end()) {
        out.append(pending_, pending_pos_, std::string::npos);
        pending_pos_ = pending_.size();
    }
}

std::string lzw_encode(std::string_view text)
{
    LzwEncoder encoder;
    encoder.encode_string(text);
    encoder.finish();
    return encoder.take_output();
}

std::optional<std::string> lzw_decode_exact(const std::string& file)
{
    LzwDecoder decoder(file);
    std::string text;
    decoder.read_rest(text);
    if (!decoder.complete())
        return std::nullopt;
    if (lzw_encode(text) != file)
        return std::nullopt;
    return text;
}
