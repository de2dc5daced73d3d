// The simulated clock at full speed (ZARIX_SIM_SPEED=0) on a loaded machine: the simulated
// time the service's start and its cycles take must follow only what it measures, never how
// busy the machine is.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/tests/system_fixture.h"

namespace {

using namespace system_fixture;

const std::string kScenes = std::string(ZARIX_SOURCE_DIR) + "/sim/scenes/";

// Threads that keep processors busy while they live.
class Load {
 public:
  explicit Load(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        volatile uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
      });
    }
  }
  ~Load() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

class SimClockUnderLoad : public SystemTest {};

TEST_F(SimClockUnderLoad, StartAndCyclesTakeOnlyTheirMeasuringTime) {
  // Intervals not synchronised: the first one ends ave_time after the start-up, so a start-up
  // that took longer shows in every stamp.
  constexpr int64_t kAve = 300;
  // Start-up in simulated time: one 5 s processor-load sample, then the opening round of the
  // default scene's beams with their echo waits (2 s).
  constexpr int64_t kStartUp = 7;
  // One cycle of the default scene's five beams and the temperature slot: 13.6 s, so
  // consecutive instantaneous stamps (whole seconds) lie 13 or 14 s apart.
  constexpr int64_t kCycleMin = 13, kCycleMax = 14;

  RunOptions o;
  o.scene = kScenes + "default.scene";
  o.ave_time = kAve;
  o.sync = 0;
  o.blocks = 0;  // the first averaged block is all this needs
  o.n1_flags.push_back("iheight");
  for (int a = 0; a < 5; ++a) o.n1_flags.push_back("iradial[" + std::to_string(a) + "]");
  Measured run;
  {
    Load load(std::max(4u, std::thread::hardware_concurrency() / 2));
    Measure(o, run);
  }

  // Consecutive cycles of one interval (a new interval opens with a round of its own).
  std::vector<int64_t> steps;
  int64_t first_averaged = -1, previous = -1;
  for (const Block& b : run.blocks) {
    if (b.averaged) {
      if (first_averaged < 0) first_averaged = b.stamp;
      previous = -1;
      continue;
    }
    if (previous >= 0) steps.push_back(b.stamp - previous);
    previous = b.stamp;
  }
  // The first interval ends (and its block is stamped) ave_time after the start-up.
  EXPECT_EQ(first_averaged - run.start, kStartUp + kAve) << run.raw;

  ASSERT_GE(steps.size(), 5u) << run.raw;
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_GE(steps[i], kCycleMin) << "cycle " << i;
    EXPECT_LE(steps[i], kCycleMax) << "cycle " << i;
  }
}

}  // namespace
