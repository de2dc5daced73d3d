// The driver on the instrument simulator: relays through the LabJack lines and the port
// writer, pulse and capture, the beam-switch check, sound-device errors and the forced reboot.
//
// The simulator and the clock are chosen once per process: each test runs in a child (a
// death test in the "threadsafe" style) that exits 0 when all was as expected.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Source/REGISTRY.h"
#include "measuring/station/messages.h"
#include "measuring/station/settings.h"
#include "measuring/measure/cycle.h"
#include "measuring/measure/driver.h"
#include "measuring/measure/measure_thread.h"
#include "measuring/measure/sdrsound.h"
#include "Source/SOUNDCARD.h"
#include "platform/clock/clock.h"
#include "platform/registry/registry.h"
#include "sim/instrument.h"
#include "tests/support/test_support.h"
#include "measuring/station/reboot.h"
#include "sim/register.h"
#include "tests/support/test_paths.h"

namespace driver_test {

// The simulator registers itself from above, as a program's main does.
[[maybe_unused]] static const bool kSimRegistered = (zx::sim::RegisterBackends(), true);

namespace {

// Guards g_lines and g_reports, which the log sink and the report hooks fill from whichever thread
// logs or reports, and which SawLine and ReportCount read.
std::mutex g_mu;
std::vector<std::string> g_lines;
std::vector<uint32_t> g_reports;
std::atomic<int> g_reboots{0};
std::atomic<int> g_heartbeats{0};
// The temporary station root Station makes; Finish removes it before the child exits.
std::string g_root;
// Collects every failure text of the child; Finish turns a non-empty text into exit code 1, so one
// Fail makes the whole scenario fail.
std::ostringstream g_fail;

void Fail(const std::string& what) { g_fail << what << "\n"; }

// A substring match against each captured log line, so callers can check a fragment of a message
// without its prefix.
bool SawLine(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_mu);
  for (const std::string& l : g_lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// Counts the launched error reports equal to code, e.g. 20 after twenty invalid-handle reports of
// the same code.
int ReportCount(uint32_t code) {
  std::lock_guard<std::mutex> lock(g_mu);
  int n = 0;
  for (uint32_t c : g_reports) n += c == code;
  return n;
}

// A missing file gives an empty string, so a following find fails and the caller reports the file
// text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Must run first in each child: the environment is set before any code reads it, since the
// simulator and the clock are chosen once per process.
void Station(const char* speed, bool labjackRelays) {
  char tmpl[] = "/tmp/driver_test_XXXXXX";
  // Nothing to clean up yet, so the child leaves at once with code 2, which ExitedWithCode(0)
  // counts as a failure.
  if (mkdtemp(tmpl) == nullptr) _exit(2);
  g_root = tmpl;
  setenv("ZARIX_ROOT", tmpl, 1);
  setenv("ZARIX_SOUND", "sim", 1);
  setenv("ZARIX_LABJACK", "sim", 1);
  setenv("ZARIX_SIM_SPEED", speed, 1);
  setenv("ZARIX_SCENE", (std::string(ZARIX_TEST_DATA) + "/data/scene_wind.scene").c_str(), 1);
  // The reboot command only touches a file under the root, which the reboot test checks for.
  setenv("ZARIX_REBOOT_COMMAND", ("/usr/bin/touch " + g_root + "/rebooted").c_str(), 1);
  zx::registry::CreateKey(zx::registry::Hive::LocalMachine, kSlot0Key);
  RegistrySetBaseKey(kSlot0Key);
  LogMessageSetSink([](int, const char* line) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_lines.emplace_back(line);
  });
  LogMessageSetStopAction([] {});
  auto report = [](uint32_t code) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_reports.push_back(code);
  };
  // Hooks are reset to empty before the test's own hooks are set, so only this child's report
  // lambda is called.
  driver_hooks = DriverHooks{};
  driver_hooks.launchErrorReport = report;
  MeasurementServiceHooks = false;  // the steps of this test only
  measure_hooks = MeasureHooks{};
  measure_hooks.launchErrorReport = report;
  measure_hooks.dailyReboot = [] {};
  parameter_set::service = 0;
  parameter_set::ave_stop = 0;
  service_settings::TempSensorLabJack = 0;
  service_settings::RelaysByLabJack = labjackRelays ? 1 : 0;
  // The direction port follows the relay route: "LabJackU12" when the LabJack switches the relays,
  // "COM1" for the port writer.
  std::snprintf(service_settings::DirectionPort, sizeof service_settings::DirectionPort, "%s",
                labjackRelays ? "LabJackU12" : "COM1");
  // Offset 0 applied, so antenna indices map straight onto relay lines unless a case sets another
  // offset.
  parameter_set::azimuthOffset = 0;
  AzimuthOffsetApply(0);
}

// Uses _exit so the child ends without running destructors or exit handlers; the exit code alone
// tells EXPECT_EXIT the outcome.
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

uint8_t RelayByte() { return zx::sim::InstrumentInUse().RelayByte(); }

// Runs a scenario (commas inside parentheses keep the death-test macro whole).
template <typename F>
void RunChild(F body) {
  body();
}

class Driver : public ::testing::Test {
 protected:
  // The threadsafe style starts the child as a fresh run of the test binary rather than a fork of
  // a threaded process.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Driver, LabJackLinesFollowTheAntennaAndItsRelayMap) {
  EXPECT_EXIT(RunChild([] {
        Station("0", true);
        struct Case {
          uint8_t offset;
          int antenna;
          bool transmit;
          uint8_t port;  // the relay byte the instrument sees
        };
        const Case cases[] = {
            {0, 0, true, 0x41}, {0, 4, false, 0x10}, {0, 5, false, 0x20},
            {1, 0, false, 0x02},  // offset 1: antenna 1 on relay line 1
            {2, 3, true, 0x41},   // offset 2: antenna 4 on relay line 0
        };
        for (const Case& c : cases) {
          // Both the setting and the applied offset change, so RelaySelect sees the new map.
          parameter_set::azimuthOffset = c.offset;
          AzimuthOffsetApply(c.offset);
          if (RelaySelect(c.antenna, c.transmit) != 0) Fail("RelaySelect failed");
          if (RelayByte() != c.port) {
            char text[96];
            std::snprintf(text, sizeof text, "offset %d antenna %d: 0x%02X, expected 0x%02X", c.offset, c.antenna,
                          RelayByte(), c.port);
            Fail(text);
          }
        }
        // After receive select the transmit bit 0x40 must be clear.
        LabJackReceiveSelect();
        if (RelayByte() & 0x40) Fail("D7 still transmits");
        Finish();
      }),
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Driver, PortWriterSwitchesWhileTheMeasurementPauses) {
  EXPECT_EXIT(RunChild([] {
        Station("0", false);
        for (int a = 0; a < 5; ++a) {
          parameter_set::xmit_freq[0][a] = 2000;
          parameter_set::sdr_prmtr[a].active = 1;
          parameter_set::sdr_prmtr[a].vol = 4095;
        }
        parameter_set::ave_time = 30;
        // With ave_stop set no beam is measured, so any evaluated interval fails the test while
        // heartbeats must keep coming.
        parameter_set::ave_stop = 1;  // paused: no beam is measured, the heartbeat still runs
        service_settings::SupportMessaging = 1;
        service_settings::HeartBeatInterval = 10;
        measure_hooks.heartbeatSend = [] { g_heartbeats++; };
        measure_hooks.intervalEvaluated = [] { Fail("an interval was evaluated while paused"); };
        if (MeasurementStart() != 0) Fail("MeasurementStart failed");
        // Three heartbeats within 60 s show the measurement thread is running while the relays are
        // switched from here.
        test_support::WaitUntil([] { return g_heartbeats.load() >= 3; }, std::chrono::seconds(60));
        if (g_heartbeats.load() < 3) Fail("no heartbeat while paused");
        const uint8_t before = RelayByte();
        if (RelaySelect(3, true) != 0) Fail("port relay not confirmed");
        // Antenna 4 is index 3: line bit 0x08 plus transmit 0x40 gives 0x48.
        if (RelayByte() != 0x48) Fail("port byte for antenna 4 transmitting");
        if (RelaySelect(2, false) != 0 || RelayByte() != 0x04) Fail("port byte for antenna 3 receiving");
        (void)before;
        if (MeasurementStop() != 0) Fail("MeasurementStop did not end the measurement");
        // Once the measurement has stopped, RelaySelect returns -1 instead of switching.
        if (RelaySelect(0, false) != -1) Fail("a relay switched after the stop");
        Finish();
      }),
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Driver, PulseAndEchoCaptureWithTheBeamSwitchCheck) {
  EXPECT_EXIT(RunChild([] {
        Station("0", true);
        SoundCardSelect();
        if (WaveInDevice < 0 || WaveOutDevice < 0) Fail("no simulated devices");
        // A vertical beam heard on the vertical antenna passes; heard on an inclined relay
        // (both channels alike) it fails.
        struct Case {
          int antenna;
          uint8_t offset;
          int faults;
        };
        const Case cases[] = {{2, 0, 0}, {0, 0, 0}};
        int checks = 0;
        for (const Case& c : cases) {
          RelaySelect(c.antenna, true);
          const double freq[1] = {2000.0}, dur[1] = {0.1};
          // 0.1 s at 44100 Hz makes the 4410 samples checked below.
          const long samples = PulsePlay(c.antenna, freq, 44100, dur, 1.0, 1);
          if (!PulseDeviceOpen()) Fail("no pulse playing");
          const int64_t before = zx::ClockWallMs();
          int64_t end = 0;
          // end receives the pulse's end time, which must not precede the time taken before the
          // wait, and the capture may not start before it.
          PulseWaitDone(end);
          if (PulseDeviceOpen()) Fail("playback left open");
          if (end < before || samples != 4410) Fail("pulse end or length");
          RelaySelect(c.antenna, false);
          std::vector<float> tones[2];
          const double quarter[2] = {0.25 / 2000.0, 0.25 / 1500.0};
          int64_t start = 0;
          // The vertical antenna (index 2) takes no quarter-period delays; the inclined ones take
          // a quarter period at 2000 and at 1500 Hz.
          const double* q = c.antenna == 2 ? nullptr : quarter;
          int check = -1;
          long n = ReceiveSample(c.antenna, 0.5, q, tones, 44100, 2, start, kReceiveEcho, &check);
          // With delays the capture grows by the longer quarter period: 44100 x (0.5 + 0.25/1500)
          // = 22057 frames, otherwise 44100 x 0.5 = 22050.
          const long frames = q ? static_cast<long>(44100 * (0.5 + 0.25 / 1500.0)) : 22050;
          if (n != frames || static_cast<long>(tones[1].size()) != frames) Fail("capture length");
          if (start < end) Fail("capture start time");
          if (check != (c.faults ? kSwitchSuspect : kSwitchPassed)) {
            Fail("beam switch check of antenna " + std::to_string(c.antenna + 1));
          }
          ++checks;
        }
        // Antenna 3 (vertical) switched to relay line 0 of an inclined beam: both channels
        // carry the echo, which the check takes for a wrong switch.
        RelaySelect(0, true);
        const double freq[1] = {2000.0}, dur[1] = {0.1};
        PulsePlay(0, freq, 44100, dur, 1.0, 1);
        int64_t end = 0;
        PulseWaitDone(end);
        RelaySelect(0, false);
        int64_t start = 0;
        int check = -1;
        ReceiveSample(2, 0.5, nullptr, nullptr, 44100, 1, start, kReceiveEcho, &check);
        if (check != kSwitchSuspect) Fail("inclined echo on the vertical antenna passed the check");
        Finish();
      }),
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Driver, StopClosesThePlaybackWhileTheMeasurementWaitsForIt) {
  EXPECT_EXIT(RunChild([] {
        Station("1", true);
        SoundCardSelect();
        // Static so the capture-less thread lambda can set it.
        static std::atomic<bool> waited{false};
        std::thread measure([] {
          const double freq[1] = {2000.0}, dur[1] = {2.0};
          PulsePlay(0, freq, 44100, dur, 1.0, 1);
          int64_t end = 0;
          PulseWaitDone(end);
          waited = true;
        });
        while (!PulseDeviceOpen() && !waited.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        MeasurementStop();
        measure.join();
        if (PulseDeviceOpen()) Fail("playback still open after the stop");
        if (!waited.load()) Fail("the wait did not return");
        Finish();
      }),
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Driver, TwentyInvalidHandlesForceTheConfiguredReboot) {
  EXPECT_EXIT(RunChild([] {
        Station("0", true);
        // The reboot runs the configured command (a recorder here), never the machine's.
        ForceRebootSetAction([] {
          g_reboots++;
          SysShutdown(1);
        });
        // Nineteen reports of code 5 must not reboot; the twentieth must reboot once.
        for (int i = 0; i < 19; ++i) MmErrorReport("waveInOpen", 5);
        if (g_reboots.load() != 0) Fail("rebooted before 20 invalid handles");
        MmErrorReport("waveInOpen", 5);
        if (g_reboots.load() != 1) Fail("no reboot at 20 invalid handles");
        if (!std::filesystem::exists(g_root + "/rebooted")) Fail("the reboot command did not run");
        // Each of the 20 invalid-handle reports launches its own error report.
        if (ReportCount(0xE0002713) != 20) Fail("sound-device error reports");
        if (!SawLine("? operating system error: waveInOpen --> MMSYSERR_INVALHANDLE")) Fail("message line");
        const std::string events = ReadFile(g_root + "/log/events.log");
        if (events.find("0x600023AA") == std::string::npos ||
            events.find("#MMSYSERR_INVALHANDLE >= 20( using ForceReboot() !)") == std::string::npos) {
          Fail("forced-reboot event: " + events);
        }
        // A different code must be named in the message line too.
        MmErrorReport("waveOutClose", 33);
        if (!SawLine("waveOutClose --> WAVERR_STILLPLAYING")) Fail("other codes");
        Finish();
      }),
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// Mean frequency of a stretch of a synthesised pulse from its zero crossings.
double CrossingFrequency(const PulseBuffer& p, long from, long to) {
  // Counts sign changes on the even-indexed samples of the interleaved frames; n crossings span (n
  // - 1) / 2 periods between the first and the last, e.g. 2000 Hz gives a crossing every 11.025
  // samples. Fewer than two crossings give 0.
  int crossings = 0;
  long first = -1, last = -1;
  for (long i = from + 1; i < to; ++i) {
    const int a = p.frames[2 * (i - 1)], b = p.frames[2 * i];
    if ((a < 0 && b >= 0) || (a >= 0 && b < 0)) {
      if (first < 0) first = i;
      last = i;
      ++crossings;
    }
  }
  return crossings > 1 ? (crossings - 1) / 2.0 / ((last - first) / 44100.0) : 0.0;
}

TEST(RassSweep, ThePulseSweepsTheBandItIsAskedFor) {
  const double low = 2900.0, high = 3100.0, dur[1] = {0.4};
  double band[2];
  RassSweepSynthesisBand(low, high, band);
  PulseBuffer p = PulseSynthesize(5, band, dur, 1.0, 1, 1);
  const long L = p.samples;
  // In the middle half the window is flat; the sweep is linear from low to high.
  for (int k = 1; k <= 2; ++k) {
    // k = 1 and 2 take the second and third quarters, one sample in from each end; with L = 17640,
    // the first stretch runs 4411..8819, its middle 6615 is 0.375 of L, so the expected frequency
    // is 2900 + 200 x 0.375 = 2975 Hz.
    const long from = k * L / 4 + 1, to = (k + 1) * L / 4 - 1;
    const double expected = low + (high - low) * ((from + to) / 2.0) / L;
    // Each stretch must come within 5 Hz of the sweep's frequency at its middle.
    EXPECT_NEAR(CrossingFrequency(p, from, to), expected, 5.0) << k;
  }
}

}  // namespace

}  // namespace driver_test
