// The simulator against physics worked out independently of it: Doppler shifts from the
// exact two-way relation, echo power against transmitted volume, the wind read back from
// averaged spectra of the raw time series, the disturbances of a scene and the sensors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <complex>
#include <string>
#include <vector>

#include "sim/tests/tone_pulse.h"
#include "platform/clock/clock.h"
#include "sim/instrument.h"

namespace physics_test {

namespace {

constexpr double kRate = 44100.0;

using sim_test::QuarterPeriodSum;
using sim_test::TonePulse;

struct Captured {
  std::vector<double> left, right;
  double offset = 0;  // s from the pulse start to the capture start
};

// Transmits on `relay` at wall time `at` ms, listens from the pulse end (plus 1 ms) on it.
Captured Shoot(zx::sim::Instrument& inst, const std::vector<int16_t>& pulse, int relay, double seconds,
               int64_t at = 1000, int listen = -1) {
  inst.RelayWrite(static_cast<uint8_t>((1u << relay) | 0x40));
  inst.PulseStarted(pulse.data(), pulse.size() / 2, at);
  inst.RelayWrite(static_cast<uint8_t>(1u << (listen < 0 ? relay : listen)));
  zx::sim::CaptureRequest req;
  req.start_wall_ms = at + static_cast<int64_t>(pulse.size() / 2 * 1000 / kRate) + 1;
  req.frames = static_cast<size_t>(seconds * kRate);
  req.relay = zx::sim::RelayDecode(inst.RelayByte());
  Captured c;
  inst.Render(req, c.left, c.right);
  c.offset = (req.start_wall_ms - at) / 1000.0;
  return c;
}

zx::sim::Instrument Make(const std::string& text) {
  zx::sim::Scene s;
  std::string error;
  EXPECT_TRUE(zx::sim::SceneParse(text, s, error)) << error;
  return zx::sim::Instrument(s);
}

// Line beams unless a test widens them: the thin layers are single scatterers whose Doppler
// is worked out along the beam's axis.
const char* kQuiet =
    "seed 11\nnoise 0\nrass_noise 0\nfloor 0\nprofile temperature 0 15\nsensor_noise 0\nbeam_width 0\n";
// A thin layer whose scatterers move with the wind alone: without the instrument's own spread
// of the air echo, its Doppler is one line.
const char* kStill = "instrument_spread 0\n";
const double kC15 = 20.05 * std::sqrt(15.0 + 273.15);

// Power spectrum of x[begin, begin + n) (n a power of two) under a Hann window.
std::vector<double> Spectrum(const std::vector<double>& x, size_t begin, size_t n) {
  std::vector<std::complex<double>> a(n);
  for (size_t i = 0; i < n; ++i) {
    double w = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(n));
    a[i] = begin + i < x.size() ? x[begin + i] * w : 0.0;
  }
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> wl = std::polar(1.0, -2 * M_PI / static_cast<double>(len));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w = 1;
      for (size_t k = 0; k < len / 2; ++k, w *= wl) {
        std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
  std::vector<double> p(n / 2);
  for (size_t i = 0; i < n / 2; ++i) p[i] = std::norm(a[i]);
  return p;
}

// Power-weighted mean frequency of a spectrum between lo and hi Hz.
double Centroid(const std::vector<double>& p, size_t n, double lo, double hi) {
  double sum = 0, weight = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    double f = static_cast<double>(i) * kRate / static_cast<double>(n);
    if (f < lo || f > hi) continue;
    sum += f * p[i];
    weight += p[i];
  }
  return weight > 0 ? sum / weight : 0;
}

double PeakFrequency(const std::vector<double>& x, double lo, double hi) {
  // A single DFT scan at 0.1 Hz steps over the whole capture.
  double best = lo, best_power = -1;
  for (double f = lo; f <= hi; f += 0.1) {
    double re = 0, im = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      if (x[i] == 0) continue;
      double ph = 2 * M_PI * f * static_cast<double>(i) / kRate;
      re += x[i] * std::cos(ph);
      im -= x[i] * std::sin(ph);
    }
    if (re * re + im * im > best_power) {
      best_power = re * re + im * im;
      best = f;
    }
  }
  return best;
}

double Energy(const std::vector<double>& x) {
  double e = 0;
  for (double v : x) e += v * v;
  return e;
}

TEST(SimPhysics, FifteenMetresPerSecondFollowTheExactTwoWayDoppler) {
  // A thin layer coming down at 15 m/s towards the vertical antenna.
  zx::sim::Instrument inst = Make(std::string(kQuiet) + kStill + "profile echo 0 0 300 0 300.001 1 301 1 301.001 0\n"
                                                          "profile w 0 -15\nprofile sigma 0 0\n");
  const double f0 = 2000.0;
  Captured c = Shoot(inst, TonePulse({f0}, 0.04), 2, 2.0);
  const double exact = f0 * (kC15 + 15.0) / (kC15 - 15.0), first_order = f0 * (1 + 2 * 15.0 / kC15);
  const double got = PeakFrequency(c.right, exact - 15, exact + 15);
  EXPECT_NEAR(got, exact, 0.3);
  EXPECT_GT(std::fabs(got - first_order), 5.0);  // 0.27 m/s of radial velocity
  // The radial velocity the evaluation's inversion gives back.
  EXPECT_NEAR(kC15 * (got - f0) / (got + f0), 15.0, 0.03);
}

TEST(SimPhysics, EchoPowerFollowsVolumeAndReceiveGain) {
  const std::string scene = std::string(kQuiet) + "profile echo 0 0.5\nprofile sigma 0 0.3\n";
  zx::sim::Instrument full = Make(scene), half = Make(scene), quiet = Make(scene);
  Captured a = Shoot(full, TonePulse({1800.0}, 0.1, 1.0), 1, 1.0);
  Captured b = Shoot(half, TonePulse({1800.0}, 0.1, 0.5), 1, 1.0);
  // Same seed, same scatterers: halving the volume takes 6 dB off the echo, exactly but for
  // the rounding of the 16-bit pulse and capture.
  const double db = 10 * std::log10(Energy(b.left) / Energy(a.left));
  EXPECT_NEAR(db, -6.02, 0.05);
  // At full volume the echo's rms is the scene's level, within the speckle of a second.
  EXPECT_NEAR(std::sqrt(Energy(a.left) / static_cast<double>(a.left.size())), 0.5, 0.15);
  // The recording gain of the line input scales what reaches the converter.
  quiet.MixerStore("1/1/Volume", {32768, 32768});
  Captured g = Shoot(quiet, TonePulse({1800.0}, 0.1, 1.0), 1, 1.0);
  EXPECT_NEAR(10 * std::log10(Energy(g.left) / Energy(a.left)), -6.02, 0.05);
  // A strong echo clips at the converter's full scale, and only there.
  zx::sim::Instrument loud = Make(std::string(kQuiet) + "profile echo 0 6\n");
  Captured l = Shoot(loud, TonePulse({1800.0}, 0.1, 1.0), 1, 1.0);
  double peak = 0;
  for (double v : l.left) peak = std::max(peak, std::fabs(v));
  EXPECT_GT(peak, 9.0);
}

TEST(SimPhysics, ConstantWindFromAveragedSpectraOfTheRawSeries) {
  // Wind from the south-east at 5 m/s, a weak updraught, moderate turbulence and noise.
  const double u = -3.0, v = 4.0, w = 0.3;
  zx::sim::Instrument inst =
      Make("seed 5\nnoise 0.02\nfloor 0.0005\nprofile temperature 0 15\nprofile u 0 -3\nprofile v 0 4\n"
           "profile w 0 0.3\nprofile sigma 0 0.4\nprofile echo 0 0.5\n");
  const double f0 = 1700.0, zenith = std::asin(kC15 / f0 * 0.25 / 0.13);
  const double h = 150.0;
  const size_t n = 8192;
  double radial[5] = {0, 0, 0, 0, 0};
  for (int relay : {0, 1, 2, 3, 4}) {
    const bool vertical = relay == 2;
    const double z = vertical ? 0.0 : zenith;
    std::vector<double> sum(n / 2, 0.0);
    // The instrument's spectra are wide (its own spread of the air echo on top of the air's):
    // enough shots that their centroids settle.
    for (int shot = 0; shot < 64; ++shot) {
      Captured c = Shoot(inst, TonePulse({f0}, 40.0 / kC15 / std::cos(z)), relay, 1.05, 1000 + shot * 3000);
      // The echo of height h: the pulse's centre comes back 2 h / (c cos z) after its centre.
      const double t = 2 * h / (kC15 * std::cos(z)) - c.offset;
      const size_t mid = static_cast<size_t>(t * kRate);
      const std::vector<double> x = vertical ? c.right : QuarterPeriodSum(c.left, c.right, f0, c.right);
      std::vector<double> p = Spectrum(x, mid - n / 2, n);
      for (size_t i = 0; i < p.size(); ++i) sum[i] += p[i];
    }
    const double fd = Centroid(sum, n, f0 - 60, f0 + 60);
    radial[relay] = kC15 * (fd - f0) / (fd + f0);  // towards the antenna
  }
  // Beams: relay 0 north, 1 east, 3 south, 4 west, 2 vertical.
  const double s = std::sin(zenith), cz = std::cos(zenith);
  EXPECT_NEAR(-radial[2], w, 0.1);
  EXPECT_NEAR((radial[3] - radial[0]) / (2 * s), v, 0.25);
  EXPECT_NEAR((radial[4] - radial[1]) / (2 * s), u, 0.25);
  EXPECT_NEAR(-(radial[0] + radial[3]) / (2 * cz), w, 0.25);
}

// Variance ((m/s)^2) of the radial velocity in the averaged spectrum of relay's echo: over
// `shots` pulses of tone f0, four half-overlapping windows of each capture (the echo is the
// same at every height); the power-weighted second moment within 120 Hz of the power-weighted
// mean. A spectrum this narrow has only a few independent lines, so many windows are needed.
double RadialVariance(zx::sim::Instrument& inst, int relay, double f0, int shots) {
  const bool vertical = relay == 2;
  const size_t n = 16384;
  std::vector<double> sum(n / 2, 0.0);
  for (int shot = 0; shot < shots; ++shot) {
    Captured c = Shoot(inst, TonePulse({f0}, 0.2), relay, 1.1, 1000 + shot * 3000);
    const std::vector<double> x = vertical ? c.right : QuarterPeriodSum(c.left, c.right, f0, c.right);
    for (size_t w = 0; w < 4; ++w) {
      std::vector<double> p = Spectrum(x, 2048 + w * n / 2, n);
      for (size_t i = 0; i < p.size(); ++i) sum[i] += p[i];
    }
  }
  const double centre = Centroid(sum, n, f0 - 150, f0 + 150);
  double s0 = 0, s1 = 0, s2 = 0;
  for (size_t i = 0; i < sum.size(); ++i) {
    const double f = static_cast<double>(i) * kRate / static_cast<double>(n);
    if (std::fabs(f - centre) > 120) continue;
    const double v = kC15 * (f - f0) / (f + f0);
    s0 += sum[i];
    s1 += v * sum[i];
    s2 += v * v * sum[i];
  }
  return s2 / s0 - (s1 / s0) * (s1 / s0);
}

TEST(SimPhysics, BeamWidthSpreadsTheDopplerByTheWindAcrossIt) {
  // No noise, no turbulence: what widens the spectrum beyond the pulse's own width is the
  // spread of directions within the beam, the wind across it times the angles.
  const double f0 = 2000.0, wind = 10.0;
  const int shots = 24;
  // The default width: the 8 x 8 array of 0.13 m, 0.324 lambda / D per axis (3.0 degrees at
  // 2 kHz); the steered beam widens by 1 / cos(zenith) in its vertical plane.
  const double sigma0 = 0.3239 * (kC15 / f0) / (8 * 0.13);
  auto variance = [&](const std::string& extra, int relay) {
    zx::sim::Instrument inst = Make(std::string(kQuiet) + "beam_width auto\nprofile echo 0 0.5\n" + extra);
    return RadialVariance(inst, relay, f0, shots);
  };
  // The pulse's and the window's own width, seen without wind or turbulence.
  const double still_vertical = variance("profile sigma 0 0\n", 2);
  const double still_inclined = variance("profile sigma 0 0\n", 1);
  struct Case {
    const char* name;
    std::string scene;
    int relay;
    double added;  // predicted variance beyond the still one, (m/s)^2
  };
  const double across = (sigma0 * wind) * (sigma0 * wind);
  const Case cases[] = {
      // Vertical beam: the whole horizontal wind is across it.
      {"vertical, wind", "profile sigma 0 0\nprofile u 0 10\n", 2, across},
      // East beam, wind from the south: across it horizontally.
      {"inclined, wind across", "profile sigma 0 0\nprofile v 0 10\n", 1, across},
      // East beam, wind from the west: its part across the beam, V cos(zenith), meets the
      // width widened by 1 / cos(zenith): the same spread.
      {"inclined, wind along", "profile sigma 0 0\nprofile u 0 10\n", 1, across},
      // A stated width: 3 degrees at broadside.
      {"vertical, 3 degrees", "beam_width 3\nprofile sigma 0 0\nprofile u 0 10\n", 2,
       std::pow(3.0 * M_PI / 180.0 * wind, 2)},
      // Line beams: the wind only shifts the spectrum.
      {"vertical, line beam", "beam_width 0\nprofile sigma 0 0\nprofile u 0 10\n", 2, 0.0},
      {"inclined, line beam", "beam_width 0\nprofile sigma 0 0\nprofile v 0 10\n", 1, 0.0},
      // Turbulence without wind: the width adds nothing; the scene's spread is what is seen,
      // as the instrument hears it: widened by its spread gain (the still spectrum holds the
      // instrument's own spread already).
      {"vertical, turbulence", "profile sigma 0 0.8\n", 2, 0.64 / (0.83 * 0.83)},
      {"inclined, turbulence", "profile sigma 0 0.8\n", 1, 0.64 / (0.83 * 0.83)},
  };
  // Over 96 windows the added variance scatters from seed to seed by up to 18 % (six seeds
  // tried); the tolerance is 0.03 (m/s)^2 plus 12 % of the predicted addition: 27 % for the
  // 0.2 (m/s)^2 of 10 m/s across the default beam, 0.05 (m/s)^2 on a line beam.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double got = variance(c.scene, c.relay) - (c.relay == 2 ? still_vertical : still_inclined);
    std::printf("%-24s added variance %.3f predicted %.3f (still %.3f)\n", c.name, got, c.added,
                c.relay == 2 ? still_vertical : still_inclined);
    EXPECT_NEAR(got, c.added, 0.03 + 0.12 * c.added);
  }
}

// The air's echo is wider than the air's sigma-w by the instrument's spread gain G and its own
// spread V in quadrature: beyond what the pulse and the window give, the vertical spectrum's
// variance is G^2 sigma^2 + V^2. The defaults are the instrument's calibration (G = 1 / 0.83,
// V = 0.4 / 0.83 m/s): 1.4516 sigma^2 + 0.2323 (m/s)^2, which an evaluation that scales the
// width by 0.83 and takes 0.4 m/s off in quadrature turns back into sigma.
TEST(SimPhysics, TheAirEchoSpreadsByTheInstrumentsGainAndItsOwnSpread) {
  const double f0 = 2000.0;
  const int shots = 24;
  // Line beams and no wind: nothing but the pulse, the window and the spread of the scatterers.
  auto variance = [&](const std::string& extra) {
    zx::sim::Instrument inst = Make(std::string(kQuiet) + "profile echo 0 0.5\n" + extra);
    return RadialVariance(inst, 2, f0, shots);
  };
  // The pulse's and the window's own width: scatterers that do not move at all.
  const double pulse = variance("spread_gain 1\ninstrument_spread 0\nprofile sigma 0 0\n");
  struct Case {
    const char* name;
    std::string scene;
    double added;  // (m/s)^2 beyond the pulse's and the window's
  };
  const Case cases[] = {
      // The calibrated instrument: its own spread alone in calm air, then on top of the air's.
      {"calibrated, calm", "profile sigma 0 0\n", 0.2323},
      {"calibrated, 0.3 m/s", "profile sigma 0 0.3\n", 1.4516 * 0.09 + 0.2323},
      {"calibrated, 1.0 m/s", "profile sigma 0 1.0\n", 1.4516 + 0.2323},
      {"calibrated, 1.5 m/s", "profile sigma 0 1.5\n", 1.4516 * 2.25 + 0.2323},
      // Stated per scene: an instrument that hears the air as it is, and another one.
      {"plain, 1.0 m/s", "spread_gain 1\ninstrument_spread 0\nprofile sigma 0 1.0\n", 1.0},
      {"G 1.5 V 0.3, 0.6 m/s", "spread_gain 1.5\ninstrument_spread 0.3\nprofile sigma 0 0.6\n",
       2.25 * 0.36 + 0.09},
  };
  // The same tolerance as for the beam's width: 0.03 (m/s)^2 plus 12 % of the addition.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double got = variance(c.scene) - pulse;
    std::printf("%-24s added variance %.3f predicted %.3f (pulse %.3f)\n", c.name, got, c.added, pulse);
    EXPECT_NEAR(got, c.added, 0.03 + 0.12 * c.added);
  }
}

TEST(SimPhysics, BistaticRassSeesTheFrontAtTheHalfAngle) {
  // Transmit and receive antennas 40 m apart: at 60 m the radio meets the front's top at
  // the half-angle atan(20 / 60), so the front answers a tone cos(half-angle) below the
  // monostatic match there, and its Doppler is that tone.
  const double radio = 1.29e9, light = 299792458.0;
  const double f = radio * 2.0 / light * kC15, h = 60.0;
  for (double distance : {0.0, 40.0}) {
    SCOPED_TRACE(distance);
    zx::sim::Instrument inst = Make(std::string(kQuiet) + "rass_radio_hz 1.29e9\nprofile rass 0 1\nrass_distance " +
                                    std::to_string(distance) + "\n");
    const double tone = f * h / std::hypot(h, distance / 2);
    std::vector<int16_t> pulse;
    const long len = static_cast<long>(0.1 * kRate);
    for (long i = 0; i < len; ++i) {
      double x = std::sin(2 * M_PI * tone * i / kRate) * 32767;
      pulse.push_back(static_cast<int16_t>(std::lround(x)));
      pulse.push_back(static_cast<int16_t>(std::lround(x)));
    }
    Captured c = Shoot(inst, pulse, 5, 0.5);
    ASSERT_GT(Energy(c.right), 0.0);
    // The answer lasts only while a packet crosses the few metres that match, so its line is
    // broad: its power-weighted mean frequency is the tone.
    double sum = 0, weight = 0;
    for (double fr = tone - 100; fr <= tone + 100; fr += 1.0) {
      double re = 0, im = 0;
      for (size_t i = 0; i < c.right.size(); ++i) {
        double ph = 2 * M_PI * fr * static_cast<double>(i) / kRate;
        re += c.right[i] * std::cos(ph);
        im -= c.right[i] * std::sin(ph);
      }
      sum += fr * (re * re + im * im);
      weight += re * re + im * im;
    }
    EXPECT_NEAR(sum / weight, tone, 6.0);
    if (distance > 0) {
      // Only the front near 60 m answers: the pulse's middle is there 60 / c after it left.
      double centre = 0, e = 0;
      for (size_t k = 0; k < c.right.size(); ++k) {
        centre += static_cast<double>(k) * c.right[k] * c.right[k];
        e += c.right[k] * c.right[k];
      }
      EXPECT_NEAR((centre / e / kRate + c.offset - 0.05) * kC15, h, 3.0);
    }
  }
}

TEST(SimPhysics, AtmosphereChangesBetweenTheTimesOfTheScene) {
  zx::sim::Scene s;
  std::string error;
  ASSERT_TRUE(zx::sim::SceneParse("profile u at 0 0 2 100 4\nprofile u at 600 0 6\nprofile v 0 1\n", s, error))
      << error;
  EXPECT_DOUBLE_EQ(s.u.At(50, -10), 3);
  EXPECT_DOUBLE_EQ(s.u.At(50, 0), 3);
  EXPECT_DOUBLE_EQ(s.u.At(50, 300), 4.5);
  EXPECT_DOUBLE_EQ(s.u.At(50, 900), 6);
  EXPECT_DOUBLE_EQ(s.u.At(50), 3);
  EXPECT_DOUBLE_EQ(s.v.At(50, 900), 1);
  // A wind shift seen in the echo: 0 m/s at first, 10 m/s downward ten minutes later.
  zx::sim::Instrument inst = Make(std::string(kQuiet) + kStill + "profile echo 0 0 300 0 300.001 1 301 1 301.001 0\n"
                                                          "profile sigma 0 0\nprofile w at 0 0 0\nprofile w at 600 0 -10\n");
  const double f0 = 2000.0;
  Captured early = Shoot(inst, TonePulse({f0}, 0.04), 2, 2.0, 0);
  Captured late = Shoot(inst, TonePulse({f0}, 0.04), 2, 2.0, 600000);
  EXPECT_NEAR(PeakFrequency(early.right, f0 - 5, f0 + 5), f0, 0.3);
  const double shifted = f0 * (kC15 + 10) / (kC15 - 10);
  EXPECT_NEAR(PeakFrequency(late.right, shifted - 5, shifted + 5), shifted, 0.3);
}

TEST(SimPhysics, GustsHaveTheirStatedSpreadAndMemory) {
  // The vertical beam's radial velocity under gusts of 1 m/s over 30 s, read every 10 s.
  zx::sim::Instrument inst = Make(std::string(kQuiet) + kStill + "profile echo 0 0 100 0 100.001 1 101 1 101.001 0\n"
                                                          "profile sigma 0 0\ngust w 30 0 1.0\n");
  const double f0 = 2000.0;
  std::vector<double> speeds;
  for (int i = 0; i < 120; ++i) {
    Captured c = Shoot(inst, TonePulse({f0}, 0.04), 2, 0.7, 1000 + i * 10000LL);
    // Frequency by zero crossings of the short echo: enough for metres per second.
    size_t first = 0, last = 0;
    int crossings = 0;
    for (size_t k = 1; k < c.right.size(); ++k) {
      if (c.right[k] == 0 || c.right[k - 1] == 0) continue;  // outside the echo
      if ((c.right[k - 1] < 0) != (c.right[k] < 0)) {
        if (crossings == 0) first = k;
        last = k;
        ++crossings;
      }
    }
    ASSERT_GT(crossings, 40) << i;
    const double fd = (crossings - 1) / 2.0 / ((last - first) / kRate);
    speeds.push_back(kC15 * (fd - f0) / (fd + f0));
  }
  double mean = 0, var = 0, lag = 0;
  for (double x : speeds) mean += x;
  mean /= static_cast<double>(speeds.size());
  for (size_t i = 0; i < speeds.size(); ++i) {
    var += (speeds[i] - mean) * (speeds[i] - mean);
    if (i > 0) lag += (speeds[i] - mean) * (speeds[i - 1] - mean);
  }
  const double sd = std::sqrt(var / static_cast<double>(speeds.size()));
  EXPECT_GT(sd, 0.6);
  EXPECT_LT(sd, 1.5);
  // Consecutive readings 10 s apart correlate by about exp(-10 / 30) = 0.72.
  EXPECT_NEAR(lag / var, 0.72, 0.2);
}

// Each beam meets the gusts where its volume is: beams whose volumes lie d apart see gusts
// correlated by exp(-d / L), L = TAU sqrt(U^2 + sd^2) the distance the air moves in a gust's
// lifetime (here 60 m: no mean wind, 1 m/s over 60 s). Opposite beams at 30 degrees from the
// zenith are 1.15 h apart, a beam and the vertical one 0.58 h.
TEST(SimPhysics, EachBeamHasItsOwnGustsCorrelatedByDistance) {
  zx::sim::Instrument inst = Make(std::string(kQuiet) + "gust w 60 0 1.0\nantenna 0 azimuth 0 zenith 30\n"
                                                          "antenna 3 azimuth 180 zenith 30\n");
  const std::vector<int16_t> pulse = TonePulse({2000.0}, 0.02);
  struct Pair {
    int a, b;
    double height;
    double apart;  // m between the two volumes
  };
  const double t30 = std::tan(30 * M_PI / 180);
  const Pair pairs[] = {
      {0, 3, 0, 0}, {0, 3, 50, 100 * t30}, {0, 3, 150, 300 * t30}, {0, 2, 50, 50 * t30}, {2, 2, 150, 0}};
  const int n = 2000;
  double sum[5][3] = {};  // per pair: sum of a^2, b^2, a b
  for (int i = 0; i < n; ++i) {
    inst.RelayWrite(0x40 | 1);
    inst.PulseStarted(pulse.data(), pulse.size() / 2, 1000 + i * 1000000LL);  // independent gusts
    for (size_t p = 0; p < 5; ++p) {
      const double a = inst.GustSeen(2, pairs[p].a, 2000.0, pairs[p].height);
      const double b = inst.GustSeen(2, pairs[p].b, 2000.0, pairs[p].height);
      sum[p][0] += a * a;
      sum[p][1] += b * b;
      sum[p][2] += a * b;
    }
  }
  for (size_t p = 0; p < 5; ++p) {
    const double d = pairs[p].apart;
    SCOPED_TRACE("relays " + std::to_string(pairs[p].a) + " " + std::to_string(pairs[p].b) + " at " +
                 std::to_string(pairs[p].height) + " m, " + std::to_string(d) + " m apart");
    EXPECT_NEAR(std::sqrt(sum[p][0] / n), 1.0, 0.1);  // every beam the stated spread
    EXPECT_NEAR(sum[p][2] / std::sqrt(sum[p][0] * sum[p][1]), std::exp(-d / 60.0), 0.12);
  }
}

TEST(SimPhysics, FixedEchoInterferenceBurstsAndPrecipitation) {
  const double f0 = 1800.0;
  // A fixed echo at 120 m slant range on relay 1 only: zero Doppler under a strong wind.
  zx::sim::Instrument mast = Make(std::string(kQuiet) + "profile u 0 10\nfixed_echo 120 0.8 1\n");
  Captured c = Shoot(mast, TonePulse({f0}, 0.04), 1, 1.0);
  EXPECT_NEAR(PeakFrequency(c.left, f0 - 8, f0 + 8), f0, 0.3);
  double centre = 0, e = 0;
  for (size_t k = 0; k < c.left.size(); ++k) {
    centre += static_cast<double>(k) * c.left[k] * c.left[k];
    e += c.left[k] * c.left[k];
  }
  EXPECT_NEAR(centre / e / kRate + c.offset, 2 * 120 / kC15 + 0.02, 0.001);
  Captured other = Shoot(mast, TonePulse({f0}, 0.04), 0, 1.0);
  EXPECT_EQ(Energy(other.left), 0.0);

  // An intermittent tone: 2 s on, 3 s off, on the listening channels only.
  zx::sim::Instrument hum = Make(std::string(kQuiet) + "tone 1750 0.1 2 3\n");
  Captured on = Shoot(hum, TonePulse({f0}, 0.04), 1, 1.0, 0);       // scene time 0.04 .. 1.04 s
  Captured off = Shoot(hum, TonePulse({f0}, 0.04), 1, 1.0, 2500);   // 2.54 .. 3.54 s
  EXPECT_NEAR(std::sqrt(Energy(on.left) / static_cast<double>(on.left.size())), 0.1, 0.01);
  EXPECT_NEAR(PeakFrequency(on.left, 1745, 1755), 1750, 0.3);
  EXPECT_EQ(Energy(off.left), 0.0);

  // Bursts of 50 ms at 2 per second and 1 V: about a tenth of the time is loud.
  zx::sim::Instrument crackle = Make(std::string(kQuiet) + "burst 0.05 2 1.0\n");
  double loud = 0, total = 0;
  for (int i = 0; i < 20; ++i) {
    Captured b = Shoot(crackle, TonePulse({f0}, 0.04), 0, 1.0, 1000 + i * 2000);
    for (double x : b.right) loud += x != 0 ? 1 : 0;
    total += static_cast<double>(b.right.size());
  }
  EXPECT_GT(loud / total, 0.05);
  EXPECT_LT(loud / total, 0.16);

  // Rain falling at 5 m/s: a broad echo shifted up in the vertical beam, weak in the others.
  zx::sim::Instrument rain = Make(std::string(kQuiet) + "precipitation 0.3 5 0.8\n");
  std::vector<double> sum(2048, 0.0);
  for (int i = 0; i < 6; ++i) {
    Captured r = Shoot(rain, TonePulse({f0}, 0.12), 2, 1.2, 1000 + i * 2000);
    std::vector<double> p = Spectrum(r.right, 8192, 4096);
    for (size_t k = 0; k < p.size(); ++k) sum[k] += p[k];
  }
  const double fall = f0 * (kC15 + 5) / (kC15 - 5);
  EXPECT_NEAR(Centroid(sum, 4096, f0 - 80, f0 + 120), fall, 4.0);
  Captured vertical = Shoot(rain, TonePulse({f0}, 0.12), 2, 1.2, 30000);
  Captured inclined = Shoot(rain, TonePulse({f0}, 0.12), 1, 1.2, 40000);
  EXPECT_LT(Energy(inclined.left), 0.8 * Energy(vertical.right));
}

// A hum is a carrier of its own, not one locked to the sound card's clock. On a receiving
// antenna with no pulse sent and no noise, captures of 1.95 s are demodulated at the scene's
// frequency in chunks of 4096 frames against scene time, so that a tone locked to the clock
// shows the same phase in every chunk of every capture. Every tone has the scene's power (1 %)
// and stays one line within a capture: its frequency within 1 Hz of the scene's, a fifth of the
// finest FFT line a gate is read with (44100 / 8192 = 5.4 Hz), and it runs on continuously into
// a capture that follows 50 ms later (no more phase between the two than 1 Hz off the scene's
// frequency turns it: a phase drawn afresh for each capture would miss that in most of ten
// pairs). A wandering tone's phase at the start of captures 6 s apart is spread round the
// circle: the mean resultant length of 40 of them below 0.35 (40 independent phases give 0.14
// on average); a locked one's stays put (above 0.99).
TEST(SimPhysics, AToneIsOneLineInACaptureAndItsPhaseWandersBetweenCaptures) {
  struct Case {
    const char* wander;
    bool spread;
  };
  for (const Case& c : {Case{"tone_wander 0.2 5\n", true}, Case{"", false}}) {
    SCOPED_TRACE(c.spread ? "wandering" : "locked");
    const double f0 = 1527.0, level = 0.3;
    const size_t chunk = 4096;
    zx::sim::Instrument inst = Make(std::string(kQuiet) + "tone 1527 0.3\n" + c.wander);
    inst.SceneStartsAt(0);
    inst.RelayWrite(1u << 1);  // relay 1 receiving; no pulse was sent, so no echo
    // Per chunk of a capture of `chunks` chunks from `at_ms`: the complex amplitude at f0
    // against scene time; `power` receives the capture's mean square.
    double power = 0;
    auto capture = [&](int64_t at_ms, size_t chunks) {
      zx::sim::CaptureRequest req;
      req.start_wall_ms = at_ms;
      req.frames = chunks * chunk;
      req.relay = zx::sim::RelayDecode(inst.RelayByte());
      std::vector<double> left, right;
      inst.Render(req, left, right);
      power = Energy(right) / static_cast<double>(right.size());
      std::vector<std::complex<double>> z;
      for (size_t k0 = 0; k0 + chunk <= right.size(); k0 += chunk) {
        std::complex<double> sum = 0;
        for (size_t k = k0; k < k0 + chunk; ++k) {
          const double t = static_cast<double>(at_ms) / 1000.0 + static_cast<double>(k) / kRate;
          sum += right[k] * std::polar(1.0, -2 * M_PI * f0 * std::fmod(t, 1000.0));
        }
        z.push_back(sum);
      }
      return z;
    };
    const double chunk_seconds = static_cast<double>(chunk) / kRate;
    std::complex<double> resultant = 0;
    const int n = 40;
    double worst_offset = 0, worst_jump = 0;
    for (int i = 0; i < n; ++i) {
      const int64_t at = 1000 + i * 6000LL;
      const std::vector<std::complex<double>> z = capture(at, 21);
      SCOPED_TRACE("capture at " + std::to_string(at) + " ms");
      EXPECT_NEAR(std::sqrt(power), level, 0.01 * level);
      for (size_t j = 1; j < z.size(); ++j) {
        const double offset = std::arg(z[j] / z[j - 1]) / (2 * M_PI * chunk_seconds);
        worst_offset = std::max(worst_offset, std::fabs(offset));
      }
      resultant += z.front() / std::abs(z.front());
      if (i % 4 == 0) {
        // A capture from 2 s on, 50 ms after this one ended: its first chunk begins 0.14 s
        // after this one's last.
        const std::vector<std::complex<double>> next = capture(at + 2000, 4);
        const size_t last = z.size() - 1;
        const double gap = 2.0 - static_cast<double>(last) * chunk_seconds;
        const double jump = std::fabs(std::arg(next.front() / z[last]));
        EXPECT_LT(jump, 2 * M_PI * 1.0 * gap);
        worst_jump = std::max(worst_jump, jump);
      }
    }
    const double r = std::abs(resultant) / n;
    std::printf("%s tone: frequency within %.3f Hz of the scene's in a capture, %.3f rad across a 50 ms gap, "
                "mean resultant length of the phases at captures 6 s apart %.3f\n",
                c.spread ? "wandering" : "locked", worst_offset, worst_jump, r);
    EXPECT_LT(worst_offset, 1.0);
    if (c.spread) {
      EXPECT_LT(r, 0.35);
    } else {
      EXPECT_GT(r, 0.99);
    }
  }
}

TEST(SimPhysics, SensorReadingsVaryAsRealOnesDo) {
  zx::sim::Instrument inst = Make("labjack ain 8 -1.0 0.05\nprofile temperature at 0 0 10\n"
                                  "profile temperature at 3600 0 20\n");
  zx::labjack::Device& lj = inst.LabJack();
  double lo = 1e9, hi = -1e9, sum = 0;
  for (int i = 0; i < 200; ++i) {
    long over = 0;
    float volts = 0;
    ASSERT_EQ(lj.AnalogIn(8, 1, over, volts), zx::labjack::kNoError);
    lo = std::min<double>(lo, volts);
    hi = std::max<double>(hi, volts);
    sum += volts;
  }
  EXPECT_NEAR(sum / 200, -1.0, 0.02);
  EXPECT_GT(hi - lo, 0.1);  // enough spread for the level check's default 0.05
  EXPECT_LT(hi - lo, 0.6);
  // The ambient sensor follows the ground temperature as the scene changes it: 10 degC at
  // the first pulse, 15 degC half an hour later.
  auto ambient = [&] {
    double v = 0;
    for (int i = 0; i < 50; ++i) {
      long over = 0;
      float volts = 0;
      lj.AnalogIn(7, 0, over, volts);
      v += volts / 50.0;
    }
    return v;
  };
  zx::ClockConfigure(zx::ClockMode::kSimulated, 0, 0);
  Shoot(inst, TonePulse({2000.0}, 0.04), 0, 0.1, 0);
  const double cold = ambient();
  zx::ClockSleepMs(1800 * 1000);
  const double warm = ambient();
  // The default interpolation: 2.7515 V at 0 degC, 3.0 V at 24.85 degC.
  EXPECT_NEAR(cold, 2.7515 + 10 * 0.25 / 24.85, 0.01);
  EXPECT_NEAR(warm - cold, 5 * 0.25 / 24.85, 0.01);
}

// What the converter delivers through the simulated sound device: the volts rounded to its
// steps and clipped at its full scale, in 16-bit samples or as 24 bits at the top of 32-bit
// containers; the frames not recorded (a capture stopped early) are zero. Captured twice in a
// row, so that the second capture reuses the first one's buffer.
TEST(SimPhysics, CapturesAreRoundedAndClippedAsTheConverterDoes) {
  for (int bytes : {2, 4, 2}) {
    SCOPED_TRACE("bytes " + std::to_string(bytes));
    zx::ClockConfigure(zx::ClockMode::kSimulated, 0, 1'700'000'000'000);
    // The Pt100 tone of 2 V on the left channel at relay 5, clipped: 100 V at the converter.
    zx::sim::Instrument inst = Make("seed 3\nnoise 0\nfloor 0\nrass_noise 0\nrass_radio_hz 0\nfault clipping\n");
    inst.RelayWrite(1u << 5);
    zx::sound::SoundSystem& sound = inst.Sound();
    for (int round = 0; round < 2; ++round) {
      std::unique_ptr<zx::sound::Capture> cap;
      int64_t at = 0;
      ASSERT_EQ(sound.CaptureStart(0, 44100, bytes, 4410, cap, at), zx::sound::kOk);
      zx::ClockSleepMs(50);  // the whole tenth of a second is not waited for
      ASSERT_EQ(cap->Stop(), zx::sound::kOk);
      const size_t recorded = cap->FramesRecorded();
      ASSERT_GT(recorded, 2000u);
      ASSERT_LT(recorded, 4410u);
      const uint8_t* data = static_cast<const uint8_t*>(cap->Data());
      long lo = 0, hi = 0, right = 0, tail = 0;
      for (size_t i = 0; i < 4410; ++i) {
        long left_value = 0, right_value = 0;
        if (bytes == 2) {
          int16_t v[2];
          std::memcpy(v, data + 4 * i, 4);
          left_value = v[0];
          right_value = v[1];
        } else {
          int32_t v[2];
          std::memcpy(v, data + 8 * i, 8);
          EXPECT_EQ(v[0] & 0xFF, 0);
          left_value = v[0] / 256;
          right_value = v[1] / 256;
        }
        if (i >= recorded) {
          tail += std::labs(left_value) + std::labs(right_value);
          continue;
        }
        lo = std::min(lo, left_value);
        hi = std::max(hi, left_value);
        right += std::labs(right_value);
      }
      EXPECT_EQ(hi, bytes == 2 ? 32767 : 8388607);
      EXPECT_EQ(lo, bytes == 2 ? -32768 : -8388608);
      EXPECT_EQ(right, 0);  // nothing on the radio channel of a scene without RASS
      EXPECT_EQ(tail, 0);
      cap->Close();
    }
  }
}

// The radio receiver's crystal level as the service sees it: each sampling is the mean of ten
// readings taken within moments, a few dozen samplings per five-minute interval, and the
// interval's level check wants their range to reach 0.05 V. A level that wanders slowly keeps
// that range through the averaging in every interval; one that only jitters from reading to
// reading loses most of it (0.05 V rms becomes 0.016 V, a range of about 0.06 V).
TEST(SimPhysics, AWanderingLevelSurvivesTheMeanOfTenReadings) {
  struct Case {
    const char* line;
    double least_range;  // V, the smallest range over the intervals, at least
    double most_range;   // V, the smallest range over the intervals, at most
  };
  const Case cases[] = {{"labjack ain 8 -1.0 0.1 60\n", 0.08, 1.0}, {"labjack ain 8 -1.0 0.05\n", 0.0, 0.06}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    zx::ClockConfigure(zx::ClockMode::kSimulated, 0, 0);
    zx::sim::Instrument inst = Make(c.line);
    zx::labjack::Device& lj = inst.LabJack();
    double least = 1e9, sum = 0;
    int n = 0;
    for (int interval = 0; interval < 40; ++interval) {
      double lo = 1e9, hi = -1e9;
      for (int sampling = 0; sampling < 20; ++sampling) {  // one every 15 s
        double mean = 0;
        for (int i = 0; i < 10; ++i) {
          long over = 0;
          float volts = 0;
          ASSERT_EQ(lj.AnalogIn(8, 1, over, volts), zx::labjack::kNoError);
          mean += volts / 10.0;
        }
        lo = std::min(lo, mean);
        hi = std::max(hi, mean);
        sum += mean;
        ++n;
        zx::ClockSleepMs(15000);
      }
      least = std::min(least, hi - lo);
    }
    EXPECT_NEAR(sum / n, -1.0, 0.05);
    EXPECT_GE(least, c.least_range);
    EXPECT_LE(least, c.most_range);
  }
}

}  // namespace

// The process-wide simulator's atmosphere runs from the clock's start, not from the first
// pulse: whatever simulated time the service spends before it measures is scene time too,
// so a block stamped at start + T holds the scene as it was up to T.
TEST(SimPhysics, TheServiceSceneRunsFromTheClockStart) {
  const int64_t start = 1'700'000'000'000;
  zx::ClockConfigure(zx::ClockMode::kSimulated, 0, start);
  zx::ClockSleepMs(7000);  // a service starting up
  zx::sim::Instrument& inst = zx::sim::InstrumentInUse();
  EXPECT_DOUBLE_EQ(inst.SceneSecondsNow(), 7.0);
  Shoot(inst, TonePulse({2000.0}, 0.04), 0, 0.1, start + 9000);
  zx::ClockSleepMs(3000);
  EXPECT_DOUBLE_EQ(inst.SceneSecondsNow(), 10.0);
}

// A card with output latency: the playback is done when the card has taken the last frame,
// and the sound leaves the loudspeaker the latency later. The default card (a USB codec) runs
// 24 ms behind, a card named in the scene not at all unless the scene says so. Measured as
// the service does, from the playback's end to the capture: silence after the pulse as long
// as the latency puts the echo where a card without latency would.
TEST(SimPhysics, TheDefaultCardSoundsItsOutputLate) {
  const std::string layer = std::string(kQuiet) + "profile echo 0 0 100 0 100.001 1 101 1 101.001 0\n"
                                                  "profile sigma 0 0\n";
  struct Case {
    const char* devices;
    double delay;    // s, the card's latency
    double silence;  // s after the pulse in the played buffer
  } cases[] = {{"", 0.024, 0.024},
               {"", 0.024, 0.0},
               {"device out Realtek HD Audio\n", 0.0, 0.0},
               {"device out Realtek HD Audio\noutput_delay 0.05\n", 0.05, 0.05}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.devices) + " silence " + std::to_string(c.silence));
    zx::sim::Instrument inst = Make(layer + c.devices);
    EXPECT_DOUBLE_EQ(inst.scene().output_delay, c.delay);
    zx::ClockConfigure(zx::ClockMode::kSimulated, 0, 1'700'000'000'000);
    auto pulse = TonePulse({2000.0}, 0.04);
    pulse.resize(pulse.size() + static_cast<size_t>(2 * c.silence * kRate), 0);
    inst.RelayWrite(0x44);
    std::unique_ptr<zx::sound::Playback> play;
    ASSERT_EQ(inst.Sound().PlayStart(0, pulse.data(), pulse.size() / 2, play), zx::sound::kOk);
    while (!play->Done()) zx::ClockSleepMs(1);
    const int64_t played = zx::ClockWallMs();
    inst.RelayWrite(0x04);
    std::unique_ptr<zx::sound::Capture> cap;
    int64_t start = 0;
    ASSERT_EQ(inst.Sound().CaptureStart(0, 44100, 2, 44100, cap, start), zx::sound::kOk);
    zx::ClockSleepMs(1000);
    ASSERT_TRUE(cap->Done());
    cap->Stop();
    const int16_t* d = static_cast<const int16_t*>(cap->Data());
    double centre = 0, e = 0;
    for (size_t i = 0; i < cap->FramesRecorded(); ++i) {
      const double x = d[2 * i + 1];
      centre += static_cast<double>(i) * x * x;
      e += x * x;
    }
    ASSERT_GT(e, 0);
    // The layer at 100.5 m answers the pulse's middle 2 h / c after it left, which is 20 ms
    // before the pulse's end, the latency after it was played.
    const double heard = centre / e / kRate + static_cast<double>(start - played) / 1000.0;
    EXPECT_NEAR(heard, 2 * 100.5 / kC15 - 0.02 + c.delay - c.silence, 0.0015);
  }
}

}  // namespace physics_test
