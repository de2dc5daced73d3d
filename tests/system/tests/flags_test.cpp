// The quality checks of the new evaluation against simulator scenes that provoke them, each
// with the outcome the evaluation's definition gives and the tolerance it is judged by:
//   - a front between intervals: the time shear (VST, DST) is the change of the wind vector
//     from one block to the next, the time-consistency flag stays quiet in steady wind, and
//     the past intervals the evaluation folds in hold the old wind back for a while;
//   - a wide and a narrow turbulent spread: sigma (S #), the spread angle (SD ) and the
//     class letter (DC ) from a real width, and the flag of a width within the instrument's broadening;
//   - an echo layer that comes and goes: the range- and volume-corrected backscatter (R #)
//     and the layer indicator (IH#) that reads the last four intervals' backscatter;
//   - echoes fading into the noise aloft: the per-beam status of gates without an echo;
//   - a background so loud that beams lose all their spectra: the status of such gates and
//     the blanks of what needed them.
// The scenes live in sim/scenes/.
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

namespace flags_test {

namespace {

using namespace system_fixture;

const std::string kScenes = std::string(ZARIX_SOURCE_DIR) + "/sim/scenes/";

// Gate status bits (ER#): one per flag of the evaluation's gate record.
constexpr unsigned kBadPeak = 0x0004;       // no usable peak
constexpr unsigned kWeakSignal = 0x0010;    // signal ratio below -5 dB
constexpr unsigned kNoSpectra = 0x0020;     // the beam delivered no spectra
constexpr unsigned kNoEcho = 0x0080;        // spectra, but no echo stood out of the noise
constexpr unsigned kInconsistent = 0x0100;  // outside the band of its neighbours in height and time
constexpr unsigned kNoWidth = 0x0800;       // no width beyond the instrument's broadening
constexpr double kSigmaCorrection = 0.4;    // m/s, the width stage's default

zx::sim::Scene Load(const std::string& name) {
  zx::sim::Scene s;
  std::string error;
  EXPECT_TRUE(zx::sim::SceneLoad(kScenes + name, s, error)) << error;
  return s;
}

// The status word of antenna a (0..4) at a level, printed in octal; 0 without an ER# line.
unsigned Status(const Block& b, int a, size_t level) {
  auto it = b.text.find("ER" + std::to_string(a + 1));
  if (it == b.text.end() || it->second.size() < 3 + 6 * (level + 1)) return 0;
  return static_cast<unsigned>(std::strtoul(it->second.substr(3 + 6 * level, 6).c_str(), nullptr, 8));
}

// Every quantity the checks read, for antennas 1..5, with or without the gate status lines.
// With them an interface gets every value as evaluated and judges by the status itself;
// without them the data lines blank or zero a level by its status.
std::vector<std::string> QualityLines(bool status_lines) {
  std::vector<std::string> f = WindFlags();
  for (const char* n : {"vel_time_shear", "dir_time_shear", "phisigma", "diffusion"}) f.push_back(n);
  for (int a = 0; a < 5; ++a) {
    for (const char* n : {"radial", "power", "reflect", "invHeight", "sigma", "availab"})
      f.push_back(std::string(n) + "[" + std::to_string(a) + "]");
    if (status_lines) f.push_back("plausib[" + std::to_string(a) + "]");
  }
  return f;
}

class Flags : public SystemTest {
 protected:
  // Runs the new evaluation on a scene with intervals on multiples of `ave`; with
  // past_steps >= 0 the number of past intervals the evaluation folds in is stored first.
  void Run(const std::string& scene, uint32_t ave, int64_t until, Measured& run, int past_steps = -1,
           int blocks = 2, bool status_lines = true) {
    RunOptions o;
    o.scene = kScenes + scene;
    o.ave_time = ave;
    o.sync = 7;
    o.n1_flags = QualityLines(status_lines);
    o.last = status_lines ? "ER5" : "DA5";  // the last line of a block
    o.blocks = blocks;
    o.until = until;
    // Were the setting lost, the case without past intervals would see the old wind after
    // the front and fail.
    if (past_steps >= 0) {
      o.settings.push_back({"NewEvalPastSteps", zx::registry::kRegDword, std::to_string(past_steps)});
    }
    Measure(o, run);
  }
};

// ---- A front between intervals ------------------------------------------------------------

// front_short.scene: west 5 m/s until 1080 s, north 8 m/s from 1110 s; two-minute intervals
// end at 30 + 120 k s of scene time, so the interval ending at 1110 s holds the front. The
// blocks go out whether or not a client listens, and at full simulator speed a second of a
// loaded machine is minutes of scene time: nine intervals before the front leave room for a
// reader that connects late.
constexpr int64_t kFrontAve = 120, kFrontEnd = 1110;
constexpr double kTruthSpeedTol = 0.5, kTruthDirectionTol = 5.0;  // the truth test's
// The second block after the front, with one past interval of the old wind: 5 to 8 degrees
// off the new direction in both front scenes. Its speed falls short of the new one where the
// old peak, at a quarter of the weight, reaches into the new: by 0.3-0.8 m/s in the
// instrument's spectra (six seeds), 0.1-0.5 m/s in spectra without its own broadening.
constexpr double kPulledDirectionTol = 12.0;  // degrees
constexpr double kPulledSpeedTol = 1.0;       // m/s
// Time shear against the blocks' own u and v: VST is printed with one decimal, u and v with
// two, and the shear is the change times 600 s / 120 s.
constexpr double kShearTol = 0.15;           // m/s per 10 min
constexpr double kShearDirectionTol = 2.0;   // degrees, where the shear exceeds 2 m/s per 10 min
// Summed over the front, the shears give the whole change of the wind.
constexpr double kShearSumTol = 0.5;  // m/s per component
// Steady wind between two-minute intervals: the change stays within the scatter of the means.
constexpr double kSteadyShear = 2.5;  // m/s per 10 min, i.e. 0.5 m/s between intervals

// The lowest and the top gate scatter about twice as much as the levels between them (the
// half window; the neighbours cut to the gate itself), and so do the changes between blocks.
double EndGateFactor(const Block& b, size_t l) {
  if (l == FirstGateLevel(b)) return kFirstGateFactor;
  return l == TopGateLevel(b) ? kNewTopGateFactor : 1.0;
}

struct FrontCase {
  int past_steps;
  const char* name;
};

class Front : public Flags, public ::testing::WithParamInterface<FrontCase> {};

TEST_P(Front, TimeShearFollowsAndPastIntervalsHoldTheOldWind) {
  const FrontCase c = GetParam();
  const zx::sim::Scene s = Load("front_short.scene");
  Measured run;
  // Until the second block whose three intervals all lie after the front.
  Run("front_short.scene", kFrontAve, kFrontEnd + 4 * kFrontAve, run, c.past_steps);
  if (HasFatalFailure()) return;
  const double old_u = s.u.At(0, 0), old_v = s.v.At(0, 0), new_u = s.u.At(0, 9999), new_v = s.v.At(0, 9999);
  const double old_from = FromDirection(old_u, old_v), new_from = FromDirection(new_u, new_v);

  // Blocks by the number of whole intervals after the front they end: k <= 0 holds the
  // front or lies before it (-1 and less: wholly before), k >= 1 after.
  auto after = [&](const Block& b) { return (b.stamp - run.start - kFrontEnd) / kFrontAve; };
  int checked_after = 0, pulled = 0;
  for (const Block& b : run.full) {
    ASSERT_GT(b.stamp, 0) << b.header;
    ASSERT_EQ((b.stamp - run.start - kFrontEnd) % kFrontAve, 0) << "not on the interval grid: " << b.header;
    const int64_t k = after(b);
    for (size_t l = 0; l < b.heights.size(); ++l) {
      const double h = b.heights[l];
      if (std::isnan(h) || h < 60 || h > 200) continue;
      SCOPED_TRACE(std::string(c.name) + " block " + std::to_string(k) + " height " + std::to_string(h));
      const double speed = b.At("V  ", l), from = b.At("D  ", l);
      std::printf("%s k=%2ld h=%4.0f V %5.2f D %5.1f VST %5.1f DST %5.0f\n", c.name, static_cast<long>(k), h,
                  speed, from, b.At("VST", l), b.At("DST", l));
      // The evaluation folds the spectra of the past intervals in at half weight: until the
      // front has left all of them, their old wind weighs in. Without past intervals the
      // first block after the front is the new wind.
      if (k >= 1 + c.past_steps) {
        ++checked_after;
        const double f = EndGateFactor(b, l);
        EXPECT_NEAR(speed, std::hypot(new_u, new_v), f * kTruthSpeedTol);
        EXPECT_LE(AngleDiff(from, new_from), f * kTruthDirectionTol) << from;
      } else if (k == 1 && c.past_steps == 2) {
        // One interval of the new wind against two of the old, whose spectra outnumber its
        // own two to one: each beam's fit lands on the old peak or between the two (the
        // north and south beams on the old, the east and west ones between: about 2.8 m/s
        // from 270 to 320 degrees), and the direction with it.
        ASSERT_FALSE(std::isnan(from));
        EXPECT_GT(AngleDiff(from, new_from), kTruthDirectionTol) << from;
        EXPECT_LE(AngleDiff(from, old_from) + AngleDiff(from, new_from),
                  AngleDiff(old_from, new_from) + 2.0 * kTruthDirectionTol)
            << "not between the old and the new wind: " << from;
        ++pulled;
      } else if (k == 2 && c.past_steps == 2) {
        // Two intervals of the new wind, one of the old: the new wind, pulled a little.
        EXPECT_LE(AngleDiff(from, new_from), kPulledDirectionTol) << from;
        EXPECT_NEAR(speed, std::hypot(new_u, new_v), kPulledSpeedTol);
      }
    }
  }
  EXPECT_GT(checked_after, 0) << run.raw;
  if (c.past_steps == 2) {
    EXPECT_GT(pulled, 0) << run.raw;
  }

  if (c.past_steps == 0) {
    // Without past intervals in the ring the time shear comes from the previous block of the
    // averaged file, which no data repeater writes here: none.
    for (const Block& b : run.full)
      for (size_t l = 0; l < b.heights.size(); ++l) EXPECT_TRUE(std::isnan(b.At("VST", l))) << b.text.at("VST");
    return;
  }

  // Time shear: the change of the block's wind vector since the previous block.
  std::vector<double> sum_u(64, 0.0), sum_v(64, 0.0);
  std::vector<int> sum_n(64, 0);
  int shears = 0, steady = 0, summed_pairs = 0;
  for (size_t i = 1; i < run.full.size(); ++i) {
    const Block& p = run.full[i - 1];
    const Block& b = run.full[i];
    ASSERT_EQ(b.stamp - p.stamp, kFrontAve);
    const int64_t k = after(b);
    const bool wholly_before = k <= -1, wholly_after = after(p) >= 1 + c.past_steps;
    // Over the front: from the last block wholly before it to the first that is the new wind.
    const bool over = after(p) >= -1 && k <= 1 + c.past_steps;
    if (over) ++summed_pairs;
    for (size_t l = 0; l < b.heights.size() && l < 64; ++l) {
      const double h = b.heights[l];
      if (std::isnan(h) || h > 200) continue;
      SCOPED_TRACE("block " + std::to_string(k) + " height " + std::to_string(h));
      const double vst = b.At("VST", l), dst = b.At("DST", l);
      const double du = b.At("VVU", l) - p.At("VVU", l), dv = b.At("VVV", l) - p.At("VVV", l);
      if (over) {
        if (std::isnan(vst) || std::isnan(dst)) {
          sum_n[l] = -1000;  // a gap: this gate cannot be summed
        } else {
          sum_u[l] += vst * std::cos(dst * M_PI / 180.0) / 5.0;
          sum_v[l] += vst * std::sin(dst * M_PI / 180.0) / 5.0;
          ++sum_n[l];
        }
      }
      if (std::isnan(vst) || std::isnan(du) || std::isnan(dv)) continue;
      ++shears;
      const double expect = std::hypot(du, dv) * 600.0 / kFrontAve;
      EXPECT_NEAR(vst, expect, kShearTol);
      if (expect > 2.0) {
        // The angle of the change, counter-clockwise from east.
        const double angle = std::fmod(std::atan2(dv, du) * 180.0 / M_PI + 360.0, 360.0);
        EXPECT_LE(AngleDiff(dst, angle), kShearDirectionTol) << dst << " vs " << angle;
      }
      if (wholly_before || wholly_after) {
        ++steady;
        EXPECT_LE(vst, EndGateFactor(b, l) * kSteadyShear);
      }
    }
    // The time-consistency test finds no outlier in steady wind.
    if (wholly_before || after(b) >= 1 + c.past_steps) {
      for (int a = 0; a < 5; ++a)
        for (size_t l = 0; l < b.heights.size(); ++l)
          if (!std::isnan(b.heights[l]) && b.heights[l] <= 200) {
            EXPECT_EQ(Status(b, a, l) & kInconsistent, 0u) << "antenna " << a + 1 << " " << b.heights[l] << " m";
          }
    }
  }
  EXPECT_GT(shears, 0) << run.raw;
  EXPECT_GT(steady, 0) << run.raw;
  EXPECT_EQ(summed_pairs, 2 + c.past_steps) << run.raw;
  // Summed over the front the shears are the whole change of the wind, wherever every
  // block of the passage had one.
  int summed = 0;
  for (size_t l = 0; l < sum_n.size(); ++l) {
    if (sum_n[l] != summed_pairs) continue;
    ++summed;
    SCOPED_TRACE("level " + std::to_string(l));
    const double k = EndGateFactor(run.full.back(), l);
    EXPECT_NEAR(sum_u[l], new_u - old_u, k * kShearSumTol);
    EXPECT_NEAR(sum_v[l], new_v - old_v, k * kShearSumTol);
  }
  EXPECT_GE(summed, 3) << run.raw;
}

INSTANTIATE_TEST_SUITE_P(FlagsPastIntervals, Front,
                         ::testing::Values(FrontCase{2, "Default"}, FrontCase{0, "None"}),
                         [](const ::testing::TestParamInfo<FrontCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Turbulent spread ----------------------------------------------------------------------

// The width the stage reports for a radial spread sd seen on an axis where a radial velocity
// of 1 reads `scale` (1 for the vertical beam, 1 / sin(zenith) for the inclined ones). The
// simulated instrument's air echo spreads by sqrt(sd^2 / 0.83^2 + 0.4^2 / 0.83^2) along every
// beam, its calibration; beyond the broadening of the pulse, the window and the beam (the
// inclined beams' 1 / sin(zenith) wider on theirs, as is their spread) the stage scales the
// fitted width by 0.83 and takes the sigma correction off in quadrature, on each beam's own
// axis. The vertical beam reads sd; an inclined one keeps the instrument's own spread
// magnified by its axis, less the correction: sqrt(scale^2 (sd^2 + 0.16) - 0.16), 0.83 m/s
// in calm air. The correction is the vertical beam's.
double ExpectedSigma(double sd, double scale) {
  const double t = scale * scale * (sd * sd + kSigmaCorrection * kSigmaCorrection) - kSigmaCorrection * kSigmaCorrection;
  return t > 0.0 ? std::sqrt(t) : 0.01;
}
// The class letter of the default scheme for wind speeds from 6 to 7 m/s.
char ClassLetterAt6To7(double sigma_w) {
  const double thresholds[5] = {1.07, 0.73, 0.49, 0.25, 0.16};
  int lead = 0;
  while (lead < 5 && thresholds[lead] >= sigma_w) ++lead;
  return static_cast<char>('A' + lead);
}

struct SpreadCase {
  const char* scene;
  bool wide;  // a width above the beam's broadening
  char letter;
};

class FlagsSpread : public Flags, public ::testing::WithParamInterface<SpreadCase> {};

// From 80 m up: the two lowest gates fold in the lowest gate's spectra, which its half-length
// window widens.
constexpr double kSpreadBottom = 80.0;
// Five-minute intervals: the instrument's broad spectra need them (over two minutes the wide
// spread's vertical sigma read 1.02 for 1.3, a speckled peak's top fitted narrow). The
// vertical sigma of one gate scatters by about 0.2 m/s from run to run; its mean over the
// gates and two intervals is judged.
constexpr double kVerticalSigmaTol = 0.25;  // m/s, mean over the gates
constexpr double kWideSigmaMin = 0.3;       // m/s, every gate of the wide spread
// The inclined beams' sigma (on the horizontal axis) scatters more: a beam's mean over the
// gates by about 0.2 m/s from run to run; the mean over the four beams is judged closer.
constexpr double kInclinedSigmaTol = 0.3;      // m/s, mean over the gates and beams
constexpr double kInclinedBeamSigmaTol = 0.6;  // m/s, mean over the gates of one beam
constexpr double kSpreadAngleTol = 1.0;     // degrees, printed without decimals
// The calm spread (0.05 m/s): a vertical gate's width beyond the broadening, where the speckle
// leaves one, stays this small.
constexpr double kCalmSigmaMax = 0.3;  // m/s
// The top gate's width stands on its own spectra (its window of neighbours in height is cut
// to itself at the end of the profile), so its speckle is about twice as large.
constexpr double kCalmTopSigmaMax = 2.0 * kCalmSigmaMax;  // m/s
// The lowest gate hears through a window of half the length, and with it the end of the
// pulse: its spectrum is wide, and so is the width of a gate whose window of neighbours
// reaches down to it (80 m read 0.48 m/s in calm air). The calm width is held from the first
// gate whose window stays above the lowest one.
constexpr double kCalmBottom = 100.0;  // m

TEST_P(FlagsSpread, SigmaAngleAndClassComeFromTheWidth) {
  const SpreadCase c = GetParam();
  const zx::sim::Scene s = Load(c.scene);
  Measured run;
  Run(c.scene, 300, 0, run, -1, 2);
  if (HasFatalFailure()) return;
  ASSERT_EQ(run.full.size(), 2u);
  const double sd = s.sigma.At(100);
  const double T = s.ground_temperature;
  const double sz = 20.063 * std::sqrt(T + 273.15) / 1502.0 * 0.25 / s.speaker_distance;
  // In calm air the vertical beam's width is within the correction (0.05 m/s, mostly flagged);
  // the inclined beams keep the instrument's own spread, 1 / sin(zenith) wider on their axis.
  const double vertical = ExpectedSigma(sd, 1.0);
  const double inclined = ExpectedSigma(sd, 1.0 / sz);
  std::printf("%s: expected sigma vertical %.2f inclined %.2f\n", c.scene, vertical, inclined);
  EXPECT_EQ(ClassLetterAt6To7(vertical), c.letter);
  double sum[5] = {0, 0, 0, 0, 0};
  int n = 0, flagged[5] = {0, 0, 0, 0, 0}, top_flagged[5] = {0, 0, 0, 0, 0};
  for (const Block& b : run.full) {
    for (size_t l = 0; l < b.heights.size(); ++l) {
      const double h = b.heights[l];
      if (std::isnan(h) || h < kSpreadBottom || h > 200) continue;
      SCOPED_TRACE(std::string(c.scene) + " height " + std::to_string(h));
      ++n;
      for (int a = 0; a < 5; ++a) {
        const double got = b.At("S " + std::to_string(a + 1), l);
        ASSERT_FALSE(std::isnan(got)) << "antenna " << a + 1;
        sum[a] += got;
        // A width within the broadening is given as the least width, and flagged.
        const bool flag = (Status(b, a, l) & kNoWidth) != 0;
        EXPECT_EQ(flag, std::fabs(got - 0.01) < 0.005) << "antenna " << a + 1 << ": " << got;
        if (flag) ++flagged[a];
        if (flag && l == TopGateLevel(b)) ++top_flagged[a];
      }
      const double sw = b.At("S 3", l), v = b.At("V  ", l);
      std::printf("h=%4.0f S %5.2f %5.2f %5.2f %5.2f %5.2f SD %3.0f DC %c V %4.1f\n", h, b.At("S 1", l),
                  b.At("S 2", l), sw, b.At("S 4", l), b.At("S 5", l), b.At("SD ", l), ClassLetterAt(b, l), v);
      if (c.wide) {
        // A real width, beyond the broadening.
        EXPECT_GT(sw, kWideSigmaMin);
        EXPECT_EQ(Status(b, 2, l) & kNoWidth, 0u);
        // The letter of the measured vertical sigma at this speed (6 to 7 m/s).
        ASSERT_GT(v + 0.05, 6.0);
        ASSERT_LE(v + 0.05, 7.0);
        // The sigma is printed to 0.01 m/s: at a threshold, either neighbouring letter.
        const char letter = ClassLetterAt(b, l);
        EXPECT_TRUE(letter == ClassLetterAt6To7(sw - 0.005) || letter == ClassLetterAt6To7(sw + 0.005))
            << letter << " for sigma " << sw;
      } else if ((Status(b, 2, l) & kNoWidth) != 0) {
        // Within the broadening: the width flag and the least width the stage gives, which
        // is no measured width and gives no class.
        EXPECT_NEAR(sw, 0.01, 0.005);
        EXPECT_EQ(ClassLetterAt(b, l), ' ');
      } else {
        // Or the little that the speckle of a two-minute spectrum leaves beyond it.
        if (h >= kCalmBottom) {
          EXPECT_LE(sw, l == TopGateLevel(b) ? kCalmTopSigmaMax : kCalmSigmaMax);
        }
        const char letter = ClassLetterAt(b, l);
        EXPECT_TRUE(letter == ClassLetterAt6To7(sw - 0.005) || letter == ClassLetterAt6To7(sw + 0.005))
            << letter << " for sigma " << sw;
      }
      // The spread angle from the vertical sigma and the speed.
      const double angle = std::atan(sw / std::sqrt(v * v + 6.25 * sw * sw)) * 180.0 / M_PI;
      EXPECT_NEAR(b.At("SD ", l), angle, kSpreadAngleTol);
    }
  }
  ASSERT_GT(n, 6) << run.raw;
  if (c.wide) {
    EXPECT_NEAR(sum[2] / n, vertical, kVerticalSigmaTol);
  }
  // The inclined beams: the scene's spread, as on the vertical one.
  EXPECT_NEAR((sum[0] + sum[1] + sum[3] + sum[4]) / (4 * n), inclined, kInclinedSigmaTol);
  for (int a : {0, 1, 3, 4}) {
    SCOPED_TRACE("antenna " + std::to_string(a + 1));
    EXPECT_NEAR(sum[a] / n, inclined, kInclinedBeamSigmaTol);
    // A real width on every gate, in calm air too, but for the top gate, whose speckle is
    // twice as large (its neighbour window is cut to itself).
    EXPECT_EQ(flagged[a] - top_flagged[a], 0) << top_flagged[a] << " at the top";
  }
}

// Without the status lines, a level whose only flag is the one of a width below the
// broadening prints its sigma as 0.00: the least width is no measurement.
TEST_F(Flags, AWidthBelowTheCorrectionPrintsAsZero) {
  Measured run;
  Run("calm_spread.scene", 120, 0, run, -1, 1, false);
  if (HasFatalFailure()) return;
  int zero = 0;
  for (const Block& b : run.full) {
    ASSERT_EQ(b.text.count("ER1"), 0u);
    for (size_t l = 0; l < b.heights.size(); ++l) {
      const double h = b.heights[l];
      if (std::isnan(h) || h < kSpreadBottom || h > 200) continue;
      SCOPED_TRACE("height " + std::to_string(h));
      const double sw = b.At("S 3", l);
      if (h >= kCalmBottom) {
        EXPECT_LE(sw, l == TopGateLevel(b) ? kCalmTopSigmaMax : kCalmSigmaMax) << b.text.at("S 3");
      }
      for (int a = 0; a < 5; ++a) {
        const double got = b.At("S " + std::to_string(a + 1), l);
        EXPECT_NE(got, 0.01) << "the least width printed as a width, antenna " << a + 1;
        if (got == 0.0) ++zero;
      }
      // The spread angle still comes from it; a class letter does not: no measured width
      // gives no class (it gave F however the air stood).
      if (sw == 0.0) {
        EXPECT_EQ(b.At("SD ", l), 0.0);
        EXPECT_EQ(ClassLetterAt(b, l), ' ');
      }
    }
  }
  EXPECT_GT(zero, 0) << run.raw;
}

INSTANTIATE_TEST_SUITE_P(FlagsTurbulence, FlagsSpread,
                         ::testing::Values(SpreadCase{"wide_spread.scene", true, 'A'},
                                           SpreadCase{"calm_spread.scene", false, 'F'}),
                         [](const ::testing::TestParamInfo<SpreadCase>& info) {
                           return std::string(info.param.wide ? "Wide" : "Calm");
                         });

// ---- Backscatter and the layer indicator ---------------------------------------------------

// echo_layer.scene: an even weak echo; from 630 s to 930 s a layer of echoes 20 dB stronger
// up to 100 m, its top falling off within 10 m. One-minute intervals end at 30 + 60 k s, so
// the layer fills whole intervals. Ten even intervals before it: room for a reader that
// connects late, and for the volume to fall from full while the echo is even.
constexpr int64_t kLayerAve = 60, kLayerFrom = 630, kLayerUntil = 930;
constexpr double kLayerTop = 105.0;  // m, the middle of the fall
// The gates marked lie within two gates of the top: the medians run over five gates, so the
// fall shows in the differences of the gates around it. The top lies low enough that the
// medians above it come from gates above it only (the topmost gates' medians run over fewer).
constexpr double kLayerMarkTol = 40.0;  // m
// Range correction: with an even echo, backscatter less 20 log10(height) is the same at
// every height. Judged on the mean over the even intervals; the gates scatter by about 2 dB
// in one-minute intervals.
constexpr double kRangeTol = 2.5;  // dB
// Volume correction: above the layer the echo is even all the time, while the automatic
// volume falls from full and falls further under the layer's strong echo: the power there
// follows the volume, the backscatter (mean over those gates) stays.
constexpr double kAboveLayer = 140.0;     // m
constexpr double kVolumeTol = 3.0;        // dB either side
constexpr double kVolumeChangeMin = 6.0;  // dB of the power's mean the check needs to mean something
// Each gate's backscatter is its power, corrected by the volume and the range of the
// interval the header states: within the rounding of both printed values.
constexpr double kCorrectionTol = 1.0;  // dB

// The n-th number after a header field's name; NaN when there is none.
double HeaderNumber(const std::string& header, const std::string& name, int n) {
  const size_t at = header.find(" " + name + " ");
  if (at == std::string::npos) return NAN;
  std::istringstream in(header.substr(at + name.size() + 2));
  double v = NAN;
  for (int i = 0; i <= n; ++i)
    if (!(in >> v)) return NAN;
  return v;
}

TEST_F(Flags, BackscatterAndLayerIndicatorOverSuccessiveIntervals) {
  Measured run;
  // Until four intervals after the layer ended: by then no remembered interval holds it.
  Run("echo_layer.scene", kLayerAve, kLayerUntil + 4 * kLayerAve, run, -1, 2);
  if (HasFatalFailure()) return;
  // Intervals with the layer among the four the indicator remembers (this one and three before).
  auto layered = [&](const Block& b) {
    int m = 0;
    for (int j = 0; j < 4; ++j) {
      const int64_t end = b.stamp - run.start - j * kLayerAve;
      if (end - kLayerAve >= kLayerFrom && end <= kLayerUntil) ++m;
    }
    return m;
  };
  auto even = [&](const Block& b) {
    const int64_t end = b.stamp - run.start;
    return end <= kLayerFrom || end - kLayerAve >= kLayerUntil;
  };
  std::vector<double> range_sum(64, 0.0);
  std::vector<int> range_n(64, 0);
  std::vector<double> power_means, back_means;
  int corrections = 0;
  int seen[5] = {0, 0, 0, 0, 0};
  for (const Block& b : run.full) {
    ASSERT_EQ((b.stamp - run.start - kLayerFrom) % kLayerAve, 0) << "not on the interval grid: " << b.header;
    const int m = layered(b);
    ++seen[m];
    std::printf("block at %4ld s, layer in %d of 4:", static_cast<long>(b.stamp - run.start), m);
    double p = 0, r = 0;
    int n = 0;
    for (size_t l = 0; l < b.heights.size(); ++l) {
      const double h = b.heights[l];
      if (std::isnan(h) || h > 200) continue;
      const double mark = b.At("IH3", l);
      std::printf(" %3.0f:%2.0f/%1.0f", h, b.At("R 3", l), mark);
      SCOPED_TRACE("block at " + std::to_string(b.stamp - run.start) + " s, height " + std::to_string(h));
      // The indicator is one per gate, the same on every beam.
      ASSERT_FALSE(std::isnan(mark));
      for (int a = 0; a < 5; ++a) EXPECT_EQ(b.At("IH" + std::to_string(a + 1), l), mark);
      if (m <= 1) {
        // One interval of four is outvoted by the other three.
        EXPECT_EQ(mark, 0.0);
      } else if (m >= 3 && std::fabs(h - kLayerTop) > kLayerMarkTol) {
        // Three or four of four: marked near the layer's top, nowhere else.
        EXPECT_EQ(mark, 0.0);
      }
      // The correction of every beam's power by the interval's volume and the gate's range.
      const double T = HeaderNumber(b.header, "TMP", 0), c = 20.063 * std::sqrt(T + 273.15);
      for (int a = 0; a < 5; ++a) {
        const double vol = static_cast<double>(b.Volume(a)), zen = HeaderNumber(b.header, "ZEN", a);
        const double power = b.At("P " + std::to_string(a + 1), l), back = b.At("R " + std::to_string(a + 1), l);
        ASSERT_GT(vol, 0) << b.header;
        ASSERT_FALSE(std::isnan(zen) || std::isnan(T)) << b.header;
        if (std::isnan(power)) continue;
        const double expect = power + 20.0 * std::log10(4095.0 / vol) +
                              20.0 * std::log10(2.0 * h / c / std::cos(zen * M_PI / 180.0));
        EXPECT_NEAR(back, expect, kCorrectionTol) << "antenna " << a + 1;
        ++corrections;
      }
      if (h < 60) continue;  // the lowest gate's half window hears more
      if (even(b)) {
        range_sum[l] += b.At("R 3", l) - 20.0 * std::log10(h);
        ++range_n[l];
      }
      if (h >= kAboveLayer) {
        p += b.At("P 3", l);
        r += b.At("R 3", l);
        ++n;
      }
    }
    std::printf("\n");
    if (m >= 3) {
      double marks = 0;
      for (size_t l = 0; l < b.heights.size(); ++l)
        if (!std::isnan(b.heights[l]) && std::fabs(b.heights[l] - kLayerTop) <= kLayerMarkTol) marks += b.At("IH3", l);
      EXPECT_GE(marks, 1.0) << "no layer at " << kLayerTop << " m: " << b.text.at("IH3");
    }
    if (n > 0) {
      power_means.push_back(p / n);
      back_means.push_back(r / n);
    }
  }
  // Every case of the history came: the layer in none, one, three and four of the intervals.
  for (int m : {0, 1, 3, 4}) EXPECT_GT(seen[m], 0) << m << " of 4\n" << run.raw;

  // Range correction against the even echo.
  double all = 0;
  int gates = 0;
  for (size_t l = 0; l < range_n.size(); ++l)
    if (range_n[l] > 0) {
      all += range_sum[l] / range_n[l];
      ++gates;
    }
  ASSERT_GT(gates, 4);
  for (size_t l = 0; l < range_n.size(); ++l)
    if (range_n[l] > 0) {
      EXPECT_NEAR(range_sum[l] / range_n[l], all / gates, kRangeTol) << "level " << l;
    }
  EXPECT_GT(corrections, 0);
  // Volume correction: the power follows the volume, the backscatter does not.
  ASSERT_GE(power_means.size(), 3u);
  const auto [pmin, pmax] = std::minmax_element(power_means.begin(), power_means.end());
  EXPECT_GE(*pmax - *pmin, kVolumeChangeMin) << "the volume hardly changed: the check means nothing";
  const auto [bmin, bmax] = std::minmax_element(back_means.begin(), back_means.end());
  EXPECT_LE(*bmax - *bmin, 2.0 * kVolumeTol);
  std::printf("above the layer: power means %.1f..%.1f dB, backscatter means %.1f..%.1f dB\n", *pmin, *pmax,
              *bmin, *bmax);
}

// ---- Gates in the noise ----------------------------------------------------------------------

// echo_aloft.scene: strong echoes up to 80 m, none from 120 m up. Gates from 160 m up hear
// noise alone on every beam even counting the pulse's length; gates up to 100 m hear the
// echo well.
constexpr double kNoiseFrom = 160.0, kEchoUpTo = 100.0;

TEST_F(Flags, GatesInTheNoiseSayWhy) {
  const zx::sim::Scene s = Load("echo_aloft.scene");
  Measured run;
  Run("echo_aloft.scene", 120, 0, run, -1, 2);
  if (HasFatalFailure()) return;
  const double speed = std::hypot(s.u.At(0), s.v.At(0)), from = FromDirection(s.u.At(0), s.v.At(0));
  int noise = 0, echo = 0;
  for (const Block& b : run.full) {
    for (size_t l = 0; l < b.heights.size(); ++l) {
      const double h = b.heights[l];
      if (std::isnan(h) || h > 200) continue;
      SCOPED_TRACE("height " + std::to_string(h));
      std::printf("h=%4.0f V %5.2f ER", h, b.At("V  ", l));
      for (int a = 0; a < 5; ++a) std::printf(" %04x", Status(b, a, l));
      std::printf("\n");
      for (int a = 0; a < 5; ++a) {
        SCOPED_TRACE("antenna " + std::to_string(a + 1));
        // Every beam delivered its spectra.
        EXPECT_EQ(b.At("DA" + std::to_string(a + 1), l), 100.0);
        EXPECT_EQ(Status(b, a, l) & kNoSpectra, 0u);
        if (h >= kNoiseFrom) {
          EXPECT_NE(Status(b, a, l) & kNoEcho, 0u);
          EXPECT_TRUE(std::isnan(b.At("VR" + std::to_string(a + 1), l)));
        } else if (h <= kEchoUpTo) {
          EXPECT_EQ(Status(b, a, l) & (kNoEcho | kBadPeak | kWeakSignal), 0u);
        }
      }
      if (h >= kNoiseFrom) {
        ++noise;
        for (const char* id : {"V  ", "D  ", "VVU", "VVV", "VVW", "VST", "DST"}) {
          EXPECT_TRUE(std::isnan(b.At(id, l))) << id;
        }
      } else if (h <= kEchoUpTo && h >= 60) {
        ++echo;
        EXPECT_NEAR(b.At("V  ", l), speed, kTruthSpeedTol);
        EXPECT_LE(AngleDiff(b.At("D  ", l), from), kTruthDirectionTol);
      }
    }
  }
  EXPECT_GT(noise, 0) << run.raw;
  EXPECT_GT(echo, 0) << run.raw;
}

// deafened.scene: a background so loud that most spectra are too strong to be averaged; in
// an interval many gates of a beam are left without any (DA# 0). Such a gate says so, and
// what needs that beam alone is blank: its radial velocity, and the wind where the opposite
// beam lost its spectra as well.
TEST_F(Flags, BeamsWithoutSpectraSayWhy) {
  Measured run;
  Run("deafened.scene", 120, 0, run, -1, 1);
  if (HasFatalFailure()) return;
  int empty = 0, measured = 0, winds = 0;
  for (const Block& b : run.full) {
    for (size_t l = 0; l < b.heights.size(); ++l) {
      const double h = b.heights[l];
      if (std::isnan(h) || h > 200) continue;
      SCOPED_TRACE("height " + std::to_string(h));
      bool heard[5];
      std::printf("h=%4.0f V %5.2f DA/ER", h, b.At("V  ", l));
      for (int a = 0; a < 5; ++a) {
        SCOPED_TRACE("antenna " + std::to_string(a + 1));
        const double da = b.At("DA" + std::to_string(a + 1), l);
        const unsigned st = Status(b, a, l);
        std::printf(" %3.0f/%04x", da, st);
        ASSERT_FALSE(std::isnan(da));
        if (da == 0.0) {
          ++empty;
          EXPECT_NE(st & kNoSpectra, 0u);
          EXPECT_TRUE(std::isnan(b.At("VR" + std::to_string(a + 1), l)));
        } else {
          ++measured;
          EXPECT_EQ(st & kNoSpectra, 0u);
        }
        heard[a] = (st & (kNoSpectra | kNoEcho)) == 0;
      }
      std::printf("\n");
      // North and south (antennas 1 and 4), east and west (2 and 5): a wind needs one of each.
      const bool axes = (heard[0] || heard[3]) && (heard[1] || heard[4]);
      if (!std::isnan(b.At("V  ", l))) {
        ++winds;
        EXPECT_TRUE(axes) << "a wind without a beam on each axis";
      }
      if (!heard[0] && !heard[3]) {
        for (const char* id : {"V  ", "D  ", "VVU", "VVV"}) EXPECT_TRUE(std::isnan(b.At(id, l))) << id;
      }
    }
  }
  // Both kinds of gate came, and some wind.
  EXPECT_GT(empty, 0) << run.raw;
  EXPECT_GT(measured, 0) << run.raw;
  EXPECT_GT(winds, 0) << run.raw;
}

}  // namespace

}  // namespace flags_test
