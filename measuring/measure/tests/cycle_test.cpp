// MeasureThread on the instrument simulator: whole intervals measured through the real
// driver (relays, pulses, captures) against scenes with a known atmosphere.
//
// The simulator and the clock are chosen once per process, so each scenario runs in a
// child process of its own (a death test in the "threadsafe" style re-runs this program);
// the child checks what it saw and exits 0, or prints what was wrong and exits 1.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Source/REGISTRY.h"
#include "measuring/station/messages.h"
#include "measuring/station/settings.h"
#include "measuring/station/store_writer.h"
#include "measuring/control/keywords.h"
#include "measuring/control/setting_commands.h"
#include "measuring/measure/beam_measure.h"
#include "measuring/measure/cycle.h"
#include "measuring/measure/result.h"
#include "measuring/measure/driver.h"
#include "measuring/measure/measure_thread.h"
#include "platform/registry/registry.h"
#include "platform/sound/sound.h"
#include "sim/instrument.h"
#include "sim/scene.h"
#include "sim/register.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_support.h"

namespace cycle_test {

// The simulator registers itself from above, as a program's main does.
[[maybe_unused]] static const bool kSimRegistered = (zx::sim::RegisterBackends(), true);

namespace {

constexpr double kTone = 2000.0;
constexpr double kDeg = M_PI / 180.0;

// ---- What the child records (hooks run on MeasureThread, the checks on the test thread).

struct GateSeen {
  int peak = 0;
  int percentage = 0;
  double ratio = 0;
  uint16_t status = 0;
};

struct IntervalSeen {
  GateSeen gate[5][kGateCount];
  int dc[5] = {};
  double lineHz[5] = {};
  double tone[5] = {};
  uint32_t beams[5] = {};
  int echoesSeen = 0;
  double soundSpeed = 0;
  // The averaged record's speed at 100 m when this interval's evaluation wrote one, else NaN.
  double speed100 = NAN;
};

std::mutex g_mu;
std::vector<IntervalSeen> g_intervals;
std::vector<std::string> g_lines;
std::vector<uint32_t> g_reports;
std::atomic<int> g_evaluated{0};
std::atomic<int> g_echoes{0};
std::atomic<int> g_changeAt{-1};
std::atomic<int> g_fatal{0};
std::atomic<pid_t> g_measureTid{0};  // MeasureThread's, from its scheduler tick
std::string g_root;
std::ostringstream g_fail;

void Fail(const std::string& what) { g_fail << what << "\n"; }

void OnEvaluated() {
  const Measurement& m = MeasurementRecord();  // called on MeasureThread, the record's owner
  IntervalSeen seen;
  for (int a = 0; a < 5; ++a) {
    const SpectraBlock& b = SpectraStateBlock(m.AveState, 0, a);
    for (int g = 0; g < kGateCount; ++g) {
      seen.gate[a][g] = {b.gate[g].peakLine, b.gate[g].percentage, b.gate[g].peakRatio, b.gate[g].status};
    }
    seen.dc[a] = m.BeamDerived[a].dcLine;
    seen.lineHz[a] = m.BeamDerived[a].frequencyStep32 / 32.0;
    seen.tone[a] = m.BeamDerived[a].toneFrequency[0];
    seen.beams[a] = m.AveSums.antenna[a].beamCount;
  }
  seen.echoesSeen = g_echoes.load();
  seen.soundSpeed = service_settings::SoundSpeed;
  if (const ResultRecord* r = m.AveResultRing.current) {
    for (int l = 0; l < kLevels; ++l) {
      if (std::fabs(r->heights.values[l] - 100.0) < 0.5 && r->speed.values[l] != MISSING_VALUE)
        seen.speed100 = r->speed.values[l];
    }
  }
  std::lock_guard<std::mutex> lock(g_mu);
  g_intervals.push_back(seen);
  g_evaluated++;
}

void OnLine(int, const char* line) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_lines.emplace_back(line);
}

void OnReport(uint32_t code) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_reports.push_back(code);
}

bool SawLine(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_mu);
  for (const std::string& l : g_lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

bool SawReport(uint32_t code) {
  std::lock_guard<std::mutex> lock(g_mu);
  for (uint32_t c : g_reports) {
    if (c == code) return true;
  }
  return false;
}

// ---- Child set-up.

std::string ScenePath(const char* scene) { return std::string(ZARIX_TEST_DATA) + "/data/" + scene; }

// The simulator behind a relay port some of whose bytes reach the instrument only after the
// measurement's wait for the confirmation has given up (a port writer thread that a busy
// machine leaves unscheduled): the relays then stand where the byte before put them.
class LatePort : public zx::sound::RelayPort {
 public:
  int Write(uint8_t value) override {
    ++writes_;
    if (writes_ % 7 == 3 && writes_ < 60) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return port_->Write(value);
  }

 private:
  std::unique_ptr<zx::sound::RelayPort> port_ = zx::sim::SimRelayPort(zx::sim::InstrumentInUse());
  int writes_ = 0;
};

void RegisterLatePort() {
  zx::sound::SoundBackend backend;
  backend.system = []() -> zx::sound::SoundSystem& { return zx::sim::InstrumentInUse().Sound(); };
  backend.relayPort = []() -> std::unique_ptr<zx::sound::RelayPort> { return std::make_unique<LatePort>(); };
  zx::sound::SoundBackendRegister("sim-late-port", backend);
}

// Environment, store and settings of a station with antennas 1..5 on one tone.
void Station(const char* scene, const char* speed, bool labjackRelays, const char* sound = "sim") {
  char tmpl[] = "/tmp/cycle_test_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) _exit(2);
  g_root = tmpl;
  setenv("ZARIX_ROOT", tmpl, 1);
  setenv("ZARIX_SOUND", sound, 1);
  setenv("ZARIX_LABJACK", "sim", 1);
  setenv("ZARIX_SIM_SPEED", speed, 1);
  setenv("ZARIX_SIM_START", "1700000000", 1);
  setenv("ZARIX_SCENE", ScenePath(scene).c_str(), 1);
  setenv("ZARIX_REBOOT_COMMAND", ("/usr/bin/touch " + g_root + "/rebooted").c_str(), 1);
  zx::registry::CreateKey(zx::registry::Hive::LocalMachine, kSlot0Key);
  RegistrySetBaseKey(kSlot0Key);

  LogMessageSetSink(OnLine);
  LogMessageSetStopAction([] { g_fatal++; });
  MeasurementServiceHooks = false;  // the steps of this test only
  measure_hooks = MeasureHooks{};
  measure_hooks.intervalEvaluated = OnEvaluated;
  measure_hooks.launchErrorReport = OnReport;
  measure_hooks.dailyReboot = [] {};
  driver_hooks = DriverHooks{};
  driver_hooks.launchErrorReport = OnReport;

  parameter_set::min_height = 30;
  parameter_set::step = 20;
  parameter_set::max_height = 210;
  parameter_set::noise = 270;
  parameter_set::ave_time = 30;
  parameter_set::sync_mode = 0;
  parameter_set::service = 0;
  parameter_set::ave_stop = 0;
  service_settings::UseNewEvaluation = 0;
  service_settings::SupportMessaging = 0;
  service_settings::RestartFlag = 0;
  service_settings::AllowTimeSeries = 0;
  service_settings::TempSensorLabJack = 0;
  service_settings::RelaysByLabJack = labjackRelays ? 1 : 0;
  std::snprintf(service_settings::DirectionPort, sizeof service_settings::DirectionPort, "%s",
                labjackRelays ? "LabJackU12" : "COM1");
  service_settings::SpeakerDistance = 0.13;
  std::memset(parameter_set::xmit_freq, 0, sizeof parameter_set::xmit_freq);
  for (int a = 0; a < 5; ++a) {
    parameter_set::xmit_freq[0][a] = kTone;
    parameter_set::sdr_prmtr[a].active = 1;
    parameter_set::sdr_prmtr[a].vol = 4095;
    parameter_set::sdr_prmtr[a].range = 0;
    parameter_set::mng_flags[a] = {0, 0};
  }
  parameter_set::sdr_prmtr[5].active = 0;
  parameter_set::azimuth[0] = 0;
  AzimuthOffsetApply(0);
}

// Runs until `intervals` evaluations (or the limit), then stops the driver.
void Measure(int intervals, int limit_s = 240) {
  if (MeasurementStart() != 0) Fail("MeasurementStart failed");
  test_support::WaitUntil([intervals] { return g_evaluated.load() >= intervals; }, std::chrono::seconds(limit_s),
                          std::chrono::milliseconds(20));
  if (MeasurementStop() != 0) Fail("MeasurementStop: the measurement did not end");
  if (g_evaluated.load() < intervals) Fail("too few intervals evaluated: " + std::to_string(g_evaluated.load()));
}

[[noreturn]] void Finish() {
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
  std::string text = g_fail.str();
  if (!text.empty()) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    _exit(1);
  }
  _exit(0);
}

// Radial velocity towards the antenna of relay line `relay` in the scene's wind.
double TrueRadial(const zx::sim::Scene& scene, int relay) {
  const bool vertical = scene.Vertical(relay);
  const double zen = vertical ? 0.0 : scene.ZenithDeg(relay, kTone) * kDeg;
  const double az = scene.antennas[relay].azimuth_deg * kDeg;
  const double bx = std::sin(zen) * std::sin(az), by = std::sin(zen) * std::cos(az), bz = std::cos(zen);
  return -(scene.u.At(100) * bx + scene.v.At(100) * by + scene.w.At(100) * bz);
}

// ---- Scenarios (each runs in the child).

void WindScenario(bool labjackRelays, uint8_t offset, const char* sound = "sim", int intervals = 2) {
  Station("scene_wind.scene", "0", labjackRelays, sound);
  parameter_set::azimuthOffset = offset;
  AzimuthOffsetApply(offset);
  parameter_set::ave_time = 300;  // enough beams that the speckle of single spectra averages out
  Measure(intervals);
  zx::sim::Scene scene;
  std::string error;
  if (!zx::sim::SceneLoad(ScenePath("scene_wind.scene"), scene, error)) Fail("scene: " + error);
  if (SawReport(0x1F2721)) Fail("level check reported a scene with echoes");
  if (SawLine("Detecting error of beam direction switch !")) Fail("beam switch flagged without a fault");
  if (g_fatal.load() != 0) Fail("a fatal message was written");
  std::lock_guard<std::mutex> lock(g_mu);
  for (size_t i = 0; i < g_intervals.size(); ++i) {
    const IntervalSeen& iv = g_intervals[i];
    for (int a = 0; a < 5; ++a) {
      const int relay = static_cast<int>(derived_tables::RelayMap[a]);
      const double truth = TrueRadial(scene, relay);
      const double c = iv.soundSpeed;
      // The line the true Doppler shift falls nearest to. The averaged peak is some three lines
      // wide (the air's spread and the instrument's own broadening), so a gate's highest line
      // may be it or one of the two on each side; over the gates of a beam the highest lines
      // centre on it.
      const double fTrue = kTone * (c + truth) / (c - truth);
      const long trueLine = std::lround(iv.dc[a] + (fTrue - iv.tone[a]) / iv.lineHz[a]);
      int good = 0;
      long offsets = 0;
      for (int g = 0; g < kGateCount; ++g) {
        const GateSeen& s = iv.gate[a][g];
        if (s.percentage < 100 || s.ratio < 4.0 || s.ratio > 1e30) continue;
        ++good;
        offsets += s.peak - trueLine;
        if (std::labs(s.peak - trueLine) > 2) {
          const double fl = (s.peak - iv.dc[a]) * iv.lineHz[a] + iv.tone[a];
          char text[200];
          std::snprintf(text, sizeof text, "interval %zu antenna %d gate %d: line %d (%.3f m/s), truth line %ld (%.3f m/s)",
                        i, a + 1, g, s.peak, (fl - kTone) * c / (fl + kTone), trueLine, truth);
          Fail(text);
        }
      }
      if (good < 3) Fail("antenna " + std::to_string(a + 1) + ": only " + std::to_string(good) + " good gates");
      if (good > 0 && std::fabs(static_cast<double>(offsets) / good) > 0.5) {
        Fail("interval " + std::to_string(i) + " antenna " + std::to_string(a + 1) + ": the highest lines lie " +
             std::to_string(static_cast<double>(offsets) / good) + " lines off the truth on average");
      }
      if (iv.beams[a] == 0) Fail("antenna " + std::to_string(a + 1) + " measured no beam");
    }
  }
}

class Cycle : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Cycle, PeakLinesGiveTheSceneWindThroughLabJackRelays) {
  EXPECT_EXIT(
      {
        WindScenario(true, 0);
        Finish();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Cycle, PeakLinesGiveTheSceneWindThroughThePortAndARotatedRelayMap) {
  EXPECT_EXIT(
      {
        WindScenario(false, 1);
        Finish();
      },
      ::testing::ExitedWithCode(0), "");
}

// A relay byte confirmed too late (the port writer thread left unscheduled on a busy
// machine, as under ThreadSanitizer beside other tests) must not let a beam be measured
// through the relays of the one before: the wind is still the scene's.
TEST_F(Cycle, PeakLinesStayTheSceneWindWhenRelayBytesAreConfirmedLate) {
  EXPECT_EXIT(
      {
        RegisterLatePort();
        WindScenario(false, 1, "sim-late-port", 1);  // the late bytes all fall in the first interval
        Finish();
      },
      ::testing::ExitedWithCode(0), "");
}

// The new evaluation is the measurement's own step, not a hook: with none of the service's
// hooks installed it still evaluates every interval, on the scene's wind (5.0 m/s at every
// height; within 0.5 m/s on five-minute means of this clean scene).
TEST_F(Cycle, TheNewEvaluationRunsAtEveryIntervalEndWithoutAHook) {
  EXPECT_EXIT(
      {
        Station("scene_wind.scene", "0", false);
        service_settings::UseNewEvaluation = 1;
        parameter_set::ave_time = 300;
        Measure(2);
        std::lock_guard<std::mutex> lock(g_mu);
        for (size_t i = 0; i < g_intervals.size(); ++i) {
          const double got = g_intervals[i].speed100;
          if (!(std::fabs(got - 5.0) <= 0.5))
            Fail("interval " + std::to_string(i) + ": speed at 100 m " + std::to_string(got) + ", the scene 5.0");
        }
        Finish();
      },
      ::testing::ExitedWithCode(0), "");
}

// A simulated station takes one load sample and starts, however busy the host reads: at a
// simulated pace the twelve five-second samples of the wait would cost a minute of the
// simulated clock whenever the host is loaded.
TEST_F(Cycle, ASimulatedStartTakesOneLoadSampleOnABusyHost) {
  for (const char* speed : {"0", "50"}) {
    EXPECT_EXIT(
        {
          static std::atomic<int> samples{0};
          Station("scene_wind.scene", speed, true);
          measure_hooks.cpuLoadPercent = [](int seconds) {
            if (seconds != 5) Fail("a load sample of " + std::to_string(seconds) + " s");
            ++samples;
            return 100;
          };
          Measure(1);
          if (samples.load() != 1) Fail("load samples before the start: " + std::to_string(samples.load()));
          Finish();
        },
        ::testing::ExitedWithCode(0), "")
        << "speed " << speed;
  }
}

TEST_F(Cycle, NoiseOnlyRaisesTheSpectraLevelReport) {
  EXPECT_EXIT(
      {
        Station("scene_noise.scene", "0", true);
        Measure(1);
        if (!SawReport(0x1F2721)) Fail("no level-check report 0x1F2721");
        if (!SawLine("? operating system error: The spectra values are too low !")) Fail("no level-check message");
        Finish();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Cycle, SwappedAntennaCablesRaiseTheBeamSwitchFlag) {
  EXPECT_EXIT(
      {
        Station("scene_swapped.scene", "0", true);
        Measure(1);
        std::lock_guard<std::mutex> lock(g_mu);
        if (!g_intervals.empty()) {
          const IntervalSeen& iv = g_intervals[0];
          for (int a = 0; a < 5; ++a) {
            const bool flagged = (iv.gate[a][0].status & kStatusBeamSwitch) != 0;
            const bool swapped = a == 0 || a == 2;
            if (flagged != swapped) Fail("antenna " + std::to_string(a + 1) + " flag " + std::to_string(flagged));
          }
        }
        bool message = false;
        for (const std::string& l : g_lines) {
          message = message || l.find("Detecting error of beam direction switch !") != std::string::npos;
        }
        if (!message) Fail("no beam-switch message");
        Finish();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Cycle, ParameterChangeAbandonsTheIntervalAndClearsTheSums) {
  EXPECT_EXIT(
      {
        Station("scene_wind.scene", "0", true);
        parameter_set::ave_time = 60;
        service_settings::AllowTimeSeries = 1;
        std::memset(&parameter_set::oflags, 0, sizeof parameter_set::oflags);
        parameter_set::oflags.itimeseries[0] = 4;
        // Every echo of antenna 1 passes here; the third one changes the parameters.
        driver_hooks.timeSeries = [](int a, const void*, size_t, int) {
          if (a != 0) return;
          int n = ++g_echoes;
          if (n == 3 && g_evaluated.load() == 0) {
            g_changeAt = n;
            parameter_set::prmtr_changed = 1;
          }
        };
        Measure(1);
        std::lock_guard<std::mutex> lock(g_mu);
        if (g_changeAt.load() != 3) Fail("the change was not made");
        if (!g_intervals.empty()) {
          const IntervalSeen& iv = g_intervals[0];
          // Only the beams after the change are in the first evaluated interval.
          const int expected = iv.echoesSeen - g_changeAt.load();
          if (static_cast<int>(iv.beams[0]) != expected) {
            Fail("beams of antenna 1: " + std::to_string(iv.beams[0]) + ", expected " + std::to_string(expected));
          }
          if (iv.beams[0] == 0) Fail("nothing measured after the change");
        }
        Finish();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Cycle, MeasurementStopDuringALongEchoWaitEndsTheThread) {
  EXPECT_EXIT(
      {
        // Real-time clock and an echo wait of about 16 s: the stop arrives inside the beam.
        // After the scheduler tick at the head of its loop, the first thing MeasureThread
        // blocks on is the first beam's echo wait: seen blocked after its tick, it is in there.
        Station("scene_wind.scene", "1", true);
        parameter_set::noise = 3000;
        measure_hooks.schedulerTick = [] { g_measureTid = test_support::ThisThreadId(); };
        if (MeasurementStart() != 0) Fail("MeasurementStart failed");
        const bool waiting = test_support::WaitUntil(
            [] {
              const pid_t tid = g_measureTid.load();
              return tid > 0 && test_support::ThreadBlocked(tid);
            },
            std::chrono::seconds(10), std::chrono::milliseconds(1));
        if (!waiting) Fail("MeasureThread was not seen waiting after its scheduler tick");
        if (MeasurementStop() != 0) Fail("MeasurementStop: the measurement did not end within its limit");
        // The first beam is prepared only after its echo wait: the stop came inside that wait.
        if (FreqResolution[0].load() != 0) Fail("the first beam's echo wait ran to its end");
        if (g_evaluated.load() != 0) Fail("an interval was evaluated");
        Finish();
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- Pure steps.

TEST(IntervalAlign, EndsOnMultiplesOfTheAveragingTime) {
  struct Case {
    int64_t t;
    uint32_t ave;
    uint8_t sync;
    int64_t end;
  };
  const int64_t day = 1699920000;  // 00:00:00 UTC
  const Case cases[] = {
      {day + 12 * 3600 + 4 * 60 + 50, 600, 7, day + 12 * 3600 + 10 * 60},   // r = 310
      {day + 12 * 3600 + 7 * 60 + 10, 600, 7, day + 12 * 3600 + 20 * 60},   // r = 170 < 300
      {day + 12 * 3600 + 7 * 60 + 10, 600, 15, day + 12 * 3600 + 10 * 60},  // centred
      {day + 100, 600, 0, day + 700},                                        // no sync
      {day + 100, 0, 7, day + 100},                                          // one cycle
  };
  for (const Case& c : cases) {
    int32_t r = -1;
    EXPECT_EQ(IntervalAlign(c.t, c.ave, c.sync, r), c.end) << c.t << " " << int(c.sync);
    EXPECT_GE(r, 0);
  }
}

TEST(ClusterBinIndex, StaysInsideTheHistogram) {
  EXPECT_EQ(ClusterBinIndex(0.0, false), 100);
  EXPECT_EQ(ClusterBinIndex(-20.0, false), 0);
  EXPECT_EQ(ClusterBinIndex(20.0, false), 200);
  EXPECT_EQ(ClusterBinIndex(-1.0, false), 94);  // trunc(95 - 0.5)
  EXPECT_EQ(ClusterBinIndex(1e30, false), 200);
  EXPECT_EQ(ClusterBinIndex(-1e30, false), 0);
  EXPECT_EQ(ClusterBinIndex(std::nan(""), false), 0);
  EXPECT_EQ(ClusterBinIndex(340.0, true), 120);
  EXPECT_EQ(ClusterBinIndex(500.0, true), 200);
  EXPECT_EQ(ClusterBinIndex(200.0, true), 0);
}

TEST(AutoRangeWindow, StaysWithinTheGatesForEveryLegalHeightSetting) {
  int lo = 0, hi = 0;
  AutoRangeWindow(30, 20, 100, 500, lo, hi);
  EXPECT_EQ(lo, 3);   // centre 100 m
  EXPECT_EQ(hi, 24);  // first centre above 500 m: 510 m
  // The smallest step: 48 gates end at 280 m, below AutoRangeMaxHeight.
  AutoRangeWindow(30, 5, 100, 500, lo, hi);
  EXPECT_EQ(lo, 14);
  EXPECT_EQ(hi, kGateCount - 1);
  for (double st = 5; st <= 200; st += 5) {
    for (double mh = 0; mh <= 500; mh += 50) {
      AutoRangeWindow(mh, st, 100, 500, lo, hi);
      EXPECT_LE(hi, kGateCount - 1);
      EXPECT_GE(lo, 0);
    }
  }
}

TEST(GateFlags, EdgePeaksLowRatiosAndSparseRecords) {
  static SpectraState state;
  std::memset(&state, 0, sizeof state);
  SpectraBlock& b = SpectraStateBlock(state, 0, 1);
  for (int r = 0; r < kRecordCount; ++r) {
    b.gate[r].percentage = 100;
    b.gate[r].peakLine = 30;
    b.gate[r].noiseSpread = 1.0;
    b.gate[r].mean[30] = 10.0;
  }
  b.gate[2].peakLine = 47;
  b.gate[3].peakLine = 16;
  b.gate[4].mean[30] = 4.0;  // ratio exactly 1
  b.gate[5].percentage = 14;
  b.gate[6].peakLine = 200;  // not a line: read as missing, never past the array
  GateFlagsUpdate(state, 0);
  EXPECT_EQ(b.gate[0].status, 0);
  EXPECT_DOUBLE_EQ(b.gate[0].peakRatio, 2.5);
  EXPECT_TRUE(b.gate[2].status & kStatusPeakEdge);
  EXPECT_TRUE(b.gate[3].status & kStatusPeakEdge);
  EXPECT_TRUE(b.gate[4].status & kStatusLowPeakRatio);
  EXPECT_TRUE(b.gate[5].status & kStatusEmpty);
  EXPECT_TRUE(b.gate[6].status & kStatusLowPeakRatio);
  b.gate[kNoiseRecord2].percentage = 0;
  GateFlagsUpdate(state, 0);
  EXPECT_TRUE(b.gate[0].status & kStatusNoiseEmpty);
}

TEST(SensorAverages, MissingAndHotSensorsAreInvalid) {
  SensorSums s{};
  Measurement& m = MeasurementRecordFresh();
  service_settings::TempSensorLabJack = 1;
  service_settings::NmbTempSensors = 2;
  service_settings::MaxCaseTemperature = 50;
  s.temperatureSum[0] = 30;
  s.temperatureCount[0] = 2;
  s.temperatureSum[1] = 40;
  s.temperatureCount[1] = 2;
  EXPECT_EQ(SensorAveragesUpdate(s, m), 0);
  EXPECT_DOUBLE_EQ(m.AmbientTemperature, 15.0);
  EXPECT_DOUBLE_EQ(m.SensorTemperature[0], 20.0);
  s.temperatureSum[1] = 120;  // 60 degC case
  EXPECT_EQ(SensorAveragesUpdate(s, m), -1);
  s.temperatureCount[1] = 0;
  EXPECT_EQ(SensorAveragesUpdate(s, m), -1);
  EXPECT_DOUBLE_EQ(m.SensorTemperature[0], -55.5);
}

// The Pt100 path measures the ambient temperature only: the case sensors that NmbTempSensors
// names in LabJack mode are not missing there, the interval stays valid.
TEST(SensorAverages, Pt100CountsOnlyTheAmbientTemperature) {
  SensorSums s{};
  Measurement& m = MeasurementRecordFresh();
  service_settings::NmbTempSensors = 2;
  service_settings::MaxCaseTemperature = 50;
  s.temperatureSum[0] = 30;
  s.temperatureCount[0] = 2;
  service_settings::TempSensorLabJack = 0;
  EXPECT_EQ(SensorAveragesUpdate(s, m), 0);
  EXPECT_DOUBLE_EQ(m.AmbientTemperature, 15.0);
  service_settings::TempSensorLabJack = 1;
  EXPECT_EQ(SensorAveragesUpdate(s, m), -1);
  s.temperatureCount[0] = 0;
  service_settings::TempSensorLabJack = 0;
  EXPECT_EQ(SensorAveragesUpdate(s, m), -1);
}

}  // namespace

namespace {

TEST(IntervalEndChecks, BeamSwitchNeedsMoreThanSeventyPercent) {
  EXPECT_FALSE(BeamSwitchFaulty(0, 0));
  EXPECT_FALSE(BeamSwitchFaulty(10, 7));
  EXPECT_TRUE(BeamSwitchFaulty(10, 8));
  EXPECT_TRUE(BeamSwitchFaulty(1, 1));
}

TEST(IntervalEndChecks, SpectraOfExactlyTenThousandPassTheLevelCheck) {
  static SpectraState state;
  std::memset(&state, 0, sizeof state);
  std::memset(parameter_set::xmit_freq, 0, sizeof parameter_set::xmit_freq);
  for (int a = 0; a < kAntennaCount; ++a) parameter_set::sdr_prmtr[a].active = 0;
  parameter_set::sdr_prmtr[0].active = parameter_set::sdr_prmtr[3].active = 1;
  parameter_set::xmit_freq[0][0] = parameter_set::xmit_freq[0][3] = 2000;
  parameter_set::xmit_freq[1][3] = 1600;
  SpectraStateBlock(state, 0, 0).gate[10].mean[5] = 1e4;
  SpectraStateBlock(state, 0, 0).gate[11].mean[6] = MISSING_VALUE;
  // Antenna 4 reaches the level only in gate 47, which the check leaves out, and in a tone
  // row that is not in use.
  SpectraStateBlock(state, 0, 3).gate[47].mean[5] = 1e6;
  SpectraStateBlock(state, 2, 3).gate[5].mean[5] = 1e6;
  EXPECT_EQ(SpectraLevelCheck(state), 1u << (16 + 3));
  SpectraStateBlock(state, 1, 3).gate[46].mean[63] = 2e4;  // second tone, last gate checked
  EXPECT_EQ(SpectraLevelCheck(state), 0u);
  parameter_set::sdr_prmtr[0].active = parameter_set::sdr_prmtr[3].active = 0;
}

TEST(AutoRangeVolume, RangeFollowsThePeakAndVolumeTheWeakestGate) {
  // The new range goes to the store at once: a fresh root of this test's own.
  char tmpl[] = "/tmp/cycle_range_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  setenv("ZARIX_ROOT", tmpl, 1);
  zx::registry::SetStorePath(std::filesystem::path(tmpl) / "registry.db");
  ASSERT_EQ(zx::registry::CreateKey(zx::registry::Hive::LocalMachine, kSlot0Key), zx::registry::kOk);
  RegistrySetBaseKey(kSlot0Key);
  StoreWriterStart();
  static SpectraBlock block;
  struct Case {
    uint8_t range;
    int peak;
    uint8_t next;
  };
  const Case cases[] = {{0, 20, 2}, {0, 21, 0}, {0, 44, 1}, {0, 43, 0}, {1, 32, 0}, {1, 33, 1},
                        {2, 32, 0}, {2, 31, 2}, {3, 40, 0}};
  parameter_set::min_height = 30;
  parameter_set::step = 20;
  service_settings::AutoRangeMinHeight = 100;
  service_settings::AutoRangeMaxHeight = 500;
  for (const Case& c : cases) {
    std::memset(&block, 0, sizeof block);
    block.range = c.range;
    for (int g = 0; g < kGateCount; ++g) GateMaskSet(block.gateMask, g);
    block.gate[5].mean[c.peak] = 100.0;
    block.gate[30].mean[c.peak - 1] = 1000.0;  // outside the window (centre 630 m)
    AntennaRecord rec{};
    rec.range = 9;
    parameter_set::mng_flags[1] = {0, 1};
    AutoRangeVolume(1, block, rec);
    EXPECT_EQ(rec.range, c.next) << int(c.range) << " " << c.peak;
    uint8_t stored = 99;
    ASSERT_TRUE(StoreWriterIdle(10000));
    EXPECT_EQ(RegistryReadBinary("sdr_prmtr[1].range", &stored, 1), 3);
    EXPECT_EQ(stored, c.next);
  }
  // Volume: N = 1, threshold 36; the highest gate above it is gate 3, the weakest peak
  // among gates 0..3 is 144: x = (sqrt(576 / 144) + 1) * 0.5 * 1000 = 1500.
  std::memset(&block, 0, sizeof block);
  block.noiseDiffMax = 1.0;
  block.vol = 1000;
  const double peaks[5] = {400, 144, 300, 200, 20};
  for (int g = 0; g < 5; ++g) {
    block.gate[g].peakLine = 30;
    block.gate[g].mean[30] = peaks[g];
  }
  AntennaRecord rec{};
  rec.vol = 7;
  parameter_set::mng_flags[1] = {1, 0};
  AutoRangeVolume(1, block, rec);
  EXPECT_EQ(rec.vol, 1500u);
  block.gate[3].mean[30] = 30;  // nothing above the threshold but gate 0, never tested
  block.gate[2].mean[30] = 30;
  block.gate[1].mean[30] = 30;
  AutoRangeVolume(1, block, rec);
  EXPECT_EQ(rec.vol, 4095u);
  parameter_set::mng_flags[1] = {0, 0};
  StoreWriterStop();
  zx::registry::CloseStore();
  std::filesystem::remove_all(tmpl);
}

// The measurement finds an automatic range on the settings it took before a fixed range
// statement, and queues it after the statement's own write: the store keeps the statement.
TEST(AutoRangeVolume, ARangeFoundBeforeAFixedStatementIsNotStoredAfterIt) {
  char tmpl[] = "/tmp/cycle_stated_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  setenv("ZARIX_ROOT", tmpl, 1);
  zx::registry::SetStorePath(std::filesystem::path(tmpl) / "registry.db");
  ASSERT_EQ(zx::registry::CreateKey(zx::registry::Hive::LocalMachine, kServiceKey), zx::registry::kOk);
  SettingsInit();
  parameter_set::service = 1;
  auto slotRange = [] {
    zx::registry::Value v;
    if (zx::registry::QueryValue(zx::registry::Hive::LocalMachine, kSlot0Key, "sdr_prmtr[0].range", v) !=
            zx::registry::kOk ||
        v.data.size() != 1)
      return -1;
    return static_cast<int>(v.data[0]);
  };
  // What the measurement does at an interval's end, on its own copy of the settings: a peak
  // in the lowest lines of the window moves the range from center to lower.
  auto intervalEnd = [] {
    static SpectraBlock block;
    std::memset(&block, 0, sizeof block);
    for (int g = 0; g < kGateCount; ++g) GateMaskSet(block.gateMask, g);
    block.gate[5].mean[20] = 100.0;
    AntennaRecord rec{};
    AutoRangeVolume(0, block, rec);
    return rec.range;
  };
  ASSERT_EQ(RangeSet(KW_CENTER, true, 0x1), 0);  // automatic, at center
  parameter_set::min_height = 30;
  parameter_set::step = 20;
  service_settings::AutoRangeMinHeight = 100;
  service_settings::AutoRangeMaxHeight = 500;
  SettingsPublish();
  std::promise<void> attached, stated;
  std::future<void> statedSeen = stated.get_future();
  uint8_t found = 99;
  std::thread measurement([&] {
    SettingsViewAttach();  // the measurement's own copy, taken before the statement
    attached.set_value();
    statedSeen.wait();
    found = intervalEnd();
    SettingsViewDetach();
  });
  attached.get_future().wait();
  ASSERT_EQ(RangeSet(KW_CENTER, false, 0x1), 0);  // fixed, at center
  SettingsPublish();
  stated.set_value();
  measurement.join();
  EXPECT_EQ(found, 2) << "on its copy the range was still automatic";
  StoreWriterStart();
  ASSERT_TRUE(StoreWriterIdle(10000));
  StoreWriterStop();
  EXPECT_EQ(slotRange(), 0) << "the store keeps what the operator said";
  // Once the measurement works on settings that hold a statement, what it finds is stored.
  ASSERT_EQ(RangeSet(KW_CENTER, true, 0x1), 0);
  SettingsPublish();
  std::thread again([&] {
    SettingsViewAttach();
    intervalEnd();
    SettingsViewDetach();
  });
  again.join();
  StoreWriterStart();
  ASSERT_TRUE(StoreWriterIdle(10000));
  StoreWriterStop();
  EXPECT_EQ(slotRange(), 2);
  parameter_set::service = 0;
  zx::registry::CloseStore();
  std::filesystem::remove_all(tmpl);
}

}  // namespace

}  // namespace cycle_test
