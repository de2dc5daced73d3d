// The zone word of a data block's time stamp ("UTC", "MEZ", "MESZ+1", "UTC-0130", ...): its
// offset east of UTC, read the same way by every program that reads the blocks.
#pragma once
#include <cstdint>

// Seconds east of UTC of the zone word at `zone` (a word ends at NUL, blank or tab): "MESZ"
// and "CEST" 7200, "MEZ" and "CET" 3600, "KST" 28800, "JST" 32400, any other word 0; then
// an optional sign right after the name (after the first three characters, four for
// MESZ/CEST) with hours (below 100) or hhmm (at most six digits are read).
int64_t ZoneWordOffset(const char* zone);
