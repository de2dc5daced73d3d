// The instrument simulator: sound devices, relay port and LabJack of a SODAR whose echoes
// come from a scene. It follows the relays actually switched: a pulse is heard only through
// the antenna whose relay was set to transmit while it played and to receive while capturing.
// Everything runs on the process clock (platform/clock).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/labjack/labjack_device.h"
#include "platform/sound/sound.h"
#include "sim/scene.h"

namespace zx::sim {

// A cheap random source for rendering: xoshiro256** for uniform numbers and a fixed table
// of normal values picked by 16 random bits for Gaussian ones (four per 64-bit draw). The
// table's 65536 values make noise whose spectrum and moments are those of Gaussian noise;
// its tails end near 4.3 standard deviations, which no measured quantity depends on.
class FastRandom {
 public:
  explicit FastRandom(uint64_t seed);
  uint64_t Next() {
    const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }
  double Uniform() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
  double Normal();
  // Adds scale times a normal value to each of out[0..n).
  void AddNormal(double* out, size_t n, double scale);

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
  uint64_t bits_ = 0;  // unused 16-bit picks of the last draw
  int left_ = 0;
};

// Relay state in the port's layout: bit k = relay k (0..5), 0x40 = transmit.
struct RelayState {
  int relay = -1;  // lowest relay bit set, -1 = none
  bool transmit = false;
};
RelayState RelayDecode(uint8_t port_byte);

// What a capture needs to know about the pulse that was played last.
struct PulseRecord {
  std::vector<int16_t> frames;  // interleaved left, right
  int64_t start_wall_ms = 0;
  RelayState relay;
  bool valid = false;
};

struct CaptureRequest {
  int64_t start_wall_ms = 0;
  int rate = 44100;
  size_t frames = 0;
  RelayState relay;
};

class Instrument {
 public:
  explicit Instrument(Scene scene);
  ~Instrument();

  const Scene& scene() const { return scene_; }

  // Relay port: the byte written last (by the port or through the LabJack's D lines).
  void RelayWrite(uint8_t port_byte);
  uint8_t RelayByte();

  sound::SoundSystem& Sound();
  labjack::Device& LabJack();

  // Pulses and captures (used by the simulated sound devices; public for tests).
  void PulseStarted(const int16_t* frames, size_t count, int64_t start_wall_ms);
  // Renders a capture in volts per channel (left, right), faults applied.
  void Render(const CaptureRequest& request, std::vector<double>& left, std::vector<double>& right);
  // Renders a capture as the converter delivers it: `recorded` frames of interleaved 16-bit
  // or 32-bit samples, the rest of the request's frames zero. `data` is replaced by a buffer
  // of the instrument's; hand it back with ReturnCaptureBuffer when done with it.
  void RenderCapture(const CaptureRequest& request, int bytes_per_sample, size_t recorded,
                     std::vector<uint8_t>& data);
  void ReturnCaptureBuffer(std::vector<uint8_t> data);

  // Mixer control values written so far, keyed "destination/source/control name".
  std::map<std::string, std::vector<int32_t>> MixerValues();
  void MixerStore(const std::string& key, const std::vector<int32_t>& values);

  // Scene time 0 at this wall time; without it, at the first pulse or capture the
  // simulator sees. The process-wide simulator starts its scene with the process clock.
  void SceneStartsAt(int64_t wall_ms);
  // Scene time now (0 before the scene started); for the sensor readings.
  double SceneSecondsNow();

  // The gust of component q (0 u, 1 v, 2 w; m/s) that the beam of `relay` at a tone meets at
  // a height, as the gusts were last advanced (by the last pulse).
  double GustSeen(int q, int relay, double frequency, double height);

  // Frequency of the Pt100 tone for a temperature (inverse of the sensor's polynomial).
  static double Pt100Frequency(double temperature);

 private:
  void RenderEcho(const CaptureRequest& request, const PulseRecord& pulse,
                  std::vector<double>& left, std::vector<double>& right);
  void RenderRass(const CaptureRequest& request, const PulseRecord& pulse, std::vector<double>& right);
  // Seconds of scene time at a wall time: from the scene's start (see SceneStartsAt).
  double SceneSeconds(int64_t wall_ms);
  // The gusts of component q (0 u, 1 v, 2 w) at a height along the beam last chosen by
  // GustsAlongBeam.
  double GustAt(int q, double height) const;
  void GustsAdvance(int64_t wall_ms);
  // Chooses the beam whose gusts GustAt gives: its volume at height h lies h * east and
  // h * north off the vertical; the wind that carries the gusts is the scene's at `seconds`.
  void GustsAlongBeam(double east, double north, double seconds);
  // Recording gain of the line input per channel, from the mixer (1 when never set).
  void ReceiveGain(double& left, double& right) const;
  void RenderDisturbances(const CaptureRequest& request, std::vector<double>& left, std::vector<double>& right);
  // A wandering interference tone's oscillator: how far its frequency has wandered off the
  // scene's (Hz), its phase (cycles, 0..1) and the scene time (s) they hold at.
  struct ToneOscillator {
    double deviation = 0, phase = 0, seconds = 0;
  };
  // Runs a tone's oscillator on by dt seconds; returns the cycles it turned meanwhile.
  double ToneAdvance(ToneOscillator& osc, double frequency, double dt);
  double Gaussian() { return rng_.Normal(); }
  double Uniform() { return rng_.Uniform(); }

  Scene scene_;
  std::mutex mu_;  // guards everything below; devices are used from several threads
  uint8_t relay_byte_ = 0;
  PulseRecord pulse_;
  FastRandom rng_;
  // The tones' wander has a stream of its own, so that scenes without tones render as
  // they would without it.
  FastRandom tone_rng_;
  std::vector<ToneOscillator> tones_;  // per scene tone, set up at the first capture
  std::vector<double> scratch_[4];  // rendering buffers kept between captures
  std::vector<double> rass_front_[3];  // the RASS front's height, sound speed, echo strength
  int64_t origin_ms_ = -1;          // scene time 0
  std::vector<double> gusts_[3];    // per height node and plane wave: its two amplitudes
  std::vector<double> gust_waves_[3];  // per height node and plane wave: its wavenumber (1 / L)
  std::vector<double> beam_gusts_[3];  // normalised gusts per height node along one beam
  int64_t gusts_ms_ = -1;           // wall time they were advanced to
  std::map<std::string, std::vector<int32_t>> mixer_values_;
  // Capture buffers kept from capture to capture: a capture of a few seconds is megabytes,
  // and fresh ones cost more to zero and fault in than the rendering itself.
  std::mutex render_mu_;  // the two below; taken before mu_
  std::vector<double> render_left_, render_right_;
  std::mutex pool_mu_;
  std::vector<std::vector<uint8_t>> capture_pool_;
  std::unique_ptr<sound::SoundSystem> sound_;
  std::unique_ptr<labjack::Device> labjack_;
};

// The process-wide simulator: the scene of ZARIX_SCENE, else the default scene. A scene that
// cannot be read is reported on standard error and the default scene is used. Its scene
// time 0 is the start of the process clock (ZARIX_SIM_START on the simulated clock), so a
// block stamped at start + T holds what the atmosphere did up to T.
Instrument& InstrumentInUse();

// Relay port of an instrument.
std::unique_ptr<sound::RelayPort> SimRelayPort(Instrument& instrument);

}  // namespace zx::sim
