#include "sim/scene.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zx::sim {

double Profile::At(double height) const {
  if (points.empty()) return 0;
  if (height <= points.front().first) return points.front().second;
  if (height >= points.back().first) return points.back().second;
  for (size_t i = 1; i < points.size(); ++i) {
    if (height <= points[i].first) {
      auto [h0, v0] = points[i - 1];
      auto [h1, v1] = points[i];
      if (h1 <= h0) return v1;
      return v0 + (v1 - v0) * (height - h0) / (h1 - h0);
    }
  }
  return points.back().second;
}

Scene::Scene() {
  const double azimuths[6] = {0, 90, 0, 180, 270, 0};
  for (int i = 0; i < 6; ++i) {
    antennas[i].azimuth_deg = azimuths[i];
    antennas[i].zenith_auto = !(i == 2 || i == 5);
    antennas[i].zenith_deg = 0;
  }
}

double Scene::TemperatureAt(double height) const {
  if (!temperature.Empty()) return temperature.At(height);
  return ground_temperature - 0.0065 * height;
}

double Scene::SoundSpeedAt(double height) const {
  return 20.05 * std::sqrt(std::max(1.0, TemperatureAt(height) + 273.15));
}

bool Scene::Vertical(int relay) const {
  if (relay < 0 || relay > 5) return false;
  return !antennas[relay].zenith_auto && antennas[relay].zenith_deg == 0;
}

double Scene::ZenithDeg(int relay, double frequency) const {
  if (relay < 0 || relay > 5) return 0;
  const AntennaGeometry& a = antennas[relay];
  if (!a.zenith_auto) return a.zenith_deg;
  if (frequency <= 0 || speaker_distance <= 0) return 0;
  // A quarter-period lag between neighbouring elements steers the beam.
  double s = SoundSpeedAt(0) / frequency * 0.25 / speaker_distance;
  return std::asin(std::clamp(s, -1.0, 1.0)) * 180.0 / M_PI;
}

namespace {

bool ToNumber(const std::string& word, double& out) {
  if (word.empty() || word.size() > 64) return false;
  char* end = nullptr;
  out = std::strtod(word.c_str(), &end);
  return end == word.c_str() + word.size() && std::isfinite(out);
}

bool ToInt(const std::string& word, long lo, long hi, long& out) {
  double d = 0;
  if (!ToNumber(word, d) || d != std::floor(d) || d < lo || d > hi) return false;
  out = static_cast<long>(d);
  return true;
}

// The text after the first n_words words, without surrounding blanks or quotes.
std::string RestOfLine(const std::string& line, size_t n_words) {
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

}  // namespace

bool SceneParse(const std::string& text, Scene& scene, std::string& error) {
  Scene s;
  std::istringstream in(text);
  std::string raw;
  int line_no = 0;
  bool devices_named[3] = {false, false, false};
  auto fail = [&](const std::string& what) {
    error = "line " + std::to_string(line_no) + ": " + what;
    return false;
  };
  while (std::getline(in, raw)) {
    ++line_no;
    if (raw.size() > 4096) return fail("line too long");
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
      ok = scalar(s.pt100_amplitude, 0, 20);
    } else if (key == "rass_radio_hz") {
      ok = scalar(s.rass_radio_hz, 0, 1e11);
    } else if (key == "rass_noise") {
      ok = scalar(s.rass_noise, 0, 20);
    } else if (key == "rass_bandwidth") {
      ok = scalar(s.rass_bandwidth, 0.1, 10000);
    } else if (key == "cell") {
      ok = scalar(s.cell, 0.05, 100);
    } else if (key == "max_range") {
      ok = scalar(s.max_range, 1, 100000);
    } else if (key == "profile") {
      static const char* names[] = {"u", "v", "w", "sigma", "echo", "rass", "temperature"};
      Profile* targets[] = {&s.u, &s.v, &s.w, &s.sigma, &s.echo, &s.rass, &s.temperature};
      if (w.size() < 4 || w.size() % 2 != 0) return fail("profile needs a name and height/value pairs");
      Profile* p = nullptr;
      for (int i = 0; i < 7; ++i) {
        if (w[1] == names[i]) p = targets[i];
      }
      if (p == nullptr) return fail("unknown profile " + w[1]);
      p->points.clear();
      for (size_t i = 2; i + 1 < w.size(); i += 2) {
        double h = 0, v = 0;
        if (!ToNumber(w[i], h) || !ToNumber(w[i + 1], v)) return fail("profile values must be numbers");
        if (!p->points.empty() && h <= p->points.back().first) return fail("profile heights must ascend");
        p->points.emplace_back(h, v);
      }
    } else if (key == "antenna") {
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
      if (w.size() == 4 && w[1] == "ain" && ToInt(w[2], 0, 15, n) && ToNumber(w[3], d)) {
        s.analog_in[static_cast<int>(n)] = d;
      } else if (w.size() == 4 && w[1] == "io" && ToInt(w[2], 0, 3, n) && (w[3] == "0" || w[3] == "1")) {
        s.io_in[static_cast<int>(n)] = w[3] == "1";
      } else if (w.size() == 3 && w[1] == "counter_rate" && ToNumber(w[2], d) && d >= 0) {
        s.counter_rate = d;
      } else {
        return fail("labjack needs ain CH VOLTS, io LINE 0|1 or counter_rate N");
      }
    } else if (key == "fault") {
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
    if (!ok) return false;
  }
  const char* defaults[3] = {"Sim USB Audio CODEC Input", "Sim USB Audio CODEC Output",
                             "Sim USB Audio CODEC Mixer"};
  std::vector<std::string>* lists[] = {&s.inputs, &s.outputs, &s.mixers};
  for (int k = 0; k < 3; ++k) {
    if (!devices_named[k]) lists[k]->push_back(defaults[k]);
  }
  scene = std::move(s);
  return true;
}

bool SceneLoad(const std::string& path, Scene& scene, std::string& error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    error = "cannot open " + path;
    return false;
  }
  std::string text;
  char buf[4096];
  while (f.read(buf, sizeof buf) || f.gcount() > 0) {
    text.append(buf, static_cast<size_t>(f.gcount()));
    if (text.size() > (1u << 20)) {
      error = path + ": scene larger than 1 MiB";
      return false;
    }
  }
  if (!SceneParse(text, scene, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

}  // namespace zx::sim
