#include "config/statistics_level.h"

#include "runtime/ascii.h"

int stats_level_of(const char* value)
{
    if (!value) return STATS_LEVEL_ALL;
    if (ascii_begins_with_ci(value, "low")) return STATS_LEVEL_NONE;
    if (ascii_begins_with_ci(value, "middle")) return STATS_LEVEL_200;
    return STATS_LEVEL_ALL;
}
