// The launch module's pure parts: command lines, the heartbeat line, the finish-data time
// and file-name rules and the load arithmetic (time splitting: Source/tests/time_split_test.cpp,
// Windows error codes: platform/process/tests).
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "measuring/station/helper_programs.h"

namespace helper_lines_test {

namespace {

constexpr char kTool[] = "C:\\Zarix Software\\VANDOR\\Faultra.exe";

TEST(LaunchErrorCommand, CasesOfTheErrorTool) {
  struct Case {
    uint32_t code;
    const char* send;
    bool service;
    const char* expected;
  } cases[] = {
      {0x6000271D, "", false, "\"C:\\Zarix Software\\VANDOR\\Faultra.exe\" /w=0x6000271D /r=Vandor"},
      {0x6000271E, "", false, "\"C:\\Zarix Software\\VANDOR\\Faultra.exe\" /w=0x6000271E /r=Vandor"},
      {0xE0002714, "", false, "\"C:\\Zarix Software\\VANDOR\\Faultra.exe\" /e=0xE0002714 /r=Vandor"},
      {0xE0002712, "D:\\x\\Pelbrix.exe", false,
       "\"C:\\Zarix Software\\VANDOR\\Faultra.exe\" /e=0xE0002712 /s=\"D:\\x\\Pelbrix.exe\" /r=Vandor"},
      {0x00032710, "", false, "\"C:\\Zarix Software\\VANDOR\\Faultra.exe\" /e=0x32710 /r=Vandor"},
      // Service mode: only the reload of a parameter set is reported.
      {0xE0002714, "", true, ""},
      {0x6000271D, "", true, ""},
      {0x6000271E, "", true, "\"C:\\Zarix Software\\VANDOR\\Faultra.exe\" /w=0x6000271E /r=Vandor"},
      {0, "", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LaunchErrorCommand(c.code, kTool, c.send, c.service), c.expected) << std::hex << c.code;
  }
  EXPECT_EQ(LaunchErrorCommand(0xE0002714, "", "", false), "");
  EXPECT_EQ(LaunchErrorCommand(0xE0002714, nullptr, nullptr, false), "");
}

TEST(LaunchErrorCommand, ALineBeyond500CharactersIsNotRun) {
  const std::string fits(500 - std::strlen("\"\" /e=0xE0002714 /r=Vandor"), 'a');
  EXPECT_EQ(LaunchErrorCommand(0xE0002714, fits.c_str(), "", false).size(), 500u);
  const std::string longer = fits + "a";
  EXPECT_EQ(LaunchErrorCommand(0xE0002714, longer.c_str(), "", false), "");
}

TEST(HeartbeatLine, FieldsAndInterval) {
  // 2024-01-10 12:34:56 UTC.
  const int64_t t = 1704890096;
  EXPECT_EQ(HeartbeatLine(t, 0, 0x3F, -1, 10), "SOL 240110123456 003f0020");
  EXPECT_EQ(HeartbeatLine(t, 0, 0x01, t - 15, 10), "SOL 240110123456 00010030");
  // Local time one hour ahead of UTC (offset = UTC minus local).
  EXPECT_EQ(HeartbeatLine(t, -3600, 0x20, t - 300, 10), "SOL 240110133456 00200600");
}

TEST(LaunchMessageCommand, QuotedClientAndMessage) {
  EXPECT_EQ(LaunchMessageCommand("C:\\Zarix\\Pelbrix.exe", "SOL 240110123456 00010020"),
            "\"C:\\Zarix\\Pelbrix.exe\" /m=\"SOL 240110123456 00010020\" /r=Vandor");
  EXPECT_EQ(LaunchMessageCommand("", "x"), "");
}

TEST(FinishDataCommand, ArgumentsAndTheBrentharOptions) {
  EXPECT_EQ(FinishDataCommand("D:\\post\\conv.exe", "", "E:\\Faultra.exe", true), "\"D:\\post\\conv.exe\"");
  EXPECT_EQ(FinishDataCommand("D:\\post\\conv.exe", "-a 1", "E:\\Faultra.exe", true), "\"D:\\post\\conv.exe\" -a 1");
  EXPECT_EQ(FinishDataCommand("D:\\Brenthar\\Brenthar.exe", "x", "E:\\Faultra.exe", true),
            "\"D:\\Brenthar\\Brenthar.exe\" x /r=\"E:\\Faultra.exe\" /h");
  EXPECT_EQ(FinishDataCommand("D:\\Brenthar.exe", "", "E:\\Faultra.exe", false), "\"D:\\Brenthar.exe\" /r=\"E:\\Faultra.exe\"");
  EXPECT_EQ(FinishDataCommand("D:\\Brenthar.exe", "", "", true), "\"D:\\Brenthar.exe\" /h");
  EXPECT_EQ(FinishDataCommand("", "x", "y", true), "");
}

TEST(FinishDataFileName, DotAndLowerCaseLabel) {
  EXPECT_EQ(FinishDataFileName("D:\\ActData\\Data%s", "SDR"), "D:\\ActData\\Data.sdr");
  EXPECT_EQ(FinishDataFileName("D:\\ActData\\Data", "SDR"), "D:\\ActData\\Datasdr");
  EXPECT_EQ(FinishDataFileName("D:\\ActData\\Data%s", ""), "D:\\ActData\\Data.");
  // Other conversions stay as written: the setting is never used as a format.
  EXPECT_EQ(FinishDataFileName("D:\\%d\\Data%s%n", "Ab1"), "D:\\%d\\Data.%nab1");
}

TEST(FinishDataDue, ModesAtTheirTimes) {
  struct Case {
    int32_t mode;
    int64_t seconds_of_day;
    bool due;
  } cases[] = {
      {0, 7300, false},
      {1, 0, true},
      {1, 50000, true},
      // Mode 2: the first interval end of each hour (ave_time 600).
      {2, 3600, true},
      {2, 3600 + 600, true},
      {2, 3600 + 601, false},
      {2, 7199, false},
      // Mode 3 with FinishDataTime 7200: after 02:00:00 and not later than 02:10:00.
      {3, 7200, false},
      {3, 7201, true},
      {3, 7800, true},
      {3, 7801, false},
      {3, 7200 + 86400 / 2, false},
      {4, 7201, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FinishDataDue(c.mode, c.seconds_of_day, 600, 7200), c.due) << c.mode << " " << c.seconds_of_day;
  }
}

TEST(SameAveragingInterval, HalfIntervalAroundTheEnd) {
  const int64_t day = 1704844800;  // 2024-01-10 00:00:00 UTC
  EXPECT_TRUE(SameAveragingInterval(day + 7200, day + 7200 + 299, 0, 600));
  EXPECT_TRUE(SameAveragingInterval(day + 7200 - 300, day + 7200 + 299, 0, 600));
  EXPECT_FALSE(SameAveragingInterval(day + 7200 - 301, day + 7200, 0, 600));
  EXPECT_FALSE(SameAveragingInterval(day + 7200, day + 7200 + 86400, 0, 600));  // a day apart
  EXPECT_TRUE(SameAveragingInterval(day + 7200, day + 7200, 0, 0));
  EXPECT_FALSE(SameAveragingInterval(day + 7200, day + 7201, 0, 0));
  // Local day boundaries: one hour ahead, 23:30 UTC is already the next local day.
  EXPECT_FALSE(SameAveragingInterval(day - 1800, day - 3700, -3600, 600));
}

TEST(CpuLoadBetween, IdleShare) {
  const char* a = "cpu  100 0 100 800 0 0 0 0 0 0\n";
  EXPECT_EQ(CpuLoadBetween(a, "cpu  150 0 150 900 0 0 0 0 0 0\n"), 50);
  EXPECT_EQ(CpuLoadBetween(a, "cpu  100 0 100 900 0 0 0 0 0 0\n"), 0);
  EXPECT_EQ(CpuLoadBetween(a, "cpu  200 0 100 800 0 0 0 0 0 0\n"), 100);
  EXPECT_EQ(CpuLoadBetween(a, "cpu  110 0 100 870 20 0 0 0 0 0\n"), 10);  // iowait counts as idle
  EXPECT_EQ(CpuLoadBetween(a, a), 0);                                   // no tick passed
  EXPECT_EQ(CpuLoadBetween(a, "garbage"), 100);
  EXPECT_EQ(CpuLoadBetween(nullptr, a), 100);
  EXPECT_EQ(CpuLoadBetween("cpu  200 0 100 800", a), 100);  // counters went back
}

}  // namespace

}  // namespace helper_lines_test
