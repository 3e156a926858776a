// The settings of the local file store and of local names, taken from a
// configuration record for the lower layers that never read it themselves.
#pragma once

#include "runtime/file_store.h"
#include "runtime/local_name.h"

struct Config;

// AdjustHTML, CreateDirectoryStructure, DefaultPage, IgnoreGetParam and
// IgnorePostParam of `cfg` (the defaults of LocalNameSettings without one).
// The texts stay valid while `cfg` lives.
LocalNameSettings local_name_settings(const Config* cfg);

// PreserveFiles and MakeWebBrowsable of `cfg`.
StoreOptions store_options(const Config* cfg);
