// The real Vandor program measuring on the instrument simulator: started under the service
// host on a fresh state root with a scene of known wind, it announces its sensing in the
// event log and delivers averaged data blocks on n1; a stop ends it cleanly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "platform/registry/registry.h"

namespace reg = zx::registry;

namespace {

const std::string kBin = ZARIX_BIN_DIR;
const std::string kService = "SYSTEM\\CurrentControlSet\\Services\\Vandor\\Parameters";
const std::string kSlot0 = kService + "\\0";

std::vector<uint16_t> FreePorts(int count) {
  std::vector<int> fds;
  std::vector<uint16_t> ports;
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ports.push_back(ntohs(a.sin_port));
    fds.push_back(fd);
  }
  for (int fd : fds) close(fd);
  return ports;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int SetBinary(const std::string& name, const void* data, size_t size) {
  return reg::SetValue(reg::Hive::LocalMachine, kSlot0, name, reg::kRegBinary, data, size);
}

class MeasureProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/measure_program_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    setenv("ZARIX_SOUND", "sim", 1);
    setenv("ZARIX_LABJACK", "sim", 1);
    setenv("ZARIX_SIM_SPEED", "0", 1);
    setenv("ZARIX_SCENE", (std::string(ZARIX_TEST_DATA) + "/data/scene_wind.scene").c_str(), 1);
    setenv("ZARIX_REBOOT_COMMAND", ("/usr/bin/touch " + root_ + "/rebooted").c_str(), 1);
  }
  void TearDown() override {
    std::string pid_text = ReadFile(root_ + "/run/Vandor.pid");
    int pid = atoi(pid_text.c_str());
    if (pid > 0 && kill(pid, 0) == 0) {
      Svcctl({"stop", "Vandor"});
      for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (kill(pid, 0) == 0) kill(pid, SIGKILL);
    }
    reg::CloseStore();
    std::filesystem::remove_all(root_);
    for (const char* v : {"ZARIX_SOUND", "ZARIX_LABJACK", "ZARIX_SIM_SPEED", "ZARIX_SCENE"}) unsetenv(v);
  }
  int Svcctl(std::vector<std::string> args) {
    args.insert(args.begin(), kBin + "/svcctl");
    int code = -1;
    int rc = zx::process::Run(args, 60000, code);
    return rc == 0 ? code : -1;
  }
  std::string root_;
};

// Collects what arrives on 127.0.0.1:port until `count` occurrences of `until` were seen or
// `limit_s` seconds passed; answers every chunk with the one-byte acknowledgement.
std::string ReadLines(uint16_t port, const std::string& until, int count, int limit_s) {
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
    for (size_t at = got.find(until); at != std::string::npos; at = got.find(until, at + 1)) ++n;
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

TEST_F(MeasureProgram, MeasuresTheSceneAndDeliversAveragedBlocks) {
  ASSERT_EQ(Svcctl({"install", "Vandor", kBin + "/Vandor"}), 0);
  std::vector<uint16_t> ports = FreePorts(7);
  for (int n = 0; n < 7; ++n) {
    ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kService, "protocols[" + std::to_string(n) + "].port",
                              ports[n]),
              reg::kOk);
  }
  // A short interval without alignment, the radial velocities of antennas 1..5 and the
  // temperature (which brings in the RASS beam) on n1, the classic evaluation.
  ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, kSlot0), reg::kOk);
  const uint32_t ave = 60, n1 = 2;
  const uint8_t sync = 0;
  ASSERT_EQ(SetBinary("ave_time", &ave, 4), reg::kOk);
  ASSERT_EQ(SetBinary("sync", &sync, 1), reg::kOk);
  ASSERT_EQ(SetBinary("oflags.height", &n1, 4), reg::kOk);
  ASSERT_EQ(SetBinary("oflags.temperature", &n1, 4), reg::kOk);
  for (int a = 0; a < 5; ++a) {
    ASSERT_EQ(SetBinary("oflags.radial[" + std::to_string(a) + "]", &n1, 4), reg::kOk);
  }
  ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kService, "UseNewEvaluation", 0), reg::kOk);

  ASSERT_EQ(Svcctl({"start", "Vandor"}), 0);
  const std::string lines = ReadLines(ports[1], "VR5", 2, 240);
  const std::string events = ReadFile(root_ + "/log/events.log");
  EXPECT_NE(events.find("\"0x60002393\",\"strings\":[\"130\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"0x60002392\",\"strings\":[\"LabJackU12\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"0x60002394\",\"strings\":[\"1.29\""), std::string::npos) << events;
  for (const char* id : {"VR1", "VR2", "VR3", "VR4", "VR5"}) {
    EXPECT_NE(lines.find(id), std::string::npos) << id << " missing in:\n" << lines;
  }

  ASSERT_EQ(Svcctl({"stop", "Vandor"}), 0);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/rebooted"));
}

}  // namespace
