// Rendering speed of the instrument simulator: the noise capture and the echo capture of one
// beam as the measuring service takes them, for an inclined, a vertical and the RASS antenna.
// The counter "sim_s_per_s" is simulated capture seconds per wall second; real time is 1.
// At simulator speed 0 this rate bounds how fast any end-to-end test can measure.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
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

// A whole beam cycle of the default scene with the service's default settings (gates from
// 30 to 210 m in steps of 20 m, noise height 270 m, one tone of 1502 Hz, the RASS at 2929 Hz),
// through the simulated sound devices as the service uses them, on the simulated clock at full
// speed: for each beam the echo wait, the noise capture of 2 x 8192 frames, the pulse and the
// echo capture. The counter "sim_min_per_s" is simulated minutes per wall second of the
// simulator alone; the service's own work (its FFTs, its evaluation) comes on top. A capture
// is started, waited out on the clock and stopped, so that its buffer is filled and read as
// the service's are: every capture's buffer, not only the rendering.
// Argument 1: the allocator maps every large block afresh (its mapping threshold held at
// 128 KiB), as it does in a process whose allocations happened to leave the threshold there:
// a simulator that allocated its capture buffers per capture zeroed and faulted them in every
// time in that state, and ran at a fraction of its speed. Kept buffers make both states alike.
void BM_SimDefaultCycle(benchmark::State& state) {
  if (state.range(0) != 0) mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  zx::ClockConfigure(zx::ClockMode::kSimulated, 0, 1'700'000'000'000);
  zx::sim::Scene scene;
  std::string error;
  if (!zx::sim::SceneParse(zx::sim::DefaultSceneText(), scene, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  zx::sim::Instrument inst(scene);
  zx::sound::SoundSystem& sound = inst.Sound();
  const double c = scene.SoundSpeedAt(0), step = 20.0, min_height = 30.0, max_height = 210.0, noise = 270.0;
  const double tone = 1502.0, rass_tone = 2929.0;
  struct Antenna {
    int relay;
    double zenith;  // rad
    std::vector<int16_t> pulse;
  };
  std::vector<Antenna> cycle;
  for (int relay : {0, 3, 1, 4, 2, 5}) {  // the service's beam order
    Antenna a;
    a.relay = relay;
    a.zenith = relay == 2 || relay == 5 ? 0.0 : std::asin(c / tone * 0.25 / scene.speaker_distance);
    const double p = std::min(2 * min_height, 2 * step);
    if (relay == 5) {
      a.pulse = Chirp(rass_tone - 35.0, rass_tone + 35.0, std::min(min_height, 2 * step) / c);
    } else {
      a.pulse = TonePulse({tone}, {p / c / std::cos(a.zenith)}, 1.0);
    }
    cycle.push_back(std::move(a));
  }
  const int64_t started = zx::ClockNowMs();
  auto capture = [&](size_t frames) {
    std::unique_ptr<zx::sound::Capture> cap;
    int64_t at = 0;
    if (sound.CaptureStart(0, 44100, 2, frames, cap, at) != zx::sound::kOk) return false;
    zx::ClockSleepMs(static_cast<int64_t>(std::ceil(frames * 1000.0 / kRate)));
    cap->Stop();
    benchmark::DoNotOptimize(cap->Data());
    cap->Close();
    return true;
  };
  for (auto _ : state) {
    bool first = true;
    for (const Antenna& a : cycle) {
      const double z = a.relay == 5 ? 2.0 : std::cos(a.zenith);
      int64_t wait = static_cast<int64_t>(2.0 * (noise - max_height) * 1000 / (z * c));
      if (first) wait = std::max<int64_t>(wait, 1000);
      first = false;
      zx::ClockSleepMs(wait);
      inst.RelayWrite(static_cast<uint8_t>(1u << a.relay));
      if (!capture(2 * 8192)) {
        state.SkipWithError("no capture");
        return;
      }
      inst.RelayWrite(static_cast<uint8_t>((1u << a.relay) | 0x40));
      std::unique_ptr<zx::sound::Playback> play;
      sound.PlayStart(0, a.pulse.data(), a.pulse.size() / 2, play);
      zx::ClockSleepMs(static_cast<int64_t>(std::ceil(a.pulse.size() / 2 * 1000.0 / kRate)));
      inst.RelayWrite(static_cast<uint8_t>(1u << a.relay));
      const double slant = a.relay == 5 ? 1.0 : 2.0 / std::cos(a.zenith);  // the radio path is instant
      if (!capture(static_cast<size_t>((step * 0.5 + max_height) * slant / c * kRate))) {
        state.SkipWithError("no capture");
        return;
      }
    }
  }
  const double simulated_min = static_cast<double>(zx::ClockNowMs() - started) / 60000.0;
  state.counters["sim_min_per_s"] = benchmark::Counter(simulated_min, benchmark::Counter::kIsRate);
}
// The mapped state last: once set, the threshold stays for the rest of the process.
BENCHMARK(BM_SimDefaultCycle)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
