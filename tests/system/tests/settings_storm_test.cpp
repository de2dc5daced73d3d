// Setting statements arriving while the service measures at full simulator speed: every
// block that comes out must have been measured and evaluated on one complete setting. Bursts
// of `maxheight`, `step`, `transmitfrequ` and `azimuth` statements are sent on n0 as fast as
// the service takes them, each burst while a block is being measured; a block made of the
// gates of one height grid with the step of another, or wind from tones and zenith angles
// that do not belong together, fails the checks below. The bursts also change what the
// measurement reads of the interfaces (n0's zone, n2's output levels, n2's port) and the
// heating mode in the store (as the heater program does), so that every reader of those
// meets a change in flight (the sanitized build reports any that is not guarded).
//
// Two parameter sets are stored during the storm, each with its own heights, tone, n0 zone
// and n2 output levels, and are then recalled twice in every further burst while the
// service measures. A recall replaces the set in force, interfaces' zones and levels
// included, all at once, and reloads the station's heating values. A set stored with `save`
// is stored to measure, out of service mode, so its recall leaves service mode and the test
// enters it again, as the operator program does before its next change; one stored with
// `save2` keeps the mode. A set may also carry heating values of its own (copied from
// another station, or stored by an older version): the heating belongs to the station and
// its heater program, so a recall never brings them into force.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "sim/scene.h"
#include "tests/system/tests/system_fixture.h"
#include "tests/support/test_paths.h"

namespace settings_storm_test {

namespace {

using namespace system_fixture;
using test_support::EndsWith;

const std::string kDefaultScene = std::string(ZARIX_SOURCE_DIR) + "/sim/scenes/default.scene";
const std::string kPrompt = "KVT.3100 > ";

constexpr double kMinHeight = 30.0;  // the built-in lowest gate, never changed here
const double kSteps[] = {10.0, 20.0};
const double kMaxHeights[] = {150.0, 190.0, 210.0};  // on the grid of either step

// Wind speed on 2-minute blocks of the default scene, 40-150 m. Measured with the settings
// left alone and every block standing on its own interval (NewEvalPastSteps 0; three runs,
// 495 gates): 0.40 m/s RMS about the scene's wind, 1.49 m/s at most. After a change the new
// evaluation has no earlier interval of the same setting to combine, so that is the scatter
// to expect here (with the default of two earlier intervals it is 0.19 m/s). A block whose
// tones and zenith angles came from different settings is off by about 17 % of the speed
// everywhere (the zenith of a 1700 Hz tone is 17 % larger than that of a 2000 Hz one), some
// 0.6 m/s, which lifts the RMS above 0.7 m/s. Those figures came from spectra narrower than
// this instrument's: with its own broadening (its calibration) single intervals scatter 1.25
// times as much, 0.47 and 0.50 m/s RMS in two sanitized runs, where the slow service leaves
// most blocks on their own interval; a mixture then lifts the RMS to some 0.8 m/s. Per gate
// 2.0 m/s, over all gates 0.6 m/s RMS. The azimuth turns the reported direction, never the
// speed: only the speed is held to the scene.
constexpr double kSpeedTol = 2.0;
constexpr double kSpeedRmsTol = 0.6;
// The header's zenith belongs to its tone: asin(c / f / 4 / speaker distance), with the
// scene's ground temperature of 12 C; within 0.2 degrees (the temperature the service
// measures wanders by some tenths of a degree).
constexpr double kZenithTol = 0.2;

// The first number after `field` in a header ("XMT  1700  2914" -> 1700); NaN without one.
double HeaderNumber(const std::string& header, const std::string& field) {
  const size_t at = header.find(" " + field);
  if (at == std::string::npos) return NAN;
  return std::strtod(header.c_str() + at + 1 + field.size(), nullptr);
}

// True when the range gates are exactly the grid of one of the settings sent: centres at
// minheight + (k + 1/2) step below maxheight, followed only by the noise levels (at the
// noise height, 270 m, never changed here).
bool OneGrid(const std::vector<double>& heights, double& step_found, double& max_found) {
  for (double step : kSteps) {
    for (double max_height : kMaxHeights) {
      const size_t n = static_cast<size_t>(std::lround((max_height - kMinHeight) / step));
      if (heights.size() < n) continue;
      bool same = true;
      for (size_t l = 0; l < n && same; ++l) same = std::fabs(heights[l] - (kMinHeight + step * (l + 0.5))) < 0.5;
      for (size_t l = n; l < heights.size() && same; ++l) same = heights[l] >= 250.0;
      if (same) {
        step_found = step;
        max_found = max_height;
        return true;
      }
    }
  }
  return false;
}

class SettingsStorm : public vandor_fixture::SpawnedVandor {
 protected:
  void Send(const std::string& statement) {
    const std::string line = statement + "\n";
    ASSERT_EQ(send(client_, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    const std::string got = ReadN0Until(kPrompt);
    ASSERT_TRUE(EndsWith(got, kPrompt)) << statement << ": " << got;
    // An accepted statement is echoed and followed by the prompt, with no message between
    // (a redisplay may leave an empty line).
    EXPECT_TRUE(got == statement + "\r\n" + kPrompt || got == statement + "\r\n\r\n" + kPrompt) << got;
  }

  // A listing: what follows the echo of the statement, up to the prompt.
  std::string Query(const std::string& statement) {
    const std::string line = statement + "\n";
    if (send(client_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      ADD_FAILURE() << statement << ": not sent";
      return "";
    }
    const std::string got = ReadN0Until(kPrompt);
    if (got.rfind(statement + "\r\n", 0) != 0 || !EndsWith(got, kPrompt)) {
      ADD_FAILURE() << statement << ": " << got;
      return "";
    }
    return got.substr(statement.size() + 2, got.size() - statement.size() - 2 - kPrompt.size());
  }
};

// The line of the ports listing for one interface ("%10s%10s%10s%10d " name, kind, zone,
// port, then the selected heights); empty when it is missing.
std::string PortsLine(const std::string& listing, const std::string& name) {
  size_t at = 0;
  while (at < listing.size()) {
    size_t end = listing.find("\r\n", at);
    if (end == std::string::npos) end = listing.size();
    const std::string line = listing.substr(at, end - at);
    if (line.size() > 41 && line.substr(0, 10) == std::string(10 - name.size(), ' ') + name) return line;
    at = end + 2;
  }
  return "";
}

// What a set fixes of an interface: its zone and its selected heights (not its port, which
// belongs to the station).
std::string ZoneAndHeights(const std::string& ports_line) {
  return ports_line.size() > 41 ? ports_line.substr(20, 10) + "|" + ports_line.substr(41) : "";
}

// What the variables listing shows of a set, without its label and time stamp and without
// what the measurement moves on its own: the zenith angles follow the measured temperature,
// and the automatic ranges and volumes the echoes (so an antenna's line ends at its azimuth,
// and the gains are left out).
std::string VariablesBody(const std::string& listing) {
  const size_t at = listing.find("variables:");
  if (at == std::string::npos) return "";
  std::string out;
  size_t from = at;
  while (from < listing.size()) {
    size_t end = listing.find("\r\n", from);
    if (end == std::string::npos) end = listing.size();
    std::string line = listing.substr(from, end - from);
    from = end + 2;
    if (line.rfind("gain:", 0) == 0) continue;
    for (const char* moved : {"  zenith:", "  volume:"}) {
      if (line.rfind("azimuth:", 0) == 0 || line.rfind("distance:", 0) == 0) line = line.substr(0, line.find(moved));
    }
    out += line + "\n";
  }
  return out;
}

// The slot holding the set of that name, as its key; empty when none does.
std::string SlotKeyOf(const std::string& name) {
  for (int s = 1; s <= 254; ++s) {
    const std::string key = kService + "\\" + std::to_string(s);
    std::string stored;
    if (zx::registry::ReadString(zx::registry::Hive::LocalMachine, key, "", stored) == zx::registry::kOk &&
        stored == name)
      return key;
  }
  return "";
}

TEST_F(SettingsStorm, EveryBlockBelongsToOneSetting) {
  ASSERT_NO_FATAL_FAILURE(PrepareStore("storm_", kSlot0Key));
  const uint32_t ave_time = 120, n1 = 2;
  const uint8_t sync = 0;
  const double step = 20.0, max_height = 210.0;
  auto set = [](const std::string& name, const void* data, size_t size) {
    return zx::registry::SetValue(zx::registry::Hive::LocalMachine, kSlot0Key, name, zx::registry::kRegBinary,
                                  data, size);
  };
  ASSERT_EQ(set("ave_time", &ave_time, 4), zx::registry::kOk);
  ASSERT_EQ(set("sync", &sync, 1), zx::registry::kOk);
  ASSERT_EQ(set("step", &step, sizeof step), zx::registry::kOk);
  ASSERT_EQ(set("max_height", &max_height, sizeof max_height), zx::registry::kOk);
  for (const std::string& f : WindFlags()) ASSERT_EQ(set("oflags." + f, &n1, 4), zx::registry::kOk);
  zx::registry::CloseStore();

  const int64_t start = 1700000000 / ave_time * ave_time + ave_time - 30;
  constexpr int kBursts = 8;
  std::atomic<int> complete{0};
  std::atomic<bool> done{false}, cancel{false};
  std::future<std::string> reading = std::async(std::launch::async, [&] {
    return ReadInterface(
        ports_[1],
        [&](const std::string& got) {
          complete = static_cast<int>(CompleteAveraged(got, "D  ").size());
          return done.load();
        },
        kSanitized ? 1800 : 600, &cancel);
  });
  ASSERT_NO_FATAL_FAILURE(Spawn({"ZARIX_SIM_SPEED=0", "ZARIX_SIM_START=" + std::to_string(start),
                                 "ZARIX_SCENE=" + kDefaultScene}));
  ASSERT_TRUE(ConnectN0());
  ASSERT_TRUE(EndsWith(ReadN0Until(kPrompt), kPrompt));

  // Each burst goes out while the next block is being measured; then the test waits for a
  // block measured after it, so that every burst lands in a different interval.
  const char* const kTones[] = {"1700", "2000"};
  // n2 moves between two ports of its own (its clients are not read here).
  const std::vector<uint16_t> n2_ports = {ports_[2], test_support::FreePorts(1).at(0)};
  int statements = 0;
  // The sets stored in the first two bursts, with what the service listed of them then.
  struct StoredSet {
    std::string name;
    bool keeps_service;        // stored with save2
    const char* own_heating;   // a heating mode the set carries, never to come into force
    std::string ports, variables;
  };
  StoredSet sets[2] = {{"stormA", false, "Auto", "", ""}, {"stormB", true, "Timer", "", ""}};
  int recalls = 0;
  // A recall, then service mode as the next change needs it: a set stored to measure has
  // left it, one stored with save2 has kept it.
  auto recall = [&](const StoredSet& set) {
    Send("recall " + set.name);
    const std::string status = Query("status");
    EXPECT_EQ(status.find("- service -") != std::string::npos, set.keeps_service) << set.name << ":\n" << status;
    if (!set.keeps_service) Send("service");
    statements += set.keeps_service ? 2 : 3;
    ++recalls;
  };
  for (int burst = 0; burst < kBursts && !HasFailure(); ++burst) {
    const int before = complete.load();
    if (burst >= 2) recall(sets[burst % 2]);
    Send("maxheight = " + std::to_string(static_cast<int>(kMaxHeights[burst % 3])));
    Send(std::string("n0: timezone = ") + (burst % 2 == 0 ? "MEZ" : "UTC"));
    Send("step = " + std::to_string(static_cast<int>(kSteps[burst % 2])));
    Send(std::string("n2: set = ") + (burst % 2 == 0 ? "50:90" : "30:70"));
    Send(std::string("transmitfrequ = ") + kTones[burst % 2]);
    Send("n2: portnr = " + std::to_string(n2_ports[(burst + 1) % 2]));
    Send(std::string("azimuth = ") + (burst % 2 == 0 ? "10" : "0"));
    Send("maxheight = " + std::to_string(static_cast<int>(kMaxHeights[(burst + 1) % 3])));
    // The heater program's change, read by the service's store thread at the next interval
    // (and by the reload of a recall, which comes after it in the later bursts).
    const char* heating = burst % 2 == 0 ? "On" : "Off";
    EXPECT_EQ(zx::registry::WriteString(zx::registry::Hive::LocalMachine, kServiceKey, "HeatingControl", heating),
              zx::registry::kOk);
    statements += 8;
    if (burst < 2) {
      StoredSet& set = sets[burst];
      Send((set.keeps_service ? "save2 " : "save ") + set.name);
      set.ports = Query("ports");
      set.variables = Query("variables");
      statements += 3;
      const std::string slot = SlotKeyOf(set.name);
      ASSERT_FALSE(slot.empty()) << set.name << " not stored";
      EXPECT_EQ(zx::registry::WriteString(zx::registry::Hive::LocalMachine, slot, "HeatingControl", set.own_heating),
                zx::registry::kOk);
    } else {
      recall(sets[(burst + 1) % 2]);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kSanitized ? 600 : 120);
    while (complete.load() < before + 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (complete.load() < before + 2) {
      cancel = true;
      FAIL() << "no block came after burst " << burst;
    }
  }
  done = true;
  const std::string raw = reading.get();
  std::printf("%d statements in %d bursts (%d recalls), %d complete blocks\n", statements, kBursts, recalls,
              complete.load());

  // The set in force is the one recalled last, interfaces included; n2's port is the
  // station's and stays as last sent.
  const StoredSet& last = sets[kBursts % 2];  // each burst ends with the recall of sets[(burst + 1) % 2]
  ASSERT_NE(last.variables, "");
  EXPECT_EQ(VariablesBody(Query("variables")), VariablesBody(last.variables));
  const std::string ports = Query("ports");
  for (const char* n : {"n0", "n1", "n2"}) {
    EXPECT_NE(PortsLine(ports, n), "") << n << ":\n" << ports;
    EXPECT_EQ(ZoneAndHeights(PortsLine(ports, n)), ZoneAndHeights(PortsLine(last.ports, n))) << n;
  }
  EXPECT_NE(ZoneAndHeights(PortsLine(sets[0].ports, "n0")), ZoneAndHeights(PortsLine(sets[1].ports, "n0")));
  EXPECT_NE(ZoneAndHeights(PortsLine(sets[0].ports, "n2")), ZoneAndHeights(PortsLine(sets[1].ports, "n2")));
  const std::string n2_line = PortsLine(ports, "n2");
  EXPECT_EQ(n2_line.size() > 40 ? std::atoi(n2_line.substr(30, 10).c_str()) : 0, n2_ports[kBursts % 2]) << ports;

  // The heating in force is the heater program's last word ("Off", written in the last burst),
  // as the service's own events tell; no set's heating ever came into force.
  const std::string events_path = root_ + "/log/events.log";
  auto last_heating_event = [&] {
    const std::string events = test_support::ReadFile(events_path);
    const size_t at = events.rfind("\"event_id\":\"0x600023A8\"");
    return at == std::string::npos ? std::string() : events.substr(at, events.find('\n', at) - at);
  };
  // The mode change's strings are the old mode and the new one.
  EXPECT_TRUE(test_support::WaitUntil(
      [&] { return last_heating_event().find("\"strings\":[\"HeatingOn\",\"HeatingOff\",") != std::string::npos; },
      std::chrono::seconds(kSanitized ? 120 : 30)))
      << last_heating_event();
  const std::string events = test_support::ReadFile(events_path);
  EXPECT_EQ(events.find("HeatingAuto"), std::string::npos) << events;
  EXPECT_EQ(events.find("HeatingTimer"), std::string::npos) << events;
  std::string heating;
  EXPECT_EQ(zx::registry::ReadString(zx::registry::Hive::LocalMachine, kServiceKey, "HeatingControl", heating),
            zx::registry::kOk);
  EXPECT_EQ(heating, "Off");

  zx::sim::Scene scene;
  std::string error;
  ASSERT_TRUE(zx::sim::SceneLoad(kDefaultScene, scene, error)) << error;
  // The reading ends wherever the last burst's block was: only blocks that came whole count.
  const std::vector<int64_t> whole = CompleteAveraged(raw, "D  ");
  std::vector<Block> averaged;
  for (const Block& b : ParseBlocks(raw))
    if (b.averaged && std::find(whole.begin(), whole.end(), b.stamp) != whole.end()) averaged.push_back(b);
  ASSERT_GE(averaged.size(), static_cast<size_t>(kBursts + 2)) << raw;
  int checked = 0;
  double sum_sq = 0;
  // The first block may be partial (the service started inside an interval).
  for (size_t b = 1; b < averaged.size(); ++b) {
    const Block& blk = averaged[b];
    SCOPED_TRACE("block " + std::to_string(b) + ": " + blk.header);
    double grid_step = 0, grid_max = 0;
    ASSERT_TRUE(OneGrid(blk.heights, grid_step, grid_max)) << "heights of no single setting:\n" << raw;
    EXPECT_EQ(HeaderNumber(blk.header, "STP"), grid_step);
    EXPECT_EQ(HeaderNumber(blk.header, "MAX"), grid_max);
    const double tone = HeaderNumber(blk.header, "XMT");
    const double sound = 20.05 * std::sqrt(scene.ground_temperature + 273.15);
    const double zenith = std::asin(sound / tone / 4.0 / scene.speaker_distance) * 180.0 / M_PI;
    EXPECT_NEAR(HeaderNumber(blk.header, "ZEN"), zenith, kZenithTol) << "tone " << tone;
    for (size_t l = 0; l < blk.heights.size(); ++l) {
      const double h = blk.heights[l];
      // The first gate hears part of the ground clutter's window and has a test of its own.
      if (l == 0 || h < 40.0 || h > 150.0) continue;
      const double speed = std::hypot(scene.u.At(h), scene.v.At(h));
      const double got = blk.At("V  ", l);
      if (std::isnan(got)) continue;  // a blanked gate is no mixture
      EXPECT_NEAR(got, speed, kSpeedTol) << "height " << h << " step " << grid_step << " max " << grid_max;
      sum_sq += (got - speed) * (got - speed);
      ++checked;
    }
  }
  ASSERT_GT(checked, 3 * kBursts) << raw;
  const double rms = std::sqrt(sum_sq / checked);
  std::printf("wind speed %.2f m/s RMS about the scene over %d gates\n", rms, checked);
  EXPECT_LE(rms, kSpeedRmsTol);
}

}  // namespace

}  // namespace settings_storm_test
