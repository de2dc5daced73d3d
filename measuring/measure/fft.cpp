#include "measuring/measure/fft.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cmath>
#include <cstdint>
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

// Butterflies are compiled for AVX-512 and AVX2 with FMA as well where the compiler and CPU
// allow; the right version is picked at load time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#define FFT_KERNEL __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define FFT_KERNEL
#endif

// A complex value as the compiler's own complex type: a value passed to a function is then a
// register, not an object whose address is taken, so the sanitizer build keeps the butterflies'
// points in registers instead of poisoning and checking each on the stack.
using Cx = __complex__ float;
inline Cx MakeCx(float r, float i) {
  Cx z;
  __real__ z = r;
  __imag__ z = i;
  return z;
}
inline Cx Mul(Cx a, float wr, float wi) {
  return MakeCx(__real__ a * wr - __imag__ a * wi, __real__ a * wi + __imag__ a * wr);
}
inline Cx MulMinusI(Cx a) { return MakeCx(__imag__ a, -__real__ a); }  // a * (-i)

template <int R>
struct Points {
  Cx v[R];
};

inline Points<4> Dft4(Cx x0, Cx x1, Cx x2, Cx x3) {
  const Cx t0 = x0 + x2, t1 = x0 - x2, t2 = x1 + x3, t3 = MulMinusI(x1 - x3);
  return {{t0 + t2, t1 + t3, t0 - t2, t1 - t3}};
}

// Forward DFT of R = 2, 4 or 8 points (e^{-2 pi i jk/R}): a0..a(R-1); the rest are ignored.
// The points come as values, never as an array, for the reason above.
template <int R>
inline Points<R> Dft(Cx a0, Cx a1, Cx a2, Cx a3, Cx a4, Cx a5, Cx a6, Cx a7) {
  if constexpr (R == 2) {
    (void)a2, (void)a3, (void)a4, (void)a5, (void)a6, (void)a7;
    return {{a0 + a1, a0 - a1}};
  } else if constexpr (R == 4) {
    (void)a4, (void)a5, (void)a6, (void)a7;
    return Dft4(a0, a1, a2, a3);
  } else {
    constexpr float h = 0.70710678118654752f;
    const Cx c1 = a1 - a5, c3 = a3 - a7;
    const Points<4> b = Dft4(a0 + a4, a1 + a5, a2 + a6, a3 + a7);
    const Points<4> c = Dft4(a0 - a4, MakeCx((__real__ c1 + __imag__ c1) * h, (__imag__ c1 - __real__ c1) * h),
                             MulMinusI(a2 - a6), MakeCx((__imag__ c3 - __real__ c3) * h, -(__real__ c3 + __imag__ c3) * h));
    return {{b.v[0], c.v[0], b.v[1], c.v[1], b.v[2], c.v[2], b.v[3], c.v[3]}};
  }
}
// The butterfly of the points a[0..R-1] of a stage's local array, read by constant index.
#define FFT_DFT(a) Dft<R>(a[0], a[1], a[2 % R], a[3 % R], a[4 % R], a[5 % R], a[6 % R], a[7 % R])

// A stage reads element e of its input at x[e * kStep] (kStep 2: the real samples of
// ForwardReal read as complex pairs) and writes y[q + s(R p + j)] = DFT_R(x[q + s(p + j m)])_j
// times the twiddle w^{jp}; twiddle j of butterfly p is tw[2(j-1)m + p] + i tw[(2j-1)m + p].

// The first stage (s = 1), vectorised across butterflies.
template <int R, int kStep>
FFT_KERNEL void StageFirst(int m, const float* __restrict xr, const float* __restrict xi,
                           float* __restrict yr, float* __restrict yi,
                           const float* __restrict tw) {
FFT_IVDEP
  for (int p = 0; p < m; ++p) {
    Cx a[R];
#pragma GCC unroll 8
    for (int j = 0; j < R; ++j) a[j] = MakeCx(xr[kStep * (p + j * m)], xi[kStep * (p + j * m)]);
    const Points<R> y = FFT_DFT(a);
    yr[R * p] = __real__ y.v[0];
    yi[R * p] = __imag__ y.v[0];
#pragma GCC unroll 8
    for (int j = 1; j < R; ++j) {
      const Cx v = Mul(y.v[j], tw[2 * (j - 1) * m + p], tw[(2 * j - 1) * m + p]);
      yr[R * p + j] = __real__ v;
      yi[R * p + j] = __imag__ v;
    }
  }
}

// A middle stage (s > 1), vectorised along the stride.
template <int R>
FFT_KERNEL void StageMid(int m, int s, const float* __restrict xr, const float* __restrict xi,
                         float* __restrict yr, float* __restrict yi, const float* __restrict tw) {
  const ptrdiff_t sm = ptrdiff_t(s) * m;
  for (int p = 0; p < m; ++p) {
    float wr[R], wi[R];
#pragma GCC unroll 8
    for (int j = 1; j < R; ++j) {
      wr[j] = tw[2 * (j - 1) * m + p];
      wi[j] = tw[(2 * j - 1) * m + p];
    }
    const float* __restrict ar = xr + ptrdiff_t(s) * p;
    const float* __restrict ai = xi + ptrdiff_t(s) * p;
    float* __restrict br = yr + ptrdiff_t(R) * s * p;
    float* __restrict bi = yi + ptrdiff_t(R) * s * p;
FFT_IVDEP
    for (ptrdiff_t q = 0; q < s; ++q) {
      Cx a[R];
#pragma GCC unroll 8
      for (int j = 0; j < R; ++j) a[j] = MakeCx(ar[q + j * sm], ai[q + j * sm]);
      const Points<R> y = FFT_DFT(a);
      br[q] = __real__ y.v[0];
      bi[q] = __imag__ y.v[0];
#pragma GCC unroll 8
      for (int j = 1; j < R; ++j) {
        const Cx v = Mul(y.v[j], wr[j], wi[j]);
        br[q + j * s] = __real__ v;
        bi[q + j * s] = __imag__ v;
      }
    }
  }
}

// The last stage (m = 1): no twiddles.
template <int R>
FFT_KERNEL void StageLast(int s, const float* __restrict xr, const float* __restrict xi,
                          float* __restrict yr, float* __restrict yi) {
FFT_IVDEP
  for (ptrdiff_t q = 0; q < s; ++q) {
    Cx a[R];
#pragma GCC unroll 8
    for (int j = 0; j < R; ++j) a[j] = MakeCx(xr[q + j * s], xi[q + j * s]);
    const Points<R> y = FFT_DFT(a);
#pragma GCC unroll 8
    for (int j = 0; j < R; ++j) {
      yr[q + j * s] = __real__ y.v[j];
      yi[q + j * s] = __imag__ y.v[j];
    }
  }
}

// ForwardReal's last step: from Z, the m-point transform of z_j = x_2j + i x_2j+1, the
// lines X_k = Zc + a_k (Z_k - Zc) with Zc = conj(Z_{m-k}) and a_k = (1 - i w^k) / 2,
// w = e^{-2 pi i / 2m}: the even samples' spectrum plus w^k times the odd samples'.
FFT_KERNEL
void RealSplit(int m, const float* __restrict zr, const float* __restrict zi,
               float* __restrict xr, float* __restrict xi, const float* __restrict ar,
               const float* __restrict ai) {
FFT_IVDEP
  for (int k = 1; k < m; ++k) {
    const float cr = zr[m - k], ci = -zi[m - k];
    const float dr = zr[k] - cr, di = zi[k] - ci;
    xr[k] = cr + ar[k] * dr - ai[k] * di;
    xi[k] = ci + ar[k] * di + ai[k] * dr;
  }
  const float z0r = zr[0], z0i = zi[0];
  xr[0] = z0r + z0i;
  xi[0] = 0.0f;
  xr[m] = z0r - z0i;
  xi[m] = 0.0f;
}

// Runs one stage; first: the stage with stride 1, reading its input with step inStep.
void RunStage(int radix, int m, int s, bool first, int inStep, const float* xr,
              const float* xi, float* yr, float* yi, const float* tw) {
  if (first) {
    if (inStep == 2) {
      if (radix == 8) StageFirst<8, 2>(m, xr, xi, yr, yi, tw);
      else if (radix == 4) StageFirst<4, 2>(m, xr, xi, yr, yi, tw);
      else StageFirst<2, 2>(m, xr, xi, yr, yi, tw);
    } else {
      if (radix == 8) StageFirst<8, 1>(m, xr, xi, yr, yi, tw);
      else if (radix == 4) StageFirst<4, 1>(m, xr, xi, yr, yi, tw);
      else StageFirst<2, 1>(m, xr, xi, yr, yi, tw);
    }
  } else if (m == 1) {
    if (radix == 8) StageLast<8>(s, xr, xi, yr, yi);
    else if (radix == 4) StageLast<4>(s, xr, xi, yr, yi);
    else StageLast<2>(s, xr, xi, yr, yi);
  } else {
    if (radix == 8) StageMid<8>(m, s, xr, xi, yr, yi, tw);
    else if (radix == 4) StageMid<4>(m, s, xr, xi, yr, yi, tw);
    else StageMid<2>(m, s, xr, xi, yr, yi, tw);
  }
}

// The butterflies load and store the elements of whole float arrays, so an array whose start
// is aligned is aligned throughout: its start is checked once here, before any stage reads it.
void RequireAligned(const void* p) {
  if (reinterpret_cast<uintptr_t>(p) % alignof(float) != 0)
    throw std::invalid_argument("FFT arrays must be aligned for float");
}

// Per-thread scratch: two split buffer pairs for the ping-pong, one pair for Forward's
// de-interleaving.
struct Scratch {
  std::vector<float> buf;
  size_t n = 0;
  float* Get(size_t size) {
    if (n < size) {
      buf.assign(6 * size, 0.0f);
      n = size;
    }
    return buf.data();
  }
};
thread_local Scratch tScratch;

}  // namespace

bool FftSizeValid(int n) {
  return n >= 1 && n <= (1 << kMaxLog2) && (n & (n - 1)) == 0;
}

std::vector<FftPlan::Stage> FftPlan::BuildStages(int size) {
  std::vector<int> radices;
  int bits = std::countr_zero(unsigned(size));
  // As many radix-8 steps as fit; a remainder of one bit becomes 4 x 4 in place of one 8
  // (a radix-2 step costs a whole pass for little work), of two bits one radix-4 step.
  if (bits % 3 == 1 && bits >= 4) {
    radices.assign(size_t(bits / 3 - 1), 8);
    radices.insert(radices.end(), {4, 4});
  } else {
    radices.assign(size_t(bits / 3), 8);
    if (bits % 3 == 2) radices.push_back(4);
    if (bits % 3 == 1) radices.push_back(2);
  }
  std::vector<Stage> stages;
  int len = size, s = 1;
  for (int r : radices) {
    const int m = len / r;
    Stage st{r, m, s, twiddles_.size()};
    // The last stage (m = 1) needs no twiddles, unless it is also the first (size = r).
    if (m > 1 || s == 1) {
      twiddles_.resize(twiddles_.size() + 2 * size_t(r - 1) * size_t(m));
      float* tw = twiddles_.data() + st.tw;
      for (int p = 0; p < m; ++p) {
        for (int j = 1; j < r; ++j) {
          // Reduce the index before taking the angle so large products stay exact.
          const long k = (long(j) * p) % len;
          const double ang = -2.0 * M_PI * double(k) / double(len);
          tw[(2 * (j - 1)) * m + p] = float(std::cos(ang));
          tw[(2 * (j - 1) + 1) * m + p] = float(std::sin(ang));
        }
      }
    }
    stages.push_back(st);
    len /= r;
    s *= r;
  }
  return stages;
}

FftPlan::FftPlan(int n) : n_(n) {
  if (!FftSizeValid(n)) throw std::invalid_argument("FFT size must be a power of two");
  stages_ = BuildStages(n);
  if (n >= 2) {
    const int m = n / 2;
    realStages_ = BuildStages(m);
    splitTw_.resize(2 * size_t(m + 1));
    for (int k = 0; k <= m; ++k) {
      const double ang = 2.0 * M_PI * double(k) / double(n);
      splitTw_[size_t(k)] = float(0.5 * (1.0 - std::sin(ang)));
      splitTw_[size_t(m + 1 + k)] = float(-0.5 * std::cos(ang));
    }
  }
}

void FftPlan::ForwardSplit(float* re, float* im) const {
  RequireAligned(re);
  RequireAligned(im);
  if (n_ < 2) return;
  float* sc = tScratch.Get(size_t(n_));
  float* bufs[2][2] = {{sc, sc + n_}, {sc + 2 * size_t(n_), sc + 3 * size_t(n_)}};
  const size_t count = stages_.size();
  // Stage 0 reads the caller's arrays, the last one writes them back: the ones between
  // alternate between the two scratch pairs.
  const float* xr = re;
  const float* xi = im;
  for (size_t i = 0; i < count; ++i) {
    const Stage& st = stages_[i];
    float* yr = i + 1 == count && i > 0 ? re : bufs[i % 2][0];
    float* yi = i + 1 == count && i > 0 ? im : bufs[i % 2][1];
    RunStage(st.radix, st.m, st.stride, i == 0, 1, xr, xi, yr, yi, twiddles_.data() + st.tw);
    xr = yr;
    xi = yi;
  }
  if (xr != re) {  // a single stage (n <= 8)
    std::copy(xr, xr + n_, re);
    std::copy(xi, xi + n_, im);
  }
}

void FftPlan::Forward(std::complex<float>* data) const {
  RequireAligned(data);
  float* sc = tScratch.Get(size_t(n_));
  float* re = sc + 4 * size_t(n_);
  float* im = sc + 5 * size_t(n_);
  for (int i = 0; i < n_; ++i) {
    re[i] = data[i].real();
    im[i] = data[i].imag();
  }
  ForwardSplit(re, im);
  for (int i = 0; i < n_; ++i) data[i] = {re[i], im[i]};
}

void FftPlan::ForwardReal(const float* in, float* re, float* im) const {
  if (n_ < 2) throw std::invalid_argument("a real FFT needs two points or more");
  RequireAligned(in);
  RequireAligned(re);
  RequireAligned(im);
  const int m = n_ / 2;
  if (m == 1) {
    const float a = in[0], b = in[1];
    re[0] = a + b;
    re[1] = a - b;
    im[0] = im[1] = 0.0f;
    return;
  }
  float* sc = tScratch.Get(size_t(m));
  float* bufs[2][2] = {{sc, sc + m}, {sc + 2 * size_t(m), sc + 3 * size_t(m)}};
  // Stage 0 reads the samples as m complex pairs; every stage writes scratch, and the split
  // step writes the caller's arrays.
  const float* xr = in;
  const float* xi = in + 1;
  for (size_t i = 0; i < realStages_.size(); ++i) {
    const Stage& st = realStages_[i];
    float* yr = bufs[i % 2][0];
    float* yi = bufs[i % 2][1];
    RunStage(st.radix, st.m, st.stride, i == 0, 2, xr, xi, yr, yi, twiddles_.data() + st.tw);
    xr = yr;
    xi = yi;
  }
  RealSplit(m, xr, xi, re, im, splitTw_.data(), splitTw_.data() + m + 1);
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
