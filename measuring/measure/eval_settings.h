// The evaluation's snapshot of the settings: copies the service's settings and the
// parameter set in force (read without a lock, as MeasureThread does everywhere) into an
// EvalContext, so that the evaluation itself is a function of explicit inputs.
#pragma once

#include "measuring/measure/eval_wind.h"

// Fills the settings part of a ClassicContext from the settings in force. Values measured
// by MeasureThread (AmbientTemperature, SensorTemperature, XtlLevel) and the antenna and
// cluster pointers are left as they are.
void ClassicContextFill(ClassicContext& ctx);

// ClassicContextFill, then the wind tables, the data-line settings and the hooks
// (EvalContextInit). ctx.now and ctx.output are left as they are.
void EvalContextFill(EvalContext& ctx);
