// Fixed echoes at a site, against the scene's known wind:
//   - a mast ten decibels above the air's echo (sim/scenes/mast.scene) with the fixed-echo
//     height set above it: the classic evaluation gives no beam velocity from the mast; a
//     gate whose peak is the mast either finds the air's peak beside it or says why it has
//     no velocity (status 0x0080), and the wind it prints is the scene's;
//   - the same mast with no fixed-echo height (the new evaluation): the gates whose wind the
//     mast drags carry flag 3 (status 0x0008), so that the operator sets the height;
//   - an open site (sim/scenes/open_site.scene) with a fixed-echo height set: the new
//     evaluation takes nothing from the air's echo and reports the scene's wind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/scene.h"
#include "tests/system/tests/system_fixture.h"
#include "tests/support/test_paths.h"

namespace fixed_echo_site_test {

namespace {

using namespace system_fixture;

const std::string kScenes = std::string(ZARIX_SOURCE_DIR) + "/sim/scenes/";

// Truth tolerances per level (the lowest gate's half window twice these) and over the levels.
constexpr double kSpeedTol = 0.5, kDirectionTol = 5.0;  // m/s, degrees
constexpr double kRmsSpeed = 0.3, kRmsDirection = 3.0;
// A beam's radial velocity against the scene's, per level (classic, half-hour means).
constexpr double kRadialTol = 0.25;  // m/s
// A wind this far off the scene's is dragged by the mast and must carry the flag.
constexpr double kOffSpeed = 0.25, kOffDirection = 2.5;  // m/s, degrees
constexpr double kTopHeight = 210.0;  // m, the default top of the profile
constexpr double kMastHeight = 99.0;  // m, 110 m of slant range on the inclined beams

constexpr unsigned kInvalid = 0xF7FC;       // classic status bits that make a gate invalid
constexpr unsigned kNoAirEcho = 0x0080;     // classic: the peak was the fixed echo, no air beside it
constexpr unsigned kFixedEchoFlag = 0x0008;  // new evaluation: a fixed echo drags the gate

zx::sim::Scene Load(const std::string& name) {
  zx::sim::Scene s;
  std::string error;
  EXPECT_TRUE(zx::sim::SceneLoad(kScenes + name, s, error)) << error;
  return s;
}

unsigned Status(const Block& b, int a, size_t level) {
  auto it = b.text.find("ER" + std::to_string(a + 1));
  if (it == b.text.end() || it->second.size() < 3 + 6 * (level + 1)) return 0;
  return static_cast<unsigned>(std::strtoul(it->second.substr(3 + 6 * level, 6).c_str(), nullptr, 8));
}

// Radial velocity towards antenna a (0..4) of the scene's wind at height h.
double TrueRadial(const zx::sim::Scene& s, int a, double h) {
  if (a == 2) return -s.w.At(h);
  const double az = (a < 2 ? a * 90.0 : (a - 1) * 90.0) * M_PI / 180.0;
  const double sz = s.SoundSpeedAt(0) / 1502.0 * 0.25 / s.speaker_distance;
  return -(s.u.At(h) * sz * std::sin(az) + s.v.At(h) * sz * std::cos(az));
}

class FixedEchoSite : public SystemTest {
 protected:
  Measured Run(const std::string& scene, bool new_evaluation, double fixed_echo, bool status) {
    RunOptions o;
    o.scene = kScenes + scene;
    o.new_evaluation = new_evaluation;
    o.ave_time = new_evaluation ? 300 : 1800;
    o.fixed_echo = fixed_echo;
    for (int a = 0; a < 5; ++a) {
      o.n1_flags.push_back("radial[" + std::to_string(a) + "]");
      if (status) o.n1_flags.push_back("plausib[" + std::to_string(a) + "]");
    }
    o.last = status ? "ER5" : "D  ";
    o.blocks = new_evaluation ? 2 : 1;
    Measured run;
    Measure(o, run);
    return run;
  }

  // Checks the printed wind of every level against the scene; blank levels are counted.
  void CheckWind(const zx::sim::Scene& s, const Measured& run, const char* label, int& printed, int& blank) {
    double speed_sq = 0, direction_sq = 0;
    printed = blank = 0;
    for (size_t bi = 0; bi < run.full.size(); ++bi) {
      const Block& b = run.full[bi];
      for (size_t l = 0; l < b.heights.size(); ++l) {
        const double h = b.heights[l];
        if (std::isnan(h) || h > kTopHeight) continue;
        SCOPED_TRACE(std::string(label) + " block " + std::to_string(bi) + " height " + std::to_string(h));
        const double speed = b.At("V  ", l), dir = b.At("D  ", l);
        if (std::isnan(speed) || std::isnan(dir)) {
          ++blank;
          continue;
        }
        const double ds = speed - std::hypot(s.u.At(h), s.v.At(h));
        const double dd = AngleDiff(dir, FromDirection(s.u.At(h), s.v.At(h)));
        std::printf("%s block %zu h=%4.0f speed %5.2f (%+5.2f) direction %5.1f (%4.1f)\n", label, bi, h, speed, ds,
                    dir, dd);
        const double k = l == 0 ? kFirstGateFactor : 1.0;
        EXPECT_LE(std::fabs(ds), k * kSpeedTol);
        EXPECT_LE(dd, k * kDirectionTol);
        speed_sq += ds * ds;
        direction_sq += dd * dd;
        ++printed;
      }
    }
    ASSERT_GT(printed, 0) << run.raw;
    std::printf("%s: %d levels printed, %d blank: rms %.2f m/s %.1f deg\n", label, printed, blank,
                std::sqrt(speed_sq / printed), std::sqrt(direction_sq / printed));
    EXPECT_LE(std::sqrt(speed_sq / printed), kRmsSpeed) << label;
    EXPECT_LE(std::sqrt(direction_sq / printed), kRmsDirection) << label;
  }
};

TEST_F(FixedEchoSite, ClassicGivesNoVelocityFromAKnownMast) {
  const zx::sim::Scene s = Load("mast.scene");
  // The beams with their status: a valid velocity is the scene's; at the mast every inclined
  // beam either has the air's velocity or says why it has none.
  const Measured beams = Run("mast.scene", false, 200.0, true);
  if (HasFatalFailure()) return;
  int at_mast = 0;
  for (const Block& b : beams.full) {
    for (size_t l = 0; l < b.heights.size(); ++l) {
      const double h = b.heights[l];
      if (std::isnan(h) || h > kTopHeight) continue;
      const bool mast = std::fabs(h - kMastHeight) < 10.0;
      at_mast += mast;
      for (int a = 0; a < 5; ++a) {
        if (a == 2) continue;
        SCOPED_TRACE("height " + std::to_string(h) + " antenna " + std::to_string(a + 1));
        const unsigned st = Status(b, a, l);
        const double got = b.At("VR" + std::to_string(a + 1), l), want = TrueRadial(s, a, h);
        std::printf("classic h=%4.0f VR%d %6.2f/%6.2f status %05o\n", h, a + 1, got, want, st);
        if ((st & kInvalid) == 0) {
          ASSERT_FALSE(std::isnan(got)) << beams.raw;
          EXPECT_NEAR(got, want, kRadialTol);
        } else if (mast) {
          EXPECT_NE(st & kNoAirEcho, 0u) << "a gate at the mast without a velocity says why";
        }
      }
    }
  }
  EXPECT_GT(at_mast, 0) << beams.raw;
  // What a station prints: the scene's wind or nothing.
  const Measured wind = Run("mast.scene", false, 200.0, false);
  if (HasFatalFailure()) return;
  int printed = 0, blank = 0;
  CheckWind(s, wind, "classic", printed, blank);
}

TEST_F(FixedEchoSite, NewEvaluationFlagsGatesAnUncoveredMastDrags) {
  const zx::sim::Scene s = Load("mast.scene");
  const Measured run = Run("mast.scene", true, 0.0, true);
  if (HasFatalFailure()) return;
  int off = 0;
  for (size_t bi = 0; bi < run.full.size(); ++bi) {
    const Block& b = run.full[bi];
    for (size_t l = 0; l < b.heights.size(); ++l) {
      const double h = b.heights[l];
      if (std::isnan(h) || h > kTopHeight) continue;
      SCOPED_TRACE("block " + std::to_string(bi) + " height " + std::to_string(h));
      const double speed = b.At("V  ", l), dir = b.At("D  ", l);
      if (std::isnan(speed) || std::isnan(dir)) continue;
      const double ds = speed - std::hypot(s.u.At(h), s.v.At(h));
      const double dd = AngleDiff(dir, FromDirection(s.u.At(h), s.v.At(h)));
      unsigned flagged = 0;
      for (int a = 0; a < 5; ++a) flagged |= Status(b, a, l) & kFixedEchoFlag;
      std::printf("new, no fixed-echo height: block %zu h=%4.0f speed %+5.2f direction %4.1f flag %s\n", bi, h,
                  ds, dd, flagged ? "yes" : "no");
      const double k = l == 0 ? kFirstGateFactor : 1.0;
      if (std::fabs(ds) > k * kOffSpeed || dd > k * kOffDirection) {
        ++off;
        EXPECT_NE(flagged, 0u) << "a gate the mast drags carries the flag";
      }
    }
  }
  // The scene provokes what the flag is for.
  EXPECT_GT(off, 0) << run.raw;
}

// The same mast with no fixed-echo height in the classic evaluation: the gate whose peak the
// mast drags carries status 0x0080 (the new evaluation's test of a fixed echo beside the air),
// and a station prints the scene's wind or nothing (it printed 0.1 m/s from 234 degrees at
// the mast, in a wind of 8 m/s from 240).
TEST_F(FixedEchoSite, ClassicFlagsAnUncoveredMastAndDoesNotPrintIt) {
  const zx::sim::Scene s = Load("mast.scene");
  const Measured beams = Run("mast.scene", false, 0.0, true);
  if (HasFatalFailure()) return;
  int flagged = 0;
  for (const Block& b : beams.full) {
    for (size_t l = 0; l < b.heights.size(); ++l) {
      const double h = b.heights[l];
      if (std::isnan(h) || h > kTopHeight) continue;
      for (int a = 0; a < 5; ++a) {
        if (a == 2) continue;
        SCOPED_TRACE("height " + std::to_string(h) + " antenna " + std::to_string(a + 1));
        const unsigned st = Status(b, a, l);
        const double got = b.At("VR" + std::to_string(a + 1), l), want = TrueRadial(s, a, h);
        std::printf("classic, no fixed-echo height: h=%4.0f VR%d %6.2f/%6.2f status %05o\n", h, a + 1, got, want, st);
        flagged += (st & kNoAirEcho) != 0;
        const double k = l == FirstGateLevel(b) ? kFirstGateFactor : 1.0;
        if ((st & kInvalid) == 0) {
          ASSERT_FALSE(std::isnan(got)) << beams.raw;
          EXPECT_NEAR(got, want, k * kRadialTol) << "a velocity the mast drags carries the flag";
        }
      }
    }
  }
  EXPECT_GT(flagged, 0) << beams.raw;
  const Measured wind = Run("mast.scene", false, 0.0, false);
  if (HasFatalFailure()) return;
  int printed = 0, blank = 0;
  CheckWind(s, wind, "classic, no fixed-echo height", printed, blank);
  EXPECT_GT(blank, 0) << "the mast's gate";
}

// What a station prints of the new evaluation beside an uncovered mast: the scene's wind or
// nothing. The gates with flag 3 are left out as gates failing the other tests are (they
// printed the wind up to 0.8 m/s low).
TEST_F(FixedEchoSite, NewEvaluationDoesNotPrintTheGatesAnUncoveredMastDrags) {
  const zx::sim::Scene s = Load("mast.scene");
  const Measured run = Run("mast.scene", true, 0.0, false);
  if (HasFatalFailure()) return;
  int printed = 0, blank = 0;
  CheckWind(s, run, "new, no fixed-echo height", printed, blank);
  EXPECT_GT(blank, 0) << "the gates the mast drags";
}

TEST_F(FixedEchoSite, NewEvaluationTakesNothingFromTheAirWithoutAFixedEcho) {
  const zx::sim::Scene s = Load("open_site.scene");
  const Measured run = Run("open_site.scene", true, 200.0, false);
  if (HasFatalFailure()) return;
  int printed = 0, blank = 0;
  CheckWind(s, run, "open site", printed, blank);
  EXPECT_EQ(blank, 0) << run.raw;
}

}  // namespace

}  // namespace fixed_echo_site_test
