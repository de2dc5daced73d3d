// Value classes of the new evaluation: axes, spectrum arithmetic, conversion, resampling,
// peak extent, Gaussian fit and the noise estimate.
#include "measuring/measure/neweval_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace neweval_values_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Builds a spectrum whose values are already linear (flag 1) on the given axis, optionally tied to
// a beam model, so tests can state expected values directly.
DopplerSpectrum Linear(const std::vector<double>& v, const ValueAxis& axis, const BeamModel* m = nullptr) {
  return DopplerSpectrum(v.data(), axis, 1, m);
}

// Reads every point through at(), so EXPECT_EQ can compare whole spectra; missing points come back
// as MISSING_VALUE.
std::vector<double> Values(const DopplerSpectrum& s) {
  std::vector<double> v;
  for (int i = 0; i < s.Count(); ++i) v.push_back(s.at(i));
  return v;
}

// The three-argument form takes a centre, a step and a count: 100 - 16 * 2 = 68 is the start, and
// 68 + 31 * 2 = 130 is the end, which is also Value(31). The flag defaults to 0.
TEST(ValueAxis, CentredAxisRunsFromSixteenStepsBelowToFifteenAbove) {
  const ValueAxis a(100.0, 2.0, 32);
  EXPECT_EQ(a.Start(), 68.0);
  EXPECT_EQ(a.End(), 130.0);
  EXPECT_EQ(a.Step(), 2.0);
  EXPECT_EQ(a.Count(), 32);
  EXPECT_EQ(a.Flag(), 0);
  EXPECT_EQ(a.Value(31), 130.0);
  // Odd counts put the centre in the middle.
  const ValueAxis odd(0.0, 1.0, 5);
  EXPECT_EQ(odd.Start(), -2.0);
  EXPECT_EQ(odd.End(), 2.0);
}

// VerticalAxis spans -8 to 8 with 41 points, so the step is 16 / 40 = 0.4. That is not exact in
// binary, hence EXPECT_DOUBLE_EQ. HorizontalAxis has step 1 and Value(60) = 30, so it starts at
// -30. Both carry flag 1, the flag that Resample gives its results.
TEST(ValueAxis, VelocityAxesOfTheProcess) {
  EXPECT_EQ(VerticalAxis.Start(), -8.0);
  EXPECT_EQ(VerticalAxis.End(), 8.0);
  EXPECT_EQ(VerticalAxis.Count(), 41);
  EXPECT_DOUBLE_EQ(VerticalAxis.Step(), 0.4);
  EXPECT_EQ(VerticalAxis.Flag(), 1);
  EXPECT_EQ(HorizontalAxis.Count(), 61);
  EXPECT_EQ(HorizontalAxis.Step(), 1.0);
  EXPECT_EQ(HorizontalAxis.Value(60), 30.0);
  EXPECT_EQ(HorizontalAxis.Flag(), 1);
}

// The four-argument form takes start, end, count and flag, unlike the centred three-argument form.
// Changing any one of the four breaks equality. A default axis has missing start and step and no
// points.
TEST(ValueAxis, EqualityComparesEveryField) {
  const ValueAxis a(-8.0, 8.0, 41, 1);
  EXPECT_TRUE(a == VerticalAxis);
  EXPECT_FALSE(ValueAxis(-8.0, 8.0, 41, 0) == VerticalAxis);
  EXPECT_FALSE(ValueAxis(-8.0, 8.0, 40, 1) == VerticalAxis);
  EXPECT_FALSE(ValueAxis(-8.0, 8.5, 41, 1) == VerticalAxis);
  const ValueAxis d;
  EXPECT_EQ(d.Start(), MISSING_VALUE);
  EXPECT_EQ(d.Step(), MISSING_VALUE);
  EXPECT_EQ(d.Count(), 0);
}

// Position is (x - start) / step. Below the start it clamps to 0. Past the end it gives Count (11
// here), one beyond the last index; exactly at the end it still gives 10.
TEST(ValueAxis, PositionIsFractionalAndClamped) {
  const ValueAxis a(0.0, 10.0, 11, 1);
  struct Case { double x, pos; } cases[] = {{-0.5, 0.0}, {0.0, 0.0}, {2.5, 2.5}, {10.0, 10.0}, {10.01, 11.0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(a.Position(c.x), c.pos) << c.x;
}

// Points hold the normal density itself, not bin integrals. Index 30 is 0 m/s on HorizontalAxis,
// giving 1/sqrt(2π). Index 31 is one standard deviation away, giving e^-0.5/sqrt(2π).
TEST(DopplerSpectrum, GaussianConstructorHasTheDensityAtItsMean) {
  const DopplerSpectrum g(1.0, 0.0, 1.0, HorizontalAxis);
  EXPECT_NEAR(g.at(30), 1.0 / std::sqrt(2.0 * kPi), 1e-15);
  EXPECT_NEAR(g.at(31), std::exp(-0.5) / std::sqrt(2.0 * kPi), 1e-15);
  EXPECT_EQ(g.Linear(), 1);
  EXPECT_EQ(g.SignalRatio(), MISSING_VALUE);
  EXPECT_EQ(g.Argmax(), 30);
}

// With flag 0 the input is read as dB and stored as 10^(dB/10 + 2). For example, 10 dB gives 1000
// and -10 dB gives 10. Missing entries stay missing, and the result is flagged linear.
TEST(DopplerSpectrum, DecibelValuesBecomeLinearHundredfold) {
  const ValueAxis axis(0.0, 1.0, 4);
  const double db[4] = {0.0, 10.0, MISSING_VALUE, -10.0};
  const DopplerSpectrum s(db, axis, 0, nullptr);
  EXPECT_EQ(s.Linear(), 1);
  EXPECT_DOUBLE_EQ(s.at(0), 100.0);
  EXPECT_DOUBLE_EQ(s.at(1), 1000.0);
  EXPECT_EQ(s.at(2), MISSING_VALUE);
  EXPECT_DOUBLE_EQ(s.at(3), 10.0);
  EXPECT_DOUBLE_EQ(s.PeakValue(), 1000.0);
}

// at() outside 0..Count-1 yields a writable slot whose writes are discarded. The stored points are
// never touched.
TEST(DopplerSpectrum, AccessOutsideTheAxisGivesMissingAndWritesDoNotStick) {
  const ValueAxis axis(0.0, 1.0, 3);
  DopplerSpectrum s = Linear({1, 2, 3}, axis);
  EXPECT_EQ(s.at(-1), MISSING_VALUE);
  s.at(3) = 42.0;
  EXPECT_EQ(s.at(3), MISSING_VALUE);
  EXPECT_EQ(s.at(99), MISSING_VALUE);
  EXPECT_EQ(Values(s), (std::vector<double>{1, 2, 3}));
}

TEST(DopplerSpectrum, PointwiseArithmeticAndMissingValues) {
  const ValueAxis axis(0.0, 1.0, 4);
  const DopplerSpectrum a = Linear({5, 1, MISSING_VALUE, 4}, axis);
  const DopplerSpectrum b = Linear({2, 3, 1, MISSING_VALUE}, axis);

  DopplerSpectrum d(a);
  // Subtract works in place and clips at zero: 1 - 3 gives 0, not -2.
  d.Subtract(b);  // a larger subtrahend gives 0, a missing side gives missing
  EXPECT_EQ(Values(d), (std::vector<double>{3, 0, MISSING_VALUE, MISSING_VALUE}));

  // Added is asymmetric. A missing receiver point stays missing (index 2), while a missing
  // argument point leaves the receiver's value (index 3).
  EXPECT_EQ(Values(a.Added(b)), (std::vector<double>{7, 4, MISSING_VALUE, 4}));
  // Multiplied gives missing when either side is missing.
  EXPECT_EQ(Values(a.Multiplied(b)), (std::vector<double>{10, 3, MISSING_VALUE, MISSING_VALUE}));
  EXPECT_EQ(Values(a.Scaled(2.0)), (std::vector<double>{10, 2, MISSING_VALUE, 8}));
  EXPECT_EQ(Values(a), (std::vector<double>{5, 1, MISSING_VALUE, 4}));  // copying forms

  DopplerSpectrum p(a);
  // Power squares each present point in place, leaving missing points alone.
  p.Power(2.0);
  EXPECT_EQ(Values(p), (std::vector<double>{25, 1, MISSING_VALUE, 16}));
}

// Spectra whose axes differ in step or in flag are not combined. The receiver comes back unchanged
// and no error is reported.
TEST(DopplerSpectrum, OperationsOnDifferentAxesDoNothing) {
  const DopplerSpectrum a = Linear({5, 1, 2}, ValueAxis(0.0, 1.0, 3));
  const DopplerSpectrum other = Linear({1, 1, 1}, ValueAxis(0.0, 2.0, 3));
  const DopplerSpectrum velocity = Linear({1, 1, 1}, ValueAxis(0.0, 1.0, 3, 1));
  for (const DopplerSpectrum* o : {&other, &velocity}) {
    EXPECT_EQ(Values(a.Added(*o)), Values(a));
    EXPECT_EQ(Values(a.Multiplied(*o)), Values(a));
    DopplerSpectrum d(a);
    d.Subtract(*o);
    EXPECT_EQ(Values(d), Values(a));
  }
}

TEST(DopplerSpectrum, NormaliseKeepsTheSumAndZeroesSmallTotals) {
  const ValueAxis axis(0.0, 1.0, 3);
  DopplerSpectrum s = Linear({2, 6, 0}, axis);
  // Each point is divided by the total 8, as in 2 → 0.25, yet Sum() still reports the total from
  // before normalising.
  s.Normalise();
  EXPECT_EQ(s.Sum(), 8.0);
  EXPECT_EQ(Values(s), (std::vector<double>{0.25, 0.75, 0.0}));

  // A total of 1 is treated as too small. Present points become 0, the missing point stays
  // missing, and Sum() reports 1.
  DopplerSpectrum small = Linear({0.5, 0.5, MISSING_VALUE}, axis);
  small.Normalise();
  EXPECT_EQ(small.Sum(), 1.0);
  EXPECT_EQ(Values(small), (std::vector<double>{0.0, 0.0, MISSING_VALUE}));
}

TEST(DopplerSpectrum, ArgmaxTakesTheFirstLargest) {
  const ValueAxis axis(0.0, 1.0, 5);
  // When two points tie at 4, the first, index 1, wins. A single-point spectrum returns 0.
  EXPECT_EQ(Linear({1, 4, 2, 4, 0}, axis).Argmax(), 1);
  EXPECT_EQ(Linear({7}, ValueAxis(0.0, 1.0, 1)).Argmax(), 0);
}

TEST(DopplerSpectrum, FrequencyAndVelocityConvertBothWays) {
  BeamModel m;
  m.f0 = 4500.0;
  m.c = 340.0;
  const DopplerSpectrum s(1.0, 0.0, 1.0, ValueAxis(4500.0, 5.0, 32));
  // `s` only supplies Gaussian values; the model needed for conversion is attached through the raw
  // constructor.
  const DopplerSpectrum withModel(Values(s).data(), ValueAxis(4500.0, 5.0, 32), 1, &m);
  EXPECT_DOUBLE_EQ(withModel.VelocityToFrequency(0.0), 4500.0);
  // VelocityToFrequency is f0 * (c + v) / (c - v), so 10 m/s gives 4500 * 350 / 330.
  EXPECT_DOUBLE_EQ(withModel.VelocityToFrequency(10.0), 4500.0 * 350.0 / 330.0);
  // FrequencyToVelocity inverts it as c * (f - f0) / (f + f0). The round trip holds for negative,
  // zero and positive velocities.
  for (double v : {-7.5, -1.0, 0.0, 0.3, 12.0})
    EXPECT_NEAR(FrequencyToVelocity(withModel.VelocityToFrequency(v), 4500.0, 340.0), v, 1e-12) << v;
}

// ---- Peak extent and fit ----------------------------------------------------------------

TEST(PeakExtent, StopsAtTheThresholdPointOrAtANonPositiveValue) {
  // The peak is 100 at index 4. At -3 dB the threshold is 100 * 10^-0.3 ≈ 50.1.
  const ValueAxis axis(0.0, 1.0, 9);
  //                              0  1   2   3    4   5   6  7  8
  const DopplerSpectrum s = Linear({5, 0, 30, 60, 100, 50, 20, 10, 5}, axis);
  int lo = -1, hi = -1;
  PeakExtent(s, 4, -3.0, lo, hi);  // threshold 50.1: the first point at or below it is included
  EXPECT_EQ(lo, 3 - 1);            // 60 > 50.1, 30 <= 50.1 stops at 2
  // On the right, 50 at index 5 is already at or below 50.1, so the extent ends there and includes
  // it.
  EXPECT_EQ(hi, 5);
  // At -30 dB the threshold is 0.1. Moving left, the 0 at index 1 halts the walk and is not
  // included, so lo stays 2. On the right nothing falls below 0.1, so the axis end, 8, bounds hi.
  PeakExtent(s, 4, -30.0, lo, hi);  // far threshold: the zero at 1 stops the left side
  EXPECT_EQ(lo, 2);
  EXPECT_EQ(hi, 8);
}

TEST(GaussFit, PureGaussianIsFittedExactly) {
  // An index of -1 lets the fit start from the maximum. All three cases, including the 0.4 step of
  // VerticalAxis, recover area, mean and variance to 1e-9.
  struct Case { ValueAxis axis; double area, mean, variance; } cases[] = {
      {HorizontalAxis, 2.0, 3.3, 4.0},
      {HorizontalAxis, 0.7, -11.6, 9.0},
      {VerticalAxis, 1.5, 0.9, 0.5},
  };
  for (const auto& c : cases) {
    const DopplerSpectrum g(c.area, c.mean, c.variance, c.axis);
    GaussFit fit;
    ASSERT_EQ(GaussFitPeak(g, -1, -4.3, fit), 0);
    EXPECT_NEAR(fit.mean, c.mean, 1e-9);
    EXPECT_NEAR(fit.variance, c.variance, 1e-9);
    EXPECT_NEAR(fit.area, c.area, 1e-9);
  }
}

TEST(GaussFit, MeanOutsideTheAxisGivesMissing) {
  const DopplerSpectrum g(1.0, 32.0, 4.0, HorizontalAxis);  // rising to the last point
  GaussFit fit;
  // A return of 0 does not mean a usable fit. Here the peak lies beyond the last point at 30 m/s,
  // so all three fields are set to missing.
  ASSERT_EQ(GaussFitPeak(g, -1, -4.3, fit), 0);
  EXPECT_EQ(fit.mean, MISSING_VALUE);
  EXPECT_EQ(fit.variance, MISSING_VALUE);
  EXPECT_EQ(fit.area, MISSING_VALUE);
}

TEST(GaussFit, EmptySpectrumGivesMissing) {
  // A zero-count spectrum overwrites the earlier mean of 7 with missing, still returning 0.
  const DopplerSpectrum empty(nullptr, ValueAxis(0.0, 1.0, 0), 1, nullptr);
  GaussFit fit;
  fit.mean = 7.0;
  EXPECT_EQ(GaussFitPeak(empty, -1, -4.3, fit), 0);
  EXPECT_EQ(fit.mean, MISSING_VALUE);
}

TEST(GaussFit, ShortExtentFallsBackToTheMaximum) {
  // The Gaussian peaks at index 20 (-10 m/s). Index 45 is 15 m/s.
  std::vector<double> v = Values(DopplerSpectrum(3.0, -10.0, 4.0, HorizontalAxis));
  v[45] = 0.2;  // an isolated spike at 15 m/s with zero neighbours
  v[44] = v[46] = 0.0;
  const DopplerSpectrum s = Linear(v, HorizontalAxis);
  GaussFit fit;
  // Starting at 45, the extent is cut short by the zeros at 44 and 46. The fit therefore moves to
  // the maximum at index 20 and recovers the Gaussian exactly.
  ASSERT_EQ(GaussFitPeak(s, 45, -4.3, fit), 0);
  EXPECT_NEAR(fit.mean, -10.0, 1e-9);
  EXPECT_NEAR(fit.variance, 4.0, 1e-9);
}

TEST(GaussFit, ZeroVelocityPointNeverTakesPart) {
  std::vector<double> v = Values(DopplerSpectrum(2.0, 0.5, 9.0, HorizontalAxis));
  // Index 30 is 0 m/s. Despite lying inside the extent started at index 28 (-2 m/s), its boosted
  // value leaves the fit exact, so that point is left out of the fit.
  v[30] *= 1.4;  // fixed echo at 0 m/s, still inside the extent
  const DopplerSpectrum s = Linear(v, HorizontalAxis);
  GaussFit fit;
  ASSERT_EQ(GaussFitPeak(s, 28, -4.3, fit), 0);
  EXPECT_NEAR(fit.mean, 0.5, 1e-9);
  EXPECT_NEAR(fit.variance, 9.0, 1e-9);
  EXPECT_NEAR(fit.area, 2.0, 1e-9);
}

TEST(GaussFit, AtVelocityUsesTheNearestPointOrTheMaximum) {
  // Two peaks: a big one at -12 and a small one at 8.
  std::vector<double> v = Values(DopplerSpectrum(5.0, -12.0, 2.0, HorizontalAxis));
  // The second Gaussian is added point by point, so the peaks sit at index 18 (-12 m/s) and index
  // 38 (8 m/s).
  const DopplerSpectrum small(1.0, 8.0, 2.0, HorizontalAxis);
  for (int i = 0; i < 61; ++i) v[size_t(i)] += small.at(i);
  const DopplerSpectrum s = Linear(v, HorizontalAxis);
  GaussFit fit;
  // 7.8 m/s maps to the nearest point, index 38, so the small peak is fitted.
  ASSERT_EQ(GaussFitAtVelocity(s, 7.8, -4.3, fit), 0);
  EXPECT_NEAR(fit.mean, 8.0, 0.01);
  // A missing velocity makes the fit use the maximum instead.
  ASSERT_EQ(GaussFitAtVelocity(s, MISSING_VALUE, -4.3, fit), 0);
  EXPECT_NEAR(fit.mean, -12.0, 0.01);

  std::vector<double> z = v;
  z[38] = 0.0;  // nothing at the asked velocity: fit at the maximum
  ASSERT_EQ(GaussFitAtVelocity(Linear(z, HorizontalAxis), 8.1, -4.3, fit), 0);
  EXPECT_NEAR(fit.mean, -12.0, 0.01);
}

// ---- Resampling -------------------------------------------------------------------------

struct Beam {
  // The model's f0, c, centre and step match the axis, and the zenith is stored in radians.
  BeamModel model;
  ValueAxis axis;
  // The axis is 32 frequency points centred on 4500 Hz with the given step in Hz.
  Beam(double zenithDeg, double step = 5.0) : axis(4500.0, step, 32) {
    model.f0 = 4500.0;
    model.c = 340.0;
    model.centre = 4500.0;
    model.step = step;
    model.zenith = zenithDeg * kPi / 180.0;
  }
  // This gives the radial velocity of source point i. For example, 4420 Hz gives 340 * (-80) /
  // 8920 ≈ -3.05 m/s.
  double Velocity(int i) const { return FrequencyToVelocity(axis.Value(i), model.f0, model.c); }
};

TEST(Resample, MissingOutsideTheConvertedSourcePoints) {
  const Beam b(0.0);
  std::vector<double> v(32, 1.0);
  DopplerSpectrum s = Linear(v, b.axis, &b.model);
  s.Resample(VerticalAxis, 0.0);
  const double first = b.Velocity(0), last = b.Velocity(31);
  ASSERT_EQ(s.Count(), 41);
  EXPECT_EQ(s.Axis().Flag(), 1);
  for (int k = 0; k < 41; ++k) {
    const double t = VerticalAxis.Value(k);
    // The kept interval is half-open. A target equal to the first converted velocity is already
    // missing, while one equal to the last is still filled.
    if (t <= first || t > last)
      EXPECT_EQ(s.at(k), MISSING_VALUE) << t;
    else
      EXPECT_NEAR(s.at(k), 1.0, 1e-12) << t;
  }
}

TEST(Resample, ReproducesLinearDataAwayFromTheEnds) {
  const Beam b(0.0);
  std::vector<double> v;
  for (int i = 0; i < 32; ++i) v.push_back(10.0 + 2.0 * b.Velocity(i));
  DopplerSpectrum s = Linear(v, b.axis, &b.model);
  s.Resample(VerticalAxis, 0.0);
  int checked = 0;
  for (int k = 0; k < 41; ++k) {
    const double t = VerticalAxis.Value(k);
    // The first and last source intervals are skipped, since there the interpolation does not
    // follow the straight line.
    if (t < b.Velocity(1) || t > b.Velocity(30)) continue;  // end slopes are flat
    EXPECT_NEAR(s.at(k), 10.0 + 2.0 * t, 1e-9) << t;
    ++checked;
  }
  EXPECT_GT(checked, 5);
}

TEST(Resample, MonotoneStepDoesNotOvershoot) {
  const Beam b(0.0);
  std::vector<double> v(32, 0.0);
  for (int i = 16; i < 32; ++i) v[size_t(i)] = 1.0;
  DopplerSpectrum s = Linear(v, b.axis, &b.model);
  s.Resample(VerticalAxis, 0.0);
  double prev = -1.0;
  for (int k = 0; k < 41; ++k) {
    if (s.at(k) == MISSING_VALUE) continue;
    EXPECT_GE(s.at(k), 0.0);
    EXPECT_LE(s.at(k), 1.0);
    // Values stay within [0, 1] and never fall as velocity rises, so the interpolation adds no
    // overshoot at the jump at index 16 (0 m/s).
    EXPECT_GE(s.at(k), prev);
    prev = s.at(k);
  }
}

TEST(Resample, PeakIsFlatAtItsTopAndNeverExceeded) {
  const Beam b(0.0, 2.0);  // 2 Hz per point: velocity steps of about 0.15 m/s
  std::vector<double> v(32, 0.0);
  v[16] = 1.0;
  v[17] = 0.5;
  DopplerSpectrum s = Linear(v, b.axis, &b.model);
  // The target axis runs from -1 to 1 in 0.01 m/s steps, much finer than the source points.
  const ValueAxis fine(-1.0, 1.0, 201, 1);
  s.Resample(fine, 0.0);
  for (int k = 0; k < fine.Count(); ++k) {
    if (s.at(k) == MISSING_VALUE) continue;
    EXPECT_LE(s.at(k), 1.0 + 1e-12) << fine.Value(k);
    EXPECT_GE(s.at(k), 0.0);
  }
}

TEST(Resample, ObliqueBeamGivesTheHorizontalComponentAndLeavesResampledAlone) {
  const Beam b(30.0, 10.0);
  // A narrow peak at the Doppler frequency of 1 m/s radial velocity.
  const double fPeak = 4500.0 * (340.0 + 1.0) / (340.0 - 1.0);
  std::vector<double> v;
  for (int i = 0; i < 32; ++i) {
    const double d = (b.axis.Value(i) - fPeak) / 12.0;
    v.push_back(100.0 * std::exp(-d * d));
  }
  DopplerSpectrum s = Linear(v, b.axis, &b.model);
  s.Resample(HorizontalAxis, 0.0);
  // With zenith 30° and no vertical velocity, the horizontal value is radial / sin 30° = 1 / 0.5 =
  // 2 m/s.
  EXPECT_EQ(HorizontalAxis.Value(s.Argmax()), 2.0);  // 1 m/s / sin 30 degrees
  const std::vector<double> once = Values(s);
  // A spectrum already on a flag-1 axis is left exactly as it was, keeping 61 points rather than
  // taking VerticalAxis's 41.
  s.Resample(VerticalAxis, 0.0);  // already on a velocity axis: unchanged
  EXPECT_EQ(Values(s), once);
  EXPECT_EQ(s.Count(), 61);

  // A vertical velocity of 1 m/s removes the whole radial velocity.
  DopplerSpectrum t = Linear(v, b.axis, &b.model);
  // The vertical part removed along the beam is w * cos 30° = 1, so (1 - 1) / sin 30° puts the
  // peak at 0.
  t.Resample(HorizontalAxis, 1.0 / std::cos(30.0 * kPi / 180.0));
  EXPECT_EQ(HorizontalAxis.Value(t.Argmax()), 0.0);
}

// ---- Noise estimate ---------------------------------------------------------------------

TEST(RankLineNoise, FlatNoiseUnderAPeakIsTheFloor) {
  const ValueAxis axis(4500.0, 5.0, 32);
  BeamModel m;
  std::vector<double> v(32, 3.0);
  v[10] = 80.0;
  const DopplerSpectrum s = Linear(v, axis, &m);
  // The noise spectrum keeps the input's axis and model pointer and is linear.
  const DopplerSpectrum n = RankLineNoise(s);
  EXPECT_EQ(n.Axis(), axis);
  EXPECT_EQ(n.Model(), &m);
  EXPECT_EQ(n.Linear(), 1);
  // The floor of 3 is returned at every point, including under the spike of 80 at index 10.
  for (int i = 0; i < 32; ++i) EXPECT_NEAR(n.at(i), 3.0, 1e-12) << i;
}

TEST(RankLineNoise, SlopedNoiseFollowsTheSlopeAndZerosStayZero) {
  const ValueAxis axis(0.0, 1.0, 32);
  std::vector<double> v;
  for (int i = 0; i < 32; ++i) v.push_back(1.0 + 0.1 * i);
  const DopplerSpectrum n = RankLineNoise(Linear(v, axis));
  // Point 0 stands in for the largest entry: the line lies close to the data.
  for (int i = 0; i < 32; ++i) EXPECT_NEAR(n.at(i), v[size_t(i)], 0.35) << i;
  EXPECT_LT(n.at(0), n.at(31));

  // An all-zero input gives an all-zero noise estimate.
  const DopplerSpectrum z = RankLineNoise(Linear(std::vector<double>(32, 0.0), axis));
  for (int i = 0; i < 32; ++i) EXPECT_EQ(z.at(i), 0.0);
}

}  // namespace

}  // namespace neweval_values_test
