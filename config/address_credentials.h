// Credentials written in addresses ("ftp://user:secret@host/") join the
// configured ones: url_split hands them back and whoever splits an address
// that may carry them (start entries, admitted links, redirect targets)
// keeps them here.
#pragma once

#include <optional>

#include "runtime/url.h"

struct Config;

// Files `found` in the program-wide FTP account list (ftp addresses) or HTTP
// credential list (the others) under its key, unless a record with that key
// is already there (configured records and earlier addresses win). Nothing
// happens for nullopt or a null `cfg`.
void config_keep_address_credentials(const Config* cfg, const std::optional<AddressCredentials>& found);
