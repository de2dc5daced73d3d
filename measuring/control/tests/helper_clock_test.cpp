// What the measuring service's helper programs learn of its clock, and how a file written
// on the real clock is placed on the service clock.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "measuring/station/helper_programs.h"
#include "platform/clock/clock.h"

namespace helper_clock_test {

namespace {

constexpr int64_t kStart = 1704888000;  // 2024-01-10 12:00:00 UTC

class HelperClock : public ::testing::Test {
 protected:
  void TearDown() override { zx::ClockConfigure(zx::ClockMode::kReal, 1.0); }
};

TEST_F(HelperClock, HelpersGetTheServiceClock) {
  zx::ClockConfigure(zx::ClockMode::kReal, 1.0);
  EXPECT_TRUE(HelperEnvironment().empty());  // the helper keeps the caller's own environment

  struct Case {
    double speed;
    const char* speed_entry;
  } cases[] = {{0.0, "ZARIX_SIM_SPEED=0"}, {10.0, "ZARIX_SIM_SPEED=10"}, {12.5, "ZARIX_SIM_SPEED=12.5"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speed_entry);
    zx::ClockConfigure(zx::ClockMode::kSimulated, c.speed, kStart * 1000);
    zx::ClockSleepMs(3000);  // the service's clock has moved on from where it began
    const std::vector<std::string> env = HelperEnvironment();
    ASSERT_EQ(env.size(), 2u);
    EXPECT_EQ(env[0], c.speed_entry);
    const std::string start = env[1];
    ASSERT_EQ(start.rfind("ZARIX_SIM_START=", 0), 0u) << start;
    const long long at = std::stoll(start.substr(16));
    EXPECT_GE(at, kStart + 3) << start;
    EXPECT_LE(at, static_cast<long long>(zx::ClockTime())) << start;
  }
}

TEST_F(HelperClock, FileStampsOnTheServiceClock) {
  const int64_t real_now = static_cast<int64_t>(std::time(nullptr));
  // Real clock: the file system's stamp is the service's.
  zx::ClockConfigure(zx::ClockMode::kReal, 1.0);
  EXPECT_EQ(FileServiceTime(real_now - 30, real_now), real_now - 30);

  // Ten times faster: a file written 3 real seconds ago is 30 service seconds old. A second
  // of slack for the real clock ticking on during the test.
  zx::ClockConfigure(zx::ClockMode::kSimulated, 10.0, kStart * 1000);
  const int64_t placed = FileServiceTime(real_now - 3, kStart + 600);
  EXPECT_LE(placed, kStart + 600 - 30);
  EXPECT_GE(placed, kStart + 600 - 40);

  // Speed 0 has no pace: the stamp stands as it is.
  zx::ClockConfigure(zx::ClockMode::kSimulated, 0.0, kStart * 1000);
  EXPECT_EQ(FileServiceTime(kStart - 600, kStart), kStart - 600);
}

}  // namespace

}  // namespace helper_clock_test
