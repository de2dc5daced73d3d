// The ends of the profile against a known atmosphere: under a steady shear of 1/30 per second
// up to above the top gate, the lowest and the top gates read the wind of their labelled
// heights as the middle gates do.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/scene.h"
#include "tests/system/tests/system_fixture.h"

namespace {

using namespace system_fixture;

const std::string kScenes = std::string(ZARIX_SOURCE_DIR) + "/sim/scenes/";

// Speed against the scene per level on five-minute means of the new evaluation (its truth
// tolerance), and over the profile as root mean square; the two end gates may not stray
// further than a middle gate does.
constexpr double kSpeedTol = 0.5, kRmsSpeed = 0.3;  // m/s
constexpr double kEndSpeedTol = 0.3;                 // m/s at the top gate
constexpr double kDirectionTol = 5.0;                // degrees
// The lowest gate's half-length window scatters about twice as much (as in the truth test).
constexpr double kFirstGateFactor = 2.0;
constexpr double kMaxHeight = 210.0;  // m, the default top of the profile

class ProfileEnds : public SystemTest {};

TEST_F(ProfileEnds, SteadyShearReachesTheTopGate) {
  const std::string path = kScenes + "top_shear.scene";
  zx::sim::Scene scene;
  std::string error;
  ASSERT_TRUE(zx::sim::SceneLoad(path, scene, error)) << error;
  RunOptions o;
  o.scene = path;
  o.blocks = 2;
  Measured run;
  Measure(o, run);
  if (HasFatalFailure()) return;
  double sq = 0;
  int n = 0;
  for (size_t bi = 0; bi < run.full.size(); ++bi) {
    const Block& b = run.full[bi];
    // The gates: the heights below the default top (the noise levels follow them).
    size_t lowest = b.heights.size(), top = 0;
    for (size_t l = 0; l < b.heights.size(); ++l) {
      if (std::isnan(b.heights[l]) || b.heights[l] > kMaxHeight) continue;
      lowest = std::min(lowest, l);
      top = std::max(top, l);
    }
    ASSERT_LT(lowest, top) << run.raw;
    for (size_t l = lowest; l <= top; ++l) {
      const double h = b.heights[l];
      SCOPED_TRACE("block " + std::to_string(bi) + " height " + std::to_string(h));
      const double want = std::hypot(scene.u.At(h), scene.v.At(h));
      const double got = b.At("V  ", l), dir = b.At("D  ", l);
      ASSERT_FALSE(std::isnan(got) || std::isnan(dir)) << run.raw;
      std::printf("block %zu h=%4.0f speed %5.2f/%5.2f dir %5.1f\n", bi, h, got, want, dir);
      // The top gate as closely as the middle ones; the lowest, whose half-length window still
      // hears a few metres above its label, within the truth tests' first-gate tolerance.
      EXPECT_NEAR(got, want, l == top ? kEndSpeedTol : (l == lowest ? kFirstGateFactor * kSpeedTol : kSpeedTol));
      EXPECT_LE(AngleDiff(dir, FromDirection(scene.u.At(h), scene.v.At(h))),
                (l == lowest ? kFirstGateFactor : 1.0) * kDirectionTol);
      sq += (got - want) * (got - want);
      ++n;
    }
  }
  ASSERT_GT(n, 0);
  std::printf("rms %.2f m/s over %d levels\n", std::sqrt(sq / n), n);
  EXPECT_LE(std::sqrt(sq / n), kRmsSpeed);
}

}  // namespace
