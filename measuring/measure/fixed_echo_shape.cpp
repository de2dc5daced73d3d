// The shape test of a fixed reflector's echo (see fixed_echo_shape.h).
#include "measuring/measure/fixed_echo_shape.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

// Whether the centre line c of a row (noise removed) holds more than the air's echo: the
// air's peak, away from the centre, is extended to the centre as the Gaussian it is (a
// parabola in the log through three of its lines at least two lines off the centre), and
// what the centre holds beyond that is the fixed echo. Without it the row is left as it is:
// an air echo near zero Doppler reaches over the centre with its flank, and taking its
// mirror away moves its peak. A row whose air cannot be extended (no peak off the centre, or
// the centre above it) counts as holding an echo.
bool FixedEchoPresent(const double* y, int c, int spacing) {
  if (!(y[c] > 0.0)) return false;
  const int sp = spacing == 2 ? 2 : 1;
  // Only measured lines take part: in the lowest gate's spectrum every second line is
  // the mean of its neighbours.
  int q = -1;
  for (int k = 0; k < kFixedEchoRowLines; ++k)
    if (k % sp == 0 && std::abs(k - c) >= 2 && (q < 0 || y[k] > y[q])) q = k;
  if (q < 0 || !(y[q] > 0.0) || y[c] >= y[q]) return true;
  // Three measured lines of the air's peak, all at least two lines off the centre.
  int k1 = q;
  if (std::abs(k1 - sp - c) < 2 || std::abs(k1 + sp - c) < 2) k1 = q > c ? q + sp : q - sp;
  if (k1 - sp < 0 || k1 + sp >= kFixedEchoRowLines) return true;
  double l[3];
  for (int i = 0; i < 3; ++i) {
    const double v = y[k1 + (i - 1) * sp];
    if (!(v > 0.0)) return true;
    l[i] = std::log(v);
  }
  const double curv = (l[0] - 2.0 * l[1] + l[2]) / (2.0 * sp * sp);  // per line^2
  if (!(curv < 0.0)) return true;
  const double slope = (l[2] - l[0]) / (2.0 * sp);
  const double t = c - k1;
  const double air = std::exp(l[1] + slope * t + curv * t * t);
  return y[c] - air > kFixedEchoExcess * y[c];
}

bool FixedEchoStandsOut(double here, double below, double above, double floor, double factor) {
  double least = NAN;
  for (double v : {below, above})
    if (std::isfinite(v) && !(v >= least)) least = v;
  if (std::isnan(least) || !std::isfinite(here)) return false;
  return here > factor * std::max(least, std::max(floor, 0.0));
}

bool FixedEchoBesideAirPowers(const double* y, double centre, int spacing) {
  if (y == nullptr || !(centre >= 1.0 && centre <= kFixedEchoRowLines - 2)) return false;
  for (int k = 0; k < kFixedEchoRowLines; ++k)
    if (y[k] == MISSING_VALUE || !std::isfinite(y[k])) return false;
  const int c = int(std::floor(centre + 0.5));
  // The air's peak: the largest line at least two lines off the centre that stands above
  // both neighbours, with a dip between it and the centre (the echo's flank reaches several
  // lines out, the air's shows as a shoulder on it). An air echo at zero Doppler has none:
  // its flank falls away from the centre.
  int q = -1;
  for (int k = 1; k < kFixedEchoRowLines - 1; ++k)
    if (std::abs(k - c) >= 2 && y[k] > y[k - 1] && y[k] > y[k + 1] && (q < 0 || y[k] > y[q])) q = k;
  if (q < 0 || !(y[q] > 0.0)) return false;
  const int step = q > c ? 1 : -1;
  double dip = y[c];
  for (int k = c + step; k != q; k += step) dip = std::min(dip, y[k]);
  if (!(dip < y[c] && dip < y[q])) return false;
  // A reflector's echo has the window's own shape about the centre: down to about a quarter
  // two lines off (0.23 on this instrument), and symmetric where no air stands beside it. An
  // air echo near zero Doppler, whose speckle shows a bump and a dip on its flank, is
  // lopsided (its mean is off the centre) or, centred, wider (0.37 two lines off).
  // A half-length window's row cannot tell: its reflector is twice as wide, as wide as an air
  // echo centred on zero Doppler (0.67 and 0.17 two and four lines off), which a reflector
  // does not drag.
  if (spacing == 2) return false;
  if (c - 2 < 0 || c + 2 >= kFixedEchoRowLines) return false;
  // A centre line far below the air's peak is what the noise left there, not a reflector that
  // could drag the air's velocity.
  if (!(y[c] >= kFixedEchoAirWeight * y[q])) return false;
  auto mirror = [&y, centre](int k) {
    const double pos = 2.0 * centre - k;
    if (pos < 0.0 || pos > kFixedEchoRowLines - 1) return -1.0;
    const int i = std::min(int(pos), kFixedEchoRowLines - 2);
    const double t = pos - i, a = y[i], b = y[i + 1];
    return a > 0.0 && b > 0.0 ? std::exp((1.0 - t) * std::log(a) + t * std::log(b)) : (1.0 - t) * a + t * b;
  };
  bool symmetric = std::max(y[c - 2], y[c + 2]) <= kFixedEchoFlank * y[c];
  for (int k = 1; k <= 2 && symmetric; ++k) {
    const double m = mirror(c + k);
    symmetric = m >= 0.0 && std::fabs(y[c + k] - m) <= kFixedEchoAsymmetry * y[c];
  }
  // Beside an air peak of some weight the reflector keeps the window's shape on its far side.
  // It must then come near the air's peak itself: a narrow air echo's window leaves a tail of
  // that shape at the centre (0.15 of the peak four lines off in calm air).
  const int away = q > c ? -1 : 1;
  const bool beside = y[q] >= kFixedEchoAirWeight * y[c] && y[c] >= kFixedEchoBesideWeight * y[q] &&
                      y[c + away] <= kFixedEchoShoulder * y[c] && y[c + 2 * away] <= kFixedEchoFlank * y[c];
  if (!symmetric && !beside) return false;
  return FixedEchoPresent(y, c, spacing);
}
