// Candidate addresses inside Flash (SWF) files: the header (plain "FWS" or
// zlib-compressed "CWS") is read, the tag list walked, and the strings of the
// GetURL, ConstantPool and Push actions of frames, buttons, placed objects'
// clip actions and sprites are tested; those that look like links are
// reported. The scanner can also give the visible text of text and edit-text
// tags through its two output operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "doclinks/link_glue.h"

// A font's code table: the character code of each glyph index.
struct FontInfo {
    int wide = 0;  // 1 when the file's code table holds 16-bit codes
    int glyph_count = 0;
    std::vector<std::uint16_t> codes;  // empty until a font-info tag (or DefineFont2) fills it
};

class SwfScanner {
public:
    SwfScanner() = default;
    virtual ~SwfScanner() = default;
    SwfScanner(const SwfScanner&) = delete;
    SwfScanner& operator=(const SwfScanner&) = delete;

    // Reads the whole input and walks its tags. False when the input cannot
    // be read, is no SWF file, declares 7 bytes or fewer, delivers fewer
    // bytes than it declares, or does not inflate; links reported before a
    // broken tag stay reported.
    bool parse();

    // The SWF link test: a string with ':' must begin with one of the
    // streaming or web protocols and is a link when no '/' follows the
    // slashes after its ':' (a bare host); otherwise, and for strings without
    // ':', it is a link when it ends in one of the known file extensions
    // (its last '.' at index 2 or later).
    static bool looksLikeLink(std::string_view s);
    // `list`: items separated by '|'. Mode 0: `s` begins with an item; mode
    // 1: `s` ends with an item and its last '.' stands at index 2 or later.
    // Letters compare without regard to case; an empty item ends the list.
    static bool matchList(std::string_view s, std::string_view list, int mode);
    // Appends the UTF-8 bytes of `code` (up to U+10FFFF) to `out`.
    static void utf8Encode(std::uint32_t code, std::string& out);

    bool report_links = true;  // report link candidates
    bool text_output = true;   // send plain text of edit-text fields to the text output
    // The largest length a compressed file may declare: its image is made
    // before it is inflated.
    std::size_t max_image = 1048576;

protected:
    // Text output of one character code; bits 8 and up of the result are a
    // lead byte carried into the next call.
    virtual int putChar(int code) = 0;
    virtual void putText(const char* text) = 0;
    // A string that passed the link test; valid only during the call.
    virtual void onLink(const char* url) = 0;
    // Up to n bytes of the input: the number delivered, 0 at the end, -1 on
    // an error.
    virtual long read(void* dst, std::size_t n) = 0;
    virtual void onError(const char* message) = 0;

private:
    struct Truncated {};

    bool loadImage(const unsigned char* header);
    bool loadPlain();
    bool loadCompressed();
    std::size_t readInput(std::vector<unsigned char>& to, std::size_t most);

    // Reads, each bounded by `limit_` (a Truncated is thrown past it).
    void need(std::size_t n) const;
    void alignBits() { bit_count = 0; }
    std::uint8_t readU8();
    std::uint16_t readU16();
    std::uint32_t readU32();
    void skip(std::size_t n);
    std::uint32_t readUBits(int n);
    std::int32_t readSBits(int n);
    const char* readString();
    void readTagHeader();
    void readRect();
    void readMatrix();
    void readCxform(bool alpha);
    void readColor(bool alpha);
    std::uint32_t readClipEventFlags();

    void parseTags(bool in_sprite);
    void parseTag(unsigned code);
    void parseSprite();
    void scanActions();
    void scanAction(unsigned code);
    void scanPush();
    void parsePlaceObject2();
    void parseDefineButton();
    void parseDefineButton2();
    void parseButtonRecord(bool with_cxform);
    void parseDoInitAction();
    void parseDefineFont();
    void parseDefineFontInfo(bool version2);
    void parseDefineFont2();
    void readCodes(FontInfo& font, int count, bool wide);
    void parseDefineText(bool alpha);
    bool parseTextRecord(bool alpha, int glyph_bits, int advance_bits);
    void parseDefineEditText();

    void onString(const char* s);
    void onText(const char* text);
    void emitChar(std::uint16_t code);
    void emitText(std::string_view s);

    std::vector<unsigned char> image;  // the header and the (inflated) rest
    std::size_t pos = 0;
    std::size_t limit_ = 0;            // reads stop here: the image's end, or the current tag's or record's
    std::uint32_t declared_length = 0;
    std::size_t tags_start = 0;
    std::uint16_t version = 0;
    int bit_count = 0;
    int bit_buffer = 0;
    std::size_t tag_start = 0, tag_end = 0, tag_length = 0;
    unsigned tag_code = 0;
    int sprite_depth = 0;
    std::uint16_t text_font = 0;  // the font of the text record being read
    int carry = 0;                // lead byte of the text output
    std::map<std::uint16_t, FontInfo> fonts;
};

// Reads a memory buffer and hands reported links to a LinkCallback; text
// output and errors are dropped.
class SwfBufferScanner : public SwfScanner {
public:
    bool parseBuffer(const char* buffer, std::size_t length, void* context, LinkCallback callback);

protected:
    int putChar(int) override { return 0; }
    void putText(const char*) override {}
    void onLink(const char* url) override;
    long read(void* dst, std::size_t n) override;
    void onError(const char*) override {}

private:
    LinkCallback callback = nullptr;
    const char* buffer = nullptr;
    std::size_t length = 0;
    std::size_t read_pos = 0;
    void* context = nullptr;
};

// Reports the links of the SWF file in `buf` through `cb`. Compressed files
// may declare at most the calling thread's MaxDocSize. 1 for an empty
// buffer, 0 when the file was read, -1 when it could not be.
int swf_extract_links(const char* buf, std::size_t len, void* context, LinkCallback cb);
