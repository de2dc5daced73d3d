/*
 * Turns each sensing pass into interval sums. Without LabJack sensing, the left channel of the
 * capture is read as a tone: its frequency gives the ambient temperature and its mean amplitude
 * gives a level. With LabJack sensing, ten rounds of analog readings are averaged per channel and
 * mapped through three-point tables. SensorSample reads the settings anew, picks one path and adds
 * to the record's sums, then resets SensorFaultCount or hands the fault to SensorFaultReport,
 * which throttles the reports.
 */
#include "measuring/measure/sensors.h"

#include <cstring>

#include "measuring/station/helper_programs.h"
#include "measuring/station/messages.h"
#include "measuring/station/settings.h"
#include "measuring/measure/eval_wind.h"
#include "platform/labjack/labjack.h"

// Provided by the helper-program launcher when it is linked in.


namespace {

// Code passed to the error-report launcher when a fault is reported.
constexpr uint32_t kSensorDefective = 0xE0002714;
// Analog reads per channel in one LabJack pass; sums are divided by the successful count, so
// failed reads only shrink the mean's base.
constexpr int kLabJackRounds = 10;


void AddLevel(SensorSums& sums, double level) {
  sums.levelSum += static_cast<float>(level);
  sums.levelCount += 1;
  float f = static_cast<float>(level);
  if (f < sums.levelMin) sums.levelMin = f;
  if (f > sums.levelMax) sums.levelMax = f;
}

// One analog reading: counts only when the call succeeded, no over-voltage and a device
// answered.
bool AnalogRead(int channel, double* volts) {
  // id starts at -1, and a result still at -1 is rejected below as no device having answered.
  long id = -1;
  long over = 0;
  float v = 0.0f;
  long rc = EAnalogIn(&id, 0, channel, 0, &over, &v);
  if (rc != 0) {
    char text[64];
    GetErrorString(rc, text);
    return false;
  }
  if (over != 0 || id == -1) return false;
  *volts = v;
  return true;
}

}  // namespace

// ---- Pt100 tone -------------------------------------------------------------------------

Pt100Tone Pt100Analyze(const void* frames, size_t frame_count, int bytes_per_sample, double rate) {
  Pt100Tone t;
  if (frames == nullptr || frame_count == 0 || (bytes_per_sample != 2 && bytes_per_sample != 4)) return t;
  auto left = [&](size_t i) -> int64_t {
    if (bytes_per_sample == 2) return static_cast<const int16_t*>(frames)[2 * i];
    return static_cast<const int32_t*>(frames)[2 * i];
  };
  // The thresholds are a third of the largest left sample, by integer division: a peak of 3000
  // gives +1000 and -1000, and samples between them never change the state.
  int64_t top = left(0);
  for (size_t i = 1; i < frame_count; ++i) top = left(i) > top ? left(i) : top;
  const int64_t high = top / 3;
  const int64_t low = -(top / 3);

  // State +-2 means no threshold crossed yet, so the first crossing only arms counting and the
  // partial half period before it is dropped; states +-1 count samples until the opposite
  // threshold closes a half period.
  int state = left(0) > 0 ? 2 : -2;
  long c = 0;
  for (size_t i = 0; i < frame_count; ++i) {
    const int64_t v = left(i);
    if (state == 1 || state == -1) ++c;
    if (v > high) {
      t.amplitudeSum += static_cast<double>(v);
      t.amplitudeCount += 1;
      if (state < 0) {
        if (c > 0) {
          t.halfPeriods += 1;
          t.periodSamples += c;
        }
        c = 0;
        state = 1;
      }
    } else if (v < low) {
      t.amplitudeSum += static_cast<double>(-v);
      t.amplitudeCount += 1;
      if (state > 0) {
        if (c > 0) {
          t.halfPeriods += 1;
          t.periodSamples += c;
        }
        c = 0;
        state = -1;
      }
    }
  }
  // The mean half period is periodSamples / halfPeriods samples and a period twice that: at 44100
  // Hz, 200 half periods over 4410 samples give 44100 * 200 / 8820 = 1000 Hz.
  if (t.halfPeriods > 100 && t.periodSamples > 0) {
    t.valid = true;
    t.frequency = rate * static_cast<double>(t.halfPeriods) / (2.0 * static_cast<double>(t.periodSamples));
    t.amplitude = t.amplitudeCount > 0 ? t.amplitudeSum / static_cast<double>(t.amplitudeCount) : 0.0;
    if (bytes_per_sample == 4) t.amplitude *= 1.0 / 65536.0;
  }
  return t;
}

// For example 4000 Hz gives 23.296 + 128.16 - 133.5, about 17.96 degC; 5000 Hz gives about 63.1,
// which Pt100Accumulate rejects.
double Pt100Temperature(double f) { return 1.456e-6 * f * f + 0.03204 * f - 133.5; }

double Pt100Level(double a) { return 2.03e-07 * a * a + 0.001768019 * a - 14.571708; }

bool Pt100Accumulate(const Pt100Tone& tone, SensorSums& sums) {
  // A pass without a valid tone counts as a fault and leaves every sum untouched.
  if (!tone.valid) return true;
  bool fault = false;
  double temp = Pt100Temperature(tone.frequency);
  if (temp < -50.0 || temp > 50.0) {
    fault = true;
  } else {
    sums.temperatureSum[0] += static_cast<float>(temp);
    sums.temperatureCount[0] += 1;
  }
  // The level's minimum and maximum feed the RASS level check just as the LabJack path's do.
  AddLevel(sums, Pt100Level(tone.amplitude));
  return fault;
}

// ---- LabJack ----------------------------------------------------------------------------

double SensorInterpolate(const double x[3], const double y[3], double v) { return NevilleInterpolate(v, x, y, 3); }

double LabJackTemperature(double volts, const double volt_list[3], const double temp_list[3]) {
  return SensorInterpolate(volt_list, temp_list, volts);
}

double LabJackSupplyVoltage(double volts, const double dc_table[3], const double volt_table[3]) {
  // Readings below the first table point give 0.0 instead of an extrapolated polynomial value.
  if (volts < dc_table[0]) return 0.0;
  return SensorInterpolate(dc_table, volt_table, volts);
}

int LabJackTemperatureChannel(int i) {
  static const int kChannels[5] = {7, 8, 6, 5, 4};
  // Any index outside 0..4 falls back to channel 7, the ambient reading's channel.
  return (i >= 0 && i < 5) ? kChannels[i] : 7;
}

int LabJackVoltageChannel(int k) { return k == 1 ? 2 : 3; }

SensorConfig SensorConfigFromSettings() {
  SensorConfig c;
  c.labjack = SettingsView().service.TempSensorLabJack != 0;
  // Counts are clamped to 1..4 temperatures and 0..2 voltage channels, so the loops never index
  // past the five readings or two voltage slots.
  c.tempSensors =
      SettingsView().service.NmbTempSensors < 1
          ? 1
          : (SettingsView().service.NmbTempSensors > 4 ? 4 : SettingsView().service.NmbTempSensors);
  c.voltages = SettingsView().service.NmbVoltages < 0
                   ? 0
                   : (SettingsView().service.NmbVoltages > 2 ? 2 : SettingsView().service.NmbVoltages);
  c.digitalLatch = SettingsView().service.DigitalInFlag != 0;
  std::memcpy(c.tempList, SettingsView().service.TempInterpolList, sizeof c.tempList);
  std::memcpy(c.voltList, SettingsView().service.VoltInterpolList, sizeof c.voltList);
  std::memcpy(c.dcTable, SettingsView().service.DCMeasureTable, sizeof c.dcTable);
  std::memcpy(c.voltTable, SettingsView().service.VoltageMeasureTable, sizeof c.voltTable);
  return c;
}

int SensorMeasuredTemperatures(const SensorConfig& cfg) { return cfg.labjack ? cfg.tempSensors : 1; }

bool LabJackAccumulate(const SensorConfig& cfg, const LabJackReadings& r, SensorSums& sums,
                       double volt_sums[2], int32_t volt_counts[2]) {
  // Only the ambient reading decides the fault: no successful read, or a value outside -50..50
  // degC. Further sensors outside -50..100 are dropped silently.
  bool fault = false;
  if (r.count[0] > 0) {
    double temp = LabJackTemperature(r.sum[0] / r.count[0], cfg.voltList, cfg.tempList);
    if (temp >= -50.0 && temp <= 50.0) {
      sums.temperatureSum[0] += static_cast<float>(temp);
      sums.temperatureCount[0] += 1;
    } else {
      fault = true;
    }
  } else {
    fault = true;
  }
  if (cfg.tempSensors >= 1 && r.count[1] > 0) AddLevel(sums, r.sum[1] / r.count[1]);
  // Readings 2..tempSensors fill temperature slots 1..3, one below the reading index, since slot 0
  // holds the ambient.
  for (int i = 2; i <= cfg.tempSensors && i < 5; ++i) {
    if (r.count[i] == 0) continue;
    double temp = LabJackTemperature(r.sum[i] / r.count[i], cfg.voltList, cfg.tempList);
    if (temp >= -50.0 && temp <= 100.0) {
      sums.temperatureSum[i - 1] += static_cast<float>(temp);
      sums.temperatureCount[i - 1] += 1;
    }
  }
  for (int k = 0; k < cfg.voltages && k < 2; ++k) {
    if (r.voltCount[k] == 0) continue;
    const double v = LabJackSupplyVoltage(r.voltSum[k] / r.voltCount[k], cfg.dcTable[k], cfg.voltTable[k]);
    if (v == MISSING_VALUE) continue;  // a table with equal values has no polynomial
    volt_sums[k] += v;
    volt_counts[k] += 1;
  }
  return fault;
}

// ---- Glue -------------------------------------------------------------------------------

void SensorFaultReport(Measurement& m) {
  // Reports go out for faults 1, 2 and 3 of a run and then at 3600, 7200 and so on; the error
  // report is launched only while parameter_set::service is 0.
  m.SensorFaultCount += 1;
  if (m.SensorFaultCount <= 3 || m.SensorFaultCount % 3600 == 0) {
    if (parameter_set::service.load() == 0) LaunchErrorReport(__FILE__, __LINE__, kSensorDefective);
    LogMessage(6, "Temperature sensor defective");
  }
}

void SensorSample(Measurement& m, const void* frames, size_t frame_count, int bytes_per_sample, double rate) {
  if (m.SensorSumsInUse == nullptr) return;
  SensorSums& sums = *m.SensorSumsInUse;
  // Settings are read on every pass, so a changed sensor setup applies from the next call.
  const SensorConfig cfg = SensorConfigFromSettings();
  bool fault;
  if (!cfg.labjack) {
    Pt100Tone tone = Pt100Analyze(frames, frame_count, bytes_per_sample, rate);
    fault = Pt100Accumulate(tone, sums);
  } else {
    LabJackReadings r;
    for (int round = 0; round < kLabJackRounds; ++round) {
      // i <= tempSensors reads one more than the sensor count because reading 1 is the level: two
      // sensors read the ambient, the level and sensor 2.
      for (int i = 0; i <= cfg.tempSensors && i < 5; ++i) {
        double v;
        if (AnalogRead(LabJackTemperatureChannel(i), &v)) {
          r.sum[i] += v;
          r.count[i] += 1;
        }
      }
      for (int k = 0; k < cfg.voltages; ++k) {
        double v;
        if (AnalogRead(LabJackVoltageChannel(k), &v)) {
          r.voltSum[k] += v;
          r.voltCount[k] += 1;
        }
      }
      if (cfg.digitalLatch) {
        long id = -1;
        long state = 0;
        // The latch only ever sets bit 0; a failed read or a low input leaves it as it was.
        long rc = EDigitalIn(&id, 0, 0, 0, &state);
        if (rc != 0) {
          char text[64];
          GetErrorString(rc, text);
        } else if (state > 0) {
          m.DigitalInputs[0] |= 1u;  // kept until the status log clears it
        }
      }
    }
    fault = LabJackAccumulate(cfg, r, sums, m.VoltageSums, m.VoltageCounts);
  }
  if (fault) {
    SensorFaultReport(m);
  } else {
    // A clean pass ends the run of faults, so the next fault is again reported as the first.
    m.SensorFaultCount = 0;
  }
}
