// Wind, sigma and RASS temperature steps of the classic evaluation, and the context they
// read: the classic steps' context plus the wind coefficient tables and the few settings
// the drivers and the data lines need.
//
// Sign conventions. A radial row holds the velocity along the beam TOWARD the antenna (an
// approaching scatterer raises the echo frequency, and the moments step gives
// (fr - ft) c / (fr + ft) > 0). The wind coefficient tables are the inverse of the beams'
// unit vectors (east, north, up) pointing away from the antenna, so they take velocities
// AWAY from the antenna: the wind steps negate the radial rows before applying them.
// u is eastward, v northward, w upward; the direction is where the wind comes from, degrees
// clockwise from north.
#pragma once

#include <cstdint>
#include <ctime>

#include "measuring/measure/datalines.h"
#include "measuring/measure/eval_classic.h"

// Everything an evaluation reads. Build it with EvalContextInit (it installs the sigma and
// direction hooks of the classic steps, which take the ClassicContext back to this type).
struct EvalContext : ClassicContext {
  double CoefU[kToneCount][5] = {};  // (u, v, w) = sum of coefficient x velocity away
  double CoefV[kToneCount][5] = {};
  double CoefW[kToneCount][5] = {};
  double AntennaFactor = 0.7;
  uint8_t BeamSequence[kAntennaCount] = {0, 3, 1, 4, 2, 5};
  uint32_t EvaluatedOnce = 0;
  uint32_t NewEvalPastSteps = 0;
  // The new evaluation's own settings: the gates below and above a gate it combines, and the
  // correction it takes off the spectral widths (m/s).
  uint32_t NewEvalDownSteps = 2;
  uint32_t NewEvalUpSteps = 2;
  double SigmaCorrection = 0.4;
  char AveragedDataFile[256] = "";
  time_t now = 0;  // the current time for the previous-block test; 0 = the system clock
  DataLineSettings lines;
  // The rings the drivers fill: the averaged records and the instantaneous ones (in the
  // service the measurement record's). A driver whose ring is not given evaluates nothing.
  ResultRing* aveRing = nullptr;
  ResultRing* instRing = nullptr;
  // The stretch of previous-block files that could not be read, told once (in the service
  // the measurement record's); null: no stretch is kept, every such read is told.
  bool* previousBlockFailing = nullptr;
  // Writes the finished record (the averaged or the instantaneous one, the other null);
  // null = no output (tests).
  void (*output)(const ResultRecord* averaged, const ResultRecord* instant, const DataLineSettings& ds) =
      DataLineOutput;
};

// Installs the classic steps' sigma and direction hooks on ctx.
void EvalContextInit(EvalContext& ctx);

// The three vector rows from the radial rows (s given) or the three vectorCluster rows from
// the radialClusterRaw rows (s null, coefficients of frequency row 0).
void WindComponents(ResultRecord& r, SpectraState* s, int f, const EvalContext& ctx);
// Speed and direction (s given) or speedCluster and directionCluster (s null).
void SpeedDirection(ResultRecord& r, SpectraState* s, int f, const EvalContext& ctx);
// Vertical shear of the cluster wind per 30.48 m: speedShear and directionShear.
void ProfileShear(ResultRecord& r, const EvalContext& ctx);
// Standard deviation of the radial velocity of antenna a.
void SigmaFill(ResultRecord& r, int a, SpectraState& s, int f, const EvalContext& ctx);
// RASS virtual temperature (degrees Celsius) and potential temperature; recomputed at
// every call.
void TemperatureFill(ResultRecord& r, SpectraState& s, int f, const EvalContext& ctx);
void PotentialTemperatureFill(ResultRecord& r, SpectraState& s, int f, const EvalContext& ctx);

// Value at x of the polynomial through the n points (Neville's scheme); MISSING_VALUE when
// n < 1 or two abscissae coincide.
double NevilleInterpolate(double x, const double* xs, const double* ys, int n);
