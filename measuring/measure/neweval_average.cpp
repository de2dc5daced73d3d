// Binding of the new evaluation's glue to the averaged driver (see eval_new.h).
#include "measuring/measure/neweval_average.h"

#include "measuring/measure/neweval_stages.h"

namespace {

// MeasureThread only: the antenna records the hooks hand to the glue.
const AntennaRecord* boundAntennas = nullptr;

void HookFill(SpectraState& s, const EvalContext& ctx) { NewEvalFill(s, boundAntennas, ctx); }

void HookFeed(SpectraState& s, int f, const EvalContext& ctx) { NewEvalFeed(s, boundAntennas, f, ctx); }

int HookFetch() { return NewEvalFetch(); }

void HookStore(int f, ResultRecord& r, SpectraState& s, uint32_t& mask) {
  NewEvalStore(f, r, s, boundAntennas, mask);
}

void HookCycleDone() { NewEvalCycleDone(); }

}  // namespace

void EvalNewHooksInstall(EvalContext& ctx, const AntennaRecord* antennas) {
  boundAntennas = antennas;
  ctx.newEval.fill = HookFill;
  ctx.newEval.feed = HookFeed;
  ctx.newEval.fetch = HookFetch;
  ctx.newEval.store = HookStore;
  ctx.newEval.cycleDone = HookCycleDone;
  NewEvalStagesUse(NewEvalDefaultStages);
}

int EvalAverageNewStages(SpectraState& s, const AntennaRecord* antennas, EvalContext& ctx) {
  EvalNewHooksInstall(ctx, antennas);
  return EvalAverageNew(s, ctx);
}
