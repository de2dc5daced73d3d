// The new evaluation's stages: synthetic echoes of a known wind through the evaluator, and
// the shared routines' edge cases.
#include "measuring/measure/neweval_stages.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "measuring/measure/eval_drivers.h"
#include "measuring/measure/tests/synth_echoes.h"

namespace neweval_stages_test {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kXmit = 2000.0;   // Hz
constexpr double kLineSpan = 256.0;  // 8 Hz per spectral point
constexpr double kZenith = 20.0;     // degrees, oblique beams
constexpr double kMinHeight = 40.0, kMaxHeight = 360.0, kStep = 20.0;  // 16 gates
constexpr int kGates = 16;
constexpr int kVertical = 2;

// Wind at a height: u east, v north, w up (m/s).
struct Wind {
  double u, v, w;
};
using WindProfile = std::function<Wind(double h)>;

Wind FromDirection(double speed, double fromDeg) {
  return {-speed * std::sin(fromDeg * kPi / 180.0), -speed * std::cos(fromDeg * kPi / 180.0), 0.0};
}

double AngleDiff(double a, double b) {
  double d = std::fmod(std::fabs(a - b), 360.0);
  return d > 180.0 ? 360.0 - d : d;
}

NewEvalSettings Station(uint32_t time) {
  NewEvalSettings s;
  s.time = time;
  s.ave_time = 600;
  s.min_height = kMinHeight;
  s.max_height = kMaxHeight;
  s.step = kStep;
  s.T = 15.0;
  const double az[5] = {0.0, 90.0, 0.0, 180.0, 270.0};
  for (int a = 0; a < 5; ++a) {
    s.azimuth[a] = az[a] * kPi / 180.0;
    s.volume[a] = 4095.0;
    s.axisCentre[0][a] = kXmit;
    s.zenith[0][a] = a == kVertical ? 0.0 : kZenith * kPi / 180.0;
  }
  s.xmitFrequency[0] = kXmit;
  s.lineSpan[0] = kLineSpan;
  return s;
}

// Linear power of one beam's spectral point at Doppler velocity vel (toward the antenna).
using Shape = std::function<double(double vel, double toward, int a)>;

// The echo of air moving toward the antenna at `toward` m/s: a Gaussian of 0.8 m/s.
double Echo(double vel, double toward, int) {
  return 1e3 * std::exp(-(vel - toward) * (vel - toward) / (2.0 * 0.8 * 0.8));
}

// 50 rows of dB values for antenna a: the echo on a flat noise floor of 2, then two noise rows.
void BeamMatrix(const NewEvalSettings& S, int a, const WindProfile& wind, const Shape& shape,
                SpectraMatrix& m) {
  const double c = 20.063 * std::sqrt(S.T + 273.15);
  const ValueAxis axis(S.axisCentre[0][a], S.lineSpan[0] / 32.0, 32);
  const double z = S.zenith[0][a], az = S.azimuth[a];
  const double e[3] = {std::sin(z) * std::sin(az), std::sin(z) * std::cos(az), std::cos(z)};
  for (auto& row : m)
    for (double& x : row) x = MISSING_VALUE;
  for (int g = 0; g < kGates; ++g) {
    const Wind w = wind(S.min_height + (g + 0.5) * S.step);
    const double toward = -(w.u * e[0] + w.v * e[1] + w.w * e[2]);
    for (int i = 0; i < 32; ++i) {
      const double x = axis.Value(i);
      const double vel = c * (x - kXmit) / (x + kXmit);  // physics of the Doppler shift
      m[g][i] = 10.0 * std::log10(2.0 + shape(vel, toward, a));
    }
  }
  for (int r = kGates; r < kGates + 2; ++r)
    for (int i = 0; i < 32; ++i) m[r][i] = 10.0 * std::log10(2.0);
}

// One interval's cycle; the antennas not in `echoes` receive no spectra at all.
std::unique_ptr<ProfileCycle> MakeCycle(uint32_t time, const WindProfile& wind,
                                        std::vector<int> echoes = {0, 1, 2, 3, 4},
                                        const Shape& shape = Echo) {
  auto S = std::make_shared<const NewEvalSettings>(Station(time));
  auto C = std::make_unique<ProfileCycle>(S);
  SpectraMatrix m;
  for (int a : echoes) {
    BeamMatrix(*S, a, wind, shape, m);
    EXPECT_EQ(C->Ingest(a, kXmit, m), 0);
  }
  for (int a = 0; a < 5; ++a) C->Profiles().feedFlags[0][a].assign(size_t(C->GateCount() + 2), GateFlags());
  return C;
}

std::unique_ptr<NewEvaluator> MakeEvaluator(int dcMethod = 4) {
  return std::make_unique<NewEvaluator>(2, 0, 2, 2, dcMethod, 0, 1, NewEvalDefaultStages);
}

// Adds the cycle (which is evaluated on entry) and fetches it.
ProfileCycle* Feed(NewEvaluator& ev, std::unique_ptr<ProfileCycle> c) {
  EXPECT_EQ(ev.Add(c), 0);
  ProfileCycle* out = nullptr;
  EXPECT_GE(ev.NextReady(out), 0);
  return out;
}

// Three ten-minute cycles of every beam's echo in the wind, each beam's matrix changed by
// `change` (cycle t, antenna a) before the cycle takes it, and `after` (where given) run once it
// has: the last cycle, evaluated.
ProfileCycle* FeedChangedCycles(NewEvaluator& ev, const WindProfile& wind,
                                const std::function<void(uint32_t t, int a, SpectraMatrix& m)>& change,
                                const std::function<void(uint32_t t, int a, ProfileCycle& cycle)>& after = {}) {
  ProfileCycle* C = nullptr;
  for (uint32_t t = 1; t <= 3; ++t) {
    auto S = std::make_shared<const NewEvalSettings>(Station(t * 600));
    auto cycle = std::make_unique<ProfileCycle>(S);
    SpectraMatrix m;
    for (int a = 0; a < 5; ++a) {
      BeamMatrix(*S, a, wind, Echo, m);
      change(t, a, m);
      EXPECT_EQ(cycle->Ingest(a, kXmit, m), 0);
      if (after) after(t, a, *cycle);
    }
    for (int a = 0; a < 5; ++a)
      cycle->Profiles().feedFlags[0][a].assign(size_t(cycle->GateCount() + 2), GateFlags());
    C = Feed(ev, std::move(cycle));
  }
  return C;
}

// A tone of `share` times the echo's peak centred on `line` (the window's shape) in a beam's
// matrix: each row's line power becomes power(tone, echo, gate), for a gate row or a
// reference row.
void AddTone(SpectraMatrix& m, double share, double line,
             const std::function<double(double tone, double echo, bool gate)>& power) {
  for (int r = 0; r < kGates + 2; ++r) {
    for (int i = 0; i < 32; ++i) {
      const double tone = 1e3 * share * std::exp(-(i - line) * (i - line) / 0.912);
      m[r][i] = 10.0 * std::log10(power(tone, std::pow(10.0, m[r][i] / 10.0), r < kGates));
    }
  }
}

int SlotOf(const NewEvaluator& ev, const ProfileCycle* c) {
  for (int i = 0; i < ev.RingSize(); ++i)
    if (ev.Slot(i) == c) return i;
  return -1;
}

void ExpectWind(const ProfileCycle& C, const WindProfile& wind, const char* what) {
  const CycleProfiles& P = C.Profiles();
  ASSERT_EQ(int(P.windSpeed.size()), kGates);
  for (int g = 0; g < kGates; ++g) {
    const Wind w = wind(C.Height(g));
    const double speed = std::hypot(w.u, w.v);
    double dir = std::atan2(-w.u, -w.v) * 180.0 / kPi;
    if (dir < 0.0) dir += 360.0;
    EXPECT_NEAR(P.windSpeed[size_t(g)], speed, 0.5) << what << " gate " << g;
    EXPECT_LT(AngleDiff(P.windDirection[size_t(g)], dir), 5.0)
        << what << " gate " << g << " got " << P.windDirection[size_t(g)] << " want " << dir;
    EXPECT_NEAR(P.u[size_t(g)], w.u, 0.7) << what << " gate " << g;
    EXPECT_NEAR(P.v[size_t(g)], w.v, 0.7) << what << " gate " << g;
    EXPECT_NEAR(P.w[size_t(g)], 0.0, 0.2) << what << " gate " << g;
  }
}

// ---- Truth: known winds through the evaluator ----------------------------------------------

TEST(NewEvalStagesTruth, WindFromEveryQuarterWithShearInHeight) {
  struct Case { const char* name; double from; } cases[] = {
      {"north", 0.0}, {"east", 90.0}, {"south", 180.0}, {"west", 270.0}, {"north-east", 45.0}, {"south-west", 225.0},
  };
  for (const auto& c : cases) {
    // The speed grows and the wind veers with height.
    const WindProfile wind = [&c](double h) {
      const double k = (h - kMinHeight) / kStep;
      return FromDirection(6.0 + 0.1 * k, c.from + 1.0 * k);
    };
    auto ev = MakeEvaluator();
    ProfileCycle* C = nullptr;
    for (uint32_t t = 1; t <= 3; ++t) C = Feed(*ev, MakeCycle(t * 600, wind));
    ASSERT_NE(C, nullptr);
    ExpectWind(*C, wind, c.name);
    const CycleProfiles& P = C->Profiles();
    for (int g = 0; g < kGates; ++g) {
      for (int a = 0; a < 5; ++a) {
        EXPECT_EQ(P.flags[a][size_t(g)].Get(2), 0) << c.name << " a " << a << " g " << g;
        EXPECT_EQ(P.flags[a][size_t(g)].Get(8), 0) << c.name << " a " << a << " g " << g;
        EXPECT_GT(P.signalRatio[a][size_t(g)], -5.0);
      }
      // A steady wind has (nearly) no time shear.
      EXPECT_NEAR(P.timeShear[size_t(g)], 0.0, 0.5) << c.name << " g " << g;
    }
  }
}

TEST(NewEvalStagesTruth, SteadyShearHoldsToBothEndsOfTheProfile) {
  // 1/30 per second from the lowest to the top gate (0.67 m/s per gate): the neighbour window
  // is cut to the same depth on both sides at the top as at the bottom, so the ends read the
  // shear as the middle does. A window cut on one side only misses by half its depth's shear
  // (0.67 m/s at the top gate).
  const WindProfile wind = [](double h) { return Wind{-(4.0 + (h - kMinHeight) / 30.0), 0.0, 0.0}; };
  auto ev = MakeEvaluator();
  ProfileCycle* C = nullptr;
  for (uint32_t t = 1; t <= 3; ++t) C = Feed(*ev, MakeCycle(t * 600, wind));
  ASSERT_NE(C, nullptr);
  const CycleProfiles& P = C->Profiles();
  ASSERT_EQ(int(P.windSpeed.size()), kGates);
  constexpr double kTol = 0.15;  // m/s at every gate, the ends included
  for (int g = 0; g < kGates; ++g) {
    const double want = 4.0 + (C->Height(g) - kMinHeight) / 30.0;
    EXPECT_NEAR(P.windSpeed[size_t(g)], want, kTol) << "gate " << g;
    EXPECT_LT(AngleDiff(P.windDirection[size_t(g)], 90.0), 2.0) << "gate " << g;
  }
}

TEST(NewEvalStagesTruth, FirstGateGivesNoVelocityWhileTheReferenceHoldsAHum) {
  // A hum at one line of every row of every beam, the reference rows included: the first gate,
  // heard through a half-length window in the instrument, gives no velocity (flags 2 and 9)
  // where the hum holds as much as the echo's peak line; the gates above keep the wind. Without
  // the hum, or with a weak one (a hundredth of that), the first gate has its velocity.
  const WindProfile wind = [](double) { return FromDirection(6.0, 125.0); };
  for (const double level : {0.0, 10.0, 1000.0}) {
    const bool hum = level > 100.0;
    SCOPED_TRACE("hum " + std::to_string(level));
    auto ev = MakeEvaluator();
    ProfileCycle* C = FeedChangedCycles(*ev, wind, [&](uint32_t, int, SpectraMatrix& m) {
      for (int r = 0; r < kGates + 2; ++r) m[r][27] = 10.0 * std::log10(std::pow(10.0, m[r][27] / 10.0) + level);
    });
    ASSERT_NE(C, nullptr);
    const CycleProfiles& P = C->Profiles();
    for (int a = 0; a < 5; ++a) {
      EXPECT_EQ(P.beamVelocity[a][0] == MISSING_VALUE, hum) << "antenna " << a;
      EXPECT_EQ(P.flags[a][0].Get(2) && P.flags[a][0].Get(9), hum) << "antenna " << a;
    }
    for (int g = 1; g < kGates - 1; ++g) {
      EXPECT_NEAR(P.windSpeed[size_t(g)], 6.0, 0.15) << "gate " << g;
      EXPECT_LT(AngleDiff(P.windDirection[size_t(g)], 125.0), 2.0) << "gate " << g;
    }
  }
}

TEST(NewEvalStagesTruth, AHumInTheReferenceIsNoEcho) {
  // A tone in one beam's spectra (antenna 0, its echo near point 14.3), the reference rows
  // included, at a share of the echo's peak. A switching tone's level changes from interval to
  // interval, and the gates heard less of it than the reference (a share of 0.85), so that the
  // subtraction carves the echo's flank where the tone stands. On the flank the beam's velocity
  // stays the wind's; beside the peak the peak is fitted on the lines the tone leaves, and the
  // velocity is the wind's too; on the peak the beam gives none (flags 2 and 9). A steady tone
  // at two and a half times the peak, which the reference takes away, leaves the velocity.
  struct HumCase {
    const char* name;
    int point;
    double share;  // of the echo's peak, in the reference
    bool switching;
    double gates;  // the gates' share of the reference's tone
    bool velocity;
  };
  const HumCase cases[] = {
      {"switching on the flank", 12, 4.0, true, 0.85, true},
      {"switching beside the peak", 13, 4.0, true, 0.85, true},
      {"switching on the peak", 14, 2.5, true, 1.0, false},
      {"steady on the peak", 14, 2.5, false, 1.0, true},
  };
  const WindProfile wind = [](double) { return FromDirection(6.0, 125.0); };
  const double along = -wind(0.0).v;  // antenna 0's velocity on the horizontal axis
  for (const HumCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = MakeEvaluator();
    ProfileCycle* C = FeedChangedCycles(*ev, wind, [&](uint32_t t, int a, SpectraMatrix& m) {
      const double level = 1e3 * c.share * (c.switching && t == 2 ? 1.15 : 1.0);
      for (int r = 0; r < kGates + 2 && a == 0; ++r) {
        const double x = r < kGates ? c.gates * level : level;
        m[r][c.point] = 10.0 * std::log10(std::pow(10.0, m[r][c.point] / 10.0) + x);
      }
    });
    ASSERT_NE(C, nullptr);
    const CycleProfiles& P = C->Profiles();
    for (int g = 1; g < kGates - 1; ++g) {
      SCOPED_TRACE("gate " + std::to_string(g));
      const double v = P.beamVelocity[0][size_t(g)];
      if (c.velocity) {
        EXPECT_NEAR(v, along, 0.15);
        EXPECT_FALSE(P.flags[0][size_t(g)].Get(9));
      } else {
        EXPECT_EQ(v, MISSING_VALUE);
        EXPECT_TRUE(P.flags[0][size_t(g)].Get(2) && P.flags[0][size_t(g)].Get(9));
      }
      // The opposite beam carries the direction: the wind stays the scene's.
      EXPECT_NEAR(P.windSpeed[size_t(g)], 6.0, 0.15);
      EXPECT_LT(AngleDiff(P.windDirection[size_t(g)], 125.0), 2.0);
    }
  }
}

// A fixed echo beside the air on the inclined beams (the feed's marks: 2 where a gate's line
// jumps out of its neighbours' as a reflector's does on one beam alone, 1 where it jumps only
// as far as one seen on two beams at once): flag 3 where the reflector is taken as one. A mark
// of 1 on one beam alone is speckle (a stable night's one-minute spectra gave one, and flag 3
// blanked three gates of good wind on the beam's window); on two beams it is a mast.
TEST(NewEvalStagesTruth, AFixedEchoMarkCountsAloneOnlyWhereItStandsOutAsAReflector) {
  constexpr int kMark = 7;
  struct Case {
    const char* name;
    std::vector<std::pair<int, uint8_t>> marks;  // (antenna, mark) at gate kMark
    std::vector<int> flagged;                    // antennas with flag 3 there
  } cases[] = {
      {"a weak mark on one beam", {{0, 1}}, {}},
      {"weak marks on two beams", {{0, 1}, {3, 1}}, {0, 3}},
      {"a strong mark on one beam", {{4, 2}}, {4}},
  };
  const WindProfile wind = [](double) { return FromDirection(6.0, 125.0); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = MakeEvaluator();
    ProfileCycle* C = FeedChangedCycles(
        *ev, wind, [](uint32_t, int, SpectraMatrix&) {},
        [&c](uint32_t, int a, ProfileCycle& cycle) {
          CycleProfiles& P = cycle.Profiles();
          P.echo[0][a].assign(size_t(cycle.GateCount()), kEchoFound);
          P.fixedEcho[0][a].assign(size_t(cycle.GateCount()), 0);
          for (const auto& [antenna, mark] : c.marks)
            if (antenna == a) P.fixedEcho[0][a][kMark] = mark;
        });
    ASSERT_NE(C, nullptr);
    for (int a : {0, 1, 3, 4}) {
      const bool want = std::find(c.flagged.begin(), c.flagged.end(), a) != c.flagged.end();
      EXPECT_EQ(C->Profiles().flags[a][size_t(kMark)].Get(3) != 0, want) << "antenna " << a;
    }
  }
}

TEST(NewEvalStagesTruth, ChangeOfWindBetweenIntervals) {
  const WindProfile before = [](double) { return FromDirection(8.0, 0.0); };
  const WindProfile after = [](double) { return FromDirection(10.0, 270.0); };
  auto ev = MakeEvaluator();
  for (uint32_t t = 1; t <= 3; ++t) Feed(*ev, MakeCycle(t * 600, before));
  ProfileCycle* first = Feed(*ev, MakeCycle(4 * 600, after));
  const GateProfile shear1 = first->Profiles().timeShear;
  ProfileCycle* second = Feed(*ev, MakeCycle(5 * 600, after));
  // The ring's earlier intervals weigh in: the new wind shows one interval later, and
  // exactly once the ring holds no interval of the old one.
  ExpectWind(*second, after, "after the change");
  ProfileCycle* third = Feed(*ev, MakeCycle(6 * 600, after));
  for (int g = 0; g < kGates; ++g) {
    EXPECT_NEAR(third->Profiles().u[size_t(g)], 10.0, 0.05) << g;
    EXPECT_NEAR(third->Profiles().v[size_t(g)], 0.0, 0.05) << g;
  }
  const GateProfile& shear2 = second->Profiles().timeShear;
  const double jump = std::hypot(-10.0 - 0.0, 0.0 + 8.0);  // |after - before|, per 600 s
  for (int g = 0; g < kGates; ++g) {
    ASSERT_NE(shear1[size_t(g)], MISSING_VALUE);
    ASSERT_NE(shear2[size_t(g)], MISSING_VALUE);
    EXPECT_GE(shear1[size_t(g)] + shear2[size_t(g)], jump - 1.0) << "gate " << g;
  }
}

TEST(NewEvalStagesTruth, ProfileShearOfALinearProfile) {
  // u grows by 0.8 m/s and v by 0.4 m/s per gate.
  const WindProfile wind = [](double h) { return Wind{2.0 + 0.04 * (h - kMinHeight), -3.0 + 0.02 * (h - kMinHeight), 0.0}; };
  auto ev = MakeEvaluator();
  ProfileCycle* C = nullptr;
  for (uint32_t t = 1; t <= 3; ++t) C = Feed(*ev, MakeCycle(t * 600, wind));
  const double expected = std::hypot(0.04, 0.02) * 30.48;
  // Away from the top, where the window of neighbouring gates is cut short.
  for (int g = 1; g < kGates - 3; ++g)
    EXPECT_NEAR(C->Profiles().profileShear[size_t(g)], expected, 0.15 * expected) << "gate " << g;
}

TEST(NewEvalStagesTruth, AJetsNoseIsReadAsItStands) {
  // A jet from 202 degrees: 13 m/s at its nose (gate 7), 1.2 m/s less for every gate above or
  // below. A five-gate window reads the nose as the mean over its depth, 1.4 m/s low; the
  // straight flanks it reads as they stand.
  constexpr double kNose = 40.0 + 7.5 * kStep;
  const WindProfile wind = [](double h) { return FromDirection(13.0 - 1.2 * std::fabs(h - kNose) / kStep, 202.0); };
  auto ev = MakeEvaluator();
  ProfileCycle* C = nullptr;
  for (uint32_t t = 1; t <= 3; ++t) C = Feed(*ev, MakeCycle(t * 600, wind));
  ASSERT_NE(C, nullptr);
  const CycleProfiles& P = C->Profiles();
  for (int g = 1; g + 1 < kGates; ++g) {
    const Wind w = wind(C->Height(g));
    EXPECT_NEAR(P.windSpeed[size_t(g)], std::hypot(w.u, w.v), 0.5) << "gate " << g;
    EXPECT_LT(AngleDiff(P.windDirection[size_t(g)], 202.0), 3.0) << "gate " << g;
  }
}

TEST(NewEvalStages, CurvedWindowDepthsShrinkOnlyAtABend) {
  // Each beam's readings through windows of depth 0..2, as the mean over the window.
  constexpr int n = 11;
  const std::vector<int> maxDepth{0, 1, 2, 2, 2, 2, 2, 2, 2, 1, 0};
  auto reads = [&](const std::function<double(int)>& own) {
    std::vector<GateProfile> r(3, MissingProfile(n));
    for (int g = 0; g < n; ++g)
      for (int d = 0; d <= maxDepth[size_t(g)]; ++d) {
        double sum = 0.0;
        for (int j = g - d; j <= g + d; ++j) sum += own(j);
        r[size_t(d)][size_t(g)] = sum / (2 * d + 1);
      }
    return r;
  };
  // Two beams' own readings, and their opposite beams'.
  auto beams = [&](const std::function<double(int)>& along, const std::function<double(int)>& across) {
    return std::vector<std::vector<GateProfile>>{reads(along), reads(across), reads([&](int g) { return -along(g); }),
                                                 reads([&](int g) { return -across(g); })};
  };
  // A straight profile keeps every window, also where it is noisy.
  EXPECT_EQ(CurvedWindowDepths(beams([](int g) { return 4.0 + 0.7 * g; }, [](int g) { return -2.0 + 0.3 * g; }),
                               maxDepth, 0.1),
            maxDepth);
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 0.3);
  std::vector<double> along(n), across(n);
  for (int g = 0; g < n; ++g) along[size_t(g)] = 4.0 + 0.7 * g + noise(rng), across[size_t(g)] = -2.0 + noise(rng);
  EXPECT_EQ(CurvedWindowDepths(beams([&](int g) { return along[size_t(g)]; }, [&](int g) { return across[size_t(g)]; }),
                               maxDepth, 0.3),
            maxDepth);
  // A nose: its gate reads on its own spectra, the gates beside it on at most one gate either
  // way, the straight flanks beyond keep their windows.
  const std::vector<int> nose = CurvedWindowDepths(
      beams([](int g) { return 12.0 - 2.0 * std::abs(g - 5); }, [](int g) { return 5.0 - 0.8 * std::abs(g - 5); }),
      maxDepth, 0.1);
  EXPECT_EQ(nose[5], 0);
  EXPECT_LE(nose[4], 1);
  EXPECT_LE(nose[6], 1);
  for (int g : {0, 1, 2, 8, 9, 10}) EXPECT_EQ(nose[size_t(g)], maxDepth[size_t(g)]) << "gate " << g;
  // A reflector's residue drags one gate's own readings towards zero on a straight profile: its
  // window, which dilutes that, stays.
  const std::vector<int> off = CurvedWindowDepths(
      beams([](int g) { return g == 5 ? 3.0 : 6.0; }, [](int g) { return g == 5 ? -1.0 : -2.5; }), maxDepth, 0.1);
  EXPECT_EQ(off[5], maxDepth[5]);
}

TEST(NewEvalStagesTruth, WidthOfTheVerticalEchoGivesSigmaPhiSigmaAndClass) {
  // Sigma of the vertical beam per echo width (radial standard deviation, m/s).
  auto run = [](double width, std::unique_ptr<NewEvaluator>& ev) {
    const Shape shape = [width](double vel, double toward, int) {
      return 1e3 * std::exp(-(vel - toward) * (vel - toward) / (2.0 * width * width));
    };
    const WindProfile wind = [](double) { return FromDirection(6.0, 30.0); };
    ev = MakeEvaluator();
    ProfileCycle* C = nullptr;
    for (uint32_t t = 1; t <= 3; ++t) C = Feed(*ev, MakeCycle(t * 600, wind, {0, 1, 2, 3, 4}, shape));
    return C;
  };
  std::unique_ptr<NewEvaluator> e1, e2, e3;
  const CycleProfiles& narrow = run(0.8, e1)->Profiles();
  const CycleProfiles& mid = run(1.6, e2)->Profiles();
  const CycleProfiles& wide = run(2.4, e3)->Profiles();
  // Gate 0 is the row's first gate, whose spectra carry the other beam model.
  for (int g = 1; g < kGates; ++g) {
    const size_t i = size_t(g);
    // An echo narrower than the beam's own broadening has no width left: 0.01, flag 11.
    EXPECT_EQ(narrow.sigma[kVertical][i], 0.01) << g;
    EXPECT_TRUE(narrow.flags[kVertical][i].Get(11)) << g;
    EXPECT_GT(mid.sigma[kVertical][i], 0.5) << g;
    EXPECT_LT(mid.sigma[kVertical][i], 1.6) << g;
    EXPECT_GT(wide.sigma[kVertical][i], mid.sigma[kVertical][i] + 0.3) << g;
    EXPECT_LT(wide.sigma[kVertical][i], 2.4) << g;
    EXPECT_FALSE(mid.flags[kVertical][i].Get(11)) << g;
    const double sw = mid.sigma[kVertical][i], sp = mid.windSpeed[i];
    EXPECT_NEAR(mid.phiSigma[i], std::atan(sw / std::sqrt(sp * sp + 6.25 * sw * sw)) * 180.0 / kPi, 1e-9);
    EXPECT_NE(mid.classLetters[i], ' ');
    EXPECT_GE(mid.classLetters[i], wide.classLetters[i]) << g;  // wider spread, earlier letter
  }
}

TEST(NewEvalStagesTruth, InclinedAndVerticalBeamsLoseTheSameBeamBroadening) {
  // Every beam hears the same turbulent spread, widened by the wind across its width as much
  // as the stage's own broadening term says. With that taken off again, each beam's width
  // gives back the same radial spread: the inclined beams' spectra are on the horizontal axis,
  // 1 / sin(zenith) wider than the radial one, and so is the broadening they carry.
  const double c = 20.063 * std::sqrt(15.0 + 273.15);
  const double turbulence = 1.6;  // m/s, radial
  const double speed = 15.0;      // strong wind: a broadening of 0.8 m/s
  const double beam = (2000.0 * c / kXmit) / 337.085 * 0.0742 / 1.4142 * speed;
  const double radial = std::sqrt(turbulence * turbulence + beam * beam);
  const Shape shape = [radial](double vel, double toward, int) {
    return 1e3 * std::exp(-(vel - toward) * (vel - toward) / (2.0 * radial * radial));
  };
  const WindProfile wind = [speed](double) { return FromDirection(speed, 30.0); };
  auto ev = MakeEvaluator();
  ProfileCycle* C = nullptr;
  for (uint32_t t = 1; t <= 3; ++t) C = Feed(*ev, MakeCycle(t * 600, wind, {0, 1, 2, 3, 4}, shape));
  ASSERT_NE(C, nullptr);
  const CycleProfiles& P = C->Profiles();
  const NewEvalSettings& S = C->Settings();
  const double corr = S.sigmaCorrection;
  auto sinz = [&](int a) { return a == kVertical ? 1.0 : std::sin(S.zenith[0][a]); };
  // The variance left after the broadening, back on the radial axis: the reported sigma
  // undone (the 0.83 and the sigma correction), times sin^2(zenith) for the inclined beams.
  auto left = [&](int a, int g) {
    const double sg = P.sigma[a][size_t(g)];
    return (sg * sg + corr * corr) / (0.83 * 0.83) * sinz(a) * sinz(a);
  };
  // What should be left: the turbulence less the spectral window's width, which the stage
  // takes off as well (the synthetic spectra are point values, not windowed).
  auto expected = [&](int a) {
    return turbulence * turbulence -
           S.widthTerm[0][a][0] / (4.0 * kXmit * kXmit) * sinz(a) * sinz(a);
  };
  // Gate 0 is the row's first gate, whose spectra carry the other beam model; gate 1 folds
  // them in.
  for (int g = 2; g < kGates; ++g) {
    ASSERT_NEAR(P.windSpeed[size_t(g)], speed, 0.5) << g;
    for (int a = 0; a < 5; ++a) {
      SCOPED_TRACE("antenna " + std::to_string(a) + " gate " + std::to_string(g));
      ASSERT_FALSE(P.flags[a][size_t(g)].Get(11));
      // A broadening taken off on the radial scale would leave the inclined beams
      // (1 - sin^2 20 deg) x 0.8^2 = 0.56 m^2/s^2 more.
      EXPECT_NEAR(left(a, g), expected(a), 0.15);
    }
  }
}

// ---- Mends ----------------------------------------------------------------------------------

TEST(NewEvalStagesMends, OneObliqueDirectionGivesMissingSpeedAndDirection) {
  // Antennas 0 and 3 look along one line (azimuths 0 and 180); 1 and 4 receive nothing.
  const WindProfile wind = [](double) { return FromDirection(7.0, 30.0); };
  auto ev = MakeEvaluator();
  ProfileCycle* C = Feed(*ev, MakeCycle(600, wind, {0, 2, 3}));
  const CycleProfiles& P = C->Profiles();
  for (int g = 0; g < kGates; ++g) {
    EXPECT_EQ(P.windSpeed[size_t(g)], MISSING_VALUE) << g;
    EXPECT_EQ(P.windDirection[size_t(g)], MISSING_VALUE) << g;  // not 0 degrees
    EXPECT_EQ(P.u[size_t(g)], MISSING_VALUE);
    EXPECT_EQ(P.v[size_t(g)], MISSING_VALUE);
    EXPECT_NE(P.w[size_t(g)], MISSING_VALUE);
    // A beam without any neighbour spectrum: flags 10 and 2, no velocity.
    for (int a : {1, 4}) {
      EXPECT_EQ(P.beamVelocity[a][size_t(g)], MISSING_VALUE);
      EXPECT_TRUE(P.flags[a][size_t(g)].Get(10) && P.flags[a][size_t(g)].Get(2)) << a << " " << g;
    }
    EXPECT_EQ(P.classLetters[size_t(g)], ' ');
    EXPECT_EQ(P.phiSigma[size_t(g)], MISSING_VALUE);
  }
}

TEST(NewEvalStagesMends, UpwardParabolaIsNoPeak) {
  // Antenna 0 sees a shallow trough centred at -5 m/s (horizontal) whose rims stay within
  // 4.3 dB of each other, so the peak extent spans the whole axis.
  const double s0 = std::sin(kZenith * kPi / 180.0);
  const Shape trough = [s0](double vel, double toward, int a) {
    if (a != 0) return Echo(vel, toward, a);
    const double x = (vel / s0 + 5.0) / 20.0;
    return 1e3 * std::exp(0.3 * x * x);
  };
  const WindProfile wind = [](double) { return FromDirection(5.0, 90.0); };
  auto ev = MakeEvaluator();
  ProfileCycle* C = Feed(*ev, MakeCycle(600, wind, {0, 1, 2, 3, 4}, trough));
  // The premise: the fit over the peak at the maximum is a parabola opening upwards.
  const DopplerSpectrum* s = C->GateSpectrum(0, 0, 5);
  ASSERT_NE(s, nullptr);
  GaussFit fit;
  ASSERT_EQ(GaussFitPeak(*s, s->Argmax(), -4.3, fit), 0);
  ASSERT_LT(fit.variance, 0.0);
  ASSERT_NEAR(fit.mean, -5.0, 1.0);
  const CycleProfiles& P = C->Profiles();
  for (int g = 0; g < kGates; ++g) {
    EXPECT_EQ(P.beamVelocity[0][size_t(g)], MISSING_VALUE) << g;
    EXPECT_TRUE(P.flags[0][size_t(g)].Get(2)) << g;
  }
}

// Evaluator holding one cycle evaluated without stages, for driving single stages.
struct Bare {
  std::unique_ptr<NewEvaluator> ev;
  ProfileCycle* C = nullptr;
  int slot = -1;
  explicit Bare(uint32_t time = 600, int dcMethod = 4) {
    ev = std::make_unique<NewEvaluator>(2, 0, 2, 2, dcMethod, 0, 1);
    C = Feed(*ev, MakeCycle(time, [](double) { return Wind{0, 0, 0}; }, {}));
    slot = SlotOf(*ev, C);
  }
};

TEST(NewEvalStagesMends, ProfileShearReachesTheLastGate) {
  Bare b;
  CycleProfiles& P = b.C->Profiles();
  P.u = MissingProfile(kGates);
  P.v = MissingProfile(kGates);
  for (int g = 0; g < kGates; ++g) {
    P.u[size_t(g)] = 1.0 + 0.5 * g;  // du/dz = 0.025 /s
    P.v[size_t(g)] = 2.0;
  }
  ShearStage(*b.ev, b.slot);
  const double shear = 0.025 * 30.48;
  for (int g = 0; g < kGates; ++g) {
    EXPECT_NEAR(P.profileShear[size_t(g)], shear, 1e-9) << g;
    EXPECT_NEAR(P.profileShearDirection[size_t(g)], 0.0, 1e-9) << g;  // atan2(0, +)
  }
  // A gap: the gates beside it take one-sided differences, the gap the central one across
  // it; two missing gates in a row leave the lower of them without a value.
  P.u[8] = MISSING_VALUE;
  P.u[12] = P.u[13] = MISSING_VALUE;
  P.u[kGates - 1] = P.u[kGates - 2] - 1.0;  // falls at the top
  ShearStage(*b.ev, b.slot);
  EXPECT_NEAR(P.profileShear[8], shear, 1e-9);
  EXPECT_EQ(P.profileShear[12], MISSING_VALUE);
  EXPECT_EQ(P.profileShear[13], MISSING_VALUE);
  EXPECT_NEAR(P.profileShear[11], shear, 1e-9);  // backward
  EXPECT_NEAR(P.profileShear[14], 1.0 / kStep * 30.48, 1e-9);  // forward to the falling top
  EXPECT_NEAR(P.profileShear[7], shear, 1e-9);
  EXPECT_NEAR(P.profileShear[9], shear, 1e-9);
  EXPECT_NEAR(P.profileShear[kGates - 1], 1.0 / kStep * 30.48, 1e-9);
  EXPECT_NEAR(P.profileShearDirection[kGates - 1], 180.0, 1e-9);
}

TEST(NewEvalStagesMends, WindOnBeamsJudgedUnusableIsTakenAway) {
  // Beams 0 and 3 look north and south, 1 and 4 east and west; 2 is vertical. Each case
  // names the oblique beams that carry flag 9 and the beams without a velocity.
  struct Case {
    const char* name;
    std::vector<int> flagged, silent;
    bool wind;  // the wind stays
  } cases[] = {
      {"none flagged", {}, {}, true},
      {"one of each direction", {0, 1}, {}, true},
      {"both north-south beams", {0, 3}, {}, false},
      {"every oblique beam", {0, 1, 3, 4}, {}, false},
      {"the only east-west beam", {1}, {4}, false},
      {"the silent beam's partner kept", {4}, {1}, false},
      {"flag on a beam without a velocity", {4}, {4}, true},
      {"the vertical beam alone", {kVertical}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bare b;
    CycleProfiles& P = b.C->Profiles();
    const int g = 5;
    for (int a = 0; a < 5; ++a) {
      P.beamVelocity[a] = MissingProfile(kGates);
      P.beamVelocity[a][size_t(g)] = 1.0;
      P.flags[a].assign(size_t(kGates + 2), GateFlags());
    }
    for (int a : c.silent) P.beamVelocity[a][size_t(g)] = MISSING_VALUE;
    for (int a : c.flagged) P.flags[a][size_t(g)].Set(9);
    for (GateProfile* p : {&P.windSpeed, &P.windDirection, &P.u, &P.v, &P.w}) {
      *p = MissingProfile(kGates);
      (*p)[size_t(g)] = 2.0;
      (*p)[size_t(g + 1)] = 2.0;  // a gate without flags: always kept
    }
    UnusableBeamsStage(*b.ev, b.slot);
    for (const GateProfile* p : {&P.windSpeed, &P.windDirection, &P.u, &P.v}) {
      EXPECT_EQ((*p)[size_t(g)], c.wind ? 2.0 : MISSING_VALUE);
      EXPECT_EQ((*p)[size_t(g + 1)], 2.0);
    }
    EXPECT_EQ(P.w[size_t(g)], 2.0);  // the vertical beam's own
    EXPECT_EQ(P.beamVelocity[0][size_t(g)], 1.0);  // the beams keep what they measured
  }
}

// ---- Shared routines and single stages ------------------------------------------------------

TEST(NewEvalStages, TercileTestDropsOnlyTheOutlier) {
  const double v[] = {1, 2, 3, 4, 5, 6};
  std::vector<char> sel(6, 1);
  EXPECT_EQ(TercileTest(v, sel, 6, 6), 5);
  EXPECT_EQ(sel, (std::vector<char>{0, 1, 1, 1, 1, 1}));
  std::vector<char> two{1, 0, 0, 0, 0, 1};
  EXPECT_EQ(TercileTest(v, two, 6, 2), 2);  // two values are never thinned
  EXPECT_EQ(two, (std::vector<char>{1, 0, 0, 0, 0, 1}));
}

TEST(NewEvalStages, CombineNeighboursIsTheMeanOverAllPairs) {
  // Four spectra with missing points here and there, against the pairwise definition.
  const ValueAxis axis(-3.0, 3.0, 7, 1);
  const double vals[4][7] = {{1, 4, MISSING_VALUE, 9, 0, 2, 1},
                             {2, 1, 3, MISSING_VALUE, 5, 2, 0},
                             {0.5, 2, 2, 8, MISSING_VALUE, 1, 3},
                             {1, 1, 1, 1, 1, MISSING_VALUE, 2}};
  const double w[4] = {1.0, 0.5, 0.5, 1.0};
  const double ratio[4] = {2.0, 3.0, MISSING_VALUE, 5.0};
  std::vector<std::unique_ptr<DopplerSpectrum>> own;
  std::vector<const DopplerSpectrum*> list;
  for (int i = 0; i < 4; ++i) {
    own.push_back(std::make_unique<DopplerSpectrum>(vals[i], axis, 1, nullptr));
    own.back()->SetSignalRatio(ratio[i]);
    list.push_back(own.back().get());
  }
  const std::vector<double> weights(w, w + 4);
  std::unique_ptr<DopplerSpectrum> R = CombineNeighbours(list, weights);
  ASSERT_NE(R, nullptr);
  for (int p = 0; p < 7; ++p) {
    const double v0 = vals[0][p];
    if (v0 == MISSING_VALUE) {
      EXPECT_EQ(R->at(p), MISSING_VALUE) << p;
      continue;
    }
    double sum = std::sqrt(w[0] * v0 * v0);
    int n = 0;
    for (int i = 0; i < 4; ++i)
      for (int j = i; j < 4; ++j) {
        if ((i == 0 && j == 0) || vals[i][p] == MISSING_VALUE || vals[j][p] == MISSING_VALUE) continue;
        sum += std::sqrt(w[i] * w[j] * vals[i][p] * vals[j][p]);
        ++n;
      }
    EXPECT_NEAR(R->at(p), n > 0 ? sum / n : sum, 1e-12) << p;
  }
  // 1 + 2 r0, then r_i + r_j of every other pair; the missing ratio takes no part.
  double rs = 1.0 + 2.0 * ratio[0];
  int rc = 2;
  for (int i = 0; i < 4; ++i)
    for (int j = i; j < 4; ++j) {
      if (i == 0 && j == 0) continue;
      for (int k : {i, j})
        if (ratio[k] != MISSING_VALUE) {
          rs += ratio[k];
          ++rc;
        }
    }
  EXPECT_NEAR(R->SignalRatio(), rs / rc, 1e-12);
  EXPECT_EQ(CombineNeighbours({nullptr, nullptr}, {1.0, 1.0}), nullptr);
}

TEST(NewEvalStages, QuickSelectAndFloor) {
  struct Case { std::vector<double> a; int k; double want; } cases[] = {
      {{5, 1, 4, 2, 3}, 0, 1}, {{5, 1, 4, 2, 3}, 2, 3}, {{5, 1, 4, 2, 3}, 4, 5},
      {{2, 2, 2, 1}, 1, 2},    {{7}, 0, 7},              {{3, -1, 3, -1}, 2, 3},
  };
  for (auto& c : cases) EXPECT_EQ(QuickSelect(c.a.data(), int(c.a.size()), c.k), c.want);
  const double f[] = {MISSING_VALUE, -2e10, 4.0, 0.5};
  EXPECT_EQ(MinAboveFloor(f, 4), 0.5);
  EXPECT_EQ(MinAboveFloor(f, 2), 1e10);
}

TEST(NewEvalStages, TimeConsistency) {
  // Fewer than four gates: nothing changes.
  {
    GateProfile x{1.0, 9.0, MISSING_VALUE};
    std::vector<GateFlags> f(5);
    f[1].Set(8);
    std::vector<GateProfile*> X{&x};
    std::vector<std::vector<GateFlags>*> F{&f};
    TimeConsistencyTest(false, X, F, 3, 8);
    EXPECT_EQ(x, (GateProfile{1.0, 9.0, MISSING_VALUE}));
    EXPECT_TRUE(f[1].Get(8));
  }
  // A missing value among consistent ones is filled with their mean; a wild one with only
  // three supporters is flagged 8 and 10 and kept.
  {
    GateProfile x{2.0, 2.2, 1.8, 2.0, MISSING_VALUE, 2.1, 2.0};
    GateProfile y{2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 2.0};
    std::vector<GateFlags> fx(9), fy(9);
    std::vector<GateProfile*> X{&x, &y};
    std::vector<std::vector<GateFlags>*> F{&fx, &fy};
    TimeConsistencyTest(false, X, F, 7, 8);
    EXPECT_TRUE(fx[4].Get(8));
    EXPECT_FALSE(fx[4].Get(10));
    EXPECT_NEAR(x[4], (2.2 + 1.8 + 2.0 + 2.0 * 5) / 8.0, 1e-12);
    for (int g : {0, 1, 2, 3, 5, 6}) EXPECT_FALSE(fx[size_t(g)].Get(8)) << g;

    GateProfile z{1.0, 1.0, 1.0, 1.0, 9.0};
    std::vector<GateFlags> fz(7);
    fz[0].Set(2);  // leaves three supporters for gate 4
    std::vector<GateProfile*> Z{&z};
    std::vector<std::vector<GateFlags>*> FZ{&fz};
    TimeConsistencyTest(true, Z, FZ, 5, 8);
    EXPECT_TRUE(fz[4].Get(8));
    EXPECT_TRUE(fz[4].Get(10));
    EXPECT_EQ(z[4], 9.0);
  }
}

TEST(NewEvalStages, ClassLettersByScheme) {
  struct Case { int scheme; double speed, sigma; char letter; } cases[] = {
      {0, 19.96, 0.5, 'D'}, {1, 19.96, 0.5, 'D'}, {2, 19.96, 0.5, 'D'}, {3, 19.96, 0.5, 'D'}, {4, 19.96, 0.5, 'D'},
      {0, 5.0, 0.01, 'D'},  {0, 5.0, 50.0, 'D'},  {0, 1.0, 0.3, 'F'},   {0, 15.0, 0.3, 'A'},
      {4, 2.0, 0.7, 'A'},   {4, 2.0, 0.6, 'B'},   {4, 2.0, 0.3, 'D'},   {4, 2.0, 0.1, 'F'},   {1, 5.0, 0.7, 'B'},
  };
  for (const auto& c : cases) {
    Bare b(600, c.scheme);
    CycleProfiles& P = b.C->Profiles();
    P.windSpeed = MissingProfile(kGates);
    P.sigma[kVertical] = MissingProfile(kGates);
    P.windSpeed[3] = c.speed;
    P.sigma[kVertical][3] = c.sigma;
    P.windSpeed[4] = c.speed;  // no sigma: no letter
    ClassLetterStage(*b.ev, b.slot);
    EXPECT_EQ(P.classLetters[3], c.letter) << c.scheme << " " << c.speed << " " << c.sigma;
    EXPECT_EQ(P.classLetters[4], ' ');
  }
}

TEST(NewEvalStages, LayerThresholdWithAndWithoutPreviousMedians) {
  Bare b;
  // Backscatter falls by 12 dB between gates 6 and 8: half the difference is 6 dB, below
  // the threshold of 8 on its own, above it (x sqrt 5) once previous medians exist.
  BackscatterGeneration gen;
  gen.gates = kGates;
  gen.rows[0] = MissingProfile(kGates);
  for (int g = 0; g < kGates; ++g) gen.rows[0][size_t(g)] = g < 7 ? 60.0 : 48.0;
  b.ev->PushBackscatter(gen);
  ASSERT_TRUE(b.ev->PreviousMedians(0).empty());
  LayerStage(*b.ev, b.slot);
  const GateProfile& L = b.C->Profiles().layerCount;
  for (int g = 0; g < kGates; ++g) EXPECT_EQ(L[size_t(g)], 0.0) << g;
  ASSERT_FALSE(b.ev->PreviousMedians(0).empty());
  LayerStage(*b.ev, b.slot);
  int layers = 0;
  for (int g = 0; g < kGates; ++g) layers += L[size_t(g)] > 0.0;
  EXPECT_GT(layers, 0);
  for (int g : {0, 1, 2, 3, 11, 12, 13, 14, 15}) EXPECT_EQ(L[size_t(g)], 0.0) << g;
}

TEST(NewEvalStages, BackscatterCorrectsRangeAndVolumeAndKeepsFourGenerations) {
  const WindProfile wind = [](double) { return FromDirection(5.0, 0.0); };
  auto ev = MakeEvaluator();
  ProfileCycle* C = nullptr;
  for (uint32_t t = 1; t <= 5; ++t) C = Feed(*ev, MakeCycle(t * 600, wind));
  const CycleProfiles& P = C->Profiles();
  const NewEvalSettings& S = C->Settings();
  for (int g : {0, 7, 15}) {
    const double range = 2.0 * C->Height(g) / S.c / std::cos(S.zenith[0][1]);
    EXPECT_NEAR(P.backscatter[0][1][size_t(g)], P.signalLevel[0][1][size_t(g)] + 20.0 * std::log10(range), 1e-9);
  }
  for (const BackscatterGeneration& gen : ev->BackscatterHistory()) {
    EXPECT_EQ(gen.gates, kGates);
    EXPECT_EQ(gen.rows[0].size(), size_t(kGates));
    EXPECT_TRUE(gen.rows[1].empty());
  }
  EXPECT_EQ(ev->BackscatterHistory()[0].rows[0], P.backscatter[0][kVertical]);
}

// ---- The whole averaged evaluation ----------------------------------------------------------

// The station of the synthetic spectra, every interval through the averaged driver with the
// new evaluation and its stages.
class AveragedNew : public ::testing::Test {
 protected:
  void SetUp() override {
    synth::DefaultStation(setup);
    ClassicSettings& cs = setup.ctx.settings;
    // The temperature at which the evaluation's sound speed is the scene's.
    cs.AmbientTemperature = (340.0 / 20.063) * (340.0 / 20.063) - 273.15;
    setup.ctx.EvaluatedOnce = 1;  // the ring supplies the time shear: no previous block read
    setup.ctx.NewEvalPastSteps = 2;
    for (int a = 0; a < kAntennaCount; ++a) {
      antennas[a].active = a < 5 ? 1 : 0;
      antennas[a].vol = 4095;
    }
    evaluation.Bind(antennas);
  }

  // One interval of the given wind; the record written, or null. The antennas in `deaf`
  // receive nothing.
  const ResultRecord* Interval(uint32_t time, const synth::Wind& wind, std::vector<int> deaf = {}) {
    synth::FillScene(setup, 0, wind);
    for (int a : deaf)
      for (int r = 0; r < kGateCount; ++r) synth::EmptyGate(SpectraStateBlock(*setup.state, 0, a).gate[r]);
    for (int a = 0; a < 5; ++a) {
      SpectraBlock& b = SpectraStateBlock(*setup.state, 0, a);
      for (double& x : b.noise) x = 1000.0;  // a noise floor under the echoes
      for (int r = kNoiseRecord1; r < kRecordCount; ++r)
        for (int l = 0; l < kLineCount; ++l) b.gate[r].mean[l] = 1000.0;
    }
    setup.state->time = time;
    return EvalAverageNew(*setup.state, setup.ctx, evaluation) == 1 ? setup.aveRing->current : nullptr;
  }

  synth::Setup setup;
  AntennaRecord antennas[kAntennaCount] = {};
  NewEvaluation evaluation{NewEvalDefaultStages};
};

TEST_F(AveragedNew, RecordsCarryTheWindOfTheScene) {
  const int G = NewEvalGateCount(setup.ctx.settings.min_height, setup.ctx.settings.max_height,
                                 setup.ctx.settings.step);
  ASSERT_GT(G, 3);
  struct Case { double speed, from; } cases[] = {{6.0, 0.0}, {9.0, 135.0}, {4.0, 250.0}};
  uint32_t t = 1700000000;
  for (const auto& c : cases) {
    const synth::Wind wind{-c.speed * std::sin(c.from * kPi / 180.0), -c.speed * std::cos(c.from * kPi / 180.0), 0.0};
    const ResultRecord* R = nullptr;
    for (int i = 0; i < 3; ++i) {
      t += 600;
      R = Interval(t, wind);
      ASSERT_NE(R, nullptr);
    }
    for (int g = 0; g < G; ++g) {
      EXPECT_NEAR(R->speed.values[g], c.speed, 0.5) << c.from << " gate " << g;
      EXPECT_LT(AngleDiff(R->direction.values[g], c.from), 5.0) << c.from << " gate " << g << " "
                                                                  << R->direction.values[g];
      EXPECT_NEAR(R->vector[2].values[g], 0.0, 0.2);
    }
  }
}

TEST_F(AveragedNew, OneLineOfBeamsGivesMissingDirectionInTheRecord) {
  // Antennas 1 and 4 (east and west) hear nothing; 0 and 3 look along one line.
  const synth::Wind wind{-3.0, -4.0, 0.0};
  const ResultRecord* R = nullptr;
  for (uint32_t t = 1; t <= 2; ++t) R = Interval(1700000000 + 600 * t, wind, {1, 4});
  ASSERT_NE(R, nullptr);
  const int G = NewEvalGateCount(setup.ctx.settings.min_height, setup.ctx.settings.max_height,
                                 setup.ctx.settings.step);
  for (int g = 0; g < G; ++g) {
    EXPECT_EQ(R->speed.values[g], MISSING_VALUE) << g;
    EXPECT_EQ(R->direction.values[g], MISSING_VALUE) << g;  // not 0 degrees
    EXPECT_EQ(R->vector[0].values[g], MISSING_VALUE) << g;
    EXPECT_NE(R->radial[0].values[g], MISSING_VALUE) << g;
  }
}


TEST(NewEvalStagesTruth, AHumWhoseReachHoldsTheFittedCentreTakesTheVelocity) {
  // A switching tone beside antenna 0's echo (near line 14.3), spread over the reference's
  // lines as the window spreads it (a Gaussian of 0.68 lines in power), the gates hearing 0.85
  // of what the reference holds, so that the subtraction carves the echo's flank on the
  // tone's side. Its lines that outweigh the echo are no echo, and the peak left over leans
  // away from the tone, its highest point two points off the tone's: the fit read the beam's
  // velocity 0.9-1.1 m/s off. Where the fitted centre lies within two lines of such a line the
  // beam gives no velocity (flags 2 and 9); a tone two and a half lines off leaves it.
  struct ToneCase {
    double line;   // the tone's frequency, in lines of the reference
    double share;  // its power over the echo's peak, in the reference
    bool velocity;
  };
  const ToneCase cases[] = {
      {12.6, 16.0, false},
      {12.9, 4.0, false},
      {12.9, 8.0, false},
      {13.2, 4.0, false},
      {11.8, 8.0, true},
  };
  const WindProfile wind = [](double) { return FromDirection(6.0, 125.0); };
  const double along = -wind(0.0).v;  // antenna 0's velocity on the horizontal axis
  for (const ToneCase& c : cases) {
    SCOPED_TRACE("tone at line " + std::to_string(c.line) + ", " + std::to_string(c.share) + " times the peak");
    auto ev = MakeEvaluator();
    ProfileCycle* C = FeedChangedCycles(*ev, wind, [&](uint32_t, int a, SpectraMatrix& m) {
      if (a == 0)
        AddTone(m, c.share, c.line, [](double tone, double e, bool gate) { return e + (gate ? 0.85 * tone : tone); });
    });
    ASSERT_NE(C, nullptr);
    const CycleProfiles& P = C->Profiles();
    for (int g = 1; g < kGates - 1; ++g) {
      SCOPED_TRACE("gate " + std::to_string(g));
      const double v = P.beamVelocity[0][size_t(g)];
      if (c.velocity) {
        EXPECT_NEAR(v, along, 0.2);
      } else {
        EXPECT_EQ(v, MISSING_VALUE) << "read " << v << " against " << along;
        EXPECT_TRUE(P.flags[0][size_t(g)].Get(2) && P.flags[0][size_t(g)].Get(9));
      }
    }
  }
}


TEST(NewEvalStagesTruth, ATonePingsHearInTurnIsNoSteadyOneThoughItsLevelHolds) {
  // A tone at two and a half times antenna 0's echo peak, on the peak's top line, at the same
  // level in the reference of every interval. Steady by its level, the reference takes it away
  // (the gates heard it whole) and the beam keeps its velocity. Where the noise records show it
  // scattering from spectrum to spectrum by more than its power (a tone the pings hear one
  // time in three, at the same phases of its cycle in each interval), it comes and goes, and
  // on the peak it takes the beam's velocity (flags 2 and 9).
  struct ScatterCase {
    const char* name;
    double scatter;  // the noise records' spread from spectrum to spectrum, of each line's mean
    bool velocity;
  };
  const ScatterCase cases[] = {
      {"scatter unknown", -1.0, true},
      {"steady", 0.02, true},
      {"heard one ping in three", 1.4, false},
  };
  const WindProfile wind = [](double) { return FromDirection(6.0, 125.0); };
  const double along = -wind(0.0).v;
  for (const ScatterCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = MakeEvaluator();
    ProfileCycle* C = FeedChangedCycles(*ev, wind, [&](uint32_t, int a, SpectraMatrix& m) {
      for (int r = 0; r < kGates + 2 && a == 0; ++r)
        m[r][14] = 10.0 * std::log10(std::pow(10.0, m[r][14] / 10.0) + 2.5e3);
    }, [&](uint32_t, int a, ProfileCycle& cycle) {
      if (a == 0 && c.scatter >= 0.0) {
        double share[kNewEvalLines];
        for (double& x : share) x = 0.02;
        share[14] = c.scatter;
        cycle.SetReferenceScatter(a, 0, share);
      }
    });
    ASSERT_NE(C, nullptr);
    const CycleProfiles& P = C->Profiles();
    for (int g = 1; g < kGates - 1; ++g) {
      SCOPED_TRACE("gate " + std::to_string(g));
      const double v = P.beamVelocity[0][size_t(g)];
      if (c.velocity) {
        EXPECT_NEAR(v, along, 0.15);
      } else {
        EXPECT_EQ(v, MISSING_VALUE) << "read " << v << " against " << along;
        EXPECT_TRUE(P.flags[0][size_t(g)].Get(2) && P.flags[0][size_t(g)].Get(9));
      }
    }
  }
}

TEST(NewEvalStagesTruth, APeakBesideAToneIsFittedOnItsLinesWithTheOtherBeamsWidth) {
  // A switching tone (the gates hearing 0.85 of what the reference holds) on the line beside an
  // inclined beam's highest echo line, on the side of the peak's other top line where there
  // is one: the tone takes that line and the flank behind it. Where the other inclined beams
  // stand clear of tones their peaks give the width, the peak is fitted on the lines the tone
  // leaves, and the velocity is the wind's along the beam; on the resampled spectrum the beam
  // gave none. Where every inclined beam has such a tone no width is known, and the beam
  // gives no velocity (flags 2 and 9). From one flank the fit is less sure than from the
  // whole peak: 0.16 m/s on the horizontal axis here (0.06 m/s along the beam), within the
  // tolerance of a fit beside a tone.
  struct WidthCase {
    const char* name;
    bool everyBeam;  // the tone beside the peak of every inclined beam, not antenna 0's only
    bool velocity;
  };
  const WidthCase cases[] = {
      {"the other beams clear", false, true},
      {"a tone beside every beam", true, false},
  };
  const WindProfile wind = [](double) { return FromDirection(6.0, 125.0); };
  const double along = -wind(0.0).v;
  for (const WidthCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = MakeEvaluator();
    ProfileCycle* C = FeedChangedCycles(*ev, wind, [&](uint32_t t, int a, SpectraMatrix& m) {
      const double level = 4e3 * (t == 2 ? 1.15 : 1.0);
      if (a == 0 || (c.everyBeam && a != kVertical)) {
        int top = 0;
        for (int i = 1; i < 32; ++i)
          if (m[kGates / 2][i] > m[kGates / 2][top]) top = i;
        const int line = m[kGates / 2][top - 1] > m[kGates / 2][top + 1] ? top - 1 : top + 1;
        for (int r = 0; r < kGates + 2; ++r) {
          const double x = r < kGates ? 0.85 * level : level;
          m[r][line] = 10.0 * std::log10(std::pow(10.0, m[r][line] / 10.0) + x);
        }
      }
    });
    ASSERT_NE(C, nullptr);
    const CycleProfiles& P = C->Profiles();
    for (int g = 1; g < kGates - 1; ++g) {
      SCOPED_TRACE("gate " + std::to_string(g));
      const double v = P.beamVelocity[0][size_t(g)];
      if (c.velocity) {
        EXPECT_NEAR(v, along, 0.2);
        EXPECT_FALSE(P.flags[0][size_t(g)].Get(2));
      } else {
        EXPECT_EQ(v, MISSING_VALUE) << "read " << v << " against " << along;
        EXPECT_TRUE(P.flags[0][size_t(g)].Get(2) && P.flags[0][size_t(g)].Get(9));
      }
    }
  }
}

TEST(NewEvalStagesTruth, ASteadyToneOnOneFlankOfThePeakTakesTheVelocity) {
  // A steady tone beside antenna 0's echo (near line 14.3), spread over the reference's lines
  // as the window spreads it. The tone's and the echo's cross term carves or lifts the lines
  // between the tone and the echo, at random, by about 0.3 times the root of the tone's and
  // the echo's power there over an interval (one standard deviation); the gates here hear the
  // tone carved by that much at every line. Far above the echo that carves the peak's flank
  // on the tone's side, and the fitted centre leans away from the tone by more than the hum
  // lines' reach. Where a tone ten times the echo's peak stands within three
  // lines of the fitted centre, on one flank only, the beam gives no velocity (flags 2 and 9);
  // a weaker or farther tone leaves the velocity, and it is the echo's.
  struct ToneCase {
    double line;   // the tone's frequency, in lines of the reference
    double share;  // its power over the echo's peak, in the reference
    bool velocity;
  };
  // Without the rule the first four read 0.67, 0.77, 0.56 and 0.2 m/s off, away from the tone.
  const ToneCase cases[] = {
      {16.5, 20.0, false}, {17.0, 200.0, false}, {17.5, 1000.0, false}, {11.0, 200.0, false},
      {18.0, 20.0, true},  {18.5, 50.0, true},   {10.5, 50.0, true},
  };
  const WindProfile wind = [](double) { return FromDirection(6.0, 125.0); };
  const double along = -wind(0.0).v;  // antenna 0's velocity on the horizontal axis
  for (const ToneCase& c : cases) {
    SCOPED_TRACE("tone at line " + std::to_string(c.line) + ", " + std::to_string(c.share) + " times the peak");
    auto ev = MakeEvaluator();
    ProfileCycle* C = FeedChangedCycles(*ev, wind, [&](uint32_t, int a, SpectraMatrix& m) {
      if (a == 0)
        AddTone(m, c.share, c.line, [](double tone, double e, bool gate) {
          return e + (gate ? std::max(0.0, tone - 0.3 * std::sqrt(tone * e)) : tone);
        });
    });
    ASSERT_NE(C, nullptr);
    const CycleProfiles& P = C->Profiles();
    for (int g = 1; g < kGates - 1; ++g) {
      SCOPED_TRACE("gate " + std::to_string(g));
      const double v = P.beamVelocity[0][size_t(g)];
      if (c.velocity) {
        EXPECT_NEAR(v, along, 0.2);
      } else {
        EXPECT_EQ(v, MISSING_VALUE) << "read " << v << " against " << along;
        EXPECT_TRUE(P.flags[0][size_t(g)].Get(2) && P.flags[0][size_t(g)].Get(9));
      }
    }
  }
}

TEST(NewEvalStagesTruth, ASteadyToneOnThePeakWeighsItsLinesDown) {
  // A steady tone on or beside antenna 0's echo peak (near line 14.3), below the share that
  // makes its lines hum lines, spread over the reference's lines as the window spreads it.
  // The tone and the echo add as fields: the reference takes the tone's power away, but their
  // cross term, with the echo's random phase, leaves each line of each gate carved or lifted
  // at random, by 0.3 times the root of the tone's and the echo's power there over an
  // interval's 24 spectra (one standard deviation), as on the simulator. The lines the tone
  // stands on are weighed down by that scatter, and the velocity stays the echo's. Without the
  // weights (the peak taken as it stands) the beam read up to 0.45 m/s off.
  struct ToneCase {
    double line;    // the tone's frequency, in lines of the reference
    double share;   // its power over the echo's peak, in the reference
    uint32_t seed;  // of the cross term's draws
  };
  const ToneCase cases[] = {
      {14.0, 1.0, 1}, {14.0, 3.0, 1}, {15.0, 1.0, 1}, {15.0, 3.0, 1}, {13.0, 3.0, 1},
      {14.0, 1.0, 2}, {14.0, 3.0, 2}, {15.0, 1.0, 2}, {15.0, 3.0, 2}, {13.0, 3.0, 2},
  };
  const WindProfile wind = [](double) { return FromDirection(6.0, 125.0); };
  const double along = -wind(0.0).v;  // antenna 0's velocity on the horizontal axis
  for (const ToneCase& c : cases) {
    SCOPED_TRACE("tone at line " + std::to_string(c.line) + ", " + std::to_string(c.share) + " times the peak, seed " +
                 std::to_string(c.seed));
    // Standard normal draws (Box-Muller on a fixed generator, the same on every platform).
    std::mt19937 gen(c.seed);
    auto normal = [&gen] {
      const double u1 = (double(gen()) + 1.0) / 4294967297.0, u2 = double(gen()) / 4294967296.0;
      return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
    };
    auto ev = MakeEvaluator();
    ProfileCycle* C = FeedChangedCycles(*ev, wind, [&](uint32_t, int a, SpectraMatrix& m) {
      if (a == 0)
        AddTone(m, c.share, c.line, [&normal](double tone, double e, bool gate) {
          const double x = gate ? normal() * std::sqrt(2.0 * tone * e / 24.0) : 0.0;
          return std::max(1e-3, e + tone + x);
        });
    });
    ASSERT_NE(C, nullptr);
    const CycleProfiles& P = C->Profiles();
    int printed = 0;
    double worst = 0.0;
    for (int g = 1; g < kGates - 1; ++g) {
      SCOPED_TRACE("gate " + std::to_string(g));
      const double v = P.beamVelocity[0][size_t(g)];
      if (v == MISSING_VALUE) continue;
      ++printed;
      worst = std::max(worst, std::fabs(v - along));
      EXPECT_NEAR(v, along, 0.2);
    }
    std::printf("tone at %.1f, %.0f x peak, seed %u: %d gates, worst %.2f m/s\n", c.line, c.share, c.seed, printed,
                worst);
    EXPECT_GE(printed, kGates - 4);
  }
}

// A tone of the tests below: its frequency in lines of the reference, and its power over the
// echo's peak there.
struct ToneAt {
  double line;
  double share;
};

TEST(NewEvalStagesTruth, AFirstGateThatHoldsAHumLeavesTheWindowOfTheGatesAbove) {
  // A steady tone beside antenna 0's echo (near line 14.3), which the reference takes away in
  // every gate but the row's first: heard through a half-length window, that gate holds the
  // tone spread over twice the lines at half the top, and what the reference leaves of it
  // there stands on both sides of the tone's line. The first gate gives no velocity (flags 2
  // and 9); the gates above whose window reaches down to it (gates 1 and 2) leave it out and
  // read as gate 3, whose window does not reach it, and the wind's velocity. With it in their
  // window they read up to 0.2 m/s off, 0.04-0.13 m/s from gate 3.
  const ToneAt cases[] = {{16.5, 3.0}, {17.0, 3.0}, {11.0, 3.0}, {12.0, 3.0}, {10.5, 8.0}};
  const WindProfile wind = [](double) { return FromDirection(6.0, 125.0); };
  const double along = -wind(0.0).v;  // antenna 0's velocity on the horizontal axis
  for (const ToneAt& c : cases) {
    SCOPED_TRACE("tone at line " + std::to_string(c.line) + ", " + std::to_string(c.share) + " times the peak");
    auto ev = MakeEvaluator();
    ProfileCycle* C = FeedChangedCycles(*ev, wind, [&](uint32_t, int a, SpectraMatrix& m) {
      if (a != 0) return;
      const std::vector<double> first(m[0], m[0] + 32);
      AddTone(m, c.share, c.line, [](double tone, double e, bool) { return e + tone; });
      for (int i = 0; i < 32; ++i) {
        const double wide = 0.5e3 * c.share * std::exp(-(i - c.line) * (i - c.line) / (4.0 * 0.912));
        m[0][i] = 10.0 * std::log10(std::pow(10.0, first[size_t(i)] / 10.0) + wide);
      }
    });
    ASSERT_NE(C, nullptr);
    const CycleProfiles& P = C->Profiles();
    EXPECT_EQ(P.beamVelocity[0][0], MISSING_VALUE);
    EXPECT_TRUE(P.flags[0][0].Get(2) && P.flags[0][0].Get(9));
    const double clear = P.beamVelocity[0][3];
    ASSERT_NE(clear, MISSING_VALUE);
    for (int g = 1; g <= 2; ++g) {
      SCOPED_TRACE("gate " + std::to_string(g));
      const double v = P.beamVelocity[0][size_t(g)];
      EXPECT_NEAR(v, along, 0.15);
      EXPECT_NEAR(v, clear, 0.02);
    }
  }
}

TEST(NewEvalStagesTruth, APeakWhoseFitOnItsLinesFallsOnTheToneIsWithheld) {
  // A switching tone beside antenna 0's echo (near line 14.3), two to three times the echo's
  // peak in the reference, so that its top line is a hum line and the lines beside it are left
  // out of a fit on the lines; the gates heard a little more of it than the reference (1.15
  // times), so that the subtraction lifts the echo's flank there. The fit on the lines the
  // tone leaves puts the centre on a line the tone takes: no fit measures that peak, and the
  // beam gives no velocity (flags 2 and 9). The resampled fit that judged it instead read it
  // 0.28-0.54 m/s off.
  const ToneAt cases[] = {{12.1, 3.0}, {12.2, 2.3}, {12.2, 3.0}, {12.3, 2.3}, {12.3, 3.0}};
  const WindProfile wind = [](double) { return FromDirection(6.0, 125.0); };
  for (const ToneAt& c : cases) {
    SCOPED_TRACE("tone at line " + std::to_string(c.line) + ", " + std::to_string(c.share) + " times the peak");
    auto ev = MakeEvaluator();
    ProfileCycle* C = FeedChangedCycles(*ev, wind, [&](uint32_t t, int a, SpectraMatrix& m) {
      const double level = c.share * (t == 2 ? 1.15 : 1.0);
      if (a == 0)
        AddTone(m, level, c.line, [](double tone, double e, bool gate) { return e + (gate ? 1.15 * tone : tone); });
    });
    ASSERT_NE(C, nullptr);
    const CycleProfiles& P = C->Profiles();
    for (int g = 1; g < kGates - 1; ++g) {
      SCOPED_TRACE("gate " + std::to_string(g));
      EXPECT_EQ(P.beamVelocity[0][size_t(g)], MISSING_VALUE);
      EXPECT_TRUE(P.flags[0][size_t(g)].Get(2) && P.flags[0][size_t(g)].Get(9));
      // The opposite beam carries the direction: the wind stays the scene's.
      EXPECT_NEAR(P.windSpeed[size_t(g)], 6.0, 0.15);
      EXPECT_LT(AngleDiff(P.windDirection[size_t(g)], 125.0), 2.0);
    }
  }
}

TEST(NewEvalStagesTruth, ASwitchingToneBelowTheHumShareWeighsItsLinesDown) {
  // A switching tone beside antenna 0's echo (near line 14.3), up to twice the echo's peak in
  // the reference, so that no line of it is a hum line; the gates heard 0.85 of what the
  // reference holds, so that the subtraction carves the lines it stands on. What is left of
  // it comes and goes with the tone, and the fit on the lines weighs each line against it
  // (LineToneWeight): the velocity stays the echo's. Taken as they stood, those lines put the
  // beam 0.17-0.49 m/s off, away from the tone.
  const ToneAt cases[] = {{15.2, 1.4}, {15.6, 1.8}, {16.0, 1.4}, {16.4, 1.9}, {13.2, 1.4}, {12.4, 1.8}, {12.0, 1.4}};
  const WindProfile wind = [](double) { return FromDirection(6.0, 125.0); };
  const double along = -wind(0.0).v;  // antenna 0's velocity on the horizontal axis
  for (const ToneAt& c : cases) {
    SCOPED_TRACE("tone at line " + std::to_string(c.line) + ", " + std::to_string(c.share) + " times the peak");
    auto ev = MakeEvaluator();
    ProfileCycle* C = FeedChangedCycles(*ev, wind, [&](uint32_t t, int a, SpectraMatrix& m) {
      const double level = c.share * (t == 2 ? 1.05 : 1.0);
      if (a == 0)
        AddTone(m, level, c.line, [](double tone, double e, bool gate) { return e + (gate ? 0.85 * tone : tone); });
    });
    ASSERT_NE(C, nullptr);
    const CycleProfiles& P = C->Profiles();
    for (int g = 1; g < kGates - 1; ++g) {
      SCOPED_TRACE("gate " + std::to_string(g));
      const double v = P.beamVelocity[0][size_t(g)];
      EXPECT_NEAR(v, along, 0.15);
      EXPECT_FALSE(P.flags[0][size_t(g)].Get(2));
    }
  }
}

}  // namespace

}  // namespace neweval_stages_test
