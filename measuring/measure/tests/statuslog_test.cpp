// The daily status log: a day written through StatusLogWrite compared with golden files,
// and the layouts' header and line rules.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "measuring/station/interfaces.h"
#include "measuring/station/settings.h"
#include "measuring/measure/sensors.h"
#include "measuring/measure/statuslog.h"
#include "tests/support/test_paths.h"

namespace statuslog_test {

namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes, so the CRLF line ends the log writes are compared unchanged;
// a file that cannot be opened yields an empty string, not a failure.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Golden files are looked up in the data folder under the directory named by ZARIX_TEST_DATA.
std::string Golden(const char* name) { return ReadFile(fs::path(ZARIX_TEST_DATA) / "data" / name); }

// Builds a broken-down time from calendar values: the year is stored as y - 1900 and month 1 as 0,
// as struct tm counts them.
struct tm Tm(int y, int mo, int d, int h, int mi, int s) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return t;
}

// Each test gets its own temporary root in ZARIX_ROOT and a UTC data interface. The layout has two
// temperature sensors, two voltages and two digital inputs, published before any interval is
// written.
class StatusLog : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/statuslog_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The log's drive paths resolve under this root; the day test finds "D:\Logs\Station" under
    // drive_d/Logs/Station here.
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    protocols[1].tz = 0;  // UTC
    service_settings::NmbTempSensors = 2;
    service_settings::NmbVoltages = 2;
    service_settings::NmbDigitalIn = 2;
    service_settings::DigitalInFlag = 0;
    service_settings::NmbCounterIn = 0;
    service_settings::LoggingHeader1[0] = '\0';
    service_settings::LoggingHeader2[0] = '\0';
    SettingsPublish();  // the measurement reads the settings as published
  }
  // Zeroes the voltage and digital input counts and publishes them, so later tests in the process
  // start without those columns, then deletes the temporary tree.
  void TearDown() override {
    service_settings::NmbVoltages = 0;
    service_settings::NmbDigitalIn = 0;
    SettingsPublish();
    fs::remove_all(root_);
  }
  // One interval: the voltage readings summed as the sensing does, then the log line.
  void Interval(time_t t, double ambient, double rack, double v1, double v2, uint32_t ac, uint32_t dc) {
    // Three readings of v1 and two of v2 summed, so a mean per count gives back the value, e.g. 3
    // × 12.34 / 3 = 12.34.
    double VoltageSums[2] = {3 * v1, 2 * v2};
    int32_t VoltageCounts[2] = {3, 2};
    double sensor[3] = {rack, -55.5, -55.5};
    uint32_t digital[3] = {ac, dc, 0};
    int32_t counter = 0;
    StatusLogWrite("D:\\Logs\\Station", t, {ambient, sensor, digital, &counter, VoltageSums, VoltageCounts});
    // StatusLogWrite gets these arrays by pointer and must zero the digital inputs, counts and
    // sums after writing; these checks hold it to that.
    EXPECT_EQ(digital[0] + digital[1], 0u);  // cleared for the next interval
    EXPECT_EQ(VoltageCounts[0] + VoltageCounts[1], 0);
    EXPECT_EQ(VoltageSums[0], 0.0);
  }
  std::string root_;
};

constexpr time_t kDay = 1797206400;  // 2026-12-14 00:00:00 UTC

TEST_F(StatusLog, DayMatchesGoldenFile) {
  Interval(kDay + 600, 3.25, 18.5, 12.34, 229.0, 0, 1);
  Interval(kDay + 1200, -4.125, 17.0, 11.9, 0.0, 1, 0);
  // kDay + 86399 is the last second of the first day and still lands in its file; kDay + 86400
  // opens the next one.
  Interval(kDay + 86399, 10.0, 21.75, 13.05, 231.5, 1, 1);
  Interval(kDay + 86400, 9.5, 21.0, 13.0, 230.0, 0, 0);  // next day: a new file
  // A month folder, then one file per day, named as the FileNames test checks.
  const fs::path dir = fs::path(root_) / "drive_d" / "Logs" / "Station" / "202612";
  EXPECT_EQ(ReadFile(dir / "1214.log"), Golden("status_day.log"));
  const std::string next = ReadFile(dir / "1215.log");
  // The first 17 characters of a fresh file are the header's TimeStamp column, so headers are
  // written again in each new file.
  EXPECT_EQ(next.substr(0, 17), "        TimeStamp");  // headers again in the new file
  EXPECT_NE(next.find("15.12.2026 00:00:00 UTC"), std::string::npos);
}

TEST_F(StatusLog, ZoneOfTheDataInterface) {
  protocols[1].tz = 3;  // MESZ: two hours ahead of UTC
  SettingsPublish();    // the measurement reads the zone as published
  // At 23:00 UTC, with the zone two hours ahead, local time is 01:00 of the next day. The line
  // therefore goes to 1215.log, so the file is chosen by local time.
  Interval(kDay + 23 * 3600, 1.0, 2.0, 3.0, 4.0, 0, 0);
  const fs::path file = fs::path(root_) / "drive_d" / "Logs" / "Station" / "202612" / "1215.log";
  const std::string text = ReadFile(file);
  EXPECT_NE(text.find("15.12.2026 01:00:00 MESZ"), std::string::npos) << text;
  protocols[1].tz = 0;
  SettingsPublish();
}

// Station is made a plain file, so the day folder cannot be created; Interval still checks that
// the values are cleared. The second call, with no folder and default values, must simply return.
TEST_F(StatusLog, UnopenableFolderStillClears) {
  fs::create_directories(fs::path(root_) / "drive_d" / "Logs");
  std::ofstream(fs::path(root_) / "drive_d" / "Logs" / "Station") << "a file, not a folder";
  Interval(kDay + 600, 3.0, 4.0, 5.0, 6.0, 1, 1);  // checks the clearing itself
  StatusLogWrite("", kDay, {});                      // no folder at all
}

TEST(StatusLogLayout, CounterWithTwoInputsAndNoVoltages) {
  StatusLogLayout l;
  l.tempSensors = 2;
  l.voltages = 0;
  l.digitalIn = 2;
  l.counterIn = 1;
  const std::string header = StatusLogHeader(l);
  // line2 is the header's second line; its last 19 characters are the two digital inputs' labels.
  const std::string line2 = header.substr(header.find("\r\n") + 2);
  EXPECT_EQ(line2.substr(line2.size() - 19), " AC lost   DC low\r\n");
  StatusLogValues v;
  v.ambient = 1.5;
  v.sensor[0] = 20.25;
  v.digital[0] = 1;
  v.digital[1] = 0;
  v.counter = 1234;
  const std::string line = StatusLogLine(l, v, Tm(2026, 12, 14, 9, 30, 0), "UTC");
  // A nonzero digital input prints TRUE and zero prints FALSE; the counter 1234 prints as 123.4,
  // the count divided by ten.
  EXPECT_EQ(line,
            "14.12.2026 09:30:00 UTC       1.50   20.25 "  // stamp, 4 blanks, two temperatures
            "                "                             // two unused temperature columns
            "     "                                        // up to column 65
            "                   "                          // up to column 85 (no voltages)
            "    TRUE     FALSE  123.4\r\n");
}

// digitalFlag with one counter and one input makes StatusLogCounterLayout accept the layout. That
// layout writes no header lines until header1 is given.
TEST(StatusLogLayout, CounterLayoutGolden) {
  StatusLogLayout l;
  l.tempSensors = 1;
  l.voltages = 0;
  l.digitalIn = 1;
  l.digitalFlag = true;  // configured as 11
  l.counterIn = 1;
  ASSERT_TRUE(StatusLogCounterLayout(l));
  EXPECT_EQ(StatusLogHeader(l), "");  // no header lines unless given
  StatusLogValues v;
  v.ambient = -2.5;
  v.digital[0] = 1;
  v.counter = 57;
  std::string out = StatusLogLine(l, v, Tm(2026, 1, 2, 3, 4, 5), "MEZ");
  v.digital[0] = 0;
  v.counter = 0;
  out += StatusLogLine(l, v, Tm(2026, 1, 2, 3, 14, 5), "MEZ");
  EXPECT_EQ(out, Golden("status_counter.log"));

  l.header1 = "My own header";
  EXPECT_EQ(StatusLogHeader(l), "My own header\r\n");
}

TEST(StatusLogLayout, HeaderVariants) {
  StatusLogLayout l;
  l.digitalIn = 0;
  const std::string plain = StatusLogHeader(l);
  EXPECT_NE(plain.find("Temperatures [\xB0" "C]"), std::string::npos);  // the degree sign is one byte
  EXPECT_EQ(plain.find("Digital In"), std::string::npos);
  EXPECT_EQ(plain.find("AC lost"), std::string::npos);
  l.digitalIn = 1;
  const std::string one = StatusLogHeader(l);
  EXPECT_NE(one.find("   Digital In [1]\r\n"), std::string::npos);
  EXPECT_NE(one.find(" AC lost\r\n"), std::string::npos);
  l.header2 = "second";
  // header2 replaces the default second header line.
  EXPECT_EQ(StatusLogHeader(l).substr(StatusLogHeader(l).find("\r\n") + 2), "second\r\n");
}

TEST(StatusLogLayout, PowerColumn) {
  StatusLogLayout l;
  l.tempSensors = 1;
  l.voltages = 2;
  // A header1 naming Power[W] turns the second voltage column into the product 12.00 × 2.50 =
  // 30.00; with header1 cleared, the raw 2.50 shows.
  l.header1 = "Time  Temp  Voltage  Power[W]";
  StatusLogValues v;
  v.voltage[0] = 12.0;
  v.voltage[1] = 2.5;
  const std::string line = StatusLogLine(l, v, Tm(2026, 12, 14, 0, 0, 0), "UTC");
  EXPECT_NE(line.find("   12.00   30.00 \r\n"), std::string::npos) << line;
  l.header1.clear();
  EXPECT_NE(StatusLogLine(l, v, Tm(2026, 12, 14, 0, 0, 0), "UTC").find("   12.00    2.50 \r\n"),
            std::string::npos);
}

// The folder is year and month as YYYYMM, the file month and day as MMDD.log.
TEST(StatusLogLayout, FileNames) {
  struct tm t = Tm(2027, 3, 9, 23, 59, 59);
  EXPECT_EQ(StatusLogFolderName(t), "202703");
  EXPECT_EQ(StatusLogFileName(t), "0309.log");
}

}  // namespace

}  // namespace statuslog_test
