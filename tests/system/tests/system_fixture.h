// Shared pieces of the end-to-end tests: the real Vandor program, hosted by svcctl on a
// fresh state root, measures a simulator scene at full simulator speed; what it delivers on
// an interface is read back over a socket and parsed into blocks of values per height.
// Header-only; every test program includes what it uses.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "measuring/control/tests/vandor_fixture.h"
#include "platform/registry/registry.h"

namespace system_fixture {

using vandor_fixture::FreePorts;
using vandor_fixture::kBin;
using vandor_fixture::ReadFile;

inline const std::string kService = kServiceKey;
inline const std::string kSlot0 = kSlot0Key;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// ---- Blocks as an interface delivers them.

// One data block: its header, and the values of each line id per height; NaN where a cell
// is blank.
struct Block {
  bool averaged = false;  // an averaged block; otherwise an instantaneous one
  std::string header;
  int64_t stamp = -1;  // seconds since 1970 of the header's time, -1 when unreadable
  std::vector<double> heights;
  std::map<std::string, std::vector<double>> lines;
  std::map<std::string, std::string> text;  // raw lines by id

  double At(const std::string& id, size_t level) const {
    auto it = lines.find(id);
    if (it == lines.end() || level >= it->second.size()) return NAN;
    return it->second[level];
  }
  // The transmit volume of antenna a (0..5) from the header's " VOL" field; -1 without one.
  long Volume(int a) const {
    size_t at = header.find(" VOL");
    if (at == std::string::npos) return -1;
    std::istringstream in(header.substr(at + 4));
    long v = -1;
    for (int i = 0; i <= a; ++i) in >> v;
    return v;
  }
};

// The lowest gate of a beam is measured with a window of half the length, so its lines are
// twice as wide and its velocities scatter about twice as much: its tolerances are this many
// times a level's.
inline constexpr double kFirstGateFactor = 2.0;
// The new evaluation's top gate has its window of neighbours in height cut to itself (a window
// reaching down only would read a shear as a bias): it stands on its own spectra where the
// gates below it average five, so it scatters about twice as much (sqrt(5) = 2.2).
inline constexpr double kNewTopGateFactor = 2.0;

// The level of a block's lowest range gate: its first level with a height.
inline size_t FirstGateLevel(const Block& b) {
  size_t l = 0;
  while (l < b.heights.size() && std::isnan(b.heights[l])) ++l;
  return l;
}

// The level of a block's top range gate (labelled maxheight - step / 2); npos without one.
inline size_t TopGateLevel(const Block& b) {
  auto field = [&b](const char* name) {
    const size_t at = b.header.find(name);
    return at == std::string::npos ? NAN : std::strtod(b.header.c_str() + at + std::strlen(name), nullptr);
  };
  const double top = field(" MAX") - field(" STP") / 2.0;
  for (size_t l = 0; l < b.heights.size(); ++l)
    if (std::fabs(b.heights[l] - top) < 0.5) return l;
  return std::string::npos;
}

// The six-character cells of a data line after its three-character id.
inline std::vector<double> Cells(const std::string& text) {
  std::vector<double> out;
  for (size_t at = 3; at + 6 <= text.size(); at += 6) {
    std::string cell = text.substr(at, 6);
    out.push_back(cell.find_first_not_of(' ') == std::string::npos ? NAN : std::strtod(cell.c_str(), nullptr));
  }
  return out;
}

// The class letter (DC line) of a level; ' ' where none is printed.
inline char ClassLetterAt(const Block& b, size_t level) {
  auto it = b.text.find("DC ");
  if (it == b.text.end() || it->second.size() < 3 + 6 * (level + 1)) return ' ';
  return it->second[3 + 6 * level + 5];
}

// The default class scheme: per wind speed bound (1..20 m/s), the five sigma-w thresholds; the
// letter is 'A' plus the number of thresholds at or above sigma-w (from 20 m/s on, 'D').
inline constexpr double kClassThresholds[20][5] = {
    {0.51, 0.42, 0.32, 0.2, 0.14},  {0.55, 0.43, 0.33, 0.2, 0.14},  {0.63, 0.47, 0.35, 0.21, 0.15},
    {0.72, 0.53, 0.38, 0.22, 0.15}, {0.83, 0.58, 0.42, 0.22, 0.15}, {0.94, 0.66, 0.45, 0.23, 0.16},
    {1.07, 0.73, 0.49, 0.25, 0.16}, {1.2, 0.81, 0.54, 0.26, 0.17},  {1.33, 0.89, 0.58, 0.27, 0.18},
    {1.46, 0.98, 0.63, 0.29, 0.18}, {1.59, 1.06, 0.68, 0.31, 0.19}, {1.74, 1.15, 0.73, 0.32, 0.2},
    {1.88, 1.24, 0.79, 0.34, 0.21}, {2.03, 1.33, 0.84, 0.36, 0.21}, {2.15, 1.42, 0.89, 0.38, 0.22},
    {2.29, 1.5, 0.94, 0.4, 0.23},   {2.44, 1.59, 1, 0.42, 0.24},    {2.58, 1.68, 1.06, 0.44, 0.25},
    {2.73, 1.77, 1.11, 0.46, 0.26}, {2.87, 1.87, 1.17, 0.48, 0.27}};

// The class (0 = 'A') the default scheme gives a printed speed and sigma-w.
inline int ClassIndex(double speed, double sigma_w) {
  const double s = speed + 0.05;
  if (s >= 20.0) return 3;
  const int row = std::max(0, static_cast<int>(std::ceil(s)) - 1);
  int lead = 0;
  while (lead < 5 && kClassThresholds[row][lead] >= sigma_w) ++lead;
  return lead;
}
inline char ClassLetter(double speed, double sigma_w) { return static_cast<char>('A' + ClassIndex(speed, sigma_w)); }

// "LBL YYMMDDhhmmss UTC ...": the stamp in seconds since 1970; -1 when it is not that.
inline int64_t HeaderStamp(const std::string& header) {
  std::istringstream in(header);
  std::string label, digits, zone;
  in >> label >> digits >> zone;
  if (digits.size() != 12 || digits.find_first_not_of("0123456789") != std::string::npos || zone != "UTC")
    return -1;
  std::tm t{};
  const int yy = std::stoi(digits.substr(0, 2));
  t.tm_year = (yy < 70 ? 2000 + yy : 1900 + yy) - 1900;
  t.tm_mon = std::stoi(digits.substr(2, 2)) - 1;
  t.tm_mday = std::stoi(digits.substr(4, 2));
  t.tm_hour = std::stoi(digits.substr(6, 2));
  t.tm_min = std::stoi(digits.substr(8, 2));
  t.tm_sec = std::stoi(digits.substr(10, 2));
  return static_cast<int64_t>(timegm(&t));
}

inline bool IsAveragedHeader(const std::string& line) {
  return line.find(" AVE") != std::string::npos && line.find(" MIN") != std::string::npos;
}

inline bool IsInstantHeader(const std::string& line) {
  return line.find(" XMT") != std::string::npos && line.find(" AVE") == std::string::npos;
}

// Every block of the text, averaged and instantaneous, in the order they came.
inline std::vector<Block> ParseBlocks(const std::string& text) {
  std::vector<Block> blocks;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const bool averaged = IsAveragedHeader(line);
    if (averaged || IsInstantHeader(line)) {
      blocks.emplace_back();
      blocks.back().averaged = averaged;
      blocks.back().header = line;
      blocks.back().stamp = HeaderStamp(line);
      continue;
    }
    if (blocks.empty() || line.size() < 9) continue;
    const std::string id = line.substr(0, 3);
    blocks.back().text[id] = line;
    if (id == "H  ") {
      blocks.back().heights = Cells(line);
    } else {
      blocks.back().lines[id] = Cells(line);
    }
  }
  return blocks;
}

// The stamps of the averaged blocks that came complete, i.e. up to their line with id `last`
// (instantaneous blocks end with the same ids).
inline std::vector<int64_t> CompleteAveraged(const std::string& got, const std::string& last) {
  std::vector<int64_t> stamps;
  bool averaged = false;
  int64_t stamp = -1;
  size_t at = 0;
  for (size_t eol = got.find("\r\n"); eol != std::string::npos; at = eol + 2, eol = got.find("\r\n", at)) {
    const std::string line = got.substr(at, eol - at);
    if (IsAveragedHeader(line)) {
      averaged = true;
      stamp = HeaderStamp(line);
    } else if (IsInstantHeader(line)) {
      averaged = false;
    } else if (averaged && line.rfind(last, 0) == 0) {
      stamps.push_back(stamp);
    }
  }
  return stamps;
}

// Collects what arrives on 127.0.0.1:port until `done` holds for all that came, the peer
// closes or `limit_s` seconds passed; acknowledges every chunk as a client of the interface.
// Connects as soon as the port listens (it may be called before the service starts, so that
// at full simulator speed no block goes by unread) and reads until done, the limit or cancel.
inline std::string ReadInterface(uint16_t port, const std::function<bool(const std::string&)>& done, int limit_s,
                                 const std::atomic<bool>* cancel = nullptr) {
  int fd = -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
  while (std::chrono::steady_clock::now() < end && !(cancel && *cancel)) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    close(fd);
    fd = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (fd < 0) return "";
  std::string got;
  while (!done(got) && std::chrono::steady_clock::now() < end && !(cancel && *cancel)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[8192];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    const char ack = 0;
    send(fd, &ack, 1, MSG_NOSIGNAL);
  }
  close(fd);
  return got;
}

// Angle between two directions, 0..180 degrees.
inline double AngleDiff(double a, double b) {
  const double d = std::fmod(std::fabs(a - b), 360.0);
  return d > 180.0 ? 360.0 - d : d;
}

// The direction a wind of components u (east) and v (north) comes from, 0..360 degrees.
inline double FromDirection(double u, double v) {
  return std::fmod(std::atan2(-u, -v) * 180.0 / M_PI + 360.0, 360.0);
}

// The n1 selection of the horizontal and vertical wind.
inline std::vector<std::string> WindFlags() {
  return {"height", "veloc", "direct", "vector[0]", "vector[1]", "vector[2]"};
}

// ---- One measuring run.

// A value of the service's own settings (the service key), stored before the service starts:
// a number for kRegDword, the text for kRegSz and kRegExpandSz.
struct ServiceSetting {
  std::string name;
  uint32_t type = zx::registry::kRegDword;
  std::string value;
};

struct RunOptions {
  std::string scene;  // path of the scene file
  bool new_evaluation = true;
  uint32_t ave_time = 300;
  uint8_t sync = 0;       // 7 ("sync on"): intervals end on multiples of ave_time
  double max_height = 0;  // stored in slot 0 when above 0
  double noise = 0;       // noise height, stored in slot 0 when above 0
  double fixed_echo = 0;  // fixed-echo height, stored in slot 0 when above 0
  std::vector<std::string> n1_flags = WindFlags();
  std::string last = "D  ";  // id of an averaged block's last line
  int blocks = 2;            // full averaged blocks wanted after the first
  int64_t until = 0;         // and more until one stamped this many seconds after the start
  std::vector<ServiceSetting> settings;  // stored last, over the fixture's own
  // The diagnostic view: what n2 selects (the status lines among it, so that it gets every
  // value as evaluated), read alongside n1 in the same run; none when empty. n2_last: the
  // id of its averaged block's last line.
  std::vector<std::string> n2_flags;
  std::string n2_last = "ER5";
};

struct Measured {
  int64_t start = 0;          // simulated start time
  std::vector<Block> blocks;  // every block that arrived, instantaneous ones included
  std::vector<Block> full;    // the complete averaged blocks after the first (which may be partial)
  std::string raw;
  // With RunOptions::n2_flags: n2's averaged block of the same stamp as each of `full` (an
  // empty block where none came), and all that n2 delivered.
  std::vector<Block> diagnostic;
  std::string diagnostic_raw;
};

// Each Measure runs the service on a state root of its own below the test's root.
class SystemTest : public vandor_fixture::HostedVandor {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(PrepareRoot("system_")); }

  void TearDown() override {
    StopRun();
    HostedVandor::TearDown();
    for (const char* v : {"ZARIX_ROOT", "ZARIX_SOUND", "ZARIX_LABJACK", "ZARIX_SIM_SPEED", "ZARIX_SIM_START",
                          "ZARIX_SCENE", "ZARIX_REBOOT_COMMAND"}) {
      unsetenv(v);
    }
  }

  // Runs the service on o.scene until o.blocks full averaged blocks after the first came on n1.
  void Measure(const RunOptions& o, Measured& out) {
    const std::string root = root_ + "/" + std::to_string(runs_++);
    std::filesystem::create_directories(root);
    run_root_ = root;
    // Shortly before an interval boundary: the first, partial block is short.
    out.start = 1700000000 / o.ave_time * o.ave_time + o.ave_time - 30;
    setenv("ZARIX_ROOT", root.c_str(), 1);
    setenv("ZARIX_SIM_SPEED", "0", 1);
    setenv("ZARIX_SIM_START", std::to_string(out.start).c_str(), 1);
    setenv("ZARIX_SCENE", o.scene.c_str(), 1);

    ASSERT_EQ(Svcctl({"install", "Vandor", kBin + "/Vandor"}), 0);
    const std::vector<uint16_t> ports = FreePorts(7);
    ASSERT_EQ(vandor_fixture::WritePorts(ports), zx::registry::kOk);
    ASSERT_EQ(zx::registry::CreateKey(zx::registry::Hive::LocalMachine, kSlot0), zx::registry::kOk);
    const uint32_t n1 = 2;
    ASSERT_EQ(SetBinary("ave_time", &o.ave_time, 4), zx::registry::kOk);
    ASSERT_EQ(SetBinary("sync", &o.sync, 1), zx::registry::kOk);
    // Heights stored only when given: the built-in ones otherwise.
    const std::pair<const char*, double> heights[] = {
        {"max_height", o.max_height}, {"noise", o.noise}, {"fecho", o.fixed_echo}};
    for (const auto& [name, value] : heights) {
      if (value > 0) {
        ASSERT_EQ(SetBinary(name, &value, sizeof value), zx::registry::kOk) << name;
      }
    }
    // A line selected on both interfaces has both bits.
    std::map<std::string, uint32_t> selected;
    for (const std::string& f : o.n1_flags) selected[f] |= n1;
    for (const std::string& f : o.n2_flags) selected[f] |= 4u;
    for (const auto& [f, bits] : selected) ASSERT_EQ(SetBinary("oflags." + f, &bits, 4), zx::registry::kOk);
    ASSERT_EQ(zx::registry::WriteDword(zx::registry::Hive::LocalMachine, kService, "UseNewEvaluation",
                                       o.new_evaluation ? 1 : 0),
              zx::registry::kOk);
    for (const ServiceSetting& v : o.settings) ASSERT_NO_FATAL_FAILURE(StoreSetting(v));
    zx::registry::CloseStore();

    const size_t want = static_cast<size_t>(o.blocks) + 1;
    auto enough = [&](const std::vector<int64_t>& complete) {
      return complete.size() >= want && (o.until <= 0 || complete.back() >= out.start + o.until);
    };
    // The reader waits for n1 before the service starts: at full simulator speed the first
    // blocks pass within moments, however busy the machine is.
    std::atomic<bool> cancel{false};
    std::future<std::string> reading = std::async(std::launch::async, [&] {
      return ReadInterface(
          ports[1], [&](const std::string& got) { return enough(CompleteAveraged(got, o.last)); },
          kSanitized ? 1800 : 600, &cancel);
    });
    std::future<std::string> diagnosing;
    if (!o.n2_flags.empty()) {
      diagnosing = std::async(std::launch::async, [&] {
        return ReadInterface(
            ports[2], [&](const std::string& got) { return enough(CompleteAveraged(got, o.n2_last)); },
            kSanitized ? 1800 : 600, &cancel);
      });
    }
    const int started = Svcctl({"start", "Vandor"});
    if (started != 0) cancel = true;
    out.raw = reading.get();
    if (diagnosing.valid()) out.diagnostic_raw = diagnosing.get();
    // What the service said about its start, for a run that failed on a busy machine.
    ASSERT_EQ(started, 0) << test_support::ReadFile(root + "/log/events.log");
    StopRun();
    const std::vector<int64_t> stamps = CompleteAveraged(out.raw, o.last);
    ASSERT_TRUE(enough(stamps)) << out.raw;
    const size_t complete = o.until > 0 ? stamps.size() : want;
    out.blocks = ParseBlocks(out.raw);
    std::vector<Block> averaged;
    for (const Block& b : out.blocks)
      if (b.averaged) averaged.push_back(b);
    ASSERT_GE(averaged.size(), complete);
    out.full.assign(averaged.begin() + 1, averaged.begin() + static_cast<std::ptrdiff_t>(complete));
    if (!o.n2_flags.empty()) {
      const std::vector<Block> n2 = ParseBlocks(out.diagnostic_raw);
      for (const Block& b : out.full) {
        out.diagnostic.emplace_back();
        for (const Block& d : n2)
          if (d.averaged && d.stamp == b.stamp) out.diagnostic.back() = d;
      }
    }
  }

  void StoreSetting(const ServiceSetting& v) {
    using namespace zx::registry;
    if (v.type == kRegDword) {
      char* end = nullptr;
      const unsigned long long number = std::strtoull(v.value.c_str(), &end, 0);
      ASSERT_TRUE(!v.value.empty() && *end == '\0' && number <= 0xFFFFFFFFull) << v.name << ": " << v.value;
      ASSERT_EQ(WriteDword(Hive::LocalMachine, kService, v.name, static_cast<uint32_t>(number)), kOk) << v.name;
    } else if (v.type == kRegSz || v.type == kRegExpandSz) {
      ASSERT_EQ(WriteString(Hive::LocalMachine, kService, v.name, v.value, v.type), kOk) << v.name;
    } else {
      FAIL() << v.name << ": type " << v.type << " is not a setting type";
    }
  }

  int SetBinary(const std::string& name, const void* data, size_t size) {
    return zx::registry::SetValue(zx::registry::Hive::LocalMachine, kSlot0, name, zx::registry::kRegBinary, data,
                                  size);
  }

  // Stops the service of the current run, by its recorded process id as last resort.
  void StopRun() {
    if (run_root_.empty()) return;
    test_support::StopHostedService(run_root_, "Vandor");
    zx::registry::CloseStore();
    run_root_.clear();
  }

  std::string run_root_;
  int runs_ = 0;
};

}  // namespace system_fixture
