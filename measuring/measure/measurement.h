// The measurement's own state: one record, owned by MeasureThread, which hands it (or the
// parts a step uses) to the steps of the cycle. Nothing else writes it; the evaluations (which
// fill its result rings and carry its new evaluation from one interval to the next) and the
// service's steps that MeasureThread calls use it on that thread.
//
// What other threads may read of the measurement is named in the section below it, each
// with its owner (the only writer) and its readers; nothing else of the measurement is
// shared.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>

#include "measuring/measure/echo_sums.h"
#include "measuring/measure/heating.h"
#include "measuring/measure/eval_wind.h"
#include "measuring/measure/neweval.h"
#include "measuring/measure/neweval_stages.h"

// What MeasureThread determines itself on top of the published settings: the automatic
// volume and range it found, and the publication's volume and range they stand in for. Its
// own copy of the settings is refilled from a newer publication at the start of a beam, and
// these go back on it; what other threads see of them is the published copy
// (MeasuredValuesPublish, station/settings.h).
struct AutomaticValues {
  uint32_t publishedVol[kAntennaCount] = {};  // vol and range of the publication last taken
  uint8_t publishedRange[kAntennaCount] = {};
  uint32_t vol[kAntennaCount] = {};  // what the automatic volume and range found
  uint8_t range[kAntennaCount] = {};
  bool volSet[kAntennaCount] = {};
  bool rangeSet[kAntennaCount] = {};
};

// The five large records of the spectra (about 90 MB), never copied to the stack.
struct LargeSpectra {
  SpectraSums aveSums;
  SpectraSums instSums;
  SpectraState aveState;
  SpectraState instState;
  ClusterHistogram cluster;
};

// A stretch of raw time-series records that could not be stored (time_series_file.h).
struct TimeSeriesFailures {
  bool failing = false;  // the last record was not stored (told once per stretch)
  uint64_t lost = 0;     // records not stored in the stretch
};

struct Measurement {
  explicit Measurement(LargeSpectra& large)
      : AveSums(large.aveSums),
        InstSums(large.instSums),
        AveState(large.aveState),
        InstState(large.instState),
        ClusterHistogramData(large.cluster) {}
  Measurement(const Measurement&) = delete;
  Measurement& operator=(const Measurement&) = delete;

  // The static spectra: averaging and instantaneous sums, averaged and instantaneous state,
  // the cluster histogram (named apart from its type). They lie in one zero-filled mapping
  // made at start: a page takes memory only once written, and the sanitizer's leak check,
  // which scans every global for pointers, does not scan these records of numbers.
  SpectraSums& AveSums;
  SpectraSums& InstSums;
  SpectraState& AveState;
  SpectraState& InstState;
  ClusterHistogram& ClusterHistogramData;
  // The values the beam measurement derived per antenna.
  AntennaDerived BeamDerived[kAntennaCount] = {};
  // The sensor sampling writes into these sums (the averaging set's sensor sums).
  SensorSums* SensorSumsInUse = nullptr;

  // The interval clock.
  int32_t BeamPosition = 0;           // current entry of BeamSequence; survives intervals
  int64_t LastIntervalEnd = 0;        // end of the last completed interval, 0 before one
  uint8_t IntervalDone = 0;
  int64_t InstantTime = 0;            // time of the instantaneous spectra
  uint8_t EvaluatedOnce = 0;          // 1 after the first averaged evaluation
  int32_t ElapsedSincePulse = 0;      // ms since the last pulse, credited to the next wait
  int64_t PulseEndTime = 0;           // UTC ms when the last pulse was seen finished
  long PulseSamples = 0;              // samples of the last pulse synthesised
  int64_t LastHeartbeat = 0;          // clock seconds of the last HeartbeatSend, 0 before one

  // The sensors.
  double AmbientTemperature = 15.0;   // degC, mean of sensor 1 over the interval so far
  double SensorTemperature[3] = {15.0, 15.0, 15.0};  // degC, sensors 2..4; -55.5 without a reading
  double XtlLevel = 0.0;              // mean of the level readings
  uint32_t DigitalInputs[3] = {};     // LabJack inputs 1..3 at the interval end (0/1)
  int32_t CounterValue = 0;           // LabJack counter of the last interval
  // Voltage channels 1 and 2: sums and counts of the converted readings of the interval.
  // The status log turns the sums into means and clears both.
  double VoltageSums[2] = {0.0, 0.0};
  int32_t VoltageCounts[2] = {0, 0};
  int32_t SensorFaultCount = 0;       // consecutive sensing rounds without a valid ambient temperature

  // The heating's state as the last step left it (heating.h); its output, Heating.active, is
  // read by the relay switching.
  HeatingState Heating;
  int32_t HeatingStepChannel = 8;     // the output line of the last step: 0 (IO0) or 8 (D8)

  // The raw time-series writer's stretch of failures.
  TimeSeriesFailures TimeSeriesStretch;
  // The averaged block file of the previous interval could not be read (eval_drivers.h): a
  // stretch of such reads is told once.
  bool PreviousBlockFailing = false;

  // Per antenna, beam-switch checks and failed ones in the running interval (counted by the
  // beam measurement from its echo captures), and the antenna fault bits 16 + a.
  int32_t BeamSwitchChecks[kAntennaCount] = {};
  int32_t BeamSwitchFaults[kAntennaCount] = {};
  uint32_t FaultMask = 0;

  // The automatic volume and range.
  AutomaticValues automatic;

  // The results of the evaluations: the averaged and the instantaneous records (each ring
  // about 220 KB, in the record's static storage, never on a stack).
  ResultRing AveResultRing{};
  ResultRing InstResultRing{};

  // The evaluations: the context the service fills from the settings in force and the
  // values above before each evaluation, and the new evaluation's state from one interval
  // to the next (its ring of cycles). The record lives for the process, so that ring
  // survives a stop and a start of the measurement, as the intervals before it count.
  EvalContext evalContext;
  NewEvaluation newEvaluation{NewEvalDefaultStages};
};

// The process's measurement record, made at its first use with its spectra mapped
// zero-filled; it lives as long as the process.
// MeasureThread's while it runs; the first heating step of MeasurementStart, the service's
// steps that MeasureThread calls, and a test's step use it only while no other thread does.
Measurement& MeasurementRecord();
// Tests: the record as at the program's start (the spectra zero again, without writing
// their pages; a new evaluation with an empty ring), and what it shares with other threads
// (below) as at the start too, for a test that must not see what an earlier one measured.
Measurement& MeasurementRecordFresh();

// ---- Read by other threads ----------------------------------------------------------------
// Each written by its owner only; atomics, or a copy under a lock where named.
//
// Owner MeasureThread (BeamSteps); read by the status listing on the command thread.
extern std::atomic<int64_t> IntervalEnd;       // planned end of the running interval (s since 1970)
extern std::atomic<int32_t> RemainingSeconds;  // seconds until IntervalEnd
// Owner MeasureThread (the beam measurement); read by the frequency commands on the command
// thread. Frequency resolution (Hz) of each acoustic antenna's last measurement, 0 = not
// measured yet. The largest is the least distance between two transmit frequencies.
extern std::atomic<double> FreqResolution[5];
double FreqMinDistance();
// The automatic range of an antenna in the store. Owner MeasureThread while the antenna's
// range is automatic: it stores what it found (AutomaticRangeStore, from AutoRangeVolume),
// through the store's thread. A range statement on the command thread takes the value back
// (AutomaticRangeStated, under the edit lock, before it writes the stated range): an
// automatic range found on settings published before that statement is then never written,
// however late the store's thread comes to it. One writer of the stored value at a time.
void AutomaticRangeStore(int a, uint8_t range);
void AutomaticRangeStated(int a);
// Elsewhere, named where they are defined:
// - the listings' measured values (sound speed, ambient temperature, the automatic volume
//   and range in force, from the record's AutomaticValues): owner MeasureThread
//   (MeasuredValuesPublish), read through MeasuredValuesGet under their own lock by the
//   command thread (which compares a stated volume or range with the value in force), the
//   listings and the save of a set (station/settings.h);
// - the heating's settings: owner the store's thread (HeatingLoadSettings), read by
//   MeasureThread through HeatingSettingsInForce, under their own lock (heating.h);
// - the count of invalid sound-device handles: written by whichever thread reports a device
//   error (MeasureThread, or the control thread closing a pulse at the stop), atomic (driver.cpp);
// - the new evaluation's reset request (NewEvalResetRequest, neweval.h): asked by the command
//   thread, carried out by MeasureThread between intervals on the record's new evaluation,
//   atomic (neweval.cpp);
// - the steps plugged into the measurement (measure_hooks, cycle.h; driver_hooks, driver.h;
//   MeasurementServiceHooks, measure_thread.h): set by the thread that starts the
//   measurement, before MeasurementStart, read by MeasureThread (its start orders them);
// - the stop request drv_stop (station/helper_programs.h): set by the stopping thread, read
//   by MeasureThread and the helpers' waits, atomic.
