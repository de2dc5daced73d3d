#include "Source/ZONEWORD.h"

#include <gtest/gtest.h>

namespace zoneword_test {

// The zone words both readers of data blocks met; one table for the shared reading.
TEST(ZoneWord, OffsetsOfTheNamedZonesAndTheirSuffixes) {
  struct Case {
    const char* word;
    int64_t offset;
  };
  const Case cases[] = {
      {"UTC", 0},          {"GMT", 0},           {"MEZ", 3600},       {"CET", 3600},
      {"MESZ", 7200},      {"CEST", 7200},       {"KST", 28800},      {"JST", 32400},
      {"UTC+2", 7200},     {"UTC-0130", -5400},  {"MESZ+1", 10800},   {"MEZ-1", 0},
      {"UTC+", 0},         {"UT", 0},            {"MES Z+1", 0},      {"UTC +2", 0},
      {"", 0},             {"XYZ+0200 more", 7200}, {"UTC+9999999", 9999 * 3600 + 99 * 60},
  };
  for (const Case& c : cases) EXPECT_EQ(ZoneWordOffset(c.word), c.offset) << c.word;
}

}  // namespace zoneword_test
