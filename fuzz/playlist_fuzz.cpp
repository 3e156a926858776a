// The playlist converter on hostile bodies: whatever the body, every value
// and every link handed back by the link step is escaped on the page (only
// the page's own markup opens a tag), each link reaches the step once, and
// no stream keeps a leading "http://".
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "plugins/playlist.h"
#include "runtime/ascii.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The body first: a seed without a backslash is a body as it stands.
    FuzzedDataProvider in(data, size);
    const std::string body = in.ConsumeRandomLengthString(size);
    const std::string local = in.ConsumeRandomLengthString(64);
    const std::string page_url = in.ConsumeRandomLengthString(256);
    const bool comment = in.ConsumeBool();

    (void)playlist_body_looks_like(body);
    const PlaylistPage page{Address{"HTTP", "h", 80, "/p.asx", std::nullopt, std::nullopt}, page_url, comment};
    size_t calls = 0;
    const PlaylistLinkStep step = [&](const PlaylistLink& link) -> std::optional<std::string> {
        const std::string_view target = std::string_view(link.target).substr(ascii_skip_blanks(link.target));
        if (link.stream && ascii_begins_with_ci(target, "http://"))
            std::abort();
        return ++calls % 2 ? std::optional<std::string>(local) : std::nullopt;
    };
    const std::optional<std::string> out = playlist_to_html(body, page, step);
    if (body.empty()) {
        if (out || calls)
            std::abort();
        return 0;
    }
    if (!out || calls == 0)
        std::abort();
    // "<html>", "<body>", each link's "<a", "</a>" and "<br>", "</body>", "</html>",
    // and the comment's "<!--".
    size_t tags = 0;
    for (char c : *out)
        tags += c == '<';
    if (tags != 4 + 3 * calls + (comment ? 1 : 0))
        std::abort();
    return 0;
}
