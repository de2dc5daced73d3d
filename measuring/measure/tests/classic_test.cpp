// Header, heights, spectra, signal-to-noise, reflectivity, inversion, cluster velocities,
// gate status and the derived steps of the classic evaluation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "measuring/measure/datalines.h"
#include "measuring/measure/eval_classic.h"

namespace classic_test {

namespace {

// Fixture for the classic steps: five antennas on a 1502 Hz tone, antenna index 2 pointing
// straight up and the others at 20 degrees, and every antenna's frequency-0 block holding volume
// 1000 with all gates in its mask. SetUp ends in Restart, so each test begins with a record whose
// header and heights are already filled.
class Classic : public ::testing::Test {
 protected:
  void SetUp() override {
    ClassicSettings& cs = ctx.settings;
    cs.SoundSpeed = 340.0;
    for (int a = 0; a < 5; ++a) {
      cs.xmit_freq[0][a] = 1502.0;
      // Index 2 is the only zenith-0 antenna; the sigma-phi and diffusion-class tests depend on it
      // being the vertical beam, and tilting it to 15 degrees removes that beam.
      cs.zenith[0][a] = a == 2 ? 0.0 : 20.0;
    }
    for (int a = 0; a < kAntennaCount; ++a) {
      // frequencyStep32 is the value that cycle_test divides by 32 to get the spacing of lines in
      // Hz.
      ant[a].frequencyStep32 = 1411200.0 / 8192;
      ant[a].toneFrequency[0] = 1501.9f;
      ant[a].pulseSteps = 2.0;
      SpectraBlock& b = SpectraStateBlock(*state, 0, a);
      b.vol = 1000;
      // With every record's bit set in the gate mask, no gate is left out by the mask in these
      // tests.
      for (int r = 0; r < kRecordCount; ++r) GateMaskSet(b.gateMask, r);
    }
    ctx.antennas = ant;
    Restart();
  }
  // The header copies the settings when the record starts, so a test that changes ctx.settings or
  // ant must call Restart again before the change is seen; f picks the tone row the header reads.
  void Restart(int f = 0) {
    ResultRecordStart(*rec, *state, f, ctx);
    HeightRowFill(*rec);
  }

  std::unique_ptr<SpectraState> state = std::make_unique<SpectraState>();
  std::unique_ptr<ResultRecord> rec = std::make_unique<ResultRecord>();
  // Only the cluster tests point ctx.cluster at this histogram; everywhere else the context keeps
  // its default.
  std::unique_ptr<ClusterHistogram> hist = std::make_unique<ClusterHistogram>();
  AntennaDerived ant[kAntennaCount]{};
  ClassicContext ctx;
};

// ---- header and heights ------------------------------------------------------------------

// The header's volumes: the one each antenna measured with, and for an antenna the interval
// did not measure (its block never written) the one it is set to, never 0.
TEST_F(Classic, HeaderVolumesOfMeasuredAndUnmeasuredAntennas) {
  // Antennas 0..2 get a measured volume of 1000 + a in their block, while 3..5 keep 0 there, so
  // their header volume must come from the settings' vol.
  const uint16_t set[kAntennaCount] = {4095, 4095, 4095, 3000, 2500, 2000};
  for (int a = 0; a < kAntennaCount; ++a) {
    ctx.settings.vol[a] = set[a];
    SpectraStateBlock(*state, 0, a).vol = a < 3 ? uint16_t(1000 + a) : 0;
  }
  Restart();
  const uint16_t want[kAntennaCount] = {1000, 1001, 1002, 3000, 2500, 2000};
  for (int a = 0; a < kAntennaCount; ++a) EXPECT_EQ(rec->volume[a], want[a]) << a;
  // The data line lists the six header volumes in antenna order between VOL and XMT.
  const std::string h = DataLineHeader(*rec, 0, 2u, DataLineSettings{});
  EXPECT_NE(h.find(" VOL  1000  1001  1002  3000  2500  2000 XMT"), std::string::npos) << h;
}

// With the fixture's default maximum height only gates 0..8 exist, centred 20 m apart from 40 m.
// Levels 48 and 49 are the two noise levels at 280 and 300 m. Presence bits are one per level,
// eight to a byte: byte 6 holds levels 48..55, and the mask 0xFC covers levels 50..55, which must
// stay clear.
TEST_F(Classic, HeightsOfTheDefaultProfile) {
  const ProfileRow& h = rec->heights;
  for (int l = 0; l <= 8; ++l) {
    EXPECT_DOUBLE_EQ(h.values[l], 40.0 + 20.0 * l);
    EXPECT_TRUE(LevelBitTest(h.present, l));
    EXPECT_TRUE(LevelBitTest(h.valid, l));
  }
  for (int l = 9; l < 48; ++l) {
    EXPECT_EQ(h.values[l], MISSING_VALUE) << l;
    EXPECT_FALSE(LevelBitTest(h.present, l));
  }
  EXPECT_DOUBLE_EQ(h.values[48], 280.0);
  EXPECT_DOUBLE_EQ(h.values[49], 300.0);
  EXPECT_TRUE(LevelBitTest(h.present, 49));
  EXPECT_EQ(h.present[6] & 0xFC, 0);
}

// Gate 8 normally spans 190..210 m. Capped at 200 m it spans 190..200, so its height becomes the
// midpoint 195, and gate 9, which would start at 210 m, no longer exists.
TEST_F(Classic, ShortLastGateSitsInTheMiddleOfItsSpan) {
  ctx.settings.max_height = 200.0;
  Restart();
  EXPECT_DOUBLE_EQ(rec->heights.values[8], 195.0);  // 190..200
  EXPECT_EQ(rec->heights.values[9], MISSING_VALUE);
}

// Restart(1) reads tone row 1 for zenith, transmit and tone frequency. Volume and range still come
// from the frequency-0 block, so the block of frequency 1 with vol 55 is ignored. The service
// setting 7 is recorded as 1.
TEST_F(Classic, HeaderFreezesTheSettings) {
  ClassicSettings& cs = ctx.settings;
  cs.NmbTempSensors = 2;
  cs.SensorTemperature[0] = 21.5;
  cs.SensorTemperature[1] = 33.0;
  cs.service = 7;
  cs.zenith[1][0] = 18.0;
  cs.xmit_freq[1][0] = 2100.0;
  ant[0].toneFrequency[1] = 2099.5f;
  cs.oflags[117] = 5;
  // Interface 0 has a name and is copied. Interface 1 has none, so the copy stops there, and named
  // interface 2 after it stays empty in hset.
  cs.interfaces[0] = {true, {1, 2, 3, 4, 5, 6, 3}};
  cs.interfaces[1] = {false, {9, 9, 9, 9, 9, 9, 9}};
  cs.interfaces[2] = {true, {7, 7, 7, 7, 7, 7, 7}};
  SpectraStateBlock(*state, 0, 0).range = 2;
  SpectraStateBlock(*state, 1, 0).vol = 55;
  state->time = 1700000000u;
  Restart(1);
  EXPECT_DOUBLE_EQ(rec->sensorTemperature[0], 21.5);
  EXPECT_DOUBLE_EQ(rec->sensorTemperature[1], 0.0);  // only NmbTempSensors - 1 entries
  EXPECT_EQ(rec->service, 1);
  EXPECT_DOUBLE_EQ(rec->zenith[0], 18.0);
  EXPECT_DOUBLE_EQ(rec->xmitFrequency[0], 2100.0);
  EXPECT_DOUBLE_EQ(rec->toneFrequency[0], 2099.5);
  EXPECT_EQ(rec->volume[0], 1000);  // from the block of frequency 0
  EXPECT_EQ(rec->range[0], 2);
  EXPECT_EQ(rec->oflags[117], 5u);
  EXPECT_EQ(rec->hset[0][6], 3);
  EXPECT_EQ(rec->hset[1][0], 0);  // the table ends at the first interface without a name
  EXPECT_EQ(rec->hset[2][0], 0);
  EXPECT_EQ(rec->time, 1700000000u);
  // Starting the record fills only the heights; every moment row, for example power, still waits
  // to be computed.
  EXPECT_EQ(rec->heights.done, 1);
  EXPECT_EQ(rec->power[0].done, 0);
}

// ---- spectra rows ------------------------------------------------------------------------

TEST_F(Classic, SpectraRowsAddTheNoiseBack) {
  SpectraBlock& b = SpectraStateBlock(*state, 0, 0);
  const int line = 16 + 4;
  b.noise[line] = 900.0;
  b.gate[2].mean[line] = 100.0;     // 1000 with the noise: 10 dB
  b.gate[2].noiseLevel = 9900.0;    // instantaneous: 10000, 20 dB
  b.gate[3].mean[line] = -900.0;    // nothing left: 0.0
  b.gate[4].mean[line] = MISSING_VALUE;
  b.gate[4].status = 0x40;
  b.gate[48].mean[line] = 1e5;      // noise levels never get noise added: 30 dB
  struct Case {
    uint32_t aveTime, reduced;
    double gate2;
  } cases[] = {{600, 0, 10.0}, {0, 0, 20.0}, {600, 1, 0.0}};
  for (const Case& c : cases) {
    ctx.settings.ave_time = c.aveTime;
    ctx.settings.NoiseReducedSpectras = c.reduced;
    Restart();
    SpectraRowsFill(*rec, 0, *state, 0, ctx);
    const ProfileRow& row = rec->spectra[0][4];
    EXPECT_NEAR(row.values[2], c.gate2, 1e-12);
    EXPECT_EQ(row.values[4], MISSING_VALUE);
    EXPECT_NEAR(row.values[48], 30.0, 1e-12);
    EXPECT_TRUE(LevelBitTest(row.valid, 2));
    EXPECT_FALSE(LevelBitTest(row.valid, 4));
    EXPECT_TRUE(LevelBitTest(row.present, 49));
  }
  // This check sees the last, noise-reduced case, where -900 with no noise added is still reported
  // as 0.0 and not as missing.
  EXPECT_EQ(rec->spectra[0][4].values[3], 0.0);
}

// ---- signal-to-noise and reflectivity ----------------------------------------------------

TEST_F(Classic, SignalToNoiseFromThePeakRatio) {
  // Ratios are turned into 10 log10 dB: 100 gives 20 dB and 0.5 gives -3.01 dB. Both the tiny
  // 1e-40 and the huge 1e37 set on every other gate come out missing.
  SpectraBlock& b = SpectraStateBlock(*state, 0, 1);
  for (int l = 0; l < kGateCount; ++l) b.gate[l].peakRatio = 1e37;
  b.gate[0].peakRatio = 100.0;
  b.gate[1].peakRatio = 0.5;
  b.gate[2].peakRatio = 1e-40;
  SnrRowFill(*rec, 1, *state, 0, ctx);
  const ProfileRow& row = rec->snr[1];
  EXPECT_NEAR(row.values[0], 20.0, 1e-12);
  EXPECT_NEAR(row.values[1], -3.010299956639812, 1e-12);
  EXPECT_EQ(row.values[2], MISSING_VALUE);
  EXPECT_EQ(row.values[3], MISSING_VALUE);
  // None of levels 0..7 is marked valid, although levels 0 and 1 hold values.
  EXPECT_EQ(row.valid[0], 0);
  EXPECT_FALSE(LevelBitTest(row.present, 48));
  EXPECT_TRUE(LevelBitTest(row.present, 47));
  EXPECT_EQ(rec->power[1].done, 1);  // the moments ran first
}

// power, radial and width are marked done, so the row fill uses the power values set here. Antenna
// 0's gate 3 comes out as 50 + 12.245 - 6.021 = 56.224 dB. The RASS antenna gets no window-time
// term and reads 62.245 dB.
TEST_F(Classic, ReflectivityFromPowerVolumeAndTime) {
  for (int a : {0, kRassAntenna}) {
    rec->power[a].values[3] = 50.0;
    rec->power[a].values[4] = 50.0;
    rec->power[a].values[5] = MISSING_VALUE;
    LevelBitSet(rec->power[a].valid, 3);
    rec->power[a].done = rec->radial[a].done = rec->width[a].done = 1;
    SpectraBlock& b = SpectraStateBlock(*state, 0, a);
    b.gate[3].centreTime = 0.5;
    b.gate[4].centreTime = 0.0;
    b.gate[5].centreTime = 0.5;
    ReflectivityRowFill(*rec, a, *state, 0, ctx);
  }
  // 50 + 20 log10(4095 / 1000) + 20 log10(0.5)
  EXPECT_NEAR(rec->reflectivity[0].values[3], 50.0 + 12.245078121928746 - 6.020599913279624, 1e-9);
  EXPECT_NEAR(rec->reflectivity[kRassAntenna].values[3], 50.0 + 12.245078121928746, 1e-9);
  EXPECT_EQ(rec->reflectivity[0].values[4], MISSING_VALUE);  // no window time
  EXPECT_EQ(rec->reflectivity[0].values[5], MISSING_VALUE);
  EXPECT_TRUE(LevelBitTest(rec->reflectivity[0].valid, 3));
}

// With the block's volume at 0, the volume term cannot be formed, and the gate is missing and
// invalid even though power and centre time are both present.
TEST_F(Classic, ReflectivityOfABlockWithoutVolumeIsMissing) {
  SpectraStateBlock(*state, 0, 3).vol = 0;
  rec->power[3].values[0] = 40.0;
  LevelBitSet(rec->power[3].valid, 0);
  rec->power[3].done = rec->radial[3].done = rec->width[3].done = 1;
  SpectraStateBlock(*state, 0, 3).gate[0].centreTime = 0.2;
  ReflectivityRowFill(*rec, 3, *state, 0, ctx);
  EXPECT_EQ(rec->reflectivity[3].values[0], MISSING_VALUE);
  EXPECT_FALSE(LevelBitTest(rec->reflectivity[3].valid, 0));
}

// ---- inversion ---------------------------------------------------------------------------

struct InversionCase {
  const char* name;
  std::vector<double> reflectivity;  // levels 0..8 (heights 40..200 m)
  int f;
  // A level's reflectivity can be MISSING_VALUE, and such a level must come out missing in the
  // inversion row.
  int mark;                          // level marked 1.0, -1 for none
};

class Inversion : public Classic, public ::testing::WithParamInterface<InversionCase> {};

// Levels below the tone index f and levels without reflectivity must be missing and invalid. Every
// other level must be 0.0, except the marked one, which is 1.0. The inversion row keeps the
// reflectivity row's presence byte 0xAB unchanged.
TEST_P(Inversion, MarksTheTopOfTheLayer) {
  const InversionCase& c = GetParam();
  Restart(c.f);
  ProfileRow& R = rec->reflectivity[0];
  for (int l = 0; l < 9; ++l) R.values[l] = c.reflectivity[l];
  R.present[0] = 0xAB;
  R.done = 1;
  InversionRowFill(*rec, 0, *state, c.f, ctx);
  const ProfileRow& row = rec->inversion[0];
  for (int l = 0; l < kLevels; ++l) {
    SCOPED_TRACE(l);
    if (l < c.f || (l < 9 && c.reflectivity[l] == MISSING_VALUE)) {
      EXPECT_EQ(row.values[l], MISSING_VALUE);
      EXPECT_FALSE(LevelBitTest(row.valid, l));
    } else {
      EXPECT_EQ(row.values[l], l == c.mark ? 1.0 : 0.0);
    }
  }
  EXPECT_EQ(row.present[0], 0xAB);
}

const double M = MISSING_VALUE;
// In the steepest-drop case, 70 at level 3 falls by 2 dB to level 4 and then by 18 dB to level 5,
// so level 4 is marked. In the elevated case the 20 dB fall of the ground echo from 80 to 60 is
// passed over, and level 5 is marked, where 75 falls to 60. In the "weak" case no value reaches 40
// dB and nothing is marked.
INSTANTIATE_TEST_SUITE_P(
    Cases, Inversion,
    ::testing::Values(
        InversionCase{"weak", {30, 32, 35, 38, 36, M, 30, 28, 26}, 0, -1},
        InversionCase{"steepest_drop_above_maximum", {50, 52, 54, 70, 68, 50, 50, 48, 46}, 0, 4},
        InversionCase{"elevated_layer_above_ground_echo", {80, 60, 45, 50, 65, 75, 60, 50, 45}, 0, 5},
        InversionCase{"lowest_levels_left_to_higher_tones", {90, 50, 54, 70, 68, 50, 50, 48, 46}, 2, 4},
        InversionCase{"no_reflectivity", {M, M, M, M, M, M, M, M, M}, 0, -1}),
    [](const ::testing::TestParamInfo<InversionCase>& i) { return std::string(i.param.name); });

// ---- cluster velocities ------------------------------------------------------------------

// Adds `count` velocities spread over three bins around v (0.2 m/s bins from -20 m/s).
void AddVelocity(ClusterHistogram& h, int a, int g, double v, float count) {
  const float share[3] = {0.3f, 0.4f, 0.3f};
  for (int k = -1; k <= 1; ++k) {
    const double vk = v + 0.2 * k;
    // Bins are 0.2 m/s wide and start at -20 m/s: for example 1.0 m/s maps to bin 105 and its
    // neighbours to 104 and 106. Shares 0.3, 0.4 and 0.3 keep the total at count, and sum/count at
    // v.
    const int bin = int(std::lround((vk + 20.0) * 5.0));
    h.bin[a][g][bin].sum += float(vk * count * share[k + 1]);
    h.bin[a][g][bin].count += count * share[k + 1];
  }
}

// Only gates 0..3 hold counts: two at 1 m/s, then two at 9 m/s. Gate 2 keeps 9 m/s, but gate 3 and
// every gate above it are missing. Valid and present come from the radial row's presence 0x3F.
TEST_F(Classic, ClusterVelocityAndContinuityCut) {
  ctx.cluster = hist.get();
  AddVelocity(*hist, 0, 0, 1.0, 100);
  AddVelocity(*hist, 0, 1, 1.0, 100);
  AddVelocity(*hist, 0, 2, 9.0, 100);
  AddVelocity(*hist, 0, 3, 9.0, 100);
  rec->radial[0].present[0] = 0x3F;
  ClusterRadialRawFill(*rec, 0, ctx);
  const ProfileRow& row = rec->radialClusterRaw[0];
  EXPECT_NEAR(row.values[0], 1.0, 1e-5);
  EXPECT_NEAR(row.values[1], 1.0, 1e-5);
  EXPECT_NEAR(row.values[2], 9.0, 1e-5);
  for (int l = 3; l < kGateCount; ++l) EXPECT_EQ(row.values[l], MISSING_VALUE) << l;  // 1, 1, 9, 9
  EXPECT_EQ(row.valid[0], 0x3F);
  EXPECT_EQ(row.present[0], 0x3F);
}

TEST_F(Classic, ClusterDropsTheFixedEchoBin) {
  ctx.cluster = hist.get();
  for (int g = 0; g < 6; ++g) {
    // Bin 100 is 0 m/s. Its 300 counts outweigh the 100 at 3 m/s, yet the reported velocity stays
    // 3.0.
    hist->bin[0][g][100].count = 300;  // zero velocity, one bin: the fixed echo
    AddVelocity(*hist, 0, g, 3.0, 100);
  }
  ClusterRadialRawFill(*rec, 0, ctx);
  for (int l = 0; l < 6; ++l) EXPECT_NEAR(rec->radialClusterRaw[0].values[l], 3.0, 1e-5) << l;
}

TEST_F(Classic, ClusterNeedsSignificantCounts) {
  ctx.cluster = hist.get();
  for (int g = 0; g < 6; ++g) AddVelocity(*hist, 0, g, 2.0, 5);  // at most 10 in a window
  ClusterRadialRawFill(*rec, 0, ctx);
  EXPECT_EQ(rec->radialClusterRaw[0].values[2], MISSING_VALUE);
}

TEST_F(Classic, ClusterVelocityAtTheZenithOfTheTone) {
  ctx.cluster = hist.get();
  // The tone-1 radial is rescaled by SinZenith[1] / SinZenith[0]: 4.0 x 0.3 / 0.4 = 3.0 for
  // antenna 0. Antenna 1 has sine 0 at tone 0 and no tone-1 frequency, so it is missing.
  ctx.settings.xmit_freq[1][0] = ctx.settings.xmit_freq[1][2] = 2000.0;
  ctx.settings.SinZenith[0][0] = 0.4;
  ctx.settings.SinZenith[1][0] = 0.3;
  ctx.settings.SinZenith[0][1] = 0.0;  // no angle to convert from
  ctx.settings.SinZenith[1][1] = 0.3;
  for (int a : {0, 1, 2})
    for (int g = 0; g < 6; ++g) AddVelocity(*hist, a, g, 4.0, 100);
  Restart(1);
  for (int a : {0, 1, 2}) ClusterRadialFill(*rec, a, 1, ctx);
  EXPECT_NEAR(rec->radialCluster[0].values[1], 3.0, 1e-5);
  EXPECT_NEAR(rec->radialCluster[2].values[1], 4.0, 1e-5);  // the vertical beam keeps it
  EXPECT_EQ(rec->radialCluster[1].values[1], MISSING_VALUE);
  // Above max_height (210 m: levels 10.. are beyond) the row is not evaluated.
  EXPECT_EQ(rec->radialCluster[0].values[20], MISSING_VALUE);
}

// ---- gate status -------------------------------------------------------------------------

TEST_F(Classic, GateStatusCopiesStatusAndPercentage) {
  // Byte 6 of the mask is all ones, but only levels 48 and 49 exist in it, so presence keeps 0x03.
  SpectraBlock& b = SpectraStateBlock(*state, 0, 4);
  b.gate[7].status = 0x1234;
  b.gate[7].percentage = 87;
  b.gate[49].status = 0x20;
  b.gateMask[6] = 0xFF;  // bits above level 49 do not exist
  GateStatusFill(*rec, 4, *state, 0);
  EXPECT_EQ(rec->gateStatus[4].cells[7].status, 0x1234);
  EXPECT_EQ(rec->gateStatus[4].cells[7].percentage, 87);
  EXPECT_EQ(rec->gateStatus[4].cells[49].status, 0x20);
  EXPECT_EQ(rec->gateStatus[4].present[6], 0x03);
}

// ---- time shear --------------------------------------------------------------------------

void FillWind(ResultRecord& r, double speed, double direction) {
  for (int l = 0; l < kGateCount; ++l) {
    r.speed.values[l] = speed;
    r.direction.values[l] = direction;
    r.speedCluster.values[l] = speed + 1.0;
    r.directionCluster.values[l] = direction;
  }
}

// The shear is the difference of the two wind vectors. Going from 5 m/s at 0 to 5 at 90 gives
// length 5 x sqrt(2) at 135 degrees. Going from 10 to 5 at 90 gives 5 at 270, and every direction
// must fall in [0, 360).
TEST_F(Classic, TimeShearOverASequenceOfIntervals) {
  auto own = std::make_unique<ResultRing>();
  ResultRing& ring = *own;
  struct Interval {
    double speed, direction;
    double shear, shearDirection;  // against the interval before
  } seq[] = {{5.0, 0.0, 0, 0}, {5.0, 90.0, 5.0 * std::sqrt(2.0), 135.0},
             {5.0, 90.0, 0.0, 0.0}, {10.0, 90.0, 5.0, 90.0}, {5.0, 90.0, 5.0, 270.0}};
  const ResultRecord* prev = nullptr;
  for (const Interval& iv : seq) {
    ResultRecord* r = ResultRingNext(ring);
    ResultRecordStart(*r, *state, 0, ctx);
    HeightRowFill(*r);
    FillWind(*r, iv.speed, iv.direction);
    TimeShearReset(*r);
    EXPECT_EQ(r->speedTimeShear.values[0], MISSING_VALUE);
    if (prev != nullptr) {
      // TimeShearCompute leaves a done row alone, as the next test shows, so the flags are cleared
      // here for the rows to be computed.
      r->speedTimeShear.done = r->directionTimeShear.done = 0;
      TimeShearCompute(*r, &prev->speed, &prev->direction);
      EXPECT_NEAR(r->speedTimeShear.values[10], iv.shear, 1e-12);
      EXPECT_NEAR(r->directionTimeShear.values[10], iv.shearDirection, 1e-9);
      EXPECT_GE(r->directionTimeShear.values[10], 0.0);
      EXPECT_LT(r->directionTimeShear.values[10], 360.0);
    }
    ring.current = r;
    prev = r;
  }
}

// Both records have cluster speed 5 at 180 degrees, so the shear is 0. The earlier record's
// missing level 3 makes level 3 missing in both shear rows.
TEST_F(Classic, TimeShearOfClusterRowsAndMissingLevels) {
  std::unique_ptr<ResultRecord> before = std::make_unique<ResultRecord>();
  FillWind(*before, 4.0, 180.0);
  FillWind(*rec, 4.0, 180.0);
  before->speedCluster.values[3] = MISSING_VALUE;
  TimeShearCompute(*rec, &before->speedCluster, &before->directionCluster, true, true);
  EXPECT_EQ(rec->speedTimeShear.values[0], 0.0);  // cluster against cluster: no change
  EXPECT_EQ(rec->directionTimeShear.values[0], 0.0);
  EXPECT_EQ(rec->speedTimeShear.values[3], MISSING_VALUE);
  EXPECT_EQ(rec->directionTimeShear.values[3], MISSING_VALUE);
  // Once done, a second call leaves the rows alone.
  TimeShearCompute(*rec, nullptr, nullptr);
  EXPECT_EQ(rec->speedTimeShear.values[0], 0.0);
}

// ---- direction sigma and diffusion class -------------------------------------------------

struct ClassCase {
  int method;
  double speed, sigma;
  char expected;
};

class DiffusionTable : public ::testing::TestWithParam<ClassCase> {};

TEST_P(DiffusionTable, ClassOfSpeedAndSigma) {
  const ClassCase& c = GetParam();
  EXPECT_EQ(DiffusionClassBySigma(c.method, c.speed, c.sigma), c.expected)
      << "method " << c.method << " speed " << c.speed << " sigma " << c.sigma;
}

INSTANTIATE_TEST_SUITE_P(
    Tables, DiffusionTable,
    ::testing::Values(
        // t7306: the 20 m/s row for 19.94 (19.99 with the offset); 20 m/s is always 'D'.
        ClassCase{4, 19.94, 2.9, 'A'}, ClassCase{4, 19.94, 2.8, 'B'}, ClassCase{4, 20.0, 5.0, 'D'},
        ClassCase{4, 25.0, 0.0, 'D'}, ClassCase{4, 0.5, 0.52, 'A'}, ClassCase{4, 0.5, 0.50, 'B'},
        ClassCase{4, 0.5, 0.10, 'F'}, ClassCase{4, 0.5, -2.0, ' '}, ClassCase{4, 9.5, 0.30, 'D'},
        // t7387: the unbounded row has no 'A'.
        ClassCase{1, 3.0, 0.7, 'A'}, ClassCase{1, 12.0, 3.0, 'B'}, ClassCase{1, 12.0, 0.2, 'E'},
        ClassCase{1, 12.0, 0.0, 'F'},
        // t7388: rows 8 and 9 lack 'A' and 'A', 'B'.
        ClassCase{2, 0.5, 0.6, 'A'}, ClassCase{2, 7.5, 2.0, 'B'}, ClassCase{2, 8.5, 2.0, 'C'},
        ClassCase{2, 12.0, 0.7, 'E'},
        // t7488: the last row ends with 'E' for -1.0 and has no 'F'.
        ClassCase{3, 15.0, 0.1, 'E'}, ClassCase{3, 15.0, 0.8, 'C'}, ClassCase{3, 15.0, -2.0, ' '},
        ClassCase{3, 2.5, 0.0, 'F'},
        // No table.
        ClassCase{5, 2.0, 0.5, ' '}));

// 10.5 still gives 'B' while 10.4 gives 'C'. Every value down to -90 falls into a class, and only
// below -90 is the class blank.
TEST(DiffusionSigmaPhi, Thresholds) {
  const struct {
    double sigmaPhi;
    char expected;
  } cases[] = {{20.0, 'A'}, {14.5, 'A'}, {10.5, 'B'}, {10.4, 'C'}, {7.0, 'C'}, {3.3, 'D'},
               {2.0, 'E'}, {0.0, 'F'}, {-90.0, 'F'}, {-91.0, ' '}};
  for (const auto& c : cases) EXPECT_EQ(DiffusionClassBySigmaPhi(c.sigmaPhi), c.expected) << c.sigmaPhi;
}

// These count how often SigmaPhiFill and DiffusionClassFill call the sigma and direction steps;
// each test that checks them resets them first.
int sigmaCalls = 0;
int directionCalls = 0;

// Stand-ins for the wind and sigma steps: they fill the rows they own.
void FakeSigma(ResultRecord& r, int a, SpectraState&, int, const ClassicContext&) {
  ++sigmaCalls;
  ProfileRow& s = r.sigma[a];
  if (s.done) return;
  for (int l = 0; l < kGateCount; ++l) s.values[l] = 0.5;
  s.values[1] = 0.0;
  s.values[2] = MISSING_VALUE;
  s.valid[0] = 0x0F;
  s.present[0] = 0xF0;
  s.done = 1;
}
void FakeDirection(ResultRecord& r, SpectraState&, int, const ClassicContext&) {
  ++directionCalls;
  if (r.speed.done) return;
  for (int l = 0; l < kGateCount; ++l) r.speed.values[l] = 3.0;
  r.speed.values[3] = MISSING_VALUE;
  r.speed.valid[0] = 0x3C;
  r.speed.present[0] = 0x01;
  r.speed.done = 1;
}

// With speed 3 m/s and sigma 0.5, the result is atan(0.5 / sqrt(6.25 x 0.25 + 9)) = atan(0.5 /
// 3.25) = 8.746 degrees. Valid is sigma's 0x0F ANDed with speed's 0x3C, giving 0x0C. Present is
// 0xF0 ORed with 0x01, giving 0xF1. Each step runs once, and only for antenna index 2.
TEST_F(Classic, SigmaPhiFromTheVerticalBeam) {
  ctx.sigmaStep = FakeSigma;
  ctx.directionStep = FakeDirection;
  sigmaCalls = directionCalls = 0;
  SigmaPhiFill(*rec, *state, 0, ctx);
  const ProfileRow& row = rec->sigmaPhi;
  EXPECT_NEAR(row.values[0], 8.74616226255521, 1e-9);  // atan(0.5 / sqrt(6.25 * 0.25 + 9))
  EXPECT_EQ(row.values[1], 0.0);
  EXPECT_EQ(row.values[2], MISSING_VALUE);
  EXPECT_EQ(row.values[3], MISSING_VALUE);
  EXPECT_EQ(row.valid[0], 0x0C);
  EXPECT_EQ(row.present[0], 0xF1);
  EXPECT_EQ(sigmaCalls, 1);
  EXPECT_EQ(directionCalls, 1);
  EXPECT_EQ(rec->sigma[2].done, 1);  // antenna 3 (index 2) is the vertical beam
}

// No sigma step is set here. Without a vertical beam every value is missing, while valid and
// present are those of the speed row alone.
TEST_F(Classic, SigmaPhiWithoutAVerticalBeam) {
  ctx.settings.zenith[0][2] = 15.0;
  ctx.directionStep = FakeDirection;
  Restart();
  SigmaPhiFill(*rec, *state, 0, ctx);
  EXPECT_EQ(rec->sigmaPhi.values[0], MISSING_VALUE);
  EXPECT_EQ(rec->sigmaPhi.valid[0], 0x3C);
  EXPECT_EQ(rec->sigmaPhi.present[0], 0x01);
}

TEST_F(Classic, DiffusionClassRows) {
  ctx.sigmaStep = FakeSigma;
  ctx.directionStep = FakeDirection;
  // dc_method 4: speed 3 m/s uses the 4 m/s row of t7306 (0.72 A, 0.53 B, 0.38 C).
  ctx.settings.dc_method = 4;
  Restart();
  DiffusionClassFill(*rec, *state, 0, ctx);
  const ClassRow& row = rec->diffusionClass;
  EXPECT_EQ(row.characters[0], 'C');  // sigma 0.5 - 0.005 is below 0.53
  EXPECT_EQ(row.characters[1], 'F');  // sigma 0
  EXPECT_EQ(row.characters[2], ' ');  // no sigma
  EXPECT_EQ(row.characters[3], ' ');  // no speed
  EXPECT_EQ(row.valid[0], 0x0C);
  EXPECT_EQ(row.present[0], 0xF1);
  EXPECT_EQ(row.done, 1);

  // dc_method 0 classifies the direction sigma: 8.75 degrees -> 'C'.
  ctx.settings.dc_method = 0;
  Restart();
  DiffusionClassFill(*rec, *state, 0, ctx);
  EXPECT_EQ(rec->diffusionClass.characters[0], 'C');
  EXPECT_EQ(rec->diffusionClass.characters[1], 'F');
  EXPECT_EQ(rec->diffusionClass.characters[2], ' ');
  EXPECT_EQ(rec->diffusionClass.valid[0], rec->sigmaPhi.valid[0]);
}

TEST_F(Classic, DiffusionClassWithoutAVerticalBeam) {
  ctx.settings.zenith[0][2] = 15.0;
  ctx.sigmaStep = FakeSigma;
  ctx.directionStep = FakeDirection;
  Restart();
  // The speed row is filled first, so when DiffusionClassFill calls the direction step, it returns
  // at once on the done flag. The class row must then be 48 blanks carrying only the speed row's
  // presence 0x01.
  FakeDirection(*rec, *state, 0, ctx);
  DiffusionClassFill(*rec, *state, 0, ctx);
  EXPECT_EQ(std::string(rec->diffusionClass.characters, 48), std::string(48, ' '));
  EXPECT_EQ(rec->diffusionClass.valid[0], 0);
  EXPECT_EQ(rec->diffusionClass.present[0], 0x01);
}

}  // namespace

}  // namespace classic_test
