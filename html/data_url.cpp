#include "html/data_url.h"

#include <cstring>
#include <string>
#include <string_view>

#include "html/link_rewrite.h"
#include "runtime/strings.h"

DataUrl data_url_parse(const char* text)
{
    DataUrl out;
    if (!text) return out;

    const char* rest = starts_with_ci(text, "data:");
    if (!rest) return out;

    std::string_view after(rest);
    size_t comma = after.find(',');
    if (comma == std::string_view::npos) return out;

    std::string header(after.substr(0, comma));
    out.data = std::string(after.substr(comma + 1));

    size_t semicolon = header.find(';');
    if (semicolon != std::string::npos) {
        if (semicolon > 0) out.media_type = header.substr(0, semicolon);
    } else if (!header.empty()) {
        out.media_type = header;
    }

    if (header.find(";base64") != std::string::npos) out.base64 = 1;

    size_t charset = header.find(";charset=");
    if (charset != std::string::npos) {
        // "charset=" up to the next parameter, read like a tag attribute so
        // that quoted values lose their quotes.
        std::string param = header.substr(charset + 1);
        size_t end = param.find(';');
        if (end != std::string::npos) param.erase(end);
        out.charset = tag_get_attribute_value(param.c_str(), "charset", 0);
    }
    return out;
}

void data_url_free(DataUrl& url) { url = DataUrl{}; }
