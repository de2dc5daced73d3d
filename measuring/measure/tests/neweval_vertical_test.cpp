// The new evaluation with a vertical wind: the oblique beams' Doppler velocities carry
// cos(zenith) x w, which must come off before their horizontal parts are taken, so that
// the radial velocities it reports and the wind from beams without opposite partners are
// those of the air.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "measuring/measure/neweval_stages.h"

namespace neweval_vertical_test {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kXmit = 2000.0;
constexpr double kZenith = 20.0 * kPi / 180.0;
constexpr int kGates = 16;
constexpr int kVertical = 2;
constexpr double kU = 3.0, kV = -4.0, kW = 0.5;  // m/s east, north, up
const double kAzimuth[5] = {0.0, 90.0, 0.0, 180.0, 270.0};

NewEvalSettings Station(uint32_t time) {
  NewEvalSettings s;
  s.time = time;
  s.ave_time = 600;
  s.min_height = 40.0;
  s.max_height = 360.0;
  s.step = 20.0;
  s.T = 15.0;
  for (int a = 0; a < 5; ++a) {
    s.azimuth[a] = kAzimuth[a] * kPi / 180.0;
    s.volume[a] = 4095.0;
    s.axisCentre[0][a] = kXmit;
    s.zenith[0][a] = a == kVertical ? 0.0 : kZenith;
  }
  s.xmitFrequency[0] = kXmit;
  s.lineSpan[0] = 256.0;
  return s;
}

// Velocity toward antenna a of the air moving with (kU, kV, kW).
double Toward(const NewEvalSettings& S, int a) {
  const double z = S.zenith[0][a], az = S.azimuth[a];
  return -(kU * std::sin(z) * std::sin(az) + kV * std::sin(z) * std::cos(az) + kW * std::cos(z));
}

std::unique_ptr<ProfileCycle> MakeCycle(uint32_t time, const std::vector<int>& beams) {
  auto S = std::make_shared<const NewEvalSettings>(Station(time));
  auto C = std::make_unique<ProfileCycle>(S);
  const double c = 20.063 * std::sqrt(S->T + 273.15);
  const ValueAxis axis(kXmit, S->lineSpan[0] / 32.0, 32);
  SpectraMatrix m;
  for (int a : beams) {
    for (auto& row : m)
      for (double& x : row) x = MISSING_VALUE;
    const double toward = Toward(*S, a);
    for (int g = 0; g < kGates; ++g) {
      for (int i = 0; i < 32; ++i) {
        const double vel = c * (axis.Value(i) - kXmit) / (axis.Value(i) + kXmit);
        m[g][i] = 10.0 * std::log10(2.0 + 1e3 * std::exp(-(vel - toward) * (vel - toward) / (2.0 * 0.64)));
      }
    }
    for (int r = kGates; r < kGates + 2; ++r)
      for (int i = 0; i < 32; ++i) m[r][i] = 10.0 * std::log10(2.0);
    EXPECT_EQ(C->Ingest(a, kXmit, m), 0);
  }
  for (int a = 0; a < 5; ++a) C->Profiles().feedFlags[0][a].assign(size_t(C->GateCount() + 2), GateFlags());
  return C;
}

ProfileCycle* Evaluate(NewEvaluator& ev, const std::vector<int>& beams) {
  ProfileCycle* out = nullptr;
  for (uint32_t t = 1; t <= 3; ++t) {
    auto c = MakeCycle(t * 600, beams);
    EXPECT_EQ(ev.Add(c), 0);
    EXPECT_GE(ev.NextReady(out), 0);
  }
  return out;
}

TEST(NewEvalVerticalWind, RadialVelocitiesAreThoseOfTheAir) {
  NewEvaluator ev(2, 0, 2, 2, 4, 0, 1, NewEvalDefaultStages);
  ProfileCycle* C = Evaluate(ev, {0, 1, 2, 3, 4});
  ASSERT_NE(C, nullptr);
  const CycleProfiles& P = C->Profiles();
  for (int a = 0; a < 5; ++a) {
    const double want = Toward(C->Settings(), a);
    ASSERT_EQ(int(P.radialVelocity[0][a].size()), kGates) << a;
    for (int g = 0; g < kGates; ++g) {
      EXPECT_NEAR(P.radialVelocity[0][a][size_t(g)], want, 0.1) << "antenna " << a << " gate " << g;
    }
  }
  for (int g = 0; g < kGates; ++g) EXPECT_NEAR(P.w[size_t(g)], kW, 0.1) << g;
}

TEST(NewEvalVerticalWind, BeamsWithoutOppositePartnersGiveTheHorizontalWind) {
  NewEvaluator ev(2, 0, 2, 2, 4, 0, 1, NewEvalDefaultStages);
  ProfileCycle* C = Evaluate(ev, {0, 1, 2});  // north, east and vertical only
  ASSERT_NE(C, nullptr);
  const CycleProfiles& P = C->Profiles();
  ASSERT_EQ(int(P.u.size()), kGates);
  for (int g = 0; g < kGates; ++g) {
    EXPECT_NEAR(P.u[size_t(g)], kU, 0.2) << g;
    EXPECT_NEAR(P.v[size_t(g)], kV, 0.2) << g;
    EXPECT_NEAR(P.windSpeed[size_t(g)], 5.0, 0.2) << g;
  }
}

}  // namespace

}  // namespace neweval_vertical_test
