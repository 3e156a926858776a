// The URL filter: a hostile configuration (the lines before "\n--\n") and a
// hostile link (the lines after it: referrer host, host, path, query, POST
// data, referrer scheme, scheme), in a GetWeb job.
#include "config/url_filter.h"

#include <fstream>

#include "config/config_parser.h"
#include "config/url_template.h"
#include "fuzz/fuzz_common.h"
#include "runtime/address.h"

namespace {
struct ConfigExit {
    int code;
};
void throw_exit(int code)
{
    throw ConfigExit{code};
}

// The next line of `text` from `pos` on.
std::string next_line(const std::string& text, size_t& pos)
{
    if (pos >= text.size()) return std::string();
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    return line;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::quiet_console();
    config_set_exit_handler(throw_exit);
    url_template_set_work_bound(1000);  // as in the template target: templates that multiply stay short
    const std::string text = fuzz::text_of(data, size);
    size_t split = text.find("\n--\n");
    const std::string conf = text.substr(0, split);
    size_t pos = split == std::string::npos ? text.size() : split + 4;
    const std::string dir = fuzz::temp_dir();
    {
        std::ofstream f(dir + "filter.conf", std::ios::binary | std::ios::trunc);
        f << conf;
    }
    Config* cfg = nullptr;
    fuzz::sets_ready();
    bool loaded = true;
    try {
        loaded = config_load(&cfg, dir.c_str(), "filter.conf", 0, 1) == 1;
    } catch (const ConfigExit&) {
        loaded = false;
    }
    if (loaded) {
        const std::string referrer_host = next_line(text, pos);
        const std::string host = next_line(text, pos);
        const std::string path = next_line(text, pos);
        const std::string query = next_line(text, pos);
        const std::string post = next_line(text, pos);
        std::string referrer_scheme = next_line(text, pos);
        std::string scheme = next_line(text, pos);
        if (referrer_scheme.empty()) referrer_scheme = "HTTP";
        if (scheme.empty()) scheme = "HTTP";
        start_path_depth = 2;
        const char* method = kMethodGet;
        const Address referrer{referrer_scheme, referrer_host, 80, "", std::nullopt, std::nullopt};
        Address target{scheme, host, static_cast<int>(query.size() % 3) * 4000 + 80, path, std::nullopt, std::nullopt};
        if (!query.empty()) target.query = query;
        if (!post.empty()) target.post_data = post;
        (void)url_filter(&method, referrer, target, 0 /* GetWeb */);
    }
    fuzz::sets_empty();
    config_free();
    return 0;
}
