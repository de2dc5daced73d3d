// Spectral moments of one antenna: echo power, radial velocity and spectral width per gate,
// from a Gaussian fitted to the log spectrum around the peak, or by the moment method for
// gates marked for it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "measuring/measure/eval_classic.h"
#include "measuring/measure/fixed_echo_shape.h"

namespace {

constexpr double kLn2Db = 4.342944819032518;       // natural log to dB (10 / ln 10)
constexpr double kInstrumentalWidth = 0.4620256654281145;  // lines^2 of the window
constexpr double kLightSpeed = 299792458.0;
constexpr double kPi = 3.14159265358979323846;
constexpr double kTiny = 1e-300;

// Sums of the least-squares fit of y = c0 + c1 i + c2 i^2. The abscissae are line indexes,
// so their moments are kept as integers and the system determinant is exact. The ordinates
// are taken relative to the peak's log (y0), which keeps a flat spectrum exactly flat.
struct FitSums {
  int64_t n = 0, si = 0, si2 = 0, si3 = 0, si4 = 0;
  double sy = 0.0, siy = 0.0, si2y = 0.0;
  double y0 = 0.0;
  void Add(int i, double y) {
    y -= y0;
    const int64_t i2 = int64_t(i) * i;
    ++n;
    si += i;
    si2 += i2;
    si3 += i2 * i;
    si4 += i2 * i2;
    sy += y;
    siy += i * y;
    si2y += double(i2) * y;
  }
};

double Det3(double a11, double a12, double a13, double a21, double a22, double a23, double a31,
            double a32, double a33) {
  return a11 * (a22 * a33 - a23 * a32) - a12 * (a21 * a33 - a23 * a31) + a13 * (a21 * a32 - a22 * a31);
}

struct GateResult {
  double power = MISSING_VALUE;   // ln of the power
  double radial = MISSING_VALUE;  // Doppler frequency, Hz
  double width = MISSING_VALUE;   // variance, Hz^2
};

// The lines a fixed echo at transmit line L takes: L itself, and with a halo of h lines the
// lines beside it, into which the window lets a strong echo at zero Doppler leak (a third of
// its power one line off, a hundredth two lines off).
bool FixedEchoLine(int i, int L, int halo) { return L >= 0 && i >= L - halo && i <= L + halo; }

// One walk of the fit window away from the peak (dir -1 down, +1 up). Returns the farthest
// line it examined, or p when it examined none.
int FitWalk(const double* S, int p, int L, int halo, int dir, double lnSp, FitSums& sums, uint16_t& st) {
  int far = p;
  if (dir < 0) {
    for (int i = (p == 0 ? 0 : p - 1); i > p - 32 && i >= 0; --i) {
      // A walk ends at the echo's halo: beyond it lie the echo's other flank and lines that
      // hold no air echo at all. L alone is stepped over.
      if (FixedEchoLine(i, L, halo)) {
        if (halo > 0) break;
        continue;
      }
      far = i;
      if (!(S[i] > kTiny)) {
        if (p - i <= 1) st |= kStatusFewLines;
        break;
      }
      const double y = std::log(S[i]);
      sums.Add(i, y);
      if (y < lnSp - 1.0) break;
    }
  } else {
    const int end = std::min(p + 32, 64);
    for (int i = (p >= 63 ? 63 : p + 1); i < end; ++i) {
      if (FixedEchoLine(i, L, halo)) {
        if (halo > 0) break;
        continue;
      }
      far = i;
      if (!(S[i] > kTiny)) {
        if (i - p <= 1) st |= kStatusFewLines;
        break;
      }
      const double y = std::log(S[i]);
      sums.Add(i, y);
      if (y < lnSp - 1.0) break;
    }
  }
  return far;
}

// Ambiguity: the same lines 16 further toward the middle hold a comparable echo.
bool Ambiguous(const double* S, int p) {
  const int shift = p < 32 ? 16 : -16;
  double A = 0.0, B = 0.0;
  for (int i = (p > 0 ? p - 1 : 0); i <= (p < 63 ? p + 1 : 63); ++i) {
    A += S[i];
    B += S[((i + shift) % 64 + 64) % 64];
  }
  return B >= 0.25 * A;
}

// The residual test: a line of 16..47 that the fitted Gaussian (peak amp, centre mu, W)
// leaves off by 0.35 of the peak line Sp or more. The lines skip[] marks are none of the
// echo's, and no measure of the fit.
bool ResidualFails(const double* S, double Sp, double amp, double mu, double W, const bool* skip) {
  for (int i = 16; i <= 47; ++i) {
    if (skip[i]) continue;
    const double dd = (i - mu) * (i - mu) / W;
    const double r = dd < 100.0 ? std::fabs(S[i] - amp * std::exp(-dd)) : S[i];
    if (r >= 0.35 * Sp) return true;
  }
  return false;
}

// Gaussian fit of the log spectrum around peak line p; the lines hum marks are a hum's, not
// the echo's, and no measure of the fit. instr < 0: instrumental width unknown. low and
// high: the lines the fit examined.
GateResult GaussianFit(const double* S, int p, int L, int halo, double dV, double fq, double instr, const bool* hum,
                       uint16_t& st, int& low, int& high) {
  GateResult res;
  const double Sp = S[p];
  const double lnSp = std::log(Sp);
  if (Ambiguous(S, p)) st |= kStatusBroad;

  FitSums sums;
  sums.y0 = lnSp;
  sums.Add(p == L ? 0 : p, lnSp);
  low = FitWalk(S, p, L, halo, -1, lnSp, sums, st);
  high = FitWalk(S, p, L, halo, +1, lnSp, sums, st);
  if (low <= p - 16) st |= kStatusBroad;
  if (high >= p + 16) st |= kStatusBroad;

  if (sums.n < 3) {
    st |= kStatusFewLines;
    res.power = lnSp;
    res.radial = (p - 32) * dV + fq;
    if (instr >= 0.0) res.width = instr * dV * dV;
    return res;
  }

  // Normal equations, solved by Cramer's rule. The determinant is computed exactly: with
  // fewer than three distinct lines (the peak at line 0 or 63 enters that line twice) it is
  // 0 and the system has no solution.
  const int64_t d = sums.n * (sums.si2 * sums.si4 - sums.si3 * sums.si3) -
                    sums.si * (sums.si * sums.si4 - sums.si3 * sums.si2) +
                    sums.si2 * (sums.si * sums.si3 - sums.si2 * sums.si2);
  if (d == 0) {
    st |= kStatusBroad;
    return res;
  }
  const double m11 = double(sums.n), m12 = double(sums.si), m13 = double(sums.si2);
  const double m22 = double(sums.si2), m23 = double(sums.si3), m33 = double(sums.si4);
  const double D = double(d);
  const double D0 = Det3(sums.sy, m12, m13, sums.siy, m22, m23, sums.si2y, m23, m33);
  const double D1 = Det3(m11, sums.sy, m13, m12, sums.siy, m23, m13, sums.si2y, m33);
  const double D2 = Det3(m11, m12, sums.sy, m12, m22, sums.siy, m13, m23, sums.si2y);
  if (D2 == 0.0) {
    st |= kStatusBroad;
    return res;
  }
  const double c0 = D0 / D, c1 = D1 / D, c2 = D2 / D;
  const double W = -1.0 / c2;          // 2 sigma^2 in lines^2
  const double mu = -c1 / (2.0 * c2);  // centre line
  const double lnA = lnSp + c0 + c1 * mu + c2 * mu * mu;
  res.power = lnA;
  if (!(W > 0.0)) {
    st |= kStatusBroad;
  } else {
    res.power = lnA + std::log(std::sqrt(kPi * W));  // area of the fitted Gaussian
    bool skip[kLineCount];
    for (int i = 0; i < kLineCount; ++i) skip[i] = FixedEchoLine(i, L, halo) || hum[i];
    if (ResidualFails(S, Sp, std::exp(lnA), mu, W, skip)) st |= kStatusBadFit;
  }
  if (instr >= 0.0) res.width = (W / 2.0 - instr) * dV * dV;
  res.radial = (mu - 32.0) * dV + fq;
  return res;
}

// A tone on the receive line (a hum) stands in the noise records and in the gates alike, and
// the noise records' mean takes it away from the gates' on average only: a tone that comes
// and goes is heard by a gate at other moments than by the noise records, and one that holds
// its level beats with the echo at a random phase. What either leaves in a line's mean is of
// the size of that line's scatter over the interval's spectra, which the sums keep: the lines
// within a tone's reach are fitted with their errors (see FitWeightedGaussian), not walked.
// A velocity along the beam whose fitted centre the lines' errors leave uncertain by more
// than this (m/s, one standard deviation) is not the air's to a tenth: beside the steady hum,
// ten times the vertical beam's peak, 0.1 m/s, and the vertical wind read 0.3 m/s off; the
// gates beside the hums on the hum scene 0.02-0.05 m/s.
constexpr double kHumRadialScatter = 0.08;
// Nor is a width (its sigma, m/s) that they leave uncertain by more than this: where the
// steady hum's flank stood in the vertical beam's five-line fit, 0.13-0.48 m/s, and sigma-w
// read 0.29 and 0 where the air gave 0.5.
constexpr double kHumWidthScatter = 0.1;

struct HumLines {
  bool line[kLineCount] = {};  // a tone stands on the line
};

// The tones of the noise records of block: lines whose power at least doubles the broad-band
// noise (the median line); less is the noise's own scatter.
HumLines HumLinesOf(const SpectraBlock& block) {
  HumLines h;
  double sorted[kLineCount];
  for (int i = 0; i < kLineCount; ++i) sorted[i] = block.noise[i] == MISSING_VALUE ? 0.0 : block.noise[i];
  std::nth_element(sorted, sorted + kLineCount / 2, sorted + kLineCount);
  const double floor = std::max(sorted[kLineCount / 2], 0.0);
  for (int i = 0; i < kLineCount; ++i) {
    if (block.noise[i] == MISSING_VALUE) continue;
    if (block.noise[i] - floor > floor) h.line[i] = true;
  }
  return h;
}

// Where a tone of the noise records stands within this many lines of the peak, the peak is
// fitted by the weighted fit below instead of the walk from the peak: beyond three standard
// deviations of the echoes met here (2 sigma^2 about 6 lines^2), and beyond two of a broad one.
constexpr int kHumFitHalfSpan = 6;

// A Gaussian fitted to the powers of the lines around a peak, each line weighted by how well
// the interval fixed its mean: the powers themselves, not their logs, so that a line the
// noise records' mean took too much of (below zero) counts with its error like any other.
struct WeightedFit {
  double amplitude = 0.0;    // peak power
  double centre = 0.0;       // line
  double W = 0.0;            // 2 sigma^2, lines^2
  // One standard error of each, widened where the lines scatter about the fitted Gaussian
  // more than their own errors say.
  double centreError = 0.0;  // lines
  double WError = 0.0;       // lines^2
};

// Solves the 3 x 3 system m x = b (partial pivoting); false when singular.
bool Solve3(const double m[3][3], const double b[3], double x[3]) {
  double a[3][4];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) a[i][j] = m[i][j];
    a[i][3] = b[i];
  }
  for (int c = 0; c < 3; ++c) {
    int best = c;
    for (int i = c + 1; i < 3; ++i)
      if (std::fabs(a[i][c]) > std::fabs(a[best][c])) best = i;
    if (!(std::fabs(a[best][c]) > 0.0)) return false;
    for (int j = 0; j < 4; ++j) std::swap(a[c][j], a[best][j]);
    for (int i = 0; i < 3; ++i) {
      if (i == c) continue;
      const double f = a[i][c] / a[c][c];
      for (int j = c; j < 4; ++j) a[i][j] -= f * a[c][j];
    }
  }
  for (int i = 0; i < 3; ++i) x[i] = a[i][3] / a[i][i];
  return std::isfinite(x[0]) && std::isfinite(x[1]) && std::isfinite(x[2]);
}

// The fit over the lines lo..hi that use[] admits. Each line's error is the standard error of
// its mean over the interval's spectra, and of the noise records' mean that was taken off it:
// a tone that comes and goes scatters both by its own level, and a steady one the gate's by its
// beating with the echo, so that the lines a hum reaches count for little and the echo's own
// lines decide, on both flanks. Levenberg-Marquardt from the peak line with width W0.
bool FitWeightedGaussian(const SpectraBlock& block, const GateRecord& g, int p, double W0, const bool* use, int lo,
                         int hi, WeightedFit& out) {
  if (g.spectra < 2) return false;
  double x[kLineCount], y[kLineCount], w[kLineCount];
  int m = 0;
  for (int i = lo; i <= hi; ++i) {
    if (!use[i] || g.mean[i] == MISSING_VALUE || g.variance[i] == MISSING_VALUE || !(g.variance[i] >= 0.0)) continue;
    double e2 = g.variance[i] / g.spectra, noise = 0.0;
    int records = 0;
    for (int rec : {kNoiseRecord1, kNoiseRecord2}) {
      const GateRecord& n = block.gate[rec];
      if (!GateMaskTest(block.gateMask, rec) || n.spectra == 0 || n.variance[i] == MISSING_VALUE ||
          !(n.variance[i] >= 0.0))
        continue;
      noise += n.variance[i] / n.spectra;
      ++records;
    }
    if (records == 2) noise /= 4.0;  // the noise spectrum is the two records' mean
    e2 += noise;
    if (!(e2 > 0.0) || !std::isfinite(e2)) continue;
    x[m] = i;
    y[m] = g.mean[i];
    w[m] = 1.0 / e2;
    ++m;
  }
  if (m < 4) return false;

  double par[3] = {g.mean[p], double(p), W0};
  auto chi2Of = [&](const double* q) {
    double c = 0.0;
    for (int k = 0; k < m; ++k) {
      const double d = x[k] - q[1];
      const double r = y[k] - q[0] * std::exp(-d * d / q[2]);
      c += w[k] * r * r;
    }
    return c;
  };
  // Normal matrix and gradient at q.
  auto normal = [&](const double* q, double H[3][3], double b[3]) {
    for (int i = 0; i < 3; ++i) {
      b[i] = 0.0;
      for (int j = 0; j < 3; ++j) H[i][j] = 0.0;
    }
    for (int k = 0; k < m; ++k) {
      const double d = x[k] - q[1];
      const double e = std::exp(-d * d / q[2]);
      const double J[3] = {e, q[0] * e * 2.0 * d / q[2], q[0] * e * d * d / (q[2] * q[2])};
      const double r = y[k] - q[0] * e;
      for (int i = 0; i < 3; ++i) {
        b[i] += w[k] * J[i] * r;
        for (int j = 0; j < 3; ++j) H[i][j] += w[k] * J[i] * J[j];
      }
    }
  };
  double chi2 = chi2Of(par);
  double lambda = 1e-3;
  bool converged = false;
  for (int it = 0; it < 200 && !converged; ++it) {
    double H[3][3], b[3];
    normal(par, H, b);
    double D[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) D[i][j] = H[i][j] * (i == j ? 1.0 + lambda : 1.0);
    double step[3];
    if (!Solve3(D, b, step)) return false;
    const double next[3] = {par[0] + step[0], par[1] + step[1], par[2] + step[2]};
    const double c = next[2] > 0.0 && next[1] >= lo - 1 && next[1] <= hi + 1 ? chi2Of(next) : HUGE_VAL;
    if (c <= chi2) {
      converged = std::fabs(step[1]) < 1e-7 && std::fabs(step[2]) < 1e-7 * next[2];
      for (int i = 0; i < 3; ++i) par[i] = next[i];
      chi2 = c;
      lambda = std::max(lambda / 10.0, 1e-12);
    } else {
      lambda *= 10.0;
      if (lambda > 1e12) converged = true;  // no step lowers the misfit: at its minimum
    }
  }
  if (!converged || !(par[0] > 0.0) || par[1] < lo || par[1] > hi) return false;
  double H[3][3], b[3], C[3][3];
  normal(par, H, b);
  for (int j = 0; j < 3; ++j) {
    double unit[3] = {0.0, 0.0, 0.0}, col[3];
    unit[j] = 1.0;
    if (!Solve3(H, unit, col)) return false;
    for (int i = 0; i < 3; ++i) C[i][j] = col[i];
  }
  if (!(C[1][1] >= 0.0) || !(C[2][2] >= 0.0)) return false;
  const double widen = std::sqrt(std::max(chi2 / (m - 3), 1.0));
  out.amplitude = par[0];
  out.centre = par[1];
  out.W = par[2];
  out.centreError = std::sqrt(C[1][1]) * widen;
  out.WError = std::sqrt(C[2][2]) * widen;
  return true;
}

// Moment method over the lines around peak line p that stand above the noise.
GateResult MomentMethod(GateRecord& g, int p, int L, int halo, double dV, double fq, uint16_t& st) {
  GateResult res;
  const double* S = g.mean;
  const double Sp = S[p];
  st = uint16_t(st & ~kStatusEmpty);
  if (p < 20 || p > 44) st |= kStatusMomentEdge;
  const double N = g.noiseSpread;
  if (Sp < 3.0 * N) st |= kStatusNoEcho;

  auto line = [&](int i) { return i == L ? 0.5 * (S[i - 1] + S[i + 1]) : S[i]; };
  double sum = 0.0, sumI = 0.0;
  int count = 0;
  int low = p + 1, high = p;  // the summed span
  // With a halo the fixed echo's lines end the sum: they hold the echo, not the air.
  for (int i = p; i >= 1; --i) {
    if (halo > 0 && i != p && FixedEchoLine(i, L, halo)) break;
    const double v = line(i);
    if (!(v >= N && v >= 0.1 * Sp)) break;
    sum += v;
    sumI += i * v;
    ++count;
    low = i;
  }
  for (int i = p + 1; i <= 62; ++i) {
    if (halo > 0 && FixedEchoLine(i, L, halo)) break;
    const double v = line(i);
    if (!(v >= N && v >= 0.1 * Sp)) break;
    sum += v;
    sumI += i * v;
    ++count;
    high = i;
  }
  if (low <= p - 16 || high >= p + 16) st |= kStatusBroad;
  if (count < 3) st |= kStatusFewLines;
  if (sum > kTiny) {
    res.radial = (sumI / sum - 32.0) * dV + fq;
    res.power = std::log(sum);
  }
  if (IsMissing(res.power)) {
    st |= kStatusNoPower;
    g.peakRatio = MISSING_VALUE;
  } else if (N != 0.0) {
    g.peakRatio = std::exp(res.power) / (64.0 * N);
    if (g.peakRatio <= 1.0) st |= kStatusNoPower;
  } else {
    g.peakRatio = MISSING_VALUE;
  }
  return res;
}

// The air's peak beside a fixed echo: the largest line between 16 and 47 at least three
// lines from the transmit line L that stands above both its neighbours and above three
// times the noise spread. -1 when there is none: the air then moves too slowly along the
// beam to be told from the echo, or is not heard at all.
int AirPeakBesideFixedEcho(const GateRecord& g, int L) {
  const double* S = g.mean;
  int best = -1;
  for (int i = 16; i <= 47; ++i) {
    if (i >= L - 2 && i <= L + 2) continue;
    if (!(S[i] > kTiny) || !(S[i] >= S[i - 1] && S[i] >= S[i + 1])) continue;
    if (best < 0 || S[i] > S[best]) best = i;
  }
  if (best < 0 || !(S[best] > 3.0 * g.noiseSpread)) return -1;
  return best;
}

}  // namespace

int TransmitLine(uint8_t range) {
  switch (range) {
    case 0: return kDcLineRange0;
    case 1: return kDcLineRange1;
    case 2: return kDcLineRange2;
    default: return -1;
  }
}

// Line i of gate l's averaged spectrum (noise removed) where the gate belongs to the frequency
// row that starts at gate f and was measured; NaN otherwise.
double NeighbourLine(const SpectraBlock& b, int l, int f, int i) {
  if (l < f || l < 0 || l >= kProfileGates || !GateMaskTest(b.gateMask, l)) return NAN;
  const GateRecord& g = b.gate[l];
  return g.spectra == 0 || IsMissing(g.mean[i]) ? NAN : g.mean[i];
}

void MomentsCompute(ResultRecord& r, int a, SpectraState& s, int f, const ClassicContext& ctx) {
  if (a < 0 || a >= kAntennaCount || f < 0 || f >= kToneCount) return;
  ProfileRow& powerRow = r.power[a];
  ProfileRow& radialRow = r.radial[a];
  ProfileRow& widthRow = r.width[a];
  if (powerRow.done && radialRow.done && widthRow.done) return;

  SpectraBlock& block = SpectraStateBlock(s, f, a);
  const ClassicSettings& cs = ctx.settings;
  const double dV = r.lineSpan[a] / 32.0;  // Hz per line
  const double ft = r.xmitFrequency[a];
  const double fq = r.toneFrequency[a];
  // Instrumental width in lines^2, unknown without the pulse length in range steps.
  double instr = -1.0;
  if (ctx.antennas != nullptr && ctx.antennas[a].pulseSteps != 0.0) {
    const double q = ctx.antennas[a].fftToGateRatio[f] / ctx.antennas[a].pulseSteps;
    instr = kInstrumentalWidth * (1.0 + q * q);
  }
  int L = TransmitLine(block.range);
  // Where the pulse's own tone lies among the gate lines 16..47: a fixed echo above the
  // fixed-echo height is looked for there.
  double echoCentre = -1.0;
  if (r.ave_time != 0 && L >= kPeakLineLow && L <= kPeakLineHigh && a < kRassAntenna && r.zenith[a] > 0.0 &&
      ctx.antennas != nullptr && ctx.antennas[a].fftSize > 0) {
    const double exact = cs.xmit_freq[f][a] * ctx.antennas[a].fftSize / kSampleRate;
    echoCentre = L - kPeakLineLow + (exact - std::floor(exact + 0.5));
  }
  double K = 3.0;  // carried from gate to gate: a gate without a velocity keeps the last one

  for (int l = 0; l < kProfileGates; ++l) {
    GateRecord& g = block.gate[l];
    // The fixed echo at zero Doppler reaches up to fecho only.
    if (L >= 0 && !(r.fecho > r.min_height + (l + 0.5) * r.step)) L = -1;
    int p = g.peakLine < 64 ? g.peakLine : 63;
    uint16_t st = g.status;
    GateResult res;
    // On an inclined beam below the fixed-echo height a peak on the transmit line or beside
    // it is the fixed echo (the air there moves along the beam, or it is not told from the
    // echo): the air's own peak is taken beside it, and without one the gate has no velocity.
    // The vertical beam's air sits at zero Doppler itself; there only L stays out.
    // Only such a gate's fit keeps off the lines beside L as well; elsewhere they hold the
    // flank of the air's own peak.
    int halo = 0;
    bool fixedEcho = false, beside = false;
    if (a < kRassAntenna && r.zenith[a] > 0.0 && FixedEchoLine(p, L, 1)) {
      halo = 1;
      p = AirPeakBesideFixedEcho(g, L);
      fixedEcho = p < 0;
      beside = !fixedEcho;
    }
    const double Sp = p >= 0 ? g.mean[p] : 0.0;

    if (fixedEcho) {
      st |= kStatusFixedEcho;
    } else if (!(Sp > kTiny)) {
      st |= kStatusNoEcho;
    } else if (!(st & kStatusEmpty) || g.percentage < 16) {
      HumLines hum;
      if (a < kRassAntenna && r.ave_time != 0) hum = HumLinesOf(block);
      uint16_t walked = st;
      int low = p, high = p;
      res = GaussianFit(g.mean, p, L, halo, dV, fq, instr, hum.line, walked, low, high);
      // A tone within the walk's lines or a few lines of the peak: the walk from the peak takes
      // what the noise records left of it as the echo's flank (a switching hum two and a half
      // lines beside the echo moved the centre of a three-line fit by half a line), and a
      // fit cut short on the tone's side, the only cure it has, is no better. The peak is then
      // fitted over those lines with each line's error instead.
      const int lo = std::max(0, std::min(low, p - kHumFitHalfSpan));
      const int hi = std::min(kLineCount - 1, std::max(high, p + kHumFitHalfSpan));
      bool use[kLineCount] = {};
      bool toned = false;
      for (int i = lo; i <= hi; ++i) {
        // Beside a fixed echo its lines and all beyond them hold the echo, not the air.
        use[i] = !FixedEchoLine(i, L, halo) && !(halo > 0 && (p < L ? i > L : i < L));
        toned = toned || (use[i] && hum.line[i]);
      }
      if (!toned) {
        st = walked;
      } else {
        // m/s along the beam per line: dV Hz, at c / (2 f) m/s per Hz.
        const double perLine = dV * cs.SoundSpeed / (2.0 * ft);
        WeightedFit wf;
        res = GateResult{};
        if (!FitWeightedGaussian(block, g, p, instr >= 0.0 ? 2.0 * (instr + 1.0) : 4.0, use, lo, hi, wf)) {
          st |= kStatusBadFit | kStatusBroad;
        } else {
          if (Ambiguous(g.mean, p)) st |= kStatusBroad;
          bool skip[kLineCount];
          for (int i = 0; i < kLineCount; ++i) skip[i] = !use[i] || hum.line[i];
          if (ResidualFails(g.mean, Sp, wf.amplitude, wf.centre, wf.W, skip)) st |= kStatusBadFit;
          res.power = std::log(wf.amplitude) + std::log(std::sqrt(kPi * wf.W));
          res.radial = (wf.centre - 32.0) * dV + fq;
          if (instr >= 0.0) res.width = (wf.W / 2.0 - instr) * dV * dV;
          if (wf.centreError * perLine > kHumRadialScatter) {
            st |= kStatusBadFit;
            res.radial = MISSING_VALUE;
            res.width = MISSING_VALUE;
          } else if (!IsMissing(res.width)) {
            // The width is the half width less the instrument's: its uncertainty in m/s is
            // half the span between the widths one standard error either side.
            const double w = res.width / (dV * dV), e = wf.WError / 2.0;
            const double spread =
                0.5 * (std::sqrt(std::max(w + e, 0.0)) - std::sqrt(std::max(w - e, 0.0))) * perLine;
            if (spread > kHumWidthScatter) res.width = MISSING_VALUE;
          }
        }
      }
    } else {
      res = MomentMethod(g, p, L, halo, dV, fq, st);
    }
    // The air's peak beside the echo that does not fit a clean peak is the echo's flank as
    // much as the air: the status says where the trouble comes from.
    // No velocity nor width comes from it.
    if (beside && (st & (kStatusBadFit | kStatusBroad | kStatusFewLines))) {
      st |= kStatusFixedEcho;
      res.radial = MISSING_VALUE;
      res.width = MISSING_VALUE;
    }

    // Above the fixed-echo height a mast or building it does not cover still drags the
    // air's peak beside it towards zero: the same test as the new evaluation's marks the
    // gate (its values stay for those who read the status; the station's view drops them).
    // Its line must also jump out of the neighbouring gates' (speckle gives an air echo near
    // zero Doppler the same shape, and such a mark withheld good wind).
    if (L < 0 && echoCentre >= 0.0 && !(st & kStatusFixedEcho) && !IsMissing(res.radial)) {
      double y[kFixedEchoRowLines];
      for (int k = 0; k < kFixedEchoRowLines; ++k) y[k] = g.mean[kPeakLineLow + k];
      const int c = kPeakLineLow + int(std::floor(echoCentre + 0.5));
      if (FixedEchoBesideAirPowers(y, echoCentre, l == f ? 2 : 1) &&
          FixedEchoStandsOut(g.mean[c], NeighbourLine(block, l - 1, f, c), NeighbourLine(block, l + 1, f, c),
                             g.noiseSpread))
        st |= kStatusFixedEcho;
    }

    // Conversion to dB, m/s and (m/s)^2.
    if (!IsMissing(res.power)) res.power *= kLn2Db;
    if (!IsMissing(res.radial)) {
      const double fr = res.radial;
      if (a < kRassAntenna) {
        if (fr + ft != 0.0) {
          K = cs.SoundSpeed / (fr + ft);
          res.radial = (fr - ft) * K;
        } else {
          res.radial = MISSING_VALUE;
          st |= kStatusBroad;
        }
      } else {
        const double h = r.heights.values[l];
        const double rf = cs.RassXmitFrequency, ra = cs.EffRassAntRadius;
        if (rf > 0.0 && ra > 0.0 && !IsMissing(h) && h > 0.0) {
          const double ca = (kLightSpeed / rf) * 0.5 * fr;
          K = r.rass_distance / (2.0 * h);
          const double q = h * kLightSpeed / (rf * 2.0 * kPi) / (ra * ra);
          const double rr = 1.0 / (q * q);
          const double arg = K * K * (1.0 - rr) / ((1.0 + rr) * (1.0 + rr)) + 1.0;
          if (arg >= 0.0) {
            res.radial = ca * std::sqrt(arg);
            st = uint16_t(st & ~kStatusFewLines);
          } else {
            res.radial = MISSING_VALUE;
            st |= kStatusBroad;
          }
        } else {
          res.radial = MISSING_VALUE;
          st |= kStatusBroad;
        }
      }
    }
    // On the vertical beam a mean downward motion this fast is the fall of drops whose echo
    // outweighs the air's, not the air's own: no vertical wind from it (the horizontal wind
    // there takes opposite beams, in which the fall cancels).
    if (r.ave_time != 0 && a < kRassAntenna && r.zenith[a] == 0.0 && !IsMissing(res.radial) &&
        res.radial > kFallSpeedLimit)
      st |= kStatusBroad;
    if (!IsMissing(res.width)) {
      res.width *= K * K;
      if (res.width < 0.0) st |= kStatusNegWidth;
    }
    // A fit far off the spectrum can overflow; such a value is no value.
    for (double* v : {&res.power, &res.radial, &res.width}) {
      if (!std::isfinite(*v)) {
        *v = MISSING_VALUE;
        st |= kStatusBroad;
      }
    }

    g.status = st;
    powerRow.values[l] = res.power;
    radialRow.values[l] = res.radial;
    widthRow.values[l] = res.width;
    if ((st & kStatusInvalidMask) == 0) {
      LevelBitSet(powerRow.valid, l);
      LevelBitSet(radialRow.valid, l);
      LevelBitSet(widthRow.valid, l);
    }
  }

  for (ProfileRow* row : {&powerRow, &radialRow, &widthRow}) {
    for (int i = 0; i < kLevelMaskBytes; ++i) row->present[i] = block.gateMask[i];
    row->present[6] = 0;  // no moments at the noise levels 48, 49
    row->done = 1;
  }
}
