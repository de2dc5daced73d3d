// Value classes of the new evaluation (see neweval_values.h).
#include "measuring/measure/neweval_values.h"

#include <algorithm>
#include <cmath>
#include <numeric>

// VerticalAxis steps 0.4 m/s (16 / 40) and HorizontalAxis 1 m/s (60 / 60); both carry flag 1, so
// Resample leaves spectra already on them unchanged.
constinit const ValueAxis VerticalAxis(-8.0, 8.0, 41, 1);
constinit const ValueAxis HorizontalAxis(-30.0, 30.0, 61, 1);

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Exact equality only, unlike IsMissing's 1e-7 tolerance in result.h.
bool Missing(double x) { return x == MISSING_VALUE; }

}  // namespace

// Linear in x inside the axis: on VerticalAxis (start -8, step 0.4), x = 0 gives (0 + 8) / 0.4 =
// 20. A zero step (fewer than two points) gives 0.0 inside the range.
double ValueAxis::Position(double x) const {
  if (x < start_) return 0.0;
  if (x <= end_) return step_ != 0.0 ? (x - start_) / step_ : 0.0;
  return double(count_);
}

// Inverse of VelocityToFrequency: v = c (f - f0) / (f + f0). For example, f0 = 1000, f = 1010 and
// c = 340 give 10 * 340 / 2010 ≈ 1.69. A zero denominator yields MISSING_VALUE.
double FrequencyToVelocity(double f, double f0, double c) {
  const double d = f + f0;
  if (d == 0.0) return MISSING_VALUE;
  return (f - f0) * c / d;
}

// ---- DopplerSpectrum --------------------------------------------------------------------

DopplerSpectrum::DopplerSpectrum(double area, double mean, double variance, const ValueAxis& axis)
    : values_(size_t(axis.Count()), 0.0), axis_(axis), linear_(1) {
  // Normalised so the points sample a Gaussian whose integral is area: area 1 and variance 1 give
  // 1/sqrt(2π) ≈ 0.399 at the mean. A variance of zero or below leaves every point 0.0.
  const double norm = variance > 0.0 ? area / std::sqrt(kTwoPi * variance) : 0.0;
  for (int i = 0; i < axis.Count(); ++i) {
    const double x = axis.Value(i) - mean;
    values_[size_t(i)] = variance > 0.0 ? norm * std::exp(-x * x / (2.0 * variance)) : 0.0;
  }
  // peakValue_ is fixed here at construction; Scale, Add and the other operations do not update it
  // later.
  peakValue_ = values_.empty() ? MISSING_VALUE : values_[size_t(Argmax())];
}

DopplerSpectrum::DopplerSpectrum(const double* values, const ValueAxis& axis, uint8_t linear,
                                 const BeamModel* model)
    : values_(values, values + axis.Count()), axis_(axis), linear_(linear ? 1 : 0), model_(model) {
  // Conversion must come first, since Multiply, Add and Subtract do nothing on dB spectra.
  ToLinear();
  peakValue_ = values_.empty() ? MISSING_VALUE : values_[size_t(Argmax())];
}

DopplerSpectrum::DopplerSpectrum(const double* values, const DopplerSpectrum& reference,
                                 const ValueAxis& axis, uint8_t linear, const BeamModel* model)
    : values_(values, values + axis.Count()), axis_(axis), linear_(linear ? 1 : 0), model_(model) {
  ToLinear();
  // The reference is used only when it has the same axis and is linear; otherwise Subtract returns
  // and the values stay unsubtracted.
  Subtract(reference);
  peakValue_ = values_.empty() ? MISSING_VALUE : values_[size_t(Argmax())];
}

// outside_ is not copied, so every copy starts with its own MISSING_VALUE cell for out-of-range
// writes through at().
DopplerSpectrum::DopplerSpectrum(const DopplerSpectrum& o)
    : values_(o.values_), axis_(o.axis_), linear_(o.linear_), sum_(o.sum_),
      signalRatio_(o.signalRatio_), peakValue_(o.peakValue_), model_(o.model_) {}

DopplerSpectrum& DopplerSpectrum::operator=(const DopplerSpectrum& o) {
  if (this != &o) {
    values_ = o.values_;
    axis_ = o.axis_;
    linear_ = o.linear_;
    sum_ = o.sum_;
    signalRatio_ = o.signalRatio_;
    peakValue_ = o.peakValue_;
    model_ = o.model_;
  }
  return *this;
}

DopplerSpectrum::~DopplerSpectrum() {
  // A stale pointer to a destroyed spectrum then reads missing values rather than data.
  std::fill(values_.begin(), values_.end(), MISSING_VALUE);
  axis_ = ValueAxis();
}

double& DopplerSpectrum::at(int i) {
  if (i < 0 || i >= Count()) {
    outside_ = MISSING_VALUE;  // a write through it must not stick
    return outside_;
  }
  return values_[size_t(i)];
}

double DopplerSpectrum::at(int i) const {
  if (i < 0 || i >= Count()) return MISSING_VALUE;
  return values_[size_t(i)];
}

// Converts dB to linear with a factor 100, so 10 dB becomes 10^1 * 100 = 1000. Missing values stay
// missing, and the flag makes a second call a no-op.
void DopplerSpectrum::ToLinear() {
  if (linear_) return;
  for (double& v : values_)
    if (!Missing(v)) v = std::pow(10.0, v / 10.0) * 100.0;
  linear_ = 1;
}

void DopplerSpectrum::Scale(double k) {
  for (double& v : values_) {
    if (Missing(v)) continue;
    v = linear_ ? v * k : v + std::log10(k);
  }
}

void DopplerSpectrum::Power(double k) {
  for (double& v : values_)
    if (!Missing(v)) v = std::pow(v, k);
}

void DopplerSpectrum::Multiply(const DopplerSpectrum& o) {
  // Equal axes imply equal counts, so indexing o.values_ by this spectrum's size stays in range. A
  // missing point on either side makes the product missing.
  if (axis_ != o.axis_ || !linear_ || !o.linear_) return;
  for (size_t i = 0; i < values_.size(); ++i) {
    const double w = o.values_[i];
    values_[i] = Missing(values_[i]) || Missing(w) ? MISSING_VALUE : values_[i] * w;
  }
}

void DopplerSpectrum::Add(const DopplerSpectrum& o) {
  if (axis_ != o.axis_ || !linear_ || !o.linear_) return;
  for (size_t i = 0; i < values_.size(); ++i) {
    const double w = o.values_[i];
    // Unlike Multiply, a missing point in o leaves this spectrum's value as it was.
    if (!Missing(values_[i]) && !Missing(w)) values_[i] += w;
  }
}

void DopplerSpectrum::Subtract(const DopplerSpectrum& o) {
  if (axis_ != o.axis_ || !linear_ || !o.linear_) return;
  for (size_t i = 0; i < values_.size(); ++i) {
    const double w = o.values_[i];
    if (Missing(values_[i]) || Missing(w)) {
      values_[i] = MISSING_VALUE;
    } else {
      const double d = values_[i] - w;
      values_[i] = d < 0.0 ? 0.0 : d;
    }
  }
}

DopplerSpectrum DopplerSpectrum::Multiplied(const DopplerSpectrum& o) const {
  DopplerSpectrum r(*this);
  r.Multiply(o);
  return r;
}

DopplerSpectrum DopplerSpectrum::Scaled(double k) const {
  DopplerSpectrum r(*this);
  r.Scale(k);
  return r;
}

DopplerSpectrum DopplerSpectrum::Added(const DopplerSpectrum& o) const {
  DopplerSpectrum r(*this);
  r.Add(o);
  return r;
}

// The total covers non-missing values only: values 2, 3, 5 give sum 10 and become 0.2, 0.3, 0.5. A
// total of 1.0 or less scales by 0 instead. sum_ keeps the total from before scaling.
void DopplerSpectrum::Normalise() {
  double sum = 0.0;
  for (double v : values_)
    if (!Missing(v)) sum += v;
  Scale(sum > 1.0 ? 1.0 / sum : 0.0);
  sum_ = sum;
}

// Strict > keeps the first of equal maxima. MISSING_VALUE is very negative, so a missing point
// wins only when every point is missing.
int DopplerSpectrum::Argmax() const {
  if (values_.size() < 2) return 0;
  size_t best = 0;
  for (size_t i = 1; i < values_.size(); ++i)
    if (values_[i] > values_[best]) best = i;
  return int(best);
}

// Inverse of FrequencyToVelocity using the beam's f0 and c: f = f0 (c + v) / (c - v). Without a
// model the result is missing.
double DopplerSpectrum::VelocityToFrequency(double v) const {
  if (model_ == nullptr || model_->c - v == 0.0) return MISSING_VALUE;
  return model_->f0 * (model_->c + v) / (model_->c - v);
}

void DopplerSpectrum::Resample(const ValueAxis& target, double w) {
  // A velocity axis (flag 1) or a spectrum without a model returns with values and axis unchanged.
  if (axis_.Flag() == 1 || model_ == nullptr) return;
  const int n = Count();
  const int m = target.Count();
  std::vector<double> out(size_t(m), MISSING_VALUE);
  // With fewer than two source points nothing is interpolated, and the result is all missing on
  // the target axis.
  if (n >= 2) {
    // Source points as velocities; oblique beams give the horizontal part along the beam.
    std::vector<double> v(static_cast<size_t>(n));
    const double z = model_->zenith;
    const bool oblique = z > 1e-6;
    for (int i = 0; i < n; ++i) {
      double vi = FrequencyToVelocity(axis_.Value(i), model_->f0, model_->c);
      // Removes the vertical part cos z * w from the radial velocity and projects the rest onto
      // the horizontal. For example, z = π/6, radial 1 and w = 0 give 1 / 0.5 = 2.
      if (oblique) vi = (vi - std::cos(z) * w) / std::sin(z);
      v[size_t(i)] = vi;
    }
    const std::vector<double>& y = values_;
    // Secant slopes between neighbouring converted points. Two points at the same velocity give
    // slope 0 rather than a division by zero.
    std::vector<double> d(size_t(n - 1));
    for (int i = 0; i + 1 < n; ++i) {
      const double h = v[size_t(i + 1)] - v[size_t(i)];
      d[size_t(i)] = h != 0.0 ? (y[size_t(i + 1)] - y[size_t(i)]) / h : 0.0;
    }
    // Derivatives of the monotone cubic: weighted harmonic mean, flat at extrema and ends.
    std::vector<double> slope(size_t(n), 0.0);
    for (int i = 1; i + 1 < n; ++i) {
      const double d0 = d[size_t(i - 1)], d1 = d[size_t(i)];
      // A sign change or a zero secant marks a local extremum, where the slope stays 0 so the
      // curve does not overshoot.
      if (d0 * d1 <= 0.0) continue;
      const double h0 = v[size_t(i)] - v[size_t(i - 1)], h1 = v[size_t(i + 1)] - v[size_t(i)];
      const double den = (2.0 * h0 + h1) * d0 + (h0 + 2.0 * h1) * d1;
      slope[size_t(i)] = den != 0.0 ? 3.0 * (h0 + h1) * d0 * d1 / den : 0.0;
    }
    // One forward scan serves all target points, which relies on the converted velocities and the
    // target values both ascending. j ends as the first source point at or above t.
    int j = 0;
    for (int k = 0; k < m; ++k) {
      const double t = target.Value(k);
      while (j < n && v[size_t(j)] < t) ++j;
      // Such targets stay MISSING_VALUE; a target equal to the first source point also lands here,
      // with j == 0.
      if (j >= n || j == 0) continue;  // outside the converted source points
      const double h = v[size_t(j)] - v[size_t(j - 1)];
      const double s = (t - v[size_t(j - 1)]) / h;
      // Cubic Hermite basis on s in 0..1: h00 and h01 weight the end values, h10 and h11 the end
      // slopes scaled by h. At s = 0 the result is y[j-1], at s = 1 it is y[j].
      const double h00 = (2.0 * s - 3.0) * s * s + 1.0;
      const double h10 = ((s - 2.0) * s + 1.0) * s;
      const double h01 = (3.0 - 2.0 * s) * s * s;
      const double h11 = s * s * (s - 1.0);
      double r = h00 * y[size_t(j - 1)] + h10 * h * slope[size_t(j - 1)] + h01 * y[size_t(j)] +
                 h11 * h * slope[size_t(j)];
      // Negative interpolated power is clipped to zero.
      if (r < 0.0) r = 0.0;
      out[size_t(k)] = r;
    }
  }
  values_.swap(out);
  // The new axis carries flag 1, so a later Resample on this spectrum returns at once.
  axis_ = ValueAxis(target.Start(), target.End(), target.Count(), 1);
}

// ---- Peak extent and fit ----------------------------------------------------------------

void PeakExtent(const DopplerSpectrum& s, int k, double thresholdDb, int& lo, int& hi) {
  const int n = s.Count();
  lo = hi = k;
  if (k < 0 || k >= n) return;
  // thresholdDb is relative to value[k]: -10 dB gives one tenth of value[k].
  const double threshold = std::pow(10.0, thresholdDb / 10.0) * s.at(k);
  // Each side walks outward while the next point is positive, takes in the first point at or below
  // the threshold and then stops. A zero, negative or missing neighbour ends the walk before it is
  // included. A k outside the spectrum leaves lo = hi = k.
  while (lo >= 1 && s.at(lo - 1) > 0.0) {
    --lo;
    if (s.at(lo) <= threshold) break;
  }
  while (hi < n - 1 && s.at(hi + 1) > 0.0) {
    ++hi;
    if (s.at(hi) <= threshold) break;
  }
}

namespace {

// 3×3 determinant by the rule of Sarrus, used for Cramer's rule below.
double Det3(const double m[3][3]) {
  return m[0][0] * m[1][1] * m[2][2] + m[0][1] * m[1][2] * m[2][0] + m[0][2] * m[1][0] * m[2][1] -
         m[0][2] * m[1][1] * m[2][0] - m[0][0] * m[1][2] * m[2][1] - m[0][1] * m[1][0] * m[2][2];
}

}  // namespace

int GaussFitPeak(const DopplerSpectrum& s, int k, double thresholdDb, GaussFit& out) {
  // The fit takes logarithms of power, which only a linear spectrum provides; out stays untouched.
  if (!s.Linear()) return -1;
  GaussFit fit;
  const int n = s.Count();
  if (n == 0) {
    out = fit;
    return 0;
  }
  int lo = 0, hi = 0;
  if (k >= 0 && k <= n - 1)
    PeakExtent(s, k, thresholdDb, lo, hi);
  else
    PeakExtent(s, s.Argmax(), thresholdDb, lo, hi);
  // A peak narrower than three points cannot fix a parabola, so the fit falls back to the extent
  // around the maximum.
  if (hi - lo + 1 < 3) PeakExtent(s, s.Argmax(), thresholdDb, lo, hi);

  const ValueAxis axis = s.Axis();
  double S0 = 0, Sx = 0, Sxx = 0, Sx3 = 0, Sx4 = 0, Sy = 0, Sxy = 0, Sxxy = 0;
  for (int i = lo; i <= hi; ++i) {
    const double x = axis.Start() + lo * axis.Step() + (i - lo) * axis.Step();
    if (std::fabs(x) <= 0.01) continue;  // the zero-velocity point carries the fixed echo
    const double v = s.at(i);
    // The fit is a parabola through log power, ln y = c0 + c1 x + c2 x². Non-positive powers enter
    // as -300.
    const double y = v > 0.0 ? std::log(v) : -300.0;
    const double xx = x * x;
    S0 += 1.0;
    Sx += x;
    Sxx += xx;
    Sx3 += xx * x;
    Sx4 += xx * xx;
    Sy += y;
    Sxy += x * y;
    Sxxy += xx * y;
  }
  // Normal equations of the least-squares parabola, with unknowns ordered c2, c1, c0. mc, mb and
  // ma each replace one column by the right side, so Dc/D, Db/D and Da/D are c2, c1 and c0.
  const double m[3][3] = {{Sx4, Sx3, Sxx}, {Sx3, Sxx, Sx}, {Sxx, Sx, S0}};
  const double r[3] = {Sxxy, Sxy, Sy};
  double mc[3][3], mb[3][3], ma[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      mc[i][j] = j == 0 ? r[i] : m[i][j];
      mb[i][j] = j == 1 ? r[i] : m[i][j];
      ma[i][j] = j == 2 ? r[i] : m[i][j];
    }
  const double D = Det3(m), Dc = Det3(mc), Db = Det3(mb), Da = Det3(ma);
  if (std::fabs(Dc) >= 1e-6 && std::fabs(D) >= 1e-6) {
    // From ln y = ln P - (x - mean)² / (2 variance): c2 = -1/(2 variance) and c1 = mean/variance.
    // Hence mean = -c1/(2 c2), variance = -1/(2 c2), and peak is the parabola's value at the mean.
    // Near-zero determinants leave the fit missing.
    const double mean = -Db / (2.0 * Dc);
    const double variance = -D / (2.0 * Dc);
    const double peak = std::exp(Da / D + (Db / D) * mean + (Dc / D) * mean * mean);
    // A mean outside the axis leaves all three fields missing. The area uses |variance|, so an
    // upward parabola still gives a finite area.
    if (mean >= axis.Start() && mean <= axis.End()) {
      fit.mean = mean;
      fit.variance = variance;
      fit.area = peak * std::sqrt(std::fabs(variance)) * std::sqrt(kTwoPi);
    }
  }
  out = fit;
  return 0;
}

int GaussFitAtVelocity(const DopplerSpectrum& s, double x, double thresholdDb, GaussFit& out) {
  if (x == MISSING_VALUE) return GaussFitPeak(s, -1, thresholdDb, out);
  const ValueAxis axis = s.Axis();
  int k = 0;
  while (std::fabs(x - axis.Value(k)) >= axis.Step() / 2.0 && k < axis.Count() - 1) ++k;
  // A point without positive power sends the fit to the maximum instead.
  return GaussFitPeak(s, s.at(k) > 0.0 ? k : -1, thresholdDb, out);
}

// ---- Noise estimate ---------------------------------------------------------------------

DopplerSpectrum RankLineNoise(const DopplerSpectrum& s) {
  const int n = s.Count();
  const ValueAxis axis = s.Axis();
  std::vector<double> zeros(size_t(n), 0.0);
  // The estimate starts as zeros on s's axis and model, so an empty or all-zero spectrum returns
  // zeros.
  DopplerSpectrum est(zeros.data(), axis, 1, s.Model());
  if (n == 0) return est;

  // Missing points count as zero power in the ranking and the fit.
  auto value = [&s](int i) {
    const double v = s.at(i);
    return v == MISSING_VALUE ? 0.0 : v;
  };
  // Indices by value, largest first; ties keep their order.
  std::vector<int> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return value(a) > value(b); });
  // The first entry stands for point 0, the others for themselves.
  std::vector<double> xs(static_cast<size_t>(n)), ys(static_cast<size_t>(n));
  xs[0] = 0.0;
  ys[0] = value(0);
  for (int i = 1; i < n; ++i) {
    xs[size_t(i)] = order[size_t(i)];
    ys[size_t(i)] = value(order[size_t(i)]);
  }
  std::vector<double> running(static_cast<size_t>(n));
  double acc = 0.0;
  // running[k] is the sum of ys[0..k], the k+1 leading ranked values.
  for (int i = 0; i < n; ++i) running[size_t(i)] = acc += ys[size_t(i)];
  int last = -1;
  // Scanning from the end, finds the last rank where 1.3 times the mean of ys[0..k] still exceeds
  // ys[k]. The line is fitted through ranks 0..last only.
  for (int k = n - 1; k >= 0; --k) {
    if (1.3 * running[size_t(k)] / (k + 1) > ys[size_t(k)]) {
      last = k;
      break;
    }
  }
  // An all-zero spectrum has no noise above zero: the estimate stays zero.
  if (last < 0) return est;
  const double cnt = last + 1;
  double Sx = 0, Sy = 0, Sxx = 0, Sxy = 0;
  for (int i = 0; i <= last; ++i) {
    Sx += xs[size_t(i)];
    Sy += ys[size_t(i)];
    Sxx += xs[size_t(i)] * xs[size_t(i)];
    Sxy += xs[size_t(i)] * ys[size_t(i)];
  }
  // Ordinary least squares of ys on xs. A zero spread of xs gives a flat line at the mean.
  const double den = Sxx - Sx * Sx / cnt;
  const double slope = den != 0.0 ? (Sxy - Sx * Sy / cnt) / den : 0.0;
  const double intercept = (Sy - slope * Sx) / cnt;
  // Worked example: values 4, 1, 1 give xs 0, 1, 2 and ys 4, 1, 1. last = 2 (1.3 * 6/3 = 2.6 > 1),
  // slope -1.5 and intercept 3.5, so the estimate is 3.5, 2, 0.5.
  for (int i = 0; i < n; ++i) {
    const double v = slope * i + intercept;
    est.at(i) = v > 0.0 ? v : 0.0;  // a noise power is never negative
  }
  return est;
}
