// The measuring service's checks against simulator scenes that provoke them: a wind shift
// between intervals, echoes fading into the noise aloft, gusts and a wide turbulent spread
// under automatic volume, and a scene of disturbances (a hum, bursts, rain). Each scene
// lives in sim/scenes/; each test states the outcome it expects.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "sim/scene.h"
#include "tests/system/tests/system_fixture.h"
#include "tests/support/test_paths.h"

namespace stages_test {

namespace {

// The blocks, runs and helpers every system test shares.
using namespace system_fixture;

const std::string kScenes = std::string(ZARIX_SOURCE_DIR) + "/sim/scenes/";

// Runs Vandor (new evaluation) on a scene until `blocks` full averaged blocks of `ave`
// seconds after the first arrived on n1; returns those blocks.
class Stages : public system_fixture::SystemTest {
 protected:
  using SystemTest::Measure;
  std::vector<Block> Measure(const std::string& scene, uint32_t ave, int blocks, std::string& raw,
                             double fixed_echo_height = 0, double max_height = 0) {
    RunOptions o;
    o.scene = kScenes + scene;
    o.ave_time = ave;
    o.blocks = blocks;
    o.fixed_echo = fixed_echo_height;
    o.max_height = max_height;
    Measured run;
    SystemTest::Measure(o, run);
    raw = run.raw;
    return run.full;
  }
};

zx::sim::Scene Load(const std::string& name) {
  zx::sim::Scene s;
  std::string error;
  EXPECT_TRUE(zx::sim::SceneLoad(kScenes + name, s, error)) << error;
  return s;
}

// Wind of a block against the scene at scene time t, levels from 40 to 200 m.
void ExpectWind(const Block& b, const zx::sim::Scene& s, double t, const std::string& label) {
  int checked = 0;
  for (size_t l = 0; l < b.heights.size(); ++l) {
    const double h = b.heights[l];
    if (std::isnan(h) || h < 40 || h > 200) continue;
    SCOPED_TRACE(label + " height " + std::to_string(h));
    const double u = s.u.At(h, t), v = s.v.At(h, t);
    const double speed = std::hypot(u, v), from = FromDirection(u, v);
    std::printf("%s h=%4.0f speed %5.2f/%5.2f dir %5.1f/%5.1f\n", label.c_str(), h, b.At("V  ", l), speed,
                b.At("D  ", l), from);
    EXPECT_NEAR(b.At("V  ", l), speed, 0.5);
    EXPECT_LE(AngleDiff(b.At("D  ", l), from), 5.0) << b.At("D  ", l) << " vs " << from;
    ++checked;
  }
  EXPECT_GT(checked, 0) << label;
}

TEST_F(Stages, AWindShiftBetweenIntervalsIsFollowed) {
  // Five-minute intervals on multiples of five minutes; the front passes 1500-1530 s into the
  // scene (which runs from the simulated clock's start), inside the interval that ends at
  // 1530 s. The new evaluation takes the spectra of the interval and of the two before it
  // (NewEvalPastSteps, 2 by default), so a block's stamp gives the time its wind stands for:
  // blocks that end before the front report the west wind, blocks whose three intervals all
  // begin after it the north wind, every one of them.
  constexpr int64_t kAve = 300, kPastSteps = 2, kFrontStart = 1500, kFrontEnd = 1530;
  const zx::sim::Scene s = Load("wind_shift.scene");
  RunOptions o;
  o.scene = kScenes + "wind_shift.scene";
  o.ave_time = kAve;
  o.sync = 7;
  o.blocks = 1;
  o.until = kFrontEnd + (kPastSteps + 1) * kAve;  // the first block wholly after the front
  Measured run;
  Measure(o, run);
  if (HasFatalFailure()) return;
  int before = 0, after = 0;
  for (const Block& blk : run.full) {
    ASSERT_GT(blk.stamp, 0) << blk.header;
    const int64_t end = blk.stamp - run.start;
    EXPECT_EQ((end - kFrontEnd) % kAve, 0) << "not on the interval grid: " << blk.header;
    if (end <= kFrontStart) {
      ExpectWind(blk, s, 0, "before");
      ++before;
    } else if (end - (kPastSteps + 1) * kAve >= kFrontEnd) {
      ExpectWind(blk, s, 2500, "after");
      ++after;
    }
  }
  EXPECT_GT(before, 0) << run.raw;
  EXPECT_GT(after, 0) << run.raw;
}

TEST_F(Stages, NoiseOnlyGatesAloftGiveNoWind) {
  std::string raw;
  // Gates up to 220 m; the echo ends at 120 m, so from 180 m up the gates hold noise alone
  // even counting the pulse's length (the levels above 250 m are the noise records).
  std::vector<Block> b = Measure("echo_aloft.scene", 300, 1, raw, 0, 230.0);
  ASSERT_EQ(b.size(), 1u) << raw;
  int aloft = 0;
  for (size_t l = 0; l < b[0].heights.size(); ++l) {
    const double h = b[0].heights[l];
    if (std::isnan(h) || h < 180 || h > 250) continue;
    SCOPED_TRACE("height " + std::to_string(h));
    EXPECT_TRUE(std::isnan(b[0].At("V  ", l))) << raw;
    ++aloft;
  }
  EXPECT_GT(aloft, 0) << raw;
}

TEST_F(Stages, AutomaticVolumeSettlesWithoutASawtooth) {
  // Two-minute intervals: each adjusts the volume once. With echoes that follow the volume,
  // the volume falls towards its balance and stays there; it never jumps back to full and
  // never runs away towards 1.
  std::string raw;
  std::vector<Block> b = Measure("gusty.scene", 120, 5, raw);
  ASSERT_EQ(b.size(), 5u) << raw;
  // The header's volumes of antennas 1..3 (see the closing note on the others).
  for (int a = 0; a < 3; ++a) {
    SCOPED_TRACE("antenna " + std::to_string(a + 1));
    std::vector<long> vol;
    for (const Block& blk : b) vol.push_back(blk.Volume(a));
    std::string seq;
    for (long v : vol) seq += std::to_string(v) + " ";
    double last_ratio = 0;
    for (size_t i = 1; i < vol.size(); ++i) {
      ASSERT_GT(vol[i - 1], 0) << seq;
      EXPECT_GE(vol[i], 20) << seq;
      const double ratio = static_cast<double>(vol[i]) / static_cast<double>(vol[i - 1]);
      EXPECT_LE(ratio, 1.3) << seq;  // no jump back up
      // No runaway: the old fault halved the volume at every interval (ratios about 0.5).
      // Past the first steps from full volume none comes near that; the steps themselves
      // scatter with the speckle of the peaks the volume is set from.
      if (i >= 2) {
        EXPECT_GE(ratio, 0.6) << seq;
      }
      last_ratio = ratio;
    }
    // Settled: the last two intervals within a fifth of each other.
    EXPECT_GE(last_ratio, 0.8) << seq;
  }
}

TEST_F(Stages, InterferenceBurstsAndRainAreNotTakenForWind) {
  // A hum 38 Hz above the transmit tone (4.3 m/s towards every antenna) for a third of the
  // time, bursts and light rain: the wind of every gate is still the scene's. Measured on all
  // five beams, as the truth tests are: from the three basis beams alone the speckle of the
  // lowest gate (half a window) enters the wind amplified, and with these disturbances its
  // direction scatters by some 5 degrees from one realisation to the next, without bias.
  const zx::sim::Scene s = Load("disturbed.scene");
  RunOptions o;
  o.scene = kScenes + "disturbed.scene";
  for (int a = 0; a < 5; ++a) o.n1_flags.push_back("radial[" + std::to_string(a) + "]");
  o.blocks = 1;
  Measured run;
  Measure(o, run);
  if (HasFatalFailure()) return;
  ASSERT_EQ(run.full.size(), 1u) << run.raw;
  ExpectWind(run.full[0], s, 0, "disturbed");
}

// Rain over an air echo that fades aloft: the drops fall at 6 m/s, and near 400 m the vertical
// beam hears them louder than the air. A vertical wind that is their fall speed is no air's:
// every W printed (n1, without the status lines) is the scene's within the vertical wind's
// tolerance, or the level is blank. (The classic printed -5.96 and -5.88 m/s at 380 and 400 m
// with a clean status, 2.24 m/s rms over the profile; the new evaluation fits the vertical
// beam's peak nearest zero and reads the air.)
class Rain : public system_fixture::SystemTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Rain, AFallSpeedIsNotPrintedAsVerticalWind) {
  const bool new_evaluation = GetParam();
  constexpr double kVerticalTol = 0.2;  // m/s per printed level
  const std::string path = root_ + "/rain.scene";
  std::ofstream(path) << "seed 1311\nground_temperature 12.0\nnoise 0.01\nfloor 0.0005\ncell 1.0\n"
                         "max_range 600\nrass_radio_hz 0\nprofile u 0 4.0\nprofile v 0 -3.0\nprofile w 0 0.0\n"
                         "profile sigma 0 0.3\nprofile echo 0 0.8 100 0.5 200 0.3 300 0.05 400 0.02 600 0.01\n"
                         "precipitation 0.1 6 1.5 600\n";
  RunOptions o;
  o.scene = path;
  o.new_evaluation = new_evaluation;
  o.ave_time = new_evaluation ? 300 : 1800;
  o.blocks = new_evaluation ? 2 : 1;
  o.max_height = 410;
  o.noise = 470;
  Measured run;
  Measure(o, run);
  if (HasFatalFailure()) return;
  double sq = 0;
  int printed = 0, blank = 0;
  for (const Block& b : run.full) {
    for (size_t l = 0; l < b.heights.size(); ++l) {
      const double h = b.heights[l];
      if (std::isnan(h) || h > 410.0) continue;
      const double w = b.At("VVW", l);
      if (std::isnan(w)) {
        ++blank;
        continue;
      }
      SCOPED_TRACE("height " + std::to_string(h));
      std::printf("%s rain h=%4.0f W %6.2f\n", new_evaluation ? "new" : "classic", h, w);
      EXPECT_NEAR(w, 0.0, kVerticalTol);
      sq += w * w;
      ++printed;
    }
  }
  std::printf("%s rain: %d levels printed, %d blank, W rms %.2f m/s\n", new_evaluation ? "new" : "classic",
              printed, blank, printed ? std::sqrt(sq / printed) : 0.0);
  ASSERT_GT(printed, 0) << run.raw;
}

// Broad-band bursts over a steady wind whose echo fades aloft: the vertical wind the new
// evaluation prints is the scene's within its tolerance at every gate, the top one included
// (whose vertical beam takes the neighbours below it), on an instrument with and without the
// calibrated excess spread, and with a second seed of the simulated air and bursts.
struct BurstCase {
  bool plain;
  int seed;
};

class Bursts : public system_fixture::SystemTest, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(Bursts, VerticalWindAloftIsTheScenes) {
  const bool plain = GetParam().plain;
  constexpr double kVerticalTol = 0.2;  // m/s per printed level, the top gate too
  const std::string path = root_ + "/bursts.scene";
  std::ofstream(path) << "seed " << GetParam().seed << "\nground_temperature 10.0\nnoise 0.01\nfloor 0.0005\ncell 1.0\n"
                         "max_range 600\nrass_radio_hz 0\nprofile u 0 -3.0 400 -6.0\nprofile v 0 4.0\n"
                         "profile w 0 0.3\nprofile sigma 0 0.3\n"
                         "profile echo 0 0.8 100 0.5 200 0.2 300 0.06 400 0.03 600 0.02\n"
                         "burst 0.05 1.0 1.0\n"
                      << (plain ? "spread_gain 1\ninstrument_spread 0\n" : "");
  RunOptions o;
  o.scene = path;
  o.blocks = 3;
  o.max_height = 410;
  o.noise = 470;
  Measured run;
  Measure(o, run);
  if (HasFatalFailure()) return;
  int printed = 0;
  double sq = 0;
  for (size_t bi = 0; bi < run.full.size(); ++bi) {
    const Block& b = run.full[bi];
    const size_t top = TopGateLevel(b);
    for (size_t l = 0; l < b.heights.size(); ++l) {
      const double h = b.heights[l], w = b.At("VVW", l);
      if (std::isnan(h) || h > 410.0 || std::isnan(w)) continue;
      SCOPED_TRACE("block " + std::to_string(bi) + " height " + std::to_string(h));
      std::printf("bursts%s block %zu h=%4.0f W %6.2f\n", plain ? " plain" : "", bi, h, w);
      EXPECT_NEAR(w, 0.3, kVerticalTol) << (l == top ? "top gate" : "");
      sq += (w - 0.3) * (w - 0.3);
      ++printed;
    }
  }
  ASSERT_GT(printed, 0) << run.raw;
  std::printf("bursts%s: W rms %.2f m/s over %d levels\n", plain ? " plain" : "", std::sqrt(sq / printed), printed);
}

INSTANTIATE_TEST_SUITE_P(Instruments, Bursts,
                         ::testing::Values(BurstCase{false, 1312}, BurstCase{true, 1312}, BurstCase{false, 7000}),
                         [](const ::testing::TestParamInfo<BurstCase>& info) {
                           return std::string(info.param.plain ? "Plain" : "Calibrated") +
                                  std::to_string(info.param.seed);
                         });

INSTANTIATE_TEST_SUITE_P(Evaluations, Rain, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "New" : "Classic");
                         });

}  // namespace

}  // namespace stages_test
