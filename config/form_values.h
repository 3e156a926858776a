// Configured form-field values (FormGetData, FormPostData). Their lookup,
// form_data_lookup, is declared in config/config_parser.h.
#pragma once

#include <string>

#include "config/config.h"

// "name[=value][ noreuse]" of `kind` (0 GET form, 2 POST form).
void form_value_add(Config* c, const std::string& value, int kind);
