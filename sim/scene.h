// A scene of the instrument simulator: the model atmosphere over the antennas, the
// background noise, the sensor readings, the sound devices presented and the faults.
//
// Text format, one statement per line, '#' starts a comment:
//   seed N                         random seed (echo phases, turbulence, noise)
//   ground_temperature T           degC at the ground, read by the Pt100 tone and the LabJack
//   speaker_distance D             m, element spacing of the phased-array antennas
//   noise V                        rms volts of the acoustic background per receive channel
//   floor V                        rms volts of the electronic noise on every channel
//   pt100_amplitude V              volts of the Pt100 tone on the left channel at relay 5
//   cell L                         m of slant range per scattering cell
//   max_range R                    m, slant range beyond which nothing scatters
//   rass_radio_hz F                radio frequency of the RASS (0: no RASS echo)
//   rass_bandwidth B               Hz of acoustic frequency around the Bragg match that answers
//   rass_noise V                   rms volts of the radio receiver's noise (relay 5, right)
//   profile Q h1 v1 [h2 v2 ...]    Q = u, v, w (m/s), sigma (m/s, turbulent spread),
//                                  echo (rms volts at full volume), rass (rms volts of the
//                                  RASS echo), temperature (degC);
//                                  linear between heights (m), constant beyond the ends
//   antenna RELAY [azimuth DEG] [zenith DEG|auto]   geometry of relay line 0..5
//   device in|out|mixer NAME...    device names presented (rest of the line)
//   labjack ain CH VOLTS | labjack io LINE 0|1 | labjack counter_rate PER_SECOND
//   fault swap_channels|silent_left|silent_right|clipping|no_temperature_tone|no_devices
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zx::sim {

struct Profile {
  std::vector<std::pair<double, double>> points;  // (height m, value), ascending heights
  bool Empty() const { return points.empty(); }
  double At(double height) const;  // 0 when empty
};

struct AntennaGeometry {
  double azimuth_deg = 0;
  bool zenith_auto = true;  // phased array: zenith from frequency and speaker distance
  double zenith_deg = 0;    // when not auto
};

struct Scene {
  uint64_t seed = 1;
  double ground_temperature = 15.0;
  double speaker_distance = 0.13;
  double noise = 0.02;
  double floor = 0.0005;
  double pt100_amplitude = 2.0;
  double cell = 1.0;
  double max_range = 3000.0;
  double rass_radio_hz = 0;
  double rass_bandwidth = 10.0;
  double rass_noise = 0.003;
  Profile u, v, w, sigma, echo, rass, temperature;
  std::array<AntennaGeometry, 6> antennas{};
  std::vector<std::string> inputs, outputs, mixers;
  std::map<int, double> analog_in;
  std::map<int, int> io_in;
  double counter_rate = 0;
  bool swap_channels = false, silent_left = false, silent_right = false, clipping = false,
       no_temperature_tone = false, no_devices = false;

  Scene();  // default antennas: relays 0, 1, 3, 4 at 0, 90, 180, 270 deg; 2 and 5 vertical
  double TemperatureAt(double height) const;   // the profile, or the ground minus 6.5 K/km
  double SoundSpeedAt(double height) const;    // 20.05 * sqrt(T + 273.15)
  bool Vertical(int relay) const;              // fixed zenith of 0
  double ZenithDeg(int relay, double frequency) const;
};

// Parses a scene; false with "line N: ..." in error.
bool SceneParse(const std::string& text, Scene& scene, std::string& error);
bool SceneLoad(const std::string& path, Scene& scene, std::string& error);
// The scene shipped in sim/scenes/default.scene.
const char* DefaultSceneText();

}  // namespace zx::sim
