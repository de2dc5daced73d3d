#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace {

int64_t RealMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TEST(Clock, SpeedZeroAdvancesExactlyBySleeps) {
  zx::ClockConfigure(zx::ClockMode::kSimulated, 0, 1'700'000'000'000);
  EXPECT_EQ(zx::ClockModeInUse(), zx::ClockMode::kSimulated);
  EXPECT_EQ(zx::ClockWallMs(), 1'700'000'000'000);
  EXPECT_EQ(zx::ClockTime(), 1'700'000'000);
  int64_t t0 = zx::ClockNowMs();
  zx::ClockSleepMs(3'600'000);  // an hour of simulated time
  EXPECT_EQ(zx::ClockNowMs() - t0, 3'600'000);
  EXPECT_EQ(zx::ClockWallMs(), 1'700'003'600'000);
  zx::ClockSleepMs(0);
  zx::ClockSleepMs(-5);
  EXPECT_EQ(zx::ClockNowMs() - t0, 3'600'000);
}

TEST(Clock, SpeedZeroInterleavesParticipantsByDeadline) {
  zx::ClockConfigure(zx::ClockMode::kSimulated, 0, 0);
  std::mutex mu;
  std::vector<std::pair<char, int64_t>> wakes;
  std::latch joined(2);
  auto run = [&](char who, int64_t step, int n) {
    zx::ClockParticipant p;
    joined.arrive_and_wait();  // both take part before either sleeps
    for (int i = 0; i < n; ++i) {
      zx::ClockSleepMs(step);
      std::lock_guard<std::mutex> lock(mu);
      wakes.emplace_back(who, zx::ClockNowMs());
    }
  };
  std::thread a(run, 'a', 100, 10);
  std::thread b(run, 'b', 250, 4);
  a.join();
  b.join();
  ASSERT_EQ(wakes.size(), 14u);
  int64_t last = 0;
  int a_count = 0, b_count = 0;
  for (auto& [who, t] : wakes) {
    EXPECT_GE(t, last);
    last = t;
    if (who == 'a') {
      EXPECT_EQ(t, 100 * ++a_count);
    }
    if (who == 'b') {
      EXPECT_EQ(t, 250 * ++b_count);
    }
  }
  EXPECT_EQ(zx::ClockNowMs(), 1000);
}

TEST(Clock, SpeedNRunsFasterThanRealTime) {
  zx::ClockConfigure(zx::ClockMode::kSimulated, 50, 0);
  EXPECT_DOUBLE_EQ(zx::ClockSpeed(), 50);
  int64_t real0 = RealMs();
  int64_t t0 = zx::ClockNowMs();
  zx::ClockSleepMs(1000);
  int64_t simulated = zx::ClockNowMs() - t0;
  int64_t real = RealMs() - real0;
  EXPECT_GE(simulated, 1000);
  // The simulated time passed is the real time passed times the speed.
  EXPECT_GE(simulated, real * 50 - 50);
  EXPECT_LE(simulated, (real + 2) * 50);
}

TEST(Clock, RealClockFollowsSystemTime) {
  zx::ClockConfigure(zx::ClockMode::kReal, 7);
  EXPECT_DOUBLE_EQ(zx::ClockSpeed(), 1);
  int64_t wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  EXPECT_NEAR(static_cast<double>(zx::ClockWallMs()), static_cast<double>(wall), 5000);
  int64_t t0 = zx::ClockNowMs();
  zx::ClockSleepMs(20);
  EXPECT_GE(zx::ClockNowMs() - t0, 20);
}

}  // namespace
