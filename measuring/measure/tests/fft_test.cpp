#include "measuring/measure/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <thread>
#include <vector>

namespace fft_test {

namespace {

// Line powers of an unscaled DFT, in double precision. Plain arrays rather than
// std::complex keep it quick in unoptimised sanitizer builds (it is O(n^2)).
std::vector<double> NaiveDftPower(const std::vector<std::complex<float>>& x) {
  const size_t n = x.size();
  std::vector<double> wr(n), wi(n), xr(n), xi(n);
  for (size_t k = 0; k < n; ++k) {
    wr[k] = std::cos(-2.0 * M_PI * double(k) / double(n));
    wi[k] = std::sin(-2.0 * M_PI * double(k) / double(n));
    xr[k] = x[k].real();
    xi[k] = x[k].imag();
  }
  std::vector<double> p(n);
  const double* pwr = wr.data();
  const double* pwi = wi.data();
  const double* pxr = xr.data();
  const double* pxi = xi.data();
  for (size_t k = 0; k < n; ++k) {
    double ar = 0, ai = 0;
    size_t idx = 0;
    for (size_t j = 0; j < n; ++j) {
      ar += pxr[j] * pwr[idx] - pxi[j] * pwi[idx];
      ai += pxr[j] * pwi[idx] + pxi[j] * pwr[idx];
      idx += k;
      if (idx >= n) idx -= n;
    }
    p[k] = ar * ar + ai * ai;
  }
  return p;
}

std::vector<std::complex<float>> RandomSignal(int n, unsigned seed, bool realOnly) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-10.0f, 10.0f);
  std::vector<std::complex<float>> x(static_cast<size_t>(n));
  for (auto& v : x) v = {u(rng), realOnly ? 0.0f : u(rng)};
  return x;
}

// Each line within a relative tolerance of the reference, measured against the line itself
// plus the mean line power (float rounding scales with the whole spectrum's energy).
void ExpectPowersMatch(const std::vector<double>& ref, const std::vector<double>& got, int n) {
  double mean = 0;
  for (double v : ref) mean += v;
  mean /= double(ref.size());
  int bad = 0;
  for (size_t k = 0; k < ref.size(); ++k) {
    if (std::fabs(got[k] - ref[k]) > 2e-5 * (ref[k] + mean)) {
      if (++bad < 5) ADD_FAILURE() << "n=" << n << " line " << k << ": " << got[k] << " vs " << ref[k];
    }
  }
  EXPECT_EQ(bad, 0) << "n=" << n;
}

TEST(Fft, PlanPowersEqualNaiveDftForEverySize) {
  for (int n = 256; n <= 8192; n *= 2) {
    for (bool realOnly : {false, true}) {
      const auto x = RandomSignal(n, unsigned(n) + realOnly, realOnly);
      const auto ref = NaiveDftPower(x);
      auto y = x;
      FftPlanFor(n).Forward(y.data());
      std::vector<double> got(static_cast<size_t>(n));
      for (int k = 0; k < n; ++k) got[size_t(k)] = std::norm(std::complex<double>(y[size_t(k)]));
      ExpectPowersMatch(ref, got, n);
    }
  }
}

// The real-input transform against the DFT of the same samples, at every size: lines
// 0..n/2 are written, the ones above mirror them. in and re as one array and as two (the
// input then stays as it was).
TEST(Fft, RealInputPowersEqualNaiveDftForEverySize) {
  for (int n = 2; n <= 8192; n *= 2) {
    const auto x = RandomSignal(n, 1000u + unsigned(n), true);
    const auto ref = NaiveDftPower(x);
    for (bool inPlace : {true, false}) {
      std::vector<float> in(static_cast<size_t>(n)), re(static_cast<size_t>(n), -1.0f),
          im(static_cast<size_t>(n), -1.0f);
      for (int i = 0; i < n; ++i) in[size_t(i)] = x[size_t(i)].real();
      const auto kept = in;
      if (inPlace) {
        re = in;
        FftPlanFor(n).ForwardReal(re.data(), re.data(), im.data());
      } else {
        FftPlanFor(n).ForwardReal(in.data(), re.data(), im.data());
        EXPECT_EQ(in, kept) << "n=" << n;
      }
      std::vector<double> got(static_cast<size_t>(n));
      for (int k = 0; k < n; ++k) {
        const size_t b = size_t(k <= n / 2 ? k : n - k);
        got[size_t(k)] = double(re[b]) * re[b] + double(im[b]) * im[b];
      }
      ExpectPowersMatch(ref, got, n);
      // Lines 0 and n/2 of real samples are real.
      EXPECT_EQ(im[0], 0.0f);
      EXPECT_EQ(im[size_t(n / 2)], 0.0f);
    }
  }
}

TEST(Fft, RealInputTonesLandOnTheirLinesWithTheirPhase) {
  // cos at line 37 and sin at line n/2 - 3 (near the top, where the split step's twiddles
  // turn), plus an offset at DC: the real transform's values, not only powers.
  const int n = 4096;
  std::vector<float> x(n), re(n), im(n);
  for (int i = 0; i < n; ++i)
    x[size_t(i)] = float(0.25 + std::cos(2.0 * M_PI * 37.0 * i / n) +
                         2.0 * std::sin(2.0 * M_PI * (n / 2 - 3) * double(i) / n));
  FftPlanFor(n).ForwardReal(x.data(), re.data(), im.data());
  for (int k = 0; k <= n / 2; ++k) {
    std::complex<double> want = 0;
    if (k == 0) want = 0.25 * n;
    if (k == 37) want = n / 2.0;
    if (k == n / 2 - 3) want = std::complex<double>(0.0, -double(n));
    EXPECT_LT(std::abs(std::complex<double>(re[size_t(k)], im[size_t(k)]) - want), 2e-2) << k;
  }
}

TEST(Fft, PlainTransformPowersEqualNaiveDft) {
  // The plain transform runs with the positive exponent: for complex input its line k is the
  // DFT's line n-k; for real input (the gates) the powers coincide line by line.
  for (int n = 256; n <= 8192; n *= 2) {
    const auto x = RandomSignal(n, 77u + unsigned(n), false);
    const auto dft = NaiveDftPower(x);
    std::vector<double> ref(dft.size());
    for (size_t k = 0; k < dft.size(); ++k) ref[k] = dft[(dft.size() - k) % dft.size()];
    std::vector<float> buf(2 * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      buf[2 * size_t(i)] = x[size_t(i)].real();
      buf[2 * size_t(i) + 1] = x[size_t(i)].imag();
    }
    FftBitReverse(buf.data(), n);
    FftRadix2(buf.data(), n);
    std::vector<double> got(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k)
      got[size_t(k)] = double(buf[2 * size_t(k)]) * buf[2 * size_t(k)] +
                       double(buf[2 * size_t(k) + 1]) * buf[2 * size_t(k) + 1];
    ExpectPowersMatch(ref, got, n);
  }
}

TEST(Fft, SmallSizesMatchDftExactly) {
  // 1, 2 and the mixed radix-8/4/2 paths at sizes where every stage kind occurs.
  for (int n : {1, 2, 4, 8, 16, 32, 64, 128}) {
    const auto x = RandomSignal(n, unsigned(n), false);
    const auto ref = NaiveDftPower(x);
    auto y = x;
    FftPlan(n).Forward(y.data());
    std::vector<double> got(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) got[size_t(k)] = std::norm(std::complex<double>(y[size_t(k)]));
    ExpectPowersMatch(ref, got, n);
  }
}

TEST(Fft, LargeSizesMatchThePlainTransform) {
  // Above the gate sizes the naive DFT is too slow; the plain transform (positive exponent:
  // its line k is line n-k) is the reference.
  for (int n : {16384, 65536}) {
    const auto x = RandomSignal(n, 5u + unsigned(n), false);
    std::vector<float> buf(2 * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      buf[2 * size_t(i)] = x[size_t(i)].real();
      buf[2 * size_t(i) + 1] = x[size_t(i)].imag();
    }
    FftBitReverse(buf.data(), n);
    FftRadix2(buf.data(), n);
    std::vector<double> ref(static_cast<size_t>(n)), got(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
      const size_t m = size_t((n - k) % n);
      ref[size_t(k)] = double(buf[2 * m]) * buf[2 * m] + double(buf[2 * m + 1]) * buf[2 * m + 1];
    }
    auto y = x;
    FftPlanFor(n).Forward(y.data());
    for (int k = 0; k < n; ++k) got[size_t(k)] = std::norm(std::complex<double>(y[size_t(k)]));
    ExpectPowersMatch(ref, got, n);
  }
}

TEST(Fft, SingleToneLandsOnItsLine) {
  const int n = 1024;
  std::vector<float> re(n), im(n, 0.0f);
  for (int i = 0; i < n; ++i) re[size_t(i)] = float(std::cos(2.0 * M_PI * 37.0 * i / n));
  FftPlanFor(n).ForwardSplit(re.data(), im.data());
  // A real cosine: n/2 at lines 37 and n-37, nothing elsewhere.
  for (int k = 0; k < n; ++k) {
    const double mag = std::hypot(re[size_t(k)], im[size_t(k)]);
    if (k == 37 || k == n - 37)
      EXPECT_NEAR(mag, n / 2.0, 1e-2);
    else
      EXPECT_LT(mag, 1e-2) << k;
  }
}

TEST(Fft, InvalidSizesAreRefused) {
  for (int n : {0, -8, 3, 6, 1000, 1 << 17}) {
    EXPECT_FALSE(FftSizeValid(n)) << n;
    EXPECT_THROW(FftPlan{n}, std::invalid_argument) << n;
    EXPECT_THROW(FftPlanFor(n), std::invalid_argument) << n;
  }
  // One point has no real/imaginary pair to split.
  float one = 1.0f, re = 0.0f, im = 0.0f;
  EXPECT_THROW(FftPlanFor(1).ForwardReal(&one, &re, &im), std::invalid_argument);
}

// An array that does not start on a float's alignment is refused before a stage touches it,
// at every entry and for each of its arrays.
TEST(Fft, MisalignedArraysAreRefused) {
  const FftPlan& plan = FftPlanFor(64);
  std::vector<float> a(130), b(130), c(130);
  auto shifted = [](std::vector<float>& v) {
    return reinterpret_cast<float*>(reinterpret_cast<unsigned char*>(v.data()) + 1);
  };
  EXPECT_THROW(plan.ForwardReal(shifted(a), b.data(), c.data()), std::invalid_argument);
  EXPECT_THROW(plan.ForwardReal(a.data(), shifted(b), c.data()), std::invalid_argument);
  EXPECT_THROW(plan.ForwardReal(a.data(), b.data(), shifted(c)), std::invalid_argument);
  EXPECT_THROW(plan.ForwardSplit(shifted(a), b.data()), std::invalid_argument);
  EXPECT_THROW(plan.ForwardSplit(a.data(), shifted(b)), std::invalid_argument);
  EXPECT_THROW(plan.Forward(reinterpret_cast<std::complex<float>*>(shifted(a))), std::invalid_argument);
  EXPECT_NO_THROW(plan.ForwardReal(a.data(), b.data(), c.data()));
}

TEST(Fft, CachedPlanIsStableAndSharedAcrossThreads) {
  const FftPlan* first = &FftPlanFor(2048);
  EXPECT_EQ(first, &FftPlanFor(2048));
  EXPECT_EQ(first->Size(), 2048);

  // Threads transforming with distinct and with the same plans give the single-thread result.
  const std::vector<int> sizes = {256, 512, 2048, 8192, 2048, 512};
  std::vector<std::vector<std::complex<float>>> expect, got;
  for (size_t t = 0; t < sizes.size(); ++t) {
    auto x = RandomSignal(sizes[t], unsigned(t), false);
    got.push_back(x);
    FftPlan(sizes[t]).Forward(x.data());
    expect.push_back(x);
  }
  std::vector<std::thread> threads;
  for (size_t t = 0; t < sizes.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 1; ++rep) FftPlanFor(sizes[t]).Forward(got[t].data());
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < sizes.size(); ++t) EXPECT_EQ(got[t], expect[t]) << t;
}

TEST(Fft, PowerOf) {
  struct Case {
    double x;
    int n;
    double want;
  } cases[] = {{2.0, 0, 1.0}, {2.0, 10, 1024.0}, {-3.0, 3, -27.0}, {2.0, -2, 0.25},
               {0.5, 1, 0.5}, {10.0, 6, 1e6},   {0.0, 0, 1.0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(PowerOf(c.x, c.n), c.want) << c.x << "^" << c.n;
}

}  // namespace

}  // namespace fft_test
