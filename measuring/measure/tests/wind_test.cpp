// The wind that comes out must be the wind that blew: synthetic echoes of known winds
// through the averaged evaluation, and the wind steps' own rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <stdlib.h>

#include <filesystem>

#include "measuring/station/interfaces.h"
#include "measuring/station/settings.h"
#include "measuring/measure/eval_drivers.h"
#include "measuring/measure/eval_settings.h"
#include "measuring/measure/tests/synth_echoes.h"
#include "platform/registry/registry.h"

namespace wind_test {

namespace {

struct TruthCase {
  const char* name;
  synth::Wind wind;
  uint8_t basis[3];
};

void PrintTo(const TruthCase& c, std::ostream* os) { *os << c.name; }

class WindTruth : public ::testing::TestWithParam<TruthCase> {};

TEST_P(WindTruth, SpeedDirectionAndVerticalWindMatchTheScene) {
  const TruthCase& tc = GetParam();
  synth::Setup s;
  std::memcpy(s.ctx.settings.basis_3d, tc.basis, 3);
  synth::DefaultStation(s);
  synth::FillScene(s, 0, tc.wind);
  ResultRecord* R = EvalAverage(*s.state, 0, s.ctx);
  ASSERT_NE(R, nullptr);

  const double speed = std::hypot(tc.wind.u, tc.wind.v);
  const double from = synth::FromDirection(tc.wind);
  for (int l = 0; l <= 8; ++l) {
    SCOPED_TRACE("level " + std::to_string(l));
    ASSERT_FALSE(IsMissing(R->speed.values[l]));
    EXPECT_NEAR(R->vector[0].values[l], tc.wind.u, 0.5);
    EXPECT_NEAR(R->vector[1].values[l], tc.wind.v, 0.5);
    EXPECT_NEAR(R->speed.values[l], speed, 0.5);
    if (speed > 1.0) {
      EXPECT_LT(synth::AngleDiff(R->direction.values[l], from), 5.0);
    }
    EXPECT_NEAR(R->vector[2].values[l], tc.wind.w, 0.2);
    EXPECT_TRUE(LevelBitTest(R->speed.valid, l));
    // The cluster wind from the histogram of the same radial velocities.
    ASSERT_FALSE(IsMissing(R->speedCluster.values[l]));
    EXPECT_NEAR(R->speedCluster.values[l], speed, 0.5);
    if (speed > 1.0) {
      EXPECT_LT(synth::AngleDiff(R->directionCluster.values[l], from), 5.0);
    }
    EXPECT_NEAR(R->vectorCluster[2].values[l], tc.wind.w, 0.2);
  }
  EXPECT_TRUE(IsMissing(R->speed.values[9]));  // above max_height
}

constexpr uint8_t kBasis012[3] = {0, 1, 2};
constexpr uint8_t kBasis342[3] = {3, 4, 2};

INSTANTIATE_TEST_SUITE_P(
    Scenes, WindTruth,
    ::testing::Values(TruthCase{"FromNorth", {0.0, -8.0, 0.0}, {0, 1, 2}},
                      TruthCase{"FromEast", {-8.0, 0.0, 0.1}, {0, 1, 2}},
                      TruthCase{"FromSouth", {0.0, 8.0, -0.3}, {0, 1, 2}},
                      TruthCase{"FromWest", {8.0, 0.0, 0.0}, {0, 1, 2}},
                      TruthCase{"FromNorthEast", {-4.0, -4.0, 0.5}, {0, 1, 2}},
                      TruthCase{"FromSouthWest", {6.0, 6.0, 0.0}, {0, 1, 2}},
                      TruthCase{"FromSouthEast", {-3.0, 5.0, -0.5}, {0, 1, 2}},
                      TruthCase{"FromNorthWest", {7.0, -2.0, 0.2}, {0, 1, 2}},
                      TruthCase{"CalmRising", {0.0, 0.0, 0.8}, {0, 1, 2}},
                      TruthCase{"OppositeBeamsFromNorth", {0.0, -8.0, 0.0}, {3, 4, 2}},
                      TruthCase{"OppositeBeamsFromWest", {8.0, 0.0, -0.4}, {3, 4, 2}},
                      TruthCase{"OppositeBeamsFromNorthEast", {-5.0, -5.0, 0.3}, {3, 4, 2}}),
    [](const ::testing::TestParamInfo<TruthCase>& info) { return std::string(info.param.name); });

// Without a vertical beam the three tilted beams give w through the coefficients as well.
TEST(WindTilted, ThreeTiltedBeamsGiveAllComponents) {
  synth::Setup s;
  s.ctx.settings.basis_3d[0] = 0;
  s.ctx.settings.basis_3d[1] = 1;
  s.ctx.settings.basis_3d[2] = 3;
  synth::DefaultStation(s);
  const synth::Wind wind{3.0, -6.0, 0.4};
  synth::FillScene(s, 0, wind);
  ResultRecord* R = EvalAverage(*s.state, 0, s.ctx);
  for (int l = 0; l <= 8; ++l) {
    EXPECT_NEAR(R->vector[0].values[l], wind.u, 0.5);
    EXPECT_NEAR(R->vector[1].values[l], wind.v, 0.5);
    EXPECT_NEAR(R->vector[2].values[l], wind.w, 0.2);
    EXPECT_LT(synth::AngleDiff(R->direction.values[l], synth::FromDirection(wind)), 5.0);
  }
}

// Rain: the vertical beam's mean is the drops' fall (beyond 2 m/s), which is no vertical wind.
// Where the drops outweigh the air on the inclined beams too, each carries the fall's part
// along it; the horizontal wind must still be the air's (it printed the fall's projection as
// 20 m/s of wind), from opposite beams in which the fall cancels, or nothing.
TEST(WindInRain, HorizontalWindIsTheAirsOrNothing) {
  struct Case {
    const char* name;
    synth::Wind inclined;  // what the inclined beams hear
    int missingBeam;       // an inclined beam without echoes; -1 for none
    bool printed;
  } cases[] = {
      {"drops on every beam", {4.0, -3.0, -6.0}, -1, true},
      {"drops on every beam, from the north-east", {-5.0, -5.0, -4.0}, -1, true},
      {"drops on the vertical beam, air on the inclined ones", {4.0, -3.0, 0.0}, -1, true},
      {"drops on every beam, one inclined beam without echo", {4.0, -3.0, -6.0}, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    synth::Setup s;
    synth::DefaultStation(s);
    synth::FillScene(s, 0, c.inclined);
    synth::FillBeam(s, 2, 0, synth::Wind{c.inclined.u, c.inclined.v, -6.0});
    if (c.missingBeam >= 0) {
      SpectraBlock& b = SpectraStateBlock(*s.state, 0, c.missingBeam);
      for (int l = 0; l < kGateCount; ++l) {
        synth::EmptyGate(b.gate[l]);
        for (int k = 0; k < kClusterBins; ++k) s.hist->bin[c.missingBeam][l][k] = ClusterBin{0.0f, 0.0f};
      }
    }
    ResultRecord* R = EvalAverage(*s.state, 0, s.ctx);
    ASSERT_NE(R, nullptr);
    const double speed = std::hypot(c.inclined.u, c.inclined.v);
    for (int l = 1; l <= 8; ++l) {
      SCOPED_TRACE("level " + std::to_string(l));
      EXPECT_FALSE(LevelBitTest(R->vector[2].valid, l)) << "the fall is no vertical wind";
      for (const bool cluster : {false, true}) {
        const ProfileRow& V = cluster ? R->speedCluster : R->speed;
        const ProfileRow& D = cluster ? R->directionCluster : R->direction;
        SCOPED_TRACE(cluster ? "cluster" : "spectra");
        if (!c.printed) {
          EXPECT_FALSE(LevelBitTest(V.valid, l)) << V.values[l];
          continue;
        }
        ASSERT_TRUE(LevelBitTest(V.valid, l));
        EXPECT_NEAR(V.values[l], speed, 0.5);
        EXPECT_LT(synth::AngleDiff(D.values[l], synth::FromDirection(c.inclined)), 5.0);
      }
    }
  }
}

// A mast or building above the fixed-echo height: nothing takes its echo away there. Where
// it fills every inclined beam, each peak sits on the transmit line with a line that jumps out
// of the neighbouring gates'; where one beam alone shows it beside the air, that beam is
// marked. Either way the gate gives no horizontal wind: the beams the mast does not show in
// are dragged by it as well (a mast gate printed 0.2-0.9 m/s, class A, in a wind of 8 with
// one beam marked). Calm air also peaks on the transmit line, but without a jump.
TEST(WindAtAnUncoveredMast, NoWindFromAGateAFixedEchoDrags) {
  constexpr int kMast = 4;
  auto addMast = [](GateRecord& g, double amplitude) {
    for (int i = 0; i < kLineCount; ++i) g.mean[i] += amplitude * std::exp(-(i - 32.0) * (i - 32.0) / 1.28);
    int peak = 0;
    for (int i = 0; i < kLineCount; ++i)
      if (g.mean[i] > g.mean[peak]) peak = i;
    g.peakLine = uint8_t(peak);
  };
  struct Case {
    const char* name;
    synth::Wind wind;
    std::vector<int> mastBeams;  // inclined beams that hear the mast at gate kMast
    double mastPeak;             // its peak line, the air's being 1e4
    bool markedEverywhere;       // every inclined beam marked there
  } cases[] = {
      {"a mast that fills every inclined beam", {6.9, 4.0, 0.0}, {0, 1, 3, 4}, 1e7, true},
      {"a mast beside the air in a beam outside the basis", {6.9, 4.0, 0.0}, {4}, 1e5, false},
      {"calm air on the transmit line everywhere", {0.0, 0.0, 0.0}, {}, 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    synth::Setup s;
    synth::DefaultStation(s);
    synth::FillScene(s, 0, c.wind);
    for (int a : c.mastBeams) addMast(SpectraStateBlock(*s.state, 0, a).gate[kMast], c.mastPeak);
    ResultRecord* R = EvalAverage(*s.state, 0, s.ctx);
    ASSERT_NE(R, nullptr);
    const bool mast = !c.mastBeams.empty();
    for (int a : {0, 1, 3, 4}) {
      const bool marked = (R->gateStatus[a].cells[kMast].status & kStatusFixedEcho) != 0;
      if (c.markedEverywhere || (mast && a == c.mastBeams[0])) {
        EXPECT_TRUE(marked) << "antenna " << a;
      } else if (!mast) {
        EXPECT_FALSE(marked) << "antenna " << a;
      }
    }
    for (int l = 1; l <= 8; ++l) {
      SCOPED_TRACE("level " + std::to_string(l));
      if (mast && l == kMast) {
        EXPECT_FALSE(LevelBitTest(R->speed.valid, l)) << R->speed.values[l];
        continue;
      }
      ASSERT_TRUE(LevelBitTest(R->speed.valid, l));
      EXPECT_NEAR(R->speed.values[l], std::hypot(c.wind.u, c.wind.v), 0.5);
    }
  }
}

// The service's own settings: default parameter set from an empty store, its beam geometry
// and wind coefficient tables, taken into the evaluation by EvalContextFill.
TEST(WindFromServiceSettings, DefaultStationReportsTheTrueWind) {
  char tmpl[] = "/tmp/lines_wind_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  setenv("ZARIX_ROOT", root.c_str(), 1);
  ASSERT_EQ(zx::registry::CreateKey(zx::registry::Hive::LocalMachine, kSlot0Key), zx::registry::kOk);
  SettingsInit();
  for (const synth::Wind wind : {synth::Wind{0.0, -6.0, 0.2}, synth::Wind{-6.0, 0.0, 0.0},
                                 synth::Wind{4.0, 4.0, -0.3}}) {
    synth::Setup s;
    EvalContextFill(s.ctx);
    synth::StationAntennas(s);
    EXPECT_EQ(s.ctx.settings.zenith[0][2], 0.0);
    EXPECT_GT(s.ctx.settings.zenith[0][0], 10.0);
    synth::FillScene(s, 0, wind);
    ResultRecord* R = EvalAverage(*s.state, 0, s.ctx);
    for (int l = 0; l <= 8; ++l) {
      EXPECT_NEAR(R->speed.values[l], std::hypot(wind.u, wind.v), 0.5) << l;
      EXPECT_LT(synth::AngleDiff(R->direction.values[l], synth::FromDirection(wind)), 5.0) << l;
      EXPECT_NEAR(R->vector[2].values[l], wind.w, 0.2) << l;
    }
  }
  zx::registry::CloseStore();
  std::filesystem::remove_all(root);
}

// ---- The steps on hand-filled rows ---------------------------------------------------------

class WindSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    synth::DefaultStation(s);
    ResultRecordStart(*rec, *s.state, 0, s.ctx);
    HeightRowFill(*rec);
  }
  // Radial rows as if measured, every level present and valid.
  void SetRadial(int a, double x) {
    ProfileRow& row = rec->radial[a];
    for (int l = 0; l < kProfileGates; ++l) row.values[l] = x;
    std::memset(row.valid, 0xFF, kLevelMaskBytes);
    std::memset(row.present, 0xFF, kLevelMaskBytes);
    row.valid[6] = row.present[6] = 0;
    rec->power[a].done = rec->width[a].done = row.done = 1;
  }
  synth::Setup s;
  std::unique_ptr<ResultRecord> rec = std::make_unique<ResultRecord>();
};

TEST_F(WindSteps, DirectionIsWhereTheWindComesFrom) {
  struct {
    double u, v, direction;
  } cases[] = {{0.0, -5.0, 0.0}, {-5.0, 0.0, 90.0}, {0.0, 5.0, 180.0}, {5.0, 0.0, 270.0}, {-1.0, -1.0, 45.0}};
  for (const auto& c : cases) {
    rec->speed.done = rec->direction.done = 0;
    for (int i = 0; i < 3; ++i) {
      rec->vector[i].done = 1;
      rec->vector[i].values[0] = i == 0 ? c.u : i == 1 ? c.v : 0.0;
    }
    SpeedDirection(*rec, s.state.get(), 0, s.ctx);
    EXPECT_NEAR(rec->direction.values[0], c.direction, 1e-9) << c.u << "," << c.v;
    EXPECT_NEAR(rec->speed.values[0], std::hypot(c.u, c.v), 1e-12);
  }
}

TEST_F(WindSteps, VerticalRadialTowardTheAntennaIsDownwardWind) {
  SetRadial(0, 0.0);
  SetRadial(1, 0.0);
  SetRadial(2, 0.2);  // 0.2 m/s toward the antenna
  WindComponents(*rec, s.state.get(), 0, s.ctx);
  EXPECT_NEAR(rec->vector[2].values[0], -0.2, 1e-12);
}

TEST_F(WindSteps, InvalidVerticalBeamDoesNotEnterUAndV) {
  SetRadial(0, 1.0);
  SetRadial(1, 1.0);
  // A sinking the air can have (a faster one is the fall of drops: WindInRain).
  SetRadial(2, 1.5);
  LevelBitClear(rec->radial[2].valid, 3);
  WindComponents(*rec, s.state.get(), 0, s.ctx);
  // Level 3 is computed as if w were 0; its w itself is still reported but not valid.
  const double sinZ = std::sin(20.0 * synth::kPi / 180.0);
  EXPECT_NEAR(rec->vector[1].values[3], -1.0 / sinZ, 1e-9);
  EXPECT_NEAR(rec->vector[2].values[3], -1.5, 1e-12);
  EXPECT_FALSE(LevelBitTest(rec->vector[2].valid, 3));
  EXPECT_TRUE(LevelBitTest(rec->vector[2].valid, 2));
}

TEST_F(WindSteps, MissingTiltedBeamMakesItsComponentsMissing) {
  SetRadial(0, 1.0);
  SetRadial(1, 1.0);
  SetRadial(2, 0.0);
  rec->radial[1].values[4] = MISSING_VALUE;
  WindComponents(*rec, s.state.get(), 0, s.ctx);
  EXPECT_TRUE(IsMissing(rec->vector[0].values[4]));  // u needs antenna 1 (east)
  EXPECT_FALSE(IsMissing(rec->vector[1].values[4])); // v does not
  EXPECT_FALSE(IsMissing(rec->vector[2].values[4]));
}

TEST_F(WindSteps, FlatBasisGivesMissingHorizontalWind) {
  for (int a = 0; a < 3; ++a) {
    s.ctx.CoefU[0][a] = s.ctx.CoefV[0][a] = MISSING_VALUE;
    s.ctx.CoefW[0][a] = a == 2 ? -1.0 : 0.0;
  }
  SetRadial(0, 1.0);
  SetRadial(1, 1.0);
  SetRadial(2, 0.3);
  SpeedDirection(*rec, s.state.get(), 0, s.ctx);
  EXPECT_TRUE(IsMissing(rec->vector[0].values[0]));
  EXPECT_TRUE(IsMissing(rec->speed.values[0]));
  EXPECT_EQ(rec->speed.valid[0], 0);
  EXPECT_NEAR(rec->vector[2].values[0], -0.3, 1e-12);
}

TEST_F(WindSteps, ProfileShearOfTurningWind) {
  // Cluster wind 5 m/s from the north at level 0, from the east at level 1.
  rec->speedCluster.done = rec->directionCluster.done = 1;
  for (int l = 0; l < kProfileGates; ++l) rec->speedCluster.values[l] = rec->directionCluster.values[l] = MISSING_VALUE;
  rec->speedCluster.values[0] = 5.0;
  rec->directionCluster.values[0] = 0.0;
  rec->speedCluster.values[1] = 5.0;
  rec->directionCluster.values[1] = 90.0;
  ProfileShear(*rec, s.ctx);
  const double k = 30.48 / 20.0;
  EXPECT_TRUE(IsMissing(rec->speedShear.values[0]));
  EXPECT_NEAR(rec->speedShear.values[1], k * 5.0 * std::sqrt(2.0), 1e-9);
  // The from-vector turned from north to east: its change points south-east.
  EXPECT_NEAR(rec->directionShear.values[1], 135.0, 1e-9);
  EXPECT_TRUE(IsMissing(rec->speedShear.values[2]));
}

TEST_F(WindSteps, SigmaSubtractsBeamBroadeningAndMarksNegativeVariance) {
  // Width rows as if measured; speed 0 at levels 0 and 1, 10 m/s at level 2. Level 0 is the
  // lowest gate, whose half-length window gives no sigma.
  for (int a = 0; a < kResultAntennas; ++a) {
    SetRadial(a, 0.0);
    for (int l = 0; l < kProfileGates; ++l) rec->width[a].values[l] = 0.04;
    std::memset(rec->width[a].valid, 0xFF, 6);
    std::memset(rec->width[a].present, 0xFF, 6);
  }
  rec->speed.done = rec->direction.done = 1;
  for (int l = 0; l < kProfileGates; ++l) rec->speed.values[l] = 0.0;
  std::memset(rec->speed.valid, 0xFF, 6);
  rec->speed.values[2] = 10.0;
  SigmaFill(*rec, 0, *s.state, 0, s.ctx);
  EXPECT_TRUE(IsMissing(rec->sigma[0].values[0]));
  EXPECT_FALSE(LevelBitTest(rec->sigma[0].valid, 0));
  EXPECT_NEAR(rec->sigma[0].values[1], 0.8333 * 0.2, 1e-12);
  const double b = (2000.0 / 1502.0) * (340.0 / (20.05 * std::sqrt(282.65))) * (0.05249172895114587 / 0.7) * 10.0;
  const double var = 0.04 - b * b;
  ASSERT_LT(var, 0.0);
  EXPECT_NEAR(rec->sigma[0].values[2], -0.8333 * std::sqrt(-var), 1e-12);
  EXPECT_TRUE(SpectraStateBlock(*s.state, 0, 0).gate[2].status & 0x800);
}

TEST(Neville, ThroughThreePoints) {
  const double xs[] = {0.0, 1.0, 2.0}, ys[] = {0.0, 1.0, 4.0};
  EXPECT_NEAR(NevilleInterpolate(3.0, xs, ys, 3), 9.0, 1e-12);
  EXPECT_NEAR(NevilleInterpolate(0.5, xs, ys, 3), 0.25, 1e-12);
  EXPECT_DOUBLE_EQ(NevilleInterpolate(7.0, xs, ys, 1), 0.0);  // a constant
}

TEST(Neville, NoPointsOrCoincidentAbscissaeGiveMissing) {
  const double xs[] = {1.0, 1.0}, ys[] = {2.0, 3.0};
  EXPECT_EQ(NevilleInterpolate(1.0, xs, ys, 0), MISSING_VALUE);
  EXPECT_EQ(NevilleInterpolate(1.0, xs, ys, -3), MISSING_VALUE);
  EXPECT_EQ(NevilleInterpolate(1.0, xs, ys, 2), MISSING_VALUE);
}

}  // namespace

}  // namespace wind_test
