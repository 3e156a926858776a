// Windows Media playlists as pages of links: the stream addresses of an ASX
// playlist, of a "[Reference]" file or of a plain list of addresses are
// handed to the link pipeline one by one (so their jobs are queued) and
// written as a small HTML page that is stored in place of the playlist.
//
// The pipeline itself belongs to the HTML side; the engine hands it in as
// the link step, so this module reads bytes and writes text only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/address.h"

// One address found in a playlist.
struct PlaylistLink {
    std::string target;  // what the link step receives (a stream's "http://" already turned into "mms://")
    std::string text;    // the value as found: the link's text on the page
    // true: a stream (Ref, "[Reference]" entry, listed line, the fallback),
    // admitted with the scheme MMS; false: an EntryRef, another playlist,
    // admitted with the page's own scheme past the URL filter (but never
    // past the duplicate tests).
    bool stream = true;

    bool operator==(const PlaylistLink&) const = default;
};

// Admits one link and returns the text its href gets on the page: the link
// to the local copy, or nullopt to keep `target`.
using PlaylistLinkStep = std::function<std::optional<std::string>(const PlaylistLink&)>;

// The page a playlist came from.
struct PlaylistPage {
    Address address;              // its final address (the fallback link is made from it)
    std::string page_url;         // its display address (text of the fallback, the closing comment)
    bool source_comment = false;  // InfoSourcePage: a comment naming page_url after the page
};

// Whether `body` reads as a playlist at all, so that a media file served
// under a playlist's content type is kept as it came: an XML text with an
// "<asx", "<ref" or "<entryref" tag, a text with a "[Reference]" section, or
// a text whose first line is a stream address. Bodies with NUL bytes are
// never playlists.
bool playlist_body_looks_like(std::string_view body);

// The links of a playlist in the order found. The first byte that is no
// blank chooses the form: '<' the XML form, '[' the "[Reference]" form,
// anything else the line form. Empty when none is found.
std::vector<PlaylistLink> playlist_links(std::string_view body);

// A stream address: a leading "http://" (any case, after blanks) becomes
// "mms://"; any other text stays as it is.
std::string playlist_stream_address(std::string_view value);

// Converts a playlist: every link runs through `step` and is written as
// "\t<a href=...>text</a><br>\n" (both HTML-escaped). A playlist without
// links gets one link: the page's own address as a stream. nullopt when
// `body` is empty.
std::optional<std::string> playlist_to_html(std::string_view body, const PlaylistPage& page,
                                            const PlaylistLinkStep& step);
