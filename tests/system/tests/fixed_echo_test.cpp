// Fixed-echo rejection of the new evaluation: a mast at 110 m slant range, ten decibels above
// the air's echo on the north and east beams (sim/scenes/fixed_echo.scene), over a steady
// 6 m/s wind from the south-east. With the fixed-echo height set above the mast the gates
// that hear it report the scene's wind; without it they read the wind too slow, carry flag 3
// and a station (n1, without the status lines) does not print them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/scene.h"
#include "tests/system/tests/system_fixture.h"
#include "tests/support/test_paths.h"

namespace fixed_echo_test {

namespace {

using namespace system_fixture;

const std::string kScene = std::string(ZARIX_SOURCE_DIR) + "/sim/scenes/fixed_echo.scene";

// The gates whose windows hear the mast (about 100 m up along the tilted beams).
constexpr double kEchoLow = 80.0, kEchoHigh = 140.0;
// The truth test's tolerances of the new evaluation on five-minute means: per level, and as
// the root mean square over the levels checked.
constexpr double kSpeedTol = 0.5, kDirectionTol = 5.0;  // m/s, degrees
constexpr double kRmsSpeed = 0.3, kRmsDirection = 3.0;

struct Errors {
  double speed2 = 0, direction2 = 0;
  int n = 0;
  int blank = 0;  // levels without a wind
  double RmsSpeed() const { return n > 0 ? std::sqrt(speed2 / n) : NAN; }
  double RmsDirection() const { return n > 0 ? std::sqrt(direction2 / n) : NAN; }
};

class FixedEchoRejection : public SystemTest {
 protected:
  // Measures `blocks` five-minute blocks with the fixed-echo height (0: none stored) and
  // returns the errors of speed and direction over the gates that hear the mast; with
  // `strict` each level must hold the per-level tolerances; `blank` lets a level go unprinted.
  Errors Run(double fixed_echo, int blocks, bool strict, bool blank = false) {
    zx::sim::Scene scene;
    std::string error;
    EXPECT_TRUE(zx::sim::SceneLoad(kScene, scene, error)) << error;
    RunOptions o;
    o.scene = kScene;
    o.fixed_echo = fixed_echo;
    o.blocks = blocks;
    Measured run;
    Measure(o, run);
    Errors e;
    if (HasFatalFailure()) return e;
    for (size_t bi = 0; bi < run.full.size(); ++bi) {
      const Block& b = run.full[bi];
      for (size_t l = 0; l < b.heights.size(); ++l) {
        const double h = b.heights[l];
        if (std::isnan(h) || h < kEchoLow || h > kEchoHigh) continue;
        SCOPED_TRACE("fecho " + std::to_string(fixed_echo) + " block " + std::to_string(bi) + " height " +
                     std::to_string(h));
        const double u = scene.u.At(h), v = scene.v.At(h);
        // Two decimals from the components; V and D carry one and none.
        const double gu = b.At("VVU", l), gv = b.At("VVV", l);
        if (!blank) {
          EXPECT_FALSE(std::isnan(gu) || std::isnan(gv)) << run.raw;
        }
        if (std::isnan(gu) || std::isnan(gv)) {
          ++e.blank;
          continue;
        }
        const double ds = std::hypot(gu, gv) - std::hypot(u, v);
        const double dd = AngleDiff(FromDirection(gu, gv), FromDirection(u, v));
        std::printf("fecho %3.0f block %zu h=%4.0f speed %+5.2f m/s direction %4.1f deg\n", fixed_echo, bi, h, ds,
                    dd);
        if (strict) {
          EXPECT_LE(std::fabs(ds), kSpeedTol);
          EXPECT_LE(dd, kDirectionTol);
        }
        e.speed2 += ds * ds;
        e.direction2 += dd * dd;
        ++e.n;
      }
    }
    return e;
  }
};

TEST_F(FixedEchoRejection, GatesThatHearTheMastGiveTheSceneWind) {
  // Rejection up to 200 m: every gate whose window reaches the mast.
  const Errors on = Run(200.0, 2, true);
  if (HasFatalFailure()) return;
  ASSERT_GT(on.n, 0);
  std::printf("with rejection: rms %.2f m/s %.1f deg over %d levels\n", on.RmsSpeed(), on.RmsDirection(), on.n);
  EXPECT_LE(on.RmsSpeed(), kRmsSpeed);
  EXPECT_LE(on.RmsDirection(), kRmsDirection);

  // Without a fixed-echo height the same gates read the wind too slow (1.11 m/s rms): the
  // scene provokes what the rejection mends. They carry flag 3, and a station leaves out
  // what that flag marks: what it prints is the scene's wind.
  const Errors off = Run(0.0, 1, true, true);
  if (HasFatalFailure()) return;
  std::printf("without rejection: rms %.2f m/s %.1f deg over %d levels, %d blank\n", off.RmsSpeed(),
              off.RmsDirection(), off.n, off.blank);
  EXPECT_GT(off.blank, 0);
  if (off.n > 0) {
    EXPECT_LE(off.RmsSpeed(), kRmsSpeed);
    EXPECT_LE(off.RmsDirection(), kRmsDirection);
  }
}

}  // namespace

}  // namespace fixed_echo_test
