// Value classes of the new evaluation: the axis a spectrum lives on (ValueAxis), the beam
// geometry it was measured with (BeamModel), the Doppler spectrum with its arithmetic, and
// the numerical tools the stages share: frequency/velocity conversion, resampling onto a
// velocity axis, the extent of a peak, the Gaussian fit of a peak and the noise estimate.
//
// Nothing here holds global state except the two velocity axes; every operation works on
// the objects it is given. MISSING_VALUE marks a missing value (exact equality).
#pragma once

#include <cstdint>
#include <vector>

#include "measuring/measure/result.h"

// Points of a spectrum: from start to end in count steps. The flag tells a velocity axis (1)
// from a frequency axis (0).
class ValueAxis {
 public:
  constexpr ValueAxis() = default;
  // step = (end - start) / (count - 1); 0 for fewer than two points.
  constexpr ValueAxis(double start, double end, int count, uint8_t flag)
      : start_(start), end_(end), step_(count > 1 ? (end - start) / (count - 1) : 0.0),
        count_(count > 0 ? count : 0), flag_(flag) {}
  // A frequency axis around a centre: count / 2 points below it (integer halving).
  constexpr ValueAxis(double centre, double step, int count)
      : start_(centre - (count / 2) * step), end_(centre + (count - count / 2 - 1) * step),
        step_(step), count_(count > 0 ? count : 0), flag_(0) {}

  constexpr double Start() const { return start_; }
  constexpr double End() const { return end_; }
  constexpr double Step() const { return step_; }
  constexpr int Count() const { return count_; }
  constexpr uint8_t Flag() const { return flag_; }
  constexpr double Value(int i) const { return start_ + i * step_; }
  // Fractional index of x: 0.0 below the start, count above the end.
  double Position(double x) const;

  bool operator==(const ValueAxis& o) const {
    return start_ == o.start_ && end_ == o.end_ && step_ == o.step_ && count_ == o.count_ &&
           flag_ == o.flag_;
  }
  bool operator!=(const ValueAxis& o) const { return !(*this == o); }

 private:
  double start_ = MISSING_VALUE;
  double end_ = MISSING_VALUE;
  double step_ = MISSING_VALUE;
  int count_ = 0;
  uint8_t flag_ = 0;
};

// The two velocity axes every resampled spectrum lives on (m/s, flag 1). Constant-initialised,
// so they exist before any other object of the process.
extern const ValueAxis VerticalAxis;    // -8..8, 41 points
extern const ValueAxis HorizontalAxis;  // -30..30, 61 points

// Geometry of one beam at one transmit frequency.
struct BeamModel {
  double centre = MISSING_VALUE;  // centre of the beam's frequency axis, Hz
  double f0 = MISSING_VALUE;      // transmit frequency, Hz
  double width = MISSING_VALUE;   // expected broadening term of the beam
  double c = MISSING_VALUE;       // sound speed, m/s
  double step = MISSING_VALUE;    // spectral step, Hz per point
  double zenith = MISSING_VALUE;  // radians
  bool halfWindow = false;        // the lowest gate of a row: a half-length window
};

// Doppler velocity of a frequency f for transmit frequency f0 and sound speed c.
double FrequencyToVelocity(double f, double f0, double c);

// A row of values over a ValueAxis: linear power or dB.
class DopplerSpectrum {
 public:
  // Gaussian of the given area, mean and variance on the axis (linear).
  DopplerSpectrum(double area, double mean, double variance, const ValueAxis& axis);
  // axis.Count() values; dB values (linear == 0) are converted to linear.
  DopplerSpectrum(const double* values, const ValueAxis& axis, uint8_t linear, const BeamModel* model);
  // As above, then the reference is subtracted before the peak value is taken.
  DopplerSpectrum(const double* values, const DopplerSpectrum& reference, const ValueAxis& axis,
                  uint8_t linear, const BeamModel* model);
  DopplerSpectrum(const DopplerSpectrum& o);
  DopplerSpectrum& operator=(const DopplerSpectrum& o);
  ~DopplerSpectrum();

  // The value at i; outside 0..count-1 the spectrum's own missing cell.
  double& at(int i);
  double at(int i) const;
  int Count() const { return int(values_.size()); }

  void ToLinear();
  void Scale(double k);
  void Power(double k);
  // Pointwise operations; nothing happens unless both axes are equal and both are linear.
  void Multiply(const DopplerSpectrum& o);
  void Add(const DopplerSpectrum& o);
  void Subtract(const DopplerSpectrum& o);  // negative differences become 0.0
  DopplerSpectrum Multiplied(const DopplerSpectrum& o) const;
  DopplerSpectrum Scaled(double k) const;
  DopplerSpectrum Added(const DopplerSpectrum& o) const;
  // Scales the total to 1 (all zeros when the total is 1.0 or less); keeps the total as sum.
  void Normalise();
  // Index of the first largest value (0 for fewer than two values).
  int Argmax() const;

  uint8_t Linear() const { return linear_; }
  double Sum() const { return sum_; }
  double SignalRatio() const { return signalRatio_; }
  void SetSignalRatio(double r) { signalRatio_ = r; }
  double PeakValue() const { return peakValue_; }
  ValueAxis Axis() const { return axis_; }
  const BeamModel* Model() const { return model_; }
  double VelocityToFrequency(double v) const;
  double AxisPosition(double x) const { return axis_.Position(x); }

  // Moves the spectrum onto a velocity axis (monotone cubic through the converted points);
  // w is the vertical velocity removed from an oblique beam. A spectrum already on a
  // velocity axis is left as it is.
  void Resample(const ValueAxis& target, double w);

 private:
  std::vector<double> values_;
  ValueAxis axis_;
  uint8_t linear_ = 1;
  double sum_ = 0.0;
  double signalRatio_ = MISSING_VALUE;
  double peakValue_ = MISSING_VALUE;
  double outside_ = MISSING_VALUE;
  const BeamModel* model_ = nullptr;
};

// Points lo..hi around k down to the threshold (dB below value[k]), stopping at a point that
// is not positive.
void PeakExtent(const DopplerSpectrum& s, int k, double thresholdDb, int& lo, int& hi);

// A fitted Gaussian; all three missing when the fit failed.
struct GaussFit {
  double area = MISSING_VALUE;
  double mean = MISSING_VALUE;
  double variance = MISSING_VALUE;  // negative when the parabola opens upwards
};

// Fit of the peak around index k (outside the axis: around the maximum). -1 (out untouched)
// for a spectrum that is not linear, else 0 with the result, possibly missing, in out.
int GaussFitPeak(const DopplerSpectrum& s, int k, double thresholdDb, GaussFit& out);
// Fit of the peak at the axis point nearest the velocity x (missing x: at the maximum).
int GaussFitAtVelocity(const DopplerSpectrum& s, double x, double thresholdDb, GaussFit& out);

// Noise floor of a spectrum as a straight line through its ranked values: a linear spectrum
// on the same axis with the same model, never negative.
DopplerSpectrum RankLineNoise(const DopplerSpectrum& s);
