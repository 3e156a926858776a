#include "html/srcset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> addresses(std::string_view value)
{
    std::vector<std::string> out;
    for (const SrcsetCandidate& c : srcset_candidates(value)) {
        EXPECT_LE(c.begin + c.size, value.size()) << value;
        out.emplace_back(value.substr(c.begin, c.size));
    }
    return out;
}

// The candidates a browser takes from a srcset value, as the HTML standard
// parses it.
TEST(SrcsetCandidates, AsBrowsersParseTheList)
{
    const struct {
        const char* value;
        std::vector<std::string> addresses;
    } cases[] = {
        {"", {}},
        {" ,, \t", {}},
        {"a.png", {"a.png"}},
        {"a.png 1x, b.png 2x", {"a.png", "b.png"}},
        {"a.png 480w, b.png 800w", {"a.png", "b.png"}},
        {"a.png 100w 50h", {"a.png"}},
        {"a.png,b.png", {"a.png,b.png"}},           // a comma inside an address is part of it
        {"a.png, b.png", {"a.png", "b.png"}},       // one at its end ends it
        {"a.png,,, b.png", {"a.png", "b.png"}},
        {",a.png", {"a.png"}},
        {"a.png 2x,b.png 3x", {"a.png", "b.png"}},
        {"a.png 2x ,b.png", {"a.png", "b.png"}},
        {"a.png\f2x\r\nb.png", {}},                 // "b.png" is a second descriptor of a.png
        {"a.png 2x b.png", {}},
        {"data:image/png;base64,iVBO= 1x, c.png 2x", {"data:image/png;base64,iVBO=", "c.png"}},
        {"a.png 1.5x, b.png .5x, c.png 2e1x, d.png 0x, e.png -0x", {"a.png", "b.png", "c.png", "d.png", "e.png"}},
        {"a.png -1x, b.png 1.x, c.png x, d.png 1e, e.png 2X, f.png +1x", {}},
        {"a.png 0w, b.png 01w, c.png 1.5w, d.png w", {"b.png"}},
        {"a.png 1x 2x, b.png 1w 1x, c.png 1w 2w, d.png 10h, e.png 1x 10h, f.png 10h 10w", {"f.png"}},
        {"a.png 1x (x, y), b.png (1x), c.png 2x", {"c.png"}},
        {"a.png 1x (unclosed, b.png 2x", {}},
        {"a.png (", {}},
        {"a.png 1x,", {"a.png"}},
        {"  a.png  ", {"a.png"}},
    };
    for (const auto& c : cases) EXPECT_EQ(addresses(c.value), c.addresses) << c.value;
}

}  // namespace
