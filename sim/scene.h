// A scene of the instrument simulator: the model atmosphere over the antennas, the
// background noise, the sensor readings, the sound devices presented and the faults.
//
// Text format, one statement per line, '#' starts a comment:
//   seed N                         random seed (echo phases, turbulence, noise)
//   ground_temperature T           degC at the ground, read by the Pt100 tone and the LabJack
//                                  (a temperature profile's value at 0 m overrides it)
//   speaker_distance D             m, element spacing of the phased-array antennas
//   noise V                        rms volts of the acoustic background per receive channel
//   floor V                        rms volts of the electronic noise on every channel
//   pt100_amplitude V [SD]         volts of the Pt100 tone on the left channel at relay 5;
//                                  SD: rms volts by which it wanders from capture to capture
//   cell L                         m of slant range per scattering cell
//   max_range R                    m, slant range beyond which nothing scatters
//   rass_radio_hz F                radio frequency of the RASS (0: no RASS echo)
//   rass_bandwidth B               Hz of acoustic frequency around the Bragg match that answers
//   rass_noise V                   rms volts of the radio receiver's noise (relay 5, right)
//   rass_distance D                m between the radio's transmit and receive antennas, the
//                                  loudspeaker midway (default 0: one radio antenna at the
//                                  loudspeaker); the radio sees the top of the sound front
//                                  at the half-angle atan(D / 2h)
//   rass_antenna_radius R          m, effective radius of each radio antenna (the 1/e radius of
//                                  its power): its beam is Gaussian with the Rayleigh range
//                                  2 pi R^2 / lambda, and below a few of those the wavefront
//                                  the sound front meets is flatter than a point source's
//                                  (paraxial; what the service's effective antenna radius
//                                  corrects for). Default 0: point sources, spherical waves
//   profile Q h1 v1 [h2 v2 ...]    Q = u, v, w (m/s), sigma (m/s, turbulent spread of the
//                                  radial velocity), echo (rms volts at full volume and
//                                  full receive gain), rass (rms volts of the RASS echo),
//                                  temperature (degC);
//                                  linear between heights (m), constant beyond the ends
//   profile Q at T h1 v1 [...]     the profile as it is T seconds into the scene (the start
//                                  of the process clock: ZARIX_SIM_START on the simulated
//                                  clock); between such statements the atmosphere goes over
//                                  linearly, before the first and after the last it stays.
//                                  A profile without "at" replaces all earlier ones.
//   gust Q TAU h1 sd1 [h2 sd2 ...] Q = u, v, w: a random wind component (a first-order
//                                  process with the time scale TAU seconds) of standard
//                                  deviation sd (m/s) per height, independent every 50 m;
//                                  across the beams' volumes, d m apart at a height, correlated
//                                  by exp(-d / L), L = TAU sqrt(U^2 + sd^2) with U the mean
//                                  wind there (the air a gust moves in its lifetime)
//   fixed_echo R V [RELAY ...]     a fixed reflector (mast, building) at slant range R m:
//                                  zero Doppler, rms volts V at full volume; seen by the
//                                  relays listed (default 0, 1, 3, 4)
//   tone F V [ON OFF]              narrow-band interference on the receive channels: a tone of
//                                  F Hz and rms volts V, steady, or on for ON and off for OFF
//                                  seconds in turn
//   tone_wander SD [TAU]           how the tones' frequency wanders: a first-order random
//                                  process of SD Hz standard deviation and TAU s correlation
//                                  time (default 5), each tone its own, its phase the integral
//                                  of its frequency, so that within a capture it is one clean
//                                  line while its phase at captures seconds apart is spread
//                                  round the circle, as a real hum's is: the grid's frequency
//                                  moves some thousandths of a hertz within seconds and some
//                                  hundredths over minutes, times the harmonic number (twenty
//                                  to thirty near 1.5 kHz), motors and fans more, and the sound
//                                  card's clock is off by tens of parts per million, so that
//                                  "tone_wander 0.2 5" is a hum as one meets it. Default 0: each
//                                  tone an exact sinusoid of scene time, which a ping cycle of
//                                  whole milliseconds hears at nearly the same phase in every
//                                  capture of a beam (a tone locked to the instrument's clock)
//   burst D RATE V                 broad-band bursts of D seconds and rms volts V, arriving at
//                                  random at RATE per second on the receive channels
//   precipitation V FALL SD [TOP]  falling drops up to TOP m (default all heights): a broad
//                                  echo of rms volts V at full volume moving down at FALL m/s
//                                  with a spread of SD m/s, carried by the horizontal wind;
//                                  the inclined beams see it at cos(zenith)^4 of that strength
//   antenna RELAY [azimuth DEG] [zenith DEG|auto]   geometry of relay line 0..5
//   beam_width DEG|auto            the beam's angular width: the standard deviation (degrees,
//                                  per axis) of the Gaussian two-way pattern over which a
//                                  cell's echo comes from directions around the beam axis, so
//                                  that wind across the beam spreads the Doppler. DEG holds at
//                                  broadside; a steered (zenith auto) beam widens in its
//                                  steering plane by 1 / cos(zenith), as its aperture seen
//                                  from the beam shrinks. 0 gives line beams. auto (default):
//                                  the width of the 8 x 8 element array, kArrayBeamWidth x
//                                  wavelength / (8 x speaker_distance), at each tone (its
//                                  tapered aperture makes it 17 % wider than a uniform one's
//                                  sqrt(3) / (2 pi))
//   spread_gain G                  how much wider than the air's sigma-w (the sigma profile)
//                                  the radial velocities of the parcels this instrument hears
//                                  spread: the sound is scattered by the temperature
//                                  fluctuations the turbulent parcels carry, and the livelier
//                                  parcels carry more, so the echo weights the fast ones up.
//                                  Default 1 / 0.83 (1.205), this instrument's calibration
//   instrument_spread V            m/s, a spread of the air echo's radial velocity that comes
//                                  on top of the air's sigma-w, in quadrature: the scattering
//                                  eddies at half this instrument's wavelength move among
//                                  themselves within the pulse volume however calm its mean
//                                  motion. Default 0.4 / 0.83 (0.482 m/s), this instrument's
//                                  calibration. The air's scatterers thus spread by
//                                  sqrt((G sigma)^2 + V^2) on every beam's radial axis, before
//                                  the pulse, the window and the beam's width widen the
//                                  spectrum further; fixed reflectors and drops keep their own
//                                  motion. (The evaluations scale the width beyond those by
//                                  0.83 and take the sigma correction of 0.4 m/s off in
//                                  quadrature: with the defaults they read the air's sigma-w.)
//   device in|out|mixer NAME...    device names presented (rest of the line); without them
//                                  a USB codec (input, output and mixer of one card)
//   output_delay S                 seconds by which the sound leaves the output after it is
//                                  played (the card's latency; a playback is done when the
//                                  card has taken its last frame, before that frame is
//                                  heard). Default 0.024 for the default USB codec, else 0
//   labjack ain CH VOLTS [SD [TAU]]  a fixed analog reading; SD: rms volts by which it varies,
//                                  from reading to reading, or with TAU (s) as a slow wander
//                                  (a first-order process of that time scale: readings taken
//                                  close together agree, so a mean of a few keeps the wander)
//   labjack io LINE 0|1 | labjack counter_rate PER_SECOND
//   sensor_noise V                 rms volts of noise on every other LabJack reading (default
//                                  0: the readings are exact)
//   fault swap_channels|silent_left|silent_right|clipping|no_temperature_tone|no_devices
//
// The echo is proportional to the transmitted volume and to the recording gain of the line
// input (the mixer's volume, full when never set); the converter clips at its full scale.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zx::sim {

using ProfilePoints = std::vector<std::pair<double, double>>;  // (height m, value), ascending

struct Profile {
  ProfilePoints points;  // the profile at the start (the earliest of a changing one)
  // When the profile changes in time: (seconds after the start, points), ascending times.
  std::vector<std::pair<double, ProfilePoints>> times;
  bool Empty() const { return points.empty(); }
  double At(double height) const;  // at the start; 0 when empty
  double At(double height, double seconds) const;
};

struct Gust {
  double time_scale = 0;  // s; 0: no gusts
  Profile sd;             // m/s per height
};

struct FixedEcho {
  double range = 0;     // m of slant range
  double strength = 0;  // rms volts at full volume
  unsigned relays = 0x1B;  // bit per relay
};

struct Interference {
  double frequency = 0, level = 0;  // Hz, rms volts
  double on = 0, off = 0;           // s; off 0: steady
};

// How the interference tones' frequency wanders (see tone_wander above).
struct ToneWander {
  double sd = 0;        // Hz; 0: locked to scene time
  double seconds = 5;   // correlation time
};

struct Bursts {
  double duration = 0, rate = 0, level = 0;  // s, per s, rms volts
};

struct Precipitation {
  double strength = 0, fall = 0, spread = 0;  // rms volts, m/s down, m/s
  double top = 1e9;                           // m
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
  double rass_distance = 0;
  double rass_antenna_radius = 0;
  double pt100_wander = 0;
  double sensor_noise = 0;
  Profile u, v, w, sigma, echo, rass, temperature;
  Gust gust_u, gust_v, gust_w;
  std::vector<FixedEcho> fixed_echoes;
  std::vector<Interference> tones;
  ToneWander tone_wander;
  std::vector<Bursts> bursts;
  Precipitation precipitation;
  std::map<int, double> analog_noise;  // rms volts per channel given with labjack ain
  std::map<int, double> analog_wander;  // s, time scale of that variation when it wanders
  std::array<AntennaGeometry, 6> antennas{};
  // The air echo's spread of radial velocity beyond the air's sigma-w (see spread_gain and
  // instrument_spread above).
  double spread_gain = 1.0 / 0.83;
  double instrument_spread = 0.4 / 0.83;  // m/s
  bool beam_width_auto = true;
  double beam_width_deg = 0;  // when not auto
  std::vector<std::string> inputs, outputs, mixers;
  double output_delay = 0;  // s from playing a frame to its sound leaving the output
  std::map<int, double> analog_in;
  std::map<int, int> io_in;
  double counter_rate = 0;
  bool swap_channels = false, silent_left = false, silent_right = false, clipping = false,
       no_temperature_tone = false, no_devices = false;

  Scene();  // default antennas: relays 0, 1, 3, 4 at 0, 90, 180, 270 deg; 2 and 5 vertical
  // The profile, or the ground minus 6.5 K/km; at `seconds` after the start.
  double TemperatureAt(double height, double seconds = 0) const;
  double SoundSpeedAt(double height, double seconds = 0) const;  // 20.05 * sqrt(T + 273.15)
  bool Vertical(int relay) const;              // fixed zenith of 0
  double ZenithDeg(int relay, double frequency) const;
  // Angular spread (rad, standard deviation) of the echo's directions around the axis of
  // the beam of `relay` at a tone: across the beam (horizontal) and in its vertical plane.
  void BeamSpread(int relay, double frequency, double& across, double& along) const;
};

// The array's two-way beam width (standard deviation per axis) in wavelengths over its side:
// 0.0525 rad at 2 kHz in air of 337.08 m/s for 8 elements at 0.13 m.
constexpr double kArrayBeamWidth = 0.05249172895114587 * 2000.0 / 337.08 * (8 * 0.13);

// The output latency of the default card (a USB codec).
constexpr double kDefaultOutputDelay = 0.024;

// Parses a scene; false with "line N: ..." in error.
bool SceneParse(const std::string& text, Scene& scene, std::string& error);
bool SceneLoad(const std::string& path, Scene& scene, std::string& error);
// The scene shipped in sim/scenes/default.scene.
const char* DefaultSceneText();

}  // namespace zx::sim
