// The simulator's echoes against hand computations of delay and Doppler shift.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sim/tests/tone_pulse.h"
#include "platform/clock/clock.h"
#include "sim/instrument.h"

namespace echo_test {

namespace {

constexpr double kRate = 44100.0;

using sim_test::QuarterPeriodSum;
using sim_test::TonePulse;

struct Captured {
  std::vector<double> left, right;  // volts
  int64_t pulse_start = 0, capture_start = 0;
};

// Transmits on relay `tx`, then listens on relay `rx` for `seconds`, on a clock at speed 0.
Captured Shoot(zx::sim::Instrument& inst, const std::vector<int16_t>& pulse, int tx, int rx,
               double seconds, bool transmit_relay = true) {
  zx::ClockConfigure(zx::ClockMode::kSimulated, 0, 1'750'000'000'000);
  zx::sound::SoundSystem& snd = inst.Sound();
  Captured c;
  inst.RelayWrite(static_cast<uint8_t>((1u << tx) | (transmit_relay ? 0x40 : 0)));
  std::unique_ptr<zx::sound::Playback> play;
  c.pulse_start = zx::ClockWallMs();
  EXPECT_EQ(snd.PlayStart(0, pulse.data(), pulse.size() / 2, play), zx::sound::kOk);
  EXPECT_FALSE(play->Done());
  EXPECT_EQ(play->Close(), zx::sound::kStillPlaying);
  zx::ClockSleepMs(static_cast<int64_t>(pulse.size() / 2 * 1000 / kRate) + 1);
  EXPECT_TRUE(play->Done());
  EXPECT_EQ(play->Close(), zx::sound::kOk);
  inst.RelayWrite(static_cast<uint8_t>(1u << rx));
  std::unique_ptr<zx::sound::Capture> cap;
  size_t frames = static_cast<size_t>(seconds * kRate);
  EXPECT_EQ(snd.CaptureStart(0, 44100, 2, frames, cap, c.capture_start), zx::sound::kOk);
  zx::ClockSleepMs(static_cast<int64_t>(seconds * 1000) + 100);
  EXPECT_TRUE(cap->Done());
  EXPECT_EQ(cap->Stop(), zx::sound::kOk);
  EXPECT_EQ(cap->FramesRecorded(), frames);
  EXPECT_EQ(cap->BytesPerSample(), 2);
  const int16_t* d = static_cast<const int16_t*>(cap->Data());
  for (size_t i = 0; i < frames; ++i) {
    c.left.push_back(d[2 * i] / 3276.7);
    c.right.push_back(d[2 * i + 1] / 3276.7);
  }
  return c;
}

// Power of the DFT of x[begin, end) at frequency f.
double DftPower(const std::vector<double>& x, size_t begin, size_t end, double f) {
  double re = 0, im = 0;
  for (size_t i = begin; i < end; ++i) {
    double p = 2 * M_PI * f * static_cast<double>(i) / kRate;
    re += x[i] * std::cos(p);
    im -= x[i] * std::sin(p);
  }
  return re * re + im * im;
}

double PeakFrequency(const std::vector<double>& x, size_t begin, size_t end, double lo, double hi) {
  double best = lo, best_power = -1;
  for (double f = lo; f <= hi; f += 0.25) {
    double p = DftPower(x, begin, end, f);
    if (p > best_power) {
      best_power = p;
      best = f;
    }
  }
  return best;
}

double Energy(const std::vector<double>& x, size_t begin, size_t end) {
  double e = 0;
  for (size_t i = begin; i < end && i < x.size(); ++i) e += x[i] * x[i];
  return e;
}

// The hand computations time the echo from when the pulse is played: a card without output
// latency (the default card's lag is a test of its own).
zx::sim::Scene QuietScene(const std::string& extra) {
  zx::sim::Scene s;
  std::string error;
  std::string text =
      "seed 7\nnoise 0\nrass_noise 0\nfloor 0\nground_temperature 15\nprofile temperature 0 15 5000 15\n"
      "profile echo 0 0 299 0 300 1.0 500 1.0 501 0\noutput_delay 0\n"
      // Line beams: a scatterer's echo is computed by hand along the beam's axis, and its
      // velocity is the wind's and the scene's spread alone, without the instrument's own.
      "beam_width 0\ninstrument_spread 0\n" +
      extra;
  EXPECT_TRUE(zx::sim::SceneParse(text, s, error)) << error;
  return s;
}

const double kC15 = 20.05 * std::sqrt(15.0 + 273.15);

// Seconds from the capture start to the energy centre of x.
double EnergyCentre(const std::vector<double>& x) {
  double w = 0, e = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    w += static_cast<double>(i) * x[i] * x[i];
    e += x[i] * x[i];
  }
  return e > 0 ? w / e / kRate : -1;
}

// Energy before frame b and after frame e, but for a few dozen frames at each edge: the
// echo is rendered in baseband, which rounds its onset and end over about a millisecond.
double Outside(const std::vector<double>& x, size_t b, size_t e) {
  const size_t spread = 48;
  return Energy(x, 0, b > spread ? b - spread : 0) + Energy(x, e + spread, x.size());
}

// One scattering layer 1 m thick at 410 m: one gate, one cell.
const char* kThinLayer = "profile echo 0 0 410 0 410.0001 1 411 1 411.0001 0\n";

TEST(SimEcho, VerticalBeamDelayAndDopplerMatchHandComputation) {
  zx::sim::Instrument inst(QuietScene(std::string(kThinLayer) + "profile w 0 2.0\n"));
  const double f0 = 2000.0, dur = 0.040;
  Captured c = Shoot(inst, TonePulse({f0}, dur), 2, 2, 4.0);
  const double offset = (c.capture_start - c.pulse_start) / 1000.0;
  // Updraught 2 m/s moves away from the antenna: f' = f (c + vr) / (c - vr) with vr = -2;
  // the echo is the pulse compressed by that factor.
  const double alpha = (kC15 - 2.0) / (kC15 + 2.0);
  // Travel time up to 410..411 m and back, plus the pulse centre (20 ms) as received.
  double centre = EnergyCentre(c.right) + offset;
  EXPECT_GE(centre, 2 * 410 / kC15 + 0.020 / alpha - 0.0005);
  EXPECT_LE(centre, 2 * 411 / kC15 + 0.020 / alpha + 0.0005);
  // Nothing outside the echo: it lasts the pulse length.
  size_t b = static_cast<size_t>((2 * 410 / kC15 - offset) * kRate);
  size_t e = static_cast<size_t>((2 * 411 / kC15 + dur / alpha - offset) * kRate) + 2;
  EXPECT_EQ(Outside(c.right, b, e), 0.0);
  // A vertical antenna feeds the right channel only.
  EXPECT_EQ(Energy(c.left, 0, c.left.size()), 0.0);
  EXPECT_NEAR(PeakFrequency(c.right, b, e, f0 - 60, f0 + 60), f0 * alpha, 0.5);
}

TEST(SimEcho, InclinedBeamQuarterPeriodLayoutAndRadialWind) {
  // Relay 1 looks east; wind from the west at 10 m/s blows away from it. The phased array's
  // zenith angle: a quarter period between elements 0.13 m apart.
  const double f0 = 1800.0, dur = 0.040;
  const double zenith = std::asin(kC15 / f0 * 0.25 / 0.13);
  // A layer that lies within one 1-m cell of slant range: one scatterer.
  const double cell = std::ceil(410 / std::cos(zenith));
  const double h0 = cell * std::cos(zenith) + 0.01, h1 = (cell + 1) * std::cos(zenith) - 0.01;
  char layer[160];
  std::snprintf(layer, sizeof layer, "profile echo 0 0 %.4f 0 %.4f 1 %.4f 1 %.4f 0\n", h0 - 0.0001, h0,
                h1, h1 + 0.0001);
  zx::sim::Instrument inst(QuietScene(std::string(layer) + "profile u 0 10\nantenna 1 azimuth 90\n"));
  Captured c = Shoot(inst, TonePulse({f0}, dur), 1, 1, 4.0);
  const double offset = (c.capture_start - c.pulse_start) / 1000.0;
  const double alpha = (kC15 - 10.0 * std::sin(zenith)) / (kC15 + 10.0 * std::sin(zenith));
  // Slant path to the scatterer and back.
  double centre = EnergyCentre(c.left) + offset;
  EXPECT_GE(centre, 2 * cell / kC15 + 0.020 / alpha - 0.0005);
  EXPECT_LE(centre, 2 * (cell + 1) / kC15 + 0.020 / alpha + 0.0005);
  size_t b = static_cast<size_t>((2 * cell / kC15 - offset) * kRate);
  size_t e = static_cast<size_t>((2 * (cell + 1) / kC15 + dur / alpha - offset) * kRate) + 2;
  ASSERT_GT(Energy(c.left, b, e), 0);
  EXPECT_EQ(Outside(c.left, b, e), 0.0);
  // The driver's combination: left plus right a quarter period later adds up coherently.
  const std::vector<double> zeros(c.left.size(), 0.0);
  const std::vector<double> v = QuarterPeriodSum(c.left, c.right, f0, zeros);
  const std::vector<double> swapped = QuarterPeriodSum(c.right, c.left, f0, zeros);
  EXPECT_GT(Energy(v, b, e), 3.5 * Energy(c.left, b, e));
  EXPECT_LT(Energy(swapped, b, e), 0.1 * Energy(c.left, b, e));
  EXPECT_NEAR(PeakFrequency(v, b, e, f0 - 80, f0 + 80), f0 * alpha, 0.5);
}

TEST(SimEcho, EachToneOfAPulseKeepsItsOwnDelayAndShift) {
  // Downdraught: towards the antenna.
  zx::sim::Instrument inst(QuietScene(std::string(kThinLayer) + "profile w 0 -3.0\n"));
  const std::vector<double> freqs = {2200.0, 1600.0};
  const double dur = 0.040;
  Captured c = Shoot(inst, TonePulse(freqs, dur), 2, 2, 4.0);
  const double offset = (c.capture_start - c.pulse_start) / 1000.0;
  size_t b = static_cast<size_t>((2 * 410 / kC15 - offset) * kRate);
  size_t e = static_cast<size_t>((2 * 411 / kC15 + 2 * dur - offset) * kRate) + 2;
  EXPECT_EQ(Outside(c.right, b, e), 0.0);
  for (double f : freqs) {
    EXPECT_NEAR(PeakFrequency(c.right, b, e, f - 60, f + 60), f * (kC15 + 3.0) / (kC15 - 3.0), 0.5) << f;
  }
  // The last tone is sent first, so its echo comes first.
  size_t mid = b + (e - b) / 2;
  EXPECT_GT(DftPower(c.right, b, mid, 1600 * (kC15 + 3.0) / (kC15 - 3.0)),
            10 * DftPower(c.right, mid, e, 1600 * (kC15 + 3.0) / (kC15 - 3.0)));
}

TEST(SimEcho, InclinedTonesKeepTheirZenithWithTheLeftChannelAhead) {
  // Cards that play the left channel one sample ahead: each tone still gets its own beam.
  const std::vector<double> freqs = {2200.0, 1600.0};
  zx::sim::Instrument inst(QuietScene("profile u 0 10\nantenna 1 azimuth 90\nprofile sigma 0 0\n"));
  Captured c = Shoot(inst, TonePulse(freqs, 0.040, 0.3, true), 1, 1, 4.0);
  size_t b = 0, e = c.left.size();
  for (double f : freqs) {
    const double zenith = std::asin(kC15 / f * 0.25 / 0.13);
    const double alpha = (kC15 - 10.0 * std::sin(zenith)) / (kC15 + 10.0 * std::sin(zenith));
    const std::vector<double> v = QuarterPeriodSum(c.left, c.right, f, std::vector<double>(c.left.size(), 0.0));
    // Many scatterers: the centroid of the spectrum around the tone gives the shift.
    double sum = 0, weight = 0;
    for (double x = f - 150; x <= f + 150; x += 1.0) {
      double pw = DftPower(v, b, e, x);
      sum += x * pw;
      weight += pw;
    }
    EXPECT_NEAR(sum / weight, f * alpha, 5.0) << f;  // speckle leaves a few Hz
  }
}

// The driver's RASS chirp: both channels alike, tapered, from freq[0] upwards.
std::vector<int16_t> Chirp(double f0, double f1, double seconds) {
  long L = static_cast<long>(seconds * kRate + 0.5);
  std::vector<int16_t> frames;
  for (long i = 0; i < L; ++i) {
    double w = (L / 4 < i && i < 3 * L / 4) ? 1.0 : 0.5 - 0.5 * std::cos(4 * M_PI * i / L);
    double v = w * std::sin((2 * M_PI * f0 + 2 * M_PI * (f1 - f0) * i / L) * i / kRate) * 32767;
    frames.push_back(static_cast<int16_t>(std::lround(v)));
    frames.push_back(static_cast<int16_t>(std::lround(v)));
  }
  return frames;
}

TEST(SimEcho, RassEchoIsTheRadioDopplerOfTheSoundFront) {
  const double radio = 1.29e9, light = 299792458.0;
  zx::sim::Instrument inst(QuietScene("rass_radio_hz 1.29e9\nprofile rass 0 1\n"
                                      "profile temperature 0 15 1000 5\nprofile w 0 1.0\n"));
  auto speed = [](double t) { return 20.05 * std::sqrt(t + 273.15); };
  const double f = radio * 2.0 / light * kC15;  // the tone the service sends, s for +/-10 K
  const double s = (speed(25) - speed(5)) * radio * 2.0 / light;
  Captured c = Shoot(inst, Chirp(f - s, f + s, 0.1), 5, 5, 2.0);
  const double offset = (c.capture_start - c.pulse_start) / 1000.0;
  // Around 500 m (10 degC) the sound front rises at c + w; the echo comes at once.
  double tau = 0;
  for (double h = 0; h < 500; h += 0.1) tau += 0.1 / (speed(15 - h / 100) + 1.0);
  size_t mid = static_cast<size_t>((tau + 0.05 - offset) * kRate);
  double expected = 2 * radio * (speed(10) + 1.0) / light;
  EXPECT_NEAR(PeakFrequency(c.right, mid - 2205, mid + 2205, f - 60, f + 60), expected, 3.0);
  EXPECT_GT(f - expected, 10.0);  // the cooler air at 500 m shows
  // Nothing comes back through the RASS relay without a radio frequency in the scene.
  zx::sim::Instrument quiet(QuietScene("profile rass 0 1\n"));
  Captured q = Shoot(quiet, Chirp(f - s, f + s, 0.1), 5, 5, 2.0);
  EXPECT_EQ(Energy(q.right, 0, q.right.size()), 0.0);
}

TEST(SimEcho, OnlyTheSwitchedAntennaAnswers) {
  zx::sim::Instrument inst(QuietScene(""));
  auto pulse = TonePulse({2000.0}, 0.040);
  Captured other = Shoot(inst, pulse, 1, 3, 4.0);
  EXPECT_EQ(Energy(other.left, 0, other.left.size()) + Energy(other.right, 0, other.right.size()), 0.0);
  Captured silent = Shoot(inst, pulse, 1, 1, 4.0, /*transmit_relay=*/false);
  EXPECT_EQ(Energy(silent.left, 0, silent.left.size()), 0.0);
  Captured same = Shoot(inst, pulse, 1, 1, 4.0);
  EXPECT_GT(Energy(same.left, 0, same.left.size()), 0.0);
}

TEST(SimEcho, Pt100ToneOnTheLeftChannelAtRelayFive) {
  zx::sim::Scene s;
  std::string error;
  ASSERT_TRUE(zx::sim::SceneParse("noise 0.01\nfloor 0\nground_temperature -3.524\n", s, error)) << error;
  zx::sim::Instrument inst(s);
  Captured c = Shoot(inst, TonePulse({2000.0}, 0.04), 0, 5, 0.3);
  // Count zero crossings of the left channel: the tone's frequency gives the temperature back.
  int crossings = 0;
  for (size_t i = 1; i < c.left.size(); ++i) {
    if ((c.left[i - 1] < 0) != (c.left[i] < 0)) ++crossings;
  }
  double f = crossings / 2.0 / (c.left.size() / kRate);
  EXPECT_NEAR(f, 3500.0, 20.0);
  EXPECT_NEAR(zx::sim::Instrument::Pt100Frequency(-3.524), 3500.0, 0.5);

  ASSERT_TRUE(zx::sim::SceneParse("noise 0\nfloor 0\nfault no_temperature_tone\n", s, error));
  zx::sim::Instrument mute(s);
  Captured m = Shoot(mute, TonePulse({2000.0}, 0.04), 0, 5, 0.3);
  EXPECT_EQ(Energy(m.left, 0, m.left.size()), 0.0);
}

TEST(SimEcho, FaultsSwapSilenceAndClip) {
  zx::sim::Instrument swapped(QuietScene("fault swap_channels\n"));
  Captured c = Shoot(swapped, TonePulse({2000.0}, 0.04), 2, 2, 4.0);
  EXPECT_GT(Energy(c.left, 0, c.left.size()), 0.0);
  EXPECT_EQ(Energy(c.right, 0, c.right.size()), 0.0);

  zx::sim::Instrument clipped(QuietScene("fault clipping\nfault silent_left\n"));
  c = Shoot(clipped, TonePulse({2000.0}, 0.04), 1, 1, 4.0);
  EXPECT_EQ(Energy(c.left, 0, c.left.size()), 0.0);
  double peak = 0;
  for (double v : c.right) peak = std::max(peak, std::fabs(v));
  EXPECT_NEAR(peak, 32767 / 3276.7, 0.01);

  zx::sim::Instrument none(QuietScene("fault no_devices\n"));
  EXPECT_EQ(none.Sound().InputCount(), 0);
  EXPECT_EQ(none.Sound().OutputCount(), 0);
  std::unique_ptr<zx::sound::Playback> play;
  int16_t frame[2] = {0, 0};
  EXPECT_EQ(none.Sound().PlayStart(0, frame, 1, play), zx::sound::kBadDeviceId);
}

TEST(SimEcho, ThirtyTwoBitCaptureAndEarlyStop) {
  zx::sim::Scene s;
  std::string error;
  ASSERT_TRUE(zx::sim::SceneParse("noise 0\nfloor 0\nfault clipping\nprofile echo 0 1\n"
                                  "device in ESI Juli@ 1/2\n", s, error)) << error;
  zx::sim::Instrument inst(s);
  zx::sound::DeviceCaps caps;
  ASSERT_EQ(inst.Sound().InputCaps(0, caps), zx::sound::kOk);
  EXPECT_EQ(caps.name, "ESI Juli@ 1/2");
  zx::ClockConfigure(zx::ClockMode::kSimulated, 0, 0);
  auto pulse = TonePulse({2000.0}, 0.04);
  std::unique_ptr<zx::sound::Playback> play;
  inst.RelayWrite(0x44);
  ASSERT_EQ(inst.Sound().PlayStart(0, pulse.data(), pulse.size() / 2, play), zx::sound::kOk);
  zx::ClockSleepMs(41);
  inst.RelayWrite(0x04);
  std::unique_ptr<zx::sound::Capture> cap;
  int64_t start = 0;
  ASSERT_EQ(inst.Sound().CaptureStart(0, 44100, 4, 44100, cap, start), zx::sound::kOk);
  zx::ClockSleepMs(500);  // half of the capture
  EXPECT_FALSE(cap->Done());
  cap->Stop();
  EXPECT_EQ(cap->FramesRecorded(), 22050u);
  const int32_t* d = static_cast<const int32_t*>(cap->Data());
  int32_t top = 0;
  for (size_t i = 0; i < 22050; ++i) {
    EXPECT_EQ(d[2 * i + 1] & 0xFF, 0);  // 24 valid bits at the top
    top = std::max(top, d[2 * i + 1]);
  }
  EXPECT_EQ(top, 8388607 * 256);
}

TEST(SimEcho, SameSeedSameEcho) {
  auto pulse = TonePulse({2000.0}, 0.04);
  zx::sim::Instrument a(QuietScene("profile sigma 0 0.5\nnoise 0.01\n"));
  zx::sim::Instrument b(QuietScene("profile sigma 0 0.5\nnoise 0.01\n"));
  Captured ca = Shoot(a, pulse, 0, 0, 1.0), cb = Shoot(b, pulse, 0, 0, 1.0);
  EXPECT_EQ(ca.left, cb.left);
  EXPECT_EQ(ca.right, cb.right);
}

}  // namespace

}  // namespace echo_test
