#include "measuring/measure/beam.h"

#include "measuring/control/setting_commands.h"
#include "measuring/measure/beam_measure.h"
#include "measuring/measure/cycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace beam_test {

namespace {

constexpr double kRad = M_PI / 180.0;

std::unique_ptr<SpectraSumsBlock> NewSums() { return std::make_unique<SpectraSumsBlock>(); }

// Zeroes a sums block in place (a temporary of 7 MB would not fit on the stack).
void Clear(SpectraSumsBlock& b) { std::memset(&b, 0, sizeof b); }

BeamSettings Defaults() {
  BeamSettings s;
  s.xmitFreq[0] = 1502.0;
  s.zenithDeg[0] = 20.0;
  return s;
}

// Captures of `count` samples per tone, Gaussian noise of `sigma` volts.
std::vector<std::vector<float>> NoiseCapture(int tones, int count, double sigma, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd(0.0f, float(sigma));
  std::vector<std::vector<float>> out(static_cast<size_t>(tones),
                                     std::vector<float>(static_cast<size_t>(count)));
  for (auto& t : out)
    for (auto& v : t) v = nd(rng);
  return out;
}

std::vector<const float*> Pointers(const std::vector<std::vector<float>>& bufs) {
  std::vector<const float*> p(kToneCount, nullptr);
  for (size_t i = 0; i < bufs.size(); ++i) p[i] = bufs[i].data();
  return p;
}

int CaptureSamples(double seconds) { return int(kSampleRate * seconds); }

// ---- Preparation ------------------------------------------------------------------------

TEST(BeamPrepare, FftSizeFollowsTheRangeStep) {
  struct Case {
    int antenna;
    double step, c;
    int n;
  } cases[] = {
      {0, 20.0, 340.0, 8192},  // x = 5188.2
      {0, 10.0, 340.0, 4096},  // x = 2594.1
      {0, 0.5, 340.0, 256},    // very small step: at least 256
      {0, 50.0, 340.0, 8192},  // 12970 samples: clamped to 8192
      {0, 5.0, 340.0, 2048},
      {kRassAntenna, 20.0, 340.0, 4096},  // one-way: x = 2594.1
      {kRassAntenna, 5.0, 340.0, 1024},
  };
  for (const auto& c : cases) {
    BeamSettings s = Defaults();
    s.step = c.step;
    s.minHeight = std::max(c.step, 10.0);
    s.soundSpeed = c.c;
    AntennaDerived d{};
    const BeamPlan plan = BeamPrepare(c.antenna, s, d);
    EXPECT_EQ(plan.fftSize, c.n) << "step " << c.step << " antenna " << c.antenna;
    EXPECT_EQ(d.fftSize, c.n);
    EXPECT_DOUBLE_EQ(d.frequencyStep32, 1411200.0 / c.n);
  }
}

TEST(BeamPrepare, RangeMovesTheToneLine) {
  // 1502 Hz at N = 8192 lies at line 279.01.
  struct Case {
    uint8_t range;
    int line, dc;
  } cases[] = {{0, 279, 32}, {1, 287, 24}, {2, 271, 40}, {3, 279, 32}};
  for (const auto& c : cases) {
    BeamSettings s = Defaults();
    s.range = c.range;
    AntennaDerived d{};
    const BeamPlan plan = BeamPrepare(0, s, d);
    EXPECT_EQ(plan.toneLine[0], c.line) << int(c.range);
    EXPECT_EQ(d.dcLine, c.dc) << int(c.range);
    EXPECT_FLOAT_EQ(d.toneFrequency[0], float(c.line * 44100.0 / 8192));
  }
}

TEST(BeamPrepare, TonesPulseAndCaptures) {
  BeamSettings s = Defaults();
  s.xmitFreq[1] = 1800.0;
  s.zenithDeg[1] = 25.0;
  s.xmitFreq[3] = 2000.0;  // after a gap: not in use
  AntennaDerived d{};
  const BeamPlan plan = BeamPrepare(0, s, d);
  EXPECT_EQ(plan.toneCount, 2);
  EXPECT_EQ(plan.pulseCount, 2);
  // p = min(2 * 30, 2 * 20) = 40 m: two range steps.
  EXPECT_DOUBLE_EQ(d.pulseSteps, 2.0);
  EXPECT_NEAR(plan.toneDuration[0], 40.0 / 340.0 / std::cos(20 * kRad), 1e-12);
  EXPECT_NEAR(plan.toneDuration[1], 40.0 / 340.0 / std::cos(25 * kRad), 1e-12);
  EXPECT_EQ(plan.toneDuration[2], 0.0);
  EXPECT_NEAR(plan.pulseSeconds, plan.toneDuration[0] + plan.toneDuration[1], 1e-12);
  // The echo capture covers the farthest beam (largest zenith) up to max_height + step / 2.
  EXPECT_NEAR(plan.echoSeconds, (220.0 * 2.0 / std::cos(25 * kRad)) / 340.0, 1e-12);
  EXPECT_NEAR(plan.noiseSeconds, 2.0 * 8192 / 44100.0, 1e-12);
  EXPECT_TRUE(plan.useQuarterPeriods);
  EXPECT_NEAR(plan.quarterPeriod[1], 0.25 / 1800.0, 1e-15);
  EXPECT_GT(d.fftToGateRatio[1], 0.0);
  EXPECT_EQ(d.fftToGateRatio[2], 0.0);

  // Antenna 3 (vertical) and the RASS antenna listen on one channel: no quarter periods.
  s.zenithDeg[0] = 0.0;
  EXPECT_FALSE(BeamPrepare(2, s, d).useQuarterPeriods);
  EXPECT_FALSE(BeamPrepare(kRassAntenna, s, d).useQuarterPeriods);
}

TEST(BeamPrepare, RassSweepsAroundItsTone) {
  BeamSettings s = Defaults();
  s.zenithDeg[0] = 0.0;
  s.xmitFreq[0] = 1.29e9 * 2.0 / 299792458.0 * 340.0;
  AntennaDerived d{};
  const BeamPlan plan = BeamPrepare(kRassAntenna, s, d);
  EXPECT_EQ(plan.toneCount, 1);
  ASSERT_EQ(plan.pulseCount, 2);
  const double sw = RassSweepHalfWidth(340.0, 1.29e9);
  // About 20 K of sound-speed change times 2 f / c_light: some 100 Hz.
  EXPECT_GT(sw, 50.0);
  EXPECT_LT(sw, 150.0);
  EXPECT_NEAR(plan.pulseFreq[0], s.xmitFreq[0] - sw, 1e-9);
  EXPECT_NEAR(plan.pulseFreq[1], s.xmitFreq[0] + sw, 1e-9);
  // p = min(min_height, 2 step) = 30 m; one-way geometry.
  EXPECT_NEAR(plan.pulseSeconds, 30.0 / 340.0, 1e-12);
  EXPECT_DOUBLE_EQ(d.pulseSteps, 1.5);
  EXPECT_NEAR(plan.echoSeconds, 220.0 / 340.0, 1e-12);
}

TEST(BeamEchoWait, HeightDifferenceLessElapsedAndOneSecondAtCycleStart) {
  BeamSettings s = Defaults();
  s.zenithDeg[0] = 0.0;  // z = 1: 2 * 60 m / 340 m/s = 352.9 ms
  EXPECT_EQ(BeamEchoWaitMs(0, s, false, 0), 352);
  EXPECT_EQ(BeamEchoWaitMs(0, s, false, 100), 252);
  EXPECT_EQ(BeamEchoWaitMs(0, s, false, 500), -148);
  EXPECT_EQ(BeamEchoWaitMs(0, s, true, 0), 1000);
  EXPECT_EQ(BeamEchoWaitMs(kRassAntenna, s, false, 0), 176);  // z = 2 for RASS
  s.noiseHeight = 2000.0;
  EXPECT_EQ(BeamEchoWaitMs(0, s, true, 0), 10529);  // 2 * 1790 m / 340 m/s
}

// ---- Gate windows ------------------------------------------------------------------------

struct Extreme {
  const char* name;
  int antenna;
  double minHeight, step, maxHeight, c;
  int tones;
  uint8_t range;
  double dl, factorMinHeight, xmit;
};

// The legal extremes of the height settings (step 5..50, up to 48 gates, min_height down to
// step / 2) and of the sound speed, for the slanted, the vertical and the RASS antenna.
const Extreme kExtremes[] = {
    {"step5_48gates", 0, 2.5, 5.0, 2.5 + 48 * 5.0, 340.0, 1, 0, 0.02, 0, 1502},
    {"step5_48gates_9tones", 0, 2.5, 5.0, 2.5 + 48 * 5.0, 340.0, 9, 2, 0.0, 0, 1300},
    {"step5_cold", 1, 5.0, 5.0, 5.0 + 48 * 5.0, 306.0, 3, 1, 0.05, 0, 2500},
    {"step5_hot_vertical", 2, 2.5, 5.0, 2.5 + 48 * 5.0, 360.0, 1, 0, 0.0, 0, 1300},
    {"step50_48gates", 0, 25.0, 50.0, 25.0 + 48 * 50.0, 340.0, 9, 0, 0.03, 0, 2500},
    {"step50_one_gate", 3, 25.0, 50.0, 75.0, 340.0, 1, 2, 0.0, 0, 1300},
    {"step5_one_gate", 4, 2.5, 5.0, 7.5, 340.0, 2, 0, 0.0, 0, 1300},
    {"late_capture_start", 0, 30.0, 20.0, 990.0, 340.0, 2, 0, 0.9, 0, 1502},
    {"factor_min_height", 0, 30.0, 20.0, 210.0, 340.0, 1, 0, 0.001, 5000, 1502},
    {"rass_step5_low_radio", kRassAntenna, 2.5, 5.0, 2.5 + 48 * 5.0, 306.0, 1, 3, 0.0, 0,
     4.74e8 * 2.0 / 299792458.0 * 306.0},
    {"rass_step50", kRassAntenna, 25.0, 50.0, 25.0 + 48 * 50.0, 360.0, 1, 3, 0.01, 0,
     1.4e9 * 2.0 / 299792458.0 * 360.0},
};

TEST(BeamGates, WindowsStayInsideTheCaptureAtLegalExtremes) {
  auto sumsA = NewSums();
  auto sumsB = NewSums();
  for (const auto& e : kExtremes) {
    SCOPED_TRACE(e.name);
    Clear(*sumsA);
    Clear(*sumsB);
    BeamSettings s;
    s.minHeight = e.minHeight;
    s.step = e.step;
    s.maxHeight = e.maxHeight;
    s.noiseHeight = e.maxHeight + 2 * e.step;
    s.soundSpeed = e.c;
    s.range = e.range;
    s.factorMinHeight = e.factorMinHeight;
    for (int f = 0; f < e.tones; ++f) {
      s.xmitFreq[f] = e.xmit + 100.0 * f;
      s.zenithDeg[f] = (e.antenna == 2 || e.antenna == kRassAntenna) ? 0.0 : 16.0 + f;
    }
    AntennaDerived d{};
    const BeamPlan plan = BeamPrepare(e.antenna, s, d);
    const int n = plan.fftSize;

    // A noise capture one sample short of 2N (its length is rounded from seconds).
    const auto noise = NoiseCapture(plan.toneCount, 2 * n - 1, 0.001, 1);
    ASSERT_TRUE(BeamProcessNoise(plan, s, Pointers(noise).data(), 2 * n - 1, d, sumsA.get(),
                                 sumsB.get()));
    // The echo capture exactly as long as asked for; the vectors are sized to the sample so
    // the sanitizer build sees any read outside.
    const int count = CaptureSamples(plan.echoSeconds);
    const auto echo = NoiseCapture(plan.toneCount, count, 0.001, 2);
    ASSERT_TRUE(BeamProcessEcho(plan, s, Pointers(echo).data(), count, e.dl, d, sumsA.get(),
                                sumsB.get()));
    BeamCountAdd(sumsA.get(), sumsB.get());

    int measured = 0;
    for (int f = 0; f < plan.toneCount; ++f) {
      for (int r = kNoiseRecord1; r <= kNoiseRecord2; ++r) EXPECT_EQ(sumsA->gate[r].count[f], 1u);
      for (int g = 0; g < kGateCount; ++g) {
        const float st = d.gateStart[f][g], en = d.gateEnd[f][g];
        if (g < f) {
          EXPECT_EQ(st, kGateTimeNotReached) << f << "/" << g;
          EXPECT_EQ(en, kGateTimeNotReached) << f << "/" << g;
          continue;
        }
        if (e.minHeight + g * e.step >= e.maxHeight) {
          EXPECT_EQ(st, 0.0f) << f << "/" << g;
          continue;
        }
        if (st == 0.0f) continue;  // the tone ended at the capture's end
        ++measured;
        EXPECT_GT(st, 0.0f);
        EXPECT_LE(en, float(count / 44100.0 + 1e-6)) << f << "/" << g;
        EXPECT_EQ(sumsB->gate[g].status[f], kStatusEmpty);
        EXPECT_EQ(sumsA->gate[g].count[f], 1u) << f << "/" << g;
      }
    }
    EXPECT_GT(measured, 0);
  }
}

TEST(BeamGates, GatesOfLaterTonesAndAboveMaxHeight) {
  BeamSettings s = Defaults();
  s.xmitFreq[1] = 1700.0;
  s.zenithDeg[1] = 20.0;
  AntennaDerived d{};
  const BeamPlan plan = BeamPrepare(0, s, d);
  const int count = CaptureSamples(plan.echoSeconds);
  const auto echo = NoiseCapture(2, count, 0.001, 3);
  auto sums = NewSums();
  ASSERT_TRUE(BeamProcessEcho(plan, s, Pointers(echo).data(), count, 0.0, d, sums.get(), nullptr));
  // 30 + g * 20 < 210: gates 0..8 exist; tone 1 starts at gate 1.
  EXPECT_EQ(d.gateStart[1][0], kGateTimeNotReached);
  for (int f = 0; f < 2; ++f) {
    for (int g = f; g <= 8; ++g) EXPECT_GT(d.gateStart[f][g], 0.0f) << f << "/" << g;
    for (int g = 9; g < kGateCount; ++g) EXPECT_EQ(d.gateStart[f][g], 0.0f) << f << "/" << g;
  }
  // Gate g of tone f hears min_height + (g - f + 0.5) * step of its tone's timing: its window
  // is centred half the tone after the travel time there and back, because the echo of a
  // height lasts as long as the tone. The first gate's half window is centred there too: it
  // reaches from m - N/4 over N/2 samples.
  const double half = plan.toneDuration[0] / 2.0;
  const double m0 = std::trunc(((2.0 / std::cos(20 * kRad)) * 40.0 / 340.0 + half - plan.toneDuration[0]) * 44100 + 0.5);
  EXPECT_NEAR(d.gateStart[0][0], (m0 - 8192 / 4) / 44100.0, 1e-6);
  EXPECT_NEAR(d.gateEnd[0][0], (m0 - 8192 / 4 + 4096) / 44100.0, 1e-6);
  const double m3 = std::trunc(((2.0 / std::cos(20 * kRad)) * 100.0 / 340.0 + half - plan.toneDuration[0]) * 44100 + 0.5);
  EXPECT_NEAR(0.5 * (d.gateStart[0][3] + d.gateEnd[0][3]), m3 / 44100.0, 1e-6);
}

// ---- Spectra of a synthetic echo --------------------------------------------------------

// Capture with a Gaussian-enveloped tone burst centred at sample `centre`.
std::vector<float> Burst(int count, int centre, double freq, double amplitude, double width,
                         unsigned seed) {
  auto out = NoiseCapture(1, count, 1e-5, seed)[0];
  for (int i = 0; i < count; ++i) {
    const double t = i - centre;
    out[size_t(i)] += float(amplitude * std::exp(-0.5 * t * t / (width * width)) *
                            std::sin(2.0 * M_PI * freq * i / 44100.0));
  }
  return out;
}

TEST(BeamSpectra, EchoToneInAGatePeaksAtItsLine) {
  struct Case {
    int gate;
    int lineOffset;  // Doppler shift in FFT lines
    uint8_t range;
  } cases[] = {{4, 3, 0}, {0, 3, 0}, {6, -4, 1}, {2, 5, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "gate " << c.gate << " offset " << c.lineOffset);
    BeamSettings s = Defaults();
    s.range = c.range;
    AntennaDerived d{};
    const BeamPlan plan = BeamPrepare(0, s, d);
    const int n = plan.fftSize;
    const double dl = 0.012;
    const int count = CaptureSamples(plan.echoSeconds);
    const double h = s.minHeight + (c.gate + 0.5) * s.step;
    // The echo of height h is centred half a tone after the travel time there and back.
    const double tone = plan.toneDuration[0];
    int centre = int(std::trunc(((2.0 / std::cos(20 * kRad)) * h / 340.0 + tone / 2.0 - tone - dl) * 44100 + 0.5));
    // The window's line l is FFT line toneLine - 32 + l; the transmit sits at the DC line.
    const double freq = (plan.toneLine[0] - 32 + d.dcLine + c.lineOffset) * 44100.0 / n;
    const auto echo = Burst(count, centre, freq, 1e-3, n / 10.0, 11);
    const auto noise = NoiseCapture(1, 2 * n, 1e-5, 12);

    auto sums = NewSums();
    ASSERT_TRUE(BeamProcessNoise(plan, s, Pointers(noise).data(), 2 * n, d, sums.get(), nullptr));
    ASSERT_TRUE(BeamProcessEcho(plan, s, Pointers(std::vector<std::vector<float>>{echo}).data(),
                                count, dl, d, sums.get(), nullptr));
    BeamCountAdd(sums.get(), nullptr);

    auto block = std::make_unique<SpectraBlock>();
    AverageInputs in;
    in.antenna = 0;
    in.xmitFreq = s.xmitFreq[0];
    in.soundSpeed = s.soundSpeed;
    SpectraAverage(*block, *sums, d, 0, in, false);
    const GateRecord& g = block->gate[c.gate];
    EXPECT_EQ(g.peakLine, d.dcLine + c.lineOffset);
    EXPECT_EQ(g.percentage, 100);
    EXPECT_TRUE(GateMaskTest(block->gateMask, c.gate));
    // The echo stands far above the noise and is absent from a gate three steps away.
    const int other = c.gate >= 4 ? c.gate - 3 : c.gate + 3;
    EXPECT_GT(g.mean[g.peakLine], 1000.0);
    EXPECT_LT(std::fabs(block->gate[other].mean[g.peakLine]), 1.0);
  }
}

TEST(BeamSpectra, ClippedAndTooStrongGatesAreNotAdded) {
  BeamSettings s = Defaults();
  AntennaDerived d{};
  const BeamPlan plan = BeamPrepare(0, s, d);
  const int count = CaptureSamples(plan.echoSeconds);
  auto quiet = NoiseCapture(1, count, 1e-4, 5);
  auto sums = NewSums();
  auto inst = NewSums();
  ASSERT_TRUE(BeamProcessEcho(plan, s, Pointers(quiet).data(), count, 0.0, d, sums.get(), inst.get()));
  // Window sample positions of gates 2 and 3 (full windows).
  auto sampleOf = [&](float t) { return int(std::lround((t - 1e-9) * 44100.0)); };
  const int s2 = sampleOf(d.gateStart[0][2]);
  const int e3 = sampleOf(d.gateEnd[0][3]);
  Clear(*sums);
  Clear(*inst);

  auto clipped = quiet;
  // Windows are N = 8192 long, one range step (5521 samples) apart: s2 + 4000 lies in gate 2
  // only; gate 3's last sample also lies inside gate 4.
  clipped[0][size_t(s2 + 4000)] = 9.6f;
  clipped[0][size_t(e3 - 1)] = -9.51f;
  auto* A = sums.get();
  ASSERT_TRUE(BeamProcessEcho(plan, s, Pointers(clipped).data(), count, 0.0, d, A, inst.get()));
  EXPECT_TRUE(A->gate[2].status[0] & kStatusClipped);
  EXPECT_TRUE(inst->gate[2].status[0] & kStatusClipped);
  EXPECT_EQ(A->gate[2].count[0], 0u);
  // A clip on the window's very last sample marks the gate but keeps its spectrum.
  EXPECT_TRUE(A->gate[3].status[0] & kStatusClipped);
  EXPECT_EQ(A->gate[3].count[0], 1u);
  EXPECT_TRUE(A->gate[4].status[0] & kStatusClipped);
  EXPECT_EQ(A->gate[4].count[0], 0u);
  EXPECT_EQ(A->gate[1].status[0], 0u);
  EXPECT_EQ(A->gate[5].status[0], 0u);
  EXPECT_EQ(A->gate[5].count[0], 1u);

  // A 5 V impulse at each gate's centre: a flat spectrum of (5 * 100)^2 = 250000 per line.
  auto loud = quiet;
  for (int g = 1; g <= 8; ++g)
    loud[0][size_t(sampleOf(0.5f * (d.gateStart[0][g] + d.gateEnd[0][g])))] = 5.0f;
  Clear(*A);
  ASSERT_TRUE(BeamProcessEcho(plan, s, Pointers(loud).data(), count, 0.0, d, A, nullptr));
  for (int g = 1; g <= 8; ++g) {
    EXPECT_TRUE(A->gate[g].status[0] & kStatusTooStrong) << g;
    EXPECT_EQ(A->gate[g].count[0], 0u) << g;
  }
}

// Intervals of different extent one after the other (tones, heights, both sums, the RASS
// antenna, a clipped gate): after each clear every byte of the sums is zero again, though
// only what the beams wrote is cleared.
TEST(SpectraSumsClear, EveryIntervalLeavesNothingBehind) {
  struct Case {
    int antenna;
    int tones;
    double step, maxHeight;
    bool clip;
  } cases[] = {
      {0, 3, 20.0, 600.0, false}, {1, 1, 20.0, 210.0, false}, {kRassAntenna, 1, 20.0, 800.0, false},
      {2, 9, 10.0, 300.0, true},  {0, 2, 5.0, 100.0, false},
  };
  auto ave = std::make_unique<SpectraSums>();
  auto inst = std::make_unique<SpectraSums>();
  const auto zero = std::make_unique<SpectraSums>();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "antenna " << c.antenna << " tones " << c.tones);
    BeamSettings s = Defaults();
    s.step = c.step;
    s.maxHeight = c.maxHeight;
    s.noiseHeight = c.maxHeight + 60.0;
    for (int f = 0; f < c.tones; ++f) {
      s.xmitFreq[f] = 1500.0 + 250.0 * f;
      s.zenithDeg[f] = 20.0;
    }
    AntennaDerived d{};
    const BeamPlan plan = BeamPrepare(c.antenna, s, d);
    const int echoCount = CaptureSamples(plan.echoSeconds);
    const int noiseCount = CaptureSamples(plan.noiseSeconds);
    auto echo = NoiseCapture(plan.toneCount, echoCount, 1e-3, 7);
    if (c.clip) echo[0][size_t(echoCount / 2)] = 9.9f;
    const auto noise = NoiseCapture(plan.toneCount, noiseCount, 1e-3, 8);
    for (int beam = 0; beam < 2; ++beam) {
      ASSERT_TRUE(BeamProcessNoise(plan, s, Pointers(noise).data(), noiseCount, d,
                                   &ave->antenna[c.antenna], &inst->antenna[c.antenna]));
      ASSERT_TRUE(BeamProcessEcho(plan, s, Pointers(echo).data(), echoCount, 0.0, d,
                                  &ave->antenna[c.antenna], &inst->antenna[c.antenna]));
      BeamCountAdd(&ave->antenna[c.antenna], &inst->antenna[c.antenna]);
    }
    ASSERT_GT(ave->antenna[c.antenna].gate[kNoiseRecord1].count[plan.toneCount - 1], 0u);
    ave->sensors.levelSum = 3.0f;
    SpectraSumsClear(*inst, false);
    SpectraSumsClear(*ave, true);
    EXPECT_EQ(std::memcmp(inst->antenna, zero->antenna, sizeof zero->antenna), 0);
    EXPECT_EQ(std::memcmp(ave->antenna, zero->antenna, sizeof zero->antenna), 0);
    EXPECT_EQ(ave->sensors.levelSum, 0.0f);
    EXPECT_EQ(ave->sensors.levelMin, 20.0f);
    EXPECT_EQ(ave->sensors.levelMax, -20.0f);
  }
}

// ---- Accumulation and averaging ---------------------------------------------------------

TEST(SpectraAccumulate, LevelClassesSumsAndSquares) {
  auto sums = NewSums();
  GateSums& rec = sums->gate[0];
  struct Case {
    double v;
    int cls;
  } cases[] = {{0.0, 0}, {-5.0, 0}, {1.0, 0}, {10.0, 2}, {31.0, 3}, {1e6, 12}, {1e12, 19}};
  double p[kLineCount];
  for (const auto& c : cases) {
    for (double& x : p) x = c.v;
    Clear(*sums);
    SpectraAccumulate(rec, p, 2, false);
    EXPECT_EQ(rec.count[2], 1u);
    EXPECT_EQ(rec.sums[2][7][c.cls].count, 1.0f) << c.v;
    EXPECT_FLOAT_EQ(rec.sums[2][7][c.cls].sum, float(c.v)) << c.v;
    EXPECT_FLOAT_EQ(rec.squares[2][7][c.cls], float(c.v * c.v)) << c.v;
  }
  // Cube-root mode sums the cube root.
  Clear(*sums);
  for (double& x : p) x = 1000.0;
  SpectraAccumulate(rec, p, 0, true);
  EXPECT_FLOAT_EQ(rec.sums[0][0][2].sum, 10.0f);
}

// Derived values for averaging tests: all records measured, 50 Hz per line, tone 1000 Hz.
AntennaDerived AverageDerived() {
  AntennaDerived d{};
  d.fftSize = 8192;
  d.frequencyStep32 = 32 * 50.0;
  d.dcLine = 32;
  d.toneFrequency[0] = 1000.0f;
  for (int r = 0; r < kRecordCount; ++r) {
    d.gateStart[0][r] = 0.1f * float(r + 1);
    d.gateEnd[0][r] = 0.1f * float(r + 1) + 0.05f;
  }
  return d;
}

void AddFlat(SpectraSumsBlock& sums, int r, double value, int times, int peakLine = -1,
             double peak = 0) {
  double p[kLineCount];
  for (int i = 0; i < times; ++i) {
    for (int l = 0; l < kLineCount; ++l) p[l] = (l == peakLine) ? peak : value;
    SpectraAccumulate(sums.gate[r], p, 0, false);
  }
}

TEST(SpectraAverage, MeansVariancesPercentageAndEmptyRecords) {
  auto sums = NewSums();
  const AntennaDerived d = AverageDerived();
  double p[kLineCount];
  for (double v : {1.0, 2.0, 3.0}) {
    for (double& x : p) x = v;
    SpectraAccumulate(sums->gate[5], p, 0, false);
  }
  sums->beamCount = 4;
  sums->gate[5].status[0] = 0x10002;  // only the low 16 bits count
  auto block = std::make_unique<SpectraBlock>();
  AverageInputs in;
  in.xmitFreq = 1000.0;
  SpectraAverage(*block, *sums, d, 0, in, false);
  const GateRecord& g = block->gate[5];
  EXPECT_DOUBLE_EQ(g.mean[10], 2.0);  // no noise records: nothing subtracted
  EXPECT_DOUBLE_EQ(g.variance[10], 1.0);
  EXPECT_EQ(g.percentage, 75);
  EXPECT_EQ(g.status, 0x0002);
  EXPECT_NEAR(g.centreTime, 0.6 + 0.025, 1e-6);
  for (int l = 0; l < kLineCount; ++l) EXPECT_EQ(block->noise[l], 0.0);

  const GateRecord& e = block->gate[6];
  EXPECT_EQ(e.mean[0], MISSING_VALUE);
  EXPECT_EQ(e.variance[63], MISSING_VALUE);
  EXPECT_EQ(e.status, kStatusEmpty);
  EXPECT_EQ(e.percentage, 0);
  EXPECT_EQ(e.peakLine, kEmptyPeakLine);
  for (int r = 0; r < kRecordCount; ++r) EXPECT_TRUE(GateMaskTest(block->gateMask, r)) << r;

  // One spectrum: variance 0; cube-root mode cubes the mean back.
  Clear(*sums);
  for (double& x : p) x = 27.0;
  SpectraAccumulate(sums->gate[0], p, 0, true);
  in.useRoot3 = true;
  SpectraAverage(*block, *sums, d, 0, in, false);
  EXPECT_NEAR(block->gate[0].mean[3], 27.0, 1e-4);
  EXPECT_EQ(block->gate[0].variance[3], 0.0);
  EXPECT_EQ(block->gate[0].percentage, 100);  // beam count 0 counts as 1
}

TEST(SpectraAverage, GatesWithoutWindowAreEmptyAndUnmasked) {
  auto sums = NewSums();
  AntennaDerived d = AverageDerived();
  d.gateStart[0][7] = kGateTimeNotReached;
  d.gateEnd[0][7] = kGateTimeNotReached;
  d.gateStart[0][8] = 0.0f;
  d.gateEnd[0][8] = 0.0f;
  AddFlat(*sums, 7, 5.0, 1);
  AddFlat(*sums, 8, 5.0, 1);
  auto block = std::make_unique<SpectraBlock>();
  SpectraAverage(*block, *sums, d, 0, AverageInputs{}, false);
  EXPECT_TRUE(GateMaskTest(block->gateMask, 7));   // -1000 is a (negative) start
  EXPECT_FALSE(GateMaskTest(block->gateMask, 8));
  EXPECT_EQ(block->gate[7].mean[0], MISSING_VALUE);
  EXPECT_EQ(block->gate[8].mean[0], MISSING_VALUE);
  EXPECT_EQ(block->gate[7].status, kStatusEmpty);
}

TEST(SpectraAverage, NoiseSpectrumFromTheNoiseRecords) {
  struct Case {
    bool first, second;
    double noise, diff;
  } cases[] = {{true, true, 3.0, 2.0}, {true, false, 2.0, 1e37 + 2.0}, {false, true, 4.0, 1e37 + 4.0},
               {false, false, 0.0, 0.0}};
  for (const auto& c : cases) {
    auto sums = NewSums();
    const AntennaDerived d = AverageDerived();
    if (c.first) AddFlat(*sums, kNoiseRecord1, 2.0, 1);
    if (c.second) AddFlat(*sums, kNoiseRecord2, 4.0, 1);
    AddFlat(*sums, 10, 10.0, 1, 33, 50.0);
    auto block = std::make_unique<SpectraBlock>();
    AverageInputs in;
    in.xmitFreq = 1000.0;
    in.soundSpeed = 340.0;
    SpectraAverage(*block, *sums, d, 0, in, false);
    SCOPED_TRACE(testing::Message() << c.first << c.second);
    EXPECT_DOUBLE_EQ(block->noise[20], c.noise);
    // An empty noise record counts with its missing mean (and flags the block later).
    EXPECT_NEAR(block->noiseDiffMax, c.diff, 1e22);
    const GateRecord& g = block->gate[10];
    EXPECT_DOUBLE_EQ(g.mean[20], 10.0 - c.noise);  // averaged: the noise spectrum removed
    EXPECT_EQ(g.noiseLevel, 0.0);
    EXPECT_DOUBLE_EQ(g.noiseSpread, block->noiseDiffMax);
    EXPECT_EQ(g.peakLine, 33);
  }
}

TEST(SpectraAverage, PeakLineLimits) {
  // Line spacing 50 Hz, tone 1000 Hz at the DC line 32: line l is at 1000 + 50 (l - 32) Hz.
  // c = 210 m/s puts line 34 (1100 Hz) at exactly v = 100 * 210 / 2100 = 10 m/s.
  struct Case {
    const char* name;
    int antenna;
    double c;
    int strongLine;
    int want;
  } cases[] = {
      {"exactly 10 m/s accepted", 0, 210.0, 34, 34},
      {"beyond 10 m/s refused", 0, 211.0, 34, 0},
      {"antenna 3: 8 m/s limit", 2, 210.0, 34, 0},
      {"antenna 3 within", 2, 168.0, 34, 34},   // 100 * 168 / 2100 = 8.0
      {"RASS: no velocity limit", kRassAntenna, 210.0, 45, 45},
      {"DC line never the peak", 0, 340.0, 32, 0},
      {"outside 16..47", 0, 340.0, 48, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sums = NewSums();
    const AntennaDerived d = AverageDerived();
    // Everything else is flat, so a refused strong line leaves some other line as the peak.
    AddFlat(*sums, 3, 1.0, 1, c.strongLine, 100.0);
    auto block = std::make_unique<SpectraBlock>();
    AverageInputs in;
    in.antenna = c.antenna;
    in.xmitFreq = 1000.0;
    in.soundSpeed = c.c;
    SpectraAverage(*block, *sums, d, 0, in, false);
    const int peak = block->gate[3].peakLine;
    if (c.want == 0) {
      EXPECT_NE(peak, c.strongLine);
    } else {
      EXPECT_EQ(peak, c.want);
    }
  }
}

TEST(SpectraAverage, VelocityLimitFollowsTheTransmitLineInEveryRange) {
  // Range 1: the transmit sits at line 24 and the tone frequency belongs to line 32, eight
  // lines (400 Hz) above the 1000 Hz transmit. At c = 210 m/s, 1100 Hz is exactly 10 m/s:
  // line 26 qualifies, line 27 (1150 Hz) does not.
  for (int strong : {26, 27}) {
    auto sums = NewSums();
    AntennaDerived d = AverageDerived();
    d.dcLine = 24;
    d.toneFrequency[0] = 1400.0f;
    AddFlat(*sums, 3, 1.0, 1, strong, 100.0);
    auto block = std::make_unique<SpectraBlock>();
    AverageInputs in;
    in.xmitFreq = 1000.0;
    in.soundSpeed = 210.0;
    SpectraAverage(*block, *sums, d, 0, in, false);
    if (strong == 26)
      EXPECT_EQ(block->gate[3].peakLine, 26);
    else
      EXPECT_EQ(block->gate[3].peakLine, 23);  // lowest flat line within -10..+10 m/s
  }
}

TEST(SpectraAverage, TiesKeepTheLowerLineAndNoQualifyingLineGivesZero) {
  auto sums = NewSums();
  const AntennaDerived d = AverageDerived();
  AddFlat(*sums, 0, 7.0, 2);
  auto block = std::make_unique<SpectraBlock>();
  AverageInputs in;
  in.xmitFreq = 1000.0;
  in.soundSpeed = 340.0;
  SpectraAverage(*block, *sums, d, 0, in, false);
  // All lines equal. With 50 Hz lines only 31 and 33 (32 is the DC line) lie within
  // +/-10 m/s at c = 340 (v(31) = -8.7 m/s, v(30) = -17.9 m/s): the lower one wins.
  EXPECT_EQ(block->gate[0].peakLine, 31);

  // Far too slow sound: no line within the limits.
  in.soundSpeed = 1e6;
  SpectraAverage(*block, *sums, d, 0, in, false);
  EXPECT_EQ(block->gate[0].peakLine, 0);
}

TEST(SpectraAverage, InstantaneousModeUsesTheGatesOwnNoiseLevel) {
  auto sums = NewSums();
  const AntennaDerived d = AverageDerived();
  // Lines alternate 1.0 / 1.1 with one strong line: the level is the mean of the others.
  double p[kLineCount];
  for (int l = 0; l < kLineCount; ++l) p[l] = (l % 2) ? 1.1 : 1.0;
  p[33] = 1000.0;
  SpectraAccumulate(sums->gate[4], p, 0, false);
  // Flat gate: no noise criterion ever holds (variance 0): level 0.
  AddFlat(*sums, 5, 3.0, 1);
  AddFlat(*sums, kNoiseRecord1, 0.5, 1);
  AddFlat(*sums, kNoiseRecord2, 0.25, 1);
  auto block = std::make_unique<SpectraBlock>();
  AverageInputs in;
  in.xmitFreq = 1000.0;
  in.soundSpeed = 340.0;
  SpectraAverage(*block, *sums, d, 0, in, true);
  const GateRecord& g = block->gate[4];
  EXPECT_NEAR(g.noiseLevel, 1.05, 0.002);
  EXPECT_GT(g.noiseSpread, 0.0);
  EXPECT_NEAR(g.mean[33], 1000.0 - g.noiseLevel, 1e-3);
  EXPECT_EQ(g.peakLine, 33);
  const GateRecord& flat = block->gate[5];
  EXPECT_EQ(flat.noiseLevel, 0.0);
  EXPECT_DOUBLE_EQ(flat.noiseSpread, 0.25);  // kept: the largest noise-record difference
  EXPECT_DOUBLE_EQ(flat.mean[20], 3.0);
}

TEST(NoiseLevelHS, WhiteNoiseLevelAndThreshold) {
  GateRecord rec{};
  for (int l = 0; l < kLineCount; ++l) rec.mean[l] = (l % 2) ? 1.1 : 1.0;
  rec.mean[0] = 500.0;  // lines 0, 1, 62, 63 are not looked at
  rec.mean[63] = 500.0;
  NoiseLevelHS(rec);
  EXPECT_NEAR(rec.noiseLevel, 1.05, 1e-12);
  EXPECT_NEAR(rec.noiseSpread, 0.05, 1e-12);  // threshold = the largest of all 60

  // One strong line is cut off: threshold between the noise and the strong line.
  rec.mean[30] = 1000.0;
  NoiseLevelHS(rec);
  EXPECT_NEAR(rec.noiseLevel, (29 * 1.0 + 30 * 1.1) / 59.0, 1e-9);
  EXPECT_GT(rec.noiseLevel + rec.noiseSpread, 1.1);
  EXPECT_LT(rec.noiseLevel + rec.noiseSpread, 1000.0);
}

}  // namespace

// ---- Frequency resolution for the transmit-frequency command ---------------------------

namespace {

// A beam computed without sums leaves each acoustic antenna's line spacing where the
// frequency command reads it; the RASS antenna has no entry (nothing may be written past
// the five).
TEST(BeamMeasureResolution, AcousticAntennasWriteTheirLineSpacing) {
  parameter_set::min_height = 30;
  parameter_set::step = 30;
  parameter_set::max_height = 300;
  parameter_set::noise = 330;
  service_settings::SoundSpeed = 340;
  for (int a = 0; a < kParamAntennas; ++a) {
    parameter_set::sdr_prmtr[a].active = 0;
    parameter_set::xmit_freq[0][a] = 1500.0;
    parameter_set::zenith[0][a] = a == 2 || a == kRassAntenna ? 0.0 : 20.0;
  }
  parameter_set::sdr_prmtr[1].active =
      1;  // antenna 2 starts the cycle; the others need no wait before the beam
  Measurement& m = MeasurementRecordFresh();
  EXPECT_EQ(FreqMinDistance(), 0.0);
  for (int a = 0; a < kParamAntennas; ++a) {
    if (a == 1) continue;
    m.ElapsedSincePulse = 1000000;
    BeamMeasure(m, a, parameter_set::sdr_prmtr[a], nullptr, nullptr);
    ASSERT_GT(m.BeamDerived[a].fftSize, 0);
    if (a == kRassAntenna) continue;
    EXPECT_DOUBLE_EQ(FreqResolution[a], double(kSampleRate) / m.BeamDerived[a].fftSize) << a;
    EXPECT_DOUBLE_EQ(FreqResolution[a] * 32.0, m.BeamDerived[a].frequencyStep32) << a;
  }
  EXPECT_EQ(FreqResolution[1], 0.0);
  EXPECT_DOUBLE_EQ(FreqMinDistance(), FreqResolution[0]);
}

}  // namespace

}  // namespace beam_test
