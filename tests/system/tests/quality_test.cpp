// What the measuring service leaves out and where it puts what it reports: the real Vandor
// program on simulator scenes of known atmosphere.
//   - Echoes fading aloft: gates above the fade must not report a wind that never blew;
//     gates of good echo below keep the scene's wind. The stored max_height reaches the
//     output without anyone setting the level selection by hand.
//   - A thin layer at a known height: the gate labelled at that height holds the most power,
//     the gates one step above and below it hold equal power.
//   - Time stamps of averaged and instantaneous blocks follow the simulated clock; the header
//     names the program's version.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "sim/scene.h"
#include "tests/system/tests/system_fixture.h"
#include "tests/support/test_paths.h"

namespace quality_test {

namespace {

// The blocks, runs and helpers every system test shares.
using namespace system_fixture;

const std::string kData = std::string(ZARIX_TEST_DATA) + "/data/";

// Above the fade a gate may stay blank; what it reports must be the scene's wind within these.
constexpr double kAloftSpeedTol = 1.0;      // m/s
constexpr double kAloftDirectionTol = 15.0; // degrees
constexpr double kAloftVerticalTol = 1.0;   // m/s, also each beam's radial velocity
// Where the echo is good the wind is there and right, within the truth test's tolerances:
// the classic's single half-hour spectrum per beam scatters with the instrument's own width
// (direction 2.1 degrees rms here over ten seeds, 1.3 times what spectra without that
// broadening gave), and its limits stand at the same multiple of that scatter as before.
constexpr double kGoodSpeedTol = 0.5, kClassicGoodSpeedTol = 0.65;        // m/s
constexpr double kGoodDirectionTol = 5.0, kClassicGoodDirectionTol = 6.5;  // degrees
constexpr double kGoodVerticalTol = 0.2;                                  // m/s
// Thin layer: the height the gates around it hear it at, against its true height. Near the
// layer the gate power changes by about 4.5 dB per metre of misplacement, so a metre is a
// difference of 9 dB between the gates above and below; half a range step was 20 dB and more.
constexpr double kLayerHeightTol = 1.0;  // m
// Status bit of a gate whose beam showed no echo above the noise.
constexpr unsigned kStatusNoEcho = 0x0080;

class Quality : public system_fixture::SystemTest {};

// With the status lines (ER#) selected an interface receives every value together with its
// gate status and judges for itself; without them the data lines blank the levels whose
// status fails each line's test.
std::vector<std::string> WindFlags(bool status_lines) {
  std::vector<std::string> flags = system_fixture::WindFlags();
  for (int a = 0; a < 5; ++a) {
    flags.push_back("radial[" + std::to_string(a) + "]");
    if (status_lines) flags.push_back("plausib[" + std::to_string(a) + "]");
  }
  return flags;
}

// Radial velocity of antenna a (index 0..4) in the scene at height h, positive towards it.
double SceneRadial(const zx::sim::Scene& s, int a, double h) {
  const double az = (a == 2 ? 0.0 : (a < 2 ? a * 90.0 : (a - 1) * 90.0)) * M_PI / 180.0;
  const double sz = a == 2 ? 0.0 : s.SoundSpeedAt(0) / 1502.0 * 0.25 / s.speaker_distance;
  const double cz = std::sqrt(1 - sz * sz);
  return -(s.u.At(h) * sz * std::sin(az) + s.v.At(h) * sz * std::cos(az) + s.w.At(h) * cz);
}

// Status word of antenna a (0..4) at a level, from the ER# line; 0 when there is none.
unsigned Status(const Block& b, int a, size_t level) {
  const double v = b.At("ER" + std::to_string(a + 1), level);
  if (std::isnan(v)) return 0;
  // Printed in octal.
  return static_cast<unsigned>(std::strtoul(std::to_string(static_cast<long>(v)).c_str(), nullptr, 8));
}

struct FadeCase {
  bool new_evaluation;
  uint32_t ave_time;
  bool status_lines;  // the ER# lines: the new evaluation's gates must say why they are blank
};

class FadeAloft : public Quality, public ::testing::WithParamInterface<FadeCase> {};

// The echo is gone above 260 m: gates there are blank or, where the evaluation still finds a
// wind, it is the scene's. The stored max_height of 410 m brings levels up to 400 m to n1.
TEST_P(FadeAloft, NoiseIsNotWind) {
  const FadeCase c = GetParam();
  zx::sim::Scene scene;
  std::string error;
  ASSERT_TRUE(zx::sim::SceneLoad(kData + "fade_aloft.scene", scene, error)) << error;
  RunOptions o;
  o.scene = kData + "fade_aloft.scene";
  o.new_evaluation = c.new_evaluation;
  o.ave_time = c.ave_time;
  o.max_height = 410.0;
  o.noise = 450.0;  // the noise records above the gates
  o.n1_flags = WindFlags(c.status_lines);
  o.last = c.status_lines ? "ER5" : "D  ";  // the last line of a block
  o.blocks = kSanitized ? 1 : 2;
  Measured run;
  Measure(o, run);
  if (HasFatalFailure()) return;

  const double kFade = 260.0, kGoodTop = 200.0, kGoodBottom = 40.0;
  int aloft = 0, blank_aloft = 0;
  for (size_t bi = 0; bi < run.full.size(); ++bi) {
    const Block& b = run.full[bi];
    ASSERT_FALSE(b.heights.empty()) << run.raw;
    // The level selection follows the stored max_height: 400 m is the top gate.
    double top = 0;
    for (double h : b.heights)
      if (!std::isnan(h) && h < o.max_height) top = std::max(top, h);
    EXPECT_NEAR(top, 400.0, 0.5) << b.text.at("H  ");
    const size_t first_level = FirstGateLevel(b);
    for (size_t l = 0; l < b.heights.size(); ++l) {
      const double h = b.heights[l];
      if (std::isnan(h) || h > o.max_height) continue;  // the noise levels
      SCOPED_TRACE("block " + std::to_string(bi) + " height " + std::to_string(h));
      const double u = scene.u.At(h), v = scene.v.At(h), w = scene.w.At(h);
      const double speed = std::hypot(u, v);
      const double from = FromDirection(u, v);
      const double got_speed = b.At("V  ", l), got_dir = b.At("D  ", l), got_w = b.At("VVW", l);
      std::printf("%s h=%4.0f V %6.2f/%5.2f D %6.1f/%5.1f W %6.2f/%5.2f ER", c.new_evaluation ? "new" : "classic",
                  h, got_speed, speed, got_dir, from, got_w, w);
      for (int a = 0; a < 5; ++a) std::printf(" %05o", Status(b, a, l));
      std::printf("\n");
      if (h >= kGoodBottom && h <= kGoodTop) {
        const double k = l == first_level ? kFirstGateFactor : 1.0;
        ASSERT_FALSE(std::isnan(got_speed) || std::isnan(got_dir) || std::isnan(got_w))
            << "no wind where the echo is good:\n"
            << run.raw;
        EXPECT_NEAR(got_speed, speed, k * (c.new_evaluation ? kGoodSpeedTol : kClassicGoodSpeedTol));
        EXPECT_LE(AngleDiff(got_dir, from), k * (c.new_evaluation ? kGoodDirectionTol : kClassicGoodDirectionTol));
        EXPECT_NEAR(got_w, w, k * kGoodVerticalTol);
      }
      if (h <= kFade + 10.0) continue;  // the gate's range still reaches the fading echo
      ++aloft;
      if (!std::isnan(got_speed) || !std::isnan(got_dir)) {
        EXPECT_NEAR(got_speed, speed, kAloftSpeedTol) << "a wind from noise";
        EXPECT_LE(AngleDiff(got_dir, from), kAloftDirectionTol) << "a wind from noise: " << got_dir;
      } else {
        ++blank_aloft;
        if (c.status_lines) {
          // The status says why: a beam the wind needs showed no echo.
          unsigned any = 0;
          for (int a = 0; a < 5; ++a) any |= Status(b, a, l);
          EXPECT_NE(any & kStatusNoEcho, 0u) << "blank without a reason";
        }
      }
      if (!std::isnan(got_w)) {
        EXPECT_NEAR(got_w, w, kAloftVerticalTol) << "a vertical wind from noise";
      }
      for (int a = 0; a < 5; ++a) {
        const double vr = b.At("VR" + std::to_string(a + 1), l);
        if (!std::isnan(vr)) {
          EXPECT_NEAR(vr, SceneRadial(scene, a, h), kAloftVerticalTol) << "VR" << a + 1;
        }
      }
    }
  }
  EXPECT_GT(aloft, 0) << run.raw;
  std::printf("%d gates above the fade, %d of them blank\n", aloft, blank_aloft);
}

INSTANTIATE_TEST_SUITE_P(Evaluations, FadeAloft,
                         ::testing::Values(FadeCase{true, 300, true}, FadeCase{false, 1800, false}),
                         [](const ::testing::TestParamInfo<FadeCase>& info) {
                           return std::string(info.param.new_evaluation ? "New" : "Classic");
                         });

// A thin layer at 120 m, the labelled height of a gate: that gate holds the most power on
// every beam, and the gates 20 m above and below it hold the same power, measured with the
// default station card (a USB codec whose output lags by the silence the service pads). The same run's
// blocks carry the time of their measurement on the simulated clock, the instantaneous ones
// too, and the header names the program's version.
TEST_F(Quality, ThinLayerAndTimeStamps) {
  RunOptions o;
  o.scene = kData + "thin_layer.scene";
  o.ave_time = 300;
  o.sync = 7;
  o.n1_flags = {"height", "iheight"};
  for (int a = 0; a < 5; ++a) {
    o.n1_flags.push_back("power[" + std::to_string(a) + "]");
    o.n1_flags.push_back("ipower[" + std::to_string(a) + "]");
  }
  o.last = "P 5";
  o.blocks = 1;
  Measured run;
  Measure(o, run);
  if (HasFatalFailure()) return;

  const Block& b = run.full[0];
  size_t layer = b.heights.size();
  for (size_t l = 0; l < b.heights.size(); ++l)
    if (std::fabs(b.heights[l] - 120.0) < 0.5) layer = l;
  ASSERT_LT(layer, b.heights.size()) << b.text.at("H  ");
  ASSERT_GE(layer, 2u);
  ASSERT_LT(layer + 1, b.heights.size());
  for (int a = 0; a < 5; ++a) {
    const std::string id = "P " + std::to_string(a + 1);
    SCOPED_TRACE(b.text.count(id) ? b.text.at(id) : id);
    const double below = b.At(id, layer - 1), at = b.At(id, layer), above = b.At(id, layer + 1);
    std::printf("%s %6.1f m %6.1f / %6.1f m %6.1f / %6.1f m %6.1f dB\n", id.c_str(), b.heights[layer - 1], below,
                b.heights[layer], at, b.heights[layer + 1], above);
    ASSERT_FALSE(std::isnan(at));
    for (size_t l = 0; l < b.heights.size(); ++l) {
      if (l == layer || std::isnan(b.At(id, l)) || std::isnan(b.heights[l])) continue;
      EXPECT_LT(b.At(id, l), at) << "level " << b.heights[l];
    }
    ASSERT_FALSE(std::isnan(below) || std::isnan(above)) << "the neighbours are buried in noise";
    // Each gate's range weighting is Gaussian (the Gaussian pulse envelope through the Gaussian
    // window), so the log power of the three gates lies on a parabola whose vertex is where the
    // gates hear the layer best. Equal power above and below puts it at the labelled height.
    const double step = b.heights[layer + 1] - b.heights[layer];
    const double heard = b.heights[layer] + 0.5 * step * (above - below) / (2.0 * at - above - below);
    std::printf("%s hears the layer at %.2f m\n", id.c_str(), heard);
    EXPECT_NEAR(heard, 120.0, kLayerHeightTol);
  }

  // Time stamps: averaged blocks at their interval ends, instantaneous ones within the run.
  int instant = 0;
  int64_t last_instant = 0, last_averaged = 0;
  for (const Block& blk : run.blocks) {
    SCOPED_TRACE(blk.header);
    ASSERT_GT(blk.stamp, 0) << "unreadable or not UTC";
    EXPECT_GE(blk.stamp, run.start);
    if (blk.averaged) {
      std::printf("averaged block %.40s\n", blk.header.c_str());
      // Synchronised: every interval ends on a multiple of ave_time of the simulated clock.
      EXPECT_EQ(blk.stamp % o.ave_time, 0);
      // The simulated clock, not the wall clock (years away): at full speed the simulated
      // time that passes while the service starts depends on the machine's load, so the
      // bound is loose here and the spacing below is exact.
      EXPECT_LE(blk.stamp, run.start + 86400);
      if (last_averaged > 0) {
        EXPECT_EQ(blk.stamp - last_averaged, o.ave_time);
      }
      last_averaged = std::max(last_averaged, blk.stamp);
      // The program's version, as the build gave it.
      const size_t at = blk.header.find(" SVS ");
      ASSERT_NE(at, std::string::npos);
      std::istringstream rest(blk.header.substr(at + 5));
      std::string version;
      rest >> version;
      EXPECT_EQ(version.rfind(ZARIX_VERSION, 0), 0u) << version;
    } else {
      ++instant;
      EXPECT_GE(blk.stamp, last_instant) << "instantaneous blocks run backwards";
      last_instant = blk.stamp;
    }
  }
  EXPECT_GT(instant, 0) << run.raw;
  EXPECT_LE(last_instant, run.start + 86400);  // the simulated clock, as above
}

}  // namespace

}  // namespace quality_test
