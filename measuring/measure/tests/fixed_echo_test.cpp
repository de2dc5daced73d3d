// Fixed-echo removal of the new evaluation on synthetic gate rows: a zero-Doppler echo beside
// a wind peak, as the averaged spectra hold them (dB, noise included).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>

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
