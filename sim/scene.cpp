/*
 * Reads scene text into a Scene and answers the questions the renderer asks of it: profile values
 * between given heights and times, temperature and sound speed, and each relay's beam zenith and
 * spread. SceneLoad reads a bounded regular file and hands the text to SceneParse. SceneParse
 * fills a local Scene line by line, stops at the first bad statement with a "line N:" message, and
 * moves the Scene into the caller's only on success. Device names fall back to defaults for each
 * kind never named.
 */
#include "sim/scene.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/paths/paths.h"

namespace zx::sim {

namespace {

// Piecewise-linear in height and held constant beyond both ends; no points gives 0. With points
// (0, 2) and (100, 6), height 25 gives 2 + 4 * 25 / 100 = 3.
double PointsAt(const ProfilePoints& points, double height) {
  if (points.empty()) return 0;
  if (height <= points.front().first) return points.front().second;
  if (height >= points.back().first) return points.back().second;
  for (size_t i = 1; i < points.size(); ++i) {
    if (height <= points[i].first) {
      auto [h0, v0] = points[i - 1];
      auto [h1, v1] = points[i];
      // Equal neighbouring heights would divide by zero, so the later value is taken.
      if (h1 <= h0) return v1;
      return v0 + (v1 - v0) * (height - h0) / (h1 - h0);
    }
  }
  // Reached only when no comparison held, as with a NaN height.
  return points.back().second;
}

}  // namespace

// Ignores any timed snapshots.
double Profile::At(double height) const { return PointsAt(points, height); }

// Blends the two snapshots around `seconds` linearly in time. Before the first time, or with fewer
// than two snapshots, it uses `points`, which the parser sets to the first snapshot. After the
// last time it uses the last snapshot. With value 4 at 0 s and 10 at 60 s for some height, 15 s
// gives 4 + 6 * 15 / 60 = 5.5.
double Profile::At(double height, double seconds) const {
  if (times.size() < 2 || seconds <= times.front().first) return PointsAt(points, height);
  if (seconds >= times.back().first) return PointsAt(times.back().second, height);
  size_t i = 1;
  while (seconds > times[i].first) ++i;
  const double t0 = times[i - 1].first, t1 = times[i].first;
  const double a = PointsAt(times[i - 1].second, height), b = PointsAt(times[i].second, height);
  // t1 > t0 holds because the parser makes snapshot times ascend strictly.
  return a + (b - a) * (seconds - t0) / (t1 - t0);
}

// Relays 2 and 5 are fixed vertical (zenith 0, not auto); the others are steered automatically
// toward their azimuths.
Scene::Scene() {
  const double azimuths[6] = {0, 90, 0, 180, 270, 0};
  for (int i = 0; i < 6; ++i) {
    antennas[i].azimuth_deg = azimuths[i];
    antennas[i].zenith_auto = !(i == 2 || i == 5);
    antennas[i].zenith_deg = 0;
  }
}

// Without a temperature profile, temperature falls 6.5 K per km from the ground value; at 15 °C on
// the ground, 1000 m gives 8.5 °C.
double Scene::TemperatureAt(double height, double seconds) const {
  if (!temperature.Empty()) return temperature.At(height, seconds);
  return ground_temperature - 0.0065 * height;
}

// 20.05 * sqrt(kelvin): 15 °C gives 20.05 * sqrt(288.15) ≈ 340.3 m/s. The kelvin value is floored
// at 1 so the root stays real.
double Scene::SoundSpeedAt(double height, double seconds) const {
  return 20.05 * std::sqrt(std::max(1.0, TemperatureAt(height, seconds) + 273.15));
}

// Relays outside 0..5 are never vertical. Only a fixed zenith of exactly 0 counts as vertical;
// auto steering does not.
bool Scene::Vertical(int relay) const {
  if (relay < 0 || relay > 5) return false;
  return !antennas[relay].zenith_auto && antennas[relay].zenith_deg == 0;
}

// With auto steering, sin(zenith) = c / (4 f d). At c = 340 m/s, f = 2000 Hz and d = 0.13 m this
// gives 0.327, so about 19.1°. The clamp makes low tones, where the ratio would pass 1, give 90°
// rather than NaN.
double Scene::ZenithDeg(int relay, double frequency) const {
  if (relay < 0 || relay > 5) return 0;
  const AntennaGeometry& a = antennas[relay];
  if (!a.zenith_auto) return a.zenith_deg;
  if (frequency <= 0 || speaker_distance <= 0) return 0;
  // A quarter-period lag between neighbouring elements steers the beam.
  double s = SoundSpeedAt(0) / frequency * 0.25 / speaker_distance;
  return std::asin(std::clamp(s, -1.0, 1.0)) * 180.0 / M_PI;
}

// Gives the beam's angular spread in radians, both across and along the steering plane. It is zero
// for relays outside 0..5, and zero in auto mode when the frequency or the element spacing is not
// positive.
void Scene::BeamSpread(int relay, double frequency, double& across, double& along) const {
  across = along = 0;
  if (relay < 0 || relay > 5) return;
  if (beam_width_auto) {
    if (frequency <= 0 || speaker_distance <= 0) return;
    // A uniform square aperture of side D would send and hear with the amplitude pattern
    // sinc(pi D theta / lambda) per axis, and weight the echo by its two-way power sinc^4:
    // a standard deviation of sqrt(3) / (2 pi) lambda / D = 0.276 lambda / D. The array's
    // beam is wider than that: its outer elements are driven and heard weaker and the
    // enclosure's cuff shades them, so that its effective aperture is about 7 of its 8
    // element spacings. Its calibrated width, 0.0525 rad at 2 kHz in air of 337.08 m/s for
    // 8 x 8 elements at 0.13 m, is 0.324 lambda / D; it scales with lambda / D.
    const double lambda = SoundSpeedAt(0) / frequency;
    // The aperture is taken as 8 element spacings, so D = 8 * speaker_distance.
    across = kArrayBeamWidth * lambda / (8.0 * speaker_distance);
  } else {
    across = beam_width_deg * M_PI / 180.0;
  }
  // Along the steering plane the width grows by 1 / cos(zenith), and the 0.05 floor caps that
  // growth at 20 times. At a zenith of 19.1° the factor is 1 / 0.945 ≈ 1.06.
  along = across;
  // Steering by element lags shortens the aperture seen from the beam by cos(zenith) in the
  // steering plane. (With it, a horizontal wind of speed V spreads the radial velocity by
  // about V times the broadside width whatever the beam's zenith.)
  if (antennas[relay].zenith_auto) along = across / std::max(0.05, std::cos(ZenithDeg(relay, frequency) * M_PI / 180.0));
}

namespace {

// The whole word must parse, and infinities and NaN are refused. Words over 64 characters fail
// before strtod sees them.
bool ToNumber(const std::string& word, double& out) {
  if (word.empty() || word.size() > 64) return false;
  char* end = nullptr;
  out = std::strtod(word.c_str(), &end);
  return end == word.c_str() + word.size() && std::isfinite(out);
}

// Accepts any number that is a whole value within lo..hi, so "3.0" and "3e0" both give 3.
bool ToInt(const std::string& word, long lo, long hi, long& out) {
  double d = 0;
  if (!ToNumber(word, d) || d != std::floor(d) || d < lo || d > hi) return false;
  out = static_cast<long>(d);
  return true;
}

// The text after the first n_words words, without surrounding blanks or quotes.
std::string RestOfLine(const std::string& line, size_t n_words) {
  // Skips n_words blank-separated words and trims the rest, so interior blanks survive. One pair
  // of enclosing quotes is dropped: `device in "Card A"` with n_words 2 gives Card A. The caller
  // passes the line with its '#' comment already cut, so names cannot contain '#'.
  size_t pos = 0;
  for (size_t i = 0; i < n_words; ++i) {
    pos = line.find_first_not_of(" \t", pos);
    pos = line.find_first_of(" \t", pos);
    if (pos == std::string::npos) return "";
  }
  pos = line.find_first_not_of(" \t", pos);
  if (pos == std::string::npos) return "";
  size_t end = line.find_last_not_of(" \t\r");
  std::string rest = line.substr(pos, end - pos + 1);
  if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') rest = rest.substr(1, rest.size() - 2);
  return rest;
}

// Height/value pairs from w[from..]; heights must ascend.
bool ParsePoints(const std::vector<std::string>& w, size_t from, ProfilePoints& out, std::string& error) {
  // An odd trailing word is skipped by the loop bound, so callers check the word count's parity
  // themselves. Strictly ascending heights keep PointsAt from dividing by zero.
  out.clear();
  for (size_t i = from; i + 1 < w.size(); i += 2) {
    double h = 0, v = 0;
    if (!ToNumber(w[i], h) || !ToNumber(w[i + 1], v)) {
      error = "profile values must be numbers";
      return false;
    }
    if (!out.empty() && h <= out.back().first) {
      error = "profile heights must ascend";
      return false;
    }
    out.emplace_back(h, v);
  }
  return true;
}

}  // namespace

// Every statement is one line. The first word picks the field, and a later line for the same
// scalar overwrites an earlier one.
bool SceneParse(const std::string& text, Scene& scene, std::string& error) {
  Scene s;
  std::istringstream in(text);
  std::string raw;
  int line_no = 0;
  // Indexed in, out, mixer. It records which kinds got a device line, so defaults are added only
  // for the others.
  bool devices_named[3] = {false, false, false};
  bool output_delay_given = false;
  auto fail = [&](const std::string& what) {
    error = "line " + std::to_string(line_no) + ": " + what;
    return false;
  };
  while (std::getline(in, raw)) {
    ++line_no;
    // Long lines are refused before any splitting into words.
    if (raw.size() > 4096) return fail("line too long");
    // Everything from the first '#' on is a comment.
    std::string line = raw.substr(0, raw.find('#'));
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.empty()) continue;
    const std::string& key = w[0];
    double d = 0;
    long n = 0;
    auto scalar = [&](double& target, double lo, double hi) {
      if (w.size() != 2 || !ToNumber(w[1], d) || d < lo || d > hi) {
        return fail(key + " needs one number in " + std::to_string(lo) + ".." + std::to_string(hi));
      }
      target = d;
      return true;
    };
    bool ok = true;
    if (key == "seed") {
      double seed = 0;
      ok = scalar(seed, 0, 9e15);
      // 9e15 stays below 2^53, so every whole seed in range converts exactly; a fractional part is
      // truncated.
      s.seed = static_cast<uint64_t>(seed);
    } else if (key == "ground_temperature") {
      ok = scalar(s.ground_temperature, -80, 80);
    } else if (key == "speaker_distance") {
      ok = scalar(s.speaker_distance, 0.01, 10);
    } else if (key == "noise") {
      ok = scalar(s.noise, 0, 20);
    } else if (key == "floor") {
      ok = scalar(s.floor, 0, 20);
    } else if (key == "pt100_amplitude") {
      if ((w.size() != 2 && w.size() != 3) || !ToNumber(w[1], s.pt100_amplitude) || s.pt100_amplitude < 0 ||
          s.pt100_amplitude > 20 || (w.size() == 3 && (!ToNumber(w[2], s.pt100_wander) || s.pt100_wander < 0 ||
                                                        s.pt100_wander > 20))) {
        return fail("pt100_amplitude needs volts and optionally their rms wander");
      }
    } else if (key == "rass_radio_hz") {
      ok = scalar(s.rass_radio_hz, 0, 1e11);
    } else if (key == "rass_noise") {
      ok = scalar(s.rass_noise, 0, 20);
    } else if (key == "rass_bandwidth") {
      ok = scalar(s.rass_bandwidth, 0.1, 10000);
    } else if (key == "output_delay") {
      ok = scalar(s.output_delay, 0, 1);
      output_delay_given = true;
    } else if (key == "cell") {
      ok = scalar(s.cell, 0.05, 100);
    } else if (key == "max_range") {
      ok = scalar(s.max_range, 1, 100000);
    } else if (key == "profile") {
      // `profile NAME h v ...` replaces the points and drops any snapshots. `profile NAME at T h v
      // ...` appends a snapshot at T seconds. The first snapshot also becomes `points`, so before
      // its time the profile already equals it.
      static const char* names[] = {"u", "v", "w", "sigma", "echo", "rass", "temperature"};
      Profile* targets[] = {&s.u, &s.v, &s.w, &s.sigma, &s.echo, &s.rass, &s.temperature};
      const bool timed = w.size() >= 3 && w[2] == "at";
      double when = 0;
      if (timed && (w.size() < 4 || !ToNumber(w[3], when) || when < 0)) {
        return fail("profile at needs a time in seconds");
      }
      const size_t from = timed ? 4 : 2;
      // At least one height/value pair, and an even number of words after the name or time.
      if (w.size() < from + 2 || (w.size() - from) % 2 != 0) {
        return fail("profile needs a name and height/value pairs");
      }
      Profile* p = nullptr;
      for (int i = 0; i < 7; ++i) {
        if (w[1] == names[i]) p = targets[i];
      }
      if (p == nullptr) return fail("unknown profile " + w[1]);
      ProfilePoints points;
      if (!ParsePoints(w, from, points, error)) return fail(error);
      if (!timed) {
        p->points = points;
        p->times.clear();
      } else {
        if (!p->times.empty() && when <= p->times.back().first) return fail("profile times must ascend");
        if (p->times.empty()) p->points = points;
        p->times.emplace_back(when, points);
      }
    } else if (key == "gust") {
      // Form: gust C TAU h sd .... An odd count of at least 5 words gives the time scale plus at
      // least one height/sd pair, as in `gust u 30 0 1 500 0.5`.
      Gust* g = nullptr;
      if (w.size() >= 2 && w[1] == "u") g = &s.gust_u;
      if (w.size() >= 2 && w[1] == "v") g = &s.gust_v;
      if (w.size() >= 2 && w[1] == "w") g = &s.gust_w;
      if (g == nullptr) return fail("gust needs u, v or w");
      if (w.size() < 5 || w.size() % 2 != 1 || !ToNumber(w[2], d) || d <= 0 || d > 1e6) {
        return fail("gust needs a time scale and height/sd pairs");
      }
      g->time_scale = d;
      if (!ParsePoints(w, 3, g->sd.points, error)) return fail(error);
      for (auto& [h, sd] : g->sd.points) {
        if (sd < 0 || sd > 50) return fail("gust sd must lie in 0..50");
      }
    } else if (key == "fixed_echo") {
      // Without a relay list, `relays` keeps its default. With a list, only the listed relays are
      // set: `fixed_echo 120 2 0 3` gives the mask 0b1001. A repeated relay just sets the same bit
      // again.
      FixedEcho e;
      if (w.size() < 3 || !ToNumber(w[1], e.range) || e.range <= 0 || e.range > 100000 ||
          !ToNumber(w[2], e.strength) || e.strength < 0 || e.strength > 20) {
        return fail("fixed_echo needs a range and a level");
      }
      if (w.size() > 3) e.relays = 0;
      for (size_t i = 3; i < w.size(); ++i) {
        if (!ToInt(w[i], 0, 4, n)) return fail("fixed_echo: relays are 0..4");
        e.relays |= 1u << n;
      }
      s.fixed_echoes.push_back(e);
    } else if (key == "tone") {
      // Either 3 words, or 5 with on and off seconds; `on` must be positive and `off` not
      // negative.
      Interference t;
      if ((w.size() != 3 && w.size() != 5) || !ToNumber(w[1], t.frequency) || t.frequency <= 0 ||
          t.frequency > 20000 || !ToNumber(w[2], t.level) || t.level < 0 || t.level > 20 ||
          (w.size() == 5 && (!ToNumber(w[3], t.on) || !ToNumber(w[4], t.off) || t.on <= 0 || t.off < 0))) {
        return fail("tone needs a frequency, a level and optionally on and off seconds");
      }
      s.tones.push_back(t);
    } else if (key == "tone_wander") {
      // The scene keeps a single wander setting. With only hertz given, `seconds` keeps its
      // earlier value.
      ToneWander& t = s.tone_wander;
      if ((w.size() != 2 && w.size() != 3) || !ToNumber(w[1], t.sd) || t.sd < 0 || t.sd > 50 ||
          (w.size() == 3 && (!ToNumber(w[2], t.seconds) || t.seconds < 0.01 || t.seconds > 1e6))) {
        return fail("tone_wander needs hertz (0..50) and optionally seconds (0.01..1e6)");
      }
    } else if (key == "burst") {
      Bursts b;
      if (w.size() != 4 || !ToNumber(w[1], b.duration) || b.duration <= 0 || b.duration > 60 ||
          !ToNumber(w[2], b.rate) || b.rate < 0 || b.rate > 100 || !ToNumber(w[3], b.level) ||
          b.level < 0 || b.level > 20) {
        return fail("burst needs a duration, a rate and a level");
      }
      s.bursts.push_back(b);
    } else if (key == "precipitation") {
      // Without the fifth word, `top` keeps its earlier value.
      Precipitation& r = s.precipitation;
      if ((w.size() != 4 && w.size() != 5) || !ToNumber(w[1], r.strength) || r.strength < 0 ||
          r.strength > 20 || !ToNumber(w[2], r.fall) || r.fall < 0 || r.fall > 20 ||
          !ToNumber(w[3], r.spread) || r.spread < 0 || r.spread > 20 ||
          (w.size() == 5 && (!ToNumber(w[4], r.top) || r.top <= 0))) {
        return fail("precipitation needs a level, a fall speed, a spread and optionally a top");
      }
    } else if (key == "rass_distance") {
      ok = scalar(s.rass_distance, 0, 1000);
    } else if (key == "rass_antenna_radius") {
      ok = scalar(s.rass_antenna_radius, 0, 100);
    } else if (key == "beam_width") {
      // "auto" restores the computed width; any number switches to a fixed width in degrees.
      if (w.size() == 2 && w[1] == "auto") {
        s.beam_width_auto = true;
      } else {
        ok = scalar(s.beam_width_deg, 0, 30);
        s.beam_width_auto = false;
      }
    } else if (key == "spread_gain") {
      ok = scalar(s.spread_gain, 0, 10);
    } else if (key == "instrument_spread") {
      ok = scalar(s.instrument_spread, 0, 10);
    } else if (key == "sensor_noise") {
      ok = scalar(s.sensor_noise, 0, 10);
    } else if (key == "antenna") {
      // Key/value pairs are applied in order, so a later pair overrides an earlier one. Azimuth
      // takes any finite number, while a fixed zenith must lie in 0..90 excluding 90.
      if (w.size() < 2 || !ToInt(w[1], 0, 5, n)) return fail("antenna needs a relay line 0..5");
      AntennaGeometry& a = s.antennas[n];
      for (size_t i = 2; i < w.size(); i += 2) {
        if (i + 1 >= w.size()) return fail("antenna: missing value after " + w[i]);
        if (w[i] == "azimuth" && ToNumber(w[i + 1], d)) {
          a.azimuth_deg = d;
        } else if (w[i] == "zenith" && w[i + 1] == "auto") {
          a.zenith_auto = true;
        } else if (w[i] == "zenith" && ToNumber(w[i + 1], d) && d >= 0 && d < 90) {
          a.zenith_auto = false;
          a.zenith_deg = d;
        } else {
          return fail("antenna: bad " + w[i]);
        }
      }
    } else if (key == "device") {
      // The name is the rest of the raw line, so it may hold blanks. Devices of one kind keep the
      // order of their lines.
      static const char* kinds[] = {"in", "out", "mixer"};
      std::vector<std::string>* lists[] = {&s.inputs, &s.outputs, &s.mixers};
      int k = -1;
      for (int i = 0; i < 3; ++i) {
        if (w.size() >= 2 && w[1] == kinds[i]) k = i;
      }
      std::string name = RestOfLine(line, 2);
      if (k < 0 || name.empty()) return fail("device needs in, out or mixer and a name");
      if (name.size() > 255) return fail("device name too long");
      devices_named[k] = true;
      lists[k]->push_back(name);
    } else if (key == "labjack") {
      double sd = 0, tau = 0;
      // Analog channels are 0..15. The noise sd is stored only when given, and the wander time
      // constant only with all six words.
      if ((w.size() >= 4 && w.size() <= 6) && w[1] == "ain" && ToInt(w[2], 0, 15, n) && ToNumber(w[3], d) &&
          (w.size() == 4 || (ToNumber(w[4], sd) && sd >= 0 && sd <= 10)) &&
          (w.size() < 6 || (ToNumber(w[5], tau) && tau > 0 && tau <= 1e6))) {
        s.analog_in[static_cast<int>(n)] = d;
        if (w.size() >= 5) s.analog_noise[static_cast<int>(n)] = sd;
        if (w.size() == 6) s.analog_wander[static_cast<int>(n)] = tau;
      } else if (w.size() == 4 && w[1] == "io" && ToInt(w[2], 0, 3, n) && (w[3] == "0" || w[3] == "1")) {
        s.io_in[static_cast<int>(n)] = w[3] == "1";
      } else if (w.size() == 3 && w[1] == "counter_rate" && ToNumber(w[2], d) && d >= 0) {
        s.counter_rate = d;
      } else {
        return fail("labjack needs ain CH VOLTS [SD [TAU]], io LINE 0|1 or counter_rate N");
      }
    } else if (key == "fault") {
      // Each fault only switches on, so naming one twice changes nothing.
      if (w.size() != 2) return fail("fault needs one name");
      const std::string& f = w[1];
      if (f == "swap_channels") s.swap_channels = true;
      else if (f == "silent_left") s.silent_left = true;
      else if (f == "silent_right") s.silent_right = true;
      else if (f == "clipping") s.clipping = true;
      else if (f == "no_temperature_tone") s.no_temperature_tone = true;
      else if (f == "no_devices") s.no_devices = true;
      else return fail("unknown fault " + f);
    } else {
      return fail("unknown statement " + key);
    }
    // `ok` is false only after `scalar` has already called `fail`, so `error` is set.
    if (!ok) return false;
  }
  const char* defaults[3] = {"Sim USB Audio CODEC Input", "Sim USB Audio CODEC Output",
                             "Sim USB Audio CODEC Mixer"};
  std::vector<std::string>* lists[] = {&s.inputs, &s.outputs, &s.mixers};
  // Defaults are appended only to kinds that no device line named.
  for (int k = 0; k < 3; ++k) {
    if (!devices_named[k]) lists[k]->push_back(defaults[k]);
  }
  // The default card is a USB codec: its output runs this far behind what is played.
  if (!devices_named[1] && !output_delay_given) s.output_delay = kDefaultOutputDelay;
  // Reached only after every line parsed, so a failed parse leaves the caller's scene as it was.
  scene = std::move(s);
  return true;
}

bool SceneLoad(const std::string& path, Scene& scene, std::string& error) {
  // Only a regular file, never waiting in the open: a FIFO under the name would hold the
  // service's start for good.
  std::string text;
  const int err = zx::paths::ReadRegularFile(path, (1u << 20) + 1, text, true);
  // The code reports ENXIO as "not a regular file".
  if (err == ENXIO) {
    error = "cannot open " + path + ": not a regular file";
    return false;
  }
  if (err != 0) {
    error = "cannot open " + path;
    return false;
  }
  if (text.size() > (1u << 20)) {
    error = path + ": scene larger than 1 MiB";
    return false;
  }
  // The message already holds "line N: ...", so the result reads "path: line N: ...".
  if (!SceneParse(text, scene, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

}  // namespace zx::sim
