#include "config/start_entries.h"

#include <cstring>
#include <optional>
#include <vector>

#include "config/address_credentials.h"
#include "config/config_parser.h"
#include "config/url_template.h"
#include "runtime/ascii.h"
#include "runtime/codecs.h"
#include "runtime/console.h"
#include "runtime/strings.h"
#include "runtime/url.h"

namespace {

ConfigQueueHooks g_queue_hooks;

// Percent decoding with '+' kept; the escapes of the bytes in `keep` stay.
std::string percent_decode_keep(const std::string& text, const char* keep)
{
    std::string s = text;
    percent_decode(s, keep, 1);
    return s;
}

// Percent encoding with the default set that leaves alone the escapes which
// decoding kept (a '%' followed by two hexadecimal digits); any other '%'
// becomes "%25", so the result still decodes to the text given.
std::string percent_encode_default(const std::string& text)
{
    static const char kDefaultSetWithoutPercent[] = "\"<>\\^[]`+$, ";
    std::string s;
    s.reserve(text.size() + 10);
    for (size_t i = 0; i < text.size(); ++i) {
        const bool escape = i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0;
        if (text[i] == '%' && !escape) s += "%25";
        else s += text[i];
    }
    percent_encode(s, kDefaultSetWithoutPercent);
    return s;
}

// Reserved characters whose escapes survive the decode/re-encode round of a
// start address, so "%26" in a query value stays data and does not become a
// parameter separator.
constexpr const char* kStartUrlKeepEncoded = "&=?#/%";

// When "://" begins at one of the first seven characters, the scheme in
// front of it must be one of `protocols` (else the process ends with 2);
// without it "http://" is put in front.
std::string scheme_check(const Config* c, const std::string& text)
{
    size_t p = text.find("://");
    if (p != std::string::npos && p < 7) {
        std::string scheme = text.substr(0, p);
        for (const char* const* proto = c->protocols; proto && *proto; ++proto)
            if (ascii_equal_ci(scheme, *proto)) return text;
        print_error("Protocol \"%s\" neni podporovany\n", scheme.c_str());
        config_exit(2);
    }
    return "http://" + text;
}

// Splits an address into a StartUrl; false (with a message) when the address
// has no usable host or port.
bool split_start_entry(const Config* c, const std::string& address, const std::optional<std::string>& post_data,
                       StartUrl& out)
{
    std::string url = address, host, path, query, fragment;
    int port = 0;
    char scheme[kUrlSchemeSize] = {};
    // A file:// address may name no host ("file:///dir/x"): the FILE plug-in
    // reads its path alone.
    std::optional<AddressCredentials> credentials;
    const int split = url_split(url, host, path, port, scheme, nullptr, query, fragment, &credentials);
    config_keep_address_credentials(c, credentials);
    if (!split || (host.empty() && std::strcmp(scheme, "FILE") != 0)) {
        print_error("Adresa %s neni platna a bude vynechana.\n", address.c_str());
        return false;
    }
    out.address.scheme = scheme;
    out.address.host = host;
    out.address.path = path;
    out.address.port = port;
    if (!query.empty()) out.address.query = query;
    out.address.post_data = post_data;
    out.charset = c->conf_file_encoding;
    out.display_url = address_display_line(out.address);
    out.method = post_data ? kMethodPost : (c->method_head ? kMethodHead : kMethodGet);
    return true;
}

void allow_web_entry(Config* c, const StartUrl& e)
{
    start_allow_port(c, e.address.port);
    c->allowed_domains->push_back(e.address.host);
}

} // namespace

void config_set_queue_hooks(const ConfigQueueHooks& hooks)
{
    g_queue_hooks = hooks;
}

void start_allow_port(Config* c, int port)
{
    if (port <= 0 || port > 65535) return;
    for (uint16_t p : *c->allowed_ports)
        if (p == port) return;
    c->allowed_ports->push_back(static_cast<uint16_t>(port));
}

void start_add_page_or_web(Config* c, const std::string& value, bool web)
{
    std::string text = scheme_check(c, value);
    std::optional<std::string> post_data;
    size_t blank = text.rfind(' ');
    std::string address = text;
    if (blank != std::string::npos) {
        address = text.substr(0, blank);
        std::string post = text.substr(blank + 1);
        // A trailing blank leaves nothing to post: that is no POST data.
        if (!post.empty()) post_data = post;
    }
    address = percent_encode_default(percent_decode_keep(address, kStartUrlKeepEncoded));

    if (c->url_patterns) {
        for_each_pattern_url(address.c_str(), present_or_null(post_data), config_add_generated_url,
                             web ? 1 : 0);
        if (web && !c->get_webs->empty()) allow_web_entry(c, c->get_webs->back());
        return;
    }
    StartUrl entry;
    if (!split_start_entry(c, address, post_data, entry)) return;
    StartList* list = web ? c->get_webs : c->get_pages;
    list->push_back(std::move(entry));
    if (web) allow_web_entry(c, list->back());
}

void start_add_file(Config* c, const std::string& value)
{
    // Split first, decode each word after: "%20" inside an address is part of it.
    std::vector<std::string> addresses;
    size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && value[i] == ' ') ++i;
        size_t b = i;
        while (i < value.size() && value[i] != ' ') ++i;
        if (i > b) {
            std::string word = percent_decode_keep(value.substr(b, i - b), nullptr);
            if (!word.empty()) addresses.push_back(scheme_check(c, word));
        }
    }
    if (addresses.empty()) return;
    StartUrl entry;
    if (!split_start_entry(c, addresses.front(), std::nullopt, entry)) return;
    // The mirrors form a ring, so a walker stepping once per retry cycles through them.
    ConfigStore& s = *c->store;
    SourceUrl* first = nullptr;
    SourceUrl* last = nullptr;
    for (const std::string& a : addresses) {
        s.sources.push_back(SourceUrl{a, nullptr});
        SourceUrl* node = &s.sources.back();
        if (last) last->next = node;
        else first = node;
        last = node;
    }
    last->next = first;
    entry.sources = first;
    c->get_files->push_back(std::move(entry));
}

void config_add_generated_url(char** url, const char* post_data, Config** cfg, char web, int* first)
{
    if (!url || !*url || !cfg || !*cfg || !first) return;
    Config* c = *cfg;
    std::optional<std::string> post;
    if (post_data) post = std::string(post_data);
    StartUrl entry;
    if (!split_start_entry(c, *url, post, entry)) return;
    if (*first == 1) {
        (web ? c->get_webs : c->get_pages)->push_back(std::move(entry));
        *first = 0;
        return;
    }
    if (g_queue_hooks.queue_start) g_queue_hooks.queue_start(entry, web != 0);
}

void start_print_generated(const Config* c)
{
    if (!c->quiet) {
        print_msg("Stranky vygenerovane dle regularniho vyrazu:\n");
        print_msg("============================================\n");
    }
    for (const StartList* list : {c->get_pages, c->get_webs, c->get_files})
        for (const StartUrl& e : *list) print_msg("%s\n", e.display_url.c_str());
    if (g_queue_hooks.queued_lines)
        for (const std::string& line : g_queue_hooks.queued_lines()) print_msg("%s\n", line.c_str());
    if (!c->quiet) print_msg("============================================\n");
}

std::optional<std::string> file_web_tree(const Config& c, std::string_view host, std::string_view path,
                                         int up_levels)
{
    if (!c.get_webs) return std::nullopt;
    for (const StartUrl& web : *c.get_webs) {
        if (web.address.scheme != "FILE" || web.address.host != host) continue;
        std::string tree = web.address.path.substr(0, web.address.path.rfind('/') + 1);
        for (int i = 0; i < up_levels && tree.size() > 1; ++i) tree.erase(tree.rfind('/', tree.size() - 2) + 1);
        if (!tree.empty() && path.substr(0, tree.size()) == tree) return tree;
    }
    return std::nullopt;
}

bool start_entries_cover_server(const Config& c, std::string_view host, int port)
{
    if (host.empty()) return false;
    for (const StartList* list : {c.get_pages, c.get_webs, c.get_files}) {
        if (!list) continue;
        for (const StartUrl& e : *list) {
            const std::string& start = e.address.host;
            if (start.empty() || (port != e.address.port && port != 80 && port != 443)) continue;
            if (ascii_equal_ci(host, start)) return true;
            if (host.size() > start.size() && ascii_ends_with_ci(host, start) &&
                host[host.size() - start.size() - 1] == '.')
                return true;
        }
    }
    return false;
}
