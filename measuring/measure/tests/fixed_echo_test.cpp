// Fixed-echo removal of the new evaluation on synthetic gate rows: a zero-Doppler echo beside
// a wind peak, as the averaged spectra hold them (dB, noise included).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "measuring/measure/neweval.h"

namespace fixed_echo_test {

namespace {

constexpr double kNoise = 1.0e3;  // linear, per line
constexpr double kCentre = 16.0;  // the transmit line among the 32

using Shape = std::function<double(double)>;  // linear power at an offset in lines

Shape Gaussian(double height, double mean, double variance) {
  return [=](double k) { return height * std::exp(-(k - mean) * (k - mean) / (2.0 * variance)); };
}

// The pulse through a window that is not Gaussian: a symmetric shape with side lobes.
Shape Sinc2(double height, double mean, double width) {
  return [=](double k) {
    const double u = M_PI * (k - mean) / width;
    return std::fabs(u) < 1e-9 ? height : height * std::pow(std::sin(u) / u, 2) + 1e-6 * height;
  };
}

void Row(const Shape& echo, const Shape& wind, double* row, double* noise) {
  for (int k = 0; k < kNewEvalLines; ++k) {
    noise[k] = kNoise;
    row[k] = 10.0 * std::log10(echo(k) + wind(k) + kNoise) - 20.0;
  }
}

// Where the largest peak of a row lies, away from the centre line: the parabola through the
// dB values of the maximum and its neighbours (exact for a Gaussian).
double PeakPlace(const double* row) {
  int p = -1;
  for (int k = 1; k < kNewEvalLines - 1; ++k)
    if (k != int(kCentre) && (p < 0 || row[k] > row[p])) p = k;
  const double l = row[p - 1], c = row[p], r = row[p + 1];
  return p + 0.5 * (l - r) / (l - 2.0 * c + r);
}

struct EchoCase {
  const char* name;
  double windMean;    // lines
  double echoAbove;   // dB of the fixed echo above the wind peak
  bool gaussianEcho;  // else the shape with side lobes
};
void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

class FixedEcho : public ::testing::TestWithParam<EchoCase> {};

// The wind peak comes out where it is, within a tenth of a line (about 0.05 m/s along the
// beam at the spacing of a 20 m gate), whatever the echo's shape; left in, the echo drags it
// by more than that towards the centre.
TEST_P(FixedEcho, WindPeakComesOutWhereItIs) {
  const EchoCase c = GetParam();
  const double wind = 1.0e8;
  const Shape echo = c.gaussianEcho ? Gaussian(wind * std::pow(10.0, c.echoAbove / 10.0), kCentre, 1.4)
                                    : Sinc2(wind * std::pow(10.0, c.echoAbove / 10.0), kCentre, 2.5);
  double row[kNewEvalLines], noise[kNewEvalLines];
  Row(echo, Gaussian(wind, c.windMean, 1.6), row, noise);
  double left[kNewEvalLines];
  std::copy(row, row + kNewEvalLines, left);
  FixedEchoRemove(row, noise, kCentre);

  EXPECT_NEAR(PeakPlace(row), c.windMean, 0.1);
  // The echo's own lines are gone down to what the wind and the noise leave there: the line
  // mirrored to the wind's peak holds the noise alone.
  const int mirror = int(std::lround(2.0 * kCentre - c.windMean));
  EXPECT_NEAR(row[mirror], 10.0 * std::log10(kNoise) - 20.0, 0.5) << "line " << mirror;
  for (int k = 0; k < kNewEvalLines; ++k) EXPECT_GE(row[k], 10.0 * std::log10(kNoise) - 20.0 - 1e-9) << k;
  // Without the removal a strong echo holds the row's largest line, or pulls the peak.
  if (c.echoAbove >= 10.0) {
    int p = 0;
    for (int k = 1; k < kNewEvalLines; ++k)
      if (left[k] > left[p]) p = k;
    EXPECT_TRUE(p == int(kCentre) || std::fabs(PeakPlace(left) - c.windMean) > 0.1) << PeakPlace(left);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FixedEcho,
    ::testing::Values(EchoCase{"TenDecibelsBelowWind", 12.6, 10.0, true},
                      EchoCase{"TwentyDecibelsOtherSide", 19.4, 20.0, true},
                      EchoCase{"CloseToTheCentre", 13.5, 10.0, true},
                      EchoCase{"SideLobes", 12.0, 10.0, false},
                      EchoCase{"EchoWeakerThanWind", 12.6, -6.0, true}),
    [](const ::testing::TestParamInfo<EchoCase>& info) { return std::string(info.param.name); });

// A wind peak three lines or more from the centre with no fixed echo: the lines of its peak
// (within two lines of it) keep their values; what its far tail beyond the centre mirrors
// onto them is negligible.
TEST(FixedEchoRow, WindAloneKeepsItsPeak) {
  double row[kNewEvalLines], noise[kNewEvalLines];
  Row([](double) { return 0.0; }, Gaussian(1.0e8, 12.8, 1.6), row, noise);
  double before[kNewEvalLines];
  std::copy(row, row + kNewEvalLines, before);
  FixedEchoRemove(row, noise, kCentre);
  for (int k = 11; k <= 14; ++k) EXPECT_NEAR(row[k], before[k], 0.05) << k;
  EXPECT_NEAR(PeakPlace(row), 12.8, 0.02);
}

// No fixed echo, and a wind peak so close to the centre that its flank reaches over it (a
// slow radial wind, broadened by the wind across the beam): nothing is there to remove, and
// the peak stays where it is.
TEST(FixedEchoRow, WindCloseToTheCentreAloneStays) {
  for (double mean : {kCentre - 1.2, kCentre + 1.77, kCentre - 2.5, kCentre + 3.0}) {
    SCOPED_TRACE(mean);
    double row[kNewEvalLines], noise[kNewEvalLines];
    Row([](double) { return 0.0; }, Gaussian(1.0e8, mean, 1.3), row, noise);
    double before[kNewEvalLines];
    std::copy(row, row + kNewEvalLines, before);
    FixedEchoRemove(row, noise, kCentre);
    for (int k = 0; k < kNewEvalLines; ++k) EXPECT_EQ(row[k], before[k]) << k;
  }
}

// A fixed echo beside a separate peak of the air is told from the air alone, also from the
// air's flank reaching over the centre at zero Doppler.
TEST(FixedEchoRow, EchoBesideTheAirIsFound) {
  struct Case {
    const char* name;
    double echoAbove;  // dB over the air's peak; below -90: none
    double windMean;
    bool found;
  } cases[] = {
      {"ten decibels over the air three lines off", 10.0, kCentre - 2.8, true},
      {"as strong as the air five lines off", 0.0, kCentre + 4.9, true},
      {"as strong as the air three lines off", 0.0, kCentre - 2.8, true},
      {"thirty decibels under the air, as noise may leave it", -30.0, kCentre + 4.9, false},
      {"the air alone three lines off", -99.0, kCentre - 2.8, false},
      {"the air alone at zero Doppler", -99.0, kCentre + 0.3, false},
      {"the air alone far off", -99.0, kCentre + 8.0, false},
      {"an echo over the air at zero Doppler", 10.0, kCentre, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double wind = 1.0e8;
    const Shape echo = c.echoAbove < -90.0 ? Shape([](double) { return 0.0; })
                                           : Gaussian(wind * std::pow(10.0, c.echoAbove / 10.0), kCentre, 0.46);
    double row[kNewEvalLines], noise[kNewEvalLines];
    Row(echo, Gaussian(wind, c.windMean, 1.3), row, noise);
    EXPECT_EQ(FixedEchoBesideAir(row, noise, kCentre), c.found);
  }
}

// Rows of an air echo near zero Doppler as a steady shear's crosswind beams measured them
// (per line from six below to six above the centre, relative to the centre line): a speckle
// bump far off and a dip on the flank made them look like a reflector beside the air, which
// blanked the wind of a clean profile. A mast's row from the same instrument is one.
TEST(FixedEchoRow, AirAtZeroDopplerIsNoReflector) {
  struct Case {
    const char* name;
    double around[13];
    bool found;
  } cases[] = {
      {"air a little off the centre",
       {0.00, 0.00, 0.03, 0.13, 0.37, 0.80, 1.00, 0.55, 0.29, 0.13, 0.03, 0.00, 0.00}, false},
      {"air off the other way", {0.00, 0.00, 0.02, 0.10, 0.28, 0.58, 1.00, 0.85, 0.37, 0.13, 0.05, 0.01, 0.00}, false},
      {"air on the centre", {0.00, 0.01, 0.03, 0.12, 0.38, 0.74, 1.00, 0.73, 0.36, 0.11, 0.02, 0.00, 0.00}, false},
      {"a mast", {0.01, 0.02, 0.03, 0.06, 0.23, 0.67, 1.00, 0.70, 0.23, 0.04, 0.00, 0.00, 0.00}, true},
      // Calm air four lines off: its narrow echo's window leaves a tail at the centre.
      {"the tail of calm air",
       {0.00, 0.00, 0.00, 0.01, 0.04, 0.36, 1.00, 0.93, 2.11, 4.97, 6.75, 4.52, 2.12}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double y[kNewEvalLines];
    for (int k = 0; k < kNewEvalLines; ++k) {
      const int i = k - int(kCentre) + 6;
      y[k] = 1e8 * (i >= 0 && i < 13 ? c.around[i] : 0.0) + 1e4 * (k % 7 == 3 ? 2.0 : 1.0);  // bumps far off
    }
    EXPECT_EQ(FixedEchoBesideAirPowers(y, kCentre), c.found);
  }
}

// Gates of one beam's row as measured (noise removed, relative to the row's largest line, and
// that line's power): in one-minute spectra of an open site a
// gate's speckle gave the air near zero Doppler a reflector's shape beside its peak, and the
// mark blanked the wind of every gate whose window took it (30-76 % of an open site's
// gates). A mast's centre line jumps out of its neighbours' (1,100 times and more); the
// air's does not.
TEST(FixedEchoRow, OnlyAGateThatStandsOutOfItsNeighboursIsMarked) {
  struct GateRow {
    double scale;
    double lines[kNewEvalLines];
  };
  const GateRow airBelow{2.15e10, {9.33e-07, 6.44e-07, 4.26e-07, 9.22e-07, 8.49e-07, 9.25e-07, 3.84e-07, 1.81e-06,
                                   1.01e-06, 3.61e-06, 4.25e-06, 5.14e-05, 0.00103, 0.00698, 0.0222, 0.197,
                                   0.894, 0.799, 1, 0.802, 0.398, 0.11, 0.0145, 0.0025,
                                   0.000287, 1.65e-05, 3.76e-06, 3.17e-06, 2.77e-06, 2.82e-06, 7.87e-07, 1.79e-07}};
  const GateRow speckled{2.9e10, {7.77e-07, 1.02e-06, 6.74e-07, 4.13e-07, 2.78e-07, 6.74e-07, 5.15e-07, 1.9e-06,
                                  1.02e-06, 1.71e-06, 4.23e-06, 6.27e-05, 0.000998, 0.00774, 0.0252, 0.236,
                                  0.868, 0.83, 0.87, 1, 0.517, 0.141, 0.0238, 0.00214,
                                  0.000208, 1.09e-05, 2.66e-06, 1.87e-06, 1.04e-06, 2.23e-06, 1.15e-06, 1.43e-06}};
  const GateRow airAbove{1.94e10, {2.51e-07, 7.35e-07, 1.01e-06, 1.84e-06, 7.33e-07, 7.81e-07, 1.32e-08, 1.94e-06,
                                   0, 2.26e-06, 9.69e-06, 0.000152, 0.00198, 0.0119, 0.0418, 0.0992,
                                   0.333, 0.981, 0.904, 0.981, 1, 0.33, 0.0506, 0.00527,
                                   0.000443, 1.69e-05, 3.34e-06, 2.89e-06, 4.41e-06, 2.57e-06, 1.11e-06, 4.07e-07}};
  const GateRow windBelow{2.61e10, {2.4e-06, 2.58e-06, 1.98e-06, 3.75e-06, 2.07e-06, 1.67e-05, 0.000266, 0.00294,
                                    0.0161, 0.062, 0.184, 0.372, 0.542, 0.913, 1, 0.68,
                                    0.22, 0.0671, 0.0193, 0.00559, 0.0013, 0.000157, 1.93e-05, 2.94e-06,
                                    3.15e-06, 3.54e-06, 4.41e-06, 2.32e-06, 1.87e-06, 1.34e-06, 1.37e-06, 1.09e-06}};
  const GateRow mast{5.84e11, {3.66e-08, 4.12e-08, 7.65e-08, 4.85e-08, 1.58e-07, 5.5e-07, 6.32e-06, 5.35e-05,
                               0.000352, 0.00161, 0.00525, 0.0168, 0.0341, 0.0629, 0.232, 0.674,
                               1, 0.7, 0.234, 0.0382, 0.00311, 0.00012, 2.33e-06, 1.2e-07,
                               8.32e-08, 3.04e-08, 5.4e-08, 2.83e-08, 4.71e-08, 1.3e-08, 3.61e-08, 3.91e-08}};
  // The mast on a beam along which the air moves: its neighbours hold little at zero Doppler.
  const GateRow alongBelow{2.82e10, {2.1e-06, 2.21e-06, 2.49e-06, 4.4e-06, 6.31e-05, 0.00105, 0.00925, 0.0469,
                                     0.176, 0.509, 1, 0.814, 0.752, 0.519, 0.248, 0.0835,
                                     0.0208, 0.00378, 0.000413, 4.6e-05, 1.78e-05, 7.54e-06, 4.2e-06, 1.61e-06,
                                     2.43e-06, 1.98e-06, 3.01e-06, 1.24e-06, 1.66e-06, 5.91e-07, 5.72e-07, 1.09e-06}};
  const GateRow alongMast{5.9e11, {9.03e-08, 9.33e-08, 1.03e-07, 1.54e-07, 2.49e-06, 3.2e-05, 0.000356, 0.00213,
                                   0.007, 0.0155, 0.0201, 0.0208, 0.0275, 0.0641, 0.251, 0.697,
                                   1, 0.701, 0.237, 0.0389, 0.00313, 0.000116, 2.13e-06, 1.49e-07,
                                   6.07e-08, 6.69e-08, 5.32e-08, 4.57e-08, 4.97e-08, 3.49e-08, 3.2e-08, 4.02e-08}};
  const GateRow alongAbove{2.27e10, {1.49e-06, 1.92e-06, 2.13e-06, 4.86e-06, 4.21e-05, 0.000742, 0.00776, 0.0374,
                                     0.136, 0.337, 0.567, 0.791, 1, 0.717, 0.282, 0.0872,
                                     0.0231, 0.00466, 0.00101, 0.0002, 3.68e-05, 8.43e-06, 3.11e-06, 2.2e-06,
                                     1.14e-06, 2.17e-06, 1.53e-06, 2.15e-06, 1.09e-06, 8.72e-07, 4.43e-07, 3.71e-07}};
  GateRow halfMast = alongMast;
  halfMast.scale = 2.9e11;
  const GateRow windAbove{2.45e10, {1.64e-06, 9.68e-07, 1.33e-06, 1.7e-06, 2.63e-06, 7e-06, 8.4e-05, 0.00106,
                                    0.00776, 0.034, 0.201, 0.574, 0.836, 1, 0.741, 0.266,
                                    0.105, 0.0469, 0.00905, 0.00116, 0.000216, 2.12e-05, 6.34e-06, 2.12e-06,
                                    1.72e-06, 2.75e-06, 2.16e-06, 2.06e-06, 1.37e-06, 1.25e-06, 8.92e-07, 5.91e-07}};
  struct Case {
    const char* name;
    std::vector<GateRow> gates;  // from the row's first gate (a half-length window) up
    int first;                   // the first gate the fixed-echo height does not cover
    std::vector<int> marks;
  } cases[] = {
      {"speckle's shape in even air", {airBelow, airBelow, speckled, airAbove}, 0, {0, 0, 0, 0}},
      {"a mast among the air", {alongBelow, alongBelow, alongMast, alongAbove, alongAbove}, 0, {0, 0, 2, 0, 0}},
      {"a mast across two gates", {alongBelow, alongBelow, alongMast, halfMast, alongAbove}, 0, {0, 0, 2, 2, 0}},
      {"a mast at the top gate", {alongBelow, alongBelow, alongAbove, alongMast}, 0, {0, 0, 0, 2}},
      // The mast on a beam across the wind: the air's flank at zero Doppler in the gates beside
      // it leaves its line 225 times above them, a reflector where another beam sees it too.
      {"a mast across the wind", {windBelow, windBelow, mast, windAbove}, 0, {0, 0, 1, 0}},
      {"a mast the fixed-echo height covers", {alongBelow, alongBelow, alongMast, alongAbove}, 3, {0, 0, 0, 0}},
  };
  static SpectraMatrix m;
  double noise[kNewEvalLines];
  for (double& n : noise) n = kNoise;
  auto fill = [](int g, const GateRow& r) {
    for (int k = 0; k < kNewEvalLines; ++k) {
      m[g][k] = 10.0 * std::log10(r.scale * r.lines[k] + kNoise) - 20.0;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int G = int(c.gates.size());
    for (int g = 0; g < G; ++g) fill(g, c.gates[size_t(g)]);
    std::vector<uint8_t> marks;
    FixedEchoMarkGates(m, noise, kCentre, 0, c.first, G, marks);
    ASSERT_EQ(marks.size(), size_t(G));
    for (int g = 0; g < G; ++g) EXPECT_EQ(marks[size_t(g)], c.marks[size_t(g)]) << "gate " << g;
  }
  // The speckled gate alone has the shape the mark used to rest on.
  fill(0, speckled);
  EXPECT_TRUE(FixedEchoBesideAir(m[0], noise, kCentre));
}

// The jump itself: against the smaller neighbour, and the noise where that is larger.
TEST(FixedEchoRow, JumpOutOfTheNeighbouringGates) {
  struct Case {
    const char* name;
    double here, below, above, floor;
    bool out;
  } cases[] = {
      {"far above both", 1e12, 1e9, 2e9, 1e3, true},
      {"far above one, the other as strong", 1e12, 1e12, 1e9, 1e3, true},
      {"fifteen times the air", 1.5e10, 1e9, 1e9, 1e3, false},
      {"seventy times the air, against the factor for one beam", 7e10, 1e9, 1e9, 1e3, false},
      {"only a neighbour below", 1e12, 1e9, NAN, 1e3, true},
      {"no neighbour", 1e12, NAN, NAN, 1e3, false},
      {"neighbours at the noise, a line barely above it", 2e4, -5e2, 1e2, 1e3, false},
      {"neighbours at the noise, a strong line", 1e6, -5e2, 1e2, 1e3, true},
      {"no value here", NAN, 1e9, 1e9, 1e3, false},
  };
  for (const Case& c : cases) {
    const double factor = std::string(c.name).find("one beam") != std::string::npos ? kFixedEchoJumpAlone : kFixedEchoJump;
    EXPECT_EQ(FixedEchoStandsOut(c.here, c.below, c.above, c.floor, factor), c.out) << c.name;
  }
}

// The lowest gate's row: every odd line the mean of its neighbours (in power). Its air alone
// near the centre stays; a fixed echo beside it goes.
TEST(FixedEchoRow, HalfWindowRowJudgedOnItsMeasuredLines) {
  auto halfWindow = [](double* row) {
    double p[kNewEvalLines];
    for (int k = 0; k < kNewEvalLines; ++k) p[k] = std::pow(10.0, (row[k] + 20.0) / 10.0);
    for (int k = 1; k < kNewEvalLines - 1; k += 2) row[k] = 10.0 * std::log10(0.5 * (p[k - 1] + p[k + 1])) - 20.0;
  };
  for (double mean : {kCentre - 2.4, kCentre + 3.0}) {
    SCOPED_TRACE(mean);
    double row[kNewEvalLines], noise[kNewEvalLines];
    Row([](double) { return 0.0; }, Gaussian(1.0e8, mean, 5.2), row, noise);
    halfWindow(row);
    double before[kNewEvalLines];
    std::copy(row, row + kNewEvalLines, before);
    FixedEchoRemove(row, noise, kCentre, 2);
    for (int k = 0; k < kNewEvalLines; ++k) EXPECT_EQ(row[k], before[k]) << k;
    Row(Gaussian(1.0e9, kCentre, 1.8), Gaussian(1.0e8, mean, 5.2), row, noise);
    halfWindow(row);
    std::copy(row, row + kNewEvalLines, before);
    FixedEchoRemove(row, noise, kCentre, 2);
    EXPECT_LT(row[int(kCentre)], before[int(kCentre)] - 3.0);
  }
}

// A row with a missing value or a centre at the row's edge is left as it is.
TEST(FixedEchoRow, UnusableRowsStay) {
  double row[kNewEvalLines], noise[kNewEvalLines];
  Row(Gaussian(1e9, kCentre, 1.4), Gaussian(1e8, 12.6, 1.6), row, noise);
  row[3] = MISSING_VALUE;
  double before[kNewEvalLines];
  std::copy(row, row + kNewEvalLines, before);
  FixedEchoRemove(row, noise, kCentre);
  for (int k = 0; k < kNewEvalLines; ++k) EXPECT_EQ(row[k], before[k]) << k;
  row[3] = before[4];
  std::copy(row, row + kNewEvalLines, before);
  for (double centre : {0.0, 31.0, -3.0, double(NAN)}) {
    FixedEchoRemove(row, noise, centre);
    for (int k = 0; k < kNewEvalLines; ++k) EXPECT_EQ(row[k], before[k]) << centre << " " << k;
  }
}

}  // namespace

}  // namespace fixed_echo_test
