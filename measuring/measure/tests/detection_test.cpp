// The echo detection rule on synthetic averaged spectra made the way the measurement makes
// them: Gaussian-windowed samples, FFT line powers, averaged over M spectra. The windowed
// lines are correlated like the real ones, so the false-alarm check holds the rule to the
// spectra it will see, not to idealised independent lines.
#include "measuring/measure/detection.h"
#include "measuring/measure/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <random>
#include <vector>

namespace detection_test {

namespace {

constexpr int kLen = 64;  // window and FFT length; the rule sees lines 16..47
constexpr int kFirst = 16;
constexpr int kLines = 32;

using cd = std::complex<double>;

// The measurement's own transform (unscaled, forward), in single precision as it measures.
void Fft(std::vector<std::complex<float>>& a) {
  static const FftPlan plan(kLen);
  plan.Forward(a.data());
}

// The measurement's window: exp(-18 j^2 / len^2), j from -len/2.
const std::vector<double>& Window() {
  static const std::vector<double> w = [] {
    std::vector<double> v(kLen);
    for (int i = 0; i < kLen; ++i) {
      const double j = i - kLen / 2;
      v[size_t(i)] = std::exp(-18.0 * j * j / (kLen * kLen));
    }
    return v;
  }();
  return w;
}

struct Echo {
  double power = 0.0;  // mean power per sample of a tone at line 32 of the FFT
  bool fading = true;  // Rayleigh-fading amplitude (atmospheric echo) or steady
};

class Synth {
 public:
  explicit Synth(uint32_t seed) : rng_(seed) {}
  // Lines kFirst..kFirst+31 of the mean of M windowed spectra of unit complex noise plus echo.
  std::vector<double> Averaged(int M, const Echo& echo) {
    std::vector<double> sum(kLines, 0.0);
    std::vector<std::complex<float>> x(kLen);
    const std::vector<double>& w = Window();
    for (int m = 0; m < M; ++m) {
      cd amp = 0.0;
      if (echo.power > 0.0) {
        if (echo.fading) {
          amp = cd(gauss_(rng_), gauss_(rng_)) * std::sqrt(echo.power / 2.0);
        } else {
          amp = std::polar(std::sqrt(echo.power), uniform_(rng_) * 2.0 * M_PI);
        }
      }
      for (int i = 0; i < kLen; ++i) {
        cd v = cd(gauss_(rng_), gauss_(rng_)) * std::sqrt(0.5);
        // The tone sits on line 32 of 64: it turns by pi per sample.
        if (amp != 0.0) v += (i % 2 == 0) ? amp : -amp;
        x[size_t(i)] = std::complex<float>(v * w[size_t(i)]);
      }
      Fft(x);
      for (int l = 0; l < kLines; ++l) sum[size_t(l)] += std::norm(x[size_t(kFirst + l)]);
    }
    for (double& v : sum) v /= M;
    return sum;
  }

 private:
  std::mt19937 rng_;
  std::normal_distribution<double> gauss_{0.0, 1.0};
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
};

// Three binomial standard deviations above the expected count: a rule that keeps its stated
// rate stays below this in all but about one run in a thousand.
int AllowedFalseAlarms(double rate, int trials) {
  const double mean = rate * trials;
  return int(std::ceil(mean + 3.0 * std::sqrt(mean * (1.0 - rate)) + 1.0));
}

struct NoiseCase {
  int spectra;
  double falseAlarm;
  int trials;
};

TEST(EchoDetect, NoiseAloneStaysWithinTheStatedFalseAlarmRate) {
  const NoiseCase cases[] = {
      {1, 1e-3, 10000}, {10, 1e-3, 5000}, {100, 1e-2, 600},
      {1, 0.05, 1000},  {10, 0.05, 1000}, {100, 0.05, 300},
  };
  Synth synth(4711);
  for (const NoiseCase& c : cases) {
    SCOPED_TRACE("spectra " + std::to_string(c.spectra) + " rate " + std::to_string(c.falseAlarm));
    EchoDetectionSettings s;
    s.falseAlarm = c.falseAlarm;
    int alarms = 0;
    double largestRatio = 0.0;
    for (int t = 0; t < c.trials; ++t) {
      const std::vector<double> lines = synth.Averaged(c.spectra, Echo{});
      const EchoDetection d = EchoDetect(lines.data(), kLines, 0, kLines - 1, -1, c.spectra, s);
      ASSERT_GT(d.threshold, 1.0);
      if (d.detected) ++alarms;
      largestRatio = std::max(largestRatio, d.ratio);
    }
    EXPECT_LE(alarms, AllowedFalseAlarms(c.falseAlarm, c.trials)) << "largest ratio " << largestRatio;
    std::printf("spectra %3d rate %.3f: %d of %d noise gates taken for echoes\n", c.spectra, c.falseAlarm,
                alarms, c.trials);
  }
}

// The same peak in the same noise counts for more the more spectra were averaged: the
// threshold falls towards 1 as 1/sqrt(M).
TEST(EchoDetect, ThresholdFollowsTheNumberOfSpectra) {
  const double t1 = EchoThresholdFactor(1, 10.0, 32, 1e-3);
  const double t10 = EchoThresholdFactor(10, 10.0, 32, 1e-3);
  const double t100 = EchoThresholdFactor(100, 10.0, 32, 1e-3);
  const double t10000 = EchoThresholdFactor(10000, 10.0, 32, 1e-3);
  EXPECT_GT(t1, t10);
  EXPECT_GT(t10, t100);
  EXPECT_GT(t100, t10000);
  EXPECT_GT(t10000, 1.0);
  // For one spectrum with a perfectly known level the line is exponential: the tail
  // exp(-t) = 1e-3 / 32 gives t = 10.37; a level from 10 lines raises it.
  EXPECT_GT(t1, 10.38);
  EXPECT_NEAR(EchoThresholdFactor(1, 1e6, 32, 1e-3), std::log(32.0 / 1e-3), 0.01);
  // Many spectra: about 1 + z / sqrt(M) (z = 4.17 for 3.1e-5 one-sided, plus the skew).
  EXPECT_NEAR(t10000, 1.0 + 4.17 / 100.0, 0.01);
  // Out of range.
  EXPECT_EQ(EchoThresholdFactor(0, 10.0, 32, 1e-3), 0.0);
  EXPECT_EQ(EchoThresholdFactor(10, 10.0, 0, 1e-3), 0.0);
  EXPECT_EQ(EchoThresholdFactor(10, 0.0, 32, 1e-3), 0.0);
  EXPECT_EQ(EchoThresholdFactor(10, 10.0, 32, 0.0), 0.0);
  EXPECT_EQ(EchoThresholdFactor(10, 10.0, 32, 1.0), 0.0);
}

struct EchoCase {
  int spectra;
  bool fading;
  double minRate;  // share of trials in which the echo must be found
};

// A weak echo whose expected peak line lies 3 dB above the threshold is found. A fading echo
// averaged over M spectra falls below half its mean with probability P(Poisson(M/2) >= M):
// 3 % for M = 10, nil for 100; one spectrum of a fading echo is too often in a fade (39 %)
// to ask for, so the single spectrum is tested with a steady tone.
TEST(EchoDetect, EchoThreeDecibelsAboveTheThresholdIsFound) {
  const EchoCase cases[] = {{1, false, 0.9}, {10, true, 0.9}, {100, true, 0.99}};
  Synth synth(815);
  const std::vector<double>& w = Window();
  double sw = 0.0, sw2 = 0.0;
  for (double x : w) {
    sw += x;
    sw2 += x * x;
  }
  const EchoDetectionSettings s;
  for (const EchoCase& c : cases) {
    SCOPED_TRACE("spectra " + std::to_string(c.spectra));
    // The lines the level is taken from: all but the peak and its guard band.
    const double independent = (kLines - 2 * s.guardLines - 1) / s.linesPerIndependent;
    const double T = EchoThresholdFactor(c.spectra, independent, kLines, s.falseAlarm);
    // Expected peak line = noise line (sw2) + echo line (power sw^2) = 2 T x noise line.
    const Echo echo{(2.0 * T - 1.0) * sw2 / (sw * sw), c.fading};
    const int trials = 500;
    int found = 0;
    for (int t = 0; t < trials; ++t) {
      const std::vector<double> lines = synth.Averaged(c.spectra, echo);
      const EchoDetection d = EchoDetect(lines.data(), kLines, 0, kLines - 1, -1, c.spectra, s);
      if (d.detected) {
        ++found;
        EXPECT_EQ(d.peakLine, 32 - kFirst);
      }
    }
    EXPECT_GE(found, int(c.minRate * trials)) << found << " of " << trials;
    std::printf("spectra %3d %s echo 3 dB above the threshold: found in %d of %d\n", c.spectra,
                c.fading ? "fading" : "steady", found, trials);
  }
}

TEST(EchoDetect, TransmitLineAndRangeAndBadInput) {
  std::vector<double> lines(32, 1.0);
  // A strong line at the transmit line is neither the peak nor part of the level.
  lines[16] = 1e6;
  EchoDetection d = EchoDetect(lines.data(), 32, 0, 31, 16, 100);
  EXPECT_FALSE(d.detected);
  EXPECT_NE(d.peakLine, 16);
  EXPECT_DOUBLE_EQ(d.noise, 1.0);
  // A peak outside the candidate lines does not count.
  lines[16] = 1.0;
  lines[2] = 100.0;
  d = EchoDetect(lines.data(), 32, 8, 24, -1, 100);
  EXPECT_FALSE(d.detected);
  d = EchoDetect(lines.data(), 32, 0, 31, -1, 100);
  EXPECT_TRUE(d.detected);
  EXPECT_EQ(d.peakLine, 2);
  // No spectra, a missing or negative line, too few lines for a level: never an echo.
  EXPECT_FALSE(EchoDetect(lines.data(), 32, 0, 31, -1, 0).detected);
  std::vector<double> bad = lines;
  bad[5] = -1e37;
  EXPECT_FALSE(EchoDetect(bad.data(), 32, 0, 31, -1, 100).detected);
  bad[5] = NAN;
  EXPECT_FALSE(EchoDetect(bad.data(), 32, 0, 31, -1, 100).detected);
  EXPECT_FALSE(EchoDetect(lines.data(), 9, 0, 8, -1, 100).detected);
  EXPECT_FALSE(EchoDetect(nullptr, 32, 0, 31, -1, 100).detected);
  // All zero: no level to compare with.
  std::vector<double> zero(32, 0.0);
  EXPECT_FALSE(EchoDetect(zero.data(), 32, 0, 31, -1, 100).detected);
}

}  // namespace

}  // namespace detection_test
