// Addresses as values: an address as parts, the identity of an address (its
// CRC-32 key and the text that tells equal CRCs apart) and the URL
// components of one request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// One address as parts, split once and then handed on whole: every record
// that names an address embeds one, and every function that takes an
// address takes it by const reference. Its identity is address_identity
// (config/url_identity.h, as it depends on the configured ignored parameter
// names), its display line address_format_line (runtime/url.h).
struct Address {
    std::string scheme;                    // upper case ("HTTP"), as url_split gives it
    std::string host;
    int port = 0;
    std::string path;
    std::optional<std::string> query;      // absent differs from empty
    std::optional<std::string> post_data;  // absent differs from empty

    friend bool operator==(const Address&, const Address&) = default;
};

// The identity of an address: the CRC-32 of its identity text, and the text
// itself. The CRC is the key everywhere (the maps of the visited set and the
// queue, local file names, statistics); the text tells apart two addresses
// whose CRCs happen to be equal, so that neither hides the other. An identity
// made from a bare CRC has no text: it stands for whichever address holds
// that CRC, which is how identities saved or handed on without their text
// keep working.
struct UrlIdentity {
    std::uint32_t crc = 0;
    std::string text;  // empty: not known

    UrlIdentity() = default;
    UrlIdentity(std::uint32_t c) : crc(c) {}  // a bare CRC (implicit on purpose: lists of CRCs)
    UrlIdentity(std::uint32_t c, std::string t) : crc(c), text(std::move(t)) {}
};

// Whether two identities name the same address: equal CRCs, and equal texts
// unless one of them has no text.
bool identity_same(const UrlIdentity& a, const UrlIdentity& b);

// Appends `id` to `list` unless its CRC is 0 or the list names that address
// already (identity_same).
void identity_list_add_unique(const UrlIdentity& id, std::vector<UrlIdentity>& list);

// The URL components of one request, handed to fetch_url, which may replace
// them with those of the final address after redirects.
struct UrlParts {
    Address address;
    std::optional<std::string> referer;
    std::string display_url;
};

int url_parts_new(std::unique_ptr<UrlParts>& out);  // a new empty record; returns 1
