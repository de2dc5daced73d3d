/*
 * Decides whether an averaged Doppler spectrum holds an echo. EchoDetect takes the largest
 * candidate line, averages the lines outside a guard band around it into a noise level, and
 * compares peak / noise with the factor from EchoThresholdFactor. That factor comes from bisecting
 * FDistributionTail, which maps the F tail onto the regularised incomplete beta function. The beta
 * function is evaluated by a Lentz continued fraction, flipping to its symmetric form where the
 * fraction converges slowly. No state is shared between calls.
 */
#include "measuring/measure/detection.h"

#include <algorithm>
#include <cmath>

namespace {

// Continued fraction of the regularised incomplete beta function (modified Lentz), valid
// for x < (a + 1) / (a + b + 2).
double BetaFraction(double a, double b, double x) {
  // kTiny replaces any denominator that falls to zero so the recurrences never divide by zero;
  // kEps ends the loop once a step changes h by less than that.
  constexpr double kTiny = 1e-300;
  constexpr double kEps = 1e-15;
  double c = 1.0;
  double d = 1.0 - (a + b) * x / (a + 1.0);
  if (std::fabs(d) < kTiny) d = kTiny;
  d = 1.0 / d;
  double h = d;
  // Each pass applies one even and one odd term of the fraction; after 10000 passes h is returned
  // as it stands.
  for (int m = 1; m <= 10000; ++m) {
    const double m2 = 2.0 * m;
    double aa = m * (b - m) * x / ((a + m2 - 1.0) * (a + m2));
    d = 1.0 + aa * d;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = 1.0 + aa / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    h *= d * c;
    aa = -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1.0));
    d = 1.0 + aa * d;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = 1.0 + aa / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    const double del = d * c;
    h *= del;
    if (std::fabs(del - 1.0) < kEps) break;
  }
  return h;
}

// Regularised incomplete beta function I_x(a, b).
double IncompleteBeta(double a, double b, double x) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  // The prefactor x^a (1-x)^b / B(a, b) is built in logs, since the gamma functions themselves
  // overflow for the large degrees of freedom of long averages.
  const double lnFront =
      std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x);
  const double front = std::exp(lnFront);
  // Past (a+1)/(a+b+2) the fraction converges slowly, so there I_x(a,b) = 1 - I_{1-x}(b,a) is used
  // instead.
  if (x < (a + 1.0) / (a + b + 2.0)) return front * BetaFraction(a, b, x) / a;
  return 1.0 - front * BetaFraction(b, a, 1.0 - x) / b;
}

bool Usable(double v) { return std::isfinite(v) && v >= 0.0; }

}  // namespace

double FDistributionTail(double t, double d1, double d2) {
  if (!(d1 > 0.0) || !(d2 > 0.0)) return 1.0;
  if (!(t > 0.0)) return 1.0;
  if (!std::isfinite(t)) return 0.0;
  // P(F > t) = I_y(d2/2, d1/2) with y = d2 / (d2 + d1 t), so a larger t gives a smaller y and a
  // smaller tail.
  return IncompleteBeta(d2 / 2.0, d1 / 2.0, d2 / (d2 + d1 * t));
}

double EchoThresholdFactor(int spectra, double noiseLines, int candidates, double falseAlarm) {
  if (spectra < 1 || candidates < 1 || !(noiseLines > 0.0) || !(falseAlarm > 0.0) || !(falseAlarm < 1.0))
    return 0.0;
  const double d1 = 2.0 * spectra;
  const double d2 = 2.0 * spectra * noiseLines;
  // Union bound: falseAlarm 1e-3 spread over 32 candidate lines leaves 3.125e-5 for each line.
  const double perLine = falseAlarm / candidates;
  // The tail falls monotonically: bisect on log t between 1 (the mean) and a factor no
  // average of noise reaches at any probability the service states.
  double lo = 0.0, hi = std::log(1e6);
  if (FDistributionTail(1.0, d1, d2) <= perLine) return 1.0;
  // hi only moves to points whose tail is at or below perLine, so returning exp(hi) errs towards
  // the higher factor.
  for (int i = 0; i < 100 && hi - lo > 1e-10; ++i) {
    const double mid = 0.5 * (lo + hi);
    if (FDistributionTail(std::exp(mid), d1, d2) > perLine)
      lo = mid;
    else
      hi = mid;
  }
  return std::exp(hi);
}

EchoDetection EchoDetect(const double* lines, int count, int first, int last, int skipLine, int spectra,
                         const EchoDetectionSettings& settings) {
  EchoDetection out;
  if (lines == nullptr || count <= 0 || spectra < 1) return out;
  first = std::max(first, 0);
  last = std::min(last, count - 1);
  if (first > last) return out;
  // Any negative or non-finite line anywhere in the spectrum, not only in first..last, leaves the
  // default result.
  for (int i = 0; i < count; ++i)
    if (!Usable(lines[i])) return out;

  int peak = -1, candidates = 0;
  for (int i = first; i <= last; ++i) {
    if (i == skipLine) continue;
    ++candidates;
    // Strict > keeps the lowest index among equal maxima.
    if (peak < 0 || lines[i] > lines[peak]) peak = i;
  }
  if (peak < 0) return out;
  out.peakLine = peak;

  const int guard = std::max(settings.guardLines, 0);
  double sum = 0.0;
  int k = 0;
  for (int i = 0; i < count; ++i) {
    if (i == skipLine || std::abs(i - peak) <= guard) continue;
    sum += lines[i];
    ++k;
  }
  if (k < 4 || !(sum > 0.0)) return out;
  out.noise = sum / k;
  // The result is never below 1, and a linesPerIndependent below 1 counts as 1; for example, k 55
  // at 2.4 gives about 22.9 independent lines.
  const double independent = std::max(1.0, k / std::max(settings.linesPerIndependent, 1.0));
  out.threshold = EchoThresholdFactor(spectra, independent, candidates, settings.falseAlarm);
  out.ratio = lines[peak] / out.noise;
  // A threshold of 0 (arguments out of range) never detects.
  out.detected = out.threshold > 0.0 && out.ratio > out.threshold;
  return out;
}
