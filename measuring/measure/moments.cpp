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
// m/s toward the vertical antenna: air sinks this fast over an averaging interval only in
// rare downdraughts; drops fall at 2-9 m/s.
constexpr double kFallSpeedLimit = 2.0;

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
int FitWalk(const double* S, int p, int L, int halo, int dir, double lnSp, int reach, FitSums& sums,
            uint16_t& st) {
  int far = p;
  if (dir < 0) {
    for (int i = (p == 0 ? 0 : p - 1); i > p - 32 && i >= p - reach && i >= 0; --i) {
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
    const int end = std::min({p + 32, p + reach + 1, 64});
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

// Gaussian fit of the log spectrum around peak line p, over no more than reach lines on
// either side; the lines hum marks are a hum's, not the echo's, and no measure of the fit.
// instr < 0: instrumental width unknown. low and high: the lines the fit examined.
GateResult GaussianFit(const double* S, int p, int L, int halo, double dV, double fq, double instr, int reach,
                       const bool* hum, uint16_t& st, int& low, int& high) {
  GateResult res;
  const double Sp = S[p];
  const double lnSp = std::log(Sp);

  // Ambiguity: the same lines 16 further toward the middle hold a comparable echo.
  const int shift = p < 32 ? 16 : -16;
  double A = 0.0, B = 0.0;
  for (int i = (p > 0 ? p - 1 : 0); i <= (p < 63 ? p + 1 : 63); ++i) {
    A += S[i];
    B += S[((i + shift) % 64 + 64) % 64];
  }
  if (B >= 0.25 * A) st |= kStatusBroad;

  FitSums sums;
  sums.y0 = lnSp;
  sums.Add(p == L ? 0 : p, lnSp);
  low = FitWalk(S, p, L, halo, -1, lnSp, reach, sums, st);
  high = FitWalk(S, p, L, halo, +1, lnSp, reach, sums, st);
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
    const double amp = std::exp(lnA);
    for (int i = 16; i <= 47; ++i) {
      if (FixedEchoLine(i, L, halo) || hum[i]) continue;
      const double dd = (i - mu) * (i - mu) / W;
      const double r = dd < 100.0 ? std::fabs(S[i] - amp * std::exp(-dd)) : S[i];
      if (r >= 0.35 * Sp) {
        st |= kStatusBadFit;
        break;
      }
    }
  }
  if (instr >= 0.0) res.width = (W / 2.0 - instr) * dV * dV;
  res.radial = (mu - 32.0) * dV + fq;
  return res;
}

// A tone on the receive line (a hum) stands in the noise records and in the gates alike, and
// the noise records' mean takes it away from the gates' on average only. A tone that comes
// and goes is heard by a gate at other moments than by the noise records: at twice the
// gate's echo peak, on the peak's flank, what was taken away carved the flank the fit took
// (an inclined beam's velocity 0.2 m/s towards zero). A tone that holds its level is taken
// away but for its beating with the echo, whose random phase leaves the line's mean uncertain
// by sqrt(2 tone echo / spectra): below four times the peak it may stand beside the peak. The
// noise records tell which is which: a steady tone scatters from spectrum to spectrum by
// little more than the noise beating with it.
constexpr double kHumOverEcho = 2.0, kSteadyHumOverEcho = 4.0;
constexpr double kSteadyScatter = 0.1;  // a steady tone's standard deviation, in its powers
// Where a tone stands in the fit, its beating with the echo scatters the lines the fit takes
// far more than the echo's own fading does, and over an interval their means keep a
// remainder of it. A velocity along the beam whose fitted centre that scatter leaves
// uncertain by more than this (m/s, one standard deviation) is not the air's to a tenth:
// beside the steady hum, ten times the vertical beam's peak, 0.1 m/s, and the vertical wind
// read 0.3 m/s off; gates the hums leave alone 0.03-0.06 m/s.
constexpr double kHumRadialScatter = 0.08;
// Nor is a width (its sigma, m/s) that scatter leaves uncertain by more than this: where the
// steady hum's flank stood in the vertical beam's five-line fit, 0.13-0.48 m/s, and sigma-w
// read 0.29 and 0 where the air gave 0.5; gates the hums leave alone 0.05-0.08 m/s.
constexpr double kHumWidthScatter = 0.1;

struct HumLines {
  bool any = false;
  bool line[kLineCount] = {};    // a tone above the gate's echo peak by the shares above
  bool steady[kLineCount] = {};  // a tone that holds its level
  double tone[kLineCount] = {};  // its power above the noise records' floor
  double floor = 0.0;
};

// The tones of the noise records of block, measured against the gate's echo peak Sp.
HumLines HumLinesOf(const SpectraBlock& block, double Sp) {
  HumLines h;
  double sorted[kLineCount];
  for (int i = 0; i < kLineCount; ++i) sorted[i] = block.noise[i] == MISSING_VALUE ? 0.0 : block.noise[i];
  std::nth_element(sorted, sorted + kLineCount / 2, sorted + kLineCount);
  h.floor = std::max(sorted[kLineCount / 2], 0.0);
  bool holds[kLineCount] = {};  // each line's own judgement
  for (int i = 0; i < kLineCount; ++i) {
    if (block.noise[i] == MISSING_VALUE) continue;
    // A tone at least doubles the broad-band noise of its line: less is the noise's own scatter.
    const double t = block.noise[i] - h.floor;
    if (!(t > h.floor)) continue;
    h.tone[i] = t;
    double scatter = 0.0;
    int records = 0;
    for (int rec : {kNoiseRecord1, kNoiseRecord2}) {
      const GateRecord& n = block.gate[rec];
      if (!GateMaskTest(block.gateMask, rec) || n.variance[i] == MISSING_VALUE || !(n.variance[i] >= 0.0)) continue;
      scatter = std::max(scatter, std::sqrt(n.variance[i]));
      ++records;
    }
    holds[i] = records > 0 && scatter <= kSteadyScatter * t;
  }
  // A tone is steady or not as a whole, and its main line tells which. Its flank lines take a
  // share of it that follows where within its line the tone falls: a tone whose frequency
  // wanders, as every real hum does, moves that share from capture to capture while holding
  // its level, and a flank line judged alone would call it one that comes and goes.
  for (int i = 0; i < kLineCount; ++i) {
    if (!(h.tone[i] > 0.0)) continue;
    int m = i;
    for (;;) {
      int up = m;
      for (int j : {m - 1, m + 1})
        if (j >= 0 && j < kLineCount && h.tone[j] > h.tone[up]) up = j;
      if (up == m) break;
      m = up;
    }
    h.steady[i] = holds[m];
    if (h.tone[i] > (h.steady[i] ? kSteadyHumOverEcho : kHumOverEcho) * Sp) h.line[i] = h.any = true;
  }
  return h;
}

// The least-squares parabola through the points (x, y) as a Gaussian in the log: its centre
// line and its half width W / 2 in lines^2. False without one (no peak).
bool ParabolaFit(const int* x, const double* y, int n, double& centre, double& halfWidth) {
  double m[3][4] = {};
  for (int k = 0; k < n; ++k) {
    const double r[3] = {1.0, double(x[k]), double(x[k]) * x[k]};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) m[i][j] += r[i] * r[j];
      m[i][3] += r[i] * y[k];
    }
  }
  for (int c = 0; c < 3; ++c) {
    int best = c;
    for (int i = c + 1; i < 3; ++i)
      if (std::fabs(m[i][c]) > std::fabs(m[best][c])) best = i;
    if (!(std::fabs(m[best][c]) > 0.0)) return false;
    for (int j = 0; j < 4; ++j) std::swap(m[c][j], m[best][j]);
    for (int i = 0; i < 3; ++i) {
      if (i == c) continue;
      const double f = m[i][c] / m[c][c];
      for (int j = c; j < 4; ++j) m[i][j] -= f * m[c][j];
    }
  }
  const double c1 = m[1][3] / m[1][1], c2 = m[2][3] / m[2][2];
  if (!(c2 < 0.0)) return false;
  centre = -c1 / (2.0 * c2);
  halfWidth = -1.0 / (2.0 * c2);
  return true;
}

// How uncertain the fit over lines low..high is from the scatter of the lines' own means
// (their standard errors over the interval's spectra), where a steady tone of the noise
// records stands in the fit: its centre in lines and its half width in lines^2; 0 where no
// steady tone stands in it (a tone that comes and goes is kept out of the fit where it
// outweighs the echo). Each line's error moves the fit by what a refit with that line moved
// by its standard error shows.
struct FitScatter {
  double centre = 0.0;
  double halfWidth = 0.0;
};

FitScatter HumFitScatter(const GateRecord& g, const HumLines& h, int p, int L, int low, int high) {
  FitScatter out;
  const uint32_t n = g.spectra;
  if (n < 2) return out;
  int x[kLineCount];
  double y[kLineCount], e[kLineCount];
  int count = 0;
  bool tone = false;
  for (int i = std::max(low, 0); i <= std::min(high, kLineCount - 1); ++i) {
    const double v = i == L && i != p ? 0.0 : g.mean[i];
    if (v == MISSING_VALUE || !(v > kTiny) || g.variance[i] == MISSING_VALUE) continue;
    x[count] = i;
    y[count] = std::log(v);
    if (h.tone[i] > 0.0 && !h.steady[i]) {
      // A tone that comes and goes scatters the gate's spectra as much as the noise records',
      // and the two go away together: what stays is its beating with the echo and the noise.
      const double base = v + h.floor;
      e[count] = std::sqrt(base * base + 2.0 * h.tone[i] * base) / std::sqrt(double(n)) / v;
    } else {
      e[count] = std::sqrt(std::max(g.variance[i], 0.0) / n) / v;
    }
    tone = tone || (h.tone[i] > 0.0 && h.steady[i]);
    ++count;
  }
  if (!tone || count < 3) return out;
  double mu = 0.0, hw = 0.0;
  if (!ParabolaFit(x, y, count, mu, hw)) return out;
  double sumMu = 0.0, sumHw = 0.0;
  for (int k = 0; k < count; ++k) {
    const double keep = y[k];
    y[k] = keep + e[k];
    double mu2 = 0.0, hw2 = 0.0;
    const bool fitted = ParabolaFit(x, y, count, mu2, hw2);
    y[k] = keep;
    if (!fitted) {
      out.centre = out.halfWidth = HUGE_VAL;
      return out;
    }
    sumMu += (mu2 - mu) * (mu2 - mu);
    sumHw += (hw2 - hw) * (hw2 - hw);
  }
  out.centre = std::sqrt(sumMu);
  out.halfWidth = std::sqrt(sumHw);
  return out;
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
      // The fit takes no line a hum reaches, and no more lines on the peak's other side than
      // on the side the hum cuts short (a peak cut on one side is fitted leaning the other
      // way). A hum beside the peak or on it leaves nothing of the air to fit.
      int reach = 32;
      HumLines hum;
      if (a < kRassAntenna && r.ave_time != 0) {
        hum = HumLinesOf(block, Sp);
        for (int i = 0; i < kLineCount; ++i)
          if (hum.line[i] && !FixedEchoLine(i, L, halo)) reach = std::min(reach, std::abs(i - p) - 1);
      }
      if (reach < 1) {
        st |= kStatusBadFit | kStatusBroad;
      } else {
        int low = p, high = p;
        res = GaussianFit(g.mean, p, L, halo, dV, fq, instr, reach, hum.line, st, low, high);
        if (r.ave_time != 0 && a < kRassAntenna) {
          // m/s along the beam per line: dV Hz, at c / (2 f) m/s per Hz.
          const double perLine = dV * cs.SoundSpeed / (2.0 * ft);
          const FitScatter fs = HumFitScatter(g, hum, p, L, low, high);
          if (fs.centre * perLine > kHumRadialScatter) {
            st |= kStatusBadFit;
            res.radial = MISSING_VALUE;
            res.width = MISSING_VALUE;
          } else if (!IsMissing(res.width) && fs.halfWidth > 0.0) {
            // The width is the half width less the instrument's: its uncertainty in m/s is
            // half the span between the widths one standard error either side.
            const double w = res.width / (dV * dV);
            const double spread = 0.5 * (std::sqrt(std::max(w + fs.halfWidth, 0.0)) -
                                         std::sqrt(std::max(w - fs.halfWidth, 0.0))) * perLine;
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
    if (L < 0 && echoCentre >= 0.0 && !(st & kStatusFixedEcho) && !IsMissing(res.radial)) {
      double y[kFixedEchoRowLines];
      for (int k = 0; k < kFixedEchoRowLines; ++k) y[k] = g.mean[kPeakLineLow + k];
      if (FixedEchoBesideAirPowers(y, echoCentre, l == f ? 2 : 1)) st |= kStatusFixedEcho;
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
    // outweighs the air's, not the air's own: no vertical wind from it (and none in the
    // horizontal wind's vertical term).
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
