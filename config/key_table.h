// The configuration keys as a table: one row per key with its literal, its
// setter and the Config field it sets. Most keys share a generic setter (an
// on/off flag, a number with its range, a text, a list entry, a regular
// expression); keys with rules of their own keep their own setters.
#pragma once

#include <string>

#include "config/config.h"
#include "config/config_parser.h"

// When `line` begins with the literal of a key that is tested in the present
// state, applies the key's value (the rest of the line after blanks, up to
// its end; an empty value changes nothing) and returns true; false when no
// key matched. `dir` is the directory of relative names in the file.
bool key_table_apply(const char* dir, Config** cfg, ConfigParseContext& ctx, const std::string& line);
