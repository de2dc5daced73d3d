// The result of one classic evaluation: one ResultRecord per evaluated transmit frequency,
// made of ProfileRows (one quantity over the 50 height levels) plus a header that freezes
// the parameters in force. Records are never allocated: the measurement's two rings (averaged
// and instantaneous results) are members of its record (measurement.h).
#pragma once

#include <cmath>
#include <cstdint>

#ifndef ZARIX_MISSING_VALUE_DEFINED
#define ZARIX_MISSING_VALUE_DEFINED
// Marks a missing double everywhere in the measuring service (bits 0xC79E17B84357691B).
inline constexpr double MISSING_VALUE = -1e37;
#endif

inline constexpr int kLevels = 50;       // levels 0..47 range gates, 48 and 49 noise gates
inline constexpr int kProfileGates = 48;
inline constexpr int kLevelMaskBytes = 7;  // bit l in byte l/8 at position l mod 8
inline constexpr int kResultAntennas = 6;  // 0..4 antennas '1'..'5', 5 the RASS antenna
inline constexpr int kSpectraRows = 32;    // spectral lines 16..47
inline constexpr int kWindComponents = 3;  // u, v, w
inline constexpr int kOutputFlagWords = 118;
inline constexpr int kHsetInterfaces = 3;  // n0, n1, n2

// A value is missing when it equals MISSING_VALUE within 1e-7.
inline bool IsMissing(double x) { return x == MISSING_VALUE || std::fabs(x - MISSING_VALUE) <= 1e-7; }
// Exact comparison, where a step asks for it.
inline bool IsMissingExact(double x) { return x == MISSING_VALUE; }

inline bool LevelBitTest(const uint8_t* mask, int l) { return (mask[l >> 3] >> (l & 7)) & 1u; }
inline void LevelBitSet(uint8_t* mask, int l) { mask[l >> 3] = uint8_t(mask[l >> 3] | (1u << (l & 7))); }
inline void LevelBitClear(uint8_t* mask, int l) { mask[l >> 3] = uint8_t(mask[l >> 3] & ~(1u << (l & 7))); }

// One measured quantity over the levels.
struct ProfileRow {
  double values[kLevels];          // MISSING_VALUE = none
  uint8_t valid[kLevelMaskBytes];  // the value passed the step's quality test
  uint8_t present[kLevelMaskBytes];  // the level exists in this measurement
  uint8_t done;                    // 1 once the step that fills the row has run
};

// One character per range gate (diffusion class letters).
struct ClassRow {
  char characters[kProfileGates];
  uint8_t valid[kLevelMaskBytes];
  uint8_t present[kLevelMaskBytes];
  uint8_t done;
};

struct GateStatusCell {
  uint16_t status;     // the gate record's status
  uint8_t percentage;  // the gate record's percentage
};

// Per-gate status and percentage of one antenna.
struct GateStatusRow {
  GateStatusCell cells[kLevels];
  uint8_t present[kLevelMaskBytes];
  uint8_t done;
};

// Rows are named by the line identifiers under which the data lines print them.
struct ResultRecord {
  ProfileRow heights;                                       // "H  ", m
  ProfileRow spectra[kResultAntennas][kSpectraRows];        // "F?#", line 16+k in dB
  ProfileRow radial[kResultAntennas];                       // "VR#", m/s (RASS: sound speed)
  ProfileRow radialCluster[kResultAntennas];                // "VC#", at the zenith angle of f
  ProfileRow radialClusterRaw[kResultAntennas];             // at the zenith angle of frequency 0
  ProfileRow power[kResultAntennas];                        // "P #", dB
  ProfileRow width[kResultAntennas];                        // spectral variance, (m/s)^2
  ProfileRow reflectivity[kResultAntennas];                 // "R #", dB
  ProfileRow inversion[kResultAntennas];                    // "IH#", 1.0 at an elevated layer
  ProfileRow vector[kWindComponents];                       // "VV@", u, v, w in m/s
  ProfileRow vectorCluster[kWindComponents];                // "VC@"
  ProfileRow speed;                                         // "V  "
  ProfileRow speedCluster;                                  // "VCL"
  ProfileRow direction;                                     // "D  ", degrees
  ProfileRow directionCluster;                              // "DCL"
  ProfileRow speedShear;                                    // "VCS", per 30.48 m
  ProfileRow directionShear;                                // "DCS"
  ProfileRow speedTimeShear;                                // "VST"
  ProfileRow directionTimeShear;                            // "DST"
  ProfileRow sigma[kResultAntennas];                        // "S #", m/s
  ProfileRow snr[kResultAntennas];                          // "SN#", dB
  ProfileRow sigmaPhi;                                      // "SD ", degrees
  ClassRow diffusionClass;                                  // "DC "
  ProfileRow temperature;                                   // "TMP"
  ProfileRow potentialTemperature;                          // "PRT"
  GateStatusRow gateStatus[kResultAntennas];                // "DA#", "ER#"
  // Header.
  uint16_t volume[kResultAntennas];   // `vol` of each antenna's block of frequency 0
  uint8_t range[kResultAntennas];     // `range` of each antenna's block of frequency 0
  uint32_t ave_time;                  // s; 0 marks an instantaneous record
  double min_height;
  double max_height;
  double noise;
  double step;
  double azimuth[5];                  // azimuth in use of antennas 0..4
  double zenith[5];                   // zenith of frequency f, antennas 0..4
  double rass_distance;
  double ambientTemperature;
  double sensorTemperature[3];
  double xtlLevel;
  uint8_t service;                    // 1 when service mode was on
  double lineSpan[kResultAntennas];   // 32 times the spacing of the spectral lines, Hz
  double xmitFrequency[kResultAntennas];
  double toneFrequency[kResultAntennas];
  double fecho;
  uint32_t time;                      // time of the spectra
  uint32_t oflags[kOutputFlagWords];
  uint8_t hset[kHsetInterfaces][kLevelMaskBytes];
  uint32_t outputMask;                // bit n = interface n receives this record
  uint8_t dc_method;
  uint8_t basis[3];                   // antenna indexes of the three wind beams
  int32_t clustAbsSig;
  int32_t clustRelSig;
  int32_t clustSNLevel;
  int32_t clustIntRatio;
  uint8_t clustFaulted;
  uint8_t clustNoise;
};

// Two records and the current one (none at start). A record stays intact until the second
// evaluation after it. Only MeasureThread fills a ring; the data-line output is handed the
// record it writes.
struct ResultRing {
  ResultRecord slots[2];
  ResultRecord* current;
};

// The slot after the current one, or slot 0 when there is none or it is the last slot.
// The caller makes it current once it is filled.
ResultRecord* ResultRingNext(ResultRing& ring);

// A row with every level missing and empty masks (the row a step starts from).
void ProfileRowSetMissing(ProfileRow& row);
