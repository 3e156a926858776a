// The identity text of an address, formed with the run's ignored parameter
// names (IgnoreGetParam, IgnorePostParam).
#pragma once

#include <cstdint>
#include <string>

#include "runtime/address.h"

// The identity text of an address: lower-case scheme, "://", host, ":",
// port, path with its percent escapes read (character references stay as
// they are), "?" and the normalised decoded query when there is a
// query, then "&P&" and the normalised decoded POST data when it is not empty
// ("?P&" and the POST data without a query). Ignored parameter names come
// from the calling thread's configuration.
std::string url_identity_text(const char* scheme, const char* host, int port, const char* path,
                              const char* query, const char* post_data);
// CRC-32 of the identity text.
std::uint32_t url_identity(const char* scheme, const char* host, int port, const char* path,
                           const char* query, const char* post_data);
// The identity text together with its CRC-32.
UrlIdentity url_identity_of(const char* scheme, const char* host, int port, const char* path,
                            const char* query, const char* post_data);
// The identity of an address (url_identity_of of its parts; a present query
// or POST data counts even when empty).
UrlIdentity address_identity(const Address& a);
// The identity of an address as the seen check forms it: an empty query or
// empty POST data leaves its part out.
UrlIdentity address_seen_identity(const Address& a);
// The identity behind `crc`, a CRC that a seen check handed back for this
// address: address_seen_identity when that gives `crc`, else the bare `crc`
// (a check of another making answered with a number of its own).
UrlIdentity address_identity_for_crc(std::uint32_t crc, const Address& a);
