/*
 * Turns a zone word into seconds east of UTC. A known name sets a base offset, and an optional
 * signed suffix of hours or hhmm is added to it.
 */
#include "Source/ZONEWORD.h"

#include <cstring>

int64_t ZoneWordOffset(const char* zone) {
  int64_t offset = 0;
  int at = 3;
  if (std::strncmp(zone, "MESZ", 4) == 0 || std::strncmp(zone, "CEST", 4) == 0) {
    offset = 7200;
    at = 4;
  } else if (std::strncmp(zone, "MEZ", 3) == 0 || std::strncmp(zone, "CET", 3) == 0) {
    offset = 3600;
  } else if (std::strncmp(zone, "KST", 3) == 0) {
    offset = 28800;
  } else if (std::strncmp(zone, "JST", 3) == 0) {
    offset = 32400;
  }
  // The sign may only be looked for inside the zone word.
  for (int i = 0; i < at; ++i) {
    if (zone[i] == '\0' || zone[i] == ' ' || zone[i] == '\t') return offset;
  }
  char sign = zone[at];
  if (sign != '+' && sign != '-') return offset;
  int64_t n = 0;
  for (int i = at + 1, digits = 0; zone[i] >= '0' && zone[i] <= '9' && digits < 6; ++i, ++digits) {
    n = n * 10 + (zone[i] - '0');
  }
  // Below 100 the digits are hours, otherwise hhmm. "UTC-0130" gives n 130, add 3600 + 30 * 60 =
  // 5400, result -5400; "MESZ+1" gives 7200 + 3600 = 10800.
  int64_t add = n < 100 ? n * 3600 : (n / 100) * 3600 + (n % 100) * 60;
  return sign == '-' ? offset - add : offset + add;
}
