// The LZW coder of the state files: 12-bit codes, a table that stops growing
// when full (no reset), code 4095 ending the stream, and each 8 bits of the
// code stream stored as one 32-bit little-endian word (three of every four
// bytes of a file are 0). Bytes travel as symbols b XOR 0x80, so LF is the
// symbol 138.
//
// Both sides are plain objects: whoever owns one owns the whole coder state,
// so coders on different threads share nothing. The coder works on bytes in
// memory; reading and writing the files is the caller's business.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

constexpr int LZW_FIRST_CODE = 256;
constexpr int LZW_LAST_CODE = 4094;   // the table's last entry
constexpr int LZW_END_CODE = 4095;

class LzwEncoder {
public:
    LzwEncoder();

    // Adds the bytes of `text` to the stream, which runs on across calls.
    void encode_string(std::string_view text);
    // Ends the stream: the pending string, the end code and a last code that
    // pushes the end code's bits out. A stream with nothing encoded holds
    // the end code only.
    void finish();
    // The file bytes produced so far, handed over (the encoder keeps none).
    std::string take_output();

    // The codes written so far, in order (for whoever checks the coding).
    const std::basic_string<uint16_t>& codes() const { return codes_; }

private:
    static constexpr int kHashSlots = 5021;

    int find_match(int prefix, int symbol) const;
    void output_code(int code);

    std::array<int, kHashSlots> code_value_;
    std::array<int, kHashSlots> prefix_code_{};
    std::array<uint8_t, kHashSlots> append_symbol_{};
    int next_code_ = LZW_FIRST_CODE;
    int string_code_ = 0;
    bool first_ = true;
    bool finished_ = false;
    uint32_t bit_buffer_ = 0;
    int bit_count_ = 0;
    std::string out_;
    std::basic_string<uint16_t> codes_;
};

// Reads a stream back line by line. A line ends at LF; every CR in it is
// dropped, so CR LF is one line end and "A" LF CR LF "B" reads as "A", ""
// and "B". Input that is cut short or corrupt ends the stream early: the
// decoder never reads or writes outside its input and its own areas.
class LzwDecoder {
public:
    // The decoder keeps its own copy of the input: nothing it reads can
    // end before it does.
    explicit LzwDecoder(std::string file);

    // The next line, at most `max` bytes of it (the rest of a longer line is
    // skipped, so the lines after it stay in step). False, with `line`
    // emptied, once the stream has nothing more.
    bool read_line(std::string& line, size_t max);
    // Every byte left in the stream, line ends as they are, appended to `out`.
    void read_rest(std::string& out);
    // True when no byte is left: the end code was read, the input ran out,
    // or the stream turned out to be corrupt.
    bool at_end();
    // Whether a code's string could not be expanded (a chain that loops or
    // is longer than any the table can hold); decoding stopped there.
    bool corrupt() const { return corrupt_; }
    // Whether the stream was read to its end code, without a corrupt code
    // and with the three unused bytes of every word zero, as the encoder
    // writes them: a cut, damaged or foreign file is not complete.
    bool complete() const { return end_code_seen_ && !corrupt_ && !stray_bytes_ && in_.size() % 4 == 0; }

private:
    static constexpr size_t kStackSize = 4000;

    int input_code();
    // Writes the symbols of `code` in reverse order onto the stack from
    // `start` on; the stack's new height, 0 when the chain does not end
    // within the stack.
    size_t decode_string(int code, size_t start = 0);
    // Decodes codes until bytes are pending or the stream ends.
    bool fill();

    std::string in_;
    size_t in_pos_ = 0;
    uint32_t bit_buffer_ = 0;
    int bit_count_ = 0;
    std::array<int, LZW_END_CODE + 1> prefix_code_{};
    std::array<uint8_t, LZW_END_CODE + 1> append_symbol_{};
    int next_code_ = LZW_FIRST_CODE;
    int old_code_ = 0;
    int character_ = 0;
    bool first_ = true;
    bool ended_ = false;
    bool corrupt_ = false;
    bool end_code_seen_ = false;
    bool stray_bytes_ = false;
    std::array<uint8_t, kStackSize> stack_{};
    std::string pending_;   // bytes decoded and not yet read (a whole string)
    size_t pending_pos_ = 0;
};

// The whole stream of `text`, as a state file holds it.
std::string lzw_encode(std::string_view text);

// The text of `file` when the file is exactly what LzwEncoder writes for
// that text, byte for byte (the end code, its closing bits, the zero bytes
// of every word); nullopt for any other file. A file damaged in a way that
// still decodes, even to the same text, is thereby told from a sound one.
std::optional<std::string> lzw_decode_exact(const std::string& file);
