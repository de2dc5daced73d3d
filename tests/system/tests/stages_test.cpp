// The measuring service's checks against simulator scenes that provoke them: a wind shift
// between intervals, echoes fading into the noise aloft, gusts and a wide turbulent spread
// under automatic volume, and a scene of disturbances (a hum, bursts, rain). Each scene
// lives in sim/scenes/; each test states the outcome it expects.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "measuring/control/tests/vandor_fixture.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "sim/scene.h"

namespace reg = zx::registry;

namespace {

using vandor_fixture::FreePorts;
using vandor_fixture::ReadFile;

const std::string kBin = ZARIX_BIN_DIR;
const std::string kScenes = std::string(ZARIX_SOURCE_DIR) + "/sim/scenes/";
const std::string kService = "SYSTEM\\CurrentControlSet\\Services\\Vandor\\Parameters";
const std::string kSlot0 = kService + "\\0";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct Block {
  std::string header;
  std::vector<double> heights;
  std::map<std::string, std::vector<double>> lines;
  double At(const std::string& id, size_t level) const {
    auto it = lines.find(id);
    if (it == lines.end() || level >= it->second.size()) return NAN;
    return it->second[level];
  }
  // The transmit volume of antenna a (0..5) from the header's " VOL" field.
  long Volume(int a) const {
    size_t at = header.find(" VOL");
    if (at == std::string::npos) return -1;
    std::istringstream in(header.substr(at + 4));
    long v = -1;
    for (int i = 0; i <= a; ++i) in >> v;
    return v;
  }
};

std::vector<double> Cells(const std::string& text) {
  std::vector<double> out;
  for (size_t at = 3; at + 6 <= text.size(); at += 6) {
    std::string cell = text.substr(at, 6);
    out.push_back(cell.find_first_not_of(' ') == std::string::npos ? NAN : std::strtod(cell.c_str(), nullptr));
  }
  return out;
}

std::vector<Block> ParseBlocks(const std::string& text) {
  std::vector<Block> blocks;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find(" AVE") != std::string::npos && line.find(" MIN") != std::string::npos) {
      blocks.emplace_back();
      blocks.back().header = line;
      continue;
    }
    if (blocks.empty() || line.size() < 9) continue;
    std::string id = line.substr(0, 3);
    if (id == "H  ") {
      blocks.back().heights = Cells(line);
    } else {
      blocks.back().lines[id] = Cells(line);
    }
  }
  return blocks;
}

double AngleDiff(double a, double b) {
  double d = std::fmod(std::fabs(a - b), 360.0);
  return d > 180.0 ? 360.0 - d : d;
}

// What arrives on 127.0.0.1:port until `count` blocks ended with line `last`; acknowledged.
std::string ReadBlocks(uint16_t port, const std::string& last, int count, int limit_s) {
  int fd = -1;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
  while (std::chrono::steady_clock::now() < end) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    close(fd);
    fd = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (fd < 0) return "";
  std::string got;
  auto seen = [&] {
    int n = 0;
    const std::string key = "\n" + last;
    for (size_t at = got.find(key); at != std::string::npos; at = got.find(key, at + 1)) {
      if (got.find("\r\n", at + 1) != std::string::npos) ++n;
    }
    return n;
  };
  while (seen() < count && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    const char ack = 0;
    send(fd, &ack, 1, MSG_NOSIGNAL);
  }
  close(fd);
  return got;
}

class Stages : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/system_stages_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    StopService();
    std::filesystem::remove_all(root_);
    for (const char* v : {"ZARIX_ROOT", "ZARIX_SOUND", "ZARIX_LABJACK", "ZARIX_SIM_SPEED", "ZARIX_SIM_START",
                          "ZARIX_SCENE", "ZARIX_REBOOT_COMMAND"}) {
      unsetenv(v);
    }
  }

  int Svcctl(std::vector<std::string> args) {
    args.insert(args.begin(), kBin + "/svcctl");
    int code = -1;
    int rc = zx::process::Run(args, 60000, code);
    return rc == 0 ? code : -1;
  }

  void StopService() {
    if (run_root_.empty()) return;
    int pid = atoi(ReadFile(run_root_ + "/run/Vandor.pid").c_str());
    if (pid > 0 && kill(pid, 0) == 0) {
      Svcctl({"stop", "Vandor"});
      for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (kill(pid, 0) == 0) kill(pid, SIGKILL);
    }
    reg::CloseStore();
    run_root_.clear();
  }

  int SetBinary(const std::string& name, const void* data, size_t size) {
    return reg::SetValue(reg::Hive::LocalMachine, kSlot0, name, reg::kRegBinary, data, size);
  }

  // Runs Vandor (new evaluation) on a scene until `blocks` full averaged blocks of `ave`
  // seconds after the first arrived on n1; returns those blocks.
  std::vector<Block> Measure(const std::string& scene, uint32_t ave, int blocks, std::string& raw,
                             double fixed_echo_height = 0, double max_height = 0) {
    run_root_ = root_ + "/run";
    std::filesystem::create_directories(run_root_);
    setenv("ZARIX_ROOT", run_root_.c_str(), 1);
    setenv("ZARIX_SOUND", "sim", 1);
    setenv("ZARIX_LABJACK", "sim", 1);
    setenv("ZARIX_SIM_SPEED", "0", 1);
    setenv("ZARIX_SIM_START", std::to_string(1700000000 / ave * ave + ave - 30).c_str(), 1);
    setenv("ZARIX_SCENE", (kScenes + scene).c_str(), 1);
    setenv("ZARIX_REBOOT_COMMAND", ("/usr/bin/touch " + run_root_ + "/rebooted").c_str(), 1);
    std::vector<Block> out;
    EXPECT_EQ(Svcctl({"install", "Vandor", kBin + "/Vandor"}), 0);
    std::vector<uint16_t> ports = FreePorts(7);
    for (int n = 0; n < 7; ++n) {
      EXPECT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kService, "protocols[" + std::to_string(n) + "].port",
                                ports[n]),
                reg::kOk);
    }
    EXPECT_EQ(reg::CreateKey(reg::Hive::LocalMachine, kSlot0), reg::kOk);
    const uint32_t n1 = 2;
    const uint8_t sync = 0;
    EXPECT_EQ(SetBinary("ave_time", &ave, 4), reg::kOk);
    EXPECT_EQ(SetBinary("sync", &sync, 1), reg::kOk);
    if (max_height > 0) {
      EXPECT_EQ(SetBinary("max_height", &max_height, 8), reg::kOk);
    }
    if (fixed_echo_height > 0) {
      EXPECT_EQ(SetBinary("fecho", &fixed_echo_height, 8), reg::kOk);
    }
    for (const char* f : {"height", "veloc", "direct", "vector[0]", "vector[1]", "vector[2]"}) {
      EXPECT_EQ(SetBinary(std::string("oflags.") + f, &n1, 4), reg::kOk);
    }
    EXPECT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kService, "UseNewEvaluation", 1), reg::kOk);
    reg::CloseStore();
    EXPECT_EQ(Svcctl({"start", "Vandor"}), 0);
    raw = ReadBlocks(ports[1], "D  ", blocks + 1, kSanitized ? 1800 : 600);
    StopService();
    std::vector<Block> all = ParseBlocks(raw);
    EXPECT_GE(all.size(), static_cast<size_t>(blocks + 1)) << raw;
    if (all.size() >= static_cast<size_t>(blocks + 1)) out.assign(all.begin() + 1, all.begin() + blocks + 1);
    return out;
  }

  std::string root_, run_root_;
};

zx::sim::Scene Load(const std::string& name) {
  zx::sim::Scene s;
  std::string error;
  EXPECT_TRUE(zx::sim::SceneLoad(kScenes + name, s, error)) << error;
  return s;
}

// Wind of a block against the scene at scene time t, levels from 40 to 200 m.
void ExpectWind(const Block& b, const zx::sim::Scene& s, double t, const std::string& label) {
  int checked = 0;
  for (size_t l = 0; l < b.heights.size(); ++l) {
    const double h = b.heights[l];
    if (std::isnan(h) || h < 40 || h > 200) continue;
    SCOPED_TRACE(label + " height " + std::to_string(h));
    const double u = s.u.At(h, t), v = s.v.At(h, t);
    const double speed = std::hypot(u, v), from = std::fmod(std::atan2(-u, -v) * 180.0 / M_PI + 360.0, 360.0);
    std::printf("%s h=%4.0f speed %5.2f/%5.2f dir %5.1f/%5.1f\n", label.c_str(), h, b.At("V  ", l), speed,
                b.At("D  ", l), from);
    EXPECT_NEAR(b.At("V  ", l), speed, 0.5);
    EXPECT_LE(AngleDiff(b.At("D  ", l), from), 5.0) << b.At("D  ", l) << " vs " << from;
    ++checked;
  }
  EXPECT_GT(checked, 0) << label;
}

// Scene seconds at the end of a block's interval, from its header's UTC stamp: the simulated
// clock starts at `start`, and the scene's time with the first pulse just after it.
double SceneEnd(const Block& b, int64_t start) {
  std::tm tm{};
  if (b.header.size() < 16 || !strptime(b.header.c_str() + 4, "%y%m%d%H%M%S", &tm)) return NAN;
  return static_cast<double>(timegm(&tm) - start);
}

TEST_F(Stages, AWindShiftBetweenIntervalsIsFollowed) {
  // Five-minute intervals; the front passes 1500-1530 s after the first pulse. Blocks are
  // judged by the interval their stamp gives (at full simulator speed the simulated time that
  // passes while the service starts depends on the machine's load, and the scene's clock
  // starts with the first pulse, so a stamp can only put a block later than it is): those
  // that end before the front report the west wind, those that begin two whole intervals
  // after it the north wind (the interval right after the front may still carry some of the
  // old wind).
  const zx::sim::Scene s = Load("wind_shift.scene");
  std::string raw;
  std::vector<Block> b = Measure("wind_shift.scene", 300, 10, raw);
  ASSERT_EQ(b.size(), 10u) << raw;
  const int64_t start = 1700000000 / 300 * 300 + 300 - 30;
  int before = 0, after = 0;
  for (const Block& blk : b) {
    const double end = SceneEnd(blk, start);
    ASSERT_FALSE(std::isnan(end)) << blk.header;
    if (end <= 1500) {
      ExpectWind(blk, s, 0, "before");
      ++before;
    } else if (end - 300 >= 1530 + 600) {
      ExpectWind(blk, s, 2500, "after");
      ++after;
    }
  }
  EXPECT_GT(before, 0) << raw;
  EXPECT_GT(after, 0) << raw;
}

TEST_F(Stages, NoiseOnlyGatesAloftGiveNoWind) {
  std::string raw;
  // Gates up to 220 m; the echo ends at 120 m, so from 180 m up the gates hold noise alone
  // even counting the pulse's length (the levels above 250 m are the noise records).
  std::vector<Block> b = Measure("echo_aloft.scene", 300, 1, raw, 0, 230.0);
  ASSERT_EQ(b.size(), 1u) << raw;
  int aloft = 0;
  for (size_t l = 0; l < b[0].heights.size(); ++l) {
    const double h = b[0].heights[l];
    if (std::isnan(h) || h < 180 || h > 250) continue;
    SCOPED_TRACE("height " + std::to_string(h));
    EXPECT_TRUE(std::isnan(b[0].At("V  ", l))) << raw;
    ++aloft;
  }
  EXPECT_GT(aloft, 0) << raw;
}

TEST_F(Stages, AutomaticVolumeSettlesWithoutASawtooth) {
  // Two-minute intervals: each adjusts the volume once. With echoes that follow the volume,
  // the volume falls towards its balance and stays there; it never jumps back to full and
  // never runs away towards 1.
  std::string raw;
  std::vector<Block> b = Measure("gusty.scene", 120, 5, raw);
  ASSERT_EQ(b.size(), 5u) << raw;
  // The header's volumes of antennas 1..3 (see the closing note on the others).
  for (int a = 0; a < 3; ++a) {
    SCOPED_TRACE("antenna " + std::to_string(a + 1));
    std::vector<long> vol;
    for (const Block& blk : b) vol.push_back(blk.Volume(a));
    std::string seq;
    for (long v : vol) seq += std::to_string(v) + " ";
    double last_ratio = 0;
    for (size_t i = 1; i < vol.size(); ++i) {
      ASSERT_GT(vol[i - 1], 0) << seq;
      EXPECT_GE(vol[i], 20) << seq;
      const double ratio = static_cast<double>(vol[i]) / static_cast<double>(vol[i - 1]);
      EXPECT_LE(ratio, 1.3) << seq;  // no jump back up
      // No runaway: the old fault halved the volume at every interval (ratios about 0.5).
      // Past the first steps from full volume none comes near that; the steps themselves
      // scatter with the speckle of the peaks the volume is set from.
      if (i >= 2) {
        EXPECT_GE(ratio, 0.6) << seq;
      }
      last_ratio = ratio;
    }
    // Settled: the last two intervals within a fifth of each other.
    EXPECT_GE(last_ratio, 0.8) << seq;
  }
}

TEST_F(Stages, InterferenceBurstsAndRainAreNotTakenForWind) {
  // A hum 38 Hz above the transmit tone (4.3 m/s towards every antenna) for a third of the
  // time, bursts and light rain: the wind of every gate is still the scene's.
  const zx::sim::Scene s = Load("disturbed.scene");
  std::string raw;
  std::vector<Block> b = Measure("disturbed.scene", 300, 1, raw);
  ASSERT_EQ(b.size(), 1u) << raw;
  ExpectWind(b[0], s, 0, "disturbed");
}

}  // namespace
