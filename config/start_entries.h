// Start entries of the configuration: GetPage, GetWeb and GetFile values
// checked, split into StartUrl records and appended to their lists (or,
// with RegExp on, expanded as URL templates), and the listing of the
// generated addresses after loading.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

// GetPage (`web` false) or GetWeb (`web` true): "address [post data]".
// A GetWeb entry also allows its host and port.
void start_add_page_or_web(Config* c, const std::string& value, bool web);

// GetFile: one or more blank-separated mirror addresses of one file.
void start_add_file(Config* c, const std::string& value);

// Adds `port` to the allowed ports unless it is outside 1..65535 or there.
void start_allow_port(Config* c, int port);

// After loading with RegExp on: every start entry and every queued job, by
// its display line (framed unless quiet).
void start_print_generated(const Config* c);

// The tree a file:// GetWeb entry copies: the directory of its start page,
// `up_levels` levels higher when that is above 0 (NbofDirs "+"), ending in
// "/". Of the entries on `host`, the first whose tree holds `path`
// (lexically: `path` begins with it); nullopt when none does. A local copy
// stays inside that tree as a copy of a site stays on its server.
std::optional<std::string> file_web_tree(const Config& c, std::string_view host, std::string_view path,
                                         int up_levels);

// Whether `host` is the host of a start entry or lies under one at a label
// boundary (any case), on that entry's port or on the web's own ports 80 and
// 443 (so a site that moves to HTTPS stays itself). A password given for a
// realm goes to these servers only.
bool start_entries_cover_server(const Config& c, std::string_view host, int port);
