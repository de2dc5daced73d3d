// The synthetic scenes through the signal steps: each beam's radial velocity and the RASS
// temperature come out as the scene made them.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "measuring/measure/eval_drivers.h"
#include "measuring/measure/tests/synth_echoes.h"

namespace synth_test {

namespace {

TEST(Synth, RadialVelocityIsPositiveTowardTheAntenna) {
  synth::Setup s;
  synth::DefaultStation(s);
  const synth::Wind wind{-3.0, -7.0, 0.25};  // from the north-north-east, rising
  synth::FillScene(s, 0, wind);
  auto r = std::make_unique<ResultRecord>();
  ResultRecordStart(*r, *s.state, 0, s.ctx);
  HeightRowFill(*r);
  for (int a = 0; a < 5; ++a) {
    MomentsCompute(*r, a, *s.state, 0, s.ctx);
    const double expected = synth::RadialToward(s.ctx, a, 0, wind);
    for (int l = 0; l <= 8; ++l) {
      EXPECT_NEAR(r->radial[a].values[l], expected, 0.05) << "antenna " << a << " level " << l;
      EXPECT_TRUE(LevelBitTest(r->radial[a].valid, l));
    }
  }
  // Antenna 0 looks north into a wind from the north: the air comes toward it.
  EXPECT_GT(r->radial[0].values[0], 2.0);
  // The vertical beam sees rising air moving away.
  EXPECT_LT(r->radial[2].values[0], 0.0);
}

class RassTruth : public ::testing::TestWithParam<double> {};

TEST_P(RassTruth, TemperatureOfTheSoundFront) {
  const double T = GetParam();  // degrees Celsius
  const double c = 20.05 * std::sqrt(T + 273.15);
  synth::Setup s;
  synth::DefaultStation(s);
  synth::FillScene(s, 0, {2.0, 2.0, 0.0}, c);
  s.ctx.output = nullptr;
  ResultRecord* R = EvalAverage(*s.state, 0, s.ctx);
  ASSERT_NE(R, nullptr);
  for (int l = 0; l <= 8; ++l) {
    SCOPED_TRACE("level " + std::to_string(l));
    ASSERT_FALSE(IsMissing(R->temperature.values[l]));
    EXPECT_NEAR(R->temperature.values[l], T, 1.0);
    EXPECT_NEAR(R->potentialTemperature.values[l] - R->temperature.values[l],
                0.009759999811649323 * R->heights.values[l], 1e-9);
    EXPECT_TRUE(LevelBitTest(R->temperature.valid, l));
  }
  EXPECT_TRUE(IsMissing(R->temperature.values[9]));
}

INSTANTIATE_TEST_SUITE_P(Temperatures, RassTruth, ::testing::Values(-25.0, 0.0, 14.41, 38.0));

TEST(Rass, SoundSpeedToTemperature) {
  synth::Setup s;
  synth::DefaultStation(s);
  auto r = std::make_unique<ResultRecord>();
  ResultRecordStart(*r, *s.state, 0, s.ctx);
  HeightRowFill(*r);
  ProfileRow& c = r->radial[kRassAntenna];
  ProfileRowSetMissing(c);
  c.values[0] = 340.0;  // at 40 m
  c.values[3] = 340.0;  // at 100 m
  r->power[kRassAntenna].done = r->width[kRassAntenna].done = c.done = 1;
  TemperatureFill(*r, *s.state, 0, s.ctx);
  PotentialTemperatureFill(*r, *s.state, 0, s.ctx);
  EXPECT_NEAR(r->temperature.values[0], 340.0 * 340.0 / 402.00250000000005 - 273.15, 1e-12);
  EXPECT_NEAR(r->temperature.values[0], 14.41, 0.01);
  EXPECT_NEAR(r->potentialTemperature.values[3] - r->temperature.values[3], 0.976, 1e-6);
  EXPECT_TRUE(IsMissing(r->temperature.values[1]));
  // Recomputed at every call: a changed sound speed shows at once.
  c.values[1] = 330.0;
  TemperatureFill(*r, *s.state, 0, s.ctx);
  EXPECT_FALSE(IsMissing(r->temperature.values[1]));
}

}  // namespace

}  // namespace synth_test
