#include "measuring/measure/beam.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "measuring/measure/fft.h"

namespace {

constexpr double kDegToRad = M_PI / 180.0;
constexpr double kLightSpeed = 299792458.0;

// Truncation toward zero into an int, safe for any double (sample indexes stay far inside).
int TruncInt(double v) {
  if (!(v == v)) return 0;
  if (v > 1e9) return 1000000000;
  if (v < -1e9) return -1000000000;
  return int(v);
}

// Index of FFT line b of an n-point spectrum; the spectrum is n-periodic, so lines below 0
// or from n on are the same lines shifted by n.
int WrapLine(int b, int n) {
  b %= n;
  return b < 0 ? b + n : b;
}

// Buffers of one beam: the FFT buffer and the window weights (times 100) of both lengths.
struct Workspace {
  int n = 0;
  std::vector<float> re, im, windowFull, windowHalf;

  bool Init(int fftSize) {
    try {
      n = 0;
      re.assign(size_t(fftSize), 0.0f);
      im.assign(size_t(fftSize), 0.0f);
      Weights(windowFull, fftSize);
      Weights(windowHalf, fftSize / 2);
    } catch (const std::bad_alloc&) {
      return false;
    }
    n = fftSize;
    return true;
  }
  static void Weights(std::vector<float>& w, int len) {
    w.resize(size_t(len));
    const double l2 = double(len) * double(len);
    for (int i = 0; i < len; ++i) {
      const double j = double(i - len / 2);
      w[size_t(i)] = float(std::exp(-18.0 * j * j / l2) * 100.0);
    }
  }
};

// This thread's workspace for N-point FFTs, or null when it cannot be had. The beam functions
// run once per beam and capture on the measurement thread: the buffers and window weights of
// the last FFT length are kept for the next capture instead of allocated, zeroed and computed
// again (a window writes the points it transforms, so nothing of the last capture is read).
Workspace* WorkspaceFor(int fftSize) {
  thread_local Workspace ws;
  if (ws.n != fftSize && !ws.Init(fftSize)) return nullptr;
  return &ws;
}

// Notes that record r, tone f of the sums may be written (for SpectraSumsClear).
void MarkUsed(SpectraSumsBlock* sums, int r, int f) {
  if (!sums) return;
  sums->usedRecords |= uint64_t(1) << r;
  if (uint32_t(f) + 1 > sums->usedTones) sums->usedTones = uint32_t(f) + 1;
}

// Clears what the beam functions wrote into the block since its last clear.
void ClearUsed(SpectraSumsBlock& b) {
  const size_t tones = std::min<uint32_t>(b.usedTones, kToneCount);
  for (int r = 0; r < kRecordCount; ++r) {
    if (((b.usedRecords >> r) & 1u) == 0) continue;
    GateSums& g = b.gate[r];
    if (tones == kToneCount) {
      std::memset(&g, 0, sizeof g);
      continue;
    }
    std::memset(g.count, 0, sizeof g.count);
    std::memset(g.status, 0, sizeof g.status);
    std::memset(g.sums, 0, tones * sizeof g.sums[0]);
    std::memset(g.squares, 0, tones * sizeof g.squares[0]);
  }
  b.beamCount = 0;
  b.usedRecords = 0;
  b.usedTones = 0;
}

void StatusOr(SpectraSumsBlock* sums, int r, int f, uint32_t bits) {
  if (sums) sums->gate[r].status[f] |= bits;
}

// One window of `len` samples from `start` (samples outside 0..count-1 are 0) through the
// FFT into 64 line powers around `line` (a line of the N-point spectrum), added to record r
// of both sums unless clipped or too strong. halfFirst: the half-length first gate whose
// spectrum is completed to N lines.
void ProcessWindow(Workspace& ws, const float* samples, int count, int start, int len,
                   bool halfFirst, bool normalise, int line, int r, int f, bool useRoot3,
                   SpectraSumsBlock* sumsAve, SpectraSumsBlock* sumsInst) {
  MarkUsed(sumsAve, r, f);
  MarkUsed(sumsInst, r, f);
  const std::vector<float>& w = halfFirst ? ws.windowHalf : ws.windowFull;
  float* re = ws.re.data();
  float* im = ws.im.data();
  for (int i = 0; i < len; ++i) {
    const long idx = long(start) + i;
    const float v = (idx >= 0 && idx < count) ? samples[idx] : 0.0f;
    if (std::fabs(v) > kClipVolts) {
      StatusOr(sumsAve, r, f, kStatusClipped);
      StatusOr(sumsInst, r, f, kStatusClipped);
      if (i < len - 1) return;
    }
    re[i] = w[size_t(i)] * v;
  }
  // A real window: lines above len/2 mirror those below (conjugates, equal powers).
  FftPlanFor(len).ForwardReal(re, re, im);
  auto lineIndex = [len](int b) { return b <= len / 2 ? b : len - b; };

  const double norm = normalise ? PowerOf(double(kFftNormSize) / len, 2) : 1.0;
  double power[kLineCount];
  double weakest;
  if (!halfFirst) {
    weakest = HUGE_VAL;
    for (int l = 0; l < kLineCount; ++l) {
      const int b = lineIndex(WrapLine(line - kLineCount / 2 + l, len));
      const double p = double(re[b]) * re[b] + double(im[b]) * im[b];
      weakest = std::min(weakest, p);
      power[l] = p * norm;
    }
  } else {
    // Line q of the completed N-line spectrum: the half spectrum's line q/2 at even q, the
    // mean of both neighbours at odd q, and the last line copies the one before it.
    const int n = 2 * len;
    auto half = [&](int i) {
      i = lineIndex(i);
      return (double(re[i]) * re[i] + double(im[i]) * im[i]) * norm;
    };
    weakest = HUGE_VAL;
    for (int l = 0; l < kLineCount; ++l) {
      const int q = WrapLine(line - kLineCount / 2 + l, n);
      double p;
      if (q == n - 1)
        p = half(len - 1);
      else if (q % 2 == 0)
        p = half(q / 2);
      else
        p = 0.5 * (half((q - 1) / 2) + half((q + 1) / 2));
      power[l] = p;
      weakest = std::min(weakest, p);
    }
  }
  if (weakest <= kStrongSpectrum) {
    if (sumsAve) SpectraAccumulate(sumsAve->gate[r], power, f, useRoot3);
    if (sumsInst) SpectraAccumulate(sumsInst->gate[r], power, f, useRoot3);
  } else {
    StatusOr(sumsAve, r, f, kStatusTooStrong);
    StatusOr(sumsInst, r, f, kStatusTooStrong);
  }
}

}  // namespace

int32_t BeamEchoWaitMs(int a, const BeamSettings& s, bool firstOfCycle, int32_t elapsedSincePulse) {
  const double z = a == kRassAntenna ? 2.0 : std::cos(s.zenithDeg[0] * kDegToRad);
  int32_t w = TruncInt(2.0 * (s.noiseHeight - s.maxHeight) * 1000.0 / (z * s.soundSpeed)) -
              elapsedSincePulse;
  if (firstOfCycle && w < 1000) w = 1000;
  return w;
}

double RassSweepHalfWidth(double c, double rassXmitFrequency) {
  const double t = c * c / 402.0025 - 273.15;
  return (20.05 * std::sqrt(t + 10.0 + 273.15) - 20.05 * std::sqrt(t - 10.0 + 273.15)) *
         (rassXmitFrequency * 2.0 / kLightSpeed);
}

int32_t PulseClassDelayMs(int outputClass) {
  switch (outputClass) {
    case 1:
    case 12: return 10;
    case 2:
    case 9: return 64;
    case 6: return 108;
    case 7: return 24;
    case 8:
    case 11: return 32;
    default: return 0;
  }
}

BeamPlan BeamPrepare(int a, const BeamSettings& s, AntennaDerived& d) {
  BeamPlan plan;
  plan.antenna = a;
  const bool rass = a == kRassAntenna;
  const double c = s.soundSpeed;
  plan.slant = rass ? 2.0 : std::cos(s.zenithDeg[0] * kDegToRad);

  // Tones in use: the leading rows with a positive frequency; the RASS antenna has one.
  int n = 0;
  if (rass) {
    n = 1;
  } else {
    while (n < kToneCount && s.xmitFreq[n] > 0.0) ++n;
  }
  plan.toneCount = n;
  for (int f = 0; f < kToneCount; ++f) plan.cosZenith[f] = std::cos(s.zenithDeg[f] * kDegToRad);
  plan.zmin = plan.slant;
  if (!rass && n > 0) {
    plan.zmin = plan.cosZenith[0];
    for (int f = 1; f < n; ++f) plan.zmin = std::min(plan.zmin, plan.cosZenith[f]);
  }

  // Pulse length and tone durations.
  const double p = rass ? std::min(s.minHeight, 2.0 * s.step) : std::min(2.0 * s.minHeight, 2.0 * s.step);
  plan.pulseLength = p;
  for (int f = 0; f < n; ++f) plan.toneDuration[f] = rass ? p / c : p / c / plan.cosZenith[f];
  d.pulseSteps = p / s.step;

  // FFT size: the power of two at or above the samples of one range step (up and down).
  const double x = rass ? s.step / c * kSampleRate : (2.0 * s.step / c) * kSampleRate;
  int size = kFftMinSize;
  if (x > 0.0 && std::isfinite(x)) {
    const double e = std::ceil(std::log2(x));
    size = e >= 13.0 ? kFftMaxSize : (e <= 8.0 ? kFftMinSize : 1 << int(e));
  } else if (x == HUGE_VAL) {
    size = kFftMaxSize;
  }
  plan.fftSize = size;
  d.fftSize = size;
  for (int f = 0; f < kToneCount; ++f) {
    d.fftToGateRatio[f] =
        f < n ? size / ((s.step / plan.cosZenith[f]) / c * kSampleRate) : 0.0;
  }
  d.frequencyStep32 = 1411200.0 / size;

  // Tone lines: the range moves the transmit line inside the 64-line window.
  double shift = 0.5;
  d.dcLine = kDcLineRange0;
  if (s.range == 1) {
    shift = 8.5;
    d.dcLine = kDcLineRange1;
  } else if (s.range == 2) {
    shift = -7.5;
    d.dcLine = kDcLineRange2;
  }
  for (int f = 0; f < kToneCount; ++f) {
    plan.toneLine[f] = TruncInt(s.xmitFreq[f] / kSampleRate * size + shift);
    d.toneFrequency[f] = float(double(plan.toneLine[f]) * kSampleRate / size);
  }

  // Captures.
  plan.noiseSeconds = 2.0 * size / kSampleRate;
  for (int f = 0; f < n; ++f)
    plan.noiseOffsetSeconds[f] = (rass ? 1.0 : 2.0 / plan.cosZenith[f]) * s.noiseHeight / c;
  plan.echoSeconds = ((s.step * 0.5 + s.maxHeight) * (2.0 / plan.zmin)) / c;
  plan.useQuarterPeriods = !(rass || a == 2);
  if (plan.useQuarterPeriods)
    for (int f = 0; f < n; ++f) plan.quarterPeriod[f] = 0.25 / s.xmitFreq[f];

  // Pulse: the RASS antenna sweeps around its tone, the others send their tones.
  if (rass) {
    const double sw = RassSweepHalfWidth(c, s.rassXmitFrequency);
    plan.pulseCount = 2;
    plan.pulseFreq[0] = s.xmitFreq[0] - sw;
    plan.pulseFreq[1] = s.xmitFreq[0] + sw;
    plan.pulseDuration[0] = plan.pulseDuration[1] = plan.toneDuration[0];
    plan.pulseSeconds = plan.toneDuration[0];
  } else {
    plan.pulseCount = n;
    for (int f = 0; f < n; ++f) {
      plan.pulseFreq[f] = s.xmitFreq[f];
      plan.pulseDuration[f] = plan.toneDuration[f];
      plan.pulseSeconds += plan.toneDuration[f];
    }
  }
  return plan;
}

bool BeamProcessNoise(const BeamPlan& plan, const BeamSettings& s, const float* const* tones,
                      int samples, AntennaDerived& d, SpectraSumsBlock* sumsAve,
                      SpectraSumsBlock* sumsInst) {
  if (samples <= 0 || !tones) return true;
  Workspace* workspace = WorkspaceFor(plan.fftSize);
  if (!workspace) return false;
  Workspace& ws = *workspace;
  const int n = plan.fftSize;
  const bool normalise = plan.antenna != kRassAntenna;
  for (int f = 0; f < plan.toneCount; ++f) {
    if (!tones[f]) continue;
    for (int k = 0; k < 2; ++k) {
      const int r = kNoiseRecord1 + k;
      const int first = k * n;
      d.gateStart[f][r] = float(plan.noiseOffsetSeconds[f] + double(first) / kSampleRate);
      d.gateEnd[f][r] = float(plan.noiseOffsetSeconds[f] + double(first + n) / kSampleRate);
      // A capture shorter than 2N (rounding of its length) reads as zeros past its end.
      ProcessWindow(ws, tones[f], samples, first, n, false, normalise, plan.toneLine[f], r, f,
                    s.useRoot3, sumsAve, sumsInst);
    }
  }
  return true;
}

bool BeamProcessEcho(const BeamPlan& plan, const BeamSettings& s, const float* const* tones,
                     int samples, double dl, AntennaDerived& d, SpectraSumsBlock* sumsAve,
                     SpectraSumsBlock* sumsInst) {
  if (samples <= 0 || !tones) return true;
  Workspace* workspace = WorkspaceFor(plan.fftSize);
  if (!workspace) return false;
  Workspace& ws = *workspace;
  const int n = plan.fftSize;
  const bool rass = plan.antenna == kRassAntenna;
  const double c = s.soundSpeed;
  const double dlSamples = dl * kSampleRate;
  for (int f = 0; f < plan.toneCount; ++f) {
    for (int g = 0; g < f && g < kGateCount; ++g) {
      d.gateStart[f][g] = kGateTimeNotReached;
      d.gateEnd[f][g] = kGateTimeNotReached;
    }
    int g = f;
    for (; g < kGateCount; ++g) {
      const int k = g - f;
      if (s.minHeight + g * s.step >= s.maxHeight) break;
      const double h = s.minHeight + (k + 0.5) * s.step;
      const double slant = rass ? 1.0 : 2.0 / plan.cosZenith[f];
      // The sound heard t after the tone's start was scattered while the tone passed, between
      // the heights its back and its front had reached: centred half a tone lower than c t / 2.
      // The window's centre waits half the tone longer so that it hears the labelled height.
      const int m = TruncInt((slant * h / c - plan.toneDuration[f] / 2.0 - dl) * kSampleRate + 0.5);
      // The first gate's half window is centred on m as well: it hears its labelled height.
      const bool half = !rass && g == f;
      const int len = half ? n / 2 : n;
      int start = m - len / 2;
      if (rass) start = std::max(start, 0);
      if (!rass && s.factorMinHeight > dlSamples)
        start = std::max(start, TruncInt(s.factorMinHeight) - TruncInt(dlSamples));
      if (start >= samples) break;
      int end = start + len;
      if (end > samples) {
        end = samples;
        start = end - len;
        if (start < 0) break;
      }
      if (start < 0) {
        d.gateStart[f][g] = float(1e-9);
        d.gateEnd[f][g] = float(double(end + start) / kSampleRate + 1e-9);
      } else {
        d.gateStart[f][g] = float(double(start) / kSampleRate + 1e-9);
        d.gateEnd[f][g] = float(double(end) / kSampleRate + 1e-9);
      }
      if (sumsInst) {
        MarkUsed(sumsInst, g, f);
        sumsInst->gate[g].status[f] = kStatusEmpty;
      }
      if (tones[f])
        ProcessWindow(ws, tones[f], samples, start, len, half, !rass, plan.toneLine[f], g, f,
                      s.useRoot3, sumsAve, sumsInst);
    }
    // Gates the tone did not reach this beam have no window.
    for (; g < kGateCount; ++g) {
      d.gateStart[f][g] = 0.0f;
      d.gateEnd[f][g] = 0.0f;
    }
  }
  return true;
}

void BeamCountAdd(SpectraSumsBlock* sumsAve, SpectraSumsBlock* sumsInst) {
  if (sumsAve) ++sumsAve->beamCount;
  if (sumsInst) ++sumsInst->beamCount;
}

void SpectraAccumulate(GateSums& rec, const double power[kLineCount], int f, bool useRoot3) {
  for (int l = 0; l < kLineCount; ++l) {
    const double v = useRoot3 ? std::cbrt(power[l]) : power[l];
    int k = 0;
    if (v > 0.0) k = std::clamp(TruncInt(2.0 * std::log10(v) + 0.5), 0, kLevelClasses - 1);
    rec.sums[f][l][k].sum += float(v);
    rec.sums[f][l][k].count += 1.0f;
    rec.squares[f][l][k] += float(v * v);
  }
  rec.count[f] += 1;
}

void NoiseLevelHS(GateRecord& rec) {
  constexpr int kCount = 60;
  double x[kCount];
  for (int i = 0; i < kCount; ++i) x[i] = rec.mean[i + 2];
  std::sort(x, x + kCount);
  double sum = 0, sq = 0;
  for (int i = 0; i < kCount; ++i) {
    sum += x[i];
    sq += x[i] * x[i];
  }
  double rootPrev = 0.0;  // sqrt(R) of n + 1
  for (int n = kCount; n >= 1; --n) {
    if (n < kCount) {
      sum -= x[n];
      sq -= x[n] * x[n];
    }
    const double var = sq - sum * sum / n;
    if (var <= 0.0) break;
    const double r = (sum * sum / var) / n;
    const double root = std::sqrt(r);
    if (r >= 1.0) {
      rec.noiseLevel = sum / n;
      double threshold;
      if (n == kCount)
        threshold = x[kCount - 1];
      else
        threshold = (x[n - 1] - x[n]) / (root - rootPrev) * (1.0 - rootPrev) + x[n];
      rec.noiseSpread = std::max(threshold - rec.noiseLevel, 0.0);
      return;
    }
    rootPrev = root;
  }
  rec.noiseLevel = 0.0;
}

void SpectraAverage(SpectraBlock& dst, const SpectraSumsBlock& sums, const AntennaDerived& d,
                    int f, const AverageInputs& in, bool instant) {
  std::memset(dst.gateMask, 0, sizeof dst.gateMask);
  const uint32_t beams = sums.beamCount ? sums.beamCount : 1;
  bool has[kRecordCount];
  for (int r = 0; r < kRecordCount; ++r) {
    GateRecord& g = dst.gate[r];
    const GateSums& gs = sums.gate[r];
    const double start = d.gateStart[f][r];
    g.centreTime = (start + double(d.gateEnd[f][r])) / 2.0;
    if (start != 0.0) GateMaskSet(dst.gateMask, r);
    g.peakRatio = 0.0;
    g.noiseLevel = 0.0;
    g.noiseSpread = 0.0;
    g.peakLine = kEmptyPeakLine;
    has[r] = gs.count[f] != 0 && start > 0.0;
    if (!has[r]) {
      for (int l = 0; l < kLineCount; ++l) {
        g.mean[l] = MISSING_VALUE;
        g.variance[l] = MISSING_VALUE;
      }
      g.status = uint16_t((gs.status[f] | kStatusEmpty) & 0xFFFFu);
      g.percentage = 0;
      g.spectra = 0;
      continue;
    }
    for (int l = 0; l < kLineCount; ++l) {
      double cnt = 0, s = 0, q = 0;
      for (int k = 0; k < kLevelClasses; ++k) {
        cnt += gs.sums[f][l][k].count;
        s += gs.sums[f][l][k].sum;
        q += gs.squares[f][l][k];
      }
      if (cnt == 0) {
        g.mean[l] = MISSING_VALUE;
        g.variance[l] = 0.0;
        continue;
      }
      double mean = s / cnt;
      double var = cnt > 1 ? (q - s * s / cnt) / (cnt - 1) : 0.0;
      if (in.useRoot3) {
        mean = PowerOf(mean, 3);
        var = PowerOf(var, 9);
      }
      g.mean[l] = mean;
      g.variance[l] = var;
    }
    g.status = uint16_t(gs.status[f] & 0xFFFFu);
    const uint32_t n = gs.count[f];
    g.spectra = n;
    g.percentage = n < beams ? uint8_t(TruncInt(n * 100.0 / beams + 0.5)) : uint8_t(100);
  }

  // Noise spectrum from the two noise records.
  const GateRecord& n1 = dst.gate[kNoiseRecord1];
  const GateRecord& n2 = dst.gate[kNoiseRecord2];
  for (int l = 0; l < kLineCount; ++l) {
    if (has[kNoiseRecord1] && has[kNoiseRecord2])
      dst.noise[l] = 0.5 * (n1.mean[l] + n2.mean[l]);
    else if (has[kNoiseRecord1])
      dst.noise[l] = n1.mean[l];
    else if (has[kNoiseRecord2])
      dst.noise[l] = n2.mean[l];
    else
      dst.noise[l] = 0.0;
  }
  dst.noiseDiffMax = 0.0;
  for (int l = kPeakLineLow; l <= kPeakLineHigh; ++l)
    dst.noiseDiffMax = std::max(dst.noiseDiffMax, std::fabs(n1.mean[l] - n2.mean[l]));

  // Gates: noise removed, peak line within the Doppler limits.
  const double vmax = in.antenna == 2 ? 8.0 : 10.0;
  const double f0 = in.xmitFreq;
  const double c = in.soundSpeed;
  for (int r = 0; r < kGateCount; ++r) {
    if (!has[r]) continue;
    GateRecord& g = dst.gate[r];
    g.noiseLevel = 0.0;
    g.noiseSpread = dst.noiseDiffMax;
    if (instant) NoiseLevelHS(g);
    for (int l = 0; l < kLineCount; ++l) {
      if (g.mean[l] == MISSING_VALUE) continue;
      g.mean[l] -= instant ? g.noiseLevel : dst.noise[l];
    }
    int peak = 0;
    double best = 0.0;
    bool found = false;
    for (int l = kPeakLineLow; l <= kPeakLineHigh; ++l) {
      if (l == d.dcLine || g.mean[l] == MISSING_VALUE) continue;
      if (in.antenna != kRassAntenna) {
        // Frequency of window line l: the tone frequency is that of the window's line 32
        // (for range 1 and 2 it lies 8 lines off the transmit line), so count from there.
        const double fl = (l - kLineCount / 2) * d.frequencyStep32 * 0.03125 + double(d.toneFrequency[f]);
        const double v = (fl - f0) * c / (fl + f0);
        if (!(v >= -vmax && v <= vmax)) continue;
      }
      if (!found || g.mean[l] > best) {
        best = g.mean[l];
        peak = l;
        found = true;
      }
    }
    g.peakLine = uint8_t(peak);
  }
}

void SpectraSumsClear(SpectraSums& sums, bool withSensors) {
  // Only what the beams wrote (the tones in use, the records they reached), not all 41.5 MB.
  for (SpectraSumsBlock& b : sums.antenna) ClearUsed(b);
  if (withSensors) {
    std::memset(&sums.sensors, 0, sizeof sums.sensors);
    sums.sensors.levelMin = 20.0f;
    sums.sensors.levelMax = -20.0f;
  }
}
