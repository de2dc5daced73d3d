// The real Vandor program under the service host: installed, started on an empty state
// root, inspected through the store, the event log and its command interface, stopped.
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

// Free TCP ports: bound together on port 0, so they differ, then released.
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

class VandorProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vandor_program_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZARIX_ROOT", root_.c_str(), 1);
    setenv("ZARIX_REBOOT_COMMAND", ("/usr/bin/touch " + root_ + "/rebooted").c_str(), 1);
    // The instrument is the simulator: no sound card or LabJack is needed.
    setenv("ZARIX_SOUND", "sim", 1);
    setenv("ZARIX_LABJACK", "sim", 1);
  }
  void TearDown() override {
    // Whatever happened, nothing started here outlives the test.
    std::string pid_text = ReadFile(root_ + "/run/Vandor.pid");
    int pid = atoi(pid_text.c_str());
    if (pid > 0 && kill(pid, 0) == 0) {
      Svcctl({"stop", "Vandor"});
      for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (kill(pid, 0) == 0) kill(pid, SIGKILL);
    }
    reg::CloseStore();
    std::filesystem::remove_all(root_);
  }
  int Svcctl(std::vector<std::string> args) {
    args.insert(args.begin(), kBin + "/svcctl");
    int code = -1;
    int rc = zx::process::Run(args, 60000, code);
    return rc == 0 ? code : -1;
  }
  std::string Events() { return ReadFile(root_ + "/log/events.log"); }
  std::string root_;
};

// Connects to 127.0.0.1:port and collects what arrives until `until` is seen (or 20 s pass).
std::string ReadUntil(uint16_t port, const std::string& until) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "";
  }
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got;
}

TEST_F(VandorProgram, StartsOnAnEmptyRootFillsTheStoreAndStopsCleanly) {
  ASSERT_EQ(Svcctl({"install", "Vandor", kBin + "/Vandor"}), 0);
  std::vector<uint16_t> ports = FreePorts(7);
  for (int n = 0; n < 7; ++n) {
    ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kService, "protocols[" + std::to_string(n) + "].port",
                              ports[n]),
              reg::kOk);
  }

  ASSERT_EQ(Svcctl({"start", "Vandor"}), 0);
  EXPECT_NE(Events().find("\"0x20004E2D\""), std::string::npos) << Events();

  // The store was filled: service settings and the parameter set in slot 0.
  uint32_t v = 99;
  EXPECT_EQ(reg::ReadDword(reg::Hive::LocalMachine, kService, "RestartFlag", v), reg::kOk);
  EXPECT_EQ(v, 0u);
  reg::Value min_height;
  EXPECT_EQ(reg::QueryValue(reg::Hive::LocalMachine, kService + "\\0", "min_height", min_height), reg::kOk);
  EXPECT_EQ(min_height.data.size(), 8u);
  EXPECT_EQ(reg::ReadDword(reg::Hive::LocalMachine, kService, "protocols[1].port", v), reg::kOk);
  EXPECT_EQ(v, ports[1]);

  // The command interface answers on the configured port with a line of this station.
  std::string hello = ReadUntil(ports[0], "KVT.3100 > ");
  EXPECT_EQ(hello.compare(0, 4, "SDR "), 0) << hello;
  EXPECT_NE(hello.find("KVT.3100 > "), std::string::npos) << hello;

  ASSERT_EQ(Svcctl({"stop", "Vandor"}), 0);
  std::string status = ReadFile(root_ + "/run/Vandor.status");
  std::string events = Events();
  EXPECT_NE(events.find("\"0xA0004E2E\""), std::string::npos) << events;
  EXPECT_EQ(events.find("\"error\""), std::string::npos) << events;
  EXPECT_EQ(reg::ReadDword(reg::Hive::LocalMachine, kService, "ForceWatchDog", v), reg::kOk);
  EXPECT_EQ(v, 0u);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/rebooted"));
  EXPECT_EQ(Svcctl({"status", "Vandor"}), 0);
}

TEST_F(VandorProgram, PortTakenFailsTheStart) {
  ASSERT_EQ(Svcctl({"install", "Vandor", kBin + "/Vandor"}), 0);
  std::vector<uint16_t> ports = FreePorts(7);
  // Something else listens on n1's port.
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(ports[1]);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  for (int n = 0; n < 7; ++n) {
    reg::WriteDword(reg::Hive::LocalMachine, kService, "protocols[" + std::to_string(n) + "].port", ports[n]);
  }
  Svcctl({"start", "Vandor"});
  // The frame reports the failed start and the service ends.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Events().find("\"0xA0004E2E\"") == std::string::npos && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  close(blocker);
  std::string events = Events();
  EXPECT_NE(events.find("\"0xE0004E22\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"0xA0004E2E\""), std::string::npos) << events;
}

}  // namespace
