#include "measuring/measure/beam_measure.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "measuring/station/messages.h"
#include "measuring/measure/measurement.h"
#include "measuring/measure/driver.h"
#include "Source/SOUNDCARD.h"
#include "platform/clock/clock.h"

namespace {

char AntennaLetter(int a) { return a == kRassAntenna ? 'R' : static_cast<char>('1' + a); }

// The derived values also live in the antenna's record, where the evaluations read them.
void DerivedToRecord(const AntennaDerived& d, AntennaRecord& rec) {
  rec.dcLine = d.dcLine;
  std::memcpy(rec.toneFrequency, d.toneFrequency, sizeof rec.toneFrequency);
  std::memcpy(rec.gateStart, d.gateStart, sizeof rec.gateStart);
  std::memcpy(rec.gateEnd, d.gateEnd, sizeof rec.gateEnd);
}

bool FirstOfCycle(int a) {
  int first = -1;
  for (int i = 0; i < 5; ++i) {
    if (SettingsView().set.sdr_prmtr[i].active == 1) {
      first = i;
      break;
    }
  }
  return a == first || (a == kRassAntenna && first < 0);
}

// Tone buffers of one capture and their pointers for the beam computation.
struct ToneBuffers {
  std::vector<float> data[kToneCount];
  const float* ptr[kToneCount] = {};
  // Before a capture of n tones: the tones it does not fill hold nothing from an earlier one.
  void Prepare(int n) {
    for (int f = std::max(n, 0); f < kToneCount; ++f) data[f].clear();
  }
  void Point() {
    for (int f = 0; f < kToneCount; ++f) ptr[f] = data[f].empty() ? nullptr : data[f].data();
  }
};

// The noise and echo captures of the thread's beams (the measuring thread's, or a test's):
// kept from beam to beam, so that a capture of the same length reuses their memory instead
// of taking, zeroing and returning a few hundred kilobytes per beam.
ToneBuffers& NoiseBuffers() {
  static thread_local ToneBuffers buffers;
  return buffers;
}
ToneBuffers& EchoBuffers() {
  static thread_local ToneBuffers buffers;
  return buffers;
}

}  // namespace


BeamSettings BeamSettingsOf(int a, const AntennaRecord& rec) {
  BeamSettings s;
  s.minHeight = SettingsView().set.min_height;
  s.step = SettingsView().set.step;
  s.maxHeight = SettingsView().set.max_height;
  s.noiseHeight = SettingsView().set.noise;
  s.soundSpeed = SettingsView().service.SoundSpeed;
  for (int f = 0; f < kToneCount; ++f) {
    s.xmitFreq[f] = SettingsView().set.xmit_freq[f][a];
    s.zenithDeg[f] = SettingsView().set.zenith[f][a];
  }
  s.range = rec.range;
  s.factorMinHeight = SettingsView().service.FactorMinHeight;
  s.rassXmitFrequency = SettingsView().service.RassXmitFrequency;
  s.useRoot3 = SettingsView().service.UseRoot3Attenuation == 1;
  return s;
}

void BeamMeasure(Measurement& m, int a, AntennaRecord& rec, SpectraSumsBlock* sumsAve, SpectraSumsBlock* sumsInst) {
  if (a < 0 || a >= kAntennaCount) return;
  const bool measure = sumsAve != nullptr || sumsInst != nullptr;
  // A relay not confirmed in time may still stand on the antenna before: what this beam
  // would hear is not its own, so it is not measured.
  if (measure && rec.active == 1 && RelaySelect(a, false) != 0) {
    LogMessage(6, "antenna %c defective", AntennaLetter(a));
    return;
  }
  const BeamSettings s = BeamSettingsOf(a, rec);
  AntennaDerived& derived = m.BeamDerived[a];
  int32_t& ElapsedSincePulse = m.ElapsedSincePulse;

  // Wait until the echo of the previous pulse has died away.
  const int32_t wait = BeamEchoWaitMs(a, s, FirstOfCycle(a), ElapsedSincePulse);
  ElapsedSincePulse = wait;
  if (wait > 0 && !MeasureSleepMs(wait)) return;

  const BeamPlan plan = BeamPrepare(a, s, derived);
  DerivedToRecord(derived, rec);
  // The line spacing of an acoustic antenna's spectra: transmit frequencies closer than this
  // would share a line (the frequency command keeps them apart by the largest of the five).
  if (a < kRassAntenna && plan.fftSize > 0) FreqResolution[a] = double(kSampleRate) / plan.fftSize;
  if (!measure) return;

  const int n = plan.toneCount;
  const double* quarter = plan.useQuarterPeriods ? plan.quarterPeriod : nullptr;

  // Receive noise, from beyond the highest gate's echo.
  {
    ToneBuffers& noiseTones = NoiseBuffers();
    noiseTones.Prepare(n);
    int64_t start = 0;
    long samples = ReceiveSample(a, plan.noiseSeconds, quarter, noiseTones.data, kSampleRate, n, start,
                                 kReceiveNoise);
    if (drv_stop.load()) return;
    if (samples > 0) {
      noiseTones.Point();
      if (!BeamProcessNoise(plan, s, noiseTones.ptr, static_cast<int>(samples), derived, sumsAve, sumsInst)) {
        return;  // no FFT buffer: the beam ends
      }
    }
  }

  // Transmit.
  if (RelaySelect(a, true) != 0) {
    LogMessage(6, "antenna %c defective", AntennaLetter(a));
    return;
  }
  const long pulseSamples =
      PulsePlay(a, plan.pulseFreq, kSampleRate, plan.pulseDuration, rec.vol / 4095.0, plan.pulseCount);
  if (pulseSamples >= 0) m.PulseSamples = pulseSamples;
  const int32_t classDelay = PulseClassDelayMs(WaveOutClass);
  if (classDelay > 0) MeasureSleepMs(classDelay);
  if (plan.pulseSeconds >= 0.001) MeasureSleepMs(static_cast<int64_t>(plan.pulseSeconds * 1000 + 0.5));
  if (PulseDeviceOpen()) PulseWaitDone(m.PulseEndTime);
  if (drv_stop.load()) return;

  // Receive the echo.
  if (SettingsView().service.RelaysByLabJack) {
    LabJackReceiveSelect();
  } else if (RelaySelect(a, false) != 0) {
    LogMessage(6, "antenna %c defective", AntennaLetter(a));
    ElapsedSincePulse = 0;  // the pulse went out: its echo is waited for as ever
    return;
  }
  ToneBuffers& echo = EchoBuffers();
  echo.Prepare(n);
  int64_t start = 0;
  int switchCheck = -1;
  long samples =
      ReceiveSample(a, plan.echoSeconds, quarter, echo.data, kSampleRate, n, start, kReceiveEcho, &switchCheck);
  if (switchCheck >= 0) {
    if (switchCheck == kSwitchSuspect) ++m.BeamSwitchFaults[a];
    ++m.BeamSwitchChecks[a];
  }
  if (samples <= 0) {
    ElapsedSincePulse = 0;
    return;
  }
  const int64_t t0 = zx::ClockNowMs();
  const double delay = static_cast<double>(start - m.PulseEndTime) / 1000.0;
  echo.Point();
  if (!BeamProcessEcho(plan, s, echo.ptr, static_cast<int>(samples), delay, derived, sumsAve, sumsInst)) {
    DerivedToRecord(derived, rec);
    return;
  }
  DerivedToRecord(derived, rec);
  BeamCountAdd(sumsAve, sumsInst);
  ElapsedSincePulse = static_cast<int32_t>(zx::ClockNowMs() - t0);
}
