// Time zones of the measuring service's time stamps: the table of named zones and the zone
// index, which is either a table row (below 100) or a fixed offset of (index - 1000) minutes.
#pragma once
#include <cstddef>
#include <cstdint>

struct TimeZoneRow {
  const char* name;  // null ends the table
  int32_t offset;    // seconds, UTC minus local time (local = UTC - offset)
};

// "UTC" 0, "GMT" 0, "MEZ" -3600, "MESZ" -7200, then a row without name.
extern const TimeZoneRow TimeZoneTable[];

// Number of named rows of TimeZoneTable.
int TimeZoneRowCount();

// Offset in seconds (UTC minus local time) of a zone index, and its text into `text`
// (may be null): a negative index gives 0 and ""; an index of 100 or more a fixed offset
// ("UTC+02", "UTC+0130"); a row index its row (an index past the table counts as row 0).
int32_t TimeZoneResolve(int32_t index, char* text, size_t size);

// The first TimeZoneTable row whose offset equals the C runtime's zone offset (seconds west
// of UTC, standard time, after tzset()); 0 when none does.
int32_t TimeZoneLocalIndex();
