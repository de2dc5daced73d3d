// Zone indexes and the time stamp of data lines and messages.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "measuring/station/timezone.h"
#include "measuring/station/timestamp.h"

namespace timezone_test {

namespace {

// Each kind of index is covered: a negative index gives 0 and "", rows 0 to 3 come from the table,
// 100 to 2440 are fixed offsets of index - 1000 minutes west, so 910 gives "UTC+0130" and -5400,
// and 50 and 2441 upward fall back to row 0.
TEST(TimeZone, ResolveTable) {
  struct Case {
    int32_t index;
    int32_t offset;
    const char* text;
  } cases[] = {
      {-1, 0, ""},           {0, 0, "UTC"},          {1, 0, "GMT"},
      {2, -3600, "MEZ"},     {3, -7200, "MESZ"},     {50, 0, "UTC"},  // past the table: row 0
      {880, -7200, "UTC+02"}, {910, -5400, "UTC+0130"}, {1000, 0, "UTC+00"},
      {1060, 3600, "UTC-01"}, {1090, 5400, "UTC-0130"}, {1720, 43200, "UTC-12"},
      {280, -43200, "UTC+12"},   {2440, 86400, "UTC-24"},
      {2441, 0, "UTC"},          {INT32_MAX, 0, "UTC"},  // a damaged index, more than a day: row 0
  };
  for (const Case& c : cases) {
    // The buffer starts as "garbage", so every case, "" included, shows that the text was written.
    char text[32] = "garbage";
    EXPECT_EQ(TimeZoneResolve(c.index, text, sizeof text), c.offset) << c.index;
    EXPECT_STREQ(text, c.text) << c.index;
  }
  // A null text buffer still gives the offset.
  EXPECT_EQ(TimeZoneResolve(3, nullptr, 0), -7200);
  EXPECT_EQ(TimeZoneRowCount(), 4);
}

TEST(TimeZone, LocalIndexFollowsTheEnvironment) {
  struct Case {
    const char* tz;
    int32_t index;
  } cases[] = {{"UTC", 0}, {"CET-1CEST", 2}, {"EST5EDT", 0}};
  // TZ is saved and restored, followed by tzset, so that later tests see the process's own zone.
  const char* saved = getenv("TZ");
  std::string keep = saved ? saved : "";
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    // CET-1CEST is 3600 s east, matching MEZ in row 2; the 18000 s west of EST5EDT match no row,
    // which gives 0.
    EXPECT_EQ(TimeZoneLocalIndex(), c.index) << c.tz;
  }
  if (saved) setenv("TZ", keep.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(TimeStamp, Formats) {
  struct Case {
    time_t t;
    int32_t zone;
    const char* text;
  } cases[] = {
      {0, 0, "700101000000 UTC"},
      {0, 3, "700101020000 MESZ"},
      {1709655723, 0, "240305162203 UTC"},   // 2024-03-05 16:22:03 UTC
      {1709655723, 910, "240305175203 UTC+0130"},
      {946684799, 2, "000101005959 MEZ"},    // 1999-12-31 23:59:59 UTC
  };
  for (const Case& c : cases) {
    char buffer[22];
    EXPECT_STREQ(TimeStampText(c.t, c.zone, buffer, sizeof buffer), c.text);
  }
  char small[8];
  // The stamp is cut to seven characters and ended by a NUL.
  EXPECT_STREQ(TimeStampText(0, 0, small, sizeof small), "7001010");  // cut, terminated
}

}  // namespace

}  // namespace timezone_test
