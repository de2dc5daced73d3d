// A transmit pulse as the measuring service's driver builds it, for feeding the simulator:
// tones last-first, each with a Gaussian envelope, sine on the left and cosine on the right
// channel, 44.1 kHz stereo frames. left_ahead moves the left channel one sample ahead.
#pragma once
#include <cmath>
#include <cstdint>
#include <vector>

namespace sim_test {

inline std::vector<int16_t> TonePulse(const std::vector<double>& freqs, const std::vector<double>& seconds,
                                      double vol = 1.0, bool left_ahead = false) {
  constexpr double kRate = 44100.0;
  std::vector<int16_t> frames;
  for (size_t k = freqs.size(); k-- > 0;) {
    int m = static_cast<int>(seconds[k] * kRate + 0.5);
    for (int i = 0; i < m; ++i) {
      double j = i - m / 2;
      double e = std::exp(-18.0 * j * j / (static_cast<double>(m) * m));
      double p = 2 * M_PI * freqs[k] * i / kRate;
      double pl = 2 * M_PI * freqs[k] * (left_ahead ? i + 1 : i) / kRate;
      frames.push_back(static_cast<int16_t>(std::lround(std::sin(pl) * e * vol * 32767)));
      frames.push_back(static_cast<int16_t>(std::lround(std::cos(p) * e * vol * 32767)));
    }
  }
  return frames;
}

// Every tone of the same length.
inline std::vector<int16_t> TonePulse(const std::vector<double>& freqs, double seconds, double vol = 1.0,
                                      bool left_ahead = false) {
  return TonePulse(freqs, std::vector<double>(freqs.size(), seconds), vol, left_ahead);
}

// The driver's combination of an inclined beam's channels: `first` plus `second` a quarter
// period of f0 later (interpolated between samples), written over `out` where both are
// defined; the rest of `out` is kept.
inline std::vector<double> QuarterPeriodSum(const std::vector<double>& first, const std::vector<double>& second,
                                            double f0, std::vector<double> out) {
  constexpr double kRate = 44100.0;
  const double q = kRate * 0.25 / f0;
  const size_t qi = static_cast<size_t>(q);
  for (size_t i = 0; i + qi + 1 < first.size() && i + qi + 1 < second.size() && i < out.size(); ++i)
    out[i] = first[i] + second[i + qi] + (q - qi) * (second[i + qi + 1] - second[i + qi]);
  return out;
}

}  // namespace sim_test
