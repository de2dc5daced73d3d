// FFT of power-of-two length for the gate spectra.
//
// The fast path is FftPlan: a self-sorting (Stockham) transform in radix-8 steps (one or two
// radix-4 or a radix-2 step where the size is not a power of eight) on split real/imaginary
// float arrays, with all twiddle factors precomputed in double precision. Results are
// unscaled (X[k] = sum x[j] e^{-2 pi i jk/n}), so line powers equal those of a plain DFT.
//
// The gates are real samples: ForwardReal transforms n real points as n/2 complex ones
// (even samples as real parts, odd as imaginary) and separates the two halves' spectra in a
// final step, about half the work of a complex transform of n points.
//
// Plans are immutable once built; FftPlanFor caches one per size. A plan may be used by
// several threads at once (scratch space is per thread).
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

class FftPlan {
 public:
  // n: a power of two, 1..65536. Anything else throws std::invalid_argument.
  explicit FftPlan(int n);

  int Size() const { return n_; }

  // In-place forward transform of n values given as separate real and imaginary arrays.
  void ForwardSplit(float* re, float* im) const;

  // In-place forward transform of n interleaved complex values.
  void Forward(std::complex<float>* data) const;

  // Forward transform of n real values in[0..n-1]: lines 0..n/2 into re[k], im[k] (both
  // arrays hold at least n/2 + 1 values). The lines above n/2 are the complex conjugates of
  // lines n-k and are not written. in may be the same array as re. n >= 2.
  void ForwardReal(const float* in, float* re, float* im) const;

 private:
  struct Stage {
    int radix;    // 8, 4 or 2
    int m;        // butterflies per stride group: len / radix
    int stride;   // s: product of the radices before this stage
    size_t tw;    // offset of this stage's twiddles in twiddles_ ((radix-1) re/im pairs of m)
  };
  // The stages of a complex transform of `size` points, twiddles appended to twiddles_.
  std::vector<Stage> BuildStages(int size);

  int n_;
  std::vector<Stage> stages_;      // complex transform of n points
  std::vector<Stage> realStages_;  // complex transform of n/2 points for ForwardReal
  std::vector<float> twiddles_;
  std::vector<float> splitTw_;     // ForwardReal's final step: re then im of n/2 + 1
};

// The cached plan of size n (built on first use; thread-safe). n as for FftPlan.
const FftPlan& FftPlanFor(int n);

// True for 1, 2, 4, ... 65536.
bool FftSizeValid(int n);

// The plain in-place transform in two steps: bit-reversal permutation, then radix-2
// decimation-in-time butterflies with twiddles by trigonometric recurrence. Kept as a simple
// reference; FftPlan is the one the measurement uses. buf holds n interleaved complex
// values (2n floats); n a power of two.
void FftBitReverse(float* buf, int n);
void FftRadix2(float* buf, int n);

// x raised to the integer power n (n may be negative).
double PowerOf(double x, int n);
