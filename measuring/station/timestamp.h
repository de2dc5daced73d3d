// The time stamp of data lines and messages: "yymmddhhmmss ZONE" in an interface's zone.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

// Writes "%2.2d%2.2d%2.2d%2.2d%2.2d%2.2d %s" (year modulo 100, month 1..12, day, hour,
// minute, second, zone text) of time t in zone `zone` (a zone index, see TimeZoneResolve)
// into buffer (cut to size - 1 characters). Returns buffer.
char* TimeStampText(time_t t, int32_t zone, char* buffer, size_t size);
