// The measurement cycle: MeasureThread runs one averaging interval after another (beam
// cycle, instantaneous evaluation after each cycle, end-of-interval checks, averaged
// evaluation and data lines), and the steps around it that tests call directly.
//
// The state of the measurement is its record (measurement.h), owned by MeasureThread; the
// steps here take the record or the parts they use.
#pragma once
#include <cstdint>
#include <ctime>

#include "measuring/station/settings.h"
#include "measuring/measure/echo_sums.h"
#include "measuring/measure/measurement.h"
#include "measuring/measure/result.h"

// Order of the beam positions in one cycle: antennas 1, 4, 2, 5, 3, R.
extern const int32_t BeamSequence[6];

// The evaluation steps and the outside steps of the cycle; each may be null (then skipped).
// The new averaged evaluation is no hook: MeasureThread calls it itself at each interval's
// end when UseNewEvaluation is 1.
// Set before MeasurementStart; read by MeasureThread.
struct MeasureHooks {
  // Instantaneous evaluation of tone f; afterwards the record's InstResultRing.current
  // holds its record.
  void (*evalInstant)(SpectraState& state, int f) = nullptr;
  // Classic averaged evaluation of tone f (with its data lines).
  void (*evalAverage)(SpectraState& state, int f) = nullptr;
  // Called after each end-of-interval evaluation (tests; data-file hand-off).
  void (*intervalEvaluated)() = nullptr;
  void (*schedulerTick)() = nullptr;
  // Processor load in percent over `seconds`.
  int (*cpuLoadPercent)(int seconds) = nullptr;
  void (*heartbeatSend)() = nullptr;
  void (*launchErrorReport)(uint32_t code) = nullptr;
  void (*finishDataStart)() = nullptr;
  void (*dailyReboot)() = nullptr;
  // The status-log line of the interval (LabJack sensing).
  void (*statusLog)() = nullptr;
};
extern MeasureHooks measure_hooks;

// Installs the service's own steps into measure_hooks and driver_hooks: the classic and the
// new evaluation with their data lines, the sensor sampling, heating, status log and raw
// time series. MeasurementStart calls it unless MeasurementServiceHooks was cleared (tests).
void MeasureHooksInstallService();

// Thread procedure; MeasurementStart runs it with 0. Returns when it sees drv_stop.
void MeasureThread(int start_argument);

// The record's AmbientTemperature and SensorTemperature from the sums; -1 when a temperature
// is missing or the case temperature is too high, else 0.
int32_t SensorAveragesUpdate(const SensorSums& sums, Measurement& m);
// Gate flags of tone f of all six antennas.
void GateFlagsUpdate(SpectraState& state, int f);
// Automatic range and volume of antenna a from its averaged tone-0 block.
void AutoRangeVolume(int a, const SpectraBlock& block, AntennaRecord& rec);
// The first gate window lo..hi (inclusive, within 0..47) of AutoRangeVolume; empty when
// lo > hi.
void AutoRangeWindow(double min_height, double step, double lo_height, double hi_height, int& lo, int& hi);

// Interval alignment: planned end for the time t, ave_time and sync bits (see MeasureThread);
// remaining = the seconds from t to the end.
int64_t IntervalAlign(int64_t t, uint32_t ave_time, uint8_t sync, int32_t& remaining);
// Bin of a radial velocity in the cluster histogram (RASS: sound speed), 0..200.
int ClusterBinIndex(double v, bool rass);
// Adds the instantaneous record's gates of tone f (every antenna) to the cluster histogram.
void ClusterHistogramUpdate(ClusterHistogram& histogram, const ResultRecord* instant, int f);
// More than 70 % of the interval's beam-switch checks of an antenna failed.
bool BeamSwitchFaulty(int32_t checks, int32_t faults);
// The spectra level check of the interval end: antenna bits 16 + a of the active antennas
// whose spectra never reach 10^4.
uint32_t SpectraLevelCheck(const SpectraState& state);
