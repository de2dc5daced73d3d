/*
 * Builds the "yymmddhhmmss ZONE" stamp by shifting the time into the zone's local time and
 * breaking it down as UTC, so the C runtime's own zone plays no part.
 */
#include "measuring/station/timestamp.h"

#include <cstdio>

#include "measuring/station/timezone.h"

char* TimeStampText(time_t t, int32_t zone, char* buffer, size_t size) {
  if (!buffer || size == 0) return buffer;
  char zone_text[32];
  int32_t offset = TimeZoneResolve(zone, zone_text, sizeof zone_text);
  // The offset is UTC minus local time: MESZ (-7200) at t = 0 gives 7200, which is 02:00.
  time_t local = t - offset;
  struct tm tmv {};
  if (!gmtime_r(&local, &tmv)) {
    buffer[0] = '\0';
    return buffer;
  }
  std::snprintf(buffer, size, "%2.2d%2.2d%2.2d%2.2d%2.2d%2.2d %s", tmv.tm_year % 100,
                tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, zone_text);
  return buffer;
}
