// Processing of one beam (gates, FFTs, sums) against the time the beam takes to acquire
// (echo wait, noise capture, pulse, echo capture). The counter "ratio" is processing time
// divided by acquisition time; the goal is below 0.01.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

#include "measuring/measure/beam.h"

namespace {

struct Scenario {
  double minHeight, step, maxHeight;
  int tones;
};

const Scenario kScenarios[] = {
    {30.0, 20.0, 210.0, 1},               // default heights: 9 gates, N = 8192
    {30.0, 20.0, 30.0 + 48 * 20.0, 1},    // 48 gates, N = 8192
    {30.0, 20.0, 30.0 + 48 * 20.0, 9},    // 48 gates, nine tones
    {2.5, 5.0, 2.5 + 48 * 5.0, 1},        // the smallest step: N = 2048
    {2.5, 5.0, 2.5 + 48 * 5.0, 9},
    {25.0, 50.0, 25.0 + 48 * 50.0, 9},    // the largest step
};

std::vector<std::vector<float>> Noise(int tones, int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd(0.0f, 0.002f);
  std::vector<std::vector<float>> out(static_cast<size_t>(tones));
  for (auto& t : out) {
    t.resize(static_cast<size_t>(count));
    for (auto& v : t) v = nd(rng);
  }
  return out;
}

// One beam of a scenario, ready to process: settings, derived tables, plan, and noise and
// echo samples per tone.
struct BeamInput {
  BeamSettings settings;
  std::unique_ptr<AntennaDerived> derived = std::make_unique<AntennaDerived>();
  BeamPlan plan;
  int noiseCount = 0, echoCount = 0;
  std::vector<std::vector<float>> noise, echo;
  std::vector<const float*> noisePtr, echoPtr;
};

std::unique_ptr<BeamInput> PrepareBeam(const Scenario& sc) {
  auto in = std::make_unique<BeamInput>();
  BeamSettings& s = in->settings;
  s.minHeight = sc.minHeight;
  s.step = sc.step;
  s.maxHeight = sc.maxHeight;
  s.noiseHeight = sc.maxHeight + 2 * sc.step;
  s.soundSpeed = 340.0;
  for (int f = 0; f < sc.tones; ++f) {
    s.xmitFreq[f] = 2500.0 - 100.0 * f;
    s.zenithDeg[f] = 20.0;
  }
  in->plan = BeamPrepare(0, s, *in->derived);
  in->noiseCount = int(in->plan.noiseSeconds * kSampleRate);
  in->echoCount = int(in->plan.echoSeconds * kSampleRate);
  in->noise = Noise(sc.tones, in->noiseCount, 1);
  in->echo = Noise(sc.tones, in->echoCount, 2);
  in->noisePtr.assign(kToneCount, nullptr);
  in->echoPtr.assign(kToneCount, nullptr);
  for (int f = 0; f < sc.tones; ++f) {
    in->noisePtr[size_t(f)] = in->noise[size_t(f)].data();
    in->echoPtr[size_t(f)] = in->echo[size_t(f)].data();
  }
  return in;
}

void BM_BeamProcessing(benchmark::State& state) {
  const Scenario& sc = kScenarios[state.range(0)];
  const auto in = PrepareBeam(sc);
  const BeamSettings& s = in->settings;
  AntennaDerived& derived = *in->derived;
  const BeamPlan& plan0 = in->plan;
  auto sumsAve = std::make_unique<SpectraSumsBlock>();
  auto sumsInst = std::make_unique<SpectraSumsBlock>();

  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const BeamPlan plan = BeamPrepare(0, s, derived);
    BeamProcessNoise(plan, s, in->noisePtr.data(), in->noiseCount, derived, sumsAve.get(), sumsInst.get());
    BeamProcessEcho(plan, s, in->echoPtr.data(), in->echoCount, 0.01, derived, sumsAve.get(),
                    sumsInst.get());
    BeamCountAdd(sumsAve.get(), sumsInst.get());
    benchmark::ClobberMemory();
  }
  const double perBeam =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
      double(state.iterations());

  // Acquisition of the beam: echo wait of a beam inside the cycle, noise capture, pulse and
  // echo capture.
  const double acquisition = BeamEchoWaitMs(0, s, false, 0) / 1000.0 + plan0.noiseSeconds +
                             plan0.pulseSeconds + plan0.echoSeconds;
  state.counters["acq_s"] = acquisition;
  state.counters["ffts"] = double(sc.tones) * 2 + [&] {
    int gates = 0;
    for (int f = 0; f < sc.tones; ++f)
      for (int g = f; g < kGateCount; ++g)
        if (derived.gateStart[f][g] != 0.0f) ++gates;
    return gates;
  }();
  state.counters["fft_size"] = plan0.fftSize;
  state.counters["ratio"] = perBeam / acquisition;
  state.counters["percent"] = 100.0 * perBeam / acquisition;
}

// Clearing the sums at an interval's end after one beam of the scenario on each of the five
// acoustic antennas into both sets: what the beams wrote (SpectraSumsClear, range(1) = 0)
// against the whole 2 x 41.5 MB (memset, range(1) = 1) in the same run.
void BM_SumsClear(benchmark::State& state) {
  const Scenario& sc = kScenarios[state.range(0)];
  const bool whole = state.range(1) != 0;
  const auto in = PrepareBeam(sc);
  const BeamSettings& s = in->settings;
  const BeamPlan& plan = in->plan;
  auto ave = std::make_unique<SpectraSums>();
  auto inst = std::make_unique<SpectraSums>();
  for (auto _ : state) {
    state.PauseTiming();
    for (int a = 0; a < kRassAntenna; ++a) {
      BeamProcessNoise(plan, s, in->noisePtr.data(), in->noiseCount, *in->derived, &ave->antenna[a],
                       &inst->antenna[a]);
      BeamProcessEcho(plan, s, in->echoPtr.data(), in->echoCount, 0.01, *in->derived, &ave->antenna[a],
                      &inst->antenna[a]);
    }
    state.ResumeTiming();
    if (whole) {
      std::memset(ave->antenna, 0, sizeof ave->antenna);
      std::memset(inst->antenna, 0, sizeof inst->antenna);
    } else {
      SpectraSumsClear(*ave, false);
      SpectraSumsClear(*inst, false);
    }
    benchmark::ClobberMemory();
  }
  state.SetLabel(whole ? "whole" : "used part");
}

}  // namespace

BENCHMARK(BM_SumsClear)
    ->ArgsProduct({{0, 2, 4}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BeamProcessing)->DenseRange(0, int(std::size(kScenarios)) - 1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
