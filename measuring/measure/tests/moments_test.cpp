// Spectral moments: Gaussian fit, moment method and the status bits of each gate.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <random>

#include "measuring/measure/beam.h"
#include "measuring/measure/eval_classic.h"

namespace moments_test {

namespace {

constexpr double kSound = 340.0;
constexpr double kXmit = 1502.0;
constexpr int kN = 8192;

class Moments : public ::testing::Test {
 protected:
  void SetUp() override {
    ClassicSettings& cs = ctx.settings;
    cs.SoundSpeed = kSound;
    for (int a = 0; a < 5; ++a) cs.xmit_freq[0][a] = kXmit;
    cs.xmit_freq[0][5] = 2500.0;
    for (int a = 0; a < kAntennaCount; ++a) {
      ant[a].frequencyStep32 = 1411200.0 / kN;
      ant[a].toneFrequency[0] = float(279 * 44100.0 / kN);
      ant[a].pulseSteps = 2.0;
      ant[a].fftToGateRatio[0] = 2.97;
      SpectraBlock& b = SpectraStateBlock(*state, 0, a);
      b.range = a == kRassAntenna ? 3 : 0;
      b.vol = 4095;
      for (int r = 0; r < kRecordCount; ++r) GateMaskSet(b.gateMask, r);
      for (int r = 0; r < kRecordCount; ++r) b.gate[r].percentage = 100;
    }
    ctx.antennas = ant;
    Restart();
  }

  void Restart() {
    ResultRecordStart(*rec, *state, 0, ctx);
    HeightRowFill(*rec);
  }

  GateRecord& Gate(int l, int a = 0) { return SpectraStateBlock(*state, 0, a).gate[l]; }

  double dV() const { return rec->lineSpan[0] / 32.0; }
  double Fq() const { return rec->toneFrequency[0]; }
  double Instr() const { return 0.4620256654281145 * (1.0 + std::pow(2.97 / 2.0, 2)); }

  // Line of the spectrum at which a radial velocity v appears.
  double LineOf(double v) const {
    const double fr = kXmit * (kSound + v) / (kSound - v);
    return 32.0 + (fr - Fq()) / dV();
  }
  // K of the conversion at that line.
  double KOf(double line) const { return kSound / ((line - 32.0) * dV() + Fq() + kXmit); }

  // A Gaussian echo of amplitude amp centred on line mu with W = 2 sigma^2 (lines^2).
  void SetGaussian(GateRecord& g, double amp, double mu, double W) {
    for (int i = 0; i < kLineCount; ++i) g.mean[i] = amp * std::exp(-(i - mu) * (i - mu) / W);
    int p = int(std::lround(mu));
    g.peakLine = uint8_t(p < 0 ? 0 : (p > 63 ? 63 : p));
  }

  std::unique_ptr<SpectraState> state = std::make_unique<SpectraState>();
  std::unique_ptr<ResultRecord> rec = std::make_unique<ResultRecord>();
  AntennaDerived ant[kAntennaCount]{};
  ClassicContext ctx;
};

bool ValidBit(const ProfileRow& row, int l) { return LevelBitTest(row.valid, l); }

TEST_F(Moments, GaussianPeakGivesVelocityWidthAndPower) {
  struct Case {
    double v, sigmaV, amp;
  } cases[] = {{2.5, 0.8, 1e6}, {-3.7, 1.2, 5e4}, {0.4, 0.5, 2e8}, {6.0, 1.5, 1e5}};
  ctx.settings.zenith[0][0] = 20.0;  // an inclined beam: the vertical one has a test of its own
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    const double mu = LineOf(c.v);
    const double K = KOf(mu);
    const double W = 2.0 * (c.sigmaV * c.sigmaV / (K * K * dV() * dV()) + Instr());
    SetGaussian(Gate(5), c.amp, mu, W);
    Gate(5).status = 0;
    Restart();
    MomentsCompute(*rec, 0, *state, 0, ctx);
    EXPECT_NEAR(rec->radial[0].values[5], c.v, 1e-6);
    EXPECT_NEAR(rec->width[0].values[5], c.sigmaV * c.sigmaV, 1e-6);
    EXPECT_NEAR(rec->power[0].values[5], 10.0 * std::log10(c.amp * std::sqrt(M_PI * W)), 1e-6);
    EXPECT_EQ(Gate(5).status, 0);
    EXPECT_TRUE(ValidBit(rec->radial[0], 5));
    EXPECT_TRUE(ValidBit(rec->power[0], 5));
    EXPECT_TRUE(ValidBit(rec->width[0], 5));
  }
}

// On the vertical beam of an averaged record a mean motion towards the antenna faster than
// 2 m/s is the fall of drops, not the air's: the velocity stays, marked 0x0200 and not valid.
TEST_F(Moments, VerticalBeamTakesNoFallSpeedForAir) {
  struct Case {
    double v;  // m/s towards the antenna
    bool fall;
  } cases[] = {{1.8, false}, {-2.5, false}, {2.5, true}, {6.0, true}};
  ASSERT_EQ(rec->zenith[0], 0.0);
  ASSERT_NE(rec->ave_time, 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    const double mu = LineOf(c.v);
    SetGaussian(Gate(5), 1e6, mu, 2.0 * (0.5 * 0.5 / (KOf(mu) * KOf(mu) * dV() * dV()) + Instr()));
    Gate(5).status = 0;
    Restart();
    MomentsCompute(*rec, 0, *state, 0, ctx);
    EXPECT_NEAR(rec->radial[0].values[5], c.v, 1e-6);
    EXPECT_EQ(Gate(5).status, c.fall ? 0x200 : 0);
    EXPECT_EQ(ValidBit(rec->radial[0], 5), !c.fall);
  }
}

TEST_F(Moments, EmptyGatesHaveNoEchoAndRowsAreComplete) {
  MomentsCompute(*rec, 0, *state, 0, ctx);
  for (int l = 0; l < kGateCount; ++l) {
    EXPECT_EQ(rec->power[0].values[l], MISSING_VALUE);
    EXPECT_EQ(rec->radial[0].values[l], MISSING_VALUE);
    EXPECT_EQ(rec->width[0].values[l], MISSING_VALUE);
    EXPECT_EQ(Gate(l).status & 0x400, 0x400);
    EXPECT_FALSE(ValidBit(rec->power[0], l));
  }
  // Present = the gate mask without the noise levels; all three rows done.
  for (const ProfileRow* row : {&rec->power[0], &rec->radial[0], &rec->width[0]}) {
    EXPECT_TRUE(LevelBitTest(row->present, 47));
    EXPECT_FALSE(LevelBitTest(row->present, 48));
    EXPECT_FALSE(LevelBitTest(row->present, 49));
    EXPECT_EQ(row->done, 1);
  }
}

TEST_F(Moments, SecondCallChangesNothing) {
  SetGaussian(Gate(3), 1e6, LineOf(1.0), 6.0);
  MomentsCompute(*rec, 0, *state, 0, ctx);
  const double v = rec->radial[0].values[3];
  Gate(3).mean[Gate(3).peakLine] = 0.0;  // would give no echo if it were evaluated again
  MomentsCompute(*rec, 0, *state, 0, ctx);
  EXPECT_EQ(rec->radial[0].values[3], v);
}

TEST_F(Moments, PeakAtFirstLineWithNarrowEchoHasNoMoments) {
  // Line 0 enters the fit twice; with line 1 the only other line the system is singular.
  GateRecord& g = Gate(2);
  g.mean[0] = 1e6;
  g.mean[1] = 1e5;
  for (int i = 2; i < kLineCount; ++i) g.mean[i] = 1.0;
  g.peakLine = 0;
  MomentsCompute(*rec, 0, *state, 0, ctx);
  EXPECT_EQ(rec->power[0].values[2], MISSING_VALUE);
  EXPECT_EQ(rec->radial[0].values[2], MISSING_VALUE);
  EXPECT_EQ(rec->width[0].values[2], MISSING_VALUE);
  EXPECT_EQ(g.status & 0x200, 0x200);
  EXPECT_FALSE(ValidBit(rec->radial[0], 2));
}

TEST_F(Moments, PeakAtLastLineWithNarrowEchoHasNoMoments) {
  GateRecord& g = Gate(4);
  for (int i = 0; i < kLineCount; ++i) g.mean[i] = 1.0;
  g.mean[63] = 1e6;
  g.mean[62] = 1e5;
  g.peakLine = 63;
  MomentsCompute(*rec, 0, *state, 0, ctx);
  EXPECT_EQ(rec->radial[0].values[4], MISSING_VALUE);
  EXPECT_EQ(rec->power[0].values[4], MISSING_VALUE);
  EXPECT_EQ(g.status & 0x200, 0x200);
}

TEST_F(Moments, BroadPeaksAtTheEdgesAreStillFitted) {
  // With more lines the doubled edge line leaves the fit solvable and exact.
  const double W = 10.0;
  for (double mu : {0.3, 62.8}) {
    SCOPED_TRACE(mu);
    SetGaussian(Gate(6), 1e6, mu, W);
    Gate(6).status = 0;
    Restart();
    MomentsCompute(*rec, 0, *state, 0, ctx);
    const double fr = (mu - 32.0) * dV() + Fq();
    const double K = kSound / (fr + kXmit);
    EXPECT_NEAR(rec->radial[0].values[6], (fr - kXmit) * K, 1e-6);
    EXPECT_NEAR(rec->power[0].values[6], 10.0 * std::log10(1e6 * std::sqrt(M_PI * W)), 1e-6);
  }
}

TEST_F(Moments, SingleLineEchoGivesPeakLineAndInstrumentalWidth) {
  GateRecord& g = Gate(7);
  g.mean[37] = 4e5;  // neighbours empty: fewer than three points
  g.peakLine = 37;
  MomentsCompute(*rec, 0, *state, 0, ctx);
  const double fr = (37 - 32) * dV() + Fq();
  const double K = kSound / (fr + kXmit);
  EXPECT_NEAR(rec->radial[0].values[7], (fr - kXmit) * K, 1e-9);
  EXPECT_NEAR(rec->power[0].values[7], 10.0 * std::log10(4e5), 1e-9);
  EXPECT_NEAR(rec->width[0].values[7], K * K * Instr() * dV() * dV(), 1e-9);
  EXPECT_EQ(g.status & 0x100, 0x100);
  EXPECT_FALSE(ValidBit(rec->radial[0], 7));
}

TEST_F(Moments, FlatNoiseResidualIsAFailedFit) {
  GateRecord& g = Gate(8);
  for (int i = 0; i < kLineCount; ++i) g.mean[i] = 3.0;
  g.peakLine = 30;
  MomentsCompute(*rec, 0, *state, 0, ctx);
  EXPECT_EQ(g.status & 0x200, 0x200);  // ambiguous and broad; no parabola through it
  EXPECT_EQ(rec->radial[0].values[8], MISSING_VALUE);
  EXPECT_FALSE(ValidBit(rec->power[0], 8));
}

TEST_F(Moments, EchoBesideAStrongSecondPeakIsAmbiguous) {
  GateRecord& g = Gate(9);
  SetGaussian(g, 1e6, 36.0, 4.0);
  for (int i = 0; i < kLineCount; ++i) g.mean[i] += 5e5 * std::exp(-(i - 20.0) * (i - 20.0) / 4.0);
  g.peakLine = 36;
  MomentsCompute(*rec, 0, *state, 0, ctx);
  EXPECT_EQ(g.status & 0x200, 0x200);
}

TEST_F(Moments, ResidualFarFromGaussianIsABadFit) {
  GateRecord& g = Gate(10);
  SetGaussian(g, 1e6, 34.0, 6.0);
  g.mean[44] = 6e5;  // a second echo the fit does not explain
  MomentsCompute(*rec, 0, *state, 0, ctx);
  EXPECT_EQ(g.status & 0x004, 0x004);
  EXPECT_FALSE(ValidBit(rec->radial[0], 10));
}

TEST_F(Moments, FixedEchoLineIsSkippedBelowFixedEchoHeight) {
  // Gate 0 at 40 m and gate 5 at 140 m carry the same echo plus a spike on the transmit
  // line; the spike is left out only below fecho.
  const double mu = LineOf(0.6);
  for (int l : {0, 5}) {
    SetGaussian(Gate(l), 1e6, mu, 6.0);
    Gate(l).mean[32] += 4e5;
    Gate(l).peakLine = uint8_t(std::lround(mu));
  }
  ctx.settings.fecho = 100.0;
  Restart();
  MomentsCompute(*rec, 0, *state, 0, ctx);
  EXPECT_NEAR(rec->radial[0].values[0], 0.6, 1e-6);
  EXPECT_GT(std::fabs(rec->radial[0].values[5] - 0.6), 1e-3);
}

TEST_F(Moments, InclinedPeakOnTheFixedEchoTakesTheAirBesideItOrNone) {
  // Antenna 1 inclined, antenna 3 vertical; fixed-echo height 130 m covers gates 0..4. A
  // fixed echo ten times the air's echo sits on the transmit line (its window lets a third
  // of it into the lines beside it, where the peak search finds it).
  ctx.settings.zenith[0][0] = 20.0;
  ctx.settings.fecho = 130.0;
  const double air = LineOf(2.5);
  auto mast = [&](GateRecord& g, bool withAir) {
    for (int i = 0; i < kLineCount; ++i) {
      g.mean[i] = 1e7 * std::exp(-(i - 32.0) * (i - 32.0) / 0.9);
      if (withAir) g.mean[i] += 1e6 * std::exp(-(i - air) * (i - air) / 3.0);
    }
    g.peakLine = 33;
    g.noiseSpread = 1e3;
  };
  mast(Gate(3), true);   // below the height, air beside: the air's velocity
  mast(Gate(4), false);  // below the height, the echo alone: no velocity, and why
  mast(Gate(6), true);   // above the height: as before, the echo's velocity
  mast(Gate(3, 2), true);  // the vertical beam: the air at zero Doppler is not told from it
  Restart();
  MomentsCompute(*rec, 0, *state, 0, ctx);
  MomentsCompute(*rec, 2, *state, 0, ctx);
  EXPECT_NEAR(rec->radial[0].values[3], 2.5, 0.1);
  EXPECT_TRUE(ValidBit(rec->radial[0], 3));
  EXPECT_EQ(Gate(3).status & kStatusFixedEcho, 0);
  EXPECT_TRUE(IsMissing(rec->radial[0].values[4]));
  EXPECT_FALSE(ValidBit(rec->radial[0], 4));
  EXPECT_NE(Gate(4).status & kStatusFixedEcho, 0);
  EXPECT_LT(std::fabs(rec->radial[0].values[6]), 0.5);
  EXPECT_EQ(Gate(6).status & kStatusFixedEcho, 0);
  EXPECT_LT(std::fabs(rec->radial[2].values[3]), 0.5);
  EXPECT_EQ(Gate(3, 2).status & kStatusFixedEcho, 0);
}

TEST_F(Moments, MomentMethodForMarkedGates) {
  GateRecord& g = Gate(11);
  const double lines[] = {100, 200, 400, 200, 100};
  for (int k = 0; k < 5; ++k) g.mean[28 + k] = lines[k];
  g.peakLine = 30;
  g.status = 0x20;
  g.percentage = 40;
  g.noiseSpread = 10.0;
  MomentsCompute(*rec, 0, *state, 0, ctx);
  const double fr = (30 - 32) * dV() + Fq();
  EXPECT_NEAR(rec->radial[0].values[11], (fr - kXmit) * kSound / (fr + kXmit), 1e-9);
  EXPECT_NEAR(rec->power[0].values[11], 30.0, 1e-9);  // 10 log10(1000)
  EXPECT_EQ(rec->width[0].values[11], MISSING_VALUE);
  EXPECT_NEAR(g.peakRatio, 1000.0 / 640.0, 1e-9);
  EXPECT_EQ(g.status, 0);  // 0x20 cleared, nothing else
  EXPECT_TRUE(ValidBit(rec->radial[0], 11));
}

TEST_F(Moments, MomentMethodStatusBits) {
  struct Case {
    int peak;
    double peakValue, noiseSpread;
    uint16_t expected;
  } cases[] = {
      // Peak below three times the noise, no line above it: no power.
      {30, 5.0, 10.0, 0x400 | 0x100 | 0x010},
      // Peak outside 20..44 and a single line.
      {18, 1000.0, 10.0, 0x008 | 0x100},
      // Noise spread 0: no peak ratio, but the moments stand.
      {30, 1000.0, 0.0, 0x100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peak);
    GateRecord& g = Gate(12);
    for (double& x : g.mean) x = 0.0;
    g.mean[c.peak] = c.peakValue;
    g.peakLine = uint8_t(c.peak);
    g.status = 0x20;
    g.percentage = 100;
    g.noiseSpread = c.noiseSpread;
    g.peakRatio = 5.0;
    Restart();
    MomentsCompute(*rec, 0, *state, 0, ctx);
    EXPECT_EQ(g.status, c.expected);
    if (c.noiseSpread == 0.0 || (c.expected & 0x010)) {
      EXPECT_EQ(g.peakRatio, MISSING_VALUE);
    }
  }
}

TEST_F(Moments, MarkedGateWithFewBeamsIsFittedAndStaysMarked) {
  GateRecord& g = Gate(13);
  SetGaussian(g, 1e6, LineOf(1.5), 6.0);
  g.status = 0x20;
  g.percentage = 15;
  MomentsCompute(*rec, 0, *state, 0, ctx);
  EXPECT_NEAR(rec->radial[0].values[13], 1.5, 1e-6);
  EXPECT_EQ(g.status & 0x20, 0x20);
  EXPECT_FALSE(ValidBit(rec->radial[0], 13));
}

TEST_F(Moments, ValidityFollowsStatusMask) {
  struct Case {
    uint16_t status;
    bool valid;
  } cases[] = {{0x0000, true}, {0x0001, true}, {0x0002, true}, {0x0800, true},
               {0x1000, false}, {0x4000, false}, {0x0040, false}, {0x0010, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    SetGaussian(Gate(14), 1e6, LineOf(-1.0), 6.0);
    Gate(14).status = c.status;
    Restart();
    MomentsCompute(*rec, 0, *state, 0, ctx);
    EXPECT_EQ(ValidBit(rec->radial[0], 14), c.valid);
  }
}

TEST_F(Moments, RassGateGivesSoundSpeed) {
  ctx.settings.RassXmitFrequency = 1.29e9;
  ctx.settings.EffRassAntRadius = 0.8;
  Restart();
  const int l = 3;  // height 100 m
  const double h = rec->heights.values[l];
  ASSERT_DOUBLE_EQ(h, 100.0);
  const double fq = rec->toneFrequency[5];
  GateRecord& g = Gate(l, 5);
  g.mean[40] = 1e6;  // a single line: 0x100, which the RASS conversion clears
  g.peakLine = 40;
  MomentsCompute(*rec, 5, *state, 0, ctx);
  const double fr = (40 - 32) * dV() + fq;
  const double ca = 299792458.0 / 1.29e9 * 0.5 * fr;
  const double K = 6.0 / (2.0 * h);
  const double q = h * 299792458.0 / (1.29e9 * 2.0 * M_PI) / 0.64;
  const double r = 1.0 / (q * q);
  EXPECT_NEAR(rec->radial[5].values[l], ca * std::sqrt(K * K * (1 - r) / ((1 + r) * (1 + r)) + 1), 1e-9);
  EXPECT_EQ(g.status & 0x100, 0);
  EXPECT_TRUE(ValidBit(rec->radial[5], l));
}

TEST_F(Moments, RassGateAboveTheProfileHasNoSoundSpeed) {
  // Level 20 lies above max_height: no height to convert with.
  GateRecord& g = Gate(20, 5);
  g.mean[40] = 1e6;
  g.peakLine = 40;
  MomentsCompute(*rec, 5, *state, 0, ctx);
  EXPECT_EQ(rec->radial[5].values[20], MISSING_VALUE);
  EXPECT_NE(g.status & 0x200, 0);
}

TEST_F(Moments, UnknownPulseLengthLeavesWidthMissing) {
  ant[0].pulseSteps = 0.0;
  SetGaussian(Gate(15), 1e6, LineOf(1.0), 6.0);
  MomentsCompute(*rec, 0, *state, 0, ctx);
  EXPECT_NEAR(rec->radial[0].values[15], 1.0, 1e-6);
  EXPECT_EQ(rec->width[0].values[15], MISSING_VALUE);
}

// A tone in the noise records (a hum) near the vertical beam's echo. The noise records' mean
// takes it off the gate's on average only: what it leaves there (a share of the tone, up or
// down) is of the size of the scatter of the tone's lines over the interval's spectra, in the
// noise records for a tone that comes and goes, in the gate for a steady one beating with the
// echo. The peak is fitted with each line weighted by that scatter: a remainder on the flank
// no longer moves the centre, and the velocity (and width) is given where the lines' errors
// leave it certain, not where it is not. A steady tone whose frequency wanders (its flank lines
// scatter in the noise records) counts those lines for less.
TEST_F(Moments, HumNearThePeak) {
  struct Case {
    const char* name;
    int offset;       // the tone's line from the peak's
    double tone;      // its power, in peak powers
    bool steady;      // holds its level in the noise records
    bool beating;     // the gate's lines at the tone scatter with its beating
    double left;      // the share of the tone the noise records left in the gate's mean
    bool velocity;    // a velocity is given
    double tol;       // m/s, how near the scene's
    bool width;       // a width is given beside the velocity
    uint16_t status;
    bool wandering = false;  // the tone's flank lines scatter by a third of their level
    double echo = 1e6;       // the echo's peak power, in powers of the broad-band noise
  } cases[] = {
      {"no tone", 0, 0.0, false, false, 0.0, true, 1e-6, true, 0},
      {"switching, three lines off", 3, 3.0, false, false, 0.0, true, 1e-6, true, 0},
      // The walk from the peak took such a flank at face value: 0.1-0.2 m/s off.
      {"switching, three lines off, a tenth left", -3, 3.0, false, false, 0.1, true, 0.02, true, 0},
      {"switching, three lines off, a tenth carved", -3, 3.0, false, false, -0.1, true, 0.02, true, 0},
      {"switching, beside the peak", 1, 3.0, false, false, 0.0, true, 1e-6, true, 0},
      // The flanks fix the centre of a peak the tone covers...
      {"switching, on the peak, ten times it", 0, 10.0, false, false, 0.0, true, 1e-6, true, 0},
      // ...unless the echo hardly stands out of the noise there.
      {"switching, on a faint peak, ten times it", 0, 10.0, false, false, 0.0, false, 0.0, false, 0x0004, false, 0.5},
      {"steady, beside the peak, fading only", 1, 5.0, true, false, 0.0, true, 1e-6, true, 0},
      {"steady, beside a faint peak, beating", 1, 30.0, true, true, 0.0, false, 0.0, false, 0x0004, false, 2.0},
      {"steady, two lines off, fading only", 2, 3.0, true, false, 0.0, true, 1e-6, true, 0},
      {"steady, two lines off, beating", 2, 3.0, true, true, 0.0, true, 1e-6, true, 0},
      {"steady, far off, beating", 12, 3.0, true, true, 0.0, true, 1e-6, true, 0},
      {"steady, three lines off, beating", 3, 10.0, true, true, 0.0, true, 1e-6, true, 0},
      {"steady, wandering, three lines off, beating", 3, 10.0, true, true, 0.0, true, 1e-6, true, 0, true},
      {"steady, wandering, two lines off, fading only", 2, 3.0, true, false, 0.0, true, 1e-6, true, 0, true},
      {"steady, three lines off, faint beating", 3, 0.5, true, true, 0.0, true, 1e-6, true, 0},
  };
  const double v = 0.3;
  const double mu = LineOf(v);
  const double W = 2.0 * (0.5 * 0.5 / (KOf(mu) * KOf(mu) * dV() * dV()) + Instr());
  const double floor = 1.0;
  const uint32_t spectra = 146;
  SpectraBlock& block = SpectraStateBlock(*state, 0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateRecord& g = Gate(5);
    SetGaussian(g, c.echo * floor, mu, W);
    g.status = 0;
    g.spectra = spectra;
    const double Sp = g.mean[g.peakLine];
    const int at = g.peakLine + c.offset;
    for (int r : {kNoiseRecord1, kNoiseRecord2}) block.gate[r].spectra = spectra;
    for (int i = 0; i < kLineCount; ++i) {
      const double t = c.tone > 0.0 && std::abs(i - at) <= 1 ? c.tone * Sp * (i == at ? 1.0 : 0.3) : 0.0;
      block.noise[i] = floor + t;
      const double share = c.wandering && i != at ? t / 3.0 : 0.0;
      for (int r : {kNoiseRecord1, kNoiseRecord2})
        block.gate[r].variance[i] = c.steady ? floor * floor + share * share : t * t;
      // The echo's fading, and the tone's beating with it where it shows.
      const double e = g.mean[i] + floor;
      g.variance[i] = e * e + (c.beating ? 2.0 * t * e : 0.0);
      g.mean[i] += c.left * t;
    }
    Restart();
    MomentsCompute(*rec, 0, *state, 0, ctx);
    if (c.velocity) {
      EXPECT_NEAR(rec->radial[0].values[5], v, c.tol);
    } else {
      EXPECT_EQ(rec->radial[0].values[5], MISSING_VALUE);
    }
    EXPECT_EQ(g.status, c.status);
    EXPECT_EQ(ValidBit(rec->radial[0], 5), c.velocity);
    EXPECT_EQ(rec->width[0].values[5] != MISSING_VALUE, c.width) << rec->width[0].values[5];
  }
}

// The same through the interval's sums, spectrum by spectrum: an echo that fades, the
// receiver's noise, and a hum heard by the noise records and by the gate at moments of their
// own. A tone that is on a third of the time and four times the echo's peak, two and a half
// to three lines beside it, leaves what the noise records took off its lines uncertain by a
// fifth of the echo's peak; its line next to the echo's flank carries a share of that, which
// the walk from the peak took as the echo's: over these eight intervals each it read the
// velocity 0.09-0.17 m/s off (RMS), at worst 0.27 m/s, and sigma 0.2-0.87 m/s for 0.5. Without
// a tone the walk reads the velocity 0.023 m/s (RMS) off, at worst 0.04, and sigma 0.40-0.55.
// A steady tone beside the echo beats with it.
TEST_F(Moments, HumThroughTheIntervalsSums) {
  constexpr double kEach = 0.08, kRms = 0.05;  // m/s, the velocity of each interval, their RMS
  constexpr double kWidth = 0.12;              // m/s, sigma
  struct Case {
    const char* name;
    double offset;  // the tone's line from the echo's centre
    double tone;    // its power, in echo peak powers
    double duty;    // the share of the spectra that hear it
  } cases[] = {
      {"no tone", 0.0, 0.0, 0.0},
      {"switching, two and a half lines below", -2.5, 4.0, 1.0 / 3.0},
      {"switching, three lines below", -3.0, 4.0, 1.0 / 3.0},
      {"switching, three lines above", 3.0, 4.0, 1.0 / 3.0},
      {"steady, a line and a half above", 1.5, 5.0, 1.0},
  };
  const double v = -1.7, sigma = 0.5;  // m/s along the beam
  const double mu = LineOf(v);
  const double W = 2.0 * (sigma * sigma / (KOf(mu) * KOf(mu) * dV() * dV()) + Instr());
  const double peak = 1e3, floor = 1.0;  // echo peak and broad-band noise per line
  const int gate = 5, spectra = 146;
  AntennaDerived& d = ant[0];
  d.dcLine = 32;
  for (int r : {gate, kNoiseRecord1, kNoiseRecord2}) {
    d.gateStart[0][r] = 0.1f * float(r + 1);
    d.gateEnd[0][r] = d.gateStart[0][r] + 0.2f;
  }
  AverageInputs in;
  in.xmitFreq = kXmit;
  in.soundSpeed = kSound;
  auto sums = std::make_unique<SpectraSumsBlock>();
  for (const Case& c : cases) {
    double squares = 0.0;
    for (uint32_t seed = 1; seed <= 8; ++seed) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      std::memset(sums.get(), 0, sizeof *sums);
      std::mt19937 rng(seed);
      std::normal_distribution<double> gauss;
      std::uniform_real_distribution<double> uniform;
      auto cn = [&](double power) {  // circular complex Gaussian of mean power `power`
        return std::sqrt(power / 2.0) * std::complex<double>(gauss(rng), gauss(rng));
      };
      // One spectrum of record r: the tone at a random phase when it is heard, its power
      // spread over the lines as the window spreads a line (a third one line off).
      auto spectrum = [&](int r, bool echo) {
        const bool on = uniform(rng) < c.duty;
        const double phase = 2.0 * M_PI * uniform(rng);
        double P[kLineCount];
        for (int l = 0; l < kLineCount; ++l) {
          std::complex<double> x = cn(floor);
          if (echo) x += cn(peak * std::exp(-(l - mu) * (l - mu) / W));
          const double t = l - (mu + c.offset);
          if (on) x += std::polar(std::sqrt(c.tone * peak * std::exp(-1.0966 * t * t)), phase);
          P[l] = std::norm(x);
        }
        SpectraAccumulate(sums->gate[r], P, 0, false);
      };
      for (int k = 0; k < spectra; ++k) {
        spectrum(kNoiseRecord1, false);
        spectrum(kNoiseRecord2, false);
        spectrum(gate, true);
      }
      sums->beamCount = spectra;
      SpectraBlock& block = SpectraStateBlock(*state, 0, 0);
      SpectraAverage(block, *sums, d, 0, in, false);
      block.range = 0;
      Restart();
      MomentsCompute(*rec, 0, *state, 0, ctx);
      EXPECT_TRUE(ValidBit(rec->radial[0], gate)) << std::hex << block.gate[gate].status;
      const double got = rec->radial[0].values[gate];
      EXPECT_NEAR(got, v, kEach);
      squares += (got - v) * (got - v);
      const double width = rec->width[0].values[gate];
      ASSERT_NE(width, MISSING_VALUE);
      EXPECT_NEAR(std::sqrt(width), sigma, kWidth);
    }
    EXPECT_LE(std::sqrt(squares / 8.0), kRms) << c.name;
  }
}

TEST_F(Moments, OutOfRangeIndexesDoNothing) {
  MomentsCompute(*rec, 6, *state, 0, ctx);
  MomentsCompute(*rec, -1, *state, 0, ctx);
  MomentsCompute(*rec, 0, *state, 9, ctx);
  EXPECT_EQ(rec->power[0].done, 0);
}

}  // namespace

}  // namespace moments_test
