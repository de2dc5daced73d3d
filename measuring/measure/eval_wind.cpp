// Wind components, speed and direction, profile shear, sigma and the RASS temperatures.
#include "measuring/measure/eval_wind.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "measuring/measure/fixed_echo_shape.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegPerRad = 180.0 / kPi;

const EvalContext& Outer(const ClassicContext& ctx) {
  // The hooks are installed only by EvalContextInit, on an EvalContext.
  return static_cast<const EvalContext&>(ctx);
}

void SigmaHook(ResultRecord& r, int a, SpectraState& s, int f, const ClassicContext& ctx) {
  SigmaFill(r, a, s, f, Outer(ctx));
}

void DirectionHook(ResultRecord& r, SpectraState& s, int f, const ClassicContext& ctx) {
  SpeedDirection(r, &s, f, Outer(ctx));
}

void MaskCopy(uint8_t* dst, const uint8_t* src) { std::memcpy(dst, src, kLevelMaskBytes); }

// The horizontal wind of gate l from the inclined beams alone, with one vertical motion all of
// them share as a third unknown (least squares): in rain each beam carries the drops' fall
// along it, which opposite beams see alike and their difference cancels. False (u and v
// untouched) without four inclined beams of valid velocity, or where the beams leave the
// three unknowns undetermined.
bool InclinedBeamsWind(const ResultRecord& r, const ProfileRow* source, int l, double& u, double& v) {
  double A[3][3] = {}, b[3] = {};
  int beams = 0;
  for (int a = 0; a < 5; ++a) {
    if (!(r.zenith[a] > 0.0) || IsMissing(source[a].values[l]) || !LevelBitTest(source[a].valid, l)) continue;
    const double Z = r.zenith[a] / kDegPerRad, Az = r.azimuth[a] / kDegPerRad;
    const double e[3] = {std::sin(Z) * std::sin(Az), std::sin(Z) * std::cos(Az), std::cos(Z)};
    const double away = -source[a].values[l];
    for (int i = 0; i < 3; ++i) {
      b[i] += e[i] * away;
      for (int j = 0; j < 3; ++j) A[i][j] += e[i] * e[j];
    }
    ++beams;
  }
  if (beams < 4) return false;
  auto det3 = [](const double M[3][3]) {
    return M[0][0] * (M[1][1] * M[2][2] - M[1][2] * M[2][1]) - M[0][1] * (M[1][0] * M[2][2] - M[1][2] * M[2][0]) +
           M[0][2] * (M[1][0] * M[2][1] - M[1][1] * M[2][0]);
  };
  const double d = det3(A);
  if (!(std::fabs(d) > 1e-6)) return false;
  double x[2];
  for (int c = 0; c < 2; ++c) {  // Cramer's rule for u and v
    double M[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) M[i][j] = j == c ? b[i] : A[i][j];
    x[c] = det3(M) / d;
  }
  u = x[0];
  v = x[1];
  return true;
}

// Line i of gate l's averaged spectrum (noise removed) where the gate was measured; NaN
// otherwise.
double GateLine(const SpectraBlock& b, int l, int i) {
  if (l < 0 || l >= kProfileGates || !GateMaskTest(b.gateMask, l)) return NAN;
  const GateRecord& g = b.gate[l];
  return g.spectra == 0 || IsMissing(g.mean[i]) ? NAN : g.mean[i];
}

// Above the fixed-echo height nothing takes a mast's or building's echo away. Where it fills
// every inclined beam of a gate, their peaks all sit on the transmit line, a line that jumps
// out of the neighbouring gates' (calm air also peaks there, but changes smoothly with
// height): those beams are marked as a fixed echo with no air beside it. A gate where any
// inclined beam is so marked (here or by its own shape test) gives no horizontal wind: the
// beams the echo does not show in are dragged by it as well (a mast gate printed 0.2-0.9 m/s
// in a wind of 8 with one beam marked). dragged[l] is set for those gates.
void FixedEchoAcrossBeams(ResultRecord& r, SpectraState& s, int f, const EvalContext& ctx, bool* dragged) {
  int inclined[5], n = 0;
  for (int a = 0; a < 5; ++a) {
    if (!(r.zenith[a] > 0.0)) continue;
    MomentsCompute(r, a, s, f, ctx);
    inclined[n++] = a;
  }
  for (int l = 0; l < kProfileGates; ++l) {
    if (r.fecho > r.min_height + (l + 0.5) * r.step) continue;  // taken away there
    int measured = 0, onLine = 0;
    for (int i = 0; i < n; ++i) {
      const SpectraBlock& b = SpectraStateBlock(s, f, inclined[i]);
      const GateRecord& g = b.gate[l];
      if (!GateMaskTest(b.gateMask, l) || g.spectra == 0) continue;
      ++measured;
      const int L = TransmitLine(b.range);
      if (L < 1 || L >= kLineCount - 1 || std::abs(int(g.peakLine) - L) > 1) continue;
      if (FixedEchoStandsOut(g.mean[L], GateLine(b, l - 1, L), GateLine(b, l + 1, L), g.noiseSpread)) ++onLine;
    }
    if (measured >= 2 && onLine == measured) {
      for (int i = 0; i < n; ++i) {
        const int a = inclined[i];
        SpectraBlock& b = SpectraStateBlock(s, f, a);
        if (!GateMaskTest(b.gateMask, l) || b.gate[l].spectra == 0) continue;
        b.gate[l].status |= kStatusFixedEcho;
        r.gateStatus[a].cells[l].status |= kStatusFixedEcho;
        for (ProfileRow* row : {&r.power[a], &r.radial[a], &r.width[a]}) LevelBitClear(row->valid, l);
      }
    }
    for (int i = 0; i < n && !dragged[l]; ++i) {
      const SpectraBlock& b = SpectraStateBlock(s, f, inclined[i]);
      dragged[l] = GateMaskTest(b.gateMask, l) && (b.gate[l].status & kStatusFixedEcho) != 0;
    }
  }
}

}  // namespace

void EvalContextInit(EvalContext& ctx) {
  ctx.sigmaStep = SigmaHook;
  ctx.directionStep = DirectionHook;
}

void WindComponents(ResultRecord& r, SpectraState* s, int f, const EvalContext& ctx) {
  if (f < 0 || f >= kToneCount) return;
  const bool cluster = s == nullptr;
  ProfileRow* target = cluster ? r.vectorCluster : r.vector;
  if (target[0].done && target[1].done && target[2].done) return;
  const ProfileRow* source = cluster ? r.radialClusterRaw : r.radial;
  const int fc = cluster ? 0 : f;

  int basis[3];
  for (int i = 0; i < 3; ++i) {
    basis[i] = r.basis[i] < 5 ? r.basis[i] : 0;
    if (cluster)
      ClusterRadialRawFill(r, basis[i], ctx);
    else
      MomentsCompute(r, basis[i], *s, f, ctx);
  }
  int vert = -1;
  for (int i = 0; i < 3 && vert < 0; ++i)
    if (r.zenith[basis[i]] == 0.0) vert = basis[i];
  bool dragged[kProfileGates] = {};
  if (!cluster && r.ave_time != 0) FixedEchoAcrossBeams(r, *s, f, ctx, dragged);

  const double (*coef[3])[5] = {ctx.CoefU, ctx.CoefV, ctx.CoefW};
  const int computed = vert >= 0 ? 2 : 3;  // with a vertical beam, w is that beam's own

  for (int l = 0; l < kProfileGates; ++l) {
    double t = 0.0;  // the vertical beam's radial velocity as it enters u and v
    if (vert >= 0) {
      const double x = source[vert].values[l];
      if (IsMissing(x)) {
        target[2].values[l] = MISSING_VALUE;
      } else {
        target[2].values[l] = -x;  // toward the antenna = downward
        t = LevelBitTest(source[vert].valid, l) ? x : 0.0;
      }
    }
    for (int c = 0; c < computed; ++c) {
      double sum = 0.0;
      bool missing = false;
      for (int i = 0; i < 5 && !missing; ++i) {
        const double k = coef[c][fc][i];
        if (IsMissing(k)) {
          missing = true;
          break;
        }
        if (k == 0.0) continue;
        const double value = i == vert ? t : source[i].values[l];
        if (i != vert && IsMissing(value)) {
          missing = true;
          break;
        }
        // The coefficients take velocities away from the antenna; the rows hold them toward.
        sum -= k * value;
      }
      target[c].values[l] = missing ? MISSING_VALUE : sum;
    }
  }

  // Where the vertical beam's mean is the fall of drops, the inclined beams carry the fall's
  // part along them as well: composed with the vertical beam left out, u and v took it for
  // wind (20 m/s against 6). Opposite inclined beams see the fall alike, and the wind from
  // them is the air's; without them there is no horizontal wind at that gate.
  bool falling[kProfileGates] = {}, fallWind[kProfileGates] = {};
  if (vert >= 0 && r.ave_time != 0 && computed == 2) {
    bool inclinedDone = false;
    for (int l = 0; l < kProfileGates; ++l) {
      const double x = source[vert].values[l];
      if (IsMissing(x) || !(x > kFallSpeedLimit)) continue;
      falling[l] = true;
      if (!inclinedDone) {
        for (int a = 0; a < 5; ++a) {
          if (!(r.zenith[a] > 0.0)) continue;
          if (cluster)
            ClusterRadialRawFill(r, a, ctx);
          else
            MomentsCompute(r, a, *s, f, ctx);
        }
        inclinedDone = true;
      }
      double u = 0.0, v = 0.0;
      fallWind[l] = InclinedBeamsWind(r, source, l, u, v);
      target[0].values[l] = fallWind[l] ? u : MISSING_VALUE;
      target[1].values[l] = fallWind[l] ? v : MISSING_VALUE;
    }
  }

  for (int c = 0; c < 3; ++c) {
    ProfileRow& row = target[c];
    std::memset(row.present, 0, kLevelMaskBytes);
    for (int i = 0; i < 5; ++i)
      for (int b = 0; b < kLevelMaskBytes; ++b) row.present[b] |= source[i].present[b];
    if (c == 2 && vert >= 0) {
      MaskCopy(row.valid, source[vert].valid);
    } else {
      bool coefMissing = false;
      uint8_t valid[kLevelMaskBytes];
      std::memset(valid, 0xFF, sizeof valid);
      for (int i = 0; i < 5; ++i) {
        const double k = coef[c][fc][i];
        if (IsMissing(k)) coefMissing = true;
        if (i == vert || k == 0.0) continue;
        for (int b = 0; b < kLevelMaskBytes; ++b) valid[b] &= source[i].valid[b];
      }
      if (coefMissing) std::memset(valid, 0, sizeof valid);
      for (int l = 0; l < kProfileGates; ++l)
        if (dragged[l]) LevelBitClear(valid, l);
      for (int l = 0; l < kProfileGates && !coefMissing; ++l) {
        if (!falling[l] || dragged[l]) continue;
        if (fallWind[l])
          LevelBitSet(valid, l);
        else
          LevelBitClear(valid, l);
      }
      MaskCopy(row.valid, valid);
    }
    row.valid[6] &= 0x03;
    row.done = 1;
  }
}

void SpeedDirection(ResultRecord& r, SpectraState* s, int f, const EvalContext& ctx) {
  const bool cluster = s == nullptr;
  ProfileRow& speed = cluster ? r.speedCluster : r.speed;
  ProfileRow& direction = cluster ? r.directionCluster : r.direction;
  if (speed.done && direction.done) return;
  WindComponents(r, s, f, ctx);
  const ProfileRow* vec = cluster ? r.vectorCluster : r.vector;
  const ProfileRow& u = vec[0];
  const ProfileRow& v = vec[1];
  for (int l = 0; l < kProfileGates; ++l) {
    const double x = u.values[l], y = v.values[l];
    if (IsMissing(x) || IsMissing(y)) {
      speed.values[l] = direction.values[l] = MISSING_VALUE;
      continue;
    }
    speed.values[l] = std::sqrt(x * x + y * y);
    double d = std::atan2(-x, -y) * kDegPerRad;  // where the wind comes from
    if (d < 0.0) d += 360.0;
    direction.values[l] = d;
  }
  for (ProfileRow* row : {&speed, &direction}) {
    for (int b = 0; b < kLevelMaskBytes; ++b) {
      row->valid[b] = uint8_t(u.valid[b] & v.valid[b]);
      row->present[b] = uint8_t(u.present[b] | v.present[b]);
    }
    row->done = 1;
  }
}

void ProfileShear(ResultRecord& r, const EvalContext& ctx) {
  if (r.speedShear.done && r.directionShear.done) return;
  SpeedDirection(r, nullptr, 0, ctx);
  const double* V = r.speedCluster.values;
  const double* D = r.directionCluster.values;
  double* S = r.speedShear.values;
  double* A = r.directionShear.values;
  S[0] = A[0] = MISSING_VALUE;
  const double k = r.step != 0.0 ? 30.48 / r.step : 0.0;
  for (int l = 0; l + 1 < kProfileGates; ++l) {
    if (k == 0.0 || IsMissing(V[l]) || IsMissing(D[l]) || IsMissing(V[l + 1]) || IsMissing(D[l + 1])) {
      S[l + 1] = A[l + 1] = MISSING_VALUE;
      continue;
    }
    const double a0 = (90.0 - D[l]) * kPi / 180.0, a1 = (90.0 - D[l + 1]) * kPi / 180.0;
    const double x = V[l + 1] * std::cos(a1) - V[l] * std::cos(a0);
    const double y = V[l + 1] * std::sin(a1) - V[l] * std::sin(a0);
    S[l + 1] = k * std::sqrt(x * x + y * y);
    // A direction: not scaled by the height factor of the magnitude.
    double d = 90.0 - std::atan2(y, x) * kDegPerRad;
    while (d > 180.0) d -= 360.0;
    while (d < -180.0) d += 360.0;
    A[l + 1] = d;
  }
  for (ProfileRow* row : {&r.speedShear, &r.directionShear}) {
    MaskCopy(row->valid, r.speedCluster.valid);
    MaskCopy(row->present, r.speedCluster.present);
    row->done = 1;
  }
}

void SigmaFill(ResultRecord& r, int a, SpectraState& s, int f, const EvalContext& ctx) {
  if (a < 0 || a >= kResultAntennas || f < 0 || f >= kToneCount) return;
  ProfileRow& out = r.sigma[a];
  if (out.done) return;
  MomentsCompute(r, a, s, f, ctx);
  SpeedDirection(r, &s, f, ctx);
  const ProfileRow& width = r.width[a];
  const ProfileRow& speed = r.speed;
  const double F = r.xmitFrequency[a];
  const double af = ctx.AntennaFactor;
  // Beam broadening by the horizontal wind; without a transmit frequency or antenna factor
  // there is none to subtract.
  const double scale = (F > 0.0 && af != 0.0)
                           ? (2000.0 / F) * (ctx.settings.SoundSpeed / (20.05 * std::sqrt(282.65))) *
                                 (0.05249172895114587 / af)
                           : 0.0;
  SpectraBlock& block = SpectraStateBlock(s, f, a);
  for (int l = 0; l < kProfileGates; ++l) {
    if (IsMissing(width.values[l])) {
      out.values[l] = MISSING_VALUE;
      continue;
    }
    double v = width.values[l];
    if (LevelBitTest(speed.valid, l) && !IsMissing(speed.values[l])) {
      const double b = scale * speed.values[l];
      v -= b * b;
    }
    double sigma;
    if (v >= 0.0) {
      sigma = std::sqrt(v);
    } else {
      sigma = -std::sqrt(-v);
      block.gate[l].status |= kStatusNegWidth;
      r.gateStatus[a].cells[l].status |= kStatusNegWidth;
    }
    // The fit's width has the pulse's and the window's broadening taken off and the beam's
    // just above; the instrument's calibration factor brings what is left to the air's.
    out.values[l] = 0.8333 * sigma;
  }
  MaskCopy(out.valid, width.valid);
  // The lowest gate of the row has a half-length window that hears the end of the pulse: its
  // width read 0.71-0.93 m/s in calm and turbulent air alike. No sigma from it.
  if (f < kProfileGates) {
    out.values[f] = MISSING_VALUE;
    LevelBitClear(out.valid, f);
  }
  for (int b = 0; b < kLevelMaskBytes; ++b)
    out.present[b] = a < kRassAntenna ? uint8_t(width.present[b] | speed.present[b]) : width.present[b];
  out.done = 1;
}

namespace {

void TemperatureRow(ResultRecord& r, ProfileRow& out, bool potential) {
  const ProfileRow& c = r.radial[kRassAntenna];
  for (int l = 0; l < kProfileGates; ++l) {
    const double x = c.values[l];
    if (IsMissing(x)) {
      out.values[l] = MISSING_VALUE;
      continue;
    }
    double t = x * x / (20.05 * 20.05) - 273.15;
    if (potential) {
      const double h = r.heights.values[l];
      t = IsMissing(h) ? MISSING_VALUE : t + double(0.00976f) * h;
    }
    out.values[l] = t;
  }
  MaskCopy(out.valid, c.valid);
  MaskCopy(out.present, c.present);
  out.done = 1;
}

}  // namespace

void TemperatureFill(ResultRecord& r, SpectraState& s, int f, const EvalContext& ctx) {
  WindComponents(r, &s, f, ctx);
  MomentsCompute(r, kRassAntenna, s, f, ctx);
  TemperatureRow(r, r.temperature, false);
}

void PotentialTemperatureFill(ResultRecord& r, SpectraState& s, int f, const EvalContext& ctx) {
  WindComponents(r, &s, f, ctx);
  MomentsCompute(r, kRassAntenna, s, f, ctx);
  TemperatureRow(r, r.potentialTemperature, true);
}

double NevilleInterpolate(double x, const double* xs, const double* ys, int n) {
  // With no points there is no polynomial (the scheme would read before its array).
  if (n < 1 || xs == nullptr || ys == nullptr) return MISSING_VALUE;
  std::vector<double> P(ys, ys + n);
  for (int m = 1; m < n; ++m) {
    for (int i = n - 1; i >= m; --i) {
      const double d = xs[i] - xs[i - m];
      if (d == 0.0) return MISSING_VALUE;
      P[i] = P[i] + (x - xs[i]) * (P[i] - P[i - 1]) / d;
    }
  }
  return P[n - 1];
}
