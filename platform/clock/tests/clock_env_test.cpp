// The process-wide clock chosen from the environment at first use.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/clock/clock.h"

namespace clock_env_test {

TEST(ClockEnvironment, SimulatorSettingsChooseTheSimulatedClock) {
  ::setenv("ZARIX_SOUND", "sim", 1);
  ::setenv("ZARIX_SIM_SPEED", "0", 1);
  ::setenv("ZARIX_SIM_START", "1000", 1);
  EXPECT_EQ(zx::ClockModeInUse(), zx::ClockMode::kSimulated);
  EXPECT_EQ(zx::ClockSpeed(), 0.0);
  EXPECT_EQ(zx::ClockWallMs(), 1'000'000);
  zx::ClockSleepMs(86'400'000);
  EXPECT_EQ(zx::ClockTime(), 1000 + 86400);
}

}  // namespace clock_env_test
