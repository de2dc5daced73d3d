/*
 * Runs the measuring thread, interval by interval, on the thread's own copy of the settings. Each
 * pass takes the newest settings and recomputes sound speed and geometry. It then calls
 * BeamMeasure once per antenna without sums, for the derived values and the echo wait. BeamSteps
 * aligns the interval end and walks the beam sequence, adding each active antenna's spectra to the
 * average and instantaneous sums and evaluating after every complete cycle. IntervalEndSteps then
 * averages, flags, updates temperatures and automatic range and volume, and evaluates. All state
 * lives in the Measurement record, which the service hooks installed at the end also read.
 */
#include "measuring/measure/cycle.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Source/REGISTRY.h"
#include "Source/SERVICE.h"
#include "measuring/station/helper_programs.h"
#include "measuring/station/messages.h"
#include "measuring/measure/beam_measure.h"
#include "measuring/measure/driver.h"
#include "measuring/measure/eval_drivers.h"
#include "measuring/measure/neweval_stages.h"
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

// Positions 0 to 5 visit the antennas in this order; AntennaAt clamps each entry to 0..5, and
// BeamPosition wraps modulo 6.
const int32_t BeamSequence[6] = {0, 3, 1, 4, 2, 5};
// Every call site checks its hook for null, so an unset hook skips its step; an unset dailyReboot
// falls back to SysDailyReboot.
MeasureHooks measure_hooks;

namespace {

constexpr double kLightSpeed = 299792458.0;
constexpr double kDegToRad = M_PI / 180.0;
constexpr uint32_t kNoSoundDevice = 0xE0002712;
// Combined at the interval end with the antenna bits 16 and up of the spectra level mask.
constexpr uint32_t kSpectraTooLow = 0x2721;

// The evaluation's context from the settings in force and the record's measured values.
EvalContext& EvalContextNow(Measurement& m);

// Sound speed, the RASS tone and the geometry for that sound speed, on the copy in use.
void OwnSettingsApply(const Measurement& m) {
  StationSettings& s = SettingsMeasureOwn();
  // For example 15 °C gives 20.05 × sqrt(288.15) ≈ 340.3 m/s.
  s.service.SoundSpeed = 20.05 * std::sqrt(m.AmbientTemperature + 273.15);
  // Only tone 0 of the RASS antenna gets a frequency; the zeroed rows below make ToneCount count
  // one tone there. With 1e9 and 340.3 m/s the tone is about 2270.
  s.set.xmit_freq[0][kRassAntenna] = s.service.RassXmitFrequency * 2.0 / kLightSpeed * s.service.SoundSpeed;
  for (int f = 1; f < kToneCount; ++f) s.set.xmit_freq[f][kRassAntenna] = 0.0;
  AntennaGeometryUpdate(s);
}

// What the listings and command limits show of the measurement's values.
void MeasuredValuesShare(const Measurement& m) {
  const AutomaticValues& own = m.automatic;
  MeasuredValues v;
  v.SoundSpeed = SettingsView().service.SoundSpeed;
  v.AmbientTemperature = m.AmbientTemperature;
  for (int a = 0; a < kAntennaCount; ++a) {
    v.vol[a] = own.vol[a];
    v.range[a] = own.range[a];
    v.volAuto[a] = own.volSet[a];
    v.rangeAuto[a] = own.rangeSet[a];
  }
  MeasuredValuesPublish(v);
}

// Takes the newest published settings, if newer than the ones in use. The automatic volume
// and range stay as found unless the publication changed them (a command or a load did).
void MeasureSettingsRefresh(Measurement& m) {
  // No newer publication leaves the copy and the automatic values untouched.
  if (!SettingsViewTake()) return;
  AutomaticValues& own = m.automatic;
  StationSettings& s = SettingsMeasureOwn();
  for (int a = 0; a < kAntennaCount; ++a) {
    AntennaRecord& r = s.set.sdr_prmtr[a];
    // A changed published value, or a cleared auto flag, drops the automatic value. For example, a
    // command setting vol 2500 over a published 2000 keeps 2500; otherwise the copy's vol is
    // replaced by the automatic one.
    if (r.vol != own.publishedVol[a] || !s.set.mng_flags[a].autovol) own.volSet[a] = false;
    if (r.range != own.publishedRange[a] || !s.set.mng_flags[a].autorange) own.rangeSet[a] = false;
    own.publishedVol[a] = r.vol;
    own.publishedRange[a] = r.range;
    if (own.volSet[a]) r.vol = own.vol[a];
    if (own.rangeSet[a]) r.range = own.range[a];
  }
  // The newly taken copy carries the publication's sound speed and RASS tone; they are recomputed
  // from the thread's current ambient temperature.
  OwnSettingsApply(m);
}

// sync_mode with its request bits as they stand now.
uint8_t SyncModeNow() {
  // The low two bits come from SyncRequests instead of the setting: sync_mode 9 with requests 2
  // gives 8 | 2 = 10. Bit 2 asks for a realignment, bit 1 is cleared after each interval.
  return static_cast<uint8_t>((SettingsView().set.sync_mode & ~3u) | parameter_set::SyncRequests.load());
}

int AntennaAt(int position) { return std::clamp(BeamSequence[position], 0, 5); }

// Tones in use of antenna a: the leading rows with a frequency above 0.
int ToneCount(int a) {
  // Counting stops at the first row of 0 or below: frequencies 100, 200, 0, 300 give 2.
  int n = 0;
  while (n < kToneCount && SettingsView().set.xmit_freq[n][a] > 0.0) ++n;
  return n;
}

// Only the first five records are searched; -1 means none of them is active.
int FirstActiveAntenna() {
  for (int a = 0; a < 5; ++a) {
    if (SettingsView().set.sdr_prmtr[a].active == 1) return a;
  }
  return -1;
}

void LaunchError(uint32_t code) {
  if (measure_hooks.launchErrorReport) measure_hooks.launchErrorReport(code);
}

void HeartbeatWhenDue(Measurement& m) {
  if (!SettingsView().service.SupportMessaging || SettingsView().service.HeartBeatInterval == 0 ||
      !measure_hooks.heartbeatSend)
    return;
  const int64_t now = zx::ClockTime();
  // LastHeartbeat moves only when a heartbeat is sent, so the interval counts from the last send.
  if (now - m.LastHeartbeat >= static_cast<int64_t>(SettingsView().service.HeartBeatInterval)) {
    measure_hooks.heartbeatSend();
    m.LastHeartbeat = now;
  }
}

// Averaging stop: one-second steps while ave_stop is set.
void AveragingStopWait(Measurement& m) {
  while (parameter_set::ave_stop.load() && !drv_stop.load()) {
    MeasureSleepMs(1000);
    m.ElapsedSincePulse = 0;
    HeartbeatWhenDue(m);
  }
}

void SensorSumsReset(SensorSums& s) {
  // Minimum and maximum start inverted, so an interval with no level samples keeps max − min =
  // −40, which fails any non-negative MinXTLVariance at the interval end.
  std::memset(&s, 0, sizeof s);
  s.levelMin = 20.0f;
  s.levelMax = -20.0f;
}

void GateStatusOr(SpectraBlock& block, uint16_t bits) {
  // Only the range gates below kGateCount are marked, not the records after them.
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
  // A peak line outside the spectrum yields MISSING_VALUE, which the callers compare against
  // thresholds.
  return rec.peakLine < kLineCount ? rec.mean[rec.peakLine] : MISSING_VALUE;
}

void ReadLabJackError(long code) {
  if (code == 0) return;
  char text[64];
  GetErrorString(code, text);  // fetched and dropped: the interval goes on
}

void StartEvents() {
  char text[64];
  // The distance is scaled by 1000 and truncated to an integer: 1.25 gives "1250".
  std::snprintf(text, sizeof text, "%d",
                static_cast<int>(SettingsView().service.SpeakerDistance * 1000.0));
  ServiceReportEvent4(ServiceEventInformation, "", 0, 0x60002393, text, "", "", "");
  ServiceReportEvent4(ServiceEventInformation, "", 0, 0x60002392,
                      SettingsView().service.TempSensorLabJack ? "LabJackU12" : "ConventionalPt100", "",
                      "", "");
  if (SettingsView().set.sdr_prmtr[kRassAntenna].active == 1) {
    // Trailing zeros are cut only when the text has a point: 1.29e9 prints "1.290000" and becomes
    // "1.29"; 1e9 becomes "1.".
    std::snprintf(text, sizeof text, "%lf", SettingsView().service.RassXmitFrequency / 1e9);
    if (std::strchr(text, '.')) {
      size_t len = std::strlen(text);
      while (len > 0 && text[len - 1] == '0') text[--len] = '\0';
    }
    ServiceReportEvent4(ServiceEventInformation, "", 0, 0x60002394, text, "", "", "");
  }
}

// Thread start: load wait, sound devices, LabJack, start events.
void ThreadStart(Measurement& m) {
  MeasurePriority(false);
  if (measure_hooks.cpuLoadPercent) {
    // The wait lets a station's processor settle before the sound card must keep pace. The
    // simulated card never falls behind for want of processor, and its clock measures the
    // host's load in a fraction of the seconds asked for (none at full speed): repeated, the
    // wait would only make a simulated start follow whatever else the host is doing.
    const bool simulated = zx::ClockModeInUse() == zx::ClockMode::kSimulated;
    // At most 12 load samples; the wait ends at the first one below 20, at once when simulated, or
    // on a stop.
    for (int i = 0; i < 12 && !drv_stop.load(); ++i) {
      if (measure_hooks.cpuLoadPercent(5) < 20 || simulated) break;
    }
  }
  // Up to 12 searches, 10 s apart except after the last; a false return from the sleep ends the
  // search early.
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
  // A plain static, shared by every start of the thread in the process, so the start events go out
  // on the first start only.
  static bool events_written = false;  // once per process
  if (!events_written) {
    events_written = true;
    StartEvents();
  }
  // Sensor samples delivered during the beams are added to the average sums.
  m.SensorSumsInUse = &m.AveSums.sensors;
  // The main loop reads this flag first, so the first pass counts as changed and starts with a
  // zeroed histogram and instantaneous sums.
  parameter_set::prmtr_changed.RaiseLocal();
  // A stop during the device search is no failure of the sound devices.
  if ((WaveInDevice < 0 || WaveOutDevice < 0) && !drv_stop.load()) {
    LaunchError(kNoSoundDevice);
    LogMessage(8, "operating system error: %s", "No sound device could be found! ---> Terminate SODAR service !");
  }
}

// The temperature slot of position 5 when the RASS antenna is not active.
void TemperatureSlot(Measurement& m) {
  // In Pt100 mode the relays go to the RASS antenna for a 0.3 s receive with no tone buffers.
  if (!SettingsView().service.TempSensorLabJack) RelaySelect(kRassAntenna, false);
  int64_t start = 0;
  // The 300 ms are added to the time since the pulse, and afterwards the relays stand on the first
  // active antenna again.
  ReceiveSample(kRassAntenna, 0.3, nullptr, nullptr, kSampleRate, 1, start, kReceiveNoise);
  m.ElapsedSincePulse += 300;
  const int first = FirstActiveAntenna();
  if (first >= 0) RelaySelect(first, false);
}

void RunningTemperatures(Measurement& m) {
  const SensorSums& s = m.AveSums.sensors;
  if (SettingsView().service.TempSensorLabJack) {
    // With the LabJack any temperature sample updates the averages; with a Pt100 more than one
    // ambient sample is needed. The level needs more than one sample as well.
    if (s.temperatureCount[0] || s.temperatureCount[1] || s.temperatureCount[2]) SensorAveragesUpdate(s, m);
  } else if (s.temperatureCount[0] > 1) {
    SensorAveragesUpdate(s, m);
  }
  if (s.levelCount > 1) m.XtlLevel = s.levelSum / s.levelCount;
}

// End of a complete beam cycle: instantaneous spectra, evaluation and cluster histogram.
void CycleComplete(Measurement& m) {
  SpectraState& InstState = m.InstState;
  m.InstantTime = zx::ClockTime();
  // The stamp is truncated to 32 bits for the blocks.
  InstState.time = static_cast<uint32_t>(m.InstantTime);  // the instantaneous blocks' stamp
  for (int a = 0; a < kAntennaCount; ++a) {
    if (SettingsView().set.sdr_prmtr[a].active != 1) continue;
    const int n = ToneCount(a);
    for (int f = 0; f < n; ++f) {
      SpectraBlock& block = SpectraStateBlock(InstState, f, a);
      SpectraAverage(block, m.InstSums.antenna[a], m.BeamDerived[a], f, AverageInputsOf(a, f), true);
      block.vol = static_cast<uint16_t>(SettingsView().set.sdr_prmtr[a].vol);
      block.range = SettingsView().set.sdr_prmtr[a].range;
    }
  }
  // The tone loop follows antenna 0's frequencies, stopping at its first row of 0 or below.
  for (int f = 0; f < kToneCount && SettingsView().set.xmit_freq[f][0] > 0.0; ++f) {
    if (measure_hooks.evalInstant) {
      measure_hooks.evalInstant(InstState, f);
      // The histogram is fed from the instantaneous ring's current result only when an
      // instantaneous evaluation hook runs.
      ClusterHistogramUpdate(m.ClusterHistogramData, m.InstResultRing.current, f);
    }
  }
  SpectraSumsClear(m.InstSums, false);
}

// The end-of-interval steps: averaged spectra, checks and flags, evaluation.
void IntervalEndSteps(Measurement& m) {
  SpectraState& AveState = m.AveState;
  AutomaticValues& own = m.automatic;
  uint32_t& FaultMask = m.FaultMask;
  // The stamp is the interval end BeamSteps recorded, or now if no interval has ended yet.
  AveState.time = static_cast<uint32_t>(m.LastIntervalEnd != 0 ? m.LastIntervalEnd : zx::ClockTime());

  // FaultMask first collects beam-switch bits (16 + antenna) for the log below; the spectra level
  // check then overwrites it.
  FaultMask = 0;
  for (int a = 0; a < kAntennaCount; ++a) {
    if (SettingsView().set.sdr_prmtr[a].active != 1) continue;
    const int n = ToneCount(a);
    const bool suspect = BeamSwitchFaulty(m.BeamSwitchChecks[a], m.BeamSwitchFaults[a]);
    for (int f = 0; f < n; ++f) {
      SpectraBlock& block = SpectraStateBlock(AveState, f, a);
      SpectraAverage(block, m.AveSums.antenna[a], m.BeamDerived[a], f, AverageInputsOf(a, f), false);
      block.vol = static_cast<uint16_t>(SettingsView().set.sdr_prmtr[a].vol);
      block.range = SettingsView().set.sdr_prmtr[a].range;
      if (suspect) GateStatusOr(block, kStatusBeamSwitch);
    }
    if (suspect) FaultMask |= 1u << (16 + a);
    AntennaRecord& rec = SettingsMeasureOwn().set.sdr_prmtr[a];
    // Range and volume are judged on tone 0's averaged block and written into the thread's copy.
    // The automatic values below let MeasureSettingsRefresh restore them over later publications.
    AutoRangeVolume(a, SpectraStateBlock(AveState, 0, a), rec);
    // Kept across publications that leave the antenna's volume and range alone.
    if (SettingsView().set.mng_flags[a].autovol) {
      own.vol[a] = rec.vol;
      own.volSet[a] = true;
    }
    if (SettingsView().set.mng_flags[a].autorange && a < 5) {
      own.range[a] = rec.range;
      own.rangeSet[a] = true;
    }
  }
  // Beam-switch counts cover a single interval.
  for (int a = 0; a < kAntennaCount; ++a) m.BeamSwitchChecks[a] = m.BeamSwitchFaults[a] = 0;
  if (FaultMask != 0 && !parameter_set::service.load()) {
    LogMessage(6, "operating system error: %s", "Detecting error of beam direction switch !");
  }

  FaultMask = SpectraLevelCheck(AveState);
  if (FaultMask != 0) {
    // 0x3F0000 keeps bits 16 to 21, one per antenna, next to the code.
    LaunchError((FaultMask & 0x3F0000u) | kSpectraTooLow);
    if (!parameter_set::service.load())
      LogMessage(6, "operating system error: %s", "The spectra values are too low !");
    // Cleared after reporting, so no bits reach the evaluation.
    FaultMask = 0;
  }

  SensorSums& sensors = m.AveSums.sensors;
  bool invalid = false;
  // Without any temperature sample, 15 °C and -55.5 stand in, and every active block gets the
  // temperature flag.
  if (sensors.temperatureCount[0] == 0 && sensors.temperatureCount[1] == 0 && sensors.temperatureCount[2] == 0) {
    m.AmbientTemperature = 15.0;
    for (double& t : m.SensorTemperature) t = -55.5;
    invalid = true;
  } else if (SensorAveragesUpdate(sensors, m) == -1) {
    invalid = true;
  }
  if (invalid) {
    for (int a = 0; a < kAntennaCount; ++a) {
      if (SettingsView().set.sdr_prmtr[a].active != 1) continue;
      for (int f = 0, n = ToneCount(a); f < n; ++f) GateStatusOr(SpectraStateBlock(AveState, f, a), kStatusTemperature);
    }
  }
  // The heating step runs only in LabJack mode and only when its hook is set.
  if (SettingsView().service.TempSensorLabJack && driver_hooks.heatingStep) driver_hooks.heatingStep();
  {
    // The new temperature gives the sound speed and the geometry for it; the RASS tone
    // keeps the one it was sent with until the next interval.
    StationSettings& s = SettingsMeasureOwn();
    // Unlike OwnSettingsApply, the RASS tone is left as sent; only sound speed and geometry follow
    // the new temperature.
    s.service.SoundSpeed = 20.05 * std::sqrt(m.AmbientTemperature + 273.15);
    AntennaGeometryUpdate(s);
  }

  if (sensors.levelMin < SettingsView().service.MinXTLLevel ||
      sensors.levelMax > SettingsView().service.MaxXTLLevel ||
      (sensors.levelMax - sensors.levelMin) < SettingsView().service.MinXTLVariance) {
    // Level out of bounds, or too little variation, flags each RASS tone block.
    for (int f = 0, n = ToneCount(kRassAntenna); f < n; ++f) {
      GateStatusOr(SpectraStateBlock(AveState, f, kRassAntenna), kStatusRassLevel);
    }
  }
  // Reset only after the checks above have read this interval's extremes.
  SensorSumsReset(sensors);

  for (int f = 0; f < kToneCount && SettingsView().set.xmit_freq[f][0] > 0.0; ++f)
    GateFlagsUpdate(AveState, f);

  if (SettingsView().service.UseNewEvaluation == 1) {
    // The context is rebuilt from the record at this moment, after the temperatures above were
    // updated.
    EvalAverageNew(AveState, EvalContextNow(m), m.newEvaluation);
  } else {
    for (int f = 0; f < kToneCount && SettingsView().set.xmit_freq[f][0] > 0.0; ++f) {
      if (measure_hooks.evalAverage) measure_hooks.evalAverage(AveState, f);
    }
  }
  // Handed to later evaluations through EvalContextNow once the first interval has been evaluated.
  m.EvaluatedOnce = 1;

  if (SettingsView().service.TempSensorLabJack) {
    // At most three inputs, numbered 1..3 on the device and stored at 0..2.
    const int inputs = std::min<int>(SettingsView().service.NmbDigitalIn, 3);
    for (int i = 1; i <= inputs; ++i) {
      if (i == 1 && SettingsView().service.DigitalInFlag)
        continue;  // the sensor sampling reads the first input
      long id = -1, state = 0;
      ReadLabJackError(EDigitalIn(&id, 0, i, 0, &state));
      // Any positive state is stored as 1.
      m.DigitalInputs[i - 1] = state > 0 ? 1 : 0;
    }
    if (SettingsView().service.NmbCounterIn == 1) {
      long id = -1;
      double count = 0, ms = 0;
      ReadLabJackError(ECount(&id, 0, 1, &count, &ms));
      // The count is truncated to an integer.
      m.CounterValue = static_cast<int32_t>(count);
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

// kLeave returns to the main loop; kRealign asks for a new alignment while the sums are kept.
enum class StepsEnd { kLeave, kRealign };

// The beam steps of one interval from the alignment on.
StepsEnd BeamSteps(Measurement& m) {
  int32_t remaining = 0;
  MeasureSettingsRefresh(m);
  const int64_t end = IntervalAlign(zx::ClockTime(), SettingsView().set.ave_time, SyncModeNow(), remaining);
  IntervalEnd = end;
  // When the alignment lands on the end just used, the interval runs one more length: ave_time
  // 600, last end 1200, aligned 1200 gives 1800.
  const int64_t loopEnd = end == m.LastIntervalEnd ? end + SettingsView().set.ave_time : end;
  RemainingSeconds = remaining;
  // The realignment request is consumed once alignment is done.
  parameter_set::SyncRequests.fetch_and(static_cast<uint8_t>(~2u));
  m.IntervalDone = 0;
  // BeamPosition persists across intervals, so a cycle starts wherever the last one stopped and is
  // complete when the position returns to this antenna.
  const int startAntenna = AntennaAt(m.BeamPosition);
  bool measured = false;

  for (;;) {
    MeasureSettingsRefresh(m);  // each beam on one complete setting
    int a = AntennaAt(m.BeamPosition);
    // The RASS position without an active RASS antenna becomes the temperature slot; other
    // inactive antennas cost no time.
    if (a == kRassAntenna && SettingsView().set.sdr_prmtr[kRassAntenna].active != 1) {
      TemperatureSlot(m);
    } else if (SettingsView().set.sdr_prmtr[a].active == 1) {
      BeamMeasure(m, a, SettingsMeasureOwn().set.sdr_prmtr[a], &m.AveSums.antenna[a], &m.InstSums.antenna[a]);
      measured = true;
    }
    RunningTemperatures(m);
    m.BeamPosition = (m.BeamPosition + 1) % 6;
    a = AntennaAt(m.BeamPosition);
    HeartbeatWhenDue(m);
    // A settings change or a stop leaves with IntervalDone still 0, before any cycle bookkeeping.
    if (parameter_set::prmtr_changed.load() || drv_stop.load()) return StepsEnd::kLeave;

    const bool complete = a == startAntenna;
    if (complete) CycleComplete(m);
    AveragingStopWait(m);
    if (complete) {
      // A cycle with no measured beam sleeps 2 s, so a station with no active antenna does not
      // spin.
      if (!measured) {
        MeasureSleepMs(2000);
        m.ElapsedSincePulse = 0;
      }
      measured = false;
    }
    const int64_t now = zx::ClockTime();
    // With ave_time 0 an interval is one whole cycle, not the first beam after "now".
    const bool reached = SettingsView().set.ave_time == 0 ? complete : now >= loopEnd;
    if (reached) {
      // Ends are kept on the planned grid (loopEnd), not on the moment the last beam finished,
      // except with ave_time 0.
      m.LastIntervalEnd = SettingsView().set.ave_time == 0 ? now : loopEnd;
      // Zero or below once the end is reached.
      RemainingSeconds = static_cast<int32_t>(loopEnd - now);
      m.IntervalDone = 1;
    }
    if ((complete && SettingsView().set.ave_time == 0) || m.IntervalDone ||
        parameter_set::prmtr_changed.load())
      return StepsEnd::kLeave;
    // A realignment is taken only when the interval has not just ended.
    if (parameter_set::SyncRequests.load() & 2u) return StepsEnd::kRealign;
    if (drv_stop.load()) return StepsEnd::kLeave;
    RemainingSeconds = static_cast<int32_t>(loopEnd - now);
  }
}

}  // namespace

// r is the time to the next multiple of the length; under half a length, one more length is added.
// ave 600, sync 1, t 1000: r = 200 → 800, end 1800. Sync 0 gives r = length. With bit 8, t 1000
// becomes 700, r = 500, end 1200.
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
    // RASS values fall in quarter-unit bins from 310: 312.6 gives trunc(10.4 + 0.5) = 10.
    x = std::trunc((v - 310.0) * 4.0 + 0.5);
  } else {
    // Other values fall in fifth-unit bins from -20, rounded by the sign of v: 1.3 gives
    // trunc(106.5 + 0.5) = 107.
    x = v >= 0 ? std::trunc((v + 20.0) * 5.0 + 0.5) : std::trunc((v + 20.0) * 5.0 - 0.5);
  }
  // Clamped as a double, so that no velocity can index outside the histogram.
  if (!(x >= 0.0)) return 0;
  if (x > kClusterBins - 1) return kClusterBins - 1;
  return static_cast<int>(x);
}

void ClusterHistogramUpdate(ClusterHistogram& histogram, const ResultRecord* instant, int f) {
  const ResultRecord* r = instant;
  if (r == nullptr || f < 0 || f >= kToneCount) return;
  for (int a = 0; a < kAntennaCount; ++a) {
    const bool rass = a == kRassAntenna;
    // The RASS antenna has a single tone, so only f = 0 is binned for it.
    if (rass && f != 0) continue;
    for (int g = 0; g < kGateCount; ++g) {
      const double p = r->power[a].values[g], sn = r->snr[a].values[g], v = r->radial[a].values[g];
      if (MathNearlyEqual(p, MISSING_VALUE) || MathNearlyEqual(sn, MISSING_VALUE) ||
          MathNearlyEqual(v, MISSING_VALUE)) {
        continue;
      }
      // Only gates whose power and SNR reach the cluster levels are counted.
      if (p < SettingsView().set.clustPowLevel || sn < SettingsView().set.clustSNLevel) continue;
      double value = v;
      if (!rass && a != 2) {
        const double s = std::sin(SettingsView().set.zenith[f][a] * kDegToRad);
        // Velocities are scaled to tone 0's zenith: z0 15°, zf 20°, v 1.0 gives 0.2588 / 0.3420 ≈
        // 0.757. Antenna 2 and the RASS antenna are not scaled.
        if (s != 0.0) value = v * std::sin(SettingsView().set.zenith[0][a] * kDegToRad) / s;
      }
      ClusterBin& bin = histogram.bin[a][g][ClusterBinIndex(value, rass)];
      bin.sum += static_cast<float>(value);
      bin.count += 1.0f;
    }
  }
}

// Faulty when more than 70 % of checks were suspect: 10 checks with 8 faults gives 70 < 80, true;
// 7 faults gives 70 < 70, false.
bool BeamSwitchFaulty(int32_t checks, int32_t faults) { return checks > 0 && checks * 7 < faults * 10; }

// An active antenna gets bit 16 + a when no mean in any of its tones reaches 1e4 in the range
// gates below the last one.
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

int32_t SensorAveragesUpdate(const SensorSums& sums, Measurement& m) {
  double (&SensorTemperature)[3] = m.SensorTemperature;
  int32_t result = 0;
  if (sums.temperatureCount[0] != 0) {
    // Ambient comes from slot 0; the case sensors follow in slots 1 and up, hence the i + 1 below.
    m.AmbientTemperature = sums.temperatureSum[0] / sums.temperatureCount[0];
  } else {
    m.AmbientTemperature = 15.0;
    result = -1;
  }
  // In Pt100 mode only the ambient temperature is measured; the case sensors would be missing.
  const int sensors = SensorMeasuredTemperatures(SensorConfigFromSettings());
  // The sensor count includes the ambient sensor, so one fewer case temperature is averaged.
  for (int i = 0; i < sensors - 1; ++i) {
    if (sums.temperatureCount[i + 1] != 0) {
      SensorTemperature[i] = sums.temperatureSum[i + 1] / sums.temperatureCount[i + 1];
    } else {
      SensorTemperature[i] = -55.5;
      result = -1;
    }
    // The first case sensor above MaxCaseTemperature marks the averages invalid although they are
    // stored.
    if (i == 0 && SensorTemperature[0] > SettingsView().service.MaxCaseTemperature) result = -1;
  }
  return result;
}

void GateFlagsUpdate(SpectraState& state, int f) {
  if (f < 0 || f >= kToneCount) return;
  for (int a = 0; a < kAntennaCount; ++a) {
    SpectraBlock& block = SpectraStateBlock(state, f, a);
    for (int r = 0; r < kRecordCount; ++r) {
      // All records, noise records included, count as empty below 15 %.
      if (block.gate[r].percentage < 15) block.gate[r].status |= kStatusEmpty;
    }
    if ((block.gate[kNoiseRecord1].status & kStatusEmpty) || (block.gate[kNoiseRecord2].status & kStatusEmpty)) {
      GateStatusOr(block, kStatusNoiseEmpty);
    }
    for (int g = 0; g < kGateCount; ++g) {
      GateRecord& rec = block.gate[g];
      if (rec.peakLine >= 47 || rec.peakLine <= 16) rec.status |= kStatusPeakEdge;
      const double spread = 4.0 * rec.noiseSpread;
      // Ratio of peak to four noise spreads; a spread of zero gives 1e37, so the low-ratio flag is
      // not set.
      rec.peakRatio = spread > 0 ? PeakValue(rec) / spread : 1e37;
      if (rec.peakRatio <= 1.0) rec.status |= kStatusLowPeakRatio;
    }
  }
}

// lo is the first gate whose centre reaches loH; hi is the first whose centre exceeds hiH, and it
// is included by the caller. With min 40, step 20, 100..200: lo 3 (centre 110), hi 8 (centre 210).
// Unmatched bounds stay kGateCount.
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
    // An empty window (lo past hi) leaves all sums 0, and the range stays unchanged.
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
      AutomaticRangeStore(a, range);
    }
  }
  if (SettingsView().set.mng_flags[a].autovol) {
    const double noiseDiff = block.noiseDiffMax;
    const double threshold = 36.0 * noiseDiff;
    int top = -1;
    // Gate 0 is never taken as the top gate.
    for (int g = kGateCount - 1; g >= 1; --g) {
      if (PeakValue(block.gate[g]) > threshold) {
        top = g;
        break;
      }
    }
    // No gate above the threshold gives full volume.
    uint32_t vol = 4095;
    if (top >= 0) {
      double m = PeakValue(block.gate[top]);
      for (int g = top - 1; g >= 0; --g) m = std::min(m, PeakValue(block.gate[g]));
      if (m > 0) {
        // The volume scales the block's volume by (sqrt(576·noiseDiff/m) + 1)/2, with m the
        // smallest peak from the top gate down. noiseDiff 1, m 144, vol 1000 gives (2 + 1)/2 ×
        // 1000 = 1500. At least 1, capped at 4095.
        const double x = std::max(1.0, (std::sqrt(576.0 * noiseDiff / m) + 1.0) * 0.5 * block.vol);
        vol = x >= 4095.5 ? 4095u : static_cast<uint32_t>(x + 0.5);
      }
    }
    rec.vol = vol;
  }
}

void MeasureThread(int /*start_argument*/) {
  // The measurement's record is this thread's from here on.
  Measurement& m = MeasurementRecord();
  AutomaticValues& own = m.automatic;
  // From here on this thread reads only its own copy of the settings.
  own = AutomaticValues{};
  SettingsViewAttach();
  // The new evaluation reads this thread's antenna records from here on.
  m.newEvaluation.Bind(SettingsView().set.sdr_prmtr);
  for (int a = 0; a < kAntennaCount; ++a) {
    // The published values seen at the start, against which MeasureSettingsRefresh detects later
    // changes.
    own.publishedVol[a] = SettingsView().set.sdr_prmtr[a].vol;
    own.publishedRange[a] = SettingsView().set.sdr_prmtr[a].range;
  }
  OwnSettingsApply(m);
  ThreadStart(m);
  while (!drv_stop.load()) {
    if (measure_hooks.schedulerTick) measure_hooks.schedulerTick();
    // Cleared before the settings are taken: a change published after this raises it again.
    const bool changed = parameter_set::prmtr_changed.load() != 0;
    parameter_set::prmtr_changed = 0;
    MeasureSettingsRefresh(m);
    OwnSettingsApply(m);
    MeasuredValuesShare(m);
    if (changed) {
      std::memset(&m.ClusterHistogramData, 0, sizeof m.ClusterHistogramData);
      SpectraSumsClear(m.InstSums, false);
    } else {
      // Without a change, the histogram decays to a third per interval: a count of 9 becomes 3,
      // then 1.
      for (auto& antenna : m.ClusterHistogramData.bin) {
        for (auto& gate : antenna) {
          for (ClusterBin& bin : gate) {
            bin.sum /= 3.0f;
            bin.count /= 3.0f;
          }
        }
      }
    }
    SpectraSumsClear(m.AveSums, true);
    // A pass without sums recomputes each antenna's derived values and sleeps its echo wait. The
    // beam-switch counts start from zero.
    for (int a = 0; a < kAntennaCount && !drv_stop.load(); ++a) {
      BeamMeasure(m, a, SettingsMeasureOwn().set.sdr_prmtr[a], nullptr, nullptr);
      m.BeamSwitchChecks[a] = m.BeamSwitchFaults[a] = 0;
    }
    AveragingStopWait(m);

    // A new synchronisation goes back to the alignment without clearing any sums.
    while (BeamSteps(m) == StepsEnd::kRealign ||
           ((parameter_set::SyncRequests.load() & 2u) && !drv_stop.load())) {
      if (drv_stop.load()) break;
    }
    if (drv_stop.load()) break;
    // Request bit 1 is consumed once per interval that reached this point.
    parameter_set::SyncRequests.fetch_and(static_cast<uint8_t>(~1u));
    if (parameter_set::prmtr_changed.load()) continue;  // abandoned: no evaluation
    IntervalEndSteps(m);
    MeasuredValuesShare(m);
  }
  SettingsViewDetach();
}

// ---- The service's own steps.

namespace {

EvalContext& EvalContextNow(Measurement& m) {
  EvalContext& ctx = m.evalContext;
  // The same context object in the record is refilled on every call, so earlier references see the
  // newest values.
  EvalContextFill(ctx);
  ctx.settings.AmbientTemperature = m.AmbientTemperature;
  for (int i = 0; i < 3; ++i) ctx.settings.SensorTemperature[i] = m.SensorTemperature[i];
  ctx.settings.XtlLevel = m.XtlLevel;
  ctx.settings.SoundSpeed = SettingsView().service.SoundSpeed;
  // These point into the record; the context stays valid only as long as the record.
  ctx.antennas = m.BeamDerived;
  ctx.cluster = &m.ClusterHistogramData;
  ctx.EvaluatedOnce = m.EvaluatedOnce;
  ctx.aveRing = &m.AveResultRing;
  ctx.instRing = &m.InstResultRing;
  ctx.previousBlockFailing = &m.PreviousBlockFailing;
  return ctx;
}

// Both hooks use the record from MeasurementRecord(), which is the measuring thread's record.
void ServiceEvalInstant(SpectraState& s, int f) { EvalInstant(s, f, EvalContextNow(MeasurementRecord())); }
void ServiceEvalAverage(SpectraState& s, int f) { EvalAverage(s, f, EvalContextNow(MeasurementRecord())); }

void ServiceStatusLog() {
  Measurement& m = MeasurementRecord();
  StatusLogInputs in;
  in.ambient = m.AmbientTemperature;
  in.sensor = m.SensorTemperature;
  in.digital = m.DigitalInputs;
  in.counter = &m.CounterValue;
  in.voltageSums = m.VoltageSums;
  in.voltageCounts = m.VoltageCounts;
  StatusLogWrite(SettingsView().service.VoltageLogPath, static_cast<time_t>(zx::ClockTime()), in);
}

void ServiceSensorSampling(int, const void* frames, size_t count, int bytes, double rate) {
  SensorSample(MeasurementRecord(), frames, count, bytes, rate);
}

void ServiceTimeSeries(int a, const void* frames, size_t count, int bytes) {
  Measurement& m = MeasurementRecord();
  // At least one channel is written, and the stored count doubles the frame count. Two-byte frames
  // are written as 16-bit, any other width as 24-bit.
  RawTimeSeriesWrite(m.TimeSeriesStretch, frames, std::max(1, ToneCount(a)), static_cast<long>(count * 2), bytes == 2 ? 16 : 24, a,
                     static_cast<time_t>(IntervalEnd.load()), m.AmbientTemperature, m.PulseSamples, kSampleRate,
                     kSampleRate);
}

void ServiceHeatingStep() {
  Measurement& m = MeasurementRecord();
  HeatingStep(m, m.AmbientTemperature);
}

}  // namespace

// The driver gets the same launch error reporter as the measuring code. The remaining measure
// hooks (schedulerTick, intervalEvaluated, dailyReboot) stay as they are.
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
  driver_hooks.heatingOnD8 = [] { return HeatingOnLineD8(MeasurementRecord()); };
}
