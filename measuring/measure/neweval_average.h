// The averaged evaluation with the new evaluation's stages: binds the glue of neweval.h to
// the averaged driver's hooks and installs the default stage table.
//
// Wiring in the measuring service (MeasureThread):
//   at start:            EvalNewHooksInstall(ctx, sdr_prmtr);
//   per interval:        EvalAverageNew(state, ctx)   (or EvalAverageNewStages(state, sdr_prmtr, ctx))
#pragma once

#include "measuring/measure/eval_drivers.h"
#include "measuring/measure/neweval.h"

// Points ctx's new-evaluation hooks at NewEvalFill/Feed/Fetch/Store/CycleDone for the given
// antenna records (six, kept by pointer), and makes the default stages the ones every
// evaluator created from now on runs.
void EvalNewHooksInstall(EvalContext& ctx, const AntennaRecord* antennas);

// One averaged evaluation with the new evaluation: installs the hooks on ctx and runs the
// averaged driver. Returns the number of records written (0 while the ring has no result).
int EvalAverageNewStages(SpectraState& s, const AntennaRecord* antennas, EvalContext& ctx);
