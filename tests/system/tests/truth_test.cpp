// The whole measuring chain against a known atmosphere: the real Vandor program measures a
// simulator scene of known wind and temperature, and the averaged data blocks it delivers
// on n1 must give back that wind (speed, direction it comes from, vertical wind) and the
// temperature, with either evaluation, and the two evaluations must agree.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/scene.h"
#include "tests/system/tests/system_fixture.h"
#include "tests/support/test_paths.h"

namespace truth_test {

namespace {

// The blocks, runs and helpers every system test shares.
using namespace system_fixture;

const std::string kData = std::string(ZARIX_TEST_DATA) + "/data/";
const std::string kShipped = std::string(ZARIX_SOURCE_DIR) + "/sim/scenes/";

// The test's own scenes, and the one the simulator ships and runs when none is named.
std::string ScenePath(const std::string& scene) {
  return (scene == "default.scene" ? kShipped : kData) + scene;
}

// Tolerances of the instrument against the true atmosphere, per height and interval.
struct Tolerances {
  double speed;      // m/s
  double direction;  // degrees
  double vertical;   // m/s
};
// The instrument's spectra are wider than the air's spread by its own calibrated broadening
// (spread gain 1/0.83, spread 0.48 m/s), and the classic's single half-hour spectrum per beam
// scatters with that width: over sixteen seeds its levels scatter by 0.12-0.19 m/s, 1.4-1.7
// degrees and 0.04-0.05 m/s rms, 1.3 times what spectra without that broadening gave, and its
// limits stand at the same multiple of that scatter as they did then. The new evaluation
// combines the neighbouring gates and intervals: its horizontal wind scatters hardly more
// (0.07-0.08 m/s and 0.8-0.9 degrees rms, 1.1 times) and keeps its limits; its vertical wind,
// from the vertical beam alone, scatters by 0.04-0.045 m/s rms, 1.3-1.4 times, and its limit
// moves with it.
constexpr Tolerances kNewTol{0.5, 5.0, 0.2};
constexpr Tolerances kClassicTol{0.65, 6.5, 0.2};
// Over all levels of good signal of a run (root mean square): speed, direction, RASS
// temperature. Single levels may stray further (the per-level tolerances above), but not
// the profile as a whole.
constexpr double kRmsSpeed = 0.3;        // m/s
constexpr double kRmsDirection = 3.0;    // degrees
constexpr double kRmsTemperature = 0.5;  // K
// The classic evaluation fits one averaged spectrum per beam and takes the wind from the
// three basis beams alone, so the speckle left in the spectrum enters u and v amplified by
// 1/sin(zenith) and, through the vertical beam, by cot(zenith) (about 3 here). It is checked
// on half-hour means, the interval such stations report; over five minutes single levels
// scatter some 2.4 times as much (the square root of six), though without bias.
constexpr uint32_t kClassicAveTime = 1800;
constexpr uint32_t kNewAveTime = 300;

constexpr double kTemperatureTol = 1.0;  // K
constexpr double kRadialBiasTol = 0.1;   // m/s, mean radial velocity error of a beam
// Each beam's volume has gusts of its own, so a beam's five-minute mean at neighbouring levels
// scatters together (by some 0.07 m/s): a mean or an RMS over fewer levels than this cannot
// tell a fault from that scatter (the sanitized runs measure one block up to 90 m: three
// levels, each still held to the per-level tolerances).
constexpr int kProfileMinLevels = 8;



// Runs Vandor on `scene` with the chosen evaluation until `blocks` full averaged blocks
// after the first one arrived on n1; each run has a state root of its own.
class Truth : public system_fixture::SystemTest {
 protected:
  void Measure(const std::string& scene, bool new_evaluation, bool rass, int blocks, Measured& out) {
    RunOptions o;
    o.scene = ScenePath(scene);
    o.new_evaluation = new_evaluation;
    o.ave_time = new_evaluation ? kNewAveTime : kClassicAveTime;
    // The simulated RASS echo is costly under the sanitizers: fewer heights there.
    if (kSanitized && rass) o.max_height = 90.0;
    for (int a = 0; a < 5; ++a) o.n1_flags.push_back("radial[" + std::to_string(a) + "]");
    if (rass) {
      o.n1_flags.push_back("temperature");
      o.n1_flags.push_back("radial[5]");
    }
    o.last = rass ? "TMP" : "D  ";
    o.blocks = blocks;
    SystemTest::Measure(o, out);
  }
};

struct Expect {
  const char* scene;
  bool rass;
  double min_good_height;  // m, heights from here to max_good_height must all be measured
  double max_good_height;
};

void PrintTo(const Expect& e, std::ostream* os) { *os << e.scene; }

// Checks each block against the scene; returns the levels checked.
int CheckAgainstScene(const zx::sim::Scene& s, const Expect& e, const Measured& run, const char* label,
                      const Tolerances& tol) {
  int checked = 0;
  double speed_sq = 0, direction_sq = 0, temperature_sq = 0;
  int temperatures = 0;
  double bias_sum[5] = {0, 0, 0, 0, 0};
  int bias_count[5] = {0, 0, 0, 0, 0};
  for (size_t b = 0; b < run.full.size(); ++b) {
    const Block& blk = run.full[b];
    EXPECT_FALSE(blk.heights.empty()) << label << run.raw;
    const size_t first_level = FirstGateLevel(blk);
    for (size_t l = 0; l < blk.heights.size(); ++l) {
      const double h = blk.heights[l];
      if (std::isnan(h) || h < e.min_good_height || h > e.max_good_height) continue;
      SCOPED_TRACE(std::string(label) + " block " + std::to_string(b) + " height " + std::to_string(h));
      const double u = s.u.At(h), v = s.v.At(h), w = s.w.At(h);
      const double speed = std::hypot(u, v);
      const double from = FromDirection(u, v);
      const double got_speed = blk.At("V  ", l), got_dir = blk.At("D  ", l), got_w = blk.At("VVW", l);
      const bool new_top = std::strcmp(label, "new") == 0 && l == TopGateLevel(blk);
      const double k = l == first_level ? kFirstGateFactor : (new_top ? kNewTopGateFactor : 1.0);
      if (std::isnan(got_speed) || std::isnan(got_dir) || std::isnan(got_w)) {
        ADD_FAILURE() << "no wind at a level of good signal:\n" << run.raw;
        continue;
      }
      EXPECT_NEAR(got_speed, speed, k * tol.speed);
      EXPECT_LE(AngleDiff(got_dir, from), k * tol.direction) << got_dir << " vs " << from;
      EXPECT_NEAR(got_w, w, k * tol.vertical);
      speed_sq += (got_speed - speed) * (got_speed - speed);
      direction_sq += AngleDiff(got_dir, from) * AngleDiff(got_dir, from);
      if (e.rass) {
        const double got_t = blk.At("TMP", l);
        EXPECT_FALSE(std::isnan(got_t)) << run.raw;
        EXPECT_NEAR(got_t, s.TemperatureAt(h), kTemperatureTol);
        if (!std::isnan(got_t)) {
          temperature_sq += (got_t - s.TemperatureAt(h)) * (got_t - s.TemperatureAt(h));
          ++temperatures;
        }
      }
      std::printf("%s h=%4.0f speed %5.2f/%5.2f dir %5.1f/%5.1f w %5.2f/%5.2f", label, h, got_speed, speed,
                  got_dir, from, got_w, w);
      for (int a = 0; a < 5; ++a) {
        const double az = (a == 2 ? 0.0 : (a < 2 ? a * 90.0 : (a - 1) * 90.0)) * M_PI / 180.0;
        const double sz = a == 2 ? 0.0 : s.SoundSpeedAt(0) / 1502.0 * 0.25 / s.speaker_distance;
        const double cz = std::sqrt(1 - sz * sz);
        const double truth = -(u * sz * std::sin(az) + v * sz * std::cos(az) + w * cz);
        const double got = blk.At("VR" + std::to_string(a + 1), l);
        std::printf(" VR%d %5.2f/%5.2f", a + 1, got, truth);
        if (!std::isnan(got)) {
          bias_sum[a] += got - truth;
          ++bias_count[a];
        }
      }
      if (e.rass) std::printf(" T %5.2f/%5.2f", blk.At("TMP", l), s.TemperatureAt(h));
      std::printf("\n");
      ++checked;
    }
  }
  if (checked >= kProfileMinLevels) {
    SCOPED_TRACE(label);
    EXPECT_LE(std::sqrt(speed_sq / checked), kRmsSpeed);
    EXPECT_LE(std::sqrt(direction_sq / checked), kRmsDirection);
  }
  if (temperatures > 0) {
    EXPECT_LE(std::sqrt(temperature_sq / temperatures), kRmsTemperature) << label;
  }
  // Radial velocities: positive towards the antenna. Whatever scatter single levels show,
  // a beam must not read the wind systematically off.
  for (int a = 0; a < 5; ++a) {
    SCOPED_TRACE(std::string(label) + " antenna " + std::to_string(a + 1));
    EXPECT_GT(bias_count[a], 0) << run.raw;
    if (bias_count[a] >= kProfileMinLevels) {
      EXPECT_NEAR(bias_sum[a] / bias_count[a], 0.0, kRadialBiasTol);
    }
  }
  return checked;
}

class TruthScenes : public Truth, public ::testing::WithParamInterface<Expect> {};

TEST_P(TruthScenes, BothEvaluationsGiveTheSceneWind) {
  const Expect e = GetParam();
  zx::sim::Scene scene;
  std::string error;
  ASSERT_TRUE(zx::sim::SceneLoad(ScenePath(e.scene), scene, error)) << error;
  const int blocks = kSanitized ? 1 : 2;

  Measured fresh, classic;
  Measure(e.scene, true, e.rass, blocks, fresh);
  if (HasFatalFailure()) return;
  Measure(e.scene, false, e.rass, blocks, classic);
  if (HasFatalFailure()) return;

  EXPECT_GT(CheckAgainstScene(scene, e, fresh, "new", kNewTol), 0);
  EXPECT_GT(CheckAgainstScene(scene, e, classic, "classic", kClassicTol), 0);

  // The two evaluations agree with each other level by level.
  for (size_t b = 0; b < static_cast<size_t>(blocks); ++b) {
    const Block& n = fresh.full[b];
    const Block& c = classic.full[b];
    ASSERT_EQ(n.heights.size(), c.heights.size());
    const size_t first_level = FirstGateLevel(n);
    for (size_t l = 0; l < n.heights.size(); ++l) {
      const double h = n.heights[l];
      if (std::isnan(h) || h < e.min_good_height || h > e.max_good_height) continue;
      SCOPED_TRACE("height " + std::to_string(h));
      // Within the sum of both evaluations' tolerances against the truth, each with the
      // factor it has there: the first gate's in both, the top gate's in the new one.
      const bool first = l == first_level;
      const double kn = first ? kFirstGateFactor : (l == TopGateLevel(n) ? kNewTopGateFactor : 1.0);
      const double kc = first ? kFirstGateFactor : 1.0;
      EXPECT_NEAR(n.At("V  ", l), c.At("V  ", l), kn * kNewTol.speed + kc * kClassicTol.speed);
      EXPECT_LE(AngleDiff(n.At("D  ", l), c.At("D  ", l)), kn * kNewTol.direction + kc * kClassicTol.direction);
      EXPECT_NEAR(n.At("VVW", l), c.At("VVW", l), kn * kNewTol.vertical + kc * kClassicTol.vertical);
      if (e.rass) {
        EXPECT_NEAR(n.At("TMP", l), c.At("TMP", l), 2 * kTemperatureTol);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Scenes, TruthScenes,
                         ::testing::Values(Expect{"north_shear.scene", false, 40, 200},
                                           Expect{"east_veer.scene", false, 40, 200},
                                           Expect{"southwest_rass.scene", true, 40, 200},
                                           Expect{"default.scene", true, 40, 200}),
                         [](const ::testing::TestParamInfo<Expect>& info) {
                           std::string name = info.param.scene;
                           name = name.substr(0, name.find('.'));
                           for (char& ch : name) {
                             if (ch == '_') ch = 'X';
                           }
                           return name;
                         });

}  // namespace

}  // namespace truth_test
