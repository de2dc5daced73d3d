// The LabJack U12 functions on the simulator's device.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>

#include "platform/clock/clock.h"
#include "platform/labjack/labjack.h"
#include "sim/instrument.h"
#include "sim/register.h"
#include "tests/support/test_paths.h"

namespace labjack_sim_test {

// The simulator registers itself from above, as a program's main does.
[[maybe_unused]] static const bool kSimRegistered = (zx::sim::RegisterBackends(), true);

namespace {

class LabJackSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("ZARIX_LABJACK", "sim", 1);
    ::setenv("ZARIX_SCENE", (ZARIX_TEST_DATA + "/labjack.scene").c_str(), 1);
    zx::ClockConfigure(zx::ClockMode::kSimulated, 0, 1'000'000'000'000);
  }
};

// The three-point interpolation the measuring service applies to the ambient channel.
double AmbientFromVolts(double v) {
  const double x[3] = {2.7515, 3.0, 3.2515}, y[3] = {0.0, 24.85, 50.0};
  double s = 0;
  for (int i = 0; i < 3; ++i) {
    double t = y[i];
    for (int j = 0; j < 3; ++j) {
      if (j != i) t *= (v - x[j]) / (x[i] - x[j]);
    }
    s += t;
  }
  return s;
}

TEST_F(LabJackSim, AnalogInputsFollowTheScene) {
  long id = -1, over = 7;
  float v = 0;
  ASSERT_EQ(EAnalogIn(&id, 0, 7, 0, &over, &v), 0);
  EXPECT_NE(id, -1);
  EXPECT_EQ(over, 0);
  EXPECT_NEAR(AmbientFromVolts(v), 8.5, 0.01);  // the scene's ground temperature
  id = -1;
  ASSERT_EQ(EAnalogIn(&id, 0, 3, 0, &over, &v), 0);
  EXPECT_FLOAT_EQ(v, 2.75f);
  ASSERT_EQ(EAnalogIn(&id, 0, 8, 0, &over, &v), 0);
  EXPECT_FLOAT_EQ(v, -0.25f);
  ASSERT_EQ(EAnalogIn(&id, 0, 2, 0, &over, &v), 0);  // 12 V is beyond the input's range
  EXPECT_EQ(over, 1);
  EXPECT_NE(EAnalogIn(&id, 0, 12, 0, &over, &v), 0);
  EXPECT_NE(EAnalogIn(&id, 0, 7, 3, &over, &v), 0);  // gains only on differential channels
  EXPECT_NE(EAnalogIn(&id, 1, 7, 0, &over, &v), 0);  // demo mode is not offered
  EXPECT_NE(EAnalogIn(&id, 0, 7, 0, nullptr, &v), 0);
}

TEST_F(LabJackSim, DigitalInputsAndCounter) {
  long id = -1, state = -1;
  ASSERT_EQ(EDigitalIn(&id, 0, 0, 0, &state), 0);
  EXPECT_EQ(state, 1);
  ASSERT_EQ(EDigitalIn(&id, 0, 1, 0, &state), 0);
  EXPECT_EQ(state, 0);
  double count = 0, ms = 0;
  ASSERT_EQ(ECount(&id, 0, 1, &count, &ms), 0);  // reset
  zx::ClockSleepMs(10'000);
  ASSERT_EQ(ECount(&id, 0, 1, &count, &ms), 0);
  EXPECT_DOUBLE_EQ(count, 25.0);  // 2.5 per second
  ASSERT_EQ(ECount(&id, 0, 0, &count, &ms), 0);
  EXPECT_DOUBLE_EQ(count, 0.0);
}

TEST_F(LabJackSim, RelayLinesDriveTheSimulatedRelays) {
  long id = -1, tris = 0, state = 0, io = 0, out = 0;
  // Relay index 3 on D4, the transmit relay on D7, the heater on D8.
  long d = (2L << 3) | 0x80 | 0x100;
  tris = 0x1FE;
  ASSERT_EQ(DigitalIO(&id, 0, &tris, 0, &d, &io, 1, &out), 0);
  EXPECT_EQ(out, (2L << 3) | 0x80 | 0x100);
  EXPECT_EQ(zx::sim::InstrumentInUse().RelayByte(), 0x48);
  // Reading gives back the line states.
  tris = 0;
  state = 0;
  ASSERT_EQ(DigitalIO(&id, 0, &tris, 0, &state, &io, 0, &out), 0);
  EXPECT_EQ(state, (2L << 3) | 0x80 | 0x100);
  EXPECT_EQ(tris, 0x1FE);
  // Receive: D7 low.
  ASSERT_EQ(EDigitalOut(&id, 0, 7, 1, 0), 0);
  EXPECT_EQ(zx::sim::InstrumentInUse().RelayByte(), 0x08);
  // The heater line alone leaves the relays as they are.
  zx::sim::InstrumentInUse().RelayWrite(0x02);
  ASSERT_EQ(EDigitalOut(&id, 0, 8, 1, 0), 0);
  EXPECT_EQ(zx::sim::InstrumentInUse().RelayByte(), 0x02);
  long high = -1;
  ASSERT_EQ(EDigitalIn(&id, 0, 8, 1, &high), 0);
  EXPECT_EQ(high, 0);
}

TEST_F(LabJackSim, DriverVersionAndErrorTexts) {
  EXPECT_GT(GetDriverVersion(), 0.0f);
  char text[50];
  std::memset(text, 'x', sizeof text);
  GetErrorString(2, text);
  EXPECT_STREQ(text, "No LabJack found");
  GetErrorString(12345, text);
  EXPECT_STREQ(text, "Unknown error");
}

}  // namespace

}  // namespace labjack_sim_test
