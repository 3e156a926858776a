// Links from a saved page to the local copies of its targets: the path of a
// target's copy relative to the directory of the page's own copy, climbing
// out of the page's directories (and, for another site or scheme, out of its
// host and scheme directories) and down into the target's. With relative
// links turned off, callers write an absolute "file://" address instead.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct Address;

// What the relative links of one page share, worked out once for all of
// them: the page's path (from its full address when given one) and its
// site.
struct RelativeLinkPage {
    struct Site {
        bool known = false;  // the page address has "://" within its first ten characters
        std::string host;
        int port = 0;        // default ports mapped to 0
    };

    RelativeLinkPage(std::string_view page_path, std::string_view page_url);

    std::string given_path;  // the page path as given
    std::string page_url;
    std::string path;        // trimmed; a full address reduced to its path
    bool path_known = true;  // false: a full address without a path (links stay as given)
    Site site;
};

// The relative link from a page to the local copy of a target.
//  - page_path: the page's path on its site ("/a/b.html") or its full address;
//  - link_path: the target's local path on its site, a full address, or a
//    scheme-relative "//host/path";
//  - page_url: the page's address with scheme and host;
//  - link_host, link_scheme: the target's host and upper-case scheme name;
//    either may be empty (the site test then uses only what is given);
//  - link_port: the target's port, 0 for a scheme's default port.
// A target is on another site when the page's host differs from link_host,
// its scheme from link_scheme, or its port from link_port (default ports
// 0, 21, 80 and 443 count as 0 on both sides).
std::string url_relative_link(std::string_view page_path, std::string_view link_path, std::string_view page_url,
                              std::string_view link_host, std::string_view link_scheme, int link_port);
// The same, for a target in the site of `target` (any default port counts
// as 0).
std::string url_relative_link(std::string_view page_path, std::string_view link_path, std::string_view page_url,
                              const Address& target);
// The same two, from a page worked out before.
std::string url_relative_link(const RelativeLinkPage& from, std::string_view link_path, std::string_view link_host,
                              std::string_view link_scheme, int link_port);
std::string url_relative_link(const RelativeLinkPage& from, std::string_view link_path, const Address& target);

// The absolute "file://" address of a local copy: "file://", the mirror root
// (an absolute path; a root that does not begin with '/', such as a drive
// letter, gets one in front), the upper-case scheme, "/", the host, "_" and
// the port unless it is 0, 21, 80 or 443, then the local path text.
// When `tail_start` is given it receives the offset just after the root,
// from where the text is that of the mirror tree (the part in which callers
// replace the characters a file name may not hold).
std::string url_local_file_link(std::string_view file_root, std::string_view scheme, std::string_view host, int port,
                                std::string_view local_path, size_t* tail_start = nullptr);
// The same, for a copy in the site of `target`.
std::string url_local_file_link(std::string_view file_root, const Address& target, std::string_view local_path,
                                size_t* tail_start = nullptr);
