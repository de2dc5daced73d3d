// Echo detection in an averaged Doppler spectrum.
//
// A gate's averaged spectrum always has a largest line, echo or not. Averaging M spectra
// of pure noise leaves every line fluctuating around the noise level by about 1/sqrt(M) of
// it, so the largest of a few dozen lines stands well above the level for small M and only
// a little for large M. A peak counts as an echo only when it stands out by more than that
// fluctuation explains, at a stated false-alarm probability per gate.
//
// The rule: the noise level is the mean of the lines away from the peak (a guard band on
// either side of it and the transmit line left out); peak / level follows, for noise alone,
// an F distribution with 2M and 2M x (lines of the level) degrees of freedom. Neighbouring
// lines of a windowed FFT are correlated, so the lines of the level count for fewer
// independent ones. The threshold is the point where that F distribution's tail, summed over
// every line the peak may take, reaches the false-alarm probability: a union bound, so the
// rate of pure-noise gates reported as echoes stays at or below it.
#pragma once

#include <cstdint>

struct EchoDetectionSettings {
  // Probability that a gate of pure noise is taken for an echo.
  double falseAlarm = 1e-3;
  // Lines per independent value in the noise level: adjacent lines of the measurement's
  // Gaussian window share power (|rho|^2 = 0.58, 0.11, 0.01 at 1, 2, 3 lines); the variance
  // of a mean over K such lines is that of K / 2.4 independent ones. The lowest gate's
  // half-length window has lines twice as wide: 4.8.
  double linesPerIndependent = 2.4;
  // Lines on either side of the peak kept out of the noise level (the echo's skirt).
  int guardLines = 4;
};

struct EchoDetection {
  bool detected = false;
  int peakLine = -1;       // index into the lines given, -1 when none could be taken
  double noise = 0.0;      // mean power of the lines away from the peak
  double threshold = 0.0;  // factor on the noise the peak had to exceed
  double ratio = 0.0;      // peak / noise
};

// Factor over the noise level that the largest of `candidates` lines of an average of
// `spectra` noise spectra exceeds with probability falseAlarm at most, the level being a mean
// over `noiseLines` independent lines. 0 when an argument is out of range (no spectra, no
// candidates, a probability outside (0, 1)).
double EchoThresholdFactor(int spectra, double noiseLines, int candidates, double falseAlarm);

// Tests one averaged spectrum: lines[0..count-1] are mean powers (noise included, not
// subtracted) of `spectra` averaged spectra; the peak is sought among lines first..last
// except skipLine (the transmit line; -1 for none), which also stays out of the noise level.
// Lines that are negative or not finite make the gate undecidable: not detected. Fewer than
// four lines left for the noise level: not detected.
EchoDetection EchoDetect(const double* lines, int count, int first, int last, int skipLine, int spectra,
                         const EchoDetectionSettings& settings = EchoDetectionSettings());

// Upper tail P(F > t) of the F distribution with d1 and d2 degrees of freedom.
double FDistributionTail(double t, double d1, double d2);
