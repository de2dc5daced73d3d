// Our FFT against FFTW (single precision, FFTW_MEASURE plans) at the gate sizes 256..8192.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <complex>
#include <random>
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

void BM_ZarixFftSplit(benchmark::State& state) {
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

void BM_ZarixFftInterleaved(benchmark::State& state) {
  const int n = int(state.range(0));
  const FftPlan& plan = FftPlanFor(n);
  const auto re = Noise(n, 1), im = Noise(n, 2);
  std::vector<std::complex<float>> x0(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) x0[size_t(i)] = {re[size_t(i)], im[size_t(i)]};
  auto x = x0;
  for (auto _ : state) {
    std::copy(x0.begin(), x0.end(), x.begin());
    plan.Forward(x.data());
    benchmark::DoNotOptimize(x.data());
    benchmark::ClobberMemory();
  }
}

#ifdef ZARIX_BENCH_FFTW
// FFTW split-array (guru) transform, the same layout as ForwardSplit.
void BM_FftwSplit(benchmark::State& state) {
  const int n = int(state.range(0));
  float* re = fftwf_alloc_real(size_t(n));
  float* im = fftwf_alloc_real(size_t(n));
  fftwf_iodim dim{n, 1, 1};
  fftwf_plan plan = fftwf_plan_guru_split_dft(1, &dim, 0, nullptr, re, im, re, im, FFTW_MEASURE);
  const auto re0 = Noise(n, 1), im0 = Noise(n, 2);
  std::copy(re0.begin(), re0.end(), re);
  std::copy(im0.begin(), im0.end(), im);
  for (auto _ : state) {
    std::copy(re0.begin(), re0.end(), re);
    std::copy(im0.begin(), im0.end(), im);
    fftwf_execute(plan);
    benchmark::DoNotOptimize(re);
    benchmark::ClobberMemory();
  }
  fftwf_destroy_plan(plan);
  fftwf_free(re);
  fftwf_free(im);
}

// FFTW interleaved in-place transform.
void BM_FftwInterleaved(benchmark::State& state) {
  const int n = int(state.range(0));
  fftwf_complex* x = fftwf_alloc_complex(size_t(n));
  fftwf_plan plan = fftwf_plan_dft_1d(n, x, x, FFTW_FORWARD, FFTW_MEASURE);
  const auto re0 = Noise(n, 1), im0 = Noise(n, 2);
  auto load = [&] {
    for (int i = 0; i < n; ++i) {
      x[i][0] = re0[size_t(i)];
      x[i][1] = im0[size_t(i)];
    }
  };
  for (auto _ : state) {
    load();
    fftwf_execute(plan);
    benchmark::DoNotOptimize(x);
    benchmark::ClobberMemory();
  }
  fftwf_destroy_plan(plan);
  fftwf_free(x);
}
#endif

}  // namespace

BENCHMARK(BM_ZarixFftSplit)->RangeMultiplier(2)->Range(256, 8192);
BENCHMARK(BM_ZarixFftInterleaved)->RangeMultiplier(2)->Range(256, 8192);
#ifdef ZARIX_BENCH_FFTW
BENCHMARK(BM_FftwSplit)->RangeMultiplier(2)->Range(256, 8192);
BENCHMARK(BM_FftwInterleaved)->RangeMultiplier(2)->Range(256, 8192);
#endif

BENCHMARK_MAIN();
