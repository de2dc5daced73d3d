// Sensor conversions (Pt100 tone, LabJack channels) as tables, and the sensing pass against
// the simulated LabJack and against no device.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "measuring/station/messages.h"
#include "measuring/station/settings.h"
#include "measuring/measure/sensors.h"
#include "platform/clock/clock.h"
#include "sim/register.h"

namespace sensors_test {

// The simulator registers itself from above, as a program's main does.
[[maybe_unused]] static const bool kSimRegistered = (zx::sim::RegisterBackends(), true);

namespace {

constexpr double kRate = 44100.0;

// A stereo capture whose left channel carries a sine of f Hz (right channel silent).
std::vector<int16_t> Tone16(double f, double seconds, double amplitude) {
  size_t frames = static_cast<size_t>(kRate * seconds);
  std::vector<int16_t> v(2 * frames, 0);
  for (size_t i = 0; i < frames; ++i) {
    v[2 * i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * f * (i + 0.25) / kRate)));
  }
  return v;
}

std::vector<int32_t> Tone32(double f, double seconds, double amplitude) {
  size_t frames = static_cast<size_t>(kRate * seconds);
  std::vector<int32_t> v(2 * frames, 0);
  for (size_t i = 0; i < frames; ++i) {
    v[2 * i] = static_cast<int32_t>(std::lround(amplitude * std::sin(2 * M_PI * f * (i + 0.25) / kRate)));
  }
  return v;
}

SensorSums FreshSums() {
  SensorSums s;
  std::memset(&s, 0, sizeof s);
  s.levelMin = 20.0f;
  s.levelMax = -20.0f;
  return s;
}

TEST(Pt100, TemperatureOfFrequency) {
  struct Case {
    double f, t;
  } cases[] = {
      {3500.0, -3.524},    // 17.836 + 112.14 - 133.5
      {1000.0, -100.004},  // far below the plausible range
      {4166.7, 25.28},
      {0.0, -133.5},
  };
  for (const Case& c : cases) EXPECT_NEAR(Pt100Temperature(c.f), c.t, 0.005) << c.f;
}

TEST(Pt100, ToneCapturesGiveFrequencyAndTemperature) {
  struct Case {
    double f;
    int width;
    double expect_t;
    bool fault;
  } cases[] = {
      {3500.0, 2, -3.524, false},
      {3500.0, 4, -3.524, false},
      {4000.0, 2, 4000 * 4000 * 1.456e-6 + 0.03204 * 4000 - 133.5, false},
      {1000.0, 2, -100.004, true},  // implausible: a fault, but the level still counts
  };
  for (const Case& c : cases) {
    Pt100Tone tone;
    if (c.width == 2) {
      auto v = Tone16(c.f, 0.3, 12000);
      tone = Pt100Analyze(v.data(), v.size() / 2, 2, kRate);
    } else {
      auto v = Tone32(c.f, 0.3, 12000.0 * 65536.0);
      tone = Pt100Analyze(v.data(), v.size() / 2, 4, kRate);
    }
    ASSERT_TRUE(tone.valid) << c.f;
    EXPECT_NEAR(tone.frequency, c.f, 1.0) << c.f;
    // Mean |v| of the samples beyond a third of the peak: 0.7659 of a sine's amplitude;
    // 32-bit containers are scaled back to the 16-bit amplitude.
    EXPECT_NEAR(tone.amplitude, 0.7659 * 12000, 0.01 * 12000) << c.f;
    SensorSums sums = FreshSums();
    EXPECT_EQ(Pt100Accumulate(tone, sums), c.fault) << c.f;
    EXPECT_EQ(sums.levelCount, 1u);
    if (c.fault) {
      EXPECT_EQ(sums.temperatureCount[0], 0u);
    } else {
      ASSERT_EQ(sums.temperatureCount[0], 1u);
      EXPECT_NEAR(sums.temperatureSum[0], c.expect_t, 0.05) << c.f;
    }
  }
}

TEST(Pt100, MissingToneIsAFault) {
  struct Case {
    const char* what;
    std::vector<int16_t> capture;
  } cases[] = {
      {"silence", std::vector<int16_t>(2 * 13230, 0)},
      {"too few half periods", Tone16(100.0, 0.3, 12000)},  // 60 half periods
      {"empty", {}},
  };
  for (const Case& c : cases) {
    Pt100Tone tone = Pt100Analyze(c.capture.data(), c.capture.size() / 2, 2, kRate);
    EXPECT_FALSE(tone.valid) << c.what;
    SensorSums sums = FreshSums();
    EXPECT_TRUE(Pt100Accumulate(tone, sums)) << c.what;
    EXPECT_EQ(sums.levelCount, 0u) << c.what;
    EXPECT_EQ(sums.temperatureCount[0], 0u) << c.what;
  }
}

TEST(Pt100, LevelUpdatesMinimumAndMaximum) {
  // The Pt100 path feeds the level check too; without minimum and maximum every interval
  // would fail it.
  SensorSums sums = FreshSums();
  auto weak = Tone16(3500.0, 0.3, 9000);
  auto strong = Tone16(3500.0, 0.3, 15000);
  Pt100Tone t1 = Pt100Analyze(weak.data(), weak.size() / 2, 2, kRate);
  Pt100Tone t2 = Pt100Analyze(strong.data(), strong.size() / 2, 2, kRate);
  Pt100Accumulate(t1, sums);
  Pt100Accumulate(t2, sums);
  EXPECT_EQ(sums.levelCount, 2u);
  EXPECT_FLOAT_EQ(sums.levelMin, static_cast<float>(Pt100Level(t1.amplitude)));
  EXPECT_FLOAT_EQ(sums.levelMax, static_cast<float>(Pt100Level(t2.amplitude)));
  EXPECT_LT(sums.levelMin, sums.levelMax);
}

TEST(Sensors, MeasuredTemperatureChannels) {
  SensorConfig pt;
  pt.labjack = false;
  pt.tempSensors = 2;  // the setting's value in Pt100 mode; only the ambient is measured
  EXPECT_EQ(SensorMeasuredTemperatures(pt), 1);
  SensorConfig lj;
  lj.tempSensors = 3;
  EXPECT_EQ(SensorMeasuredTemperatures(lj), 3);
}

TEST(LabJack, VoltsToDegrees) {
  const double volt[3] = {2.7515, 3.0, 3.2515};
  const double temp[3] = {0.0, 24.85, 50.0};
  const double lin_x[3] = {1.0, 2.0, 3.0}, lin_y[3] = {10.0, 20.0, 30.0};
  const double sq_x[3] = {1.0, 2.0, 3.0}, sq_y[3] = {1.0, 4.0, 9.0};
  struct Case {
    const double* x;
    const double* y;
    double v, expect;
  } cases[] = {
      {volt, temp, 3.0, 24.85},  // the default lists' middle point
      {volt, temp, 2.7515, 0.0},
      {volt, temp, 3.2515, 50.0},
      {lin_x, lin_y, 2.5, 25.0},
      {sq_x, sq_y, 2.5, 6.25},   // a parabola is reproduced exactly
      {sq_x, sq_y, 4.0, 16.0},   // also beyond the points
      {sq_x, sq_y, 0.0, 0.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(LabJackTemperature(c.v, c.x, c.y), c.expect, 1e-9) << c.v;
}

TEST(LabJack, SupplyVoltage) {
  const double dc[3] = {0.0, 5.0, 10.0}, table[3] = {0.0, 5.0, 10.0};
  const double dc2[3] = {1.0, 2.0, 3.0}, table2[3] = {10.0, 12.0, 14.0};
  struct Case {
    const double* dc;
    const double* table;
    double v, expect;
  } cases[] = {
      {dc, table, 7.3, 7.3},
      {dc, table, -0.01, 0.0},  // below the table: no supply
      {dc2, table2, 0.99, 0.0},
      {dc2, table2, 1.0, 10.0},
      {dc2, table2, 2.5, 13.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(LabJackSupplyVoltage(c.v, c.dc, c.table), c.expect, 1e-9) << c.v;
}

TEST(LabJack, Channels) {
  const int temp[5] = {7, 8, 6, 5, 4};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(LabJackTemperatureChannel(i), temp[i]);
  EXPECT_EQ(LabJackVoltageChannel(0), 3);
  EXPECT_EQ(LabJackVoltageChannel(1), 2);
}

TEST(LabJack, AccumulateReadings) {
  SensorConfig cfg;
  cfg.tempSensors = 4;
  cfg.voltages = 2;
  cfg.dcTable[1][0] = 1.0;  // channel 2 reads nothing below 1 V
  struct Case {
    const char* what;
    LabJackReadings r;
    bool fault;
    uint32_t counts[4];
    float ambient;
    uint32_t level;
    int32_t volt_counts[2];
  };
  LabJackReadings good;
  good.sum[0] = 30.0;  good.count[0] = 10;  // 3.0 V: 24.85 degC
  good.sum[1] = -2.5;  good.count[1] = 10;  // level -0.25
  good.sum[2] = 3.2515 * 10; good.count[2] = 10;   // 50 degC: accepted (limit 100)
  good.sum[3] = 4.0 * 10;    good.count[3] = 10;   // far above 100 degC: dropped silently
  good.sum[4] = 0.0;   good.count[4] = 0;
  good.voltSum[0] = 120.0; good.voltCount[0] = 10;
  good.voltSum[1] = 5.0;   good.voltCount[1] = 10;  // 0.5 V below the table: 0.0 counted
  LabJackReadings no_ambient = good;
  no_ambient.count[0] = 0;
  LabJackReadings hot = good;
  hot.sum[0] = 3.6 * 10;  // above 50 degC
  Case cases[] = {
      {"good", good, false, {1, 1, 0, 0}, 24.85f, 1, {1, 1}},
      {"no ambient", no_ambient, true, {0, 1, 0, 0}, 0.0f, 1, {1, 1}},
      {"ambient too hot", hot, true, {0, 1, 0, 0}, 0.0f, 1, {1, 1}},
  };
  for (const Case& c : cases) {
    SensorSums sums = FreshSums();
    double vs[2] = {0, 0};
    int32_t vc[2] = {0, 0};
    EXPECT_EQ(LabJackAccumulate(cfg, c.r, sums, vs, vc), c.fault) << c.what;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(sums.temperatureCount[i], c.counts[i]) << c.what << " " << i;
    EXPECT_NEAR(sums.temperatureSum[0], c.ambient, 1e-4) << c.what;
    EXPECT_NEAR(sums.temperatureSum[1], 50.0, 1e-4) << c.what;
    EXPECT_EQ(sums.levelCount, c.level) << c.what;
    EXPECT_FLOAT_EQ(sums.levelMin, -0.25f);
    EXPECT_FLOAT_EQ(sums.levelMax, -0.25f);
    EXPECT_EQ(vc[0], c.volt_counts[0]);
    EXPECT_EQ(vc[1], c.volt_counts[1]);
    EXPECT_NEAR(vs[0], 12.0, 1e-9);
    EXPECT_DOUBLE_EQ(vs[1], 0.0);
  }
}

TEST(LabJack, ListsWithEqualPointsGiveNoValue) {
  SensorConfig cfg;
  cfg.voltages = 1;
  cfg.voltList[1] = cfg.voltList[0];  // no polynomial through the ambient points
  cfg.dcTable[0][2] = cfg.dcTable[0][1];
  LabJackReadings r;
  r.sum[0] = 3.0;
  r.count[0] = 1;
  r.voltSum[0] = 7.0;
  r.voltCount[0] = 1;
  SensorSums sums = FreshSums();
  double vs[2] = {0, 0};
  int32_t vc[2] = {0, 0};
  EXPECT_TRUE(LabJackAccumulate(cfg, r, sums, vs, vc));  // ambient unknown: a fault
  EXPECT_EQ(sums.temperatureCount[0], 0u);
  EXPECT_EQ(vc[0], 0);  // not counted rather than a huge value in the mean
  EXPECT_EQ(vs[0], 0.0);
}

// ---- The sensing pass against a device --------------------------------------------------

std::vector<std::string> g_messages;
void Sink(int level, const char* line) {
  if (level == 6) g_messages.push_back(line);
}

class SensingPass : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sensors_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    std::ofstream(root_ + "/scene") << "ground_temperature 8.5\nlabjack ain 3 2.75\nlabjack ain 8 -0.25\n"
                                       "labjack io 0 1\n";
    setenv("ZARIX_SCENE", (root_ + "/scene").c_str(), 1);
    zx::ClockConfigure(zx::ClockMode::kSimulated, 0, 1'000'000'000'000);
    sums_ = FreshSums();
    m_ = &MeasurementRecordFresh();
    m_->SensorSumsInUse = &sums_;
    service_settings::TempSensorLabJack = 1;
    service_settings::NmbTempSensors = 2;
    service_settings::NmbVoltages = 1;
    service_settings::DigitalInFlag = 1;
    parameter_set::service = 1;  // no error tool is started from a test
    g_messages.clear();
    LogMessageSetSink(Sink);
  }
  void TearDown() override {
    LogMessageSetSink(nullptr);
    m_->SensorSumsInUse = nullptr;
    service_settings::DigitalInFlag = 0;
    service_settings::NmbVoltages = 0;
    parameter_set::service = 0;
    unsetenv("ZARIX_LABJACK");
    std::filesystem::remove_all(root_);
  }
  std::string root_;
  SensorSums sums_;
  Measurement* m_ = nullptr;  // the record the passes add to
};

TEST_F(SensingPass, SimulatedLabJack) {
  setenv("ZARIX_LABJACK", "sim", 1);
  SensorSample(*m_, nullptr, 0, 2, kRate);
  ASSERT_EQ(sums_.temperatureCount[0], 1u);
  EXPECT_NEAR(sums_.temperatureSum[0], 8.5, 0.05);  // the scene's ground temperature
  EXPECT_EQ(sums_.levelCount, 1u);
  EXPECT_NEAR(sums_.levelSum, -0.25, 1e-4);
  EXPECT_EQ(m_->VoltageCounts[0], 1);
  EXPECT_NEAR(m_->VoltageSums[0], 2.75, 1e-4);
  EXPECT_EQ(m_->DigitalInputs[0], 1u);  // IO0 high, latched
  EXPECT_EQ(m_->SensorFaultCount, 0);
  EXPECT_TRUE(g_messages.empty());
}

// Without a device every reading fails. The LabJack backend is chosen once per process, so
// this runs in a fresh process of its own.
TEST_F(SensingPass, NoDeviceCountsFaultsAndReportsSome) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("ZARIX_LABJACK", "none", 1);
  auto body = [this] {
    for (int i = 0; i < 5; ++i) SensorSample(*m_, nullptr, 0, 2, kRate);
    bool ok = m_->SensorFaultCount == 5 && g_messages.size() == 3;  // the first three faults only
    for (const std::string& m : g_messages) ok = ok && m.find("Temperature sensor defective") != std::string::npos;
    ok = ok && sums_.temperatureCount[0] == 0 && sums_.levelCount == 0 && m_->VoltageCounts[0] == 0 && m_->DigitalInputs[0] == 0;
    std::fprintf(stderr, "faults %d messages %zu\n", m_->SensorFaultCount, g_messages.size());
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "faults 5 messages 3");
}

TEST_F(SensingPass, FaultReportsEvery3600thAfterTheFirstThree) {
  g_messages.clear();
  m_->SensorFaultCount = 3597;
  for (int i = 0; i < 6; ++i) SensorFaultReport(*m_);  // 3598 .. 3603
  EXPECT_EQ(g_messages.size(), 1u);                  // 3600 only
}

TEST_F(SensingPass, Pt100PassUsesTheCapture) {
  service_settings::TempSensorLabJack = 0;
  auto v = Tone16(3500.0, 0.3, 12000);
  SensorSample(*m_, v.data(), v.size() / 2, 2, kRate);
  ASSERT_EQ(sums_.temperatureCount[0], 1u);
  EXPECT_NEAR(sums_.temperatureSum[0], -3.524, 0.05);
  EXPECT_EQ(m_->SensorFaultCount, 0);
  auto low = Tone16(1000.0, 0.3, 12000);
  SensorSample(*m_, low.data(), low.size() / 2, 2, kRate);
  EXPECT_EQ(m_->SensorFaultCount, 1);
  EXPECT_EQ(sums_.levelCount, 2u);
  service_settings::TempSensorLabJack = 1;
}

}  // namespace

}  // namespace sensors_test
