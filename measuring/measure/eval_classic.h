// The classic evaluation's steps: they turn the spectra of one averaging interval (or one
// beam cycle) into the rows of a ResultRecord.
//
// Every step is a plain function of its inputs: the record, the antenna index a (0..4 the
// antennas '1'..'5', 5 the RASS antenna), the SpectraState, the transmit-frequency index f
// (0..8) and a ClassicContext that carries everything else an evaluation reads (a snapshot
// of the settings, the values the beam measurement derived per antenna, the cluster
// histogram). The block of antenna a at frequency f is block a + 6 f of the state.
//
// Row steps test the row's done byte first and set it at their end; a step that needs
// another row runs that row's step first, so once the header and the heights row are filled
// the steps may be called in any order. No step fails: impossible values become
// MISSING_VALUE with their valid bit clear, and the reason is a status bit of the gate.
#pragma once

#include <cstdint>

#include "measuring/measure/result.h"
#include "measuring/measure/echo_sums.h"

struct ClassicContext;

// Steps of the wind and sigma evaluation that the derived steps here call on demand.
// Either may be null; the rows they fill are then read as they are.
using ClassicSigmaStep = void (*)(ResultRecord& r, int a, SpectraState& s, int f,
                                  const ClassicContext& ctx);
using ClassicDirectionStep = void (*)(ResultRecord& r, SpectraState& s, int f,
                                      const ClassicContext& ctx);

// One interface of the interface table as the header reads it.
struct ClassicInterface {
  bool named;                      // the table ends at the first record without a name
  uint8_t hset[kLevelMaskBytes];   // selected levels; bits 48, 49 the noise levels
};

// Snapshot of the settings and measurement values in force.
struct ClassicSettings {
  // Parameter set.
  uint32_t ave_time = 600;
  double min_height = 30.0;
  double max_height = 210.0;
  double noise = 270.0;
  double step = 20.0;
  double fecho = 0.0;
  double rass_distance = 6.0;
  uint8_t dc_method = 4;
  uint8_t service = 0;
  int32_t clustAbsSig = 10;
  int32_t clustRelSig = 25;
  int32_t clustSNLevel = -10;
  int32_t clustIntRatio = 6;
  uint8_t clustFaulted = 0;
  uint8_t clustNoise = 0;
  int32_t clustFEThreshold = 80;
  double zenith[kToneCount][kAntennaCount] = {};     // degrees
  double xmit_freq[kToneCount][kAntennaCount] = {};  // Hz
  // The volume each antenna is set to (1..4095): the header's for an antenna the interval did
  // not measure.
  uint16_t vol[kAntennaCount] = {4095, 4095, 4095, 4095, 4095, 4095};
  uint8_t basis_3d[3] = {0, 1, 2};
  uint32_t oflags[kOutputFlagWords] = {};
  ClassicInterface interfaces[7] = {};               // n0..n6
  // Service settings.
  uint32_t NoiseReducedSpectras = 0;
  double RassXmitFrequency = 1.29e9;  // Hz
  double EffRassAntRadius = 0.8;      // m
  int32_t NmbTempSensors = 1;
  // Values of the measurement and the antenna geometry.
  double AmbientTemperature = 15.0;
  double SensorTemperature[3] = {15.0, 15.0, 15.0};
  double XtlLevel = 0.0;
  double SoundSpeed = 340.65705;
  double AzimuthInUse[kAntennaCount] = {};
  double SinZenith[kToneCount][5] = {};
};

struct ClassicContext {
  ClassicSettings settings;
  const AntennaDerived* antennas = nullptr;   // 6 records (FrequencyStep32, tone lines ...)
  const ClusterHistogram* cluster = nullptr;  // per antenna and gate; null = empty
  ClassicSigmaStep sigmaStep = nullptr;       // fills sigma[a]
  ClassicDirectionStep directionStep = nullptr;  // fills speed and direction
};

// Status bits the steps add to a gate record.
inline constexpr uint16_t kStatusBadFit = 0x0004;       // fitted Gaussian does not match
inline constexpr uint16_t kStatusMomentEdge = 0x0008;   // peak outside lines 20..44 (moments)
inline constexpr uint16_t kStatusNoPower = 0x0010;      // no power or signal-to-noise <= 1
inline constexpr uint16_t kStatusFewLines = 0x0100;     // < 3 lines or empty line at the peak
inline constexpr uint16_t kStatusBroad = 0x0200;        // broad, ambiguous or failed fit
inline constexpr uint16_t kStatusNoEcho = 0x0400;       // no echo or peak below 3 x noise
inline constexpr uint16_t kStatusNegWidth = 0x0800;     // negative width
// No echo of the air stood out: in an averaged record, below the fixed-echo height an
// inclined beam's peak was the fixed echo and no peak of the air stood beside it (the same
// bit as an instantaneous gate without an echo above its noise, and as the new evaluation's
// gate without an echo; octal 200 in the status lines).
inline constexpr uint16_t kStatusFixedEcho = 0x0080;
// A gate whose status has none of these bits is valid.
inline constexpr uint16_t kStatusInvalidMask = 0xF7FC;

// m/s toward the vertical antenna: air sinks this fast over an averaging interval only in
// rare downdraughts; drops fall at 2-9 m/s. The vertical beam's mean beyond it is a fall.
inline constexpr double kFallSpeedLimit = 2.0;

// Transmit (fixed-echo) line of a block measured with `range`, -1 for none.
int TransmitLine(uint8_t range);

// Clears the record and fills its header (the caller sets ave_time to 0 afterwards for an
// instantaneous record).
void ResultRecordStart(ResultRecord& r, const SpectraState& s, int f, const ClassicContext& ctx);
void HeightRowFill(ResultRecord& r);
void SpectraRowsFill(ResultRecord& r, int a, const SpectraState& s, int f, const ClassicContext& ctx);
// Power, radial and width rows of a; writes status bits and (moment method) the peak
// ratio into the gate records of s.
void MomentsCompute(ResultRecord& r, int a, SpectraState& s, int f, const ClassicContext& ctx);
void SnrRowFill(ResultRecord& r, int a, SpectraState& s, int f, const ClassicContext& ctx);
void ReflectivityRowFill(ResultRecord& r, int a, SpectraState& s, int f, const ClassicContext& ctx);
void InversionRowFill(ResultRecord& r, int a, SpectraState& s, int f, const ClassicContext& ctx);
void ClusterRadialRawFill(ResultRecord& r, int a, const ClassicContext& ctx);
void ClusterRadialFill(ResultRecord& r, int a, int f, const ClassicContext& ctx);
void GateStatusFill(ResultRecord& r, int a, const SpectraState& s, int f);
void TimeShearReset(ResultRecord& r);
// prevSpeed / prevDirection: the previous interval's rows; the flags say whether they are
// the cluster rows ("VCL", "DCL"), which then are compared with the current cluster rows.
// A null row makes every level missing.
void TimeShearCompute(ResultRecord& r, const ProfileRow* prevSpeed, const ProfileRow* prevDirection,
                      bool speedIsCluster = false, bool directionIsCluster = false);
void SigmaPhiFill(ResultRecord& r, SpectraState& s, int f, const ClassicContext& ctx);
void DiffusionClassFill(ResultRecord& r, SpectraState& s, int f, const ClassicContext& ctx);

// Diffusion class of one level for dc_method 1..4 (' ' for any other method).
char DiffusionClassBySigma(int method, double speed, double sigma);
// Diffusion class from the direction sigma (dc_method 0).
char DiffusionClassBySigmaPhi(double sigmaPhi);
