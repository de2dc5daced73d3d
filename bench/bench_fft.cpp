// Our FFT against FFTW (single precision, FFTW_MEASURE plans) at the gate sizes 256..8192.
//
// The gates are real samples, so the honest peer of ForwardReal is FFTW's real-input plan
// (r2c, interleaved output, out of place). At the end a table gives, per size, our CPU time
// over FFTW's, the least of the repetitions of each (below 1: ours is faster); CPU time and
// the least time keep a busy machine's noise out. The complex transforms are measured too.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <complex>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "measuring/measure/fft.h"

#ifdef ZARIX_BENCH_FFTW
#include <fftw3.h>
#endif

namespace {

std::vector<float> Noise(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(static_cast<size_t>(n));
  for (auto& x : v) x = u(rng);
  return v;
}

// Real input, lines 0..n/2 out; the input stays as it is, so no reload per round.
void BM_ZarixReal(benchmark::State& state) {
  const int n = int(state.range(0));
  const FftPlan& plan = FftPlanFor(n);
  const auto in = Noise(n, 1);
  std::vector<float> re(size_t(n / 2 + 1)), im(size_t(n / 2 + 1));
  for (auto _ : state) {
    plan.ForwardReal(in.data(), re.data(), im.data());
    benchmark::DoNotOptimize(re.data());
    benchmark::DoNotOptimize(im.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ZarixComplexSplit(benchmark::State& state) {
  const int n = int(state.range(0));
  const FftPlan& plan = FftPlanFor(n);
  const auto re0 = Noise(n, 1), im0 = Noise(n, 2);
  auto re = re0, im = im0;
  // Every round reloads the input (an unscaled transform grows by n each time); the copy is
  // part of the timing on both sides.
  for (auto _ : state) {
    std::copy(re0.begin(), re0.end(), re.begin());
    std::copy(im0.begin(), im0.end(), im.begin());
    plan.ForwardSplit(re.data(), im.data());
    benchmark::DoNotOptimize(re.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

#ifdef ZARIX_BENCH_FFTW
// FFTW's real-input transform: n floats in, n/2 + 1 interleaved complex out.
void BM_FftwReal(benchmark::State& state) {
  const int n = int(state.range(0));
  float* in = fftwf_alloc_real(size_t(n));
  fftwf_complex* out = fftwf_alloc_complex(size_t(n / 2 + 1));
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_MEASURE);
  const auto x = Noise(n, 1);
  std::copy(x.begin(), x.end(), in);  // after planning: FFTW_MEASURE overwrites the arrays
  for (auto _ : state) {
    fftwf_execute(plan);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
}

// FFTW split-array (guru) complex transform, the same layout as ForwardSplit.
void BM_FftwComplexSplit(benchmark::State& state) {
  const int n = int(state.range(0));
  float* re = fftwf_alloc_real(size_t(n));
  float* im = fftwf_alloc_real(size_t(n));
  fftwf_iodim dim{n, 1, 1};
  fftwf_plan plan = fftwf_plan_guru_split_dft(1, &dim, 0, nullptr, re, im, re, im, FFTW_MEASURE);
  const auto re0 = Noise(n, 1), im0 = Noise(n, 2);
  for (auto _ : state) {
    std::copy(re0.begin(), re0.end(), re);
    std::copy(im0.begin(), im0.end(), im);
    fftwf_execute(plan);
    benchmark::DoNotOptimize(re);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  fftwf_destroy_plan(plan);
  fftwf_free(re);
  fftwf_free(im);
}
#endif

// The console report, then per size our time over FFTW's for the real and complex plans.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      double& t = times_[r.run_name.function_name][r.run_name.args];
      const double v = r.GetAdjustedCPUTime();
      t = t == 0 ? v : std::min(t, v);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_ZarixReal", "BM_FftwReal"}, {"BM_ZarixComplexSplit", "BM_FftwComplexSplit"}};
    for (const auto& [ours, peer] : pairs) {
      if (!times_.count(ours) || !times_.count(peer)) continue;
      std::printf("\n%s / %s (below 1: ours is faster)\n", ours, peer);
      std::map<int, std::string> rows;
      for (const auto& [args, t] : times_[ours]) {
        const auto it = times_[peer].find(args);
        if (it == times_[peer].end() || it->second <= 0) continue;
        char line[96];
        std::snprintf(line, sizeof line, "  n = %5s  %9.0f ns  %9.0f ns  ratio %.2f", args.c_str(),
                      t, it->second, t / it->second);
        rows[std::stoi(args)] = line;
      }
      for (const auto& [n, line] : rows) std::printf("%s\n", line.c_str());
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

BENCHMARK(BM_ZarixReal)->RangeMultiplier(2)->Range(256, 8192);
BENCHMARK(BM_ZarixComplexSplit)->RangeMultiplier(2)->Range(256, 8192);
#ifdef ZARIX_BENCH_FFTW
BENCHMARK(BM_FftwReal)->RangeMultiplier(2)->Range(256, 8192);
BENCHMARK(BM_FftwComplexSplit)->RangeMultiplier(2)->Range(256, 8192);
#endif

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
