#include "measuring/measure/fft.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace {

constexpr int kMaxLog2 = 16;

// The butterfly loops are written to vectorise; -O2 of the compiler in use does not try.
#if defined(__GNUC__) && !defined(__clang__) && defined(__OPTIMIZE__)
#pragma GCC optimize("O3")
#endif

// The butterfly loops read one buffer and write another: no dependence between iterations.
#if defined(__clang__)
#define FFT_IVDEP _Pragma("clang loop vectorize(assume_safety)")
#elif defined(__GNUC__)
#define FFT_IVDEP _Pragma("GCC ivdep")
#else
#define FFT_IVDEP
#endif

// Butterflies are compiled for AVX2 as well where the compiler and CPU allow; the right
// version is picked at load time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define FFT_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define FFT_KERNEL
#endif

// One radix-4 step with stride 1: reads x[p + j*m], writes y[4p + j].
FFT_KERNEL
void Radix4First(int m, const float* __restrict xr, const float* __restrict xi,
                 float* __restrict yr, float* __restrict yi, const float* __restrict tw) {
  const float* w1r = tw;
  const float* w1i = tw + m;
  const float* w2r = tw + 2 * m;
  const float* w2i = tw + 3 * m;
  const float* w3r = tw + 4 * m;
  const float* w3i = tw + 5 * m;
FFT_IVDEP
  for (int p = 0; p < m; ++p) {
    const float ar = xr[p], ai = xi[p];
    const float br = xr[p + m], bi = xi[p + m];
    const float cr = xr[p + 2 * m], ci = xi[p + 2 * m];
    const float dr = xr[p + 3 * m], di = xi[p + 3 * m];
    const float t0r = ar + cr, t0i = ai + ci;
    const float t1r = ar - cr, t1i = ai - ci;
    const float t2r = br + dr, t2i = bi + di;
    const float t3r = br - dr, t3i = bi - di;
    const float u1r = t1r + t3i, u1i = t1i - t3r;  // t1 - i t3
    const float u2r = t0r - t2r, u2i = t0i - t2i;
    const float u3r = t1r - t3i, u3i = t1i + t3r;  // t1 + i t3
    yr[4 * p] = t0r + t2r;
    yi[4 * p] = t0i + t2i;
    yr[4 * p + 1] = u1r * w1r[p] - u1i * w1i[p];
    yi[4 * p + 1] = u1r * w1i[p] + u1i * w1r[p];
    yr[4 * p + 2] = u2r * w2r[p] - u2i * w2i[p];
    yi[4 * p + 2] = u2r * w2i[p] + u2i * w2r[p];
    yr[4 * p + 3] = u3r * w3r[p] - u3i * w3i[p];
    yi[4 * p + 3] = u3r * w3i[p] + u3i * w3r[p];
  }
}

// One radix-4 step with stride s >= 4: reads x[q + s(p + j*m)], writes y[q + s(4p + j)].
FFT_KERNEL
void Radix4(int m, int s, const float* __restrict xr, const float* __restrict xi,
            float* __restrict yr, float* __restrict yi, const float* __restrict tw) {
  const ptrdiff_t sm = ptrdiff_t(s) * m;
  for (int p = 0; p < m; ++p) {
    const float w1r = tw[p], w1i = tw[m + p];
    const float w2r = tw[2 * m + p], w2i = tw[3 * m + p];
    const float w3r = tw[4 * m + p], w3i = tw[5 * m + p];
    const float* __restrict a0r = xr + ptrdiff_t(s) * p;
    const float* __restrict a0i = xi + ptrdiff_t(s) * p;
    const float* __restrict a1r = a0r + sm;
    const float* __restrict a1i = a0i + sm;
    const float* __restrict a2r = a0r + 2 * sm;
    const float* __restrict a2i = a0i + 2 * sm;
    const float* __restrict a3r = a0r + 3 * sm;
    const float* __restrict a3i = a0i + 3 * sm;
    float* __restrict y0r = yr + 4 * ptrdiff_t(s) * p;
    float* __restrict y0i = yi + 4 * ptrdiff_t(s) * p;
    float* __restrict y1r = y0r + s;
    float* __restrict y1i = y0i + s;
    float* __restrict y2r = y0r + 2 * s;
    float* __restrict y2i = y0i + 2 * s;
    float* __restrict y3r = y0r + 3 * s;
    float* __restrict y3i = y0i + 3 * s;
FFT_IVDEP
    for (ptrdiff_t q = 0; q < s; ++q) {
      const float t0r = a0r[q] + a2r[q], t0i = a0i[q] + a2i[q];
      const float t1r = a0r[q] - a2r[q], t1i = a0i[q] - a2i[q];
      const float t2r = a1r[q] + a3r[q], t2i = a1i[q] + a3i[q];
      const float t3r = a1r[q] - a3r[q], t3i = a1i[q] - a3i[q];
      const float u1r = t1r + t3i, u1i = t1i - t3r;  // t1 - i t3
      const float u2r = t0r - t2r, u2i = t0i - t2i;
      const float u3r = t1r - t3i, u3i = t1i + t3r;  // t1 + i t3
      y0r[q] = t0r + t2r;
      y0i[q] = t0i + t2i;
      y1r[q] = u1r * w1r - u1i * w1i;
      y1i[q] = u1r * w1i + u1i * w1r;
      y2r[q] = u2r * w2r - u2i * w2i;
      y2i[q] = u2r * w2i + u2i * w2r;
      y3r[q] = u3r * w3r - u3i * w3i;
      y3i[q] = u3r * w3i + u3i * w3r;
    }
  }
}

// The last radix-4 step (m = 1, no twiddles).
FFT_KERNEL
void Radix4Last(int s, const float* __restrict xr, const float* __restrict xi,
                float* __restrict yr, float* __restrict yi) {
  const float* __restrict a1r = xr + s;
  const float* __restrict a1i = xi + s;
  const float* __restrict a2r = xr + 2 * s;
  const float* __restrict a2i = xi + 2 * s;
  const float* __restrict a3r = xr + 3 * s;
  const float* __restrict a3i = xi + 3 * s;
  float* __restrict y1r = yr + s;
  float* __restrict y1i = yi + s;
  float* __restrict y2r = yr + 2 * s;
  float* __restrict y2i = yi + 2 * s;
  float* __restrict y3r = yr + 3 * s;
  float* __restrict y3i = yi + 3 * s;
FFT_IVDEP
  for (ptrdiff_t q = 0; q < s; ++q) {
    const float t0r = xr[q] + a2r[q], t0i = xi[q] + a2i[q];
    const float t1r = xr[q] - a2r[q], t1i = xi[q] - a2i[q];
    const float t2r = a1r[q] + a3r[q], t2i = a1i[q] + a3i[q];
    const float t3r = a1r[q] - a3r[q], t3i = a1i[q] - a3i[q];
    yr[q] = t0r + t2r;
    yi[q] = t0i + t2i;
    y1r[q] = t1r + t3i;
    y1i[q] = t1i - t3r;
    y2r[q] = t0r - t2r;
    y2i[q] = t0i - t2i;
    y3r[q] = t1r - t3i;
    y3i[q] = t1i + t3r;
  }
}

// The radix-2 step of odd powers of two (len 2, m = 1).
FFT_KERNEL
void Radix2Last(int s, const float* __restrict xr, const float* __restrict xi,
                float* __restrict yr, float* __restrict yi) {
  const float* __restrict b_r = xr + s;
  const float* __restrict b_i = xi + s;
  float* __restrict y1r = yr + s;
  float* __restrict y1i = yi + s;
FFT_IVDEP
  for (ptrdiff_t q = 0; q < s; ++q) {
    yr[q] = xr[q] + b_r[q];
    yi[q] = xi[q] + b_i[q];
    y1r[q] = xr[q] - b_r[q];
    y1i[q] = xi[q] - b_i[q];
  }
}

// Per-thread scratch: a split buffer pair for the ping-pong and one for Forward's
// de-interleaving.
struct Scratch {
  std::vector<float> a, b, c, d;
  void Reserve(size_t n) {
    if (a.size() < n) {
      a.resize(n);
      b.resize(n);
      c.resize(n);
      d.resize(n);
    }
  }
};
thread_local Scratch tScratch;

}  // namespace

bool FftSizeValid(int n) {
  return n >= 1 && n <= (1 << kMaxLog2) && (n & (n - 1)) == 0;
}

FftPlan::FftPlan(int n) : n_(n) {
  if (!FftSizeValid(n)) throw std::invalid_argument("FFT size must be a power of two");
  int len = n, s = 1;
  while (len >= 4) {
    const int m = len / 4;
    Stage st{4, m, s, twiddles_.size()};
    if (m > 1) {
      twiddles_.resize(twiddles_.size() + 6 * size_t(m));
      float* tw = twiddles_.data() + st.tw;
      for (int p = 0; p < m; ++p) {
        for (int j = 1; j <= 3; ++j) {
          // Reduce the index before taking the angle so large products stay exact.
          const long k = (long(j) * p) % len;
          const double ang = -2.0 * M_PI * double(k) / double(len);
          tw[(2 * (j - 1)) * m + p] = float(std::cos(ang));
          tw[(2 * (j - 1) + 1) * m + p] = float(std::sin(ang));
        }
      }
    }
    stages_.push_back(st);
    len /= 4;
    s *= 4;
  }
  if (len == 2) stages_.push_back(Stage{2, 1, s, 0});
}

void FftPlan::ForwardSplit(float* re, float* im) const {
  if (n_ < 2) return;
  Scratch& sc = tScratch;
  sc.Reserve(size_t(n_));
  float* xr = re;
  float* xi = im;
  float* yr = sc.a.data();
  float* yi = sc.b.data();
  for (const Stage& st : stages_) {
    if (st.radix == 2) {
      Radix2Last(st.stride, xr, xi, yr, yi);
    } else if (st.m == 1) {
      Radix4Last(st.stride, xr, xi, yr, yi);
    } else if (st.stride == 1) {
      Radix4First(st.m, xr, xi, yr, yi, twiddles_.data() + st.tw);
    } else {
      Radix4(st.m, st.stride, xr, xi, yr, yi, twiddles_.data() + st.tw);
    }
    std::swap(xr, yr);
    std::swap(xi, yi);
  }
  if (xr != re) {
    for (int i = 0; i < n_; ++i) {
      re[i] = xr[i];
      im[i] = xi[i];
    }
  }
}

void FftPlan::Forward(std::complex<float>* data) const {
  Scratch& sc = tScratch;
  sc.Reserve(size_t(n_));
  float* re = sc.c.data();
  float* im = sc.d.data();
  for (int i = 0; i < n_; ++i) {
    re[i] = data[i].real();
    im[i] = data[i].imag();
  }
  ForwardSplit(re, im);
  for (int i = 0; i < n_; ++i) data[i] = {re[i], im[i]};
}

const FftPlan& FftPlanFor(int n) {
  if (!FftSizeValid(n)) throw std::invalid_argument("FFT size must be a power of two");
  static std::array<std::atomic<const FftPlan*>, kMaxLog2 + 1> cache{};
  static std::array<std::unique_ptr<FftPlan>, kMaxLog2 + 1> owned;
  static std::mutex buildMutex;
  const int k = std::countr_zero(unsigned(n));
  const FftPlan* p = cache[k].load(std::memory_order_acquire);
  if (p) return *p;
  std::lock_guard<std::mutex> lock(buildMutex);
  p = cache[k].load(std::memory_order_relaxed);
  if (!p) {
    owned[k] = std::make_unique<FftPlan>(n);
    p = owned[k].get();
    cache[k].store(p, std::memory_order_release);
  }
  return *p;
}

void FftBitReverse(float* buf, int n) {
  int j = 0;
  for (int i = 0; i < n; ++i) {
    if (j > i) {
      std::swap(buf[2 * i], buf[2 * j]);
      std::swap(buf[2 * i + 1], buf[2 * j + 1]);
    }
    int bit = n >> 1;
    while (bit >= 1 && (j & bit)) {
      j ^= bit;
      bit >>= 1;
    }
    j |= bit;
  }
}

void FftRadix2(float* buf, int n) {
  for (int block = 2; block <= n; block <<= 1) {
    const double theta = 2.0 * M_PI / block;
    const double wtemp = std::sin(0.5 * theta);
    const double wpr = -2.0 * wtemp * wtemp;
    const double wpi = std::sin(theta);
    double wr = 1.0, wi = 0.0;
    const int half = block / 2;
    for (int k = 0; k < half; ++k) {
      for (int i = k; i < n; i += block) {
        const int j = i + half;
        const float tr = float(wr * buf[2 * j] - wi * buf[2 * j + 1]);
        const float ti = float(wr * buf[2 * j + 1] + wi * buf[2 * j]);
        buf[2 * j] = buf[2 * i] - tr;
        buf[2 * j + 1] = buf[2 * i + 1] - ti;
        buf[2 * i] += tr;
        buf[2 * i + 1] += ti;
      }
      const double t = wr;
      wr = t * wpr - wi * wpi + wr;
      wi = wi * wpr + t * wpi + wi;
    }
  }
}

double PowerOf(double x, int n) {
  double result = 1.0;
  unsigned long e = n < 0 ? 0ul - (unsigned long)(long(n)) : (unsigned long)n;
  double base = x;
  while (e) {
    if (e & 1u) result *= base;
    base *= base;
    e >>= 1;
  }
  return n < 0 ? 1.0 / result : result;
}
