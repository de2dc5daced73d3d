// Narrow-band interference against a known wind (sim/scenes/hum.scene): a steady hum near
// the transmit tone a little under the lowest gate's echo and a second, stronger one that
// switches on and off. The echo fades with height, so that aloft the hums stand above it.
// What a station prints there (the interface selects the wind alone, so the quality checks
// blank what they judge unusable) must be the scene's wind or nothing: a gate whose wind
// rests on beams the quality control judged unusable is not printed. Nor is the vertical
// beam's width (sigma-w) at a gate without a vertical wind: there it is the hum's; where
// printed it is the scene's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/scene.h"
#include "tests/system/tests/system_fixture.h"
#include "tests/support/test_paths.h"

namespace {

using namespace system_fixture;

const std::string kScenes = std::string(ZARIX_SOURCE_DIR) + "/sim/scenes/";

// The truth tolerances: per printed level, and as root mean square over the printed levels.
constexpr double kSpeedTol = 0.5, kDirectionTol = 5.0;  // m/s, degrees
constexpr double kRmsSpeed = 0.3, kRmsDirection = 3.0;
constexpr double kVerticalTol = 0.2;   // m/s, vertical wind per printed level
// m/s, sigma-w per printed level, five minutes and half an hour (as the turbulence test's)
constexpr double kGateSigmaTol = 0.35, kLongGateSigmaTol = 0.2;
// Between these the echo stands clear of both hums: the wind must be printed there. The
// lowest gate's half window spreads the hum over twice the lines of the noise records that
// remove it, and the classic evaluation may blank it.
constexpr double kClearFrom = 60.0, kClearBelow = 120.0;  // m

struct HumCase {
  bool new_evaluation;
  uint32_t ave_time;
  int blocks;
};

class Interference : public SystemTest, public ::testing::WithParamInterface<HumCase> {};

TEST_P(Interference, PrintedWindIsTheScenesOrNothing) {
  const HumCase c = GetParam();
  zx::sim::Scene scene;
  std::string error;
  ASSERT_TRUE(zx::sim::SceneLoad(kScenes + "hum.scene", scene, error)) << error;
  RunOptions o;
  o.scene = kScenes + "hum.scene";
  o.new_evaluation = c.new_evaluation;
  o.ave_time = c.ave_time;
  o.max_height = 410;  // up to where the hums bury the echo
  o.noise = 470;
  o.blocks = c.blocks;
  o.n1_flags.push_back("sigma[2]");
  o.last = "S 3";
  Measured run;
  Measure(o, run);
  if (HasFatalFailure()) return;
  double speed_sq = 0, direction_sq = 0;
  int printed = 0, blank = 0;
  for (size_t bi = 0; bi < run.full.size(); ++bi) {
    const Block& b = run.full[bi];
    for (size_t l = 0; l < b.heights.size(); ++l) {
      const double h = b.heights[l];
      if (std::isnan(h) || h > 410.0) continue;
      SCOPED_TRACE("block " + std::to_string(bi) + " height " + std::to_string(h));
      // The vertical wind and its width: the scene's where printed, and no width without a
      // vertical wind beside it (the width of a gate that holds only hum is the hum's).
      const double w = b.At("VVW", l), sw = b.At("S 3", l);
      const double kw = l == 0 ? kFirstGateFactor : 1.0;
      if (!std::isnan(w)) {
        EXPECT_NEAR(w, scene.w.At(h), kw * kVerticalTol) << "vertical wind";
      }
      if (!std::isnan(sw)) {
        EXPECT_FALSE(std::isnan(w)) << "sigma-w " << sw << " printed without a vertical wind";
        // The classic evaluation takes no sigma correction off: it reads the instrument's own
        // spread as the air's, sqrt(sigma-w^2 + 0.16) on the simulator's instrument.
        const double sd = scene.sigma.At(h);
        const double expected = c.new_evaluation ? sd : std::sqrt(sd * sd + 0.16);
        EXPECT_NEAR(sw, expected, c.new_evaluation ? kGateSigmaTol : kLongGateSigmaTol) << "sigma-w";
      }
      const double u = scene.u.At(h), v = scene.v.At(h);
      const double speed = b.At("V  ", l), dir = b.At("D  ", l);
      if (std::isnan(speed) || std::isnan(dir)) {
        EXPECT_TRUE(h < kClearFrom || h >= kClearBelow) << "no wind where the echo stands clear of the hums\n"
                                                        << run.raw;
        ++blank;
        continue;
      }
      const double ds = speed - std::hypot(u, v), dd = AngleDiff(dir, FromDirection(u, v));
      std::printf("block %zu h=%4.0f speed %5.2f (%+5.2f) direction %5.1f (%4.1f)\n", bi, h, speed, ds, dir, dd);
      const double k = l == 0 ? kFirstGateFactor : 1.0;
      EXPECT_LE(std::fabs(ds), k * kSpeedTol);
      EXPECT_LE(dd, k * kDirectionTol);
      speed_sq += ds * ds;
      direction_sq += dd * dd;
      ++printed;
    }
  }
  ASSERT_GT(printed, 0) << run.raw;
  std::printf("%d levels printed, %d blank: rms %.2f m/s %.1f deg\n", printed, blank, std::sqrt(speed_sq / printed),
              std::sqrt(direction_sq / printed));
  EXPECT_LE(std::sqrt(speed_sq / printed), kRmsSpeed);
  EXPECT_LE(std::sqrt(direction_sq / printed), kRmsDirection);
}

// The new evaluation on five-minute blocks (eight of them: the hum's remains at the lowest gate
// pulled its vertical wind 0.5 m/s off in the fourth and fifth, and in the seventh what the
// reference left of the switching hum carved the flank of an inclined beam's peak, 0.6 m/s
// low at 100 m), the classic on two half-hour blocks (its truth test's interval; in the
// second the steady hum's beating with the vertical beam's echo pulled the vertical wind at
// 140 m 0.3 m/s off, and what was taken away of the switching hum the direction at 120 m 5
// degrees).
INSTANTIATE_TEST_SUITE_P(Evaluations, Interference,
                         ::testing::Values(HumCase{true, 300, 8}, HumCase{false, 1800, 2}),
                         [](const ::testing::TestParamInfo<HumCase>& info) {
                           return std::string(info.param.new_evaluation ? "New" : "Classic");
                         });

}  // namespace
