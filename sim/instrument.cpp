#include "sim/instrument.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock/clock.h"

namespace zx::sim {
namespace {

constexpr double kPlayRate = 44100.0;
constexpr double kVolts16 = 3276.7;      // 16-bit units per volt
constexpr double kVolts32 = 2.1474181e8;  // 32-bit container units per volt
constexpr double kDeg = M_PI / 180.0;

// A sample written into the capture's bytes as one store of its own type (the machine's byte
// order, each sample at its natural alignment in the buffer: the sanitizer build checks that).
template <class T>
void StoreSample(uint8_t* at, T value) {
  typedef T __attribute__((may_alias)) Aliased;
  *reinterpret_cast<Aliased*>(at) = value;
}

// v within lo..hi, by value (see RenderCapture).
double Clip(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

// One stretch of the pulse with one tone (one beam direction for a phased array).
struct Segment {
  size_t begin = 0, end = 0;  // frames of the pulse buffer
  double frequency = 0;       // Hz, 0 when unknown (vertical antennas do not need it)
};

// Splits a pulse into its tones by the local frequency of the right channel: over a short
// window, x[k-1] + x[k+1] = 2 cos(w) x[k] in the least-squares sense. (The left channel may
// run a sample ahead on some cards, so it is not used.)
struct LocalTone {
  std::vector<double> cross, power;  // prefix sums of x[k] (x[k-1] + x[k+1]) and x[k]^2
  std::vector<double> frequency;     // per frame, -1 where too quiet to tell
};

// The result lives in this thread's buffers until its next call: a fresh set per capture cost
// the sanitizer build new pages (its freed memory is held back) for every pulse.
const LocalTone& LocalFrequencies(const std::vector<int16_t>& frames) {
  const size_t n = frames.size() / 2;
  const size_t half = 16;
  thread_local LocalTone t;
  t.cross.assign(n + 1, 0.0);
  t.power.assign(n + 1, 0.0);
  for (size_t k = 0; k < n; ++k) {
    double x = frames[2 * k + 1];
    double prev = k > 0 ? frames[2 * k - 1] : 0.0, next = k + 1 < n ? frames[2 * k + 3] : 0.0;
    t.cross[k + 1] = t.cross[k] + x * (prev + next);
    t.power[k + 1] = t.power[k] + x * x;
  }
  t.frequency.assign(n, -1.0);
  for (size_t i = 0; i < n; ++i) {
    size_t a = i >= half ? i - half : 0, b = std::min(n, i + half + 1);
    double den = 2.0 * (t.power[b] - t.power[a]);
    if (den < 2.0 * 64.0 * static_cast<double>(b - a)) continue;
    double c = std::clamp((t.cross[b] - t.cross[a]) / den, -1.0, 1.0);
    t.frequency[i] = std::acos(c) * kPlayRate / (2 * M_PI);
  }
  return t;
}

std::vector<Segment> SplitByTone(const std::vector<int16_t>& frames) {
  const size_t n = frames.size() / 2;
  const LocalTone& tone = LocalFrequencies(frames);
  const std::vector<double>& smooth = tone.frequency;
  const std::vector<double>& cross = tone.cross;
  const std::vector<double>& power = tone.power;
  std::vector<Segment> out;
  double sum = 0;
  int count = 0;
  for (size_t i = 0; i < n; ++i) {
    if (smooth[i] < 0) {
      if (!out.empty()) out.back().end = i + 1;
      continue;
    }
    if (out.empty() || count == 0 || std::fabs(smooth[i] - sum / count) > 30.0) {
      out.push_back({i, i + 1, 0});
      sum = 0;
      count = 0;
    }
    sum += smooth[i];
    ++count;
    out.back().end = i + 1;
  }
  // The quick envelope edges can look like tones of their own: short pieces join a neighbour.
  std::vector<Segment> merged;
  for (const Segment& seg : out) {
    if (!merged.empty() && seg.end - seg.begin < 256) {
      merged.back().end = seg.end;
    } else if (!merged.empty() && merged.back().end - merged.back().begin < 256) {
      merged.back().end = seg.end;
    } else {
      merged.push_back(seg);
    }
  }
  // Each tone's frequency from all of its samples.
  for (Segment& seg : merged) {
    double den = 2.0 * (power[seg.end] - power[seg.begin]);
    if (den <= 0) continue;
    double c = std::clamp((cross[seg.end] - cross[seg.begin]) / den, -1.0, 1.0);
    seg.frequency = std::acos(c) * kPlayRate / (2 * M_PI);
  }
  merged.erase(std::remove_if(merged.begin(), merged.end(), [](const Segment& s) { return s.frequency <= 0; }),
               merged.end());
  return merged;
}

// The ambient voltage the LabJack's default interpolation (2.7515 V 0 degC, 3.0 V 24.85 degC,
// 3.2515 V 50 degC) turns into the temperature t.
double AmbientVolts(double t) {
  auto temp = [](double v) {
    const double x[3] = {2.7515, 3.0, 3.2515}, y[3] = {0.0, 24.85, 50.0};
    double s = 0;
    for (int i = 0; i < 3; ++i) {
      double term = y[i];
      for (int j = 0; j < 3; ++j) {
        if (j != i) term *= (v - x[j]) / (x[i] - x[j]);
      }
      s += term;
    }
    return s;
  };
  double lo = 1.0, hi = 5.0;
  for (int i = 0; i < 60; ++i) {
    double mid = 0.5 * (lo + hi);
    (temp(mid) < t ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

// ---- sound devices ----

class SimPlayback : public sound::Playback {
 public:
  SimPlayback(int64_t start, size_t frames)
      : end_ms_(start + static_cast<int64_t>(std::ceil(frames * 1000.0 / kPlayRate))) {}
  bool Done() override { return reset_ || ClockWallMs() >= end_ms_; }
  int Reset() override {
    reset_ = true;
    return sound::kOk;
  }
  int Close() override { return Done() ? sound::kOk : sound::kStillPlaying; }

 private:
  int64_t end_ms_;
  bool reset_ = false;
};

class SimCapture : public sound::Capture {
 public:
  SimCapture(Instrument& inst, CaptureRequest req, int bytes)
      : inst_(inst), req_(req), bytes_(bytes),
        end_ms_(req.start_wall_ms + static_cast<int64_t>(std::ceil(req.frames * 1000.0 / req.rate))) {}
  ~SimCapture() override { inst_.ReturnCaptureBuffer(std::move(data_)); }
  bool Done() override { return stopped_ ? recorded_ == req_.frames : ClockWallMs() >= end_ms_; }
  int Reset() override { return Stop(); }
  int Stop() override {
    if (stopped_) return sound::kOk;
    stopped_ = true;
    int64_t now = ClockWallMs();
    if (now >= end_ms_) {
      recorded_ = req_.frames;
    } else {
      double got = static_cast<double>(now - req_.start_wall_ms) * req_.rate / 1000.0;
      recorded_ = std::min(req_.frames, static_cast<size_t>(std::max(0.0, got)));
    }
    Fill();
    return sound::kOk;
  }
  size_t FramesRecorded() override { return recorded_; }
  const void* Data() override { return data_.data(); }
  int BytesPerSample() override { return bytes_; }
  int Close() override {
    Stop();
    return sound::kOk;
  }

 private:
  void Fill() { inst_.RenderCapture(req_, bytes_, recorded_, data_); }

  Instrument& inst_;
  CaptureRequest req_;
  int bytes_;
  int64_t end_ms_;
  bool stopped_ = false;
  size_t recorded_ = 0;
  std::vector<uint8_t> data_;  // a buffer of the instrument's, handed back when done
};

struct SimLine {
  int destination, source;
  sound::LineType type;
  const char* name;
  bool selector;
};

// Speakers with wave, line-in and CD sources; recording with microphone and line-in.
const SimLine kSimLines[] = {
    {0, -1, sound::LineType::kSpeakers, "Speakers", false},
    {0, 0, sound::LineType::kWaveOut, "Wave", false},
    {0, 1, sound::LineType::kLineIn, "Line In", false},
    {0, 2, sound::LineType::kOtherSource, "CD Audio", false},
    {1, -1, sound::LineType::kWaveIn, "Recording", true},
    {1, 0, sound::LineType::kOtherSource, "Microphone", false},
    {1, 1, sound::LineType::kLineIn, "Line In", false},
};

class SimSound : public sound::SoundSystem {
 public:
  explicit SimSound(Instrument& inst) : inst_(inst) {}

  int InputCount() override { return Count(inst_.scene().inputs); }
  int InputCaps(int index, sound::DeviceCaps& caps) override {
    return Caps(inst_.scene().inputs, index, caps);
  }
  int OutputCount() override { return Count(inst_.scene().outputs); }
  int OutputCaps(int index, sound::DeviceCaps& caps) override {
    return Caps(inst_.scene().outputs, index, caps);
  }

  int PlayStart(int device, const int16_t* frames, size_t count,
                std::unique_ptr<sound::Playback>& out) override {
    if (device < 0 || device >= OutputCount()) return sound::kBadDeviceId;
    if (frames == nullptr && count > 0) return sound::kInvalidParam;
    // The card is done with the buffer when it has taken the last frame; the sound leaves
    // the output the card's latency later.
    const int64_t start = ClockWallMs();
    inst_.PulseStarted(frames, count, start + std::llround(inst_.scene().output_delay * 1000.0));
    out = std::make_unique<SimPlayback>(start, count);
    return sound::kOk;
  }

  int CaptureStart(int device, int rate, int bytes_per_sample, size_t frames,
                   std::unique_ptr<sound::Capture>& out, int64_t& start_wall_ms) override {
    if (device < 0 || device >= InputCount()) return sound::kBadDeviceId;
    if (rate <= 0 || rate > 192000 || (bytes_per_sample != 2 && bytes_per_sample != 4)) {
      return sound::kBadFormat;
    }
    if (frames > 100u * 1000u * 1000u) return sound::kNoMem;
    CaptureRequest req;
    req.rate = rate;
    req.frames = frames;
    req.relay = RelayDecode(inst_.RelayByte());
    req.start_wall_ms = start_wall_ms = ClockWallMs();
    out = std::make_unique<SimCapture>(inst_, req, bytes_per_sample);
    return sound::kOk;
  }

  int MixerCount() override { return Count(inst_.scene().mixers); }
  int MixerCapsOf(int mixer, sound::MixerCaps& caps) override {
    if (mixer < 0 || mixer >= MixerCount()) return sound::kBadDeviceId;
    caps.name = inst_.scene().mixers[static_cast<size_t>(mixer)];
    caps.destinations = 2;
    return sound::kOk;
  }
  int MixerConnections(int mixer, int destination, int& count) override {
    if (mixer < 0 || mixer >= MixerCount()) return sound::kBadDeviceId;
    if (destination < 0 || destination > 1) return sound::kInvalidParam;
    count = destination == 0 ? 3 : 2;
    return sound::kOk;
  }
  int MixerLineInfo(int mixer, int destination, int source, sound::MixerLine& line) override {
    if (mixer < 0 || mixer >= MixerCount()) return sound::kBadDeviceId;
    for (const SimLine& l : kSimLines) {
      if (l.destination != destination || l.source != source) continue;
      line = {};
      line.destination = destination;
      line.source = source;
      line.type = l.type;
      line.name = l.name;
      line.channels = 2;
      int id = 0;
      if (l.selector) {
        line.controls.push_back({id++, sound::ControlKind::kSelector, "Recording Source", 0, 1, 2});
      } else {
        line.controls.push_back({id++, sound::ControlKind::kMute, "Mute", 0, 1, 0});
      }
      line.controls.push_back({id++, sound::ControlKind::kVolume, "Volume", 0, 65535, 0});
      return sound::kOk;
    }
    return sound::kInvalidParam;
  }
  int MixerSet(int mixer, const sound::MixerLine& line, const sound::MixerControl& control,
               const std::vector<int32_t>& values) override {
    if (mixer < 0 || mixer >= MixerCount()) return sound::kBadDeviceId;
    inst_.MixerStore(std::to_string(line.destination) + "/" + std::to_string(line.source) + "/" +
                         control.name,
                     values);
    return sound::kOk;
  }

 private:
  int Count(const std::vector<std::string>& list) {
    return inst_.scene().no_devices ? 0 : static_cast<int>(list.size());
  }
  int Caps(const std::vector<std::string>& list, int index, sound::DeviceCaps& caps) {
    if (index < 0 || index >= Count(list)) return sound::kBadDeviceId;
    caps.name = list[static_cast<size_t>(index)];
    caps.formats = sound::kFmt44M16 | sound::kFmt44S16 | sound::kFmt48M16 | sound::kFmt48S16;
    return sound::kOk;
  }

  Instrument& inst_;
};

// ---- LabJack ----

class SimLabJack : public labjack::Device {
 public:
  explicit SimLabJack(Instrument& inst)
      : inst_(inst), counter_reset_ms_(ClockWallMs()), rng_(inst.scene().seed ^ 0x5EED5EED5EEDull) {}

  long AnalogIn(long channel, long gain, long& over_voltage, float& volts) override {
    if (channel < 0 || channel > 11) return labjack::kBadChannel;
    if (gain < 0 || gain > 7 || (channel < 8 && gain != 0)) return labjack::kBadGain;
    const Scene& s = inst_.scene();
    double v = 0;
    const double ground = s.TemperatureAt(0, inst_.SceneSecondsNow());
    std::lock_guard<std::mutex> lock(mu_);
    // Every reading carries a little noise, as a real converter's does; a channel given
    // with its own spread (the RASS crystal level) wanders by that.
    double sd = s.sensor_noise;
    if (auto it = s.analog_in.find(static_cast<int>(channel)); it != s.analog_in.end()) {
      v = it->second;
      if (auto n = s.analog_noise.find(static_cast<int>(channel)); n != s.analog_noise.end()) sd = n->second;
      if (auto t = s.analog_wander.find(static_cast<int>(channel)); t != s.analog_wander.end()) {
        v += sd * Wander(static_cast<int>(channel), t->second);
        sd = 0;
      }
    } else if (channel >= 4 && channel <= 7) {
      v = AmbientVolts(ground);  // the temperature sensors
    }
    v += sd * rng_.Normal();
    over_voltage = std::fabs(v) > 10.0 ? 1 : 0;
    volts = static_cast<float>(std::clamp(v, -10.0, 10.0));
    return labjack::kNoError;
  }

  long DigitalIn(long channel, long read_d, long& state) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (read_d != 0) {
      if (channel < 0 || channel > 15) return labjack::kBadChannel;
      state = (d_out_ >> channel) & 1;
      return labjack::kNoError;
    }
    if (channel < 0 || channel > 3) return labjack::kBadChannel;
    if ((io_dir_ >> channel) & 1) {
      state = (io_out_ >> channel) & 1;
    } else {
      auto it = inst_.scene().io_in.find(static_cast<int>(channel));
      state = it == inst_.scene().io_in.end() ? 0 : it->second;
    }
    return labjack::kNoError;
  }

  long DigitalOut(long channel, long write_d, long state) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (write_d != 0) {
      if (channel < 0 || channel > 15) return labjack::kBadChannel;
      long old = d_out_;
      d_dir_ |= 1L << channel;
      d_out_ = state ? (d_out_ | (1L << channel)) : (d_out_ & ~(1L << channel));
      RelaysFollow(old);
    } else {
      if (channel < 0 || channel > 3) return labjack::kBadChannel;
      io_dir_ |= 1L << channel;
      io_out_ = state ? (io_out_ | (1L << channel)) : (io_out_ & ~(1L << channel));
    }
    return labjack::kNoError;
  }

  long DigitalIO(long& tris_d, long tris_io, long& state_d, long& state_io, long update,
                 long& output_d) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (update != 0) {
      long old = d_out_;
      d_dir_ = tris_d & 0xFFFF;
      d_out_ = (d_out_ & ~d_dir_) | (state_d & d_dir_);
      io_dir_ = tris_io & 0xF;
      io_out_ = (io_out_ & ~io_dir_) | (state_io & io_dir_);
      RelaysFollow(old);
    } else {
      tris_d = d_dir_;
      state_d = d_out_;
      long io = io_out_ & io_dir_;
      for (auto [line, high] : inst_.scene().io_in) {
        if (high && !((io_dir_ >> line) & 1)) io |= 1L << line;
      }
      state_io = io;
    }
    output_d = d_out_;
    return labjack::kNoError;
  }

  long Count(long reset, double& count, double& ms) override {
    std::lock_guard<std::mutex> lock(mu_);
    int64_t now = ClockWallMs();
    count = std::floor(inst_.scene().counter_rate * static_cast<double>(now - counter_reset_ms_) / 1000.0);
    ms = static_cast<double>(now);
    if (reset != 0) counter_reset_ms_ = now;
    return labjack::kNoError;
  }

 private:
  // Lines D1..D6 drive relays 0..5 and D7 the transmit relay, as the port's bits do.
  void RelaysFollow(long old) {
    if (((old ^ d_out_) & 0xFE) == 0) return;
    uint8_t b = static_cast<uint8_t>(((d_out_ >> 1) & 0x3F) | ((d_out_ & 0x80) ? 0x40 : 0));
    inst_.RelayWrite(b);
  }

  // A slowly wandering reading, normalised: a first-order process of time scale tau on the
  // clock, started from its stationary distribution at the first reading.
  double Wander(int channel, double tau) {
    const int64_t now = ClockWallMs();
    auto [it, fresh] = wander_.try_emplace(channel, WanderState{rng_.Normal(), now});
    if (fresh) return it->second.value;
    const double dt = std::max<int64_t>(0, now - it->second.at_ms) / 1000.0;
    const double keep = std::exp(-dt / tau);
    it->second.value = keep * it->second.value + std::sqrt(1.0 - keep * keep) * rng_.Normal();
    it->second.at_ms = now;
    return it->second.value;
  }

  struct WanderState {
    double value;
    int64_t at_ms;
  };

  Instrument& inst_;
  std::mutex mu_;  // the line states; the measurement and heating may call from two threads
  std::map<int, WanderState> wander_;  // per channel that wanders
  long d_dir_ = 0, d_out_ = 0, io_dir_ = 0, io_out_ = 0;
  int64_t counter_reset_ms_;
  FastRandom rng_;
};

class SimPort : public sound::RelayPort {
 public:
  explicit SimPort(Instrument& inst) : inst_(inst) {}
  int Write(uint8_t value) override {
    inst_.RelayWrite(value);
    return sound::kOk;
  }

 private:
  Instrument& inst_;
};

}  // namespace

namespace {

// 65536 normal values, made once from a fixed stream and scaled to mean 0 and variance 1.
const std::vector<double>& NormalTable() {
  static const std::vector<double> table = [] {
    std::vector<double> t(65536);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    auto next = [&x] {  // splitmix64
      uint64_t z = (x += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      return z ^ (z >> 31);
    };
    for (size_t i = 0; i < t.size(); i += 2) {
      double u1 = (static_cast<double>(next() >> 11) + 0.5) * (1.0 / 9007199254740992.0);
      double u2 = static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0);
      double r = std::sqrt(-2.0 * std::log(u1));
      t[i] = r * std::cos(2 * M_PI * u2);
      t[i + 1] = r * std::sin(2 * M_PI * u2);
    }
    double mean = 0, square = 0;
    for (double v : t) mean += v;
    mean /= static_cast<double>(t.size());
    for (double& v : t) {
      v -= mean;
      square += v * v;
    }
    const double scale = 1.0 / std::sqrt(square / static_cast<double>(t.size()));
    for (double& v : t) v *= scale;
    return t;
  }();
  return table;
}

}  // namespace

FastRandom::FastRandom(uint64_t seed) {
  uint64_t x = seed;
  for (uint64_t& word : s_) {  // splitmix64 spreads any seed over the whole state
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    word = z ^ (z >> 31);
  }
  NormalTable();
}

double FastRandom::Normal() {
  if (left_ == 0) {
    bits_ = Next();
    left_ = 4;
  }
  const double v = NormalTable()[bits_ & 0xFFFF];
  bits_ >>= 16;
  --left_;
  return v;
}

void FastRandom::AddNormal(double* out, size_t n, double scale) {
  if (scale == 0) return;
  const double* table = NormalTable().data();
  // Next()'s step on a copy of the state in scalars: in the sanitizer build the member array
  // was loaded, stored and checked eight times per draw. The same draws, in the same order.
  uint64_t s0 = s_[0], s1 = s_[1], s2 = s_[2], s3 = s_[3];
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const uint64_t b = Rotl(s1 * 5, 7) * 9;
    const uint64_t t = s1 << 17;
    s2 ^= s0;
    s3 ^= s1;
    s1 ^= s2;
    s0 ^= s3;
    s2 ^= t;
    s3 = Rotl(s3, 45);
    out[i] += scale * table[b & 0xFFFF];
    out[i + 1] += scale * table[(b >> 16) & 0xFFFF];
    out[i + 2] += scale * table[(b >> 32) & 0xFFFF];
    out[i + 3] += scale * table[b >> 48];
  }
  s_[0] = s0;
  s_[1] = s1;
  s_[2] = s2;
  s_[3] = s3;
  for (; i < n; ++i) out[i] += scale * Normal();
}

RelayState RelayDecode(uint8_t port_byte) {
  RelayState s;
  for (int k = 0; k < 6; ++k) {
    if (port_byte & (1u << k)) {
      s.relay = k;
      break;
    }
  }
  s.transmit = (port_byte & 0x40) != 0;
  return s;
}

Instrument::Instrument(Scene scene)
    : scene_(std::move(scene)), rng_(scene_.seed), tone_rng_(scene_.seed ^ 0x70E5D81F7A3C9B25ull) {
  sound_ = std::make_unique<SimSound>(*this);
  labjack_ = std::make_unique<SimLabJack>(*this);
}

Instrument::~Instrument() = default;

void Instrument::RelayWrite(uint8_t port_byte) {
  std::lock_guard<std::mutex> lock(mu_);
  relay_byte_ = port_byte;
}

uint8_t Instrument::RelayByte() {
  std::lock_guard<std::mutex> lock(mu_);
  return relay_byte_;
}

sound::SoundSystem& Instrument::Sound() { return *sound_; }
labjack::Device& Instrument::LabJack() { return *labjack_; }

namespace {
constexpr double kGustSpacing = 50.0;  // m between independent gust processes
constexpr size_t kGustModes = 24;      // plane waves of the gust field at each height
}  // namespace

double Instrument::SceneSecondsNow() {
  const int64_t now = ClockWallMs();
  std::lock_guard<std::mutex> lock(mu_);
  return origin_ms_ < 0 ? 0.0 : static_cast<double>(now - origin_ms_) / 1000.0;
}

void Instrument::SceneStartsAt(int64_t wall_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  origin_ms_ = wall_ms;
}

double Instrument::SceneSeconds(int64_t wall_ms) {
  if (origin_ms_ < 0) origin_ms_ = wall_ms;
  return static_cast<double>(wall_ms - origin_ms_) / 1000.0;
}

// Gusts are eddies that the wind carries past: one of time scale TAU spans about the distance
// L = TAU sqrt(U^2 + sd^2) that the mean wind U and its own speed sd move the air in its
// lifetime. The beams' volumes at a height h lie h tan(zenith) off the vertical in their
// azimuths, so two beams see the same gust only where they are much closer than L: near the
// ground, or in long-lived eddies; aloft, in short-lived convective ones, each beam has its own.
// At each height node the gust field over the horizontal plane is a sum of kGustModes random
// plane waves whose wavenumbers (in units of 1 / L) follow the two-dimensional Cauchy law:
// the correlation of the field between two points d apart is then exp(-d / L), and each
// wave's amplitudes are first-order processes of time scale TAU, so that at any one point the
// gust keeps its spread and its memory of TAU.
void Instrument::GustsAdvance(int64_t wall_ms) {
  const Gust* gusts[3] = {&scene_.gust_u, &scene_.gust_v, &scene_.gust_w};
  const size_t nodes = static_cast<size_t>(scene_.max_range / kGustSpacing) + 2;
  const size_t size = nodes * kGustModes * 2;
  for (int q = 0; q < 3; ++q) {
    if (gusts[q]->time_scale <= 0) continue;
    std::vector<double>& g = gusts_[q];
    if (g.size() != size) {  // start from the stationary distribution
      g.assign(size, 0.0);
      for (double& x : g) x = Gaussian();
      std::vector<double>& k = gust_waves_[q];
      k.assign(size, 0.0);
      // Bivariate Cauchy wavenumbers, P(|k| > r) = 1 / sqrt(1 + r^2), drawn by strata of
      // their magnitude and of their direction, so that the few waves of one height already
      // give nearly the intended correlation.
      for (size_t node = 0; node < nodes; ++node) {
        for (size_t m = 0; m < kGustModes; ++m) {
          const double u = (static_cast<double>(m) + 1.0 - Uniform()) / kGustModes;  // 0 < u <= 1
          const double r = std::sqrt(std::max(0.0, 1.0 / (u * u) - 1.0));
          const double a = 2 * M_PI * (static_cast<double>((m * 7) % kGustModes) + Uniform()) / kGustModes;
          const size_t i = (node * kGustModes + m) * 2;
          k[i] = r * std::cos(a);
          k[i + 1] = r * std::sin(a);
        }
      }
      continue;
    }
    const double dt = gusts_ms_ < 0 ? 0.0 : std::max(0.0, (wall_ms - gusts_ms_) / 1000.0);
    const double keep = std::exp(-dt / gusts[q]->time_scale), fresh = std::sqrt(1.0 - keep * keep);
    for (double& x : g) x = keep * x + fresh * Gaussian();
  }
  gusts_ms_ = wall_ms;
}

void Instrument::GustsAlongBeam(double east, double north, double seconds) {
  const Gust* gusts[3] = {&scene_.gust_u, &scene_.gust_v, &scene_.gust_w};
  const double norm = 1.0 / std::sqrt(static_cast<double>(kGustModes));
  for (int q = 0; q < 3; ++q) {
    std::vector<double>& out = beam_gusts_[q];
    const std::vector<double>& g = gusts_[q];
    const std::vector<double>& k = gust_waves_[q];
    out.clear();
    if (g.empty()) continue;
    const size_t nodes = g.size() / (2 * kGustModes);
    out.assign(nodes, 0.0);
    for (size_t i = 0; i < nodes; ++i) {
      const double h = static_cast<double>(i) * kGustSpacing;
      const double wind = std::hypot(scene_.u.At(h, seconds), scene_.v.At(h, seconds));
      const double sd = gusts[q]->sd.At(h);
      const double scale = std::max(1.0, gusts[q]->time_scale * std::sqrt(wind * wind + sd * sd));
      const double x = h * east / scale, y = h * north / scale;  // the volume's place, in L
      double sum = 0;
      const size_t base = i * kGustModes * 2;
      for (size_t m = 0; m < kGustModes; ++m) {
        const double phase = k[base + 2 * m] * x + k[base + 2 * m + 1] * y;
        sum += g[base + 2 * m] * std::cos(phase) + g[base + 2 * m + 1] * std::sin(phase);
      }
      out[i] = sum * norm;
    }
  }
}

double Instrument::GustAt(int q, double height) const {
  const Gust* gusts[3] = {&scene_.gust_u, &scene_.gust_v, &scene_.gust_w};
  const std::vector<double>& g = beam_gusts_[q];
  if (g.size() < 2) return 0;
  const double pos = std::clamp(height / kGustSpacing, 0.0, static_cast<double>(g.size() - 1) - 1e-9);
  const size_t i = static_cast<size_t>(pos);
  const double x = g[i] + (pos - static_cast<double>(i)) * (g[i + 1] - g[i]);
  return gusts[q]->sd.At(height) * x;
}

double Instrument::GustSeen(int q, int relay, double frequency, double height) {
  std::lock_guard<std::mutex> lock(mu_);
  if (q < 0 || q > 2 || relay < 0 || relay > 5) return 0;
  const double zenith = scene_.Vertical(relay) ? 0.0 : scene_.ZenithDeg(relay, frequency) * kDeg;
  const double azimuth = scene_.antennas[static_cast<size_t>(relay)].azimuth_deg * kDeg;
  GustsAlongBeam(std::tan(zenith) * std::sin(azimuth), std::tan(zenith) * std::cos(azimuth),
                 gusts_ms_ < 0 ? 0.0 : SceneSeconds(gusts_ms_));
  return GustAt(q, height);
}

void Instrument::ReceiveGain(double& left, double& right) const {
  left = right = 1.0;
  auto it = mixer_values_.find("1/1/Volume");  // the line input on the recording side
  if (it == mixer_values_.end() || it->second.empty()) return;
  left = std::clamp(it->second[0] / 65535.0, 0.0, 1.0);
  right = std::clamp(it->second[it->second.size() > 1 ? 1 : 0] / 65535.0, 0.0, 1.0);
}

void Instrument::PulseStarted(const int16_t* frames, size_t count, int64_t start_wall_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  SceneSeconds(start_wall_ms);
  GustsAdvance(start_wall_ms);
  pulse_.frames.assign(frames, frames + count * 2);
  pulse_.start_wall_ms = start_wall_ms;
  pulse_.relay = RelayDecode(relay_byte_);
  pulse_.valid = true;
}

std::map<std::string, std::vector<int32_t>> Instrument::MixerValues() {
  std::lock_guard<std::mutex> lock(mu_);
  return mixer_values_;
}

void Instrument::MixerStore(const std::string& key, const std::vector<int32_t>& values) {
  std::lock_guard<std::mutex> lock(mu_);
  mixer_values_[key] = values;
}

double Instrument::Pt100Frequency(double t) {
  // Positive root of 1.456e-6 F^2 + 0.03204 F - 133.5 = t.
  const double a = 1.456e-6, b = 0.03204, c = -133.5 - t;
  return (-b + std::sqrt(b * b - 4 * a * c)) / (2 * a);
}

// The echo of one tone is rendered in complex baseband: the pulse segment w(x) is written
// Re[B(x) e^(i w x)] with a slowly varying B, so every scatterer's Doppler-compressed copy
// only needs the slowly varying sum Z(t) of B times the Doppler offset's phasor. Z is summed
// on a grid of every kDecimate-th capture frame, interpolated and mixed up to the tone at the
// end: the cost per scatterer falls by about that factor, while delay and shift stay exact.
namespace {

constexpr long kDecimate = 16;

// Mean square of a tone segment of the driver's pulse at full volume: half the mean of its
// Gaussian envelope exp(-18 j^2 / m^2) squared over the segment.
const double kFullMeanSquare = 0.5 * std::sqrt(M_PI) / 6.0 * std::erf(3.0);

// B = 2 LP[w(x) e^(-i w x)] over frames [first, first + size) of the pulse; the low-pass is
// three passes of a boxcar about half a tone period long, whose first zero sits near 2w.
void Baseband(const std::vector<double>& wave, const Segment& seg, double omega, long first, long size,
              std::vector<double>& re, std::vector<double>& im) {
  re.assign(static_cast<size_t>(size), 0.0);
  im.assign(static_cast<size_t>(size), 0.0);
  for (long x = std::max<long>(first, static_cast<long>(seg.begin));
       x < std::min<long>(first + size, static_cast<long>(seg.end)); ++x) {
    const double v = wave[static_cast<size_t>(x)];
    re[static_cast<size_t>(x - first)] = 2.0 * v * std::cos(omega * static_cast<double>(x));
    im[static_cast<size_t>(x - first)] = -2.0 * v * std::sin(omega * static_cast<double>(x));
  }
  const long len = std::max(1L, std::lround(M_PI / omega));
  // Prefix sums in this thread's buffers, and plain pointers and bounds in the loops: no
  // fresh pages per pulse and no checked reference per frame in the sanitizer build.
  thread_local std::vector<double> sums_re, sums_im;
  sums_re.resize(static_cast<size_t>(size) + 1);
  sums_im.resize(static_cast<size_t>(size) + 1);
  double* sum_re = sums_re.data();
  double* sum_im = sums_im.data();
  double* pre = re.data();
  double* pim = im.data();
  for (int pass = 0; pass < 3; ++pass) {
    sum_re[0] = sum_im[0] = 0;
    for (long x = 0; x < size; ++x) {
      sum_re[x + 1] = sum_re[x] + pre[x];
      sum_im[x + 1] = sum_im[x] + pim[x];
    }
    // Even lengths lean half a frame one way in the middle pass and the other way otherwise.
    const long back = (len % 2 == 1 || pass == 1) ? len / 2 : (len - 1) / 2;
    for (long x = 0; x < size; ++x) {
      const long lo = x - back > 0 ? x - back : 0, hi = x - back + len < size ? x - back + len : size;
      pre[x] = (sum_re[hi] - sum_re[lo]) / static_cast<double>(len);
      pim[x] = (sum_im[hi] - sum_im[lo]) / static_cast<double>(len);
    }
  }
}

}  // namespace

void Instrument::RenderEcho(const CaptureRequest& req, const PulseRecord& pulse,
                            std::vector<double>& left, std::vector<double>& right) {
  const int relay = req.relay.relay;
  const bool vertical = scene_.Vertical(relay);
  const size_t n = pulse.frames.size() / 2;
  if (n < 2) return;
  thread_local std::vector<double> wave;  // the right channel, normalised to full scale
  wave.resize(n);
  for (size_t i = 0; i < n; ++i) wave[i] = pulse.frames[2 * i + 1] / 32767.0;

  const std::vector<Segment> segments = SplitByTone(pulse.frames);
  const double t_pulse = SceneSeconds(pulse.start_wall_ms);
  const double rate = req.rate;
  const double offset = (req.start_wall_ms - pulse.start_wall_ms) / 1000.0;  // capture after pulse
  const double capture_end = offset + static_cast<double>(req.frames) / rate;
  const double azimuth = scene_.antennas[static_cast<size_t>(relay)].azimuth_deg * kDeg;
  const double cell = scene_.cell;
  const long frames = static_cast<long>(req.frames);
  std::vector<double>& base_re = scratch_[0];
  std::vector<double>& base_im = scratch_[1];
  std::vector<double>& z_re = scratch_[2];
  std::vector<double>& z_im = scratch_[3];

  for (const Segment& seg : segments) {
    if (seg.end <= seg.begin + 1 || seg.frequency <= 0) continue;
    const double zenith = vertical ? 0.0 : scene_.ZenithDeg(relay, seg.frequency) * kDeg;
    const double quarter = vertical ? 0.0 : 0.25 / seg.frequency;
    const double duration = (seg.end - seg.begin) / kPlayRate;
    const double overlap = std::max(1.0, duration * scene_.SoundSpeedAt(0, t_pulse) / 2.0 / cell);
    // Unit vector of the beam (east, north, up), and the two directions across it: horizontal
    // (e1) and in the beam's vertical plane (e2).
    const double bx = std::sin(zenith) * std::sin(azimuth), by = std::sin(zenith) * std::cos(azimuth),
                 bz = std::cos(zenith);
    const double e1x = std::cos(azimuth), e1y = -std::sin(azimuth);
    const double e2x = bz * std::sin(azimuth), e2y = bz * std::cos(azimuth), e2z = -std::sin(zenith);
    // The beam's width: each cell's echo comes from a direction drawn from the beam pattern,
    // so the wind across the beam spreads its Doppler. The scatterer keeps the axis height;
    // only its line of sight turns.
    double spread_across = 0, spread_along = 0;
    scene_.BeamSpread(relay, seg.frequency, spread_across, spread_along);
    // The gusts where this beam's volumes are.
    GustsAlongBeam(std::tan(zenith) * std::sin(azimuth), std::tan(zenith) * std::cos(azimuth), t_pulse);
    const bool wide = spread_across > 0 || spread_along > 0;

    const double omega = 2 * M_PI * seg.frequency / kPlayRate;  // per pulse frame
    const long len = std::max(1L, std::lround(M_PI / omega));
    const long first = static_cast<long>(seg.begin) - 2 * len;  // the low-pass spreads B a little
    const long size = static_cast<long>(seg.end - seg.begin) + 4 * len;
    Baseband(wave, seg, omega, first, size, base_re, base_im);
    const double b_lo = static_cast<double>(first), b_hi = static_cast<double>(first + size - 1);

    // Grid of Z: t_m = (m * kDecimate - margin) / rate from the capture start; the margin
    // reaches back to the right element group's quarter-period lag.
    const long margin = kDecimate * (2 + static_cast<long>(std::ceil(quarter * rate / kDecimate)));
    const long grid = (frames + margin) / kDecimate + 3;
    z_re.assign(static_cast<size_t>(grid), 0.0);
    z_im.assign(static_cast<size_t>(grid), 0.0);
    const double dt = kDecimate / rate, t_first = -margin / rate;
    const double two_pi_f = 2 * M_PI * seg.frequency;
    bool any = false;
    long z_lo = grid, z_hi = -1;  // grid points any scatterer reached

    // At capture time t a scatterer returns pulse frame X = alpha (offset + t - tau) R; its
    // share of Z is amp B(X) exp(i 2 pi f [(alpha - 1) t + alpha (offset - tau)]).
    auto scatter = [&](double tau, double alpha, double amp) {
      const double x0 = alpha * (offset + t_first - tau) * kPlayRate, dxm = alpha * dt * kPlayRate;
      long m0 = std::max(0L, static_cast<long>(std::ceil((b_lo - x0) / dxm)));
      long m1 = std::min(grid - 1, static_cast<long>(std::floor((b_hi - x0) / dxm)));
      while (m0 <= m1 && x0 + m0 * dxm < b_lo) ++m0;
      while (m1 >= m0 && x0 + m1 * dxm >= b_hi) --m1;
      if (m0 > m1) return;
      any = true;
      z_lo = std::min(z_lo, m0);
      z_hi = std::max(z_hi, m1);
      const double ph0 = two_pi_f * ((alpha - 1.0) * (t_first + m0 * dt) + alpha * (offset - tau));
      const double dph = two_pi_f * (alpha - 1.0) * dt;
      double p_re = amp * std::cos(ph0), p_im = amp * std::sin(ph0);
      const double s_re = std::cos(dph), s_im = std::sin(dph);
      const double* br = base_re.data();
      const double* bi = base_im.data();
      double* zr = z_re.data();
      double* zi = z_im.data();
      for (long m = m0; m <= m1; ++m) {
        const double x = x0 + static_cast<double>(m) * dxm - b_lo;
        const size_t i = static_cast<size_t>(x);
        const double f = x - static_cast<double>(i);
        const double vr_ = br[i] + f * (br[i + 1] - br[i]), vi_ = bi[i] + f * (bi[i + 1] - bi[i]);
        zr[m] += vr_ * p_re - vi_ * p_im;
        zi[m] += vr_ * p_im + vi_ * p_re;
        const double q = p_re * s_re - p_im * s_im;
        p_im = p_re * s_im + p_im * s_re;
        p_re = q;
      }
    };
    // Two-way Doppler of a scatterer approaching at vr: the evaluation inverts exactly this.
    auto doppler = [](double vr, double c) { return (c + vr) / (c - vr); };
    // Echo amplitudes are rms volts at full volume: the pulse's own level scales them.
    const double unit = 1.0 / std::sqrt(overlap * kFullMeanSquare);
    const double inclined_rain = std::pow(bz, 4);
    const Precipitation& rain = scene_.precipitation;

    double tau_base = 0;  // two-way travel time to the start of the current cell
    for (long j = 0; j * cell < scene_.max_range; ++j) {
      const double r0 = j * cell;
      const double frac = Uniform();
      const double g_amp = Gaussian(), g_vel = Gaussian();
      const double range = r0 + frac * cell;
      const double h = range * bz;
      const double c = scene_.SoundSpeedAt(h, t_pulse);
      const double tau = tau_base + 2.0 * frac * cell / c;
      tau_base += 2.0 * cell / scene_.SoundSpeedAt((r0 + 0.5 * cell) * bz, t_pulse);
      if (tau + seg.begin / kPlayRate > capture_end + 0.1) break;
      const double strength = scene_.echo.At(h, t_pulse);
      const bool raining = rain.strength > 0 && h <= rain.top;
      if (strength * unit < 1e-9 && !raining) continue;  // nothing a converter could resolve
      const double wu = scene_.u.At(h, t_pulse) + GustAt(0, h), wv = scene_.v.At(h, t_pulse) + GustAt(1, h);
      // The line of sight to this cell's scatterer: the axis turned by small angles a1, a2
      // (to second order, so that it stays a unit vector).
      double dx = bx, dy = by, dz = bz;
      if (wide) {
        const double a1 = spread_across * Gaussian(), a2 = spread_along * Gaussian();
        const double keep = 1.0 - 0.5 * (a1 * a1 + a2 * a2);
        dx = keep * bx + a1 * e1x + a2 * e2x;
        dy = keep * by + a1 * e1y + a2 * e2y;
        dz = keep * bz + a2 * e2z;
      }
      const double ww = scene_.w.At(h, t_pulse) + GustAt(2, h);
      // Radial wind towards the antenna.
      const double away = wu * dx + wv * dy + ww * dz;
      if (strength * unit >= 1e-9) {
        // The parcels heard spread wider than the air's sigma-w, and the scattering eddies
        // move among themselves on top of that (the scene's spread_gain and
        // instrument_spread): one draw of the combined spread.
        const double spread = std::hypot(scene_.spread_gain * scene_.sigma.At(h, t_pulse), scene_.instrument_spread);
        const double vr = -away + spread * g_vel;
        scatter(tau, doppler(vr, c), strength * unit * g_amp);
      }
      if (raining) {
        // Drops fall through the air and drift with it; their echo is broad and mostly
        // reaches the vertical beam.
        const double g_rain = Gaussian(), g_spread = Gaussian();
        const double vr = -(wu * dx + wv * dy - rain.fall * dz) + rain.spread * g_spread;
        scatter(tau, doppler(vr, c), rain.strength * unit * g_rain * (vertical ? 1.0 : inclined_rain));
      }
    }
    // Fixed reflectors: zero Doppler, the same phase in every beam.
    for (const FixedEcho& fe : scene_.fixed_echoes) {
      if (relay > 4 || !((fe.relays >> relay) & 1u)) continue;
      const double c = scene_.SoundSpeedAt(0.5 * fe.range * bz, t_pulse);
      scatter(2.0 * fe.range / c, 1.0, fe.strength / std::sqrt(kFullMeanSquare));
    }
    if (!any) continue;
    // y(t) = Re[e^(i 2 pi f t) Z(t)]; the right element group hears y(t - quarter).
    auto mix = [&](std::vector<double>& out, double lag) {
      // Only the frames whose Z is not zero: grid points z_lo - 1 .. z_hi + 1.
      const double shift = lag * rate + t_first * rate;  // grid point m lies at frame m D + shift
      const long k_lo = std::max(0L, static_cast<long>(std::floor((z_lo - 1) * kDecimate + shift)));
      const long k_hi = std::min(frames, static_cast<long>(std::ceil((z_hi + 1) * kDecimate + shift)) + 1);
      if (k_lo >= k_hi) return;
      const double d = two_pi_f / rate;
      const double ph = d * static_cast<double>(k_lo) - two_pi_f * lag;
      double c_re = std::cos(ph), c_im = std::sin(ph);
      const double s_re = std::cos(d), s_im = std::sin(d);
      double pos = (static_cast<double>(k_lo) - shift) / kDecimate;
      const double step = 1.0 / kDecimate;
      // Plain pointers and a copy of the grid's size: the loop then reads no vector and no
      // captured variable through memory (each such read is checked in the sanitizer build).
      const double* zre = z_re.data();
      const double* zim = z_im.data();
      double* o = out.data();
      const long points = grid;
      for (long k = k_lo; k < k_hi; ++k, pos += step) {
        const long i = static_cast<long>(std::floor(pos));
        if (i >= 0 && i + 1 < points) {
          const double f = pos - static_cast<double>(i);
          const size_t u = static_cast<size_t>(i);
          const double zr = zre[u] + f * (zre[u + 1] - zre[u]);
          const double zi = zim[u] + f * (zim[u + 1] - zim[u]);
          o[k] += c_re * zr - c_im * zi;
        }
        const double q = c_re * s_re - c_im * s_im;
        c_im = c_re * s_im + c_im * s_re;
        c_re = q;
        if ((k & 1023) == 1023) {
          const double norm = 1.0 / std::sqrt(c_re * c_re + c_im * c_im);
          c_re *= norm;
          c_im *= norm;
        }
      }
    };
    if (vertical) {
      mix(right, 0.0);
    } else {
      mix(left, 0.0);
      mix(right, quarter);
    }
  }
}

namespace {

// exp(-x) for 0 <= x < 7 from a table, linearly interpolated (error below 2e-7).
double GaussWeight(double x) {
  static const std::vector<double> table = [] {
    std::vector<double> t(7 * 1024 + 2);
    for (size_t i = 0; i < t.size(); ++i) t[i] = std::exp(-static_cast<double>(i) / 1024.0);
    return t;
  }();
  const double pos = x * 1024.0;
  const size_t i = static_cast<size_t>(pos);
  return table[i] + (pos - static_cast<double>(i)) * (table[i + 1] - table[i]);
}

}  // namespace

// The RASS: the radio wave is scattered by the rising sound pulse where the sound's wavelength
// is half the radio wavelength (Bragg). What comes back is the radio Doppler of the sound
// front, 2 f_radio (c + w) / c_light, heard one way after the emission (the radio is instant).
void Instrument::RenderRass(const CaptureRequest& req, const PulseRecord& pulse, std::vector<double>& right) {
  constexpr double kLight = 299792458.0;
  const size_t n = pulse.frames.size() / 2;
  if (n < 2) return;
  const LocalTone& tone = LocalFrequencies(pulse.frames);
  const double t_pulse = SceneSeconds(pulse.start_wall_ms);
  const double half_distance = 0.5 * scene_.rass_distance;
  const double rate = req.rate;
  const double offset = (req.start_wall_ms - pulse.start_wall_ms) / 1000.0;
  const double capture_end = offset + static_cast<double>(req.frames) / rate;
  // Height of the sound front tau seconds after its emission, in steps of 0.1 ms.
  const double step = 1e-4;
  GustsAlongBeam(0.0, 0.0, t_pulse);  // the sound front rises over the loudspeaker
  // With the front's height, its sound speed and the echo's strength there, which the
  // frames between two steps take linearly.
  std::vector<double>& height = rass_front_[0];
  std::vector<double>& speed_at = rass_front_[1];
  std::vector<double>& strength_at = rass_front_[2];
  height.assign(1, 0.0);
  speed_at.clear();
  strength_at.clear();
  while (height.size() * step < capture_end + step && height.back() < scene_.max_range) {
    const double h = height.back();
    const double c = scene_.SoundSpeedAt(h, t_pulse);
    speed_at.push_back(c);
    strength_at.push_back(scene_.rass.At(h, t_pulse));
    height.push_back(h + (c + scene_.w.At(h, t_pulse) + GustAt(2, h)) * step);
  }
  speed_at.push_back(scene_.SoundSpeedAt(height.back(), t_pulse));
  strength_at.push_back(scene_.rass.At(height.back(), t_pulse));
  const double kr = 4 * M_PI * scene_.rass_radio_hz / kLight;
  // Rayleigh range of the radio antennas' beams; 0 for point sources.
  const double rayleigh = 2 * M_PI * scene_.rass_antenna_radius * scene_.rass_antenna_radius * scene_.rass_radio_hz / kLight;
  // Everything that depends only on the time since a packet's emission, per capture frame:
  // j frames after the emission the front is at height H(j).
  const long frames = static_cast<long>(req.frames);
  const long off = std::lround(offset * rate);  // capture start in frames after the pulse start
  const long span = std::min(static_cast<long>((height.size() - 1) * step * rate), off + frames + 1);
  if (span <= 0) return;
  std::vector<double>& strength = scratch_[0];
  std::vector<double>& match = scratch_[1];
  std::vector<double>& cos_phase = scratch_[2];
  std::vector<double>& sin_phase = scratch_[3];
  for (std::vector<double>* v : {&strength, &match, &cos_phase, &sin_phase}) v->resize(static_cast<size_t>(span));
  for (long j = 0; j < span; ++j) {
    const double pos = j / rate / step;
    const size_t idx = static_cast<size_t>(pos);
    const double frac = pos - static_cast<double>(idx);
    const double h = height[idx] + frac * (height[idx + 1] - height[idx]);
    // The radio goes up from one antenna and down to the other, each half the distance off
    // the loudspeaker: it meets the front's top at the half-angle atan(D / 2h), sees the
    // front's wavelength stretched by 1 / cos of it and its rise shortened by cos of it.
    // The radio's path, up and down: a point source's wave travels the slant distance.
    double path, cos_half;
    if (rayleigh <= 0 || h <= 0) {
      path = std::sqrt(h * h + half_distance * half_distance);
      cos_half = path > 0 ? h / path : 1.0;
    } else {
      // An antenna of finite size sends a Gaussian beam: half the distance off its axis its
      // wavefront lags the axis by x^2 / 2R(h), R = h (1 + r), r = (z_R / h)^2, and its
      // vertical wavenumber is k (1 - (K^2 / 2) (1 - r) / (1 + r)^2), K = D / 2h.
      const double K = half_distance / h, r = (rayleigh / h) * (rayleigh / h);
      path = h + half_distance * half_distance / (2.0 * h * (1.0 + r));
      cos_half = 1.0 - 0.5 * K * K * (1.0 - r) / ((1.0 + r) * (1.0 + r));
    }
    strength[j] = strength_at[idx] + frac * (strength_at[idx + 1] - strength_at[idx]);
    const double c = speed_at[idx] + frac * (speed_at[idx + 1] - speed_at[idx]);
    match[j] = 2 * scene_.rass_radio_hz * c * cos_half / kLight;
    cos_phase[j] = kr * path;  // the radio phase; turned into a baseband phasor below
  }
  // Blocks of frames whose matching tones all lie far from a packet's tone are skipped whole.
  constexpr long kBlock = 256;
  const long blocks = (span + kBlock - 1) / kBlock;
  std::vector<double> block_lo(static_cast<size_t>(blocks), 1e300), block_hi(static_cast<size_t>(blocks), -1e300);
  for (long j = 0; j < span; ++j) {
    if (strength[j] <= 0) continue;
    double& lo = block_lo[static_cast<size_t>(j / kBlock)];
    double& hi = block_hi[static_cast<size_t>(j / kBlock)];
    lo = std::min(lo, match[j]);
    hi = std::max(hi, match[j]);
  }
  const double reach = std::sqrt(7.0) * scene_.rass_bandwidth;
  // Sound packets every half millisecond of the pulse, each with its own phase and strength.
  const size_t spacing = 22;
  size_t packets = 0;
  double f_ref = 0;
  for (size_t i = 0; i < n; i += spacing) {
    if (tone.frequency[i] <= 0) continue;
    ++packets;
    f_ref += tone.frequency[i];
  }
  if (packets == 0) return;
  f_ref /= static_cast<double>(packets);
  // The echo is summed in baseband around f_ref on every kDecimate-th frame: the radio phase
  // kr H(j) less 2 pi f_ref j / rate varies only as fast as the Doppler departs from f_ref.
  const double w_ref = 2 * M_PI * f_ref / rate;
  for (long j = 0; j < span; ++j) {
    const double a = cos_phase[j] - w_ref * static_cast<double>(j);
    cos_phase[j] = std::cos(a);
    sin_phase[j] = std::sin(a);
  }
  const long grid = frames / kDecimate + 2;
  std::vector<double> z_re(static_cast<size_t>(grid), 0.0), z_im(static_cast<size_t>(grid), 0.0);
  const double norm = std::sqrt(2.0 / static_cast<double>(packets));
  const double inv_bandwidth = 1.0 / scene_.rass_bandwidth;
  for (size_t i = 0; i < n; i += spacing) {
    const double fa = tone.frequency[i];
    const double amp_pulse = std::sqrt(std::max(0.0, tone.power[std::min(n, i + 17)] -
                                                         tone.power[i >= 16 ? i - 16 : 0]) /
                                       33.0 * 2.0) / 32767.0;
    const double phase = 2 * M_PI * Uniform(), gain = Gaussian();
    if (fa <= 0) continue;
    // Emission in capture frames (to the nearest one when the rates differ).
    const long emitted = std::lround(static_cast<double>(i) / kPlayRate * rate);
    const double scale = norm * gain * amp_pulse;
    const double cp = std::cos(phase - w_ref * static_cast<double>(emitted)) * scale,
                 sp = std::sin(phase - w_ref * static_cast<double>(emitted)) * scale;
    const long k_first = std::max(0L, emitted - off);
    const long m_first = (k_first + kDecimate - 1) / kDecimate;
    for (long m = m_first; m < grid; ++m) {
      const long j = m * kDecimate + off - emitted;
      if (j >= span) break;
      const size_t b = static_cast<size_t>(j / kBlock);
      if (fa < block_lo[b] - reach || fa > block_hi[b] + reach) continue;
      const double mismatch = (fa - match[j]) * inv_bandwidth;
      const double m2 = mismatch * mismatch;
      if (m2 >= 7 || strength[j] <= 0) continue;  // weight below 1e-3
      const double w = strength[j] * GaussWeight(m2);
      z_re[static_cast<size_t>(m)] += w * (cos_phase[j] * cp - sin_phase[j] * sp);
      z_im[static_cast<size_t>(m)] += w * (cos_phase[j] * sp + sin_phase[j] * cp);
    }
  }
  // y(k) = Re[e^(i w_ref (k + off)) Z(k)], Z linear between grid frames.
  double c_re = std::cos(w_ref * static_cast<double>(off)), c_im = std::sin(w_ref * static_cast<double>(off));
  const double s_re = std::cos(w_ref), s_im = std::sin(w_ref);
  for (long k = 0; k < frames; ++k) {
    const long m = k / kDecimate;
    const double f = static_cast<double>(k - m * kDecimate) / kDecimate;
    const double zr = z_re[static_cast<size_t>(m)] + f * (z_re[static_cast<size_t>(m) + 1] - z_re[static_cast<size_t>(m)]);
    const double zi = z_im[static_cast<size_t>(m)] + f * (z_im[static_cast<size_t>(m) + 1] - z_im[static_cast<size_t>(m)]);
    right[static_cast<size_t>(k)] += c_re * zr - c_im * zi;
    const double q = c_re * s_re - c_im * s_im;
    c_im = c_re * s_im + c_im * s_re;
    c_re = q;
    if ((k & 1023) == 1023) {
      const double r = 1.0 / std::sqrt(c_re * c_re + c_im * c_im);
      c_re *= r;
      c_im *= r;
    }
  }
}

namespace {
// Frames over which a wandering tone's frequency is held while a capture is rendered (23 ms
// at 44.1 kHz): it wanders by some thousandths of a hertz over that time.
constexpr size_t kToneStepFrames = 1024;
}  // namespace

// The deviation d (a first-order process of standard deviation s and time constant tau) and
// its integral over dt are drawn together from their exact joint Gaussian law given d at the
// start, so that one step over any gap is as good as many small ones.
double Instrument::ToneAdvance(ToneOscillator& osc, double frequency, double dt) {
  if (dt <= 0) return 0;
  const double s = scene_.tone_wander.sd, tau = scene_.tone_wander.seconds, x = dt / tau;
  const double e = -std::expm1(-x), a = 1 - e;  // e = 1 - exp(-x), exact for small x too
  const double var_d = s * s * e * (2 - e);     // s^2 (1 - a^2)
  const double var_i = s * s * tau * tau * std::max(0.0, 2 * (x - e) - e * e);
  const double cov = s * s * tau * e * e;
  const double z1 = tone_rng_.Normal(), z2 = tone_rng_.Normal();
  const double sd_d = std::sqrt(var_d);
  const double along = sd_d > 0 ? cov / sd_d : 0.0, rest = sd_d > 0 ? cov * cov / var_d : 0.0;
  const double integral = osc.deviation * tau * e + along * z1 + std::sqrt(std::max(0.0, var_i - rest)) * z2;
  osc.deviation = a * osc.deviation + sd_d * z1;
  const double cycles = frequency * dt + integral;
  osc.phase += cycles - std::floor(cycles);
  osc.phase -= std::floor(osc.phase);
  osc.seconds += dt;
  return cycles;
}

// Interference on the acoustic receive channels: tones and broad-band bursts.
void Instrument::RenderDisturbances(const CaptureRequest& req, std::vector<double>& left,
                                    std::vector<double>& right) {
  const bool vertical = scene_.Vertical(req.relay.relay);
  const double rate = req.rate, start = SceneSeconds(req.start_wall_ms);
  const double seconds = static_cast<double>(req.frames) / rate;
  const bool wander = scene_.tone_wander.sd > 0;
  if (wander && tones_.size() != scene_.tones.size()) {
    // Each oscillator starts at scene time 0 from its stationary state and a random phase.
    tones_.assign(scene_.tones.size(), ToneOscillator{});
    for (ToneOscillator& osc : tones_) {
      osc.deviation = scene_.tone_wander.sd * tone_rng_.Normal();
      osc.phase = tone_rng_.Uniform();
    }
  }
  for (size_t i = 0; i < scene_.tones.size(); ++i) {
    const Interference& tone = scene_.tones[i];
    const double amp = tone.level * std::sqrt(2.0);
    auto on = [&](size_t k) {
      return tone.off <= 0 || std::fmod(start + static_cast<double>(k) / rate, tone.on + tone.off) < tone.on;
    };
    if (!wander) {
      // Locked: the phase runs on from the scene's start, one steady carrier of scene time.
      const double w = 2 * M_PI * tone.frequency;
      for (size_t k = 0; k < req.frames; ++k) {
        if (!on(k)) continue;
        const double x = amp * std::sin(w * (start + static_cast<double>(k) / rate));
        right[k] += x;
        if (!vertical) left[k] += x;
      }
      continue;
    }
    ToneOscillator& osc = tones_[i];
    // The oscillator runs on between captures, sounding or not; a capture that starts before
    // the last one ended (never on one sound device) goes on from where that one left it.
    ToneAdvance(osc, tone.frequency, start - osc.seconds);
    for (size_t k0 = 0; k0 < req.frames; k0 += kToneStepFrames) {
      const size_t n = std::min(kToneStepFrames, req.frames - k0);
      // Over the step the phase turns evenly: a rotating phasor from its exact start.
      const double phase = 2 * M_PI * osc.phase;
      const double step =
          2 * M_PI * ToneAdvance(osc, tone.frequency, static_cast<double>(n) / rate) / static_cast<double>(n);
      const double cs = std::cos(step), sn = std::sin(step);
      double re = std::cos(phase), im = std::sin(phase);
      for (size_t k = k0; k < k0 + n; ++k) {
        if (on(k)) {
          const double x = amp * im;
          right[k] += x;
          if (!vertical) left[k] += x;
        }
        const double r = re * cs - im * sn;
        im = re * sn + im * cs;
        re = r;
      }
    }
  }
  for (const Bursts& b : scene_.bursts) {
    if (b.rate <= 0) continue;
    // Bursts that began up to one duration before the capture still sound into it.
    const double span = seconds + b.duration;
    double t = -b.duration - std::log(1.0 - Uniform()) / b.rate;
    for (; t < span - b.duration; t -= std::log(1.0 - Uniform()) / b.rate) {
      const long k0 = std::max(0L, static_cast<long>(t * rate));
      const long k1 = std::min(static_cast<long>(req.frames), static_cast<long>((t + b.duration) * rate));
      if (k1 <= k0) continue;
      rng_.AddNormal(right.data() + k0, static_cast<size_t>(k1 - k0), b.level);
      if (!vertical) rng_.AddNormal(left.data() + k0, static_cast<size_t>(k1 - k0), b.level);
    }
  }
}

void Instrument::Render(const CaptureRequest& req, std::vector<double>& left,
                        std::vector<double>& right) {
  std::lock_guard<std::mutex> lock(mu_);
  left.assign(req.frames, 0.0);  // within the capacity a kept buffer already has
  right.assign(req.frames, 0.0);
  const int relay = req.relay.relay;
  const bool listening = relay >= 0 && !req.relay.transmit;
  if (listening && pulse_.valid && pulse_.relay.transmit && pulse_.relay.relay == relay) {
    if (relay == 5) {
      if (scene_.rass_radio_hz > 0) RenderRass(req, pulse_, right);
    } else {
      RenderEcho(req, pulse_, left, right);
    }
  }
  const bool vertical = scene_.Vertical(relay);
  // Relay 5 listens to the RASS radio receiver, not to a loudspeaker.
  const double right_noise = relay == 5 ? scene_.rass_noise : scene_.noise;
  // The electronic floor comes after the recording gain; independent noises add in power, so
  // the background and the floor are drawn together where neither is scaled in between.
  double floor_left = scene_.floor, floor_right = scene_.floor;
  if (listening) {
    if (relay < 5) RenderDisturbances(req, left, right);
    double gain_left = 1, gain_right = 1;
    ReceiveGain(gain_left, gain_right);
    auto with_floor = [&](double background, double gain, double& floor) {
      if (gain == 1.0) {
        floor = std::sqrt(background * background + floor * floor);
        return 0.0;
      }
      return background;
    };
    const double bg_left = with_floor(vertical ? 0.0 : scene_.noise, gain_left, floor_left);
    const double bg_right = with_floor(right_noise, gain_right, floor_right);
    rng_.AddNormal(left.data(), req.frames, bg_left);
    rng_.AddNormal(right.data(), req.frames, bg_right);
    // What reaches the converter passes the line input's recording gain.
    if (gain_left != 1.0) for (double& x : left) x *= gain_left;
    if (gain_right != 1.0) for (double& x : right) x *= gain_right;
  }
  rng_.AddNormal(left.data(), req.frames, floor_left);
  rng_.AddNormal(right.data(), req.frames, floor_right);
  if (listening && relay == 5 && !scene_.no_temperature_tone) {
    // The tone by a rotating phasor, renormalised now and then against rounding drift. Its
    // level wanders a little from capture to capture, as the sensor's does.
    const double f = Pt100Frequency(scene_.TemperatureAt(0, SceneSeconds(req.start_wall_ms)));
    const double amplitude = std::max(0.0, scene_.pt100_amplitude + scene_.pt100_wander * Gaussian());
    const double t0 = std::fmod(req.start_wall_ms / 1000.0, 1000.0);
    const double d = 2 * M_PI * f / static_cast<double>(req.rate);
    const double cd = std::cos(d), sd = std::sin(d);
    double re = std::cos(2 * M_PI * f * t0), im = std::sin(2 * M_PI * f * t0);
    for (size_t k = 0; k < req.frames; ++k) {
      left[k] += amplitude * im;
      const double r = re * cd - im * sd;
      im = re * sd + im * cd;
      re = r;
      if ((k & 1023) == 1023) {
        const double norm = 1.0 / std::sqrt(re * re + im * im);
        re *= norm;
        im *= norm;
      }
    }
  }
  if (scene_.clipping) {
    for (size_t k = 0; k < req.frames; ++k) {
      left[k] *= 50.0;
      right[k] *= 50.0;
    }
  }
  if (scene_.swap_channels) left.swap(right);
  if (scene_.silent_left) std::fill(left.begin(), left.end(), 0.0);
  if (scene_.silent_right) std::fill(right.begin(), right.end(), 0.0);
}

void Instrument::RenderCapture(const CaptureRequest& req, int bytes, size_t recorded, std::vector<uint8_t>& data) {
  {
    std::lock_guard<std::mutex> lock(pool_mu_);
    if (data.empty() && !capture_pool_.empty()) {
      data = std::move(capture_pool_.back());
      capture_pool_.pop_back();
    }
  }
  std::lock_guard<std::mutex> lock(render_mu_);
  Render(req, render_left_, render_right_);
  const size_t width = static_cast<size_t>(bytes);
  recorded = std::min(recorded, req.frames);
  data.resize(req.frames * 2 * width);
  // Rounded half away from zero and clipped at the converter's full scale; both channels in
  // one pass, without branches, over buffers that are still in the cache. Values are clipped
  // and stored by value: a std::clamp (references) or a local array for memcpy would live on
  // the stack in the sanitizer build, poisoned and checked at every frame.
  const double* lp = render_left_.data();
  const double* rp = render_right_.data();
  uint8_t* out = data.data();
  if (bytes == 2) {
    for (size_t i = 0; i < recorded; ++i, out += 4) {
      const double l = Clip(lp[i] * kVolts16, -32768.0, 32767.0);
      const double r = Clip(rp[i] * kVolts16, -32768.0, 32767.0);
      StoreSample(out, static_cast<int16_t>(l + std::copysign(0.5, l)));
      StoreSample(out + 2, static_cast<int16_t>(r + std::copysign(0.5, r)));
    }
  } else {
    constexpr double kScale = kVolts32 / 256.0;
    for (size_t i = 0; i < recorded; ++i, out += 8) {
      const double l = Clip(lp[i] * kScale, -8388608.0, 8388607.0);
      const double r = Clip(rp[i] * kScale, -8388608.0, 8388607.0);
      // 24 valid bits at the top of each 32-bit container.
      StoreSample(out, static_cast<uint32_t>(static_cast<int32_t>(l + std::copysign(0.5, l))) << 8);
      StoreSample(out + 4, static_cast<uint32_t>(static_cast<int32_t>(r + std::copysign(0.5, r))) << 8);
    }
  }
  std::fill(data.begin() + static_cast<std::ptrdiff_t>(recorded * 2 * width), data.end(), uint8_t{0});
}

void Instrument::ReturnCaptureBuffer(std::vector<uint8_t> data) {
  if (data.capacity() == 0) return;
  std::lock_guard<std::mutex> lock(pool_mu_);
  if (capture_pool_.size() < 4) capture_pool_.push_back(std::move(data));
}

std::unique_ptr<sound::RelayPort> SimRelayPort(Instrument& instrument) {
  return std::make_unique<SimPort>(instrument);
}

namespace {

// Wall time of the process clock's start (ZARIX_SIM_START, else when the process first read
// it): the simulated clock's wall time less the simulated time it has run. Read twice around
// the wall time so that a sleeper moving simulated time on in between is not taken for it.
int64_t ClockStartMs() {
  if (ClockModeInUse() != ClockMode::kSimulated) return ClockWallMs();
  int64_t start = 0;
  for (int i = 0; i < 100; ++i) {
    const int64_t before = ClockNowMs();
    const int64_t wall = ClockWallMs();
    const int64_t after = ClockNowMs();
    start = wall - after;
    if (before == after) break;
  }
  return start;
}

}  // namespace

Instrument& InstrumentInUse() {
  static Instrument instrument = [] {
    Scene scene;
    std::string error;
    const char* path = std::getenv("ZARIX_SCENE");
    if (path != nullptr && *path != '\0') {
      if (SceneLoad(path, scene, error)) return Instrument(scene);
      std::fprintf(stderr, "simulator: %s; using the default scene\n", error.c_str());
    }
    if (!SceneParse(DefaultSceneText(), scene, error)) {
      std::fprintf(stderr, "simulator: default scene: %s\n", error.c_str());
    }
    return Instrument(scene);
  }();
  // The atmosphere does not wait for the instrument: the scene runs from the clock's start,
  // so the time of everything the service stamps is the scene's time (plus the start).
  static const bool started = (instrument.SceneStartsAt(ClockStartMs()), true);
  (void)started;
  return instrument;
}

}  // namespace zx::sim
