// Housekeeping sensors of the instrument: the ambient temperature from the Pt100 tone on the
// sound card's left input, or temperatures, level, supply voltages and a latched digital
// input from the LabJack U12; readings are summed over the averaging interval.
//
// The conversions are plain functions of their inputs (tested with tables); SensorSample is
// the glue that reads the LabJack and adds to the sums the measurement's record points it
// at. Everything here runs on MeasureThread (no locks).
#pragma once
#include <cstddef>
#include <cstdint>

#include "measuring/measure/echo_sums.h"
#include "measuring/measure/measurement.h"

// ---- Pt100 tone -------------------------------------------------------------------------
// Zero crossings of the left channel with hysteresis at a third of the largest value.
struct Pt100Tone {
  long halfPeriods = 0;     // completed half periods
  long periodSamples = 0;   // samples in them
  double amplitudeSum = 0;  // sum of |v| beyond the thresholds
  long amplitudeCount = 0;
  double frequency = 0;     // Hz; 0 with 100 half periods or fewer
  double amplitude = 0;     // mean |v| (32-bit containers scaled by 1/65536)
  bool valid = false;       // more than 100 half periods
};
// frames: interleaved stereo, bytes_per_sample 2 (int16) or 4 (int32 containers).
Pt100Tone Pt100Analyze(const void* frames, size_t frame_count, int bytes_per_sample, double rate);
// degC of a tone frequency.
double Pt100Temperature(double frequency);
// Level of the tone's mean amplitude.
double Pt100Level(double amplitude);

// ---- LabJack conversions ----------------------------------------------------------------
// The polynomial through the three points (x[i], y[i]) at v; MISSING_VALUE when two x are
// equal.
double SensorInterpolate(const double x[3], const double y[3], double v);
// degC of an analog reading through (VoltInterpolList, TempInterpolList).
double LabJackTemperature(double volts, const double volt_list[3], const double temp_list[3]);
// Supply voltage of a reading through (DCMeasureTable, VoltageMeasureTable); 0.0 below the
// table's first value.
double LabJackSupplyVoltage(double volts, const double dc_table[3], const double volt_table[3]);

// LabJack analog channel of reading i (0 ambient, 1 level, 2..4 further sensors) and of
// voltage channel k (0, 1).
int LabJackTemperatureChannel(int i);
int LabJackVoltageChannel(int k);

// The sensor settings SensorSample uses, copied from the settings in force.
struct SensorConfig {
  bool labjack = true;        // TempSensorLabJack
  int tempSensors = 2;        // NmbTempSensors 1..4
  int voltages = 0;           // NmbVoltages 0..2
  bool digitalLatch = false;  // NmbDigitalIn was configured as 11
  double tempList[3] = {0.0, 24.85, 50.0};
  double voltList[3] = {2.7515, 3.0, 3.2515};
  double dcTable[2][3] = {{0.0, 5.0, 10.0}, {0.0, 5.0, 10.0}};
  double voltTable[2][3] = {{0.0, 5.0, 10.0}, {0.0, 5.0, 10.0}};
};
SensorConfig SensorConfigFromSettings();

// Summed readings of one LabJack sensing pass (ten rounds).
struct LabJackReadings {
  double sum[5] = {};        // readings 0..4
  int count[5] = {};
  double voltSum[2] = {};    // voltage channels 0, 1
  int voltCount[2] = {};
};

// Adds one pass of LabJack readings to the sums. Returns true when the ambient temperature
// was missing or implausible (a sensor fault).
bool LabJackAccumulate(const SensorConfig& cfg, const LabJackReadings& r, SensorSums& sums,
                       double volt_sums[2], int32_t volt_counts[2]);
// Adds one Pt100 tone to the sums (temperature 1 and the level with its minimum and
// maximum). Returns true for a sensor fault (no tone, or a temperature outside -50..50).
bool Pt100Accumulate(const Pt100Tone& tone, SensorSums& sums);

// Temperature sensors whose counts the interval should expect: the Pt100 path measures only
// the ambient temperature, the LabJack path NmbTempSensors of them.
int SensorMeasuredTemperatures(const SensorConfig& cfg);

// ---- Glue -------------------------------------------------------------------------------
// One sensing pass: the Pt100 tone of the capture, or (with LabJack sensing) ten rounds of
// LabJack readings independent of the capture. The readings go into the record's
// SensorSumsInUse (nothing while it is null), its voltage sums and DigitalInputs[0] (the
// latched input 1); its SensorFaultCount counts the faulty passes in a row.
void SensorSample(Measurement& m, const void* frames, size_t frame_count, int bytes_per_sample, double rate);
// Counts a faulty round; reports it the first three times and every 3600th.
void SensorFaultReport(Measurement& m);
