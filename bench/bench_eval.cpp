// One averaged evaluation of an interval (five beams, 48 gates, one transmit frequency; the
// new evaluation also with all nine) against the averaging interval it closes. The counter "percent_of_60s" is the processing
// time of one evaluation as a share of a 60-second interval; the goal is below 1.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "measuring/measure/eval_drivers.h"
#include "measuring/measure/neweval_stages.h"
#include "measuring/measure/tests/synth_echoes.h"

namespace {

// The synthetic station with 48 gates, a noise floor under the echoes and a steady wind.
struct Scene {
  synth::Setup setup;
  AntennaRecord antennas[kAntennaCount] = {};
  uint32_t time = 1700000000;

  explicit Scene(int tones = 1) {
    synth::DefaultStation(setup);
    ClassicSettings& cs = setup.ctx.settings;
    for (int f = 1; f < tones; ++f)
      for (int a = 0; a < 5; ++a) {
        cs.xmit_freq[f][a] = 1502.0 + 150.0 * f;
        cs.zenith[f][a] = cs.zenith[0][a];
      }
    synth::StationAntennas(setup);
    cs.min_height = 30.0;
    cs.step = 20.0;
    cs.max_height = 30.0 + 48 * 20.0;
    cs.noise = cs.max_height + 40.0;
    cs.AmbientTemperature = (340.0 / 20.063) * (340.0 / 20.063) - 273.15;
    setup.ctx.EvaluatedOnce = 1;
    setup.ctx.NewEvalPastSteps = 2;
    for (int a = 0; a < kAntennaCount; ++a) {
      antennas[a].active = a < 5 ? 1 : 0;
      antennas[a].vol = 4095;
    }
    for (int f = 0; f < tones; ++f) {
      synth::FillScene(setup, f, synth::Wind{-4.0, -6.0, 0.1});
      for (int a = 0; a < 5; ++a) {
        SpectraBlock& b = SpectraStateBlock(*setup.state, f, a);
        for (double& x : b.noise) x = 1000.0;
        for (int r = kNoiseRecord1; r < kRecordCount; ++r)
          for (int l = 0; l < kLineCount; ++l) b.gate[r].mean[l] = 1000.0;
      }
    }
  }
};

using Clock = std::chrono::steady_clock;

void ReportShare(benchmark::State& state, Clock::time_point start, int64_t written) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double n = double(state.iterations() > 0 ? state.iterations() : 1);
  state.counters["percent_of_60s"] = seconds / n / 60.0 * 100.0;
  state.counters["records"] = double(written) / n;  // records per interval: one per tone
}

void BM_EvalAverageNew(benchmark::State& state) {
  static Scene scenes[2] = {Scene(1), Scene(9)};  // large: kept off the stack
  Scene& scene = scenes[state.range(0) == 9 ? 1 : 0];
  NewEvaluation evaluation(NewEvalDefaultStages);  // a fresh ring for every run
  evaluation.Bind(scene.antennas);
  int64_t written = 0;
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    scene.time += 600;  // every interval later than the one before
    scene.setup.state->time = scene.time;
    written += EvalAverageNew(*scene.setup.state, scene.setup.ctx, evaluation);
  }
  ReportShare(state, start, written);
}
BENCHMARK(BM_EvalAverageNew)->Arg(1)->Arg(9)->Unit(benchmark::kMillisecond);

void BM_EvalAverageClassic(benchmark::State& state) {
  static Scene scene;
  int64_t written = 0;
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    scene.time += 600;
    scene.setup.state->time = scene.time;
    written += EvalAverage(*scene.setup.state, 0, scene.setup.ctx) != nullptr ? 1 : 0;
  }
  ReportShare(state, start, written);
}
BENCHMARK(BM_EvalAverageClassic)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
