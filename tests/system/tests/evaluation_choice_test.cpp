// What the choice of evaluation and of the new evaluation's neighbours does to a jet's nose
// and to a front, on five-minute blocks against the scene:
//   - the new evaluation combines each gate with NewEvalDownSteps and NewEvalUpSteps gates
//     below and above it and with NewEvalPastSteps earlier intervals: with its defaults it
//     flattens a jet's nose and follows a front late; without neighbours in height it keeps
//     the nose, without past intervals it follows the front in the first block after it;
//   - the classic evaluation looks at each gate and interval alone and keeps both.
// The figures the README gives are printed here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "sim/scene.h"
#include "tests/system/tests/system_fixture.h"
#include "tests/support/test_paths.h"

namespace evaluation_choice_test {

namespace {

using namespace system_fixture;

const std::string kScenes = std::string(ZARIX_SOURCE_DIR) + "/sim/scenes/";

constexpr double kNoseHeight = 120.0;  // m, where the jet blows 12 m/s
// The nose on five-minute blocks without neighbours in height: a single gate and interval,
// which scatters more than the combined ones (the classic's five-minute scatter).
constexpr double kNoseTol = 0.75;  // m/s
// The first block after the front without past intervals: the new wind.
constexpr double kFrontDirectionTol = 5.0;  // degrees
constexpr int64_t kFront = 930;             // s into the scene

zx::sim::Scene Load(const std::string& name) {
  zx::sim::Scene s;
  std::string error;
  EXPECT_TRUE(zx::sim::SceneLoad(kScenes + name, s, error)) << error;
  return s;
}

struct Choice {
  const char* name;
  bool new_evaluation;
  int past, down, up;  // -1: the default
};

class EvaluationChoice : public SystemTest {
 protected:
  Measured Run(const std::string& scene, const Choice& c, int blocks, int64_t until) {
    return RunPath(kScenes + scene, c, blocks, until);
  }
  Measured RunPath(const std::string& path, const Choice& c, int blocks, int64_t until = 0) {
    RunOptions o;
    o.scene = path;
    o.new_evaluation = c.new_evaluation;
    o.ave_time = 300;
    o.sync = 7;  // blocks end on multiples of five minutes, where the front passes
    o.blocks = blocks;
    o.until = until;
    const std::pair<const char*, int> steps[] = {
        {"NewEvalPastSteps", c.past}, {"NewEvalDownSteps", c.down}, {"NewEvalUpSteps", c.up}};
    for (const auto& [name, value] : steps)
      if (value >= 0) o.settings.push_back({name, zx::registry::kRegDword, std::to_string(value)});
    Measured run;
    Measure(o, run);
    return run;
  }
};

TEST_F(EvaluationChoice, JetNose) {
  const zx::sim::Scene s = Load("jet.scene");
  const Choice choices[] = {{"new, defaults", true, -1, -1, -1},
                            {"new, no neighbours in height", true, -1, 0, 0},
                            {"classic", false, -1, -1, -1}};
  for (const Choice& c : choices) {
    SCOPED_TRACE(c.name);
    const Measured run = Run("jet.scene", c, 3, 0);
    if (HasFatalFailure()) return;
    double sum = 0;
    int n = 0;
    for (const Block& b : run.full) {
      for (size_t l = 0; l < b.heights.size(); ++l) {
        if (std::fabs(b.heights[l] - kNoseHeight) > 0.5) continue;
        const double v = b.At("V  ", l);
        ASSERT_FALSE(std::isnan(v)) << run.raw;
        std::printf("%s: nose %.1f m/s (scene %.1f)\n", c.name, v, s.u.At(kNoseHeight));
        sum += v;
        ++n;
      }
    }
    ASSERT_GT(n, 0) << run.raw;
    std::printf("%s: nose %.2f m/s on average over %d blocks\n", c.name, sum / n, n);
    if (c.new_evaluation && c.down != 0) continue;  // the defaults flatten it: printed only
    EXPECT_NEAR(sum / n, s.u.At(kNoseHeight), kNoseTol);
  }
}

// A layer in which the wind of 8 m/s veers by 0.46 degrees per metre, from 90 degrees at 60 m
// to 136 degrees at 160 m, and keeps its direction above: what the neighbours in height make of
// the layer's top, where the gates below turn and those above do not.
TEST_F(EvaluationChoice, VeeringLayerTop) {
  const std::string path = root_ + "/veer.scene";
  std::ofstream(path) << "seed 1353\nground_temperature 12.0\nnoise 0.005\nfloor 0.0005\ncell 1.0\n"
                         "max_range 600\nrass_radio_hz 0\n"
                         "profile u 60 -8.000 80 -7.897 100 -7.591 120 -7.090 140 -6.406 160 -5.557\n"
                         "profile v 60 -0.000 80 1.279 100 2.525 120 3.706 140 4.792 160 5.755\n"
                         "profile w 0 0.0\nprofile sigma 0 0.3\nprofile echo 0 0.3 300 0.2\n";
  zx::sim::Scene s;
  std::string error;
  ASSERT_TRUE(zx::sim::SceneLoad(path, s, error)) << error;
  constexpr double kTop = 160.0;  // m
  const double from = FromDirection(s.u.At(kTop), s.v.At(kTop));
  const Choice choices[] = {{"new, defaults", true, -1, -1, -1},
                            {"new, no neighbours in height", true, -1, 0, 0},
                            {"classic", false, -1, -1, -1}};
  for (const Choice& c : choices) {
    SCOPED_TRACE(c.name);
    const Measured got = RunPath(path, c, 3);
    if (HasFatalFailure()) return;
    double sum = 0;
    int n = 0;
    for (const Block& b : got.full) {
      for (size_t l = 0; l < b.heights.size(); ++l) {
        if (std::fabs(b.heights[l] - kTop) > 0.5) continue;
        const double d = b.At("D  ", l);
        ASSERT_FALSE(std::isnan(d)) << got.raw;
        // Signed: positive where the printed wind has veered further than the scene's.
        double e = std::fmod(d - from + 540.0, 360.0) - 180.0;
        std::printf("%s: layer top %.0f deg (scene %.1f), off by %+.1f\n", c.name, d, from, e);
        sum += e;
        ++n;
      }
    }
    ASSERT_GT(n, 0) << got.raw;
    std::printf("%s: layer top off by %+.1f deg on average over %d blocks\n", c.name, sum / n, n);
    if (c.new_evaluation && c.down != 0) continue;  // the defaults bend it: printed only
    EXPECT_LE(std::fabs(sum / n), kFrontDirectionTol);
  }
}

TEST_F(EvaluationChoice, Front) {
  const zx::sim::Scene s = Load("front.scene");
  const Choice choices[] = {{"new, defaults", true, -1, -1, -1},
                            {"new, no past intervals", true, 0, -1, -1},
                            {"classic", false, -1, -1, -1}};
  for (const Choice& c : choices) {
    SCOPED_TRACE(c.name);
    const Measured run = Run("front.scene", c, 2, kFront + 900);
    if (HasFatalFailure()) return;
    const double from = FromDirection(s.u.At(100, kFront + 1), s.v.At(100, kFront + 1));
    for (const Block& b : run.full) {
      const int64_t end = b.stamp - run.start;
      if (end <= kFront) continue;
      // The mean direction error and the mean speed over the levels, per block after the front.
      double sum = 0, speed = 0;
      int n = 0;
      for (size_t l = 0; l < b.heights.size(); ++l) {
        if (std::isnan(b.heights[l]) || b.heights[l] > 210.0) continue;
        const double d = b.At("D  ", l);
        if (std::isnan(d)) continue;
        sum += AngleDiff(d, from);
        speed += b.At("V  ", l);
        ++n;
      }
      std::printf("%s: block ending %lld s (%lld s after the front): %d levels, direction off by %.1f deg, "
                  "speed %.2f m/s (scene %.1f before, %.1f after)\n",
                  c.name, (long long)end, (long long)(end - kFront), n, n > 0 ? sum / n : NAN,
                  n > 0 ? speed / n : NAN, std::hypot(s.u.At(100, 0), s.v.At(100, 0)),
                  std::hypot(s.u.At(100, kFront + 1), s.v.At(100, kFront + 1)));
      if (end == kFront + 300 && !(c.new_evaluation && c.past != 0)) {
        ASSERT_GT(n, 0) << run.raw;
        EXPECT_LE(sum / n, kFrontDirectionTol);
      }
    }
  }
}

}  // namespace

}  // namespace evaluation_choice_test
