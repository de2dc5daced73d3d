#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace clock_test {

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

// A thread that is no participant: sleeps step ms at a time until stopped (or n times) and
// notes the time after each wake-up. What it notes may lie later than its wake-up: a woken
// sleeper does not hold time once it has left its sleep.
class Sleeper {
 public:
  Sleeper(int64_t step, int n = -1)
      : thread_([this, step, n] {
          for (int i = 0; i != n && !stop_.load(); ++i) {
            zx::ClockSleepMs(step);
            std::lock_guard<std::mutex> lock(mu_);
            wakes_.push_back(zx::ClockNowMs());
          }
        }) {}
  ~Sleeper() { Join(); }
  std::vector<int64_t> Wakes() {
    std::lock_guard<std::mutex> lock(mu_);
    return wakes_;
  }
  // Waits for its end; a participant must step aside meanwhile, or time would stand still.
  void Join() {
    stop_ = true;
    zx::ClockAway away;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int64_t> wakes_;
  std::thread thread_;
};

// Busy in real time, as a participant computing; long enough for any sleeper to have run.
void Compute() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

TEST(Clock, SpeedZeroSleeperWaitsForABusyParticipant) {
  zx::ClockConfigure(zx::ClockMode::kSimulated, 0, 0);
  zx::ClockParticipant taking_part;
  Sleeper sleeper(10);
  Compute();
  // The sleeper alone does not move time while the participant computes.
  EXPECT_EQ(zx::ClockNowMs(), 0);
  EXPECT_TRUE(sleeper.Wakes().empty());
  // While the participant sleeps, time runs through the sleeper's wake-ups to its own.
  zx::ClockSleepMs(100);
  EXPECT_EQ(zx::ClockNowMs(), 100);
  Compute();
  EXPECT_EQ(zx::ClockNowMs(), 100);
  std::vector<int64_t> wakes = sleeper.Wakes();
  ASSERT_FALSE(wakes.empty());
  EXPECT_GE(wakes.front(), 10);
  EXPECT_LE(wakes.back(), 100);
  // Without the participant, the sleeper moves time on by itself again.
  sleeper.Join();
  EXPECT_GT(zx::ClockNowMs(), 100);
}

TEST(Clock, SpeedZeroMovesOnOnlyWhenEveryParticipantSleeps) {
  zx::ClockConfigure(zx::ClockMode::kSimulated, 0, 0);
  zx::ClockParticipant taking_part;
  std::atomic<int64_t> other_woke{-1};
  std::latch joined(2);
  std::thread other([&] {
    zx::ClockParticipant p;
    joined.arrive_and_wait();
    zx::ClockSleepMs(100);
    other_woke = zx::ClockNowMs();
  });
  Sleeper sleeper(30, 1);
  joined.arrive_and_wait();
  Compute();  // the other participant and the sleeper sleep meanwhile
  EXPECT_EQ(zx::ClockNowMs(), 0);
  EXPECT_TRUE(sleeper.Wakes().empty());
  zx::ClockSleepMs(60);  // time moves on to the sleeper's wake-up, then to this one
  EXPECT_EQ(zx::ClockNowMs(), 60);
  Compute();
  EXPECT_EQ(other_woke.load(), -1);
  zx::ClockSleepMs(200);
  EXPECT_EQ(zx::ClockNowMs(), 260);
  other.join();
  EXPECT_EQ(other_woke.load(), 100);
  sleeper.Join();
  ASSERT_EQ(sleeper.Wakes().size(), 1u);
  EXPECT_GE(sleeper.Wakes()[0], 30);
}

TEST(Clock, SpeedZeroParticipantLeavingOrAwayLetsTimeRun) {
  // Rows: how the busy participant stops holding time back while it does not sleep.
  enum class How { kLeaves, kAway };
  for (How how : {How::kLeaves, How::kAway}) {
    SCOPED_TRACE(how == How::kLeaves ? "leaves" : "away");
    zx::ClockConfigure(zx::ClockMode::kSimulated, 0, 0);
    std::latch joined(2);
    std::thread sleeping([&] {
      zx::ClockParticipant p;
      joined.arrive_and_wait();
      for (int i = 0; i < 3; ++i) zx::ClockSleepMs(100);
    });
    std::optional<zx::ClockParticipant> taking_part(std::in_place);
    joined.arrive_and_wait();
    Compute();
    EXPECT_EQ(zx::ClockNowMs(), 0);
    if (how == How::kLeaves) {
      taking_part.reset();
      sleeping.join();
      EXPECT_EQ(zx::ClockNowMs(), 300);
    } else {
      {
        // Waiting on something that needs time to move on: the other participant's run.
        zx::ClockAway away;
        {
          zx::ClockAway nested;  // an inner guard changes nothing
        }
        sleeping.join();
        EXPECT_EQ(zx::ClockNowMs(), 300);
      }
      // Back in: a sleeper alone no longer moves time while this thread computes.
      Sleeper sleeper(10, 1);
      Compute();
      EXPECT_EQ(zx::ClockNowMs(), 300);
      zx::ClockSleepMs(20);
      EXPECT_EQ(zx::ClockNowMs(), 320);
      sleeper.Join();
      ASSERT_EQ(sleeper.Wakes().size(), 1u);
      EXPECT_GE(sleeper.Wakes()[0], 310);
    }
  }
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

}  // namespace clock_test
