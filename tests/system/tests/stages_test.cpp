// The measuring service's checks against simulator scenes that provoke them: a wind shift
// between intervals, echoes fading into the noise aloft, gusts and a wide turbulent spread
// under automatic volume, and a scene of disturbances (a hum, bursts, rain). Each scene
// lives in sim/scenes/; each test states the outcome it expects.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/scene.h"
#include "tests/system/tests/system_fixture.h"

namespace {

// The blocks, runs and helpers every system test shares.
using namespace system_fixture;

const std::string kScenes = std::string(ZARIX_SOURCE_DIR) + "/sim/scenes/";

// Runs Vandor (new evaluation) on a scene until `blocks` full averaged blocks of `ave`
// seconds after the first arrived on n1; returns those blocks.
class Stages : public system_fixture::SystemTest {
 protected:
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

// Scene seconds at the end of a block's interval, from its header's UTC stamp: the simulated
// clock starts at `start`, and the scene's time with the first pulse just after it.
double SceneEnd(const Block& b, int64_t start) {
  return b.stamp < 0 ? NAN : static_cast<double>(b.stamp - start);
}

TEST_F(Stages, AWindShiftBetweenIntervalsIsFollowed) {
  // Five-minute intervals; the front passes 1500-1530 s after the first pulse. Blocks are
  // judged by the interval their stamp gives (at full simulator speed the simulated time that
  // passes while the service starts depends on the machine's load, and the scene's clock
  // starts with the first pulse, so a stamp can only put a block later than it is): those
  // that end before the front report the west wind, those that begin two whole intervals
  // after it the north wind (the interval right after the front may still carry some of the
  // old wind).
  const zx::sim::Scene s = Load("wind_shift.scene");
  std::string raw;
  std::vector<Block> b = Measure("wind_shift.scene", 300, 10, raw);
  ASSERT_EQ(b.size(), 10u) << raw;
  const int64_t start = 1700000000 / 300 * 300 + 300 - 30;
  int before = 0, after = 0;
  for (const Block& blk : b) {
    const double end = SceneEnd(blk, start);
    ASSERT_FALSE(std::isnan(end)) << blk.header;
    if (end <= 1500) {
      ExpectWind(blk, s, 0, "before");
      ++before;
    } else if (end - 300 >= 1530 + 600) {
      ExpectWind(blk, s, 2500, "after");
      ++after;
    }
  }
  EXPECT_GT(before, 0) << raw;
  EXPECT_GT(after, 0) << raw;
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
  // time, bursts and light rain: the wind of every gate is still the scene's.
  const zx::sim::Scene s = Load("disturbed.scene");
  std::string raw;
  std::vector<Block> b = Measure("disturbed.scene", 300, 1, raw);
  ASSERT_EQ(b.size(), 1u) << raw;
  ExpectWind(b[0], s, 0, "disturbed");
}

}  // namespace
