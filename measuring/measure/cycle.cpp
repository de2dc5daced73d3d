#include "measuring/measure/cycle.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Source/REGISTRY.h"
#include "Source/SERVICE.h"
#include "measuring/station/helper_programs.h"
#include "measuring/station/messages.h"
#include "measuring/measure/beam_measure.h"
#include "measuring/measure/driver.h"
#include "measuring/measure/eval_drivers.h"
#include "measuring/measure/neweval_average.h"
#include "measuring/measure/eval_settings.h"
#include "measuring/measure/heating.h"
#include "measuring/measure/result.h"
#include "measuring/measure/sensors.h"
#include "measuring/measure/statuslog.h"
#include "measuring/measure/time_series_file.h"
#include "Source/SOUNDCARD.h"
#include "platform/clock/clock.h"
#include "platform/labjack/labjack.h"
#include "measuring/station/reboot.h"
#include "measuring/station/store_writer.h"

const int32_t BeamSequence[6] = {0, 3, 1, 4, 2, 5};
int32_t BeamPosition = 0;
double AmbientTemperature = 15.0;
double SensorTemperature[3] = {15.0, 15.0, 15.0};
double XtlLevel = 0.0;
uint32_t DigitalInputs[3] = {};
int32_t CounterValue = 0;
std::atomic<int64_t> IntervalEnd{0};
int64_t LastIntervalEnd = 0;
std::atomic<int32_t> RemainingSeconds{0};
uint8_t IntervalDone = 0;
int64_t InstantTime = 0;
uint8_t EvaluatedOnce = 0;
int32_t BeamSwitchChecks[6] = {};
int32_t BeamSwitchFaults[6] = {};
uint32_t FaultMask = 0;
int32_t ElapsedSincePulse = 0;

namespace {

struct LargeSpectra {
  SpectraSums aveSums;
  SpectraSums instSums;
  SpectraState aveState;
  SpectraState instState;
  ClusterHistogram cluster;
};

// An anonymous mapping is zero-filled, as the globals these records were; it is made once,
// before main, and never unmapped.
LargeSpectra& MapLargeSpectra() {
  void* at = mmap(nullptr, sizeof(LargeSpectra), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) {
    // Nothing can be measured without them; as when the program's image could not be loaded.
    std::fprintf(stderr, "measuring: no memory for the spectra (%zu bytes): %s\n", sizeof(LargeSpectra),
                 std::strerror(errno));
    std::abort();
  }
  return *new (at) LargeSpectra;
}

LargeSpectra& g_large_spectra = MapLargeSpectra();

}  // namespace

SpectraSums& AveSums = g_large_spectra.aveSums;
SpectraSums& InstSums = g_large_spectra.instSums;
SpectraState& AveState = g_large_spectra.aveState;
SpectraState& InstState = g_large_spectra.instState;
ClusterHistogram& ClusterHistogramData = g_large_spectra.cluster;
AntennaDerived BeamDerived[kAntennaCount];
SensorSums* SensorSumsInUse = nullptr;
MeasureHooks measure_hooks;

namespace {

constexpr double kLightSpeed = 299792458.0;
constexpr double kDegToRad = M_PI / 180.0;
constexpr uint32_t kNoSoundDevice = 0xE0002712;
constexpr uint32_t kSpectraTooLow = 0x2721;

int64_t g_last_heartbeat = 0;  // clock seconds of the last HeartbeatSend, 0 before one

// What MeasureThread determines itself on top of the published settings: its own copy is
// refilled from a newer publication at the start of a beam, and these go back on it.
// MeasureThread only.
struct OwnSettings {
  uint32_t publishedVol[kAntennaCount] = {};  // vol and range of the publication last taken
  uint8_t publishedRange[kAntennaCount] = {};
  uint32_t vol[kAntennaCount] = {};  // what the automatic volume and range found
  uint8_t range[kAntennaCount] = {};
  bool volSet[kAntennaCount] = {};
  bool rangeSet[kAntennaCount] = {};
};
OwnSettings g_own;

// The new evaluation, called directly at each interval's end: its glue is bound to the
// evaluation's context and to this thread's antenna records once, when MeasureThread starts.
void NewEvaluationBind();
void NewEvaluationRun(SpectraState& s);

// Sound speed, the RASS tone and the geometry for that sound speed, on the copy in use.
void OwnSettingsApply() {
  StationSettings& s = SettingsMeasureOwn();
  s.service.SoundSpeed = 20.05 * std::sqrt(AmbientTemperature + 273.15);
  s.set.xmit_freq[0][kRassAntenna] = s.service.RassXmitFrequency * 2.0 / kLightSpeed * s.service.SoundSpeed;
  for (int f = 1; f < kToneCount; ++f) s.set.xmit_freq[f][kRassAntenna] = 0.0;
  AntennaGeometryUpdate(s);
}

// What the listings and command limits show of the measurement's values.
void MeasuredValuesShare() {
  MeasuredValues m;
  m.SoundSpeed = SettingsView().service.SoundSpeed;
  m.AmbientTemperature = AmbientTemperature;
  for (int a = 0; a < kAntennaCount; ++a) {
    m.vol[a] = g_own.vol[a];
    m.range[a] = g_own.range[a];
    m.volAuto[a] = g_own.volSet[a];
    m.rangeAuto[a] = g_own.rangeSet[a];
  }
  MeasuredValuesPublish(m);
}

// Takes the newest published settings, if newer than the ones in use. The automatic volume
// and range stay as found unless the publication changed them (a command or a load did).
void MeasureSettingsRefresh() {
  if (!SettingsViewTake()) return;
  StationSettings& s = SettingsMeasureOwn();
  for (int a = 0; a < kAntennaCount; ++a) {
    AntennaRecord& r = s.set.sdr_prmtr[a];
    if (r.vol != g_own.publishedVol[a] || !s.set.mng_flags[a].autovol) g_own.volSet[a] = false;
    if (r.range != g_own.publishedRange[a] || !s.set.mng_flags[a].autorange) g_own.rangeSet[a] = false;
    g_own.publishedVol[a] = r.vol;
    g_own.publishedRange[a] = r.range;
    if (g_own.volSet[a]) r.vol = g_own.vol[a];
    if (g_own.rangeSet[a]) r.range = g_own.range[a];
  }
  OwnSettingsApply();
}

// sync_mode with its request bits as they stand now.
uint8_t SyncModeNow() {
  return static_cast<uint8_t>((SettingsView().set.sync_mode & ~3u) | parameter_set::SyncRequests.load());
}

int AntennaAt(int position) { return std::clamp(BeamSequence[position], 0, 5); }

// Tones in use of antenna a: the leading rows with a frequency above 0.
int ToneCount(int a) {
  int n = 0;
  while (n < kToneCount && SettingsView().set.xmit_freq[n][a] > 0.0) ++n;
  return n;
}

int FirstActiveAntenna() {
  for (int a = 0; a < 5; ++a) {
    if (SettingsView().set.sdr_prmtr[a].active == 1) return a;
  }
  return -1;
}

void LaunchError(uint32_t code) {
  if (measure_hooks.launchErrorReport) measure_hooks.launchErrorReport(code);
}

void HeartbeatWhenDue() {
  if (!SettingsView().service.SupportMessaging || SettingsView().service.HeartBeatInterval == 0 ||
      !measure_hooks.heartbeatSend)
    return;
  const int64_t now = zx::ClockTime();
  if (now - g_last_heartbeat >= static_cast<int64_t>(SettingsView().service.HeartBeatInterval)) {
    measure_hooks.heartbeatSend();
    g_last_heartbeat = now;
  }
}

// Averaging stop: one-second steps while ave_stop is set.
void AveragingStopWait() {
  while (parameter_set::ave_stop.load() && !drv_stop.load()) {
    MeasureSleepMs(1000);
    ElapsedSincePulse = 0;
    HeartbeatWhenDue();
  }
}

void SensorSumsReset(SensorSums& s) {
  std::memset(&s, 0, sizeof s);
  s.levelMin = 20.0f;
  s.levelMax = -20.0f;
}

void GateStatusOr(SpectraBlock& block, uint16_t bits) {
  for (int g = 0; g < kGateCount; ++g) block.gate[g].status = static_cast<uint16_t>(block.gate[g].status | bits);
}

AverageInputs AverageInputsOf(int a, int f) {
  AverageInputs in;
  in.antenna = a;
  in.xmitFreq = SettingsView().set.xmit_freq[f][a];
  in.soundSpeed = SettingsView().service.SoundSpeed;
  in.useRoot3 = SettingsView().service.UseRoot3Attenuation == 1;
  return in;
}

double PeakValue(const GateRecord& rec) {
  return rec.peakLine < kLineCount ? rec.mean[rec.peakLine] : MISSING_VALUE;
}

void ReadLabJackError(long code) {
  if (code == 0) return;
  char text[64];
  GetErrorString(code, text);  // fetched and dropped: the interval goes on
}

void StartEvents() {
  char text[64];
  std::snprintf(text, sizeof text, "%d",
                static_cast<int>(SettingsView().service.SpeakerDistance * 1000.0));
  ServiceReportEvent4(ServiceEventInformation, "", 0, 0x60002393, text, "", "", "");
  ServiceReportEvent4(ServiceEventInformation, "", 0, 0x60002392,
                      SettingsView().service.TempSensorLabJack ? "LabJackU12" : "ConventionalPt100", "",
                      "", "");
  if (SettingsView().set.sdr_prmtr[kRassAntenna].active == 1) {
    std::snprintf(text, sizeof text, "%lf", SettingsView().service.RassXmitFrequency / 1e9);
    if (std::strchr(text, '.')) {
      size_t len = std::strlen(text);
      while (len > 0 && text[len - 1] == '0') text[--len] = '\0';
    }
    ServiceReportEvent4(ServiceEventInformation, "", 0, 0x60002394, text, "", "", "");
  }
}

// Thread start: load wait, sound devices, LabJack, start events.
void ThreadStart() {
  MeasurePriority(false);
  if (measure_hooks.cpuLoadPercent) {
    // The wait lets a station's processor settle before the sound card must keep pace. The
    // simulated card never falls behind for want of processor, and its clock measures the
    // host's load in a fraction of the seconds asked for (none at full speed): repeated, the
    // wait would only make a simulated start follow whatever else the host is doing.
    const bool simulated = zx::ClockModeInUse() == zx::ClockMode::kSimulated;
    for (int i = 0; i < 12 && !drv_stop.load(); ++i) {
      if (measure_hooks.cpuLoadPercent(5) < 20 || simulated) break;
    }
  }
  for (int i = 0; i < 12; ++i) {
    SoundCardSelect();
    if (WaveInDevice >= 0 && WaveOutDevice >= 0) break;
    if (i < 11 && !MeasureSleepMs(10000)) break;
  }
  if (SettingsView().service.TempSensorLabJack) {
    GetDriverVersion();
    if (SettingsView().service.NmbCounterIn > 0) {
      long id = -1;
      double count = 0, ms = 0;
      ReadLabJackError(ECount(&id, 0, 1, &count, &ms));
    }
  }
  static bool events_written = false;  // once per process
  if (!events_written) {
    events_written = true;
    StartEvents();
  }
  SensorSumsInUse = &AveSums.sensors;
  parameter_set::prmtr_changed.RaiseLocal();
  // A stop during the device search is no failure of the sound devices.
  if ((WaveInDevice < 0 || WaveOutDevice < 0) && !drv_stop.load()) {
    LaunchError(kNoSoundDevice);
    LogMessage(8, "operating system error: %s", "No sound device could be found! ---> Terminate SODAR service !");
  }
}

// The temperature slot of position 5 when the RASS antenna is not active.
void TemperatureSlot() {
  if (!SettingsView().service.TempSensorLabJack) RelaySelect(kRassAntenna, false);
  int64_t start = 0;
  ReceiveSample(kRassAntenna, 0.3, nullptr, nullptr, kSampleRate, 1, start, kReceiveNoise);
  ElapsedSincePulse += 300;
  const int first = FirstActiveAntenna();
  if (first >= 0) RelaySelect(first, false);
}

void RunningTemperatures() {
  const SensorSums& s = AveSums.sensors;
  if (SettingsView().service.TempSensorLabJack) {
    if (s.temperatureCount[0] || s.temperatureCount[1] || s.temperatureCount[2]) SensorAveragesUpdate(s);
  } else if (s.temperatureCount[0] > 1) {
    SensorAveragesUpdate(s);
  }
  if (s.levelCount > 1) XtlLevel = s.levelSum / s.levelCount;
}

// End of a complete beam cycle: instantaneous spectra, evaluation and cluster histogram.
void CycleComplete() {
  InstantTime = zx::ClockTime();
  InstState.time = static_cast<uint32_t>(InstantTime);  // the instantaneous blocks' stamp
  for (int a = 0; a < kAntennaCount; ++a) {
    if (SettingsView().set.sdr_prmtr[a].active != 1) continue;
    const int n = ToneCount(a);
    for (int f = 0; f < n; ++f) {
      SpectraBlock& block = SpectraStateBlock(InstState, f, a);
      SpectraAverage(block, InstSums.antenna[a], BeamDerived[a], f, AverageInputsOf(a, f), true);
      block.vol = static_cast<uint16_t>(SettingsView().set.sdr_prmtr[a].vol);
      block.range = SettingsView().set.sdr_prmtr[a].range;
    }
  }
  for (int f = 0; f < kToneCount && SettingsView().set.xmit_freq[f][0] > 0.0; ++f) {
    if (measure_hooks.evalInstant) {
      measure_hooks.evalInstant(InstState, f);
      ClusterHistogramUpdate(f);
    }
  }
  SpectraSumsClear(InstSums, false);
}

// The end-of-interval steps: averaged spectra, checks and flags, evaluation.
void IntervalEndSteps() {
  AveState.time = static_cast<uint32_t>(LastIntervalEnd != 0 ? LastIntervalEnd : zx::ClockTime());

  FaultMask = 0;
  for (int a = 0; a < kAntennaCount; ++a) {
    if (SettingsView().set.sdr_prmtr[a].active != 1) continue;
    const int n = ToneCount(a);
    const bool suspect = BeamSwitchFaulty(BeamSwitchChecks[a], BeamSwitchFaults[a]);
    for (int f = 0; f < n; ++f) {
      SpectraBlock& block = SpectraStateBlock(AveState, f, a);
      SpectraAverage(block, AveSums.antenna[a], BeamDerived[a], f, AverageInputsOf(a, f), false);
      block.vol = static_cast<uint16_t>(SettingsView().set.sdr_prmtr[a].vol);
      block.range = SettingsView().set.sdr_prmtr[a].range;
      if (suspect) GateStatusOr(block, kStatusBeamSwitch);
    }
    if (suspect) FaultMask |= 1u << (16 + a);
    AntennaRecord& rec = SettingsMeasureOwn().set.sdr_prmtr[a];
    AutoRangeVolume(a, SpectraStateBlock(AveState, 0, a), rec);
    // Kept across publications that leave the antenna's volume and range alone.
    if (SettingsView().set.mng_flags[a].autovol) {
      g_own.vol[a] = rec.vol;
      g_own.volSet[a] = true;
    }
    if (SettingsView().set.mng_flags[a].autorange && a < 5) {
      g_own.range[a] = rec.range;
      g_own.rangeSet[a] = true;
    }
  }
  for (int a = 0; a < kAntennaCount; ++a) BeamSwitchChecks[a] = BeamSwitchFaults[a] = 0;
  if (FaultMask != 0 && !parameter_set::service.load()) {
    LogMessage(6, "operating system error: %s", "Detecting error of beam direction switch !");
  }

  FaultMask = SpectraLevelCheck(AveState);
  if (FaultMask != 0) {
    LaunchError((FaultMask & 0x3F0000u) | kSpectraTooLow);
    if (!parameter_set::service.load())
      LogMessage(6, "operating system error: %s", "The spectra values are too low !");
    FaultMask = 0;
  }

  SensorSums& sensors = AveSums.sensors;
  bool invalid = false;
  if (sensors.temperatureCount[0] == 0 && sensors.temperatureCount[1] == 0 && sensors.temperatureCount[2] == 0) {
    AmbientTemperature = 15.0;
    for (double& t : SensorTemperature) t = -55.5;
    invalid = true;
  } else if (SensorAveragesUpdate(sensors) == -1) {
    invalid = true;
  }
  if (invalid) {
    for (int a = 0; a < kAntennaCount; ++a) {
      if (SettingsView().set.sdr_prmtr[a].active != 1) continue;
      for (int f = 0, n = ToneCount(a); f < n; ++f) GateStatusOr(SpectraStateBlock(AveState, f, a), kStatusTemperature);
    }
  }
  if (SettingsView().service.TempSensorLabJack && driver_hooks.heatingStep) driver_hooks.heatingStep();
  {
    // The new temperature gives the sound speed and the geometry for it; the RASS tone
    // keeps the one it was sent with until the next interval.
    StationSettings& s = SettingsMeasureOwn();
    s.service.SoundSpeed = 20.05 * std::sqrt(AmbientTemperature + 273.15);
    AntennaGeometryUpdate(s);
  }

  if (sensors.levelMin < SettingsView().service.MinXTLLevel ||
      sensors.levelMax > SettingsView().service.MaxXTLLevel ||
      (sensors.levelMax - sensors.levelMin) < SettingsView().service.MinXTLVariance) {
    for (int f = 0, n = ToneCount(kRassAntenna); f < n; ++f) {
      GateStatusOr(SpectraStateBlock(AveState, f, kRassAntenna), kStatusRassLevel);
    }
  }
  SensorSumsReset(sensors);

  for (int f = 0; f < kToneCount && SettingsView().set.xmit_freq[f][0] > 0.0; ++f)
    GateFlagsUpdate(AveState, f);

  if (SettingsView().service.UseNewEvaluation == 1) {
    NewEvaluationRun(AveState);
  } else {
    for (int f = 0; f < kToneCount && SettingsView().set.xmit_freq[f][0] > 0.0; ++f) {
      if (measure_hooks.evalAverage) measure_hooks.evalAverage(AveState, f);
    }
  }
  EvaluatedOnce = 1;

  if (SettingsView().service.TempSensorLabJack) {
    const int inputs = std::min<int>(SettingsView().service.NmbDigitalIn, 3);
    for (int i = 1; i <= inputs; ++i) {
      if (i == 1 && SettingsView().service.DigitalInFlag)
        continue;  // the sensor sampling reads the first input
      long id = -1, state = 0;
      ReadLabJackError(EDigitalIn(&id, 0, i, 0, &state));
      DigitalInputs[i - 1] = state > 0 ? 1 : 0;
    }
    if (SettingsView().service.NmbCounterIn == 1) {
      long id = -1;
      double count = 0, ms = 0;
      ReadLabJackError(ECount(&id, 0, 1, &count, &ms));
      CounterValue = static_cast<int32_t>(count);
    }
    if ((SettingsView().service.NmbVoltages > 0 || SettingsView().service.NmbDigitalIn > 0 ||
         SettingsView().service.NmbCounterIn > 0) &&
        SettingsView().service.VoltageLogPath[0] != '\0' && measure_hooks.statusLog) {
      measure_hooks.statusLog();
    }
  }
  if (measure_hooks.intervalEvaluated) measure_hooks.intervalEvaluated();
  if (measure_hooks.finishDataStart) measure_hooks.finishDataStart();
  if (measure_hooks.dailyReboot) {
    measure_hooks.dailyReboot();
  } else {
    SysDailyReboot();
  }
}

enum class StepsEnd { kLeave, kRealign };

// The beam steps of one interval from the alignment on.
StepsEnd BeamSteps() {
  int32_t remaining = 0;
  MeasureSettingsRefresh();
  const int64_t end = IntervalAlign(zx::ClockTime(), SettingsView().set.ave_time, SyncModeNow(), remaining);
  IntervalEnd = end;
  const int64_t loopEnd = end == LastIntervalEnd ? end + SettingsView().set.ave_time : end;
  RemainingSeconds = remaining;
  parameter_set::SyncRequests.fetch_and(static_cast<uint8_t>(~2u));
  IntervalDone = 0;
  const int startAntenna = AntennaAt(BeamPosition);
  bool measured = false;

  for (;;) {
    MeasureSettingsRefresh();  // each beam on one complete setting
    int a = AntennaAt(BeamPosition);
    if (a == kRassAntenna && SettingsView().set.sdr_prmtr[kRassAntenna].active != 1) {
      TemperatureSlot();
    } else if (SettingsView().set.sdr_prmtr[a].active == 1) {
      BeamMeasure(a, SettingsMeasureOwn().set.sdr_prmtr[a], &AveSums.antenna[a], &InstSums.antenna[a]);
      measured = true;
    }
    RunningTemperatures();
    BeamPosition = (BeamPosition + 1) % 6;
    a = AntennaAt(BeamPosition);
    HeartbeatWhenDue();
    if (parameter_set::prmtr_changed.load() || drv_stop.load()) return StepsEnd::kLeave;

    const bool complete = a == startAntenna;
    if (complete) CycleComplete();
    AveragingStopWait();
    if (complete) {
      if (!measured) {
        MeasureSleepMs(2000);
        ElapsedSincePulse = 0;
      }
      measured = false;
    }
    const int64_t now = zx::ClockTime();
    // With ave_time 0 an interval is one whole cycle, not the first beam after "now".
    const bool reached = SettingsView().set.ave_time == 0 ? complete : now >= loopEnd;
    if (reached) {
      LastIntervalEnd = SettingsView().set.ave_time == 0 ? now : loopEnd;
      RemainingSeconds = static_cast<int32_t>(loopEnd - now);
      IntervalDone = 1;
    }
    if ((complete && SettingsView().set.ave_time == 0) || IntervalDone ||
        parameter_set::prmtr_changed.load())
      return StepsEnd::kLeave;
    if (parameter_set::SyncRequests.load() & 2u) return StepsEnd::kRealign;
    if (drv_stop.load()) return StepsEnd::kLeave;
    RemainingSeconds = static_cast<int32_t>(loopEnd - now);
  }
}

}  // namespace

int64_t IntervalAlign(int64_t t, uint32_t ave, uint8_t sync, int32_t& remaining) {
  const int64_t length = ave;
  if (sync & 8u) t -= length / 2;
  int64_t r = 0;
  if (sync != 0 && length > 0) r = length - (t % length);
  if (r < length / 2) r += length;
  remaining = static_cast<int32_t>(r);
  return t + r;
}

int ClusterBinIndex(double v, bool rass) {
  double x;
  if (rass) {
    x = std::trunc((v - 310.0) * 4.0 + 0.5);
  } else {
    x = v >= 0 ? std::trunc((v + 20.0) * 5.0 + 0.5) : std::trunc((v + 20.0) * 5.0 - 0.5);
  }
  // Clamped as a double, so that no velocity can index outside the histogram.
  if (!(x >= 0.0)) return 0;
  if (x > kClusterBins - 1) return kClusterBins - 1;
  return static_cast<int>(x);
}

void ClusterHistogramUpdate(int f) {
  const ResultRecord* r = InstResultRing.current;
  if (r == nullptr || f < 0 || f >= kToneCount) return;
  for (int a = 0; a < kAntennaCount; ++a) {
    const bool rass = a == kRassAntenna;
    if (rass && f != 0) continue;
    for (int g = 0; g < kGateCount; ++g) {
      const double p = r->power[a].values[g], sn = r->snr[a].values[g], v = r->radial[a].values[g];
      if (MathNearlyEqual(p, MISSING_VALUE) || MathNearlyEqual(sn, MISSING_VALUE) ||
          MathNearlyEqual(v, MISSING_VALUE)) {
        continue;
      }
      if (p < SettingsView().set.clustPowLevel || sn < SettingsView().set.clustSNLevel) continue;
      double value = v;
      if (!rass && a != 2) {
        const double s = std::sin(SettingsView().set.zenith[f][a] * kDegToRad);
        if (s != 0.0) value = v * std::sin(SettingsView().set.zenith[0][a] * kDegToRad) / s;
      }
      ClusterBin& bin = ClusterHistogramData.bin[a][g][ClusterBinIndex(value, rass)];
      bin.sum += static_cast<float>(value);
      bin.count += 1.0f;
    }
  }
}

bool BeamSwitchFaulty(int32_t checks, int32_t faults) { return checks > 0 && checks * 7 < faults * 10; }

uint32_t SpectraLevelCheck(const SpectraState& state) {
  uint32_t mask = 0;
  for (int a = 0; a < kAntennaCount; ++a) {
    if (SettingsView().set.sdr_prmtr[a].active != 1) continue;
    bool strong = false;
    for (int f = 0, n = ToneCount(a); f < n && !strong; ++f) {
      const SpectraBlock& block = SpectraStateBlock(state, f, a);
      for (int g = 0; g < kGateCount - 1 && !strong; ++g) {
        for (int l = 0; l < kLineCount; ++l) {
          const double v = block.gate[g].mean[l];
          if (v != MISSING_VALUE && v >= 1e4) {
            strong = true;
            break;
          }
        }
      }
    }
    if (!strong) mask |= 1u << (16 + a);
  }
  return mask;
}

int32_t SensorAveragesUpdate(const SensorSums& sums) {
  int32_t result = 0;
  if (sums.temperatureCount[0] != 0) {
    AmbientTemperature = sums.temperatureSum[0] / sums.temperatureCount[0];
  } else {
    AmbientTemperature = 15.0;
    result = -1;
  }
  // In Pt100 mode only the ambient temperature is measured; the case sensors would be missing.
  const int sensors = SensorMeasuredTemperatures(SensorConfigFromSettings());
  for (int i = 0; i < sensors - 1; ++i) {
    if (sums.temperatureCount[i + 1] != 0) {
      SensorTemperature[i] = sums.temperatureSum[i + 1] / sums.temperatureCount[i + 1];
    } else {
      SensorTemperature[i] = -55.5;
      result = -1;
    }
    if (i == 0 && SensorTemperature[0] > SettingsView().service.MaxCaseTemperature) result = -1;
  }
  return result;
}

void GateFlagsUpdate(SpectraState& state, int f) {
  if (f < 0 || f >= kToneCount) return;
  for (int a = 0; a < kAntennaCount; ++a) {
    SpectraBlock& block = SpectraStateBlock(state, f, a);
    for (int r = 0; r < kRecordCount; ++r) {
      if (block.gate[r].percentage < 15) block.gate[r].status |= kStatusEmpty;
    }
    if ((block.gate[kNoiseRecord1].status & kStatusEmpty) || (block.gate[kNoiseRecord2].status & kStatusEmpty)) {
      GateStatusOr(block, kStatusNoiseEmpty);
    }
    for (int g = 0; g < kGateCount; ++g) {
      GateRecord& rec = block.gate[g];
      if (rec.peakLine >= 47 || rec.peakLine <= 16) rec.status |= kStatusPeakEdge;
      const double spread = 4.0 * rec.noiseSpread;
      rec.peakRatio = spread > 0 ? PeakValue(rec) / spread : 1e37;
      if (rec.peakRatio <= 1.0) rec.status |= kStatusLowPeakRatio;
    }
  }
}

void AutoRangeWindow(double minH, double stepH, double loH, double hiH, int& lo, int& hi) {
  lo = kGateCount;
  hi = kGateCount;
  for (int g = 0; g < kGateCount; ++g) {
    if (minH + stepH * (g + 0.5) >= loH) {
      lo = g;
      break;
    }
  }
  for (int g = 0; g < kGateCount; ++g) {
    if (minH + stepH * (g + 0.5) > hiH) {
      hi = g;
      break;
    }
  }
  // The window never reaches past the last range gate into the noise records.
  hi = std::min(hi, kGateCount - 1);
}

void AutoRangeVolume(int a, const SpectraBlock& block, AntennaRecord& rec) {
  if (a < 0 || a >= kAntennaCount) return;
  if (SettingsView().set.mng_flags[a].autorange && a < 5) {
    int lo = 0, hi = 0;
    AutoRangeWindow(SettingsView().set.min_height, SettingsView().set.step,
                    SettingsView().service.AutoRangeMinHeight, SettingsView().service.AutoRangeMaxHeight, lo,
                    hi);
    double sums[kLineCount] = {};
    for (int g = lo; g <= hi; ++g) {
      if (!GateMaskTest(block.gateMask, g)) continue;
      for (int l = 0; l < kLineCount; ++l) {
        if (block.gate[g].mean[l] != MISSING_VALUE) sums[l] += block.gate[g].mean[l];
      }
    }
    int peak = 0;
    for (int l = 1; l < kLineCount; ++l) {
      if (sums[l] > sums[peak]) peak = l;
    }
    if (sums[peak] > 0) {
      uint8_t range = 0;
      switch (block.range) {
        case 0: range = peak <= 20 ? 2 : (peak >= 44 ? 1 : 0); break;
        case 1: range = peak <= 32 ? 0 : 1; break;
        case 2: range = peak >= 32 ? 0 : 2; break;
        default: range = 0; break;
      }
      rec.range = range;
      // Stored by the store's own thread: the measurement never waits out a busy store.
      char name[32];
      std::snprintf(name, sizeof name, "sdr_prmtr[%d].range", a);
      StoreWriteLater(kSlot0Key, name, StoredType::kBinary, &range, 1);
    }
  }
  if (SettingsView().set.mng_flags[a].autovol) {
    const double noiseDiff = block.noiseDiffMax;
    const double threshold = 36.0 * noiseDiff;
    int top = -1;
    for (int g = kGateCount - 1; g >= 1; --g) {
      if (PeakValue(block.gate[g]) > threshold) {
        top = g;
        break;
      }
    }
    uint32_t vol = 4095;
    if (top >= 0) {
      double m = PeakValue(block.gate[top]);
      for (int g = top - 1; g >= 0; --g) m = std::min(m, PeakValue(block.gate[g]));
      if (m > 0) {
        const double x = std::max(1.0, (std::sqrt(576.0 * noiseDiff / m) + 1.0) * 0.5 * block.vol);
        vol = x >= 4095.5 ? 4095u : static_cast<uint32_t>(x + 0.5);
      }
    }
    rec.vol = vol;
  }
}

void MeasureThread(int /*start_argument*/) {
  // From here on this thread reads only its own copy of the settings.
  g_own = OwnSettings{};
  SettingsViewAttach();
  NewEvaluationBind();
  for (int a = 0; a < kAntennaCount; ++a) {
    g_own.publishedVol[a] = SettingsView().set.sdr_prmtr[a].vol;
    g_own.publishedRange[a] = SettingsView().set.sdr_prmtr[a].range;
  }
  OwnSettingsApply();
  ThreadStart();
  while (!drv_stop.load()) {
    if (measure_hooks.schedulerTick) measure_hooks.schedulerTick();
    // Cleared before the settings are taken: a change published after this raises it again.
    const bool changed = parameter_set::prmtr_changed.load() != 0;
    parameter_set::prmtr_changed = 0;
    MeasureSettingsRefresh();
    OwnSettingsApply();
    MeasuredValuesShare();
    if (changed) {
      std::memset(&ClusterHistogramData, 0, sizeof ClusterHistogramData);
      SpectraSumsClear(InstSums, false);
    } else {
      for (auto& antenna : ClusterHistogramData.bin) {
        for (auto& gate : antenna) {
          for (ClusterBin& bin : gate) {
            bin.sum /= 3.0f;
            bin.count /= 3.0f;
          }
        }
      }
    }
    SpectraSumsClear(AveSums, true);
    for (int a = 0; a < kAntennaCount && !drv_stop.load(); ++a) {
      BeamMeasure(a, SettingsMeasureOwn().set.sdr_prmtr[a], nullptr, nullptr);
      BeamSwitchChecks[a] = BeamSwitchFaults[a] = 0;
    }
    AveragingStopWait();

    // A new synchronisation goes back to the alignment without clearing any sums.
    while (BeamSteps() == StepsEnd::kRealign ||
           ((parameter_set::SyncRequests.load() & 2u) && !drv_stop.load())) {
      if (drv_stop.load()) break;
    }
    if (drv_stop.load()) break;
    parameter_set::SyncRequests.fetch_and(static_cast<uint8_t>(~1u));
    if (parameter_set::prmtr_changed.load()) continue;  // abandoned: no evaluation
    IntervalEndSteps();
    MeasuredValuesShare();
  }
  SettingsViewDetach();
}

// ---- The service's own steps.

namespace {

// The evaluation's snapshot of the settings and of the values measured here; MeasureThread only.
EvalContext g_eval;

EvalContext& EvalContextNow() {
  EvalContextFill(g_eval);
  g_eval.settings.AmbientTemperature = AmbientTemperature;
  for (int i = 0; i < 3; ++i) g_eval.settings.SensorTemperature[i] = SensorTemperature[i];
  g_eval.settings.XtlLevel = XtlLevel;
  g_eval.settings.SoundSpeed = SettingsView().service.SoundSpeed;
  g_eval.antennas = BeamDerived;
  g_eval.cluster = &ClusterHistogramData;
  g_eval.EvaluatedOnce = EvaluatedOnce;
  return g_eval;
}

void ServiceEvalInstant(SpectraState& s, int f) { EvalInstant(s, f, EvalContextNow()); }
void ServiceEvalAverage(SpectraState& s, int f) { EvalAverage(s, f, EvalContextNow()); }

void NewEvaluationBind() { EvalNewHooksInstall(g_eval, SettingsView().set.sdr_prmtr); }

void NewEvaluationRun(SpectraState& s) { EvalAverageNew(s, EvalContextNow()); }

void ServiceStatusLog() {
  StatusLogInputs in;
  in.ambient = AmbientTemperature;
  in.sensor = SensorTemperature;
  in.digital = DigitalInputs;
  in.counter = &CounterValue;
  StatusLogWrite(SettingsView().service.VoltageLogPath, static_cast<time_t>(zx::ClockTime()), in);
}

void ServiceSensorSampling(int, const void* frames, size_t count, int bytes, double rate) {
  SensorSample(frames, count, bytes, rate);
}

void ServiceTimeSeries(int a, const void* frames, size_t count, int bytes) {
  RawTimeSeriesWrite(frames, std::max(1, ToneCount(a)), static_cast<long>(count * 2), bytes == 2 ? 16 : 24, a,
                     static_cast<time_t>(IntervalEnd.load()), AmbientTemperature, PulseSamples, kSampleRate,
                     kSampleRate);
}

void ServiceHeatingStep() { HeatingStep(AmbientTemperature); }

}  // namespace

void MeasureHooksInstallService() {
  measure_hooks.evalInstant = ServiceEvalInstant;
  measure_hooks.evalAverage = ServiceEvalAverage;
  measure_hooks.statusLog = ServiceStatusLog;
  measure_hooks.cpuLoadPercent = CpuLoadPercent;
  measure_hooks.heartbeatSend = HeartbeatSend;
  measure_hooks.launchErrorReport = [](uint32_t code) { LaunchErrorReport(__FILE__, __LINE__, code); };
  measure_hooks.finishDataStart = [] { FinishDataStart(); };
  driver_hooks.launchErrorReport = measure_hooks.launchErrorReport;
  driver_hooks.sensorSampling = ServiceSensorSampling;
  driver_hooks.timeSeries = ServiceTimeSeries;
  driver_hooks.heatingStep = ServiceHeatingStep;
  driver_hooks.heatingOnD8 = HeatingOnLineD8;
  SensorSetTargets(&AveSums.sensors, DigitalInputs);
}
