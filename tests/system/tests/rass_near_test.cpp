// RASS temperature near the ground. The radio antennas are not points: each sends a beam of
// finite width, whose wavefront where the sound front meets it, half the antenna distance off
// the beam's axis, is flatter than a point source's below a few Rayleigh ranges. The service
// corrects the bistatic geometry for that with its effective antenna radius; a scene with
// antennas of that radius (sim/scenes/rass_near.scene) gives the scene's temperature at the
// lowest gates; the same scene with point antennas reads them lower.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "sim/scene.h"
#include "tests/system/tests/system_fixture.h"
#include "tests/support/test_paths.h"

namespace rass_near_test {

namespace {

using namespace system_fixture;

const std::string kScene = std::string(ZARIX_SOURCE_DIR) + "/sim/scenes/rass_near.scene";

// The lowest gates, where the wavefront's curvature matters: 40 and 60 m. There the
// antennas' size changes the reading by 0.1-0.3 K, more than a linear profile's other errors
// (a few hundredths higher up).
constexpr double kLowTop = 60.0;
constexpr double kLowTol = 0.2;  // K, each block
// How much lower the lowest gates read, on average, when the scene's antennas are points and
// the service still corrects for its effective radius.
constexpr double kPointShift = 0.1;  // K
// Every gate up to 200 m, as the truth test holds them.
constexpr double kTemperatureTol = 1.0;  // K per level
constexpr double kRmsTemperature = 0.5;  // K

class RassNear : public SystemTest {
 protected:
  // Mean error (K) of the lowest gates over the blocks of a run on the scene at `path`.
  double LowError(const std::string& path, bool strict) {
    zx::sim::Scene scene;
    std::string error;
    EXPECT_TRUE(zx::sim::SceneLoad(path, scene, error)) << error;
    RunOptions o;
    o.scene = path;
    o.blocks = 2;
    o.n1_flags.push_back("temperature");
    o.n1_flags.push_back("radial[5]");
    o.last = "TMP";
    Measured run;
    Measure(o, run);
    if (HasFatalFailure()) return NAN;
    double low = 0, sq = 0;
    int n_low = 0, n = 0;
    for (const Block& b : run.full) {
      for (size_t l = 0; l < b.heights.size(); ++l) {
        const double h = b.heights[l];
        if (std::isnan(h) || h > 200) continue;
        const double t = b.At("TMP", l), truth = scene.TemperatureAt(h);
        SCOPED_TRACE(path + " height " + std::to_string(h));
        EXPECT_FALSE(std::isnan(t)) << run.raw;
        if (std::isnan(t)) continue;
        std::printf("h=%4.0f T %6.2f / %6.2f (%+.2f)\n", h, t, truth, t - truth);
        if (strict) {
          EXPECT_NEAR(t, truth, kTemperatureTol);
          if (h <= kLowTop) {
            EXPECT_NEAR(t, truth, kLowTol);
          }
        }
        sq += (t - truth) * (t - truth);
        ++n;
        if (h <= kLowTop) {
          low += t - truth;
          ++n_low;
        }
      }
    }
    EXPECT_GT(n_low, 0) << run.raw;
    if (strict && n > 0) {
      EXPECT_LE(std::sqrt(sq / n), kRmsTemperature);
    }
    return n_low > 0 ? low / n_low : NAN;
  }
};

TEST_F(RassNear, LowestGatesGiveTheSceneTemperature) {
  const double near = LowError(kScene, true);
  if (HasFatalFailure()) return;
  std::printf("antennas of 0.8 m: lowest gates %+.2f K\n", near);

  // The same scene with point antennas: the service's correction no longer matches the
  // geometry and the lowest gates read low.
  std::ifstream in(kScene);
  std::stringstream text;
  text << in.rdbuf();
  std::string scene = text.str();
  const size_t at = scene.find("\nrass_antenna_radius");
  ASSERT_NE(at, std::string::npos);
  scene.erase(at, scene.find('\n', at + 1) - at);
  const std::string point = root_ + "/point_antennas.scene";
  std::ofstream(point) << scene;
  const double far = LowError(point, false);
  if (HasFatalFailure()) return;
  std::printf("point antennas: lowest gates %+.2f K\n", far);
  EXPECT_LT(far, near - kPointShift);
}

}  // namespace

}  // namespace rass_near_test
