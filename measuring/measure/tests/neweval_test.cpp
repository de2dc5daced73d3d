// The new evaluation's settings, cycles, ring and interval steps.
#include "measuring/measure/neweval.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "measuring/measure/eval_wind.h"

namespace neweval_test {

namespace {

// Angles are given in degrees below and converted with this constant, since the snapshot holds
// radians (Fill turns 90 degrees into kPi / 2).
constexpr double kPi = 3.14159265358979323846;

// ---- Settings ---------------------------------------------------------------------------

NewEvalSettings BasicSettings(uint32_t time, int freqs = 1, int antennas = 3) {
  // Settings for a 30 to 210 m grid at 20 m steps, which gives nine gates. Frequency rows are 250
  // Hz apart from 4500 Hz. Only the first `antennas` entries of the az table get an azimuth, so
  // `antennas` must not exceed its five entries.
  NewEvalSettings s;
  s.time = time;
  s.ave_time = 600;
  s.min_height = 30.0;
  s.max_height = 210.0;
  s.step = 20.0;
  s.T = 15.0;
  const double az[5] = {0.0, 90.0, 0.0, 180.0, 270.0};
  // Azimuths past `antennas` keep their default, and ProfileCycle stops counting beams at the
  // first one missing.
  for (int a = 0; a < antennas; ++a) s.azimuth[a] = az[a] * kPi / 180.0;
  for (int f = 0; f < freqs; ++f) {
    s.xmitFrequency[f] = 4500.0 + 250.0 * f;
    s.lineSpan[f] = 689.0625;
    for (int a = 0; a < antennas; ++a) {
      s.axisCentre[f][a] = s.xmitFrequency[f];
      s.zenith[f][a] = a == 2 ? 0.0 : 20.0 * kPi / 180.0;  // antenna 2 is vertical
    }
  }
  return s;
}

// make_shared copies `s` through the copy constructor, which derives the sound speed, spectral
// steps and width terms. A plain NewEvalSettings still has c == 0, so every cycle must be built
// from a snapshot made here.
NewEvalSnapshot Snapshot(const NewEvalSettings& s) { return std::make_shared<const NewEvalSettings>(s); }

TEST(NewEvalSettings, CopyDerivesSoundSpeedStepsAndWidthTerms) {
  const NewEvalSettings plain = BasicSettings(1000);
  EXPECT_EQ(plain.c, 0.0);  // derived only when copied (or told to)
  // The copy constructor fills c, ratio, spectralStep, fftLength, windowRatio and widthTerm.
  const NewEvalSettings d(plain);
  const double c = 20.063 * std::sqrt(288.15);
  EXPECT_DOUBLE_EQ(d.c, c);
  EXPECT_DOUBLE_EQ(d.ratio, 2.0);  // min(30, 20) * 2 / 20
  // The spectral step is the line span over 32: 689.0625 * 0.03125 = 21.533203125 Hz.
  EXPECT_DOUBLE_EQ(d.spectralStep[0], 689.0625 * 0.03125);
  // Only one frequency row was set, so row 1 has no step.
  EXPECT_EQ(d.spectralStep[1], MISSING_VALUE);
  const int N = NewEvalFftLength(20.0, c);
  EXPECT_EQ(d.fftLength, N);
  const double z = 20.0 * kPi / 180.0;
  // The window ratio divides N / 44100 by the time sound at speed c takes to cross one slant gate,
  // step / cos(zenith).
  const double wr = (N / 44100.0) / ((20.0 / std::cos(z)) / c);
  const double base = std::pow(c / std::sin(z) * d.spectralStep[0], 2) * 0.46203;
  EXPECT_DOUBLE_EQ(d.windowRatio[0][0], wr);
  EXPECT_DOUBLE_EQ(d.widthTerm[0][0][0], (std::pow(wr / 2.0, 2) + 1.0) * base);
  // The two width terms share the base and differ only in the window factor: the full ratio for
  // term 0, half of it for term 1.
  EXPECT_DOUBLE_EQ(d.widthTerm[0][0][1], base * (std::pow(wr * 0.5 / 2.0, 2) + 1.0));
  // The vertical beam takes s = 1; a beam without zenith gets nothing.
  EXPECT_DOUBLE_EQ(d.widthTerm[0][2][1], std::pow(c * d.spectralStep[0], 2) * 0.46203 *
                                             (std::pow(d.windowRatio[0][2] * 0.5 / 2.0, 2) + 1.0));
  // Antenna 3 was given no zenith, so it gets no window ratio and no width terms.
  EXPECT_EQ(d.windowRatio[0][3], MISSING_VALUE);
  EXPECT_EQ(d.widthTerm[1][0][0], MISSING_VALUE);
}

TEST(NewEvalSettings, FftLengthIsClampedLikeTheMeasurement) {
  struct Case { double step, c; int n; } cases[] = {
      {20.0, 340.0, 8192},   // 5188 samples -> 8192
      {10.0, 340.0, 4096},
      {1.0, 340.0, 512},
      {0.5, 340.0, 256},
      {0.1, 340.0, 256},     // below the smallest transform
      {50.0, 340.0, 8192},   // 12971 samples would need 16384
      {20.0, 0.0, 256},      // no sound speed
      {20.0, MISSING_VALUE, 256},
  };
  // Lengths are powers of two between 256 and 8192. A step of 20 m at 340 m/s needs 5188 samples
  // and rounds up to 8192, while 50 m would need 16384 and is held at 8192. A zero or missing
  // sound speed falls to the smallest transform.
  for (const auto& c : cases) EXPECT_EQ(NewEvalFftLength(c.step, c.c), c.n) << c.step << " " << c.c;
}

TEST(NewEvalSettings, GateCountIsRoundedAndBounded) {
  struct Case { double lo, hi, step; int n; } cases[] = {
      {30, 210, 20, 9},   {30, 215, 20, 9},      {30, 220, 20, 10},
      {2.5, 242.5, 5, 48},  {30, 2430, 50, 48},  {30, 5000, 5, 48},  // bounded by the arrays
      {30, 30, 20, 0},    {30, 20, 20, 0},       {30, 210, 0, 0},      {30, 210, -5, 0},
      {30, 1e308, 1e-300, 48},
  };
  // The gate count rounds (hi - lo) / step to the nearest whole, halves going up: 180 / 20 = 9,
  // 185 / 20 = 9.25 gives 9, 190 / 20 = 9.5 gives 10. It is capped at 48. An empty or reversed
  // range, or a step of zero or less, gives 0, and a ratio near 1e608 still returns 48.
  for (const auto& c : cases) EXPECT_EQ(NewEvalGateCount(c.lo, c.hi, c.step), c.n) << c.lo << " " << c.hi << " " << c.step;
}

// ---- GateFlags --------------------------------------------------------------------------

TEST(GateFlags, IndexesOutsideTheRecordAreIgnored) {
  GateFlags g;
  // Index -1 and index 15 lie outside the record, so neither call sets anything.
  g.Set(-1);
  g.Set(15);
  EXPECT_EQ(g.Get(15), 0);
  EXPECT_EQ(GateFlagsToMask(g, 0), 0);
  EXPECT_TRUE(g.Clean());
  g.Set(1);
  g.Set(11);
  EXPECT_TRUE(g.Clean());  // only flags 2..10 make a gate unclean
  g.Set(10);
  EXPECT_FALSE(g.Clean());
  g.Clear(10);
  EXPECT_TRUE(g.Clean());
}

// GateFlagsToMask ORs the set flag indexes as bits into the word's bits 12..14 (mask 0x7000).
TEST(GateFlags, MaskKeepsBitsTwelveToFourteenOfTheWord) {
  GateFlags none, some;
  some.Set(0);
  some.Set(4);
  some.Set(14);
  struct Case { const GateFlags* f; uint16_t word, mask; } cases[] = {
      {&none, 0xFFFF, 0x7000}, {&none, 0x0FFF, 0x0000}, {&some, 0x0000, 0x4011}, {&some, 0x9002, 0x5011},
  };
  // Flags 0, 4 and 14 give 0x0001 | 0x0010 | 0x4000 = 0x4011. With word 0x9002, 0x9002 & 0x7000 =
  // 0x1000 is added, giving 0x5011; bit 15 and bit 1 of the word are dropped.
  for (const auto& c : cases) EXPECT_EQ(GateFlagsToMask(*c.f, c.word), c.mask) << std::hex << c.word;
}

// ---- ProfileCycle -----------------------------------------------------------------------

TEST(ProfileCycle, ShapeFromTheSnapshot) {
  NewEvalSettings s = BasicSettings(1000, 2, 5);
  s.azimuth[3] = MISSING_VALUE;  // counting stops here
  // Row 0 antenna 1 now also points straight up, but VerticalAntenna reports the last counted beam
  // with zenith 0.
  s.zenith[0][1] = 0.0;
  s.xmitFrequency[3] = 5600.0;  // behind a gap: not counted
  const ProfileCycle c(Snapshot(s));
  EXPECT_EQ(c.AntennaCount(), 3);
  EXPECT_EQ(c.VerticalAntenna(), 2);  // the last counted one with zenith 0
  EXPECT_EQ(c.FrequencyCount(), 2);
  EXPECT_EQ(c.GateCount(), 9);
  // Heights match gate centres 30 + 20 * (g + 0.5): 40 for gate 0, 200 for gate 8.
  EXPECT_DOUBLE_EQ(c.Height(0), 40.0);
  EXPECT_DOUBLE_EQ(c.Height(8), 200.0);
  // Model takes antenna, frequency row and a third index. Row 1's models carry that row's tone,
  // 4750 Hz, as f0. An antenna or row beyond the counted ones has no model.
  ASSERT_NE(c.Model(0, 1, 1), nullptr);
  EXPECT_EQ(c.Model(0, 1, 1)->f0, 4750.0);
  EXPECT_EQ(c.Model(3, 0, 0), nullptr);
  EXPECT_EQ(c.Model(0, 2, 0), nullptr);
  EXPECT_EQ(c.Time(), 1000u);

  NewEvalSettings none = BasicSettings(1000, 1, 0);
  // With no antennas there is no vertical beam, and VerticalAntenna returns -1.
  EXPECT_EQ(ProfileCycle(Snapshot(none)).VerticalAntenna(), -1);
}

// A matrix for frequency row f of a 9-gate cycle: noise of 1 dB with a peak at line 20,
// rows below f missing, reference rows of noise.
void FillMatrix(SpectraMatrix& m, int f, int gates, double refDb = 1.0) {
  // All rows start missing, so rows this helper does not write stay missing.
  for (auto& row : m)
    for (double& v : row) v = MISSING_VALUE;
  for (int g = f; g < gates; ++g)
    for (int k = 0; k < kNewEvalLines; ++k) m[g][k] = 1.0 + 12.0 * std::exp(-(k - 20) * (k - 20) / 4.0);
  // The two rows after the gates are the reference rows. MISSING_VALUE here makes Ingest estimate
  // the noise from the gates themselves.
  for (int r = gates; r < gates + 2; ++r)
    for (int k = 0; k < kNewEvalLines; ++k) m[r][k] = refDb;
}

TEST(ProfileCycle, IngestRefusesUnknownFrequencyAndAntenna) {
  ProfileCycle c(Snapshot(BasicSettings(1000)));
  SpectraMatrix m;
  FillMatrix(m, 0, 9);
  // 4600 Hz matches no tone, antenna 3 is beyond the three counted and -1 is negative. Each
  // refusal returns -1.
  EXPECT_EQ(c.Ingest(0, 4600.0, m), -1);
  EXPECT_EQ(c.Ingest(3, 4500.0, m), -1);
  EXPECT_EQ(c.Ingest(-1, 4500.0, m), -1);
  // A refused Ingest stores neither a reference nor any gate spectrum.
  for (int a = 0; a < kNewEvalAntennas; ++a) {
    EXPECT_EQ(c.Reference(a, 0), nullptr);
    for (int g = 0; g < kNewEvalRows; ++g) EXPECT_EQ(c.GateSpectrum(a, 0, g), nullptr);
  }
}

TEST(ProfileCycle, IngestBuildsNormalisedSpectraAgainstTheReference) {
  ProfileCycle c(Snapshot(BasicSettings(1000, 2)));
  SpectraMatrix m;
  // Frequency row 1 begins at gate 1, so gate 0 holds only missing values.
  FillMatrix(m, 1, 9);
  for (int k = 0; k < kNewEvalLines; ++k) m[5][k] = -10.5;  // a dead gate
  ASSERT_EQ(c.Ingest(0, 4750.0, m), 0);
  EXPECT_EQ(c.GateSpectrum(0, 1, 0), nullptr);  // below the row's first gate
  // A gate at -10.5 dB in every line yields no spectrum.
  EXPECT_EQ(c.GateSpectrum(0, 1, 5), nullptr);
  EXPECT_EQ(c.GateSpectrum(0, 0, 3), nullptr);  // nothing in another frequency slot
  ASSERT_NE(c.GateSpectrum(0, 1, 1), nullptr);
  EXPECT_EQ(c.GateSpectrum(0, 1, 1)->Model(), c.Model(0, 1, 1));  // the row's first gate
  EXPECT_EQ(c.GateSpectrum(0, 1, 2)->Model(), c.Model(0, 1, 0));

  const DopplerSpectrum& ref = *c.Reference(0, 1);
  // Decibels become linear as 100 * 10^(dB / 10): the 1 dB reference row gives 100 * 10^0.1, and 0
  // dB gives 100.
  EXPECT_NEAR(ref.at(7), 100.0 * std::pow(10.0, 0.1), 1e-9);
  const DopplerSpectrum& s = *c.GateSpectrum(0, 1, 4);
  double total = 0.0;
  for (int k = 0; k < kNewEvalLines; ++k) total += s.at(k);
  EXPECT_NEAR(total, 1.0, 1e-12);
  EXPECT_EQ(s.Argmax(), 20);
  EXPECT_EQ(s.at(0), 0.0);  // the noise is gone
  EXPECT_GT(s.SignalRatio(), 1.0);
  // The axis is centred on the row's tone, steps by the spectral step and has 32 lines.
  EXPECT_EQ(s.Axis(), ValueAxis(4750.0, 689.0625 * 0.03125, 32));
}

TEST(ProfileCycle, ReducedNoiseRowsOfZeroBecomeTheReference) {
  ProfileCycle c(Snapshot(BasicSettings(1000)));
  SpectraMatrix m;
  // Reference rows of 0 dB are taken as a real reference (100 linear in every line), not as
  // missing.
  FillMatrix(m, 0, 9, 0.0);
  ASSERT_EQ(c.Ingest(1, 4500.0, m), 0);
  for (int k = 0; k < kNewEvalLines; ++k) EXPECT_DOUBLE_EQ(c.Reference(1, 0)->at(k), 100.0);
  EXPECT_NE(c.GateSpectrum(1, 0, 0), nullptr);
}

TEST(ProfileCycle, WithoutReferenceRowsTheNoiseEstimatesAreAveraged) {
  ProfileCycle c(Snapshot(BasicSettings(1000)));
  SpectraMatrix m;
  FillMatrix(m, 0, 9, MISSING_VALUE);
  ASSERT_EQ(c.Ingest(0, 4500.0, m), 0);
  // Every gate is the same: the averaged estimate is the estimate of one gate.
  const ValueAxis axis(4500.0, 689.0625 * 0.03125, 32);
  // With no reference rows, the reference is the average of RankLineNoise over the gates. Every
  // gate here is equal, so one gate's estimate must match it.
  const DopplerSpectrum raw(m[2], axis, 0, c.Model(0, 0, 0));
  const DopplerSpectrum expected = RankLineNoise(raw);
  const DopplerSpectrum& ref = *c.Reference(0, 0);
  for (int k = 0; k < kNewEvalLines; ++k) EXPECT_NEAR(ref.at(k), expected.at(k), 1e-9) << k;
  EXPECT_GT(ref.at(0), 100.0);  // at least the noise floor of 1 dB
  const DopplerSpectrum& s = *c.GateSpectrum(0, 0, 2);
  EXPECT_EQ(s.at(0), 0.0);
  EXPECT_EQ(s.Argmax(), 20);
}

TEST(ProfileCycle, CompatibleWithinTheTimeWindowAndSameAzimuths) {
  const ProfileCycle c(Snapshot(BasicSettings(10000)));
  NewEvalSettings turned = BasicSettings(9400);
  turned.azimuth[1] += 1e-3;
  struct Case { uint32_t time; bool ok; } cases[] = {
      {10000, true}, {9400, true}, {8800, true}, {8500, false},  // 2.5 intervals back with P = 2
      {10200, true}, {10300, false},                            // F = 0: only 0.5 ahead
  };
  // The window is measured in intervals of ave_time = 600 s. With P = 2, 8800 (two intervals back)
  // is accepted and 8500 (2.5 back) refused. With F = 0, 10200 (a third ahead) is accepted and
  // 10300 (half ahead) refused.
  for (const auto& k : cases) {
    const ProfileCycle other(Snapshot(BasicSettings(k.time)));
    EXPECT_EQ(c.Compatible(&other, 2, 0), k.ok) << k.time;
  }
  // A cycle is compatible with itself even with no steps either way.
  EXPECT_TRUE(c.Compatible(&c, 0, 0));
  EXPECT_FALSE(c.Compatible(nullptr, 2, 0));
  const ProfileCycle t(Snapshot(turned));
  // Turning one azimuth by 1e-3 rad is enough to refuse the neighbour.
  EXPECT_FALSE(c.Compatible(&t, 2, 0));
}

// Gates are combined by index: an interval of another height grid or other tones is no
// neighbour, however close in time.
TEST(ProfileCycle, AnotherGridOrToneIsNoNeighbour) {
  const ProfileCycle c(Snapshot(BasicSettings(10000)));
  struct Change {
    const char* what;
    // A captureless lambda converts to this plain function pointer.
    void (*apply)(NewEvalSettings&);
  } changes[] = {
      {"step", [](NewEvalSettings& s) { s.step /= 2.0; }},
      {"min_height", [](NewEvalSettings& s) { s.min_height += 10.0; }},
      {"max_height", [](NewEvalSettings& s) { s.max_height += 4.0 * s.step; }},
      {"tone", [](NewEvalSettings& s) { s.xmitFrequency[0] += 300.0; }},
      {"second tone", [](NewEvalSettings& s) { s.xmitFrequency[1] = 2000.0; }},
  };
  for (const Change& k : changes) {
    NewEvalSettings s = BasicSettings(9400);
    // Each change applies to a cycle one interval back, well within the time window. Raising
    // max_height by four steps gives 13 gates instead of 9, and the second tone adds a frequency
    // row.
    k.apply(s);
    const ProfileCycle other(Snapshot(s));
    EXPECT_FALSE(c.Compatible(&other, 2, 0)) << k.what;
  }
}

// ---- NewEvaluator -----------------------------------------------------------------------

struct Owned {
  std::unique_ptr<ProfileCycle> cycle;
  // After MakeCycle returns, the cycle holds the only strong reference, so expiry shows when the
  // ring destroys it.
  std::weak_ptr<const NewEvalSettings> snapshot;  // expires when the cycle is destroyed
};

Owned MakeCycle(uint32_t time, int antennas = 3) {
  auto snap = Snapshot(BasicSettings(time, 1, antennas));
  Owned o{std::make_unique<ProfileCycle>(snap), snap};
  return o;
}

TEST(NewEvaluator, FourthIntervalReplacesTheFirstOfThreeSlots) {
  // Two past steps and no future step give a ring of three slots.
  NewEvaluator ev(2, 0, 2, 2, 4, 0, 1);
  ASSERT_EQ(ev.RingSize(), 3);
  std::vector<std::weak_ptr<const NewEvalSettings>> snaps;
  for (int i = 0; i < 4; ++i) {
    Owned o = MakeCycle(1000 + 600 * i);
    snaps.push_back(o.snapshot);
    ProfileCycle* raw = o.cycle.get();
    // On success Add takes ownership and empties the caller's pointer.
    ASSERT_EQ(ev.Add(o.cycle), 0);
    EXPECT_EQ(o.cycle, nullptr);
    EXPECT_TRUE(raw->Evaluated());  // F = 0: evaluated as it enters
    ProfileCycle* out = nullptr;
    // With no future steps, each cycle is ready at once and NextReady hands back the one just
    // added.
    EXPECT_EQ(ev.NextReady(out), 0);
    EXPECT_EQ(out, raw);
  }
  // The fourth Add writes slot 4 mod 3 = 0, destroying the first cycle. The write index moves on
  // to 1.
  EXPECT_TRUE(snaps[0].expired());
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(snaps[size_t(i)].expired()) << i;
  EXPECT_EQ(ev.WriteIndex(), 1);
}

TEST(NewEvaluator, RefusedCycleChangesNothing) {
  NewEvaluator ev(2, 0, 2, 2, 4, 0, 1);
  Owned first = MakeCycle(5000);
  ProfileCycle* kept = first.cycle.get();
  ASSERT_EQ(ev.Add(first.cycle), 0);
  ProfileCycle* out = nullptr;
  ASSERT_EQ(ev.NextReady(out), 0);

  // Both an equal time and an earlier time are refused. The cycle stays the caller's and is not
  // evaluated, the ring and last time are untouched, and NextReady has nothing new.
  for (uint32_t t : {5000u, 4400u}) {
    Owned late = MakeCycle(t);
    EXPECT_EQ(ev.Add(late.cycle), -1) << t;
    ASSERT_NE(late.cycle, nullptr);  // still the caller's
    EXPECT_FALSE(late.cycle->Evaluated());
    EXPECT_EQ(ev.WriteIndex(), 1);
    EXPECT_EQ(ev.LastTime(), 5000);
    EXPECT_EQ(ev.Slot(0), kept);
    EXPECT_EQ(ev.Slot(1), nullptr);
    EXPECT_EQ(ev.NextReady(out), -1);
  }
  std::unique_ptr<ProfileCycle> none;
  // An empty pointer is refused as well.
  EXPECT_EQ(ev.Add(none), -1);
}

TEST(NewEvaluator, UnfetchedWriteSlotRefusesTheNextCycle) {
  NewEvaluator ev(0, 0, 2, 2, 4, 0, 1);
  ASSERT_EQ(ev.RingSize(), 1);
  Owned a = MakeCycle(1000), b = MakeCycle(1600);
  ASSERT_EQ(ev.Add(a.cycle), 0);
  // With one slot, the next cycle is refused until the one in the write slot has been fetched.
  // Once fetched, it is replaced and destroyed.
  EXPECT_EQ(ev.Add(b.cycle), -1);
  ProfileCycle* out = nullptr;
  ASSERT_EQ(ev.NextReady(out), 0);
  EXPECT_EQ(ev.Add(b.cycle), 0);
  EXPECT_TRUE(a.snapshot.expired());
}

TEST(NewEvaluator, PastStepsAreBounded) {
  // Out-of-range arguments are clamped. Past steps are held at kNewEvalMaxPastSteps, negative
  // future and down steps become 0, up steps stop at kNewEvalMaxGates, and an unknown method 9
  // gets the default table.
  NewEvaluator ev(1 << 30, -3, -1, 1 << 30, 9, -1, 1);
  EXPECT_EQ(ev.RingSize(), kNewEvalMaxPastSteps + 1);
  EXPECT_EQ(ev.FutureSteps(), 0);
  EXPECT_EQ(ev.DownSteps(), 0);
  EXPECT_EQ(ev.UpSteps(), kNewEvalMaxGates);
  EXPECT_STREQ(ev.DcTable().name, "t7306");  // any other scheme
}

TEST(NewEvaluator, ThresholdTablesByScheme) {
  struct Case { int method; const char* name; int rows; double lastBound; } cases[] = {
      {0, "t7188", 6, 1e10}, {1, "t7387", 4, 1e10}, {2, "t7388", 10, 1e10},
      {3, "t7488", 10, 1e10}, {4, "t7306", 20, 20}, {-1, "t7306", 20, 20},
  };
  // Methods 4 and -1 share the same table. Its last speed bound is 20, while the other tables end
  // at 1e10.
  for (const auto& c : cases) {
    const DcThresholdTable& t = DcThresholdTableFor(c.method);
    EXPECT_STREQ(t.name, c.name);
    EXPECT_EQ(t.rows, c.rows);
    EXPECT_EQ(t.speedBound[t.rows - 1], c.lastBound);
  }
  // t7188: the letter depends on the speed alone.
  const DcThresholdTable& t = DcThresholdTableFor(0);
  for (int r = 0; r < 6; ++r) {
    int high = 0;
    // In table t7188, row r has 5 - r positive thresholds, one fewer per row.
    for (int i = 0; i < 5; ++i) high += t.thresholds[r][i] > 0.0;
    EXPECT_EQ(high, 5 - r);
  }
}

// Records the order in which Evaluate calls the stages.
std::vector<std::string> calls;
// These are set by Rec on each stage call. Tests clear `calls` before the Add they check.
size_t lastNeighbours = 0;
void Rec(const char* name, NewEvaluator& ev, int a = -1) {
  calls.push_back(a < 0 ? std::string(name) : std::string(name) + std::to_string(a));
  // Keeps the neighbour count seen while a stage runs, since the list is empty again once Evaluate
  // returns.
  lastNeighbours = ev.Neighbours().size();
}
NewEvalStageTable RecordingStages() {
  NewEvalStageTable t;
  t.SignalLevelStage = [](NewEvaluator& ev, int) { Rec("level", ev); };
  t.PeakSearchStage = [](NewEvaluator& ev, int, int a) { Rec("peak", ev, a); };
  t.WindStage = [](NewEvaluator& ev, int) { Rec("wind", ev); };
  t.SpectralWidthStage = [](NewEvaluator& ev, int, int a) { Rec("width", ev, a); };
  t.PhiSigmaStage = [](NewEvaluator& ev, int) { Rec("phi", ev); };
  t.BackscatterStage = [](NewEvaluator& ev, int) { Rec("backscatter", ev); };
  t.ClassLetterStage = [](NewEvaluator& ev, int) { Rec("class", ev); };
  t.LayerStage = [](NewEvaluator& ev, int) { Rec("layer", ev); };
  t.ShearStage = [](NewEvaluator& ev, int) { Rec("shear", ev); };
  return t;
}

TEST(NewEvaluator, EvaluateRunsTheStagesInOrderVerticalBeamFirst) {
  NewEvaluator ev(2, 0, 2, 2, 4, 0, 1, RecordingStages());
  Owned a = MakeCycle(1000), b = MakeCycle(1600);
  ProfileCycle* second = b.cycle.get();
  SpectraMatrix m;
  FillMatrix(m, 0, 9);
  // Only the second cycle gets spectra, on all three antennas. The first stays empty.
  for (int ant = 0; ant < 3; ++ant) ASSERT_EQ(second->Ingest(ant, 4500.0, m), 0);
  ProfileCycle* out = nullptr;
  ASSERT_EQ(ev.Add(a.cycle), 0);
  // The first cycle is fetched and the log cleared, so only the second cycle's evaluation is
  // recorded.
  ev.NextReady(out);
  calls.clear();
  ASSERT_EQ(ev.Add(b.cycle), 0);
  // Per-antenna peak search runs on the vertical beam 2 first, then 0 and 1. Widths run in index
  // order. The other stages run once per cycle.
  const std::vector<std::string> expected = {"level", "peak2", "peak0", "peak1", "wind", "width0",
                                             "width1", "width2", "phi", "backscatter", "class",
                                             "layer", "shear"};
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(lastNeighbours, 2u);  // itself and the previous interval
  EXPECT_TRUE(ev.Neighbours().empty());
  // Flags for every antenna; the spectra moved onto the velocity axes.
  for (int ant = 0; ant < 3; ++ant) EXPECT_EQ(second->Profiles().flags[ant].size(), 11u);
  ASSERT_NE(second->GateSpectrum(2, 0, 3), nullptr);
  EXPECT_EQ(second->GateSpectrum(2, 0, 3)->Axis(), VerticalAxis);
  ASSERT_NE(second->GateSpectrum(0, 0, 3), nullptr);
  EXPECT_EQ(second->GateSpectrum(0, 0, 3)->Axis(), HorizontalAxis);
}

TEST(NewEvaluator, CycleWithoutAntennasRunsOnlyTheSignalLevels) {
  // Zero antennas: only the signal-level stage runs, and the cycle is still marked evaluated.
  NewEvaluator ev(2, 0, 2, 2, 4, 0, 1, RecordingStages());
  Owned a = MakeCycle(1000, 0);
  ProfileCycle* raw = a.cycle.get();
  calls.clear();
  ASSERT_EQ(ev.Add(a.cycle), 0);
  EXPECT_EQ(calls, std::vector<std::string>{"level"});
  EXPECT_TRUE(raw->Evaluated());
}

// ---- The interval steps -----------------------------------------------------------------

// One station: three active antennas (2 vertical), spectra with a peak at line 36 on flat
// noise in every gate of every frequency row in use, noise alone in the two noise records;
// its new evaluation runs no stage unless a test gives it some.
struct Station {
  // The spectra state is kept on the heap. Every Interval writes its time there before Fill.
  std::unique_ptr<SpectraState> state = std::make_unique<SpectraState>();
  AntennaRecord antennas[kAntennaCount] = {};
  AntennaDerived derived[kAntennaCount] = {};
  EvalContext ctx;
  NewEvaluation eval;

  Station(double minH, double step, double maxH, int freqs) {
    // The evaluation reads these records, which is how an antenna's `active` flag reaches the
    // snapshot.
    eval.Bind(antennas);
    ctx.NewEvalPastSteps = 2;
    ClassicSettings& s = ctx.settings;
    s.min_height = minH;
    s.step = step;
    s.max_height = maxH;
    // The noise height is two steps above the top gate.
    s.noise = maxH + 2 * step;
    s.ave_time = 600;
    // Method 4 selects table t7306.
    s.dc_method = 4;
    s.AzimuthInUse[0] = 0.0;
    s.AzimuthInUse[1] = 90.0;
    for (int f = 0; f < freqs; ++f)
      for (int a = 0; a < kAntennaCount; ++a) {
        s.xmit_freq[f][a] = 4500.0 + 250.0 * f;
        // Antennas 2 and 5 point straight up; the rest lean 20 degrees.
        s.zenith[f][a] = a == 2 || a == 5 ? 0.0 : 20.0;
      }
    ctx.antennas = derived;
    for (int a = 0; a < kAntennaCount; ++a) {
      // This becomes the snapshot's line span, 689.0625.
      derived[a].frequencyStep32 = 689.0625;
      for (int f = 0; f < freqs; ++f) derived[a].toneFrequency[f] = float(4500.0 + 250.0 * f);
    }
    // Only antennas 0 to 2 are active, so the snapshot counts three beams.
    for (int a = 0; a < 3; ++a) antennas[a].active = 1;
    for (int f = 0; f < freqs; ++f)
      for (int a = 0; a < kAntennaCount; ++a) {
        SpectraBlock& b = SpectraStateBlock(*state, f, a);
        for (int r = 0; r < kRecordCount; ++r) {
          GateMaskSet(b.gateMask, r);
          // The percentage is 60 + r % 40, so record 7 gets 67.
          b.gate[r].percentage = uint8_t(60 + r % 40);
          // Record 3 has status 0x1008. Only 0x1008 & 0x7000 = 0x1000 survives into the stored
          // status word.
          b.gate[r].status = r == 3 ? 0x1008 : 0;
          for (int l = 0; l < kLineCount; ++l)
            b.gate[r].mean[l] = r >= kNoiseRecord1 ? 150.0 : 150.0 + 4000.0 * std::exp(-(l - 36) * (l - 36) / 3.0);
        }
      }
  }

  // Runs one interval: Fill, Feed for every row, Fetch; Store and CycleDone when it fetched.
  int Interval(uint32_t time, std::vector<ResultRecord>* out = nullptr, uint32_t* mask = nullptr) {
    // Fill takes the snapshot's time from this header.
    state->time = time;
    eval.Fill(*state, ctx);
    int freqs = 0;
    while (freqs < kToneCount && ctx.settings.xmit_freq[freqs][0] > 0.0) eval.Feed(*state, freqs++, ctx);
    const int rc = eval.Fetch();
    if (rc == 0 && out != nullptr) {
      out->resize(size_t(freqs));
      for (int f = 0; f < freqs; ++f) {
        ResultRecord& r = (*out)[size_t(f)];
        // The record is built first: start, heights, then gate status for the three antennas.
        // Store then overlays the evaluated profiles.
        ResultRecordStart(r, *state, f, ctx);
        HeightRowFill(r);
        for (int a = 0; a < 3; ++a) GateStatusFill(r, a, *state, f);
        uint32_t m = 0;
        eval.Store(f, r, *state, m);
        // With several rows, the mask kept is that of the last row.
        if (mask != nullptr) *mask = m;
      }
    }
    // CycleDone runs whether or not Fetch succeeded. A pending reset takes effect here.
    eval.CycleDone();
    return rc;
  }
};

// A stand-in wind stage that marks each gate with its index, so the copy can be checked.
void IndexWind(NewEvaluator& ev, int slot) {
  // The cycle being evaluated is the one in `slot`.
  ProfileCycle& c = *ev.Slot(slot);
  CycleProfiles& p = c.Profiles();
  const int G = c.GateCount();
  p.windSpeed = MissingProfile(G);
  p.u = MissingProfile(G);
  p.radialVelocity[0][0] = MissingProfile(G);
  p.classLetters.assign(size_t(G), 'C');
  for (int g = 0; g < G; ++g) {
    p.windSpeed[size_t(g)] = g;
    p.u[size_t(g)] = -g;
    p.radialVelocity[0][0][size_t(g)] = 0.5 * g;
  }
  // Flag 2 at gate 1 shows as status 0x0004. Flag 10 at index G, record 48, shows as 0x0400.
  p.flags[0][1].Set(2);
  p.flags[0][size_t(G)].Set(10);  // first reference-row record
}

TEST(NewEvaluation, OneIntervalFillsTheRecordFromTheFetchedCycle) {
  NewEvalStageTable t;
  t.WindStage = IndexWind;
  Station st(30, 20, 210, 1);
  st.eval.StagesUse(t);
  OutputFlags of{};
  of.veloc = 0x2;
  of.radial[0] = 0x4;
  of.direct = 0x80;
  // The output flag bits are copied byte for byte into the settings.
  std::memcpy(st.ctx.settings.oflags, &of, sizeof of);
  std::vector<ResultRecord> recs;
  uint32_t mask = 0;
  ASSERT_EQ(st.Interval(100000, &recs, &mask), 0);
  ASSERT_NE(st.eval.Evaluator(), nullptr);
  const ResultRecord& r = recs[0];
  // Gate 4 carries speed 4 and u -4 as IndexWind wrote them. Radial velocity at gate 6 is 0.5 * 6
  // = 3.
  EXPECT_EQ(r.speed.values[4], 4.0);
  EXPECT_EQ(r.vector[0].values[4], -4.0);
  EXPECT_EQ(r.radial[0].values[6], 3.0);
  EXPECT_TRUE(LevelBitTest(r.radial[0].valid, 6));
  // Without a signal-level stage, power stays missing and invalid.
  EXPECT_FALSE(LevelBitTest(r.power[0].valid, 6));  // no signal-level stage
  EXPECT_EQ(r.power[0].values[6], MISSING_VALUE);
  // Gate 9 is past the nine gates, so every profile stays missing there.
  EXPECT_EQ(r.speed.values[9], MISSING_VALUE);      // above the gates
  EXPECT_EQ(r.radial[0].values[9], MISSING_VALUE);
  EXPECT_FALSE(LevelBitTest(r.radial[0].valid, 9));
  EXPECT_EQ(r.diffusionClass.characters[8], 'C');
  EXPECT_EQ(r.diffusionClass.characters[9], ' ');
  // Status words: the flags, with bits 12..14 of what the gate-status step wrote.
  EXPECT_EQ(r.gateStatus[0].cells[1].status, 0x0004);
  EXPECT_EQ(r.gateStatus[0].cells[3].status, 0x1000);
  EXPECT_EQ(r.gateStatus[0].cells[48].status, 0x0400);
  EXPECT_EQ(r.gateStatus[0].cells[7].percentage, 67);
  // Present masks from the spectra, noise levels cleared; done bytes set.
  EXPECT_TRUE(LevelBitTest(r.radial[0].present, 47));
  EXPECT_FALSE(LevelBitTest(r.radial[0].present, 48));
  EXPECT_TRUE(LevelBitTest(r.gateStatus[0].present, 49));
  EXPECT_EQ(r.radial[0].done, 1);
  EXPECT_EQ(r.speed.done, 1);
  EXPECT_EQ(r.sigmaPhi.done, 1);
  EXPECT_EQ(std::memcmp(r.speed.valid, r.radial[0].valid, kLevelMaskBytes), 0);
  // The mask is 0x2 | 0x4 = 0x6, from the veloc and radial words.
  EXPECT_EQ(mask, 0x6u);  // direct is not among the words a block opens
}

TEST(NewEvaluation, IntervalNotLaterThanThePreviousGivesNoOutputAndKeepsTheRing) {
  Station st(30, 20, 210, 1);
  ASSERT_EQ(st.Interval(100000), 0);
  NewEvaluator* ev = st.eval.Evaluator();
  ASSERT_NE(ev, nullptr);
  ProfileCycle* first = ev->Slot(0);
  // An interval at the same or an earlier time fails Fetch. The same evaluator keeps slot 0, slot
  // 1 stays empty and the write index stays 1.
  EXPECT_NE(st.Interval(100000), 0);
  EXPECT_NE(st.Interval(99400), 0);
  EXPECT_EQ(st.eval.Evaluator(), ev);
  EXPECT_EQ(ev->Slot(0), first);
  EXPECT_EQ(ev->Slot(1), nullptr);
  EXPECT_EQ(ev->WriteIndex(), 1);
  // A later time is taken into slot 1.
  EXPECT_EQ(st.Interval(100600), 0);
  EXPECT_NE(ev->Slot(1), nullptr);
}

TEST(NewEvaluation, ResetRequestedDuringAnIntervalTakesEffectAfterIt) {
  Station st(30, 20, 210, 2);
  ASSERT_EQ(st.Interval(200000), 0);
  // An interval is started by hand, so the reset request falls between the feeds of rows 0 and 1.
  st.state->time = 200600;
  st.eval.Fill(*st.state, st.ctx);
  st.eval.Feed(*st.state, 0, st.ctx);
  std::thread command([] { NewEvalResetRequest(); });
  // Join makes the request visible before the check.
  command.join();
  EXPECT_TRUE(NewEvalResetPending());
  st.eval.Feed(*st.state, 1, st.ctx);
  ASSERT_EQ(st.eval.Fetch(), 0);  // the running interval still completes
  ASSERT_NE(st.eval.FetchedCycle(), nullptr);
  EXPECT_EQ(st.eval.FetchedCycle()->Time(), 200600u);
  ResultRecord* r = new ResultRecord();
  uint32_t m = 0;
  st.eval.Store(1, *r, *st.state, m);
  delete r;
  // CycleDone applies the reset: the evaluator is dropped and the request cleared.
  st.eval.CycleDone();
  EXPECT_FALSE(NewEvalResetPending());
  EXPECT_EQ(st.eval.Evaluator(), nullptr);
  // A fresh ring: an earlier time is accepted again.
  EXPECT_EQ(st.Interval(150000), 0);
}

TEST(NewEvaluation, ResetRequestsFromAnotherThreadWhileIntervalsRun) {
  Station st(30, 20, 210, 2);
  std::atomic<bool> stop{false};
  std::thread command([&stop] {
    while (!stop.load()) {
      NewEvalReset();  // the handlers' name only asks as well
      std::this_thread::yield();
    }
  });
  std::vector<ResultRecord> recs;
  int fetched = 0;
  // Count the intervals whose Fetch returned 0 while resets are requested all the time.
  for (int i = 0; i < 40; ++i) fetched += st.Interval(300000 + 600 * i, &recs) == 0;
  stop = true;
  command.join();
  EXPECT_EQ(fetched, 40);  // every interval is whole, reset or not
}

TEST(NewEvaluation, ExtremeHeightSettingsStayInsideTheArrays) {
  struct Case { double minH, step, maxH; int gates; } cases[] = {
      {2.5, 5, 242.5, 48},     // smallest legal heights, all 48 gates
      {1000, 50, 3400, 48},    // largest step
      {30, 5, 5000, 48},       // more gates than the arrays hold
      {30, 20, 30, 0},         // no gates
      {30, 20, 220, 10},       // half a step above the grid
  };
  for (const auto& c : cases) {
    // Every tone row is in use, so each case fills kToneCount records.
    Station st(c.minH, c.step, c.maxH, kToneCount);
    NewEvalStageTable t;
    t.WindStage = IndexWind;
    // IndexWind runs only when there are at least two gates.
    if (c.gates >= 2) st.eval.StagesUse(t);
    std::vector<ResultRecord> recs;
    ASSERT_EQ(st.Interval(400000, &recs), 0) << c.maxH;
    ASSERT_EQ(recs.size(), size_t(kToneCount));
    NewEvaluator* ev = st.eval.Evaluator();
    ASSERT_NE(ev, nullptr);
    const ProfileCycle& cyc = *ev->Slot(0);
    EXPECT_EQ(cyc.GateCount(), c.gates) << c.maxH;
    EXPECT_EQ(cyc.FrequencyCount(), kToneCount);
    // Row 8 begins at gate 8, so gate 7 has no spectrum in that row.
    if (c.gates > 8) {
      EXPECT_NE(cyc.GateSpectrum(0, 8, 8), nullptr);   // row 8's first gate
      EXPECT_EQ(cyc.GateSpectrum(0, 8, 7), nullptr);
    }
    // Above the gate count, every speed value stays missing.
    for (int f = 0; f < kToneCount; ++f)
      for (int g = c.gates; g < kProfileGates; ++g) EXPECT_EQ(recs[size_t(f)].speed.values[g], MISSING_VALUE);
  }
}

TEST(NewEvaluation, FeedBuildsEachRowFromItsFirstGateAndTheNoiseRecords) {
  struct Case { uint32_t reduced; double ref; } cases[] = {
      {0, 150.0},  // the noise records' level (10 log10(150) - 20 dB, back to linear)
      {1, 100.0},  // reduced spectra: reference rows of 0 dB
  };
  for (const auto& c : cases) {
    Station st(30, 20, 210, 2);
    // This switch selects whether reference rows come from the noise records or are 0 dB.
    st.ctx.settings.NoiseReducedSpectras = c.reduced;
    st.state->time = 600000;
    st.eval.Fill(*st.state, st.ctx);
    st.eval.Feed(*st.state, 0, st.ctx);
    st.eval.Feed(*st.state, 1, st.ctx);
    ASSERT_EQ(st.eval.Fetch(), 0);
    const ProfileCycle& cyc = *st.eval.FetchedCycle();
    for (int a = 0; a < 3; ++a) {
      ASSERT_NE(cyc.Reference(a, 1), nullptr);
      EXPECT_NEAR(cyc.Reference(a, 1)->at(5), c.ref, 1e-9) << c.reduced;
      EXPECT_EQ(cyc.GateSpectrum(a, 1, 0), nullptr);
      ASSERT_NE(cyc.GateSpectrum(a, 1, 1), nullptr);
      EXPECT_EQ(cyc.GateSpectrum(a, 1, 1)->Model(), cyc.Model(a, 1, 1));
      // Feed flags per row and antenna hold nine gates plus two reference rows.
      EXPECT_EQ(cyc.Profiles().feedFlags[1][a].size(), 11u);
    }
    // Antenna 3 is inactive and gets no feed flags.
    EXPECT_TRUE(cyc.Profiles().feedFlags[0][3].empty());  // inactive antenna
    st.eval.CycleDone();
  }
}

TEST(NewEvaluation, FeedWithoutFillAndStoreWithoutFetchDoNothing) {
  Station st(30, 20, 210, 1);
  // Before Fill, Feed returns 0 and creates no evaluator, and Fetch returns -1.
  EXPECT_EQ(st.eval.Feed(*st.state, 0, st.ctx), 0);
  EXPECT_EQ(st.eval.Evaluator(), nullptr);
  EXPECT_EQ(st.eval.Fetch(), -1);
  ResultRecord* r = new ResultRecord();
  r->speed.values[0] = 7.0;
  uint32_t m = 0;
  // Store without a fetched cycle leaves the record and mask untouched.
  EXPECT_EQ(st.eval.Store(0, *r, *st.state, m), 0);
  EXPECT_EQ(r->speed.values[0], 7.0);
  EXPECT_EQ(m, 0u);
  delete r;
}

TEST(NewEvaluation, FillTakesTheSnapshotFromTheHeaderAndTheDerivedCentres) {
  Station st(30, 20, 210, 2);
  st.ctx.settings.dc_method = 1;
  // This derived tone becomes row 1's axis centre for antenna 1 in the snapshot.
  st.derived[1].toneFrequency[1] = 4760.0f;
  st.Interval(500000);
  ASSERT_NE(st.eval.Snapshot(), nullptr);
  const NewEvalSettings& s = *st.eval.Snapshot();
  EXPECT_EQ(s.time, 500000u);
  EXPECT_EQ(s.ave_time, 600u);
  EXPECT_EQ(s.step, 20.0);
  EXPECT_DOUBLE_EQ(s.azimuth[1], kPi / 2);
  EXPECT_EQ(s.azimuth[3], MISSING_VALUE);  // inactive antenna
  EXPECT_EQ(s.axisCentre[1][1], 4760.0);
  EXPECT_DOUBLE_EQ(s.zenith[1][0], 20.0 * kPi / 180.0);
  // Only two rows were set, so row 2 has no tone.
  EXPECT_EQ(s.xmitFrequency[2], MISSING_VALUE);
  EXPECT_EQ(s.lineSpan[0], 689.0625);
  // dc_method 1 gives DcmCode 1 and table t7387.
  EXPECT_EQ(st.eval.Evaluator()->DcmCode(), 1);
  EXPECT_STREQ(st.eval.Evaluator()->DcTable().name, "t7387");
}

// Each interval's snapshot holds the antennas of that interval: one switched off while the
// service runs leaves none of its last angles, volume or tone behind, which would count it
// among the next cycles' beams.
TEST(NewEvaluation, AnAntennaSwitchedOffIsGoneFromTheNextSnapshot) {
  Station st(30, 20, 210, 1);
  // Antenna 3 is switched on with an azimuth, making four counted beams.
  st.antennas[3].active = 1;
  st.ctx.settings.AzimuthInUse[3] = 180.0;
  ASSERT_EQ(st.Interval(700000), 0);
  EXPECT_EQ(st.eval.Evaluator()->Slot(0)->AntennaCount(), 4);
  // Switched off before the next interval, every per-antenna field of antenna 3 in that snapshot
  // is missing.
  st.antennas[3].active = 0;
  ASSERT_EQ(st.Interval(700600), 0);
  const NewEvalSettings& s = *st.eval.Snapshot();
  EXPECT_EQ(s.azimuth[3], MISSING_VALUE);
  EXPECT_EQ(s.zenith[0][3], MISSING_VALUE);
  EXPECT_EQ(s.axisCentre[0][3], MISSING_VALUE);
  EXPECT_EQ(s.volume[3], MISSING_VALUE);
  EXPECT_EQ(st.eval.Evaluator()->Slot(1)->AntennaCount(), 3);
}

}  // namespace

}  // namespace neweval_test
