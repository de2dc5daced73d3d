// Device time: the framed commands on the link by mode, the maintenance window, repeated
// writes, and the delayed setting after a clock difference.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/Linvara/tests/unit_fixture.h"

namespace devtime_test {

namespace {

using linvara_unit::g_now;
using linvara_unit::LinvaraUnit;
using linvara_unit::Writes;

// A device on a serial link: it keeps a clock of its own that the commands set.
class DevTimeTest : public LinvaraUnit {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LinvaraUnit::SetUp());
    g_settings.baud_rate = 9600;
  }
};

std::string Dat(time_t t) { return "\x15" "Dat = " + std::to_string(t) + " s\n\x15"; }
const std::string kSync = "\x15sync\n\x15";

TEST_F(DevTimeTest, CommandsByMode) {
  const time_t night = 1699923900;  // 2023-11-14 01:05:00 UTC (TZ=UTC in the fixture)
  const time_t noon = 1699970400;   // 2023-11-14 14:00:00 UTC
  struct Case {
    uint32_t tarnel, qlm;
    time_t now;
    std::vector<std::string> expected;
  } cases[] = {
      {0, 0, noon, {Dat(noon)}},
      {0, 1, noon, {Dat(noon), kSync}},
      {1, 0, noon, {}},  // outside the maintenance window
      {1, 0, night, {"\x15wartung\n\x15", Dat(night + 5), "\x15rueck\n\x15", kSync}},
      {2, 0, night, {}},
  };
  for (const Case& c : cases) {
    linvara_unit::g_writes.clear();
    g_settings.tarnel_mode = c.tarnel;
    g_settings.qlm_mode = c.qlm;
    g_now = c.now;
    WriteDeviceTime();
    EXPECT_EQ(Writes(), c.expected) << c.tarnel << "/" << c.qlm << " at " << c.now;
  }
  // One event per setting that was made, with the time as raw data.
  EXPECT_EQ(CountEvents("0x2000238F"), 3);
}

TEST_F(DevTimeTest, AFailedWriteIsRepeatedOnceWithTheTimeAnew) {
  g_now = 1700000000;
  linvara_unit::g_failing_writes = 1;
  WriteDeviceTime();
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Writes()[0], Dat(1700000005));
  EXPECT_EQ(linvara_unit::g_pauses, std::vector<int>{5000});

  linvara_unit::g_writes.clear();
  linvara_unit::g_pauses.clear();
  g_settings.qlm_mode = 1;
  linvara_unit::g_failing_writes = 0;
  // "sync" fails twice: repeated once after 10 s, then given up.
  linvara_unit::g_writes.clear();
  struct FailSync {
    static int Write(const void* data, uint32_t length) {
      std::string text(static_cast<const char*>(data), length);
      if (text == kSync) return 1;
      return linvara_unit::RecordWrite(data, length);
    }
  };
  LinvaraSetLinkWriter(FailSync::Write);
  WriteDeviceTime();
  EXPECT_EQ(Writes().size(), 1u);
  EXPECT_EQ(linvara_unit::g_pauses, std::vector<int>{10000});
}

TEST_F(DevTimeTest, ClockDifferenceFromTheDataRepeater) {
  const uint8_t session = Login("PC1\\anna");
  (void)session;
  // Even a short delay runs on the timer: the pipe's answer comes at once, nothing waited.
  g_settings.time_set_delay = 3;
  PipeRecord reply = Ask(AddrKomm, CmdTimeSync, 0, "", AddrData);
  EXPECT_EQ(reply.status, StatusRefused);
  EXPECT_TRUE(linvara_unit::g_pauses.empty());
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(TimeSyncPending(), 3u);
  // Further differences while one setting is pending arm nothing new.
  const uint32_t armed = TimeSyncTimerId();
  Ask(AddrKomm, CmdTimeSync, 0, "", AddrData);
  EXPECT_EQ(TimeSyncTimerId(), armed);
  TimeSetTimer(armed);
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Writes()[0].compare(0, 7, "\x15" "Dat = "), 0);

  // In the special mode the device is asked for its status first.
  linvara_unit::g_writes.clear();
  g_settings.tarnel_mode = 1;
  g_settings.time_set_delay = 0;
  Ask(AddrKomm, CmdTimeSync, 0, "", AddrData);
  TimeSetTimer(TimeSyncTimerId());
  EXPECT_EQ(Writes(), std::vector<std::string>{"\x15stat\n\x15"});
  ReceivedReset();

  // With the periodic setting on, the data repeater is not listened to; the service's own
  // request sets the time.
  linvara_unit::g_writes.clear();
  g_settings.tarnel_mode = 0;
  g_settings.set_device_time = 1;
  Ask(AddrKomm, CmdTimeSync, 0, "", AddrData);
  TimeSetTimer(TimeSyncTimerId());
  EXPECT_TRUE(Writes().empty());
  Ask(AddrKomm, CmdTimeSync, 0, "", AddrKomm);
  EXPECT_EQ(Writes().size(), 1u);
}

TEST_F(DevTimeTest, TheMeasuringServiceOnTcpHasNoClockToSet) {
  // Its command language has no statement for the time: nothing is written, in no mode.
  g_settings.baud_rate = 0;
  g_settings.time_set_delay = 0;
  for (uint32_t tarnel : {0u, 1u}) {
    g_settings.tarnel_mode = tarnel;
    g_settings.qlm_mode = 1;
    g_now = 1699923900;  // inside the maintenance window
    WriteDeviceTime();
    Ask(AddrKomm, CmdTimeSync, 0, "", AddrData);
    TimeSetTimer(TimeSyncTimerId());
  }
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(CountEvents("0x2000238F"), 0);
  ReceivedReset();
}

TEST_F(DevTimeTest, LongDelayArmsTheTimerAndAHostCancelsIt) {
  g_settings.time_set_delay = 45;
  Ask(AddrKomm, CmdTimeSync, 0, "", AddrData);
  EXPECT_EQ(TimeSyncPending(), 45u);
  EXPECT_TRUE(Writes().empty());
  // Another timer's id does nothing; the armed one sets the time, once.
  TimeSetTimer(TimeSyncTimerId() + 1);
  EXPECT_TRUE(Writes().empty());
  TimeSetTimer(TimeSyncTimerId());
  EXPECT_EQ(Writes().size(), 1u);
  EXPECT_EQ(TimeSyncPending(), 0u);
  TimeSetTimer(TimeSyncTimerId());
  EXPECT_EQ(Writes().size(), 1u);

  // A host's TimeSync in between cancels the setting.
  linvara_unit::g_writes.clear();
  Ask(AddrKomm, CmdTimeSync, 0, "", AddrData);
  const uint8_t session = Login("PC1\\anna");
  Ask(AddrKomm, CmdTimeSync, session, "1");
  EXPECT_EQ(TimeSyncPending(), 0u);
  TimeSetTimer(TimeSyncTimerId());
  EXPECT_TRUE(Writes().empty());

  // In the special mode the timer asks for the status instead.
  g_settings.tarnel_mode = 1;
  Ask(AddrKomm, CmdTimeSync, 0, "", AddrData);
  TimeSetTimer(TimeSyncTimerId());
  EXPECT_EQ(Writes(), std::vector<std::string>{"\x15stat\n\x15"});
  ReceivedReset();
}

}  // namespace

}  // namespace devtime_test
