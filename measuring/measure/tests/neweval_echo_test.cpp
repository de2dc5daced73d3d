// The new evaluation's echo test through its interval steps, with every stage: a gate whose own spectra
// show no echo, or a beam that delivered no spectra in the interval, must not keep a velocity
// that the peak search borrowed from neighbouring gates and earlier intervals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "measuring/measure/eval_wind.h"
#include "measuring/measure/neweval.h"
#include "measuring/measure/neweval_stages.h"

namespace neweval_echo_test {

namespace {

constexpr uint16_t kNoEcho = 0x0080;     // flag 7
constexpr uint16_t kNoSpectra = 0x0020;  // flag 5
constexpr int kEchoGates = 4;            // gates 0..3 carry an echo, the gates above noise alone
constexpr uint32_t kSpectra = 50;

// Three active antennas (0 north, 1 east, 2 vertical), one frequency row, nine gates.
struct Station {
  std::unique_ptr<SpectraState> state = std::make_unique<SpectraState>();
  AntennaRecord antennas[kAntennaCount] = {};
  AntennaDerived derived[kAntennaCount] = {};
  EvalContext ctx;
  NewEvaluation eval{NewEvalDefaultStages};

  Station() {
    eval.Bind(antennas);
    ctx.NewEvalPastSteps = 2;
    ClassicSettings& s = ctx.settings;
    s.min_height = 30;
    s.step = 20;
    s.max_height = 210;
    s.noise = 250;
    s.ave_time = 600;
    s.dc_method = 4;
    s.AzimuthInUse[0] = 0.0;
    s.AzimuthInUse[1] = 90.0;
    for (int a = 0; a < kAntennaCount; ++a) {
      s.xmit_freq[0][a] = 4500.0;
      s.zenith[0][a] = a == 2 || a == 5 ? 0.0 : 20.0;
    }
    ctx.antennas = derived;
    for (int a = 0; a < kAntennaCount; ++a) {
      derived[a].frequencyStep32 = 689.0625;
      derived[a].toneFrequency[0] = 4500.0f;
    }
    for (int a = 0; a < 3; ++a) {
      antennas[a].active = 1;
      Fill(a, true);
    }
  }

  // Antenna a's averaged spectra: a peak at line 36 over a flat level in the echo gates,
  // the level alone above them and in the noise records; or no spectra at all.
  void Fill(int a, bool spectra) {
    SpectraBlock& b = SpectraStateBlock(*state, 0, a);
    std::memset(b.gateMask, 0, sizeof b.gateMask);
    for (int r = 0; r < kRecordCount; ++r) {
      GateRecord& g = b.gate[r];
      GateMaskSet(b.gateMask, r);
      g.status = spectra ? 0 : kStatusEmpty;
      g.percentage = spectra ? 100 : 0;
      g.spectra = spectra ? kSpectra : 0;
      const bool echo = r < kEchoGates;
      for (int l = 0; l < kLineCount; ++l) {
        g.mean[l] = !spectra ? MISSING_VALUE : 150.0 + (echo ? 4000.0 * std::exp(-(l - 36) * (l - 36) / 3.0) : 0.0);
        g.variance[l] = 0.0;
      }
    }
  }

  // One interval: the record of row 0 when the cycle was fetched.
  bool Interval(uint32_t time, ResultRecord& r) {
    state->time = time;
    eval.Fill(*state, ctx);
    eval.Feed(*state, 0, ctx);
    const bool fetched = eval.Fetch() == 0;
    if (fetched) {
      ResultRecordStart(r, *state, 0, ctx);
      HeightRowFill(r);
      for (int a = 0; a < 3; ++a) GateStatusFill(r, a, *state, 0);
      uint32_t m = 0;
      eval.Store(0, r, *state, m);
    }
    eval.CycleDone();
    return fetched;
  }
};

bool Missing(double x) { return x == MISSING_VALUE; }

TEST(NewEvalEcho, GatesOfNoiseAloneLoseTheirVelocityAndSayWhy) {
  Station st;
  auto r = std::make_unique<ResultRecord>();
  for (uint32_t t = 0; t < 3; ++t) ASSERT_TRUE(st.Interval(100000 + 600 * t, *r));
  for (int g = 0; g < 9; ++g) {
    SCOPED_TRACE("gate " + std::to_string(g));
    for (int a = 0; a < 3; ++a) {
      const uint16_t status = r->gateStatus[a].cells[g].status;
      if (g < kEchoGates) {
        EXPECT_FALSE(Missing(r->radial[a].values[g])) << "antenna " << a;
        EXPECT_EQ(status & kNoEcho, 0) << "antenna " << a;
      } else {
        EXPECT_TRUE(Missing(r->radial[a].values[g])) << "antenna " << a << ": " << r->radial[a].values[g];
        EXPECT_EQ(status & kNoEcho, kNoEcho) << "antenna " << a;
      }
    }
    EXPECT_EQ(Missing(r->speed.values[g]), g >= kEchoGates) << r->speed.values[g];
    EXPECT_EQ(Missing(r->direction.values[g]), g >= kEchoGates);
    EXPECT_EQ(Missing(r->vector[2].values[g]), g >= kEchoGates);
    if (g >= kEchoGates) {
      EXPECT_TRUE(Missing(r->speedShear.values[g]));
      EXPECT_TRUE(Missing(r->sigma[0].values[g]));
    }
  }
}

TEST(NewEvalEcho, BeamWithoutSpectraIsFlaggedAndWhatDependsOnItBlanked) {
  Station st;
  auto r = std::make_unique<ResultRecord>();
  for (uint32_t t = 0; t < 2; ++t) ASSERT_TRUE(st.Interval(100000 + 600 * t, *r));
  ASSERT_FALSE(Missing(r->speed.values[1]));
  // The north beam delivers nothing this interval; the earlier intervals still hold its echo.
  st.Fill(0, false);
  ASSERT_TRUE(st.Interval(100000 + 1200, *r));
  for (int g = 0; g < kEchoGates; ++g) {
    SCOPED_TRACE("gate " + std::to_string(g));
    EXPECT_TRUE(Missing(r->radial[0].values[g])) << r->radial[0].values[g];
    EXPECT_EQ(r->gateStatus[0].cells[g].status & kNoSpectra, kNoSpectra);
    EXPECT_EQ(r->gateStatus[0].cells[g].percentage, 0);
    // One horizontal direction is left: no horizontal wind. The other beams keep theirs.
    EXPECT_TRUE(Missing(r->speed.values[g]));
    EXPECT_TRUE(Missing(r->direction.values[g]));
    EXPECT_FALSE(Missing(r->radial[1].values[g]));
    EXPECT_FALSE(Missing(r->vector[2].values[g]));
    EXPECT_EQ(r->gateStatus[1].cells[g].status & (kNoSpectra | kNoEcho), 0);
  }
}

}  // namespace

}  // namespace neweval_echo_test
