// The vertical wind's turbulent spread (sigma-w, "S 3") against scenes of known spread, in both
// evaluations, and the class letter ("DC ") of a neutral and of a convective atmosphere.
//
// Each scene holds a steady wind and a turbulent spread of the radial velocity that is the same
// at every height; the simulated spectra carry what a real instrument's carry besides: the
// broadening of the pulse, of the window and of the beam's width under the wind, and the air
// echo's own excess spread that the instrument's calibration states (1 / 0.83 times the air's,
// and 0.4 / 0.83 m/s in quadrature). The new evaluation takes all of it off and must print the
// scene's spread; the classic one has no sigma correction and prints the calibrated width
// 0.8333 sqrt(sigma^2 / 0.83^2 + 0.4^2 / 0.83^2), which is sigma-w within 0.15 m/s only from
// about 0.5 m/s up.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/system/tests/system_fixture.h"

namespace turbulence_test {

namespace {

using namespace system_fixture;

// Each five-minute block: the mean over the gates from 80 to 200 m within 0.15 m/s of what the
// evaluation should print, and every gate within 0.35 m/s in the new evaluation, which fits each
// gate's spectrum together with its neighbours'. The classic one fits the gate's own spectrum
// alone: over five minutes the instrument's broad spectra scatter its widths by about 0.25 m/s
// rms at 1.5 m/s (1.07 to 1.76 for 1.56 over 14 gates), so its gates are held over half-hour
// blocks instead. Over half an hour every gate of both evaluations is within 0.2 m/s (the new
// one's within 0.12, the classic one's within 0.18 against its 0.45 of before at five minutes):
// no gate is off by more than the speckle. From 80 m up: the two lowest gates fold in the
// lowest gate's spectra, which its half-length window widens.
constexpr double kMeanSigmaTol = 0.15;          // m/s
constexpr double kGateSigmaTol = 0.35;          // m/s, new evaluation, five minutes
constexpr double kLongGateSigmaTol = 0.2;       // m/s, both, half an hour
constexpr uint32_t kShort = 300, kLong = 1800;  // s of averaging
constexpr double kBottom = 80.0, kTop = 200.0;
// Over half an hour the 80 m gate of the new evaluation still reads the lowest gate's widening
// (1.40 for 1.18 in the first block): the gates are held from 100 m.
constexpr double kLongBottom = 100.0;

// The calibration both evaluations apply, and the default simulated instrument's spread of the
// air echo that goes with it.
constexpr double kCalFactor = 0.83, kClassicFactor = 0.8333, kSigmaCorrection = 0.4;  // -, -, m/s

// A scene with a wind of `speed` m/s from the south-west and a radial spread `sd` at every
// height; strong echoes up to 240 m, so that the widths are the turbulence's, not the noise's.
// The echo ends below the noise gates (270 to 310 m): what they hear is the noise that is
// taken off every gate's spectrum, as on a site where the noise height is set above the echo.
// (Air echo there, with the instrument's broad spectra, is taken off as noise: 1.5 m/s read
// 1.32 in the new evaluation.) `plain`: an instrument whose air echo spreads exactly as the
// air, without the calibrated excess.
std::string SceneText(double speed, double sd, int seed, bool plain = false) {
  const double c = speed / std::sqrt(2.0);
  return "seed " + std::to_string(seed) +
         "\nground_temperature 15.0\nnoise 0.01\nfloor 0.0005\ncell 1.0\nmax_range 600\nrass_radio_hz 0\n"
         "profile u 0 " + std::to_string(c) + "\nprofile v 0 " + std::to_string(c) +
         "\nprofile w 0 0.0\nprofile sigma 0 " + std::to_string(sd) +
         "\nprofile echo 0 0.8 100 0.6 200 0.4 240 0.4 250 0\n" +
         (plain ? "spread_gain 1\ninstrument_spread 0\n" : "");
}

char PrintedLetter(const Block& b, size_t level) {
  auto it = b.text.find("DC ");
  if (it == b.text.end() || it->second.size() < 3 + 6 * (level + 1)) return ' ';
  return it->second[3 + 6 * level + 5];
}

class Turbulence : public SystemTest {
 protected:
  // Measures two five-minute blocks of a scene of known wind and spread.
  // uncorrected: the service's sigma correction set to 0.
  void Run(double speed, double sd, int seed, bool new_evaluation, Measured& run, bool plain = false,
           uint32_t ave_time = kShort, bool uncorrected = false) {
    const std::string path = root_ + "/spread_" + std::to_string(seed) + ".scene";
    std::ofstream(path) << SceneText(speed, sd, seed, plain);
    RunOptions o;
    o.scene = path;
    o.new_evaluation = new_evaluation;
    if (uncorrected) o.settings.push_back({"SigmaCorrection", zx::registry::kRegSz, "0"});
    o.n1_flags.push_back("sigma[2]");
    o.n1_flags.push_back("diffusion");
    o.last = "DC ";
    o.blocks = 2;
    o.ave_time = ave_time;
    Measure(o, run);
  }
};

struct SpreadCase {
  double sd;      // m/s, the scene's spread of the vertical velocity
  bool classic;   // the classic evaluation, else the new one
  bool plain = false;  // an instrument without the calibrated excess spread
  bool uncorrected = false;  // SigmaCorrection 0
};

// What an evaluation prints for the scene's spread sd: the width it measures beyond the pulse,
// the window and the beam is the instrument's, sqrt(g^2 sd^2 + v^2); the new evaluation scales
// it by 0.83 and takes the sigma correction off in quadrature, the classic one scales it by
// 0.8333 only.
double Expected(const SpreadCase& c) {
  const double g = c.plain ? 1.0 : 1.0 / kCalFactor, v = c.plain ? 0.0 : kSigmaCorrection / kCalFactor;
  const double width = std::hypot(g * c.sd, v);
  if (c.classic) return kClassicFactor * width;
  const double corr = c.uncorrected ? 0.0 : kSigmaCorrection;
  return std::sqrt(std::max(0.0, kCalFactor * kCalFactor * width * width - corr * corr));
}

class Spread : public Turbulence, public ::testing::WithParamInterface<SpreadCase> {};

// The classic evaluation prints sqrt(sd^2 + 0.16) here (0.50 for 0.3 m/s, 0.72 for 0.6): with no
// sigma correction it counts the instrument's own spread as the air's. It is held to that.

// Five-minute blocks: the block means, and the new evaluation's gates.
TEST_P(Spread, SigmaWIsTheScenesSpread) {
  const SpreadCase c = GetParam();
  const double speed = 5.0;
  Measured run;
  Run(speed, c.sd, 4100 + static_cast<int>(c.sd * 100), !c.classic, run, c.plain, kShort, c.uncorrected);
  const double expected = Expected(c);
  if (HasFatalFailure()) return;
  ASSERT_EQ(run.full.size(), 2u);
  for (const Block& b : run.full) {
    SCOPED_TRACE(b.header);
    double sum = 0;
    int n = 0;
    std::string printed;
    for (size_t l = 0; l < b.heights.size(); ++l) {
      const double h = b.heights[l];
      if (std::isnan(h) || h < kBottom || h > kTop) continue;
      const double s = b.At("S 3", l);
      printed += " " + std::to_string(s).substr(0, 4);
      SCOPED_TRACE("height " + std::to_string(h));
      ASSERT_FALSE(std::isnan(s)) << run.raw;
      if (!c.classic) {
        EXPECT_NEAR(s, expected, kGateSigmaTol);
      }
      sum += s;
      ++n;
    }
    ASSERT_GT(n, 5);
    std::printf("%s%s%s spread %.2f: sigma-w%s, mean %.2f (expected %.2f)\n", c.classic ? "classic" : "new",
                c.plain ? " plain" : "", c.uncorrected ? " uncorrected" : "", c.sd, printed.c_str(), sum / n,
                expected);
    EXPECT_NEAR(sum / n, expected, kMeanSigmaTol);
  }
}

// Half-hour blocks: every gate of both evaluations, as near as the speckle of six times as
// many spectra leaves it.
TEST_P(Spread, EveryGateOverHalfAnHour) {
  const SpreadCase c = GetParam();
  Measured run;
  Run(5.0, c.sd, 4200 + static_cast<int>(c.sd * 100), !c.classic, run, c.plain, kLong, c.uncorrected);
  const double expected = Expected(c);
  if (HasFatalFailure()) return;
  ASSERT_EQ(run.full.size(), 2u);
  for (const Block& b : run.full) {
    SCOPED_TRACE(b.header);
    std::string printed;
    int n = 0;
    for (size_t l = 0; l < b.heights.size(); ++l) {
      const double h = b.heights[l];
      if (std::isnan(h) || h < kLongBottom || h > kTop) continue;
      const double s = b.At("S 3", l);
      printed += " " + std::to_string(s).substr(0, 4);
      SCOPED_TRACE("height " + std::to_string(h));
      ASSERT_FALSE(std::isnan(s)) << run.raw;
      EXPECT_NEAR(s, expected, kLongGateSigmaTol);
      ++n;
    }
    ASSERT_GT(n, 5);
    std::printf("%s%s%s spread %.2f over half an hour: sigma-w%s (expected %.2f)\n",
                c.classic ? "classic" : "new", c.plain ? " plain" : "", c.uncorrected ? " uncorrected" : "", c.sd,
                printed.c_str(), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Turbulence, Spread,
                         ::testing::Values(SpreadCase{0.3, false}, SpreadCase{0.6, false}, SpreadCase{1.0, false},
                                           SpreadCase{1.5, false}, SpreadCase{0.3, true}, SpreadCase{0.6, true},
                                           SpreadCase{1.0, true}, SpreadCase{1.5, true},
                                           // Without the excess both still apply the calibration:
                                           // 1.18 and 1.25 m/s for 1.5.
                                           SpreadCase{1.5, false, true}, SpreadCase{1.5, true, true},
                                           // What can be shown without the calibrated excess:
                                           // with no sigma correction either (the classic has
                                           // none), both read 0.83 times the air's sigma-w:
                                           // their pulse, window and beam terms are all they
                                           // take off.
                                           SpreadCase{0.3, false, true, true}, SpreadCase{0.3, true, true, true},
                                           SpreadCase{1.5, false, true, true}),
                         [](const ::testing::TestParamInfo<SpreadCase>& info) {
                           return std::string(info.param.classic ? "Classic" : "New") +
                                  (info.param.plain ? "Plain" : "") + (info.param.uncorrected ? "Uncorrected" : "") +
                                  std::to_string(static_cast<int>(info.param.sd * 10 + 0.5));
                         });

struct ClassCase {
  const char* name;
  double speed, sd;  // m/s
  char letter;       // of the scheme, for this speed and sigma-w
};

class Stability : public Turbulence, public ::testing::WithParamInterface<ClassCase> {};

// Neutral: a moderate wind with the spread of mechanical turbulence (sigma-w about 1.25 times
// the friction velocity), class D. Convective: light wind and the strong spread of thermals,
// class A. The letter of most gates is the scheme's for the scene; the others at most one
// letter off, where a gate's sigma-w scatters across a threshold. Half-hour blocks, as classes
// for dispersion are stated: over five minutes a gate's sigma-w near 0.37 m/s scatters by
// about 0.15 m/s rms (the sigma correction taken off in quadrature magnifies the speckle of a
// width that is mostly the instrument's), from one class threshold to the next.
TEST_P(Stability, TheClassLetterIsTheScenes) {
  const ClassCase c = GetParam();
  ASSERT_EQ(ClassLetter(c.speed, c.sd), c.letter);
  Measured run;
  Run(c.speed, c.sd, c.letter == 'A' ? 4301 : 4302, true, run, false, kLong);
  if (HasFatalFailure()) return;
  int right = 0, n = 0;
  std::string letters;
  for (const Block& b : run.full) {
    for (size_t l = 0; l < b.heights.size(); ++l) {
      const double h = b.heights[l];
      if (std::isnan(h) || h < kBottom || h > kTop) continue;
      const char got = PrintedLetter(b, l);
      letters += got;
      SCOPED_TRACE("height " + std::to_string(h) + " sigma-w " + std::to_string(b.At("S 3", l)));
      EXPECT_LE(std::abs(got - c.letter), 1) << got;
      if (got == c.letter) ++right;
      ++n;
    }
  }
  std::printf("%s: letters %s\n", c.name, letters.c_str());
  ASSERT_GT(n, 10) << run.raw;
  EXPECT_GE(4 * right, 3 * n) << letters;
}

struct WidthCase {
  const char* name;
  double speed, sd;  // m/s
  bool classic;
  char letter;  // of the scheme for the scene; the lowest a measured letter may be off by one
};

class Unmeasured : public Turbulence, public ::testing::WithParamInterface<WidthCase> {};

// Five-minute blocks as a station prints them (n1, without the status lines): a gate whose
// sigma-w is no measured width gets no class letter. Such are a width within the sigma
// correction (flag 11, printed 0.00), a negative width of the classic (status 0x0800, 0.00)
// and the lowest gate, whose half-length window hears the end of the pulse: it read 0.76-0.98
// m/s however calm the air (a very stable night classed A), and prints neither sigma-w nor a
// letter. In the new evaluation, which reads the scene's sigma-w, every letter it prints is
// within two of the scene's (over five minutes a gate's sigma-w scatters across a threshold or
// two: 0.33 m/s for 0.1 in one block, D for F); the classic reads sqrt(sigma-w^2 + 0.16) (B-D
// on the stable night) and is held to the rest.
TEST_P(Unmeasured, NoClassWithoutAMeasuredWidth) {
  const WidthCase c = GetParam();
  ASSERT_EQ(ClassLetter(c.speed, c.sd), c.letter);
  Measured run;
  Run(c.speed, c.sd, 4400 + static_cast<int>(c.sd * 100), !c.classic, run);
  if (HasFatalFailure()) return;
  ASSERT_EQ(run.full.size(), 2u);
  int unmeasured = 0, classed = 0;
  std::string letters;
  for (const Block& b : run.full) {
    SCOPED_TRACE(b.header);
    const size_t first = FirstGateLevel(b);
    ASSERT_LT(first, b.heights.size()) << run.raw;
    EXPECT_TRUE(std::isnan(b.At("S 3", first))) << "lowest gate's sigma-w " << b.At("S 3", first);
    EXPECT_EQ(PrintedLetter(b, first), ' ') << "lowest gate";
    for (size_t l = 0; l < b.heights.size(); ++l) {
      const double h = b.heights[l], s = b.At("S 3", l);
      if (std::isnan(h) || h > kTop) continue;
      const char got = PrintedLetter(b, l);
      letters += got;
      SCOPED_TRACE("height " + std::to_string(h) + " sigma-w " + std::to_string(s));
      if (std::isnan(s) || std::fabs(s) < 0.005) {
        ++unmeasured;
        EXPECT_EQ(got, ' ') << "a class from no measured width";
      } else if (got != ' ') {
        ++classed;
        if (!c.classic && l != first) {
          EXPECT_LE(std::abs(got - c.letter), 2) << got;
        }
      }
    }
  }
  std::printf("%s %s: letters [%s], %d gates without a measured width, %d classed\n",
              c.classic ? "classic" : "new", c.name, letters.c_str(), unmeasured, classed);
  EXPECT_GT(classed, 0) << run.raw;
}

INSTANTIATE_TEST_SUITE_P(Turbulence, Unmeasured,
                         ::testing::Values(WidthCase{"neutral", 6.5, 0.37, false, 'D'},
                                           WidthCase{"convective", 4.0, 1.1, false, 'A'},
                                           WidthCase{"stable", 3.0, 0.1, false, 'F'},
                                           WidthCase{"neutral", 6.5, 0.37, true, 'D'},
                                           WidthCase{"stable", 3.0, 0.1, true, 'F'}),
                         [](const ::testing::TestParamInfo<WidthCase>& info) {
                           return std::string(info.param.classic ? "Classic_" : "New_") + info.param.name;
                         });

INSTANTIATE_TEST_SUITE_P(Turbulence, Stability,
                         ::testing::Values(ClassCase{"neutral", 6.5, 0.37, 'D'}, ClassCase{"convective", 4.0, 1.1, 'A'}),
                         [](const ::testing::TestParamInfo<ClassCase>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace turbulence_test
