// Spectra of the measurement: the running sums of one averaging interval / beam cycle
// (SpectraSums), the averaged or instantaneous spectra handed to the evaluations
// (SpectraState), the per-gate histogram of radial velocities (ClusterHistogram), and the
// values BeamMeasure derives for each antenna.
//
// All records are fixed-width and large (two SpectraSums sets are about 83 MB): keep them
// static or on the heap, never on the stack. Clear them in place (memset, SpectraSumsClear):
// assigning a value-initialised temporary (`x = SpectraSumsBlock{}`) builds it on the stack.
#pragma once

#include <cstddef>
#include <cstdint>

#ifndef ZARIX_MISSING_VALUE_DEFINED
#define ZARIX_MISSING_VALUE_DEFINED
// Marks a missing double everywhere in the measuring service.
inline constexpr double MISSING_VALUE = -1e37;
#endif

// ---- Dimensions -------------------------------------------------------------------------
inline constexpr int kAntennaCount = 6;     // antennas 1..5 (index 0..4) and RASS (index 5)
inline constexpr int kRassAntenna = 5;
inline constexpr int kToneCount = 9;        // transmit-frequency rows f 0..8
inline constexpr int kGateCount = 48;       // range gates g 0..47
inline constexpr int kRecordCount = 50;     // records r 0..49: 48 gates + 2 noise records
inline constexpr int kNoiseRecord1 = 48;
inline constexpr int kNoiseRecord2 = 49;
inline constexpr int kLineCount = 64;       // spectral lines kept around each tone
inline constexpr int kLevelClasses = 20;    // level classes of the sums' histograms
inline constexpr int kBlockCount = kToneCount * kAntennaCount;  // 54 SpectraBlocks
inline constexpr int kGateMaskBytes = 7;    // 50 bits
inline constexpr int kClusterBins = 201;

inline constexpr int kSampleRate = 44100;
inline constexpr int kFftMinSize = 256;
inline constexpr int kFftMaxSize = 8192;
inline constexpr int kFftNormSize = 8192;   // line powers of antennas 1..5 are scaled to this size

// Window of lines that may hold a peak, and the DC (transmit) line per `range`.
inline constexpr int kPeakLineLow = 16;
inline constexpr int kPeakLineHigh = 47;
inline constexpr int kDcLineRange0 = 32;
inline constexpr int kDcLineRange1 = 24;
inline constexpr int kDcLineRange2 = 40;
inline constexpr int kEmptyPeakLine = 32;   // peak line of a record without spectra

inline constexpr double kClipVolts = 9.5;          // a gate sample beyond this is clipped
inline constexpr double kStrongSpectrum = 90000.0; // weakest line above this: not added
inline constexpr float kGateTimeNotReached = -1000.0f;  // gate a later tone cannot reach

// ---- Gate status bits -------------------------------------------------------------------
inline constexpr uint16_t kStatusClipped = 0x0001;       // a window sample beyond +/-9.5 V
inline constexpr uint16_t kStatusTooStrong = 0x0002;     // weakest line above 90000
inline constexpr uint16_t kStatusPeakEdge = 0x0008;      // peak line outside 17..46
inline constexpr uint16_t kStatusLowPeakRatio = 0x0010;  // peak ratio 1.0 or less
inline constexpr uint16_t kStatusEmpty = 0x0020;         // window placed / empty / < 15 %
inline constexpr uint16_t kStatusNoiseEmpty = 0x0040;    // a noise record has 0x0020
inline constexpr uint16_t kStatusBeamSwitch = 0x1000;    // beam switch suspect
inline constexpr uint16_t kStatusRassLevel = 0x2000;     // RASS level check failed
inline constexpr uint16_t kStatusTemperature = 0x4000;   // temperature invalid

// ---- SpectraSums ------------------------------------------------------------------------
// One level class of one line: sum of the values and number of values.
struct LevelSum {
  float sum;
  float count;
};

// Sums of one record r (gate or noise record) of one antenna, per tone.
struct GateSums {
  uint32_t count[kToneCount];   // spectra added
  uint32_t status[kToneCount];  // gate status; only the low 16 bits are used
  LevelSum sums[kToneCount][kLineCount][kLevelClasses];
  float squares[kToneCount][kLineCount][kLevelClasses];
};

// Sums of one antenna.
struct SpectraSumsBlock {
  GateSums gate[kRecordCount];
  uint32_t beamCount;  // beams added
  // What the beam functions wrote since the last clear, so that SpectraSumsClear clears only
  // that: a bit per record r, and the tone rows f < usedTones. Everything else stays zero;
  // whoever writes the sums by other means clears them with memset.
  uint64_t usedRecords;
  uint32_t usedTones;
};

// Sensor readings summed over the interval (written by the sensor sampling).
struct SensorSums {
  float temperatureSum[4];
  uint32_t temperatureCount[4];
  float levelSum;
  uint32_t levelCount;
  float levelMin;  // reset to +20.0
  float levelMax;  // reset to -20.0
};

// One set of sums (averaging or instantaneous): six antenna blocks, then the sensor sums.
struct SpectraSums {
  SpectraSumsBlock antenna[kAntennaCount];
  SensorSums sensors;
};

// ---- SpectraState -----------------------------------------------------------------------
// Averaged spectrum of one record of one antenna and tone.
struct GateRecord {
  double mean[kLineCount];      // noise removed; MISSING_VALUE for an empty record
  double variance[kLineCount];  // 0 with fewer than two values
  uint16_t status;              // status bits above
  double centreTime;            // (start + end) / 2 of the record's window, s
  double peakRatio;             // written by the gate flags step
  uint8_t percentage;           // share of beams that added a spectrum, 0..100
  uint32_t spectra;             // spectra averaged into the mean (0 for an empty record)
  uint8_t peakLine;             // line of the largest mean; 32 without spectra
  double noiseLevel;            // instantaneous: the gate's own level; averaged: 0
  double noiseSpread;           // instantaneous: threshold - level; averaged: largest noise diff
};

// All records of one antenna and tone.
struct SpectraBlock {
  GateRecord gate[kRecordCount];
  double noise[kLineCount];           // noise spectrum
  uint8_t gateMask[kGateMaskBytes];   // bit r set when record r has a window
  uint16_t vol;                       // `vol` of the antenna when measured
  uint8_t range;                      // `range` of the antenna when measured
  double noiseDiffMax;                // largest |mean48 - mean49| over lines 16..47
};

// The spectra of one interval (averaged) or one beam cycle (instantaneous).
struct SpectraState {
  SpectraBlock block[kBlockCount];  // tone-major: block f * 6 + a
  uint32_t time;                    // seconds since 1970 (averaged copy only)
};

inline SpectraBlock& SpectraStateBlock(SpectraState& s, int f, int a) {
  return s.block[f * kAntennaCount + a];
}
inline const SpectraBlock& SpectraStateBlock(const SpectraState& s, int f, int a) {
  return s.block[f * kAntennaCount + a];
}

// Gate-mask bit r of a block.
inline bool GateMaskTest(const uint8_t* mask, int r) { return (mask[r >> 3] >> (r & 7)) & 1u; }
inline void GateMaskSet(uint8_t* mask, int r) { mask[r >> 3] = uint8_t(mask[r >> 3] | (1u << (r & 7))); }

// ---- ClusterHistogram -------------------------------------------------------------------
struct ClusterBin {
  float sum;    // velocity sum
  float count;
};

// Running histogram of radial velocities per antenna and gate (0.2 m/s bins from -20 m/s;
// 0.25 m/s bins from 310 m/s for the RASS antenna).
struct ClusterHistogram {
  ClusterBin bin[kAntennaCount][kGateCount][kClusterBins];
};

// ---- Values derived per antenna by BeamMeasure -------------------------------------------
// Recomputed at every BeamMeasure call (also the preparation call without sums); read by
// the evaluations.
struct AntennaDerived {
  int32_t fftSize;                     // N, 256..8192
  double frequencyStep32;              // FrequencyStep32: 1411200 / N (32 line spacings, Hz)
  double fftToGateRatio[kToneCount];   // FftToGateRatio[f] of this antenna
  double pulseSteps;                   // PulseSteps: pulse length in range steps
  int32_t dcLine;                      // transmit line inside the 64-line window
  float toneFrequency[kToneCount];     // transmit frequency rounded to its FFT line, Hz
  float gateStart[kToneCount][kRecordCount];  // window start, s from capture start (+1e-9)
  float gateEnd[kToneCount][kRecordCount];    // -1000 not reachable by the tone, 0 not measured
};

static_assert(sizeof(float) == 4 && sizeof(double) == 8, "fixed-width records");
