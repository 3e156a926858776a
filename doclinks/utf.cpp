#include "doclinks/utf.h"

namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;

bool is_high_surrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string pdf_text_to_utf8(std::string_view text)
{
    if (text.size() < 2)
        return std::string(text);
    const auto b0 = static_cast<unsigned char>(text[0]);
    const auto b1 = static_cast<unsigned char>(text[1]);
    const bool big = b0 == 0xFE && b1 == 0xFF;
    if (!big && !(b0 == 0xFF && b1 == 0xFE))
        return std::string(text);
    auto unit = [&](size_t i) {
        const auto hi = static_cast<unsigned char>(text[big ? i : i + 1]);
        const auto lo = static_cast<unsigned char>(text[big ? i + 1 : i]);
        return static_cast<std::uint32_t>(hi << 8 | lo);
    };
    std::string out;
    size_t i = 2;
    for (; i + 1 < text.size(); i += 2) {
        std::uint32_t u = unit(i);
        if (is_high_surrogate(u) && i + 3 < text.size() && is_low_surrogate(unit(i + 2))) {
            u = 0x10000 + ((u - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
            u = kReplacement;
        }
        utf8_append(u, out);
    }
    if (i < text.size())
        utf8_append(kReplacement, out);
    return out;
}
