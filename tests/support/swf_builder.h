// SWF files for the tests, written byte by byte: the header (plain or
// zlib-compressed), tags, sprites, buttons, placed objects with clip actions,
// action records and the font and text tags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

std::string swf_u16(unsigned v);
std::string swf_u32(std::uint32_t v);
// The text and its NUL.
std::string swf_string(std::string_view s);

// A tag: the short header for bodies below 63 bytes unless `long_form`.
std::string swf_tag(unsigned code, std::string_view body, bool long_form = false);
// The End tag.
std::string swf_end_tag();

// One action record: codes from 0x80 up carry a length and `data`.
std::string swf_action(unsigned code, std::string_view data = {});
std::string swf_get_url(std::string_view url, std::string_view target = "");
std::string swf_constant_pool(const std::vector<std::string>& strings);
// A Push of the strings, with a number and a boolean between them so that
// the typed values around each string are read too.
std::string swf_push(const std::vector<std::string>& strings);
// Action records followed by the end of the list.
std::string swf_actions(const std::vector<std::string>& records);

std::string swf_do_action(const std::vector<std::string>& records);
std::string swf_do_init_action(unsigned sprite_id, const std::vector<std::string>& records);
// A sprite holding `tags` (its End tag added).
std::string swf_sprite(unsigned id, std::string_view tags);
// DefineButton with one button record and its actions.
std::string swf_button(unsigned id, const std::vector<std::string>& records);
// DefineButton2 with one button record and a condition-action record per
// entry of `conditions`; `no_offset` writes an action offset of 0.
std::string swf_button2(unsigned id, const std::vector<std::vector<std::string>>& conditions, bool no_offset = false);
// PlaceObject2 with one clip action record per entry (event flags, actions);
// `version` decides whether the event flags take 16 or 32 bits.
std::string swf_place_clip_actions(const std::vector<std::pair<std::uint32_t, std::vector<std::string>>>& clips,
                                   int version);

// A font of `glyphs` glyphs (DefineFont), its 8-bit code table
// (DefineFontInfo), and a text record with those glyph indexes (DefineText,
// 8-bit glyph indexes).
std::string swf_define_font(unsigned id, unsigned glyphs);
std::string swf_font_info(unsigned id, std::string_view codes);
std::string swf_define_text(unsigned font_id, const std::vector<unsigned>& glyph_indexes);
// DefineEditText with initial text (HTML flag as given).
std::string swf_edit_text(std::string_view variable, std::string_view text, bool html);

struct SwfFile {
    std::string tags;                      // the End tag is added
    int version = 6;
    bool compressed = false;               // "CWS": the rest deflated with zlib
    std::optional<std::uint32_t> declared; // the header's length; else the true one
};
std::string swf_file(const SwfFile& f);

}  // namespace testsupport
