// The classic evaluation's entry points: the instantaneous evaluation after every beam
// cycle, the averaged evaluation at the end of every interval (classic, or the classic part
// around the new evaluation), and the reading back of the previous averaged block for the
// time shear. Each driver fills the next slot of its ring, makes it current and hands it to
// the context's output (DataLineOutput).
#pragma once

#include <cstdint>
#include <ctime>

#include "measuring/measure/eval_wind.h"

class NewEvaluation;

// Instantaneous record of frequency f into the context's instRing (null without one).
ResultRecord* EvalInstant(SpectraState& s, int f, const EvalContext& ctx);
// Averaged record of frequency f into the context's aveRing (null without one).
ResultRecord* EvalAverage(SpectraState& s, int f, const EvalContext& ctx);
// With the new evaluation: one averaged record per transmit frequency in use, the new
// evaluation's values stored into it from `evaluation`, which this interval's spectra are
// fed to, into the context's aveRing. Returns the number of records written (0 while its
// ring has no result, and without an aveRing, when nothing is evaluated).
int EvalAverageNew(SpectraState& s, const EvalContext& ctx, NewEvaluation& evaluation);

// What PreviousBlockRead found of the previous averaged block.
struct PreviousBlockResult {
  int count = 0;                          // gate levels of the previous block
  const ProfileRow* speed = nullptr;      // "V  " row, else "VCL" row, else none
  const ProfileRow* direction = nullptr;  // "D  " row, else "DCL" row, else none
  bool speedIsCluster = false;
  bool directionIsCluster = false;
  uint32_t status[kLevels] = {};          // OR of the three ER words per level
};

// Reads the previous averaged block from the averaged current-block file (ctx's
// AveragedDataFile, "%s" at its end standing for "." and the system label). Returns 1 when a
// usable block (age ave_time/2 .. 3 ave_time/2 at `now`, same heights, speed and direction
// lines) was read, else 0. The rows stay valid until the next call. A file there that cannot
// be read (not for its absence) is told once per stretch of such reads (ctx's
// previousBlockFailing).
int PreviousBlockRead(SpectraState& s, const EvalContext& ctx, time_t now, PreviousBlockResult& out);

// Time (seconds since 1970, UTC) of an averaged block header line, 0 when the line is none.
time_t BlockHeaderTime(const char* line);
