// The launch module's pure parts: command lines, the heartbeat line, the finish-data time
// and file-name rules, time splitting and the load arithmetic.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "measuring/control/launch.h"

namespace {

// The tool path, which every expected command line shows quoted as its first part.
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
  // The expected lines show 0x6000271D and 0x6000271E passed as /w= and the other codes as /e=, in
  // hex without leading zeros (0x00032710 as 0x32710). A non-empty send path adds a quoted /s=
  // before /r=Vandor, and code 0 gives no command.
  for (const Case& c : cases) {
    EXPECT_EQ(LaunchErrorCommand(c.code, kTool, c.send, c.service), c.expected) << std::hex << c.code;
  }
  // An empty or null tool path gives no command, whatever the code.
  EXPECT_EQ(LaunchErrorCommand(0xE0002714, "", "", false), "");
  EXPECT_EQ(LaunchErrorCommand(0xE0002714, nullptr, nullptr, false), "");
}

TEST(LaunchErrorCommand, ALineBeyond500CharactersIsNotRun) {
  // The skeleton is the command with an empty tool name, so filling the rest with 'a' makes a
  // command of exactly 500 characters.
  const std::string fits(500 - std::strlen("\"\" /e=0xE0002714 /r=Vandor"), 'a');
  EXPECT_EQ(LaunchErrorCommand(0xE0002714, fits.c_str(), "", false).size(), 500u);
  const std::string longer = fits + "a";
  // One character more, 501 in all, and no command is returned at all rather than a shortened one.
  EXPECT_EQ(LaunchErrorCommand(0xE0002714, longer.c_str(), "", false), "");
}

TEST(HeartbeatLine, FieldsAndInterval) {
  // 2024-01-10 12:34:56 UTC.
  const int64_t t = 1704890096;
  // The line is "SOL", the time as yymmddhhmmss, then eight hex digits. The first four carry the
  // flags (0x3F as 003f, 0x01 as 0001). With -1, t - 15 and t - 300 as the fourth argument, the
  // last four are 0020, 0030 and 0600.
  EXPECT_EQ(HeartbeatLine(t, 0, 0x3F, -1, 10), "SOL 240110123456 003f0020");
  EXPECT_EQ(HeartbeatLine(t, 0, 0x01, t - 15, 10), "SOL 240110123456 00010030");
  // Local time one hour ahead of UTC (offset = UTC minus local).
  EXPECT_EQ(HeartbeatLine(t, -3600, 0x20, t - 300, 10), "SOL 240110133456 00200600");
}

TEST(LaunchMessageCommand, QuotedClientAndMessage) {
  // Both the client path and the message are quoted, and /r=Vandor follows.
  EXPECT_EQ(LaunchMessageCommand("C:\\Zarix\\Pelbrix.exe", "SOL 240110123456 00010020"),
            "\"C:\\Zarix\\Pelbrix.exe\" /m=\"SOL 240110123456 00010020\" /r=Vandor");
  // An empty client path gives an empty command.
  EXPECT_EQ(LaunchMessageCommand("", "x"), "");
}

TEST(FinishDataCommand, ArgumentsAndTheBrentharOptions) {
  // Programs other than Brenthar.exe get only their quoted path, plus the arguments as given.
  // Empty arguments leave no trailing space.
  EXPECT_EQ(FinishDataCommand("D:\\post\\conv.exe", "", "E:\\Faultra.exe", true), "\"D:\\post\\conv.exe\"");
  EXPECT_EQ(FinishDataCommand("D:\\post\\conv.exe", "-a 1", "E:\\Faultra.exe", true), "\"D:\\post\\conv.exe\" -a 1");
  // For Brenthar.exe the tool path is added as /r="…", and /h follows when the last argument is
  // true.
  EXPECT_EQ(FinishDataCommand("D:\\Brenthar\\Brenthar.exe", "x", "E:\\Faultra.exe", true),
            "\"D:\\Brenthar\\Brenthar.exe\" x /r=\"E:\\Faultra.exe\" /h");
  EXPECT_EQ(FinishDataCommand("D:\\Brenthar.exe", "", "E:\\Faultra.exe", false), "\"D:\\Brenthar.exe\" /r=\"E:\\Faultra.exe\"");
  // An empty tool path leaves out /r=, while /h still follows.
  EXPECT_EQ(FinishDataCommand("D:\\Brenthar.exe", "", "", true), "\"D:\\Brenthar.exe\" /h");
  EXPECT_EQ(FinishDataCommand("", "x", "y", true), "");
}

TEST(FinishDataFileName, DotAndLowerCaseLabel) {
  // %s turns into a dot, and the lower-cased label is appended at the end of the name. With no %s
  // there is no dot.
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
  // Every case runs with an averaging time of 600 s and a finish time of 7200 s. Mode 0 and mode 4
  // are never due, and mode 1 is always due. Mode 2 is due from a full hour up to 600 s after it
  // (3600 to 4200). Mode 3 is due only in (7200, 7800], and the same time half a day later is not
  // due.
  for (const Case& c : cases) {
    EXPECT_EQ(FinishDataDue(c.mode, c.seconds_of_day, 600, 7200), c.due) << c.mode << " " << c.seconds_of_day;
  }
}

TEST(SameAveragingInterval, HalfIntervalAroundTheEnd) {
  const int64_t day = 1704844800;  // 2024-01-10 00:00:00 UTC
  // With 600 s the interval ending at 02:00 takes times from 300 s before to 299 s after. So 6900
  // and 7499 match, while 6899 paired with 7200 does not.
  EXPECT_TRUE(SameAveragingInterval(day + 7200, day + 7200 + 299, 0, 600));
  EXPECT_TRUE(SameAveragingInterval(day + 7200 - 300, day + 7200 + 299, 0, 600));
  EXPECT_FALSE(SameAveragingInterval(day + 7200 - 301, day + 7200, 0, 600));
  // The same time of day on the next day is another interval.
  EXPECT_FALSE(SameAveragingInterval(day + 7200, day + 7200 + 86400, 0, 600));  // a day apart
  // With an averaging time of 0, only equal times match.
  EXPECT_TRUE(SameAveragingInterval(day + 7200, day + 7200, 0, 0));
  EXPECT_FALSE(SameAveragingInterval(day + 7200, day + 7201, 0, 0));
  // Local day boundaries: one hour ahead, 23:30 UTC is already the next local day.
  EXPECT_FALSE(SameAveragingInterval(day - 1800, day - 3700, -3600, 600));
}

TEST(TimeSplitSeconds, Table) {
  struct Case {
    int64_t t;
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
      {951782400, 0, 2000, 2, 29, 0, 0, 0, 2, 59},
      {1704890096, 0, 2024, 1, 10, 12, 34, 56, 3, 9},
      {1704890096, -7200, 2024, 1, 10, 14, 34, 56, 3, 9},
      {1704844800, 3600, 2024, 1, 9, 23, 0, 0, 2, 8},
      {-2208988800, 0, 1900, 1, 1, 0, 0, 0, 1, 0},
      {4107542400, 0, 2100, 3, 1, 0, 0, 0, 1, 59},      // 2100 is no leap year
      {2147483647, 0, 2038, 1, 19, 3, 14, 7, 2, 18},
  };
  // Fields follow struct tm: years since 1900, month from 0, weekday from Sunday = 0 (1970-01-01
  // is a Thursday, 4). Local time is t - offset, so -7200 gives 14:34:56.
  for (const Case& c : cases) {
    TimeSplitFields f{};
    TimeSplitSeconds(&f, c.t, c.offset);
    SCOPED_TRACE(c.t);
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
  // The step of 97 days plus 3607 s moves each sample to another weekday, day of month and time of
  // day, starting at 1900-01-01.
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
    // The time of day is compared as a single count of seconds, so a mismatch in hour, minute or
    // second fails the same way.
    ASSERT_EQ(f.hour * 3600 + f.minute * 60 + f.second, g.tm_hour * 3600 + g.tm_min * 60 + g.tm_sec) << t;
  }
}

TEST(CpuLoadBetween, IdleShare) {
  const char* a = "cpu  100 0 100 800 0 0 0 0 0 0\n";
  // The total grows from 1000 to 1200 ticks and idle from 800 to 900. So 100 of the 200 ticks were
  // busy, which gives 50.
  EXPECT_EQ(CpuLoadBetween(a, "cpu  150 0 150 900 0 0 0 0 0 0\n"), 50);
  EXPECT_EQ(CpuLoadBetween(a, "cpu  100 0 100 900 0 0 0 0 0 0\n"), 0);
  EXPECT_EQ(CpuLoadBetween(a, "cpu  200 0 100 800 0 0 0 0 0 0\n"), 100);
  // Total delta 100, idle 70 plus iowait 20 = 90, leaving 10 busy.
  EXPECT_EQ(CpuLoadBetween(a, "cpu  110 0 100 870 20 0 0 0 0 0\n"), 10);  // iowait counts as idle
  // With no ticks passed the load is 0. Unreadable input, a null sample or a total that went back
  // give 100.
  EXPECT_EQ(CpuLoadBetween(a, a), 0);                                   // no tick passed
  EXPECT_EQ(CpuLoadBetween(a, "garbage"), 100);
  EXPECT_EQ(CpuLoadBetween(nullptr, a), 100);
  EXPECT_EQ(CpuLoadBetween("cpu  200 0 100 800", a), 100);  // counters went back
}

TEST(LaunchWindowsError, StartFailures) {
  // errno values map to the Windows codes for file not found (2), access denied (5) and bad
  // executable format (193), and 0 stays 0.
  EXPECT_EQ(LaunchWindowsError(0), 0);
  EXPECT_EQ(LaunchWindowsError(ENOENT), 2);
  EXPECT_EQ(LaunchWindowsError(EACCES), 5);
  EXPECT_EQ(LaunchWindowsError(ENOEXEC), 193);
}

}  // namespace
