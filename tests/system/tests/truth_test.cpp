// The whole measuring chain against a known atmosphere: the real Vandor program measures a
// simulator scene of known wind and temperature, and the averaged data blocks it delivers
// on n1 must give back that wind (speed, direction it comes from, vertical wind) and the
// temperature, with either evaluation, and the two evaluations must agree.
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "sim/scene.h"
#include "measuring/control/tests/vandor_fixture.h"

namespace reg = zx::registry;

namespace {

using vandor_fixture::FreePorts;
using vandor_fixture::ReadFile;

const std::string kBin = ZARIX_BIN_DIR;
const std::string kData = std::string(ZARIX_TEST_DATA) + "/data/";
const std::string kService = "SYSTEM\\CurrentControlSet\\Services\\Vandor\\Parameters";
const std::string kSlot0 = kService + "\\0";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Tolerances of the instrument against the true atmosphere, per height and interval.
struct Tolerances {
  double speed;      // m/s
  double direction;  // degrees
  double vertical;   // m/s
};
constexpr Tolerances kNewTol{0.5, 5.0, 0.15};
constexpr Tolerances kClassicTol{0.5, 5.0, 0.15};
// Over all levels of good signal of a run (root mean square): speed, direction, RASS
// temperature. Single levels may stray further (the per-level tolerances above), but not
// the profile as a whole.
constexpr double kRmsSpeed = 0.3;        // m/s
constexpr double kRmsDirection = 3.0;    // degrees
constexpr double kRmsTemperature = 0.5;  // K
// The classic evaluation fits one averaged spectrum per beam and takes the wind from the
// three basis beams alone, so the speckle left in the spectrum enters u and v amplified by
// 1/sin(zenith) and, through the vertical beam, by cot(zenith) (about 3 here). It is checked
// on half-hour means, the interval such stations report; over five minutes single levels
// scatter by up to 0.75 m/s and 7 degrees, though without bias.
constexpr uint32_t kClassicAveTime = 1800;
constexpr uint32_t kNewAveTime = 300;
// The lowest gate of a beam is measured with a window of half the length, so its lines are
// twice as wide and its velocities scatter about twice as much.
constexpr double kFirstGateFactor = 2.0;
constexpr double kTemperatureTol = 1.0;  // K
constexpr double kRadialBiasTol = 0.1;   // m/s, mean radial velocity error of a beam



// One averaged data block: the values of each line id per height; NaN where the cell is blank.
struct Block {
  std::vector<double> heights;
  std::map<std::string, std::vector<double>> lines;
  double At(const std::string& id, size_t level) const {
    auto it = lines.find(id);
    if (it == lines.end() || level >= it->second.size()) return NAN;
    return it->second[level];
  }
};

std::vector<double> Cells(const std::string& text) {
  std::vector<double> out;
  for (size_t at = 3; at + 6 <= text.size(); at += 6) {
    std::string cell = text.substr(at, 6);
    if (cell.find_first_not_of(' ') == std::string::npos) {
      out.push_back(NAN);
    } else {
      out.push_back(std::strtod(cell.c_str(), nullptr));
    }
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

// Angle between two directions, 0..180 degrees.
double AngleDiff(double a, double b) {
  double d = std::fmod(std::fabs(a - b), 360.0);
  return d > 180.0 ? 360.0 - d : d;
}

// Collects what arrives on 127.0.0.1:port until `count` complete averaged blocks came (the
// last line id of a block is `last`) or `limit_s` seconds passed; acknowledges every chunk.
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

struct Measured {
  std::vector<Block> blocks;  // the averaged blocks after the first (which may be partial)
  std::string raw;
};

class Truth : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/system_truth_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    StopService();
    std::filesystem::remove_all(root_);
    for (const char* v : {"ZARIX_ROOT", "ZARIX_SOUND", "ZARIX_LABJACK", "ZARIX_SIM_SPEED", "ZARIX_SIM_START", "ZARIX_SCENE",
                          "ZARIX_REBOOT_COMMAND"}) {
      unsetenv(v);
    }
  }

  int Svcctl(std::vector<std::string> args) {
    args.insert(args.begin(), kBin + "/svcctl");
    int code = -1;
    int rc = zx::process::Run(args, 60000, code);
    return rc == 0 ? code : -1;
  }

  // Stops the service of the current state root, by its recorded process id as last resort.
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

  // Runs Vandor on `scene` with the chosen evaluation until `blocks` full averaged blocks
  // after the first one arrived on n1; each run has a state root of its own.
  void Measure(const std::string& scene, bool new_evaluation, bool rass, int blocks, Measured& out) {
    const uint32_t ave = new_evaluation ? kNewAveTime : kClassicAveTime;
    const std::string root = root_ + (new_evaluation ? "/new" : "/classic");
    std::filesystem::create_directories(root);
    run_root_ = root;
    setenv("ZARIX_ROOT", root.c_str(), 1);
    setenv("ZARIX_SOUND", "sim", 1);
    setenv("ZARIX_LABJACK", "sim", 1);
    setenv("ZARIX_SIM_SPEED", "0", 1);
    // Start shortly before an interval boundary: the first, partial block is short.
    setenv("ZARIX_SIM_START", std::to_string(1700000000 / ave * ave + ave - 30).c_str(), 1);
    setenv("ZARIX_SCENE", (kData + scene).c_str(), 1);
    setenv("ZARIX_REBOOT_COMMAND", ("/usr/bin/touch " + root + "/rebooted").c_str(), 1);

    ASSERT_EQ(Svcctl({"install", "Vandor", kBin + "/Vandor"}), 0);
    std::vector<uint16_t> ports = FreePorts(7);
    for (int n = 0; n < 7; ++n) {
      ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kService, "protocols[" + std::to_string(n) + "].port",
                                ports[n]),
                reg::kOk);
    }
    ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, kSlot0), reg::kOk);
    const uint32_t n1 = 2;
    const uint8_t sync = 0;
    ASSERT_EQ(SetBinary("ave_time", &ave, 4), reg::kOk);
    ASSERT_EQ(SetBinary("sync", &sync, 1), reg::kOk);
    if (kSanitized && rass) {
      // The simulated RASS echo is costly under the sanitizers: fewer heights there.
      const double max_height = 90.0;
      ASSERT_EQ(SetBinary("max_height", &max_height, sizeof max_height), reg::kOk);
    }
    std::vector<std::string> flags = {"height", "veloc", "direct", "vector[0]", "vector[1]", "vector[2]"};
    for (int a = 0; a < 5; ++a) flags.push_back("radial[" + std::to_string(a) + "]");
    if (rass) {
      flags.push_back("temperature");
      flags.push_back("radial[5]");
    }
    for (const std::string& f : flags) ASSERT_EQ(SetBinary("oflags." + f, &n1, 4), reg::kOk);
    ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kService, "UseNewEvaluation", new_evaluation ? 1 : 0),
              reg::kOk);
    reg::CloseStore();

    ASSERT_EQ(Svcctl({"start", "Vandor"}), 0);
    const std::string last = rass ? "TMP" : "D  ";
    out.raw = ReadBlocks(ports[1], last, blocks + 1, kSanitized ? 1800 : 600);
    StopService();
    std::vector<Block> all = ParseBlocks(out.raw);
    ASSERT_GE(all.size(), static_cast<size_t>(blocks + 1)) << out.raw;
    out.blocks.assign(all.begin() + 1, all.begin() + blocks + 1);
  }

  std::string root_, run_root_;
};

struct Expect {
  const char* scene;
  bool rass;
  double min_good_height;  // m, heights from here to max_good_height must all be measured
  double max_good_height;
};

void PrintTo(const Expect& e, std::ostream* os) { *os << e.scene; }

// Checks each block against the scene; returns the levels checked.
int CheckAgainstScene(const zx::sim::Scene& s, const Expect& e, const Measured& run, const char* label,
                      const Tolerances& tol) {
  int checked = 0;
  double speed_sq = 0, direction_sq = 0, temperature_sq = 0;
  int temperatures = 0;
  double bias_sum[5] = {0, 0, 0, 0, 0};
  int bias_count[5] = {0, 0, 0, 0, 0};
  for (size_t b = 0; b < run.blocks.size(); ++b) {
    const Block& blk = run.blocks[b];
    EXPECT_FALSE(blk.heights.empty()) << label << run.raw;
    size_t first_level = 0;
    while (first_level < blk.heights.size() && std::isnan(blk.heights[first_level])) ++first_level;
    for (size_t l = 0; l < blk.heights.size(); ++l) {
      const double h = blk.heights[l];
      if (std::isnan(h) || h < e.min_good_height || h > e.max_good_height) continue;
      SCOPED_TRACE(std::string(label) + " block " + std::to_string(b) + " height " + std::to_string(h));
      const double u = s.u.At(h), v = s.v.At(h), w = s.w.At(h);
      const double speed = std::hypot(u, v);
      const double from = std::fmod(std::atan2(-u, -v) * 180.0 / M_PI + 360.0, 360.0);
      const double got_speed = blk.At("V  ", l), got_dir = blk.At("D  ", l), got_w = blk.At("VVW", l);
      const double k = l == first_level ? kFirstGateFactor : 1.0;
      if (std::isnan(got_speed) || std::isnan(got_dir) || std::isnan(got_w)) {
        ADD_FAILURE() << "no wind at a level of good signal:\n" << run.raw;
        continue;
      }
      EXPECT_NEAR(got_speed, speed, k * tol.speed);
      EXPECT_LE(AngleDiff(got_dir, from), k * tol.direction) << got_dir << " vs " << from;
      EXPECT_NEAR(got_w, w, k * tol.vertical);
      speed_sq += (got_speed - speed) * (got_speed - speed);
      direction_sq += AngleDiff(got_dir, from) * AngleDiff(got_dir, from);
      if (e.rass) {
        const double got_t = blk.At("TMP", l);
        EXPECT_FALSE(std::isnan(got_t)) << run.raw;
        EXPECT_NEAR(got_t, s.TemperatureAt(h), kTemperatureTol);
        if (!std::isnan(got_t)) {
          temperature_sq += (got_t - s.TemperatureAt(h)) * (got_t - s.TemperatureAt(h));
          ++temperatures;
        }
      }
      std::printf("%s h=%4.0f speed %5.2f/%5.2f dir %5.1f/%5.1f w %5.2f/%5.2f", label, h, got_speed, speed,
                  got_dir, from, got_w, w);
      for (int a = 0; a < 5; ++a) {
        const double az = (a == 2 ? 0.0 : (a < 2 ? a * 90.0 : (a - 1) * 90.0)) * M_PI / 180.0;
        const double sz = a == 2 ? 0.0 : s.SoundSpeedAt(0) / 1502.0 * 0.25 / s.speaker_distance;
        const double cz = std::sqrt(1 - sz * sz);
        const double truth = -(u * sz * std::sin(az) + v * sz * std::cos(az) + w * cz);
        const double got = blk.At("VR" + std::to_string(a + 1), l);
        std::printf(" VR%d %5.2f/%5.2f", a + 1, got, truth);
        if (!std::isnan(got)) {
          bias_sum[a] += got - truth;
          ++bias_count[a];
        }
      }
      if (e.rass) std::printf(" T %5.2f/%5.2f", blk.At("TMP", l), s.TemperatureAt(h));
      std::printf("\n");
      ++checked;
    }
  }
  if (checked > 0) {
    SCOPED_TRACE(label);
    EXPECT_LE(std::sqrt(speed_sq / checked), kRmsSpeed);
    EXPECT_LE(std::sqrt(direction_sq / checked), kRmsDirection);
  }
  if (temperatures > 0) {
    EXPECT_LE(std::sqrt(temperature_sq / temperatures), kRmsTemperature) << label;
  }
  // Radial velocities: positive towards the antenna. Whatever scatter single levels show,
  // a beam must not read the wind systematically off.
  for (int a = 0; a < 5; ++a) {
    SCOPED_TRACE(std::string(label) + " antenna " + std::to_string(a + 1));
    EXPECT_GT(bias_count[a], 0) << run.raw;
    if (bias_count[a] > 0) {
      EXPECT_NEAR(bias_sum[a] / bias_count[a], 0.0, kRadialBiasTol);
    }
  }
  return checked;
}

class TruthScenes : public Truth, public ::testing::WithParamInterface<Expect> {};

TEST_P(TruthScenes, BothEvaluationsGiveTheSceneWind) {
  const Expect e = GetParam();
  zx::sim::Scene scene;
  std::string error;
  ASSERT_TRUE(zx::sim::SceneLoad(kData + e.scene, scene, error)) << error;
  const int blocks = kSanitized ? 1 : 2;

  Measured fresh, classic;
  Measure(e.scene, true, e.rass, blocks, fresh);
  if (HasFatalFailure()) return;
  Measure(e.scene, false, e.rass, blocks, classic);
  if (HasFatalFailure()) return;

  EXPECT_GT(CheckAgainstScene(scene, e, fresh, "new", kNewTol), 0);
  EXPECT_GT(CheckAgainstScene(scene, e, classic, "classic", kClassicTol), 0);

  // The two evaluations agree with each other level by level.
  for (size_t b = 0; b < static_cast<size_t>(blocks); ++b) {
    const Block& n = fresh.blocks[b];
    const Block& c = classic.blocks[b];
    ASSERT_EQ(n.heights.size(), c.heights.size());
    for (size_t l = 0; l < n.heights.size(); ++l) {
      const double h = n.heights[l];
      if (std::isnan(h) || h < e.min_good_height || h > e.max_good_height) continue;
      SCOPED_TRACE("height " + std::to_string(h));
      // Within the sum of both evaluations' tolerances against the truth.
      EXPECT_NEAR(n.At("V  ", l), c.At("V  ", l), kNewTol.speed + kClassicTol.speed);
      EXPECT_LE(AngleDiff(n.At("D  ", l), c.At("D  ", l)), kNewTol.direction + kClassicTol.direction);
      EXPECT_NEAR(n.At("VVW", l), c.At("VVW", l), kNewTol.vertical + kClassicTol.vertical);
      if (e.rass) {
        EXPECT_NEAR(n.At("TMP", l), c.At("TMP", l), 2 * kTemperatureTol);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Scenes, TruthScenes,
                         ::testing::Values(Expect{"north_shear.scene", false, 40, 200},
                                           Expect{"east_veer.scene", false, 40, 200},
                                           Expect{"southwest_rass.scene", true, 40, 200}),
                         [](const ::testing::TestParamInfo<Expect>& info) {
                           std::string name = info.param.scene;
                           name = name.substr(0, name.find('.'));
                           for (char& ch : name) {
                             if (ch == '_') ch = 'X';
                           }
                           return name;
                         });

}  // namespace
