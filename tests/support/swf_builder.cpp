#include "tests/support/swf_builder.h"

#include <zlib.h>

#include <stdexcept>

namespace testsupport {

std::string swf_u16(unsigned v)
{
    return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

std::string swf_u32(std::uint32_t v) { return swf_u16(v & 0xFFFF) + swf_u16(v >> 16); }

std::string swf_string(std::string_view s) { return std::string(s) + '\0'; }

std::string swf_tag(unsigned code, std::string_view body, bool long_form)
{
    if (!long_form && body.size() < 0x3F)
        return swf_u16(code << 6 | static_cast<unsigned>(body.size())) + std::string(body);
    return swf_u16(code << 6 | 0x3F) + swf_u32(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

std::string swf_end_tag() { return swf_u16(0); }

std::string swf_action(unsigned code, std::string_view data)
{
    std::string out(1, static_cast<char>(code));
    if (code >= 0x80)
        out += swf_u16(static_cast<unsigned>(data.size())) + std::string(data);
    return out;
}

std::string swf_get_url(std::string_view url, std::string_view target)
{
    return swf_action(0x83, swf_string(url) + swf_string(target));
}

std::string swf_constant_pool(const std::vector<std::string>& strings)
{
    std::string data = swf_u16(static_cast<unsigned>(strings.size()));
    for (const std::string& s : strings)
        data += swf_string(s);
    return swf_action(0x88, data);
}

std::string swf_push(const std::vector<std::string>& strings)
{
    std::string data;
    for (const std::string& s : strings) {
        data += std::string(1, '\x07') + swf_u32(42);  // integer
        data += std::string(1, '\0') + swf_string(s);  // string
        data += std::string("\x05\x01", 2);            // boolean
        data += std::string(1, '\x06') + std::string(8, '\0');  // double
    }
    return swf_action(0x96, data);
}

std::string swf_actions(const std::vector<std::string>& records)
{
    std::string out;
    for (const std::string& r : records)
        out += r;
    return out + '\0';
}

std::string swf_do_action(const std::vector<std::string>& records) { return swf_tag(12, swf_actions(records)); }

std::string swf_do_init_action(unsigned sprite_id, const std::vector<std::string>& records)
{
    return swf_tag(59, swf_u16(sprite_id) + swf_actions(records));
}

std::string swf_sprite(unsigned id, std::string_view tags)
{
    return swf_tag(39, swf_u16(id) + swf_u16(1) + std::string(tags) + swf_end_tag(), true);
}

namespace {

// A button record: state flags, character 1, layer 1, an identity matrix
// (no scale, no rotation, 0-bit translation: one byte).
std::string button_record(bool with_cxform)
{
    std::string r = std::string(1, '\x08') + swf_u16(1) + swf_u16(1) + std::string(1, '\0');
    if (with_cxform)
        r += std::string(1, '\0');  // no add, no multiply, 0-bit terms
    return r;
}

}  // namespace

std::string swf_button(unsigned id, const std::vector<std::string>& records)
{
    return swf_tag(7, swf_u16(id) + button_record(false) + std::string(1, '\0') + swf_actions(records), true);
}

std::string swf_button2(unsigned id, const std::vector<std::vector<std::string>>& conditions, bool no_offset)
{
    const std::string records = button_record(true) + std::string(1, '\0');
    std::string actions;
    for (size_t i = 0; i < conditions.size(); ++i) {
        const std::string body = swf_u16(0x0008) + swf_actions(conditions[i]);
        const bool last = i + 1 == conditions.size();
        actions += swf_u16(last ? 0 : static_cast<unsigned>(body.size() + 2)) + body;
    }
    const unsigned offset = no_offset ? 0 : static_cast<unsigned>(2 + records.size());
    return swf_tag(34, swf_u16(id) + std::string(1, '\0') + swf_u16(offset) + records + actions, true);
}

std::string swf_place_clip_actions(const std::vector<std::pair<std::uint32_t, std::vector<std::string>>>& clips,
                                   int version)
{
    auto flags = [&](std::uint32_t v) { return version < 6 ? swf_u16(v & 0xFFFF) : swf_u32(v); };
    std::uint32_t all = 0;
    std::string records;
    for (const auto& [events, list] : clips) {
        all |= events;
        std::string body = (events & 0x20000) ? std::string(1, 'k') : std::string();
        body += swf_actions(list);
        records += flags(events) + swf_u32(static_cast<std::uint32_t>(body.size())) + body;
    }
    const std::string body = std::string(1, '\x82') + swf_u16(1) + swf_u16(1) + swf_u16(0) + flags(all) + records +
                             flags(0);
    return swf_tag(26, body, true);
}

std::string swf_define_font(unsigned id, unsigned glyphs)
{
    std::string offsets, shapes;
    for (unsigned i = 0; i < glyphs; ++i) {
        offsets += swf_u16(glyphs * 2 + i * 2);
        shapes += std::string(1, '\x10') + std::string(1, '\0');  // 1 fill bit, 0 line bits; end record
    }
    return swf_tag(10, swf_u16(id) + offsets + shapes, true);
}

std::string swf_font_info(unsigned id, std::string_view codes)
{
    return swf_tag(13, swf_u16(id) + std::string(1, '\x01') + "F" + std::string(1, '\0') + std::string(codes), true);
}

std::string swf_define_text(unsigned font_id, const std::vector<unsigned>& glyph_indexes)
{
    std::string body = swf_u16(1) + std::string(1, '\0') + std::string(1, '\0');  // id, empty rect, identity matrix
    body += std::string(1, '\x08') + std::string(1, '\0');                          // 8 glyph bits, 0 advance bits
    body += std::string(1, '\x88') + swf_u16(font_id) + swf_u16(240);             // has font; id, height
    body += std::string(1, static_cast<char>(glyph_indexes.size()));
    for (unsigned g : glyph_indexes)
        body += std::string(1, static_cast<char>(g));
    body += std::string(1, '\0');
    return swf_tag(11, body, true);
}

std::string swf_edit_text(std::string_view variable, std::string_view text, bool html)
{
    std::string body = swf_u16(2) + std::string(1, '\0');             // id, empty rect
    body += std::string(1, '\x80') + std::string(1, html ? '\x02' : '\0');  // has text; HTML
    body += swf_string(variable) + swf_string(text);
    return swf_tag(37, body, true);
}

std::string swf_file(const SwfFile& f)
{
    // An empty frame rectangle (5-bit width 0), frame rate and count.
    std::string rest = std::string(1, '\0') + swf_u16(12 << 8) + swf_u16(1) + f.tags + swf_end_tag();
    const std::uint32_t length = f.declared ? *f.declared : static_cast<std::uint32_t>(8 + rest.size());
    if (f.compressed) {
        uLongf packed_size = compressBound(static_cast<uLong>(rest.size()));
        std::string packed(packed_size, '\0');
        if (compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                     reinterpret_cast<const Bytef*>(rest.data()), static_cast<uLong>(rest.size())) != Z_OK)
            throw std::runtime_error("compress failed");
        packed.resize(packed_size);
        rest = packed;
    }
    return std::string(f.compressed ? "CWS" : "FWS") + static_cast<char>(f.version) + swf_u32(length) + rest;
}

}  // namespace testsupport
