// Reporter levels of the run's statistics, as the configuration key
// Statistics names them. The configuration only records the level; the
// engine's statistics select their reporter with it.
#pragma once

// 1 "low" records nothing, 2 "middle" only status 200, 3 everything (the default).
constexpr int STATS_LEVEL_NONE = 1;
constexpr int STATS_LEVEL_200 = 2;
constexpr int STATS_LEVEL_ALL = 3;

// The level that a Statistics value selects: "low..." 1, "middle..." 2
// (case ignored), anything else 3.
int stats_level_of(const char* value);
