// The instantaneous blocks (one beam cycle each) against a scene whose echo fades aloft
// (sim/scenes/echo_aloft.scene): strong up to 80 m, gone from 120 m up. A gate whose own
// spectrum shows no echo standing out of the noise for the spectra averaged in it reports no
// radial velocity and says why in its status; gates of good echo keep the scene's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "sim/scene.h"
#include "tests/system/tests/system_fixture.h"
#include "tests/support/test_paths.h"

namespace instant_test {

namespace {

using namespace system_fixture;

const std::string kScene = std::string(ZARIX_SOURCE_DIR) + "/sim/scenes/echo_aloft.scene";

// Status bit of a gate whose beam showed no echo above the noise.
constexpr unsigned kStatusNoEcho = 0x0080;
// Above the fade a gate may stay blank; what it reports must be the scene's within these.
constexpr double kAloftRadialTol = 1.0;  // m/s along the beam
constexpr double kAloftSpeedTol = 1.0;   // m/s, the wind of the three beams
constexpr double kAloftDirectionTol = 15.0;  // degrees
// Gates of good echo: one beam cycle's spectrum is a single speckled realisation, so its
// radial velocity scatters (0.5-0.85 m/s rms here over twelve seeds, with the turbulent spread
// of 0.25 m/s, the instrument's own broadening and the window's width: 1.3 times what spectra
// without the instrument's broadening gave, and the limits on single cycles and their rms
// stand at the same multiple of it as before); over the cycles of the run it is the scene's,
// within the same bias as ever.
constexpr double kGoodBias = 0.3;   // m/s, mean error per beam and gate
constexpr double kGoodRms = 1.0;    // m/s, rms error per beam and gate
constexpr double kGoodSingle = 2.6; // m/s, any single cycle
// Noise alone from here up, counting the pulse's length (the echo ends at 120 m).
constexpr double kFade = 180.0;
constexpr double kGoodTop = 80.0;

// Radial velocity of antenna a (index 0..2) in the scene at height h, as the service signs it.
double SceneRadial(const zx::sim::Scene& s, int a, double h, double& sin_zenith) {
  const double az = (a == 2 ? 0.0 : a * 90.0) * M_PI / 180.0;
  sin_zenith = a == 2 ? 0.0 : s.SoundSpeedAt(0) / 1502.0 * 0.25 / s.speaker_distance;
  const double cz = std::sqrt(1 - sin_zenith * sin_zenith);
  return -(s.u.At(h) * sin_zenith * std::sin(az) + s.v.At(h) * sin_zenith * std::cos(az) + s.w.At(h) * cz);
}

// Status word of antenna a at a level, from the ER# line (octal); 0 when there is none.
unsigned Status(const Block& b, int a, size_t level) {
  const double v = b.At("ER" + std::to_string(a + 1), level);
  if (std::isnan(v)) return 0;
  return static_cast<unsigned>(std::strtoul(std::to_string(static_cast<long>(v)).c_str(), nullptr, 8));
}

class Instant : public SystemTest {};

TEST_F(Instant, NoiseAloftGivesNoRadialVelocity) {
  zx::sim::Scene scene;
  std::string error;
  ASSERT_TRUE(zx::sim::SceneLoad(kScene, scene, error)) << error;
  RunOptions o;
  o.scene = kScene;
  o.max_height = 230.0;  // gates up to 220 m
  // The instantaneous blocks of four full minutes: enough cycles (about 35) that a gate's mean
  // error measures bias, not the speckle of the cycles (0.1-0.15 m/s over them).
  o.ave_time = 60;
  o.n1_flags = {"height", "iheight"};
  for (int a = 0; a < 3; ++a) {
    o.n1_flags.push_back("iradial[" + std::to_string(a) + "]");
    o.n1_flags.push_back("iplausib[" + std::to_string(a) + "]");
  }
  o.last = "H  ";
  o.blocks = 4;
  Measured run;
  Measure(o, run);
  if (HasFatalFailure()) return;

  int instant = 0, aloft = 0, blank = 0, good_values = 0, good_blank = 0, false_alarms = 0;
  std::map<std::pair<int, double>, std::vector<double>> good;  // (beam, height): errors
  for (const Block& b : run.blocks) {
    if (b.averaged) continue;
    // The reading stops once the last averaged block is whole; an instantaneous block cut off
    // by it (its status lines short of its heights) says nothing of the gates it lacks.
    bool whole = true;
    for (int a = 0; a < 3; ++a) {
      auto it = b.lines.find("ER" + std::to_string(a + 1));
      whole = whole && it != b.lines.end() && it->second.size() >= b.heights.size();
    }
    if (!whole) continue;
    ++instant;
    for (size_t l = 0; l < b.heights.size(); ++l) {
      const double h = b.heights[l];
      if (std::isnan(h) || h > o.max_height) continue;
      SCOPED_TRACE("block " + std::to_string(instant) + " height " + std::to_string(h));
      double vr[3], truth[3], sz[3];
      for (int a = 0; a < 3; ++a) {
        vr[a] = b.At("VR" + std::to_string(a + 1), l);
        truth[a] = SceneRadial(scene, a, h, sz[a]);
      }
      std::printf("h=%4.0f VR %6.2f/%5.2f %6.2f/%5.2f %6.2f/%5.2f ER %05o %05o %05o\n", h, vr[0], truth[0], vr[1],
                  truth[1], vr[2], truth[2], Status(b, 0, l), Status(b, 1, l), Status(b, 2, l));
      if (h >= 40.0 && h <= kGoodTop) {
        for (int a = 0; a < 3; ++a) {
          // The detection rule never takes a good echo for noise.
          EXPECT_EQ(Status(b, a, l) & kStatusNoEcho, 0u) << "VR" << a + 1;
          ++good_values;
          if (std::isnan(vr[a])) {
            // A single speckled spectrum's peak fit may fail now and then; counted below.
            ++good_blank;
            continue;
          }
          EXPECT_NEAR(vr[a], truth[a], kGoodSingle) << "VR" << a + 1;
          good[{a, h}].push_back(vr[a] - truth[a]);
        }
      }
      if (h < kFade) continue;
      ++aloft;
      for (int a = 0; a < 3; ++a) {
        if (std::isnan(vr[a])) {
          ++blank;
          EXPECT_NE(Status(b, a, l) & kStatusNoEcho, 0u) << "VR" << a + 1 << " blank without a reason";
        } else if (std::fabs(vr[a] - truth[a]) > kAloftRadialTol) {
          ++false_alarms;
          std::printf("VR%d at %.0f m: %.2f from noise\n", a + 1, h, vr[a]);
        }
      }
      // The wind the three beams give, where all three report.
      if (!std::isnan(vr[0]) && !std::isnan(vr[1]) && !std::isnan(vr[2])) {
        const double cz = std::sqrt(1 - sz[0] * sz[0]);
        const double w = -vr[2];
        const double v = -(vr[0] + w * cz) / sz[0], u = -(vr[1] + w * cz) / sz[1];
        EXPECT_NEAR(std::hypot(u, v), std::hypot(scene.u.At(h), scene.v.At(h)), kAloftSpeedTol);
        EXPECT_LE(AngleDiff(FromDirection(u, v), FromDirection(scene.u.At(h), scene.v.At(h))), kAloftDirectionTol);
      }
    }
  }
  std::printf("%d instantaneous blocks, %d beam gates aloft blank of %d\n", instant, blank, 3 * aloft);
  for (const auto& [key, errors] : good) {
    double sum = 0, sum2 = 0;
    for (double e : errors) {
      sum += e;
      sum2 += e * e;
    }
    const double mean = sum / errors.size(), rms = std::sqrt(sum2 / errors.size());
    std::printf("VR%d h=%4.0f: %zu cycles, error mean %+.2f rms %.2f m/s\n", key.first + 1, key.second,
                errors.size(), mean, rms);
    EXPECT_GE(errors.size(), 10u) << "too few cycles to tell bias from speckle";
    EXPECT_LE(std::fabs(mean), kGoodBias) << "VR" << key.first + 1 << " at " << key.second;
    EXPECT_LE(rms, kGoodRms) << "VR" << key.first + 1 << " at " << key.second;
  }
  // The rule lets one noise gate in a thousand through (its stated false-alarm rate), so over
  // the run's few hundred beam gates aloft a value from noise may appear once; three would be
  // a rate several times the stated one.
  std::printf("%d of %d beam gates aloft reported a value from noise\n", false_alarms, 3 * aloft);
  EXPECT_LE(false_alarms, 1 + 3 * aloft / 200) << run.raw;
  // Where the echo is good, a blank is rare: at most one value in fifty.
  std::printf("%d of %d values blank where the echo is good\n", good_blank, good_values);
  EXPECT_LE(good_blank * 50, good_values) << run.raw;
  EXPECT_EQ(good.size(), 9u) << run.raw;
  EXPECT_GT(instant, 0) << run.raw;
  EXPECT_GT(aloft, 0) << run.raw;
}

}  // namespace

}  // namespace instant_test
