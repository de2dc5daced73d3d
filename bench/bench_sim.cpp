// Rendering speed of the instrument simulator: the noise capture and the echo capture of one
// beam as the measuring service takes them, for an inclined, a vertical and the RASS antenna.
// The counter "sim_s_per_s" is simulated capture seconds per wall second; real time is 1.
// At simulator speed 0 this rate bounds how fast any end-to-end test can measure.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "sim/tests/tone_pulse.h"
#include "sim/instrument.h"

namespace {

constexpr double kRate = 44100.0;

// The measuring service's tone pulse, then 24 ms of silence (the default simulated card).
std::vector<int16_t> TonePulse(const std::vector<double>& freqs, const std::vector<double>& seconds, double vol) {
  std::vector<int16_t> frames = sim_test::TonePulse(freqs, seconds, vol);
  frames.resize(frames.size() + 2 * static_cast<size_t>(0.024 * kRate), 0);
  return frames;
}

// The RASS chirp over +/-10 K around the matching tone, tapered.
std::vector<int16_t> Chirp(double f0, double f1, double seconds) {
  long n = static_cast<long>(seconds * kRate + 0.5);
  std::vector<int16_t> frames;
  for (long i = 0; i < n; ++i) {
    double w = (n / 4 < i && i < 3 * n / 4) ? 1.0 : 0.5 - 0.5 * std::cos(4 * M_PI * i / n);
    double v = w * std::sin((2 * M_PI * f0 + 2 * M_PI * (f1 - f0) * i / n) * i / kRate) * 32767;
    frames.push_back(static_cast<int16_t>(std::lround(v)));
    frames.push_back(static_cast<int16_t>(std::lround(v)));
  }
  return frames;
}

// The atmosphere of the end-to-end tests: wind growing with height, echoes fading, RASS.
const char* kScene =
    "seed 1203\nground_temperature 12\nnoise 0.01\nfloor 0.0005\ncell 1.0\nmax_range 3000\n"
    "profile u 0 3.0 300 5\nprofile v 0 3.0\nprofile w 0 0.1\nprofile sigma 0 0.3\n"
    "profile echo 0 0.8 100 0.6 200 0.4 300 0.2 600 0.05 1500 0.01\n"
    "profile temperature 0 12.0 100 11.0 150 13.0 300 12.0\n"
    "rass_radio_hz 1.29e9\nrass_noise 0.003\nprofile rass 0 0.03 300 0.02 600 0.01\n";

struct Beam {
  int relay;
  int tones;
  double max_height;  // m; the capture covers it and half a step
};

// Arguments: 0 inclined antenna at the default heights (30..210 m, one tone), 1 the same with
// three tones up to 990 m, 2 the vertical antenna at the default heights, 3 the RASS antenna.
const Beam kBeams[] = {{0, 1, 210.0}, {0, 3, 990.0}, {2, 1, 210.0}, {5, 1, 210.0}};

// Second argument: 1 the beams' own width (the default), 0 line beams, the rendering without
// the spread of directions within a beam, as the peer in the same run.
void BM_SimBeam(benchmark::State& state) {
  const Beam& beam = kBeams[state.range(0)];
  zx::sim::Scene scene;
  std::string error;
  const std::string text = std::string(kScene) + (state.range(1) != 0 ? "beam_width auto\n" : "beam_width 0\n");
  if (!zx::sim::SceneParse(text, scene, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  zx::sim::Instrument inst(scene);
  const double c = scene.SoundSpeedAt(0), step = 20.0;
  std::vector<int16_t> pulse;
  double zmin = 1.0;
  if (beam.relay == 5) {
    const double f = 1.29e9 * 2.0 / 299792458.0 * c, s = 35.0;
    pulse = Chirp(f - s, f + s, 30.0 / c);
    zmin = 2.0;
  } else {
    std::vector<double> freqs, secs;
    for (int t = 0; t < beam.tones; ++t) {
      const double f = 1502.0 + 400.0 * t;
      const double z = beam.relay == 2 ? 0.0 : std::asin(c / f * 0.25 / scene.speaker_distance);
      freqs.push_back(f);
      secs.push_back(2 * step / c / std::cos(z));
      zmin = std::min(zmin, std::cos(z));
    }
    pulse = TonePulse(freqs, secs, 1.0);
  }
  const double echo_seconds = (step * 0.5 + beam.max_height) * (2.0 / zmin) / c;
  zx::sim::CaptureRequest noise, echo;
  noise.relay.relay = echo.relay.relay = beam.relay;
  noise.frames = static_cast<size_t>(2 * 8192);
  echo.frames = static_cast<size_t>(echo_seconds * kRate);
  std::vector<double> left, right;
  int64_t now = 0;
  double simulated = 0;
  for (auto _ : state) {
    noise.start_wall_ms = now;
    inst.Render(noise, left, right);
    benchmark::DoNotOptimize(left.data());
    now += 400;
    inst.RelayWrite(static_cast<uint8_t>((1u << beam.relay) | 0x40));
    inst.PulseStarted(pulse.data(), pulse.size() / 2, now);
    now += static_cast<int64_t>(pulse.size() / 2 * 1000 / kRate) + 1;
    inst.RelayWrite(static_cast<uint8_t>(1u << beam.relay));
    echo.start_wall_ms = now;
    inst.Render(echo, left, right);
    benchmark::DoNotOptimize(right.data());
    now += static_cast<int64_t>(echo_seconds * 1000) + 1000;
    simulated += static_cast<double>(noise.frames + echo.frames) / kRate;
  }
  state.counters["sim_s_per_s"] = benchmark::Counter(simulated, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimBeam)->ArgsProduct({{0, 1, 2, 3}, {1, 0}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
