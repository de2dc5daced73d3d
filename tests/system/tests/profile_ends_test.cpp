// The ends of the profile against a known atmosphere:
//   - a steady shear of 1/30 per second up to above the top gate: the lowest and the top
//     gates read the wind of their labelled heights as the middle gates do;
//   - a thin layer moved past the lowest gate: the lowest gate hears its labelled height best.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/scene.h"
#include "tests/system/tests/system_fixture.h"
#include "tests/support/test_paths.h"

namespace profile_ends_test {

namespace {

using namespace system_fixture;

const std::string kScenes = std::string(ZARIX_SOURCE_DIR) + "/sim/scenes/";

// Speed against the scene per level on five-minute means of the new evaluation (its truth
// tolerance), and over the profile as root mean square; the two end gates may not stray
// further than a middle gate does.
constexpr double kSpeedTol = 0.5, kRmsSpeed = 0.3;  // m/s
constexpr double kEndSpeedTol = 0.3;                 // m/s at the lowest and the top gate
constexpr double kDirectionTol = 5.0;                // degrees
constexpr double kMaxHeight = 210.0;  // m, the default top of the profile
// Where the lowest gate hears the layer best, against its labelled height.
constexpr double kLayerHeightTol = 1.5;  // m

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
      EXPECT_NEAR(got, want, (l == lowest || l == top) ? kEndSpeedTol : kSpeedTol);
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

// The layer sits 10 m below, at and 10 m above the lowest gate's label in three intervals.
// The gate's range weighting is Gaussian, so the log power of the three lies on a parabola
// whose vertex is the height the gate hears best.
TEST_F(ProfileEnds, LowestGateHearsItsLabelledHeight) {
  RunOptions o;
  o.scene = kScenes + "first_gate_layer.scene";
  o.ave_time = 300;
  o.sync = 7;  // intervals end on multiples of five minutes, where the layer moves
  o.n1_flags = {"height"};
  for (int a = 0; a < 5; ++a) o.n1_flags.push_back("reflect[" + std::to_string(a) + "]");
  o.last = "R 5";
  o.blocks = 3;
  o.until = 1230;  // the interval that ends there holds the highest layer
  // The classic reflectivity is the fitted echo's area, corrected for the transmit volume
  // (which the service lowers when the layer comes near): what the gate heard.
  o.new_evaluation = false;
  Measured run;
  Measure(o, run);
  if (HasFatalFailure()) return;
  // The blocks that end when each layer's interval ends (scene seconds).
  const int64_t ends[3] = {630, 930, 1230};
  const Block* blocks[3] = {nullptr, nullptr, nullptr};
  for (const Block& b : run.full)
    for (int k = 0; k < 3; ++k)
      if (b.stamp - run.start == ends[k]) blocks[k] = &b;
  for (int k = 0; k < 3; ++k) ASSERT_NE(blocks[k], nullptr) << "no block ending at " << ends[k] << "\n" << run.raw;
  for (int a = 0; a < 5; ++a) {
    const std::string id = "R " + std::to_string(a + 1);
    double p[3];
    for (int k = 0; k < 3; ++k) {
      const Block& b = *blocks[k];
      ASSERT_NEAR(b.heights.at(0), 40.0, 0.01) << run.raw;
      p[k] = b.At(id, 0);
      ASSERT_FALSE(std::isnan(p[k])) << id << "\n" << run.raw;
    }
    const double heard = 40.0 + 0.5 * 10.0 * (p[2] - p[0]) / (2.0 * p[1] - p[2] - p[0]);
    std::printf("%s layer at 30/40/50 m: %6.1f %6.1f %6.1f dB, heard best at %.2f m\n", id.c_str(), p[0], p[1],
                p[2], heard);
    EXPECT_GT(p[1], p[0]) << id;
    EXPECT_GT(p[1], p[2]) << id;
    EXPECT_NEAR(heard, 40.0, kLayerHeightTol) << id;
  }
}

}  // namespace

}  // namespace profile_ends_test
