#include "measuring/station/timezone.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

const TimeZoneRow TimeZoneTable[] = {
    {"UTC", 0}, {"GMT", 0}, {"MEZ", -3600}, {"MESZ", -7200}, {nullptr, 0},
};

int TimeZoneRowCount() {
  int n = 0;
  while (TimeZoneTable[n].name) ++n;
  return n;
}

int32_t TimeZoneResolve(int32_t index, char* text, size_t size) {
  char local[32];
  int32_t offset = 0;
  local[0] = '\0';
  if (index < 0) {
    offset = 0;
  } else if (index >= 100 && index <= 1000 + 24 * 60) {
    int32_t minutes = index - 1000;  // minutes west of UTC
    offset = minutes * 60;
    if (minutes % 60 == 0) {
      std::snprintf(local, sizeof local, "UTC%+2.2d", -minutes / 60);
    } else {
      int32_t a = std::abs(minutes);
      std::snprintf(local, sizeof local, "UTC%c%2.2d%2.2d", index < 1000 ? '+' : '-', a / 60, a % 60);
    }
  } else {
    // A damaged stored index past the table, or a fixed offset of more than a day, falls
    // back to the first row.
    int row = index < TimeZoneRowCount() ? index : 0;
    offset = TimeZoneTable[row].offset;
    std::snprintf(local, sizeof local, "%s", TimeZoneTable[row].name);
  }
  if (text && size > 0) std::snprintf(text, size, "%s", local);
  return offset;
}

int32_t TimeZoneLocalIndex() {
  tzset();
  long west = timezone;  // seconds west of UTC, standard time
  for (int i = 0; TimeZoneTable[i].name; ++i) {
    if (TimeZoneTable[i].offset == west) return i;
  }
  return 0;
}
