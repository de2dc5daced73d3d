// TimeSplitSeconds: broken-down time by the Gregorian calendar, before and after 1970 and
// with zone offsets.
#include <gtest/gtest.h>

#include <ctime>

#include "Source/UTILITY.h"

namespace time_split_test {

namespace {

// Each case gives seconds since 1970, an offset and the expected fields in everyday form. The year
// is in full and the month starts at 1, while wday counts from Sunday as 0 and yday from 0. So t =
// 0 expects 1970-01-01, wday 4, yday 0.
TEST(TimeSplitSeconds, Table) {
  struct Case {
    int64_t t;
    // Per the cases, the fields come from t minus offset. 1704890096 is 12:34:56 UTC, and with
    // -7200 it reads 14:34:56. 1704844800 is midnight of Jan 10, and with 3600 it steps back to
    // 23:00 on Jan 9.
    int64_t offset;
    int year, month, mday, hour, minute, second, wday, yday;
  } cases[] = {
      {0, 0, 1970, 1, 1, 0, 0, 0, 4, 0},
      {-1, 0, 1969, 12, 31, 23, 59, 59, 3, 364},
      {-86400, 0, 1969, 12, 31, 0, 0, 0, 3, 364},
      {-86401, 0, 1969, 12, 30, 23, 59, 59, 2, 363},
      {68169600, 0, 1972, 2, 29, 0, 0, 0, 2, 59},       // leap day
      {68256000, 0, 1972, 3, 1, 0, 0, 0, 3, 60},
      {94694399, 0, 1972, 12, 31, 23, 59, 59, 0, 365},  // last second of a leap year
      {951782400, 0, 2000, 2, 29, 0, 0, 0, 2, 59},      // a century divisible by 400
      {1704890096, 0, 2024, 1, 10, 12, 34, 56, 3, 9},
      {1704890096, -7200, 2024, 1, 10, 14, 34, 56, 3, 9},
      {1704844800, 3600, 2024, 1, 9, 23, 0, 0, 2, 8},
      {1705323610, 0, 2024, 1, 15, 13, 0, 10, 1, 14},
      {1709208000, 0, 2024, 2, 29, 12, 0, 0, 4, 59},
      {1709208000, -3600, 2024, 2, 29, 13, 0, 0, 4, 59},  // offset UTC minus local
      {-2208988800, 0, 1900, 1, 1, 0, 0, 0, 1, 0},
      {4107542400, 0, 2100, 3, 1, 0, 0, 0, 1, 59},  // 2100 is no leap year
      {2147483647, 0, 2038, 1, 19, 3, 14, 7, 2, 18},
  };
  for (const Case& c : cases) {
    // Fields are zeroed for every case, so a field the call leaves unset cannot pass on a value
    // from the case before.
    TimeSplitFields f{};
    TimeSplitSeconds(&f, c.t, c.offset);
    SCOPED_TRACE(c.t);
    // year and month are stored as in struct tm, as years since 1900 and months from 0, hence the
    // +1900 and +1.
    EXPECT_EQ(f.year + 1900, c.year);
    EXPECT_EQ(f.month + 1, c.month);
    EXPECT_EQ(f.mday, c.mday);
    EXPECT_EQ(f.hour, c.hour);
    EXPECT_EQ(f.minute, c.minute);
    EXPECT_EQ(f.second, c.second);
    EXPECT_EQ(f.wday, c.wday);
    EXPECT_EQ(f.yday, c.yday);
  }
}

TEST(TimeSplitSeconds, AgreesWithTheCLibraryOverFourHundredYears) {
  // The range spans exactly 146097 days, one full 400-year Gregorian cycle from 1900-01-01. Each
  // step of 97 days plus 3607 s moves the time of day by 1 h 7 s, so hours, minutes and seconds
  // vary over the roughly 1505 passes.
  for (int64_t t = -2208988800; t < 10413792000; t += 86400 * 97 + 3607) {
    TimeSplitFields f{};
    TimeSplitSeconds(&f, t, 0);
    const time_t tt = static_cast<time_t>(t);
    struct tm g {};
    ASSERT_NE(gmtime_r(&tt, &g), nullptr);
    ASSERT_EQ(f.year, g.tm_year) << t;
    ASSERT_EQ(f.month, g.tm_mon) << t;
    ASSERT_EQ(f.mday, g.tm_mday) << t;
    ASSERT_EQ(f.yday, g.tm_yday) << t;
    ASSERT_EQ(f.wday, g.tm_wday) << t;
    // The time of day is compared as seconds since midnight.
    ASSERT_EQ(f.hour * 3600 + f.minute * 60 + f.second, g.tm_hour * 3600 + g.tm_min * 60 + g.tm_sec) << t;
  }
}

}  // namespace

}  // namespace time_split_test
