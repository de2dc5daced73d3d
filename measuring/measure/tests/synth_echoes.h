// Synthetic spectra of a known atmosphere, for tests of the evaluations: every beam gets a
// Gaussian echo at the Doppler shift that the given wind produces along it, the RASS beam
// one at the radio Doppler of a sound front of a given speed, and the cluster histogram the
// same radial velocities. Physics, not the evaluation's formulas, decides the shifts:
// an echo from air moving toward the antenna comes back at a higher frequency,
// f_echo = f_t (c + v_toward) / (c - v_toward).
#pragma once

#include <cmath>
#include <cstring>
#include <memory>

#include "measuring/measure/eval_wind.h"

namespace synth {

constexpr double kPi = 3.14159265358979323846;
constexpr double kLight = 299792458.0;

struct Wind {
  double u;  // eastward, m/s
  double v;  // northward, m/s
  double w;  // upward, m/s
};

// A complete input for one evaluation: state, histogram, antenna values, the two rings the
// drivers fill, the previous block's stretch of failures and the context that names them.
struct Setup {
  Setup() {
    ctx.aveRing = aveRing.get();
    ctx.instRing = instRing.get();
    ctx.previousBlockFailing = &previousBlockFailing;
  }
  Setup(Setup&&) = delete;  // the context points into it
  std::unique_ptr<SpectraState> state = std::make_unique<SpectraState>();
  std::unique_ptr<ClusterHistogram> hist = std::make_unique<ClusterHistogram>();
  std::unique_ptr<ResultRing> aveRing = std::make_unique<ResultRing>();
  std::unique_ptr<ResultRing> instRing = std::make_unique<ResultRing>();
  bool previousBlockFailing = false;
  AntennaDerived ant[kAntennaCount] = {};
  EvalContext ctx;
  double lineWidth = 1.5;   // Gaussian sigma of the echo, in lines
  double amplitude = 1e4;   // peak value of the echo
};

// Unit vector of antenna a's beam at frequency row f, pointing away from the antenna.
inline void BeamVector(const EvalContext& ctx, int a, int f, double e[3]) {
  const double Z = ctx.settings.zenith[f][a] * kPi / 180.0;
  const double A = ctx.settings.AzimuthInUse[a] * kPi / 180.0;
  e[0] = std::sin(Z) * std::sin(A);
  e[1] = std::sin(Z) * std::cos(A);
  e[2] = std::cos(Z);
}

// Wind velocity along antenna a's beam toward the antenna.
inline double RadialToward(const EvalContext& ctx, int a, int f, const Wind& wind) {
  double e[3];
  BeamVector(ctx, a, f, e);
  return -(wind.u * e[0] + wind.v * e[1] + wind.w * e[2]);
}

// Coefficient tables: the inverse of the matrix whose rows are the basis beams' unit
// vectors, so that (u, v, w) = sum over the basis of coefficient x velocity away.
inline void WindCoefficients(EvalContext& ctx) {
  for (int f = 0; f < kToneCount; ++f) {
    for (int a = 0; a < 5; ++a) ctx.CoefU[f][a] = ctx.CoefV[f][a] = ctx.CoefW[f][a] = 0.0;
    double m[3][3];
    const uint8_t* b = ctx.settings.basis_3d;
    for (int i = 0; i < 3; ++i) BeamVector(ctx, b[i], f, m[i]);
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    if (std::fabs(det) < 1e-9) continue;
    // inv[j][i] = cofactor(i, j) / det; column i belongs to basis antenna b[i].
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        const int r0 = (i + 1) % 3, r1 = (i + 2) % 3, c0 = (j + 1) % 3, c1 = (j + 2) % 3;
        const double cof = m[r0][c0] * m[r1][c1] - m[r0][c1] * m[r1][c0];
        double* row = j == 0 ? ctx.CoefU[f] : j == 1 ? ctx.CoefV[f] : ctx.CoefW[f];
        row[b[i]] = cof / det;
      }
    }
  }
}

// Antenna values of the beam measurement (FFT size 8192, tones on their nearest FFT line)
// for the transmit frequencies in ctx, the histogram and the hooks; the settings stay.
inline void StationAntennas(Setup& s) {
  const ClassicSettings& cs = s.ctx.settings;
  const double dV = 1411200.0 / 8192 / 32;  // Hz per line
  for (int a = 0; a < kAntennaCount; ++a) {
    AntennaDerived& d = s.ant[a];
    d.fftSize = 8192;
    d.frequencyStep32 = 1411200.0 / 8192;
    d.pulseSteps = 2.0;
    for (int f = 0; f < kToneCount; ++f) {
      d.fftToGateRatio[f] = 1.0;
      const double ft = a < 5 ? cs.xmit_freq[f][a] : 2925.0;
      d.toneFrequency[f] = float(std::round(ft / dV) * dV);  // the FFT line nearest the tone
    }
  }
  s.ctx.antennas = s.ant;
  s.ctx.cluster = s.hist.get();
  s.ctx.output = nullptr;
  EvalContextInit(s.ctx);
}

// The usual station: five antennas at 1502 Hz, zenith 20 degrees (antenna index 2
// vertical), azimuths 0, 90, 0, 180, 270, the basis of ctx (0, 1, 2 unless set), default
// heights 30/20/210, every interface selecting every level.
inline void DefaultStation(Setup& s) {
  ClassicSettings& cs = s.ctx.settings;
  cs.SoundSpeed = 340.0;
  const double az[kAntennaCount] = {0.0, 90.0, 0.0, 180.0, 270.0, 0.0};
  for (int a = 0; a < kAntennaCount; ++a) {
    cs.AzimuthInUse[a] = az[a];
    cs.xmit_freq[0][a] = a < 5 ? 1502.0 : 0.0;
    cs.zenith[0][a] = (a == 2 || a == 5) ? 0.0 : 20.0;
  }
  for (int f = 0; f < kToneCount; ++f)
    for (int a = 0; a < 5; ++a) cs.SinZenith[f][a] = std::sin(cs.zenith[f][a] * kPi / 180.0);
  for (int n = 0; n < 3; ++n) {
    cs.interfaces[n].named = true;
    std::memset(cs.interfaces[n].hset, 0xFF, kLevelMaskBytes);
    cs.interfaces[n].hset[6] = 0x03;
  }
  StationAntennas(s);
  WindCoefficients(s.ctx);
}

// Heights of the gates of the context's profile (middle of each gate), MISSING beyond.
inline double GateHeight(const EvalContext& ctx, int l) {
  const ClassicSettings& cs = ctx.settings;
  const double e = cs.min_height + l * cs.step;
  if (!(e < cs.max_height)) return MISSING_VALUE;
  const double top = e + cs.step < cs.max_height ? e + cs.step : cs.max_height;
  return 0.5 * (e + top);
}

// One gate record holding a Gaussian echo centred at line mu.
inline void GaussianGate(GateRecord& g, double mu, double width, double amplitude) {
  const double W = 2.0 * width * width;
  int peak = 0;
  for (int i = 0; i < kLineCount; ++i) {
    g.mean[i] = amplitude * (std::exp(-(i - mu) * (i - mu) / W) + 1e-9);
    g.variance[i] = 0.0;
    if (g.mean[i] > g.mean[peak]) peak = i;
  }
  g.peakLine = uint8_t(peak);
  g.status = 0;
  g.percentage = 100;
  g.spectra = 60;  // five minutes of beams
  g.peakRatio = 100.0;
  g.centreTime = 0.1;
  g.noiseLevel = 0.0;
  g.noiseSpread = 0.0;
}

// A record the measurement never reached: no window, no spectrum.
inline void EmptyGate(GateRecord& g) {
  for (int i = 0; i < kLineCount; ++i) {
    g.mean[i] = MISSING_VALUE;
    g.variance[i] = 0.0;
  }
  g.peakLine = kEmptyPeakLine;
  g.status = kStatusEmpty;
  g.percentage = 0;
  g.spectra = 0;
  g.peakRatio = 0.0;
  g.centreTime = 0.0;
}

// Marks the records of the profile's gates and the two noise records present (the others
// empty), volume 4095, range 0.
inline void PrepareBlock(const EvalContext& ctx, SpectraBlock& b) {
  std::memset(b.gateMask, 0, sizeof b.gateMask);
  for (int r = 0; r < kRecordCount; ++r) {
    if (r < kGateCount && IsMissing(GateHeight(ctx, r))) {
      EmptyGate(b.gate[r]);
      continue;
    }
    GateMaskSet(b.gateMask, r);
  }
  b.vol = 4095;
  b.range = 0;
  for (double& x : b.noise) x = 0.0;
}

// Echoes of antenna a (0..4) at frequency row f for the wind; the cluster histogram gets
// the same radial velocities (f = 0 only: it holds velocities at the zenith of row 0).
inline void FillBeam(Setup& s, int a, int f, const Wind& wind) {
  SpectraBlock& b = SpectraStateBlock(*s.state, f, a);
  PrepareBlock(s.ctx, b);
  const double c = s.ctx.settings.SoundSpeed;
  const double ft = s.ctx.settings.xmit_freq[f][a];
  const double fq = s.ant[a].toneFrequency[f];
  const double dV = s.ant[a].frequencyStep32 / 32.0;
  const double vr = RadialToward(s.ctx, a, f, wind);
  const double fe = ft * (c + vr) / (c - vr);
  for (int l = 0; l < kRecordCount; ++l)
    if (GateMaskTest(b.gateMask, l)) GaussianGate(b.gate[l], 32.0 + (fe - fq) / dV, s.lineWidth, s.amplitude);
  if (f == 0) {
    const int bin = int(std::floor((vr + 20.0) / 0.2));
    for (int l = 0; l < kGateCount; ++l) {
      for (int k = 0; k < kClusterBins; ++k) s.hist->bin[a][l][k] = ClusterBin{0.0f, 0.0f};
      if (bin >= 0 && bin < kClusterBins) s.hist->bin[a][l][bin] = ClusterBin{float(50.0 * vr), 50.0f};
    }
  }
}

// The RASS echo of a sound front moving at `soundSpeed` (m/s) at every gate height.
inline void FillRass(Setup& s, int f, double soundSpeed) {
  SpectraBlock& b = SpectraStateBlock(*s.state, f, kRassAntenna);
  PrepareBlock(s.ctx, b);
  const ClassicSettings& cs = s.ctx.settings;
  const double dV = s.ant[kRassAntenna].frequencyStep32 / 32.0;
  // The RASS tone sits on the FFT line nearest the echo expected from this sound speed.
  s.ant[kRassAntenna].toneFrequency[f] =
      float(std::round(2.0 * soundSpeed * cs.RassXmitFrequency / kLight / dV) * dV);
  const double fq = s.ant[kRassAntenna].toneFrequency[f];
  for (int l = 0; l < kRecordCount; ++l) {
    if (!GateMaskTest(b.gateMask, l)) continue;
    const double h = l < kGateCount ? GateHeight(s.ctx, l) : cs.noise;
    double fr = 2.0 * soundSpeed * cs.RassXmitFrequency / kLight;  // radio Doppler
    if (!IsMissing(h) && h > 0.0) {
      // The antennas' geometry makes the measured speed appear smaller by this factor.
      const double K = cs.rass_distance / (2.0 * h);
      const double q = h * kLight / (cs.RassXmitFrequency * 2.0 * kPi) / (cs.EffRassAntRadius * cs.EffRassAntRadius);
      const double r = 1.0 / (q * q);
      fr /= std::sqrt(K * K * (1.0 - r) / ((1.0 + r) * (1.0 + r)) + 1.0);
    }
    GaussianGate(b.gate[l], 32.0 + (fr - fq) / dV, s.lineWidth, s.amplitude);
  }
}

// The whole scene at frequency row f: antennas 0..4 and, with soundSpeed > 0, the RASS.
inline void FillScene(Setup& s, int f, const Wind& wind, double soundSpeed = 0.0) {
  for (int a = 0; a < 5; ++a) FillBeam(s, a, f, wind);
  if (soundSpeed > 0.0)
    FillRass(s, f, soundSpeed);
  else
    PrepareBlock(s.ctx, SpectraStateBlock(*s.state, f, kRassAntenna));
}

// Direction the wind blows from, degrees clockwise from north, in [0, 360).
inline double FromDirection(const Wind& wind) {
  double d = std::atan2(-wind.u, -wind.v) * 180.0 / kPi;
  return d < 0.0 ? d + 360.0 : d;
}

// Smallest difference of two directions, degrees.
inline double AngleDiff(double a, double b) {
  double d = std::fmod(std::fabs(a - b), 360.0);
  return d > 180.0 ? 360.0 - d : d;
}

}  // namespace synth
